// The fault guard of the file transfers. A transfer runs inside the
// caller's process on the caller's thread; an access violation on its road
// (SIGSEGV or SIGBUS) must not take the caller down. Inside a guard such a
// fault is caught on an alternate signal stack, the guarded call is left,
// a report with the registers is appended to "LURVAErr.Log" in the current
// directory, and the guard answers that the call trapped. Faults outside
// any guard, and every other signal, go on as if the guard did not exist.
//
// Guards nest per thread; a trap leaves the innermost one and drops the
// guards registered inside it. What the trapped call had allocated is lost:
// the guard is for ending a transfer cleanly, not for carrying on inside it.
//
// A build with the sanitizers leaves the fault signals to them: the guard
// then just runs the call.
#pragma once
#include <type_traits>

namespace lurva {

// Runs body(context) under the guard. True when it returned, false when it
// trapped (the report has been written).
bool RunTrapGuarded(void (*body)(void*), void* context);

template <class F>
bool RunTrapGuarded(F&& f) {
  using Fn = std::remove_reference_t<F>;
  return RunTrapGuarded([](void* c) { (*static_cast<Fn*>(c))(); }, static_cast<void*>(&f));
}

// The log the reports go to.
inline constexpr const char* kTrapLogName = "LURVAErr.Log";

}  // namespace lurva
