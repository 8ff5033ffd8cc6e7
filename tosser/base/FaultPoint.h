// Kill points for the crash tests: with TOLLMR_FAULT_AT=<n> in the
// environment the process ends by SIGKILL on reaching the n-th point (the
// points of every stage counted together, from 1), as a crash would end
// it there; with a negative value each point writes the line
// "<kill point>" to standard error, so a test can count the points of a run. Without the variable a
// point costs one test of a flag.
#pragma once
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace tosser::run {

inline void FaultPoint() {
  static const long at = [] {
    const char* text = std::getenv("TOLLMR_FAULT_AT");
    return text ? std::strtol(text, nullptr, 10) : 0L;
  }();
  static long reached = 0;
  if (at == 0) return;
  if (at < 0) {
    static const char kLine[] = "<kill point>\n";
    [[maybe_unused]] const ssize_t n = ::write(2, kLine, sizeof kLine - 1);
    return;
  }
  if (++reached == at) std::raise(SIGKILL);
}

}  // namespace tosser::run
