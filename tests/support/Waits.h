// Waiting in tests for the event a test needs, never for a guessed pause:
// a condition seen true, a thread or another process seen in a blocking wait.
// The limits are wide (a loaded two-core machine, a sanitizer build); they
// only end a test that would hang.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <functional>

namespace plattest {

// Polls `done` (every millisecond) until it holds; false after `limit`.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Waits until the thread `tid` (a process id for a process with one thread)
// sleeps in the kernel, as /proc shows it (state S or D): it waits for a
// lock, an event, a queue. False when it is gone, or after 60 s. The caller
// knows the thread has nothing else to wait for at that point (it told so
// through a flag or a pipe just before).
bool WaitUntilAsleep(pid_t tid);

}  // namespace plattest
