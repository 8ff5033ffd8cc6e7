// The millisecond counter, sleeps and process priorities.
#pragma once
#include <chrono>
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

// A steady clock that moves in the system's ticks (a few milliseconds),
// for deadlines checked once a message: it costs a fraction of a read of
// the precise one.
struct CoarseClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<CoarseClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Sleeps at least the given number of milliseconds (signals do not cut it short).
void SleepMs(uint32_t ms);

// Process priority classes of the system. A delta runs from -31 (lowest)
// to +31 (highest) within its class, and is clamped to that. The mapping
// onto Linux:
//   IdleTime         -> SCHED_IDLE (delta ignored)
//   Regular          -> nice from the delta: -31 -> 19, 0 -> 0, +31 -> -20
//   ForegroundServer -> nice -10 plus the delta's nice (+15 -> -20)
//   TimeCritical     -> nice -20
//   NoChange         -> the class stays; the delta moves the nice value
//                       relative to where it is (0: nothing happens)
// Raising needs the right to (CAP_SYS_NICE or RLIMIT_NICE); without it the
// call fails with EPERM and the callers go on at the old priority.
enum class PriorityClass { NoChange = 0, IdleTime = 1, Regular = 2, TimeCritical = 3, ForegroundServer = 4 };

// Sets the priority of the whole process (every thread it has now; threads
// started later inherit from their creator). Returns 0, or the errno of the
// first refused change (EPERM when raising without the right).
int SetProcessPriority(PriorityClass cls, int delta);

// The same for the calling thread only. 0 or errno.
int SetThreadPriority(PriorityClass cls, int delta);

// A thread's scheduling class and nice value, kept to be put back after a
// stretch of work at another priority.
struct SavedPriority {
  int policy = 0;  // SCHED_OTHER, SCHED_IDLE ...
  int nice = 0;
};
SavedPriority CurrentThreadPriority();
// 0 or errno (EPERM when the saved level is higher than the right allows).
int RestoreThreadPriority(const SavedPriority& saved);

// Raises the soft limit on open descriptors to at least `wanted` (bounded by
// the hard limit). Returns the limit in force afterwards.
int RaiseFileHandleLimit(int wanted);

}  // namespace plat
