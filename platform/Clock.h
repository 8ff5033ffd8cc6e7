// The millisecond counter, sleeps and process priorities.
#pragma once
#include <cstdint>

namespace plat {

// Milliseconds of CLOCK_MONOTONIC as a wrapping 32-bit value (it wraps
// after about 49.7 days, like the system's millisecond counter).
uint32_t MsCount();

// Wrap-safe deadline arithmetic: a deadline is MsCount() + timeout; it has
// passed when the signed distance from it to now is not negative.
// Example: deadline 0x00000010 set at now 0xFFFFFFF0 passes 32 ms later.
inline bool MsDeadlinePassed(uint32_t now, uint32_t deadline) {
  return static_cast<int32_t>(now - deadline) >= 0;
}
// Milliseconds left until the deadline, 0 once it has passed.
inline uint32_t MsLeft(uint32_t now, uint32_t deadline) {
  return MsDeadlinePassed(now, deadline) ? 0 : deadline - now;
}

// Sleeps at least the given number of milliseconds (signals do not cut it short).
void SleepMs(uint32_t ms);

// Process priority classes of the system; the mapping onto Linux:
// IdleTime -> SCHED_IDLE (delta ignored), Regular -> nice value from the
// delta (+31 lowest .. -31 highest is scaled onto nice 19 .. -20),
// ForegroundServer -> nice -10 + scaled delta, TimeCritical -> nice -20.
enum class PriorityClass { NoChange = 0, IdleTime = 1, Regular = 2, TimeCritical = 3, ForegroundServer = 4 };

// Sets the priority of the whole process (every thread). Returns 0, or the
// errno of the refused call (EPERM when raising without the right).
int SetProcessPriority(PriorityClass cls, int delta);

// Raises the soft limit on open descriptors to at least `wanted` (bounded by
// the hard limit). Returns the limit in force afterwards.
int RaiseFileHandleLimit(int wanted);

}  // namespace plat
