// A program run under a tracer (strace) from a test: the leak check of a
// sanitizer build cannot work under ptrace, so the child runs without it,
// keeping every other sanitizer option the test runs with.
#pragma once
#include <cstdlib>
#include <string>

namespace plattest {

// "ASAN_OPTIONS=<the test's own options>:detect_leaks=0", an `env` argument
// for the traced child.
inline std::string TracedChildAsanOptions() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
}

}  // namespace plattest
