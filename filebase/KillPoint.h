// The crash tests' hook: with FILEBASE_KILL_AT=N in the environment, the
// N-th step point a program of the file base passes ends it with SIGKILL,
// as a power cut or an operator's kill would at that very moment. The count
// lives in the environment itself, so the library and the program that
// loads it count the same steps. Without the variable a step point costs
// one getenv.
#pragma once
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace filebase {

inline void KillPoint() {
  const char* at = std::getenv("FILEBASE_KILL_AT");
  if (!at || !*at) return;
  const long n = std::strtol(at, nullptr, 10);
  if (n <= 0) return;
  if (n == 1) std::raise(SIGKILL);
  char next[24];
  std::snprintf(next, sizeof next, "%ld", n - 1);
  setenv("FILEBASE_KILL_AT", next, 1);
}

}  // namespace filebase
