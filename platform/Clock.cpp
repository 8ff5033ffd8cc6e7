#include "platform/Clock.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

namespace plat {

uint32_t MsCount() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

CoarseClock::time_point CoarseClock::now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

void SleepMs(uint32_t ms) {
  // A sleep of 0 gives the rest of the time slice away, as the callers'
  // retry loops expect of it.
  if (ms == 0) {
    sched_yield();
    return;
  }
  // An absolute deadline, so a signal that interrupts the sleep does not
  // shorten it when it is resumed.
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

namespace {

// A delta of -31 .. +31 (negative lower, positive higher) as a nice offset
// of 19 .. -20; out-of-range deltas are clamped.
int DeltaToNice(int delta) {
  delta = std::clamp(delta, -31, 31);
  if (delta < 0) return (-delta * 19 + 15) / 31;
  return -((delta * 20 + 15) / 31);
}

struct Target {
  int policy;  // SCHED_OTHER or SCHED_IDLE
  int nice;
};

// What the class and delta ask for, given the thread's present nice value
// (used by NoChange, which moves the level relative to where it is).
Target TargetFor(PriorityClass cls, int delta, int currentNice) {
  switch (cls) {
    case PriorityClass::IdleTime: return {SCHED_IDLE, currentNice};
    case PriorityClass::Regular: return {SCHED_OTHER, DeltaToNice(delta)};
    case PriorityClass::ForegroundServer: return {SCHED_OTHER, std::clamp(-10 + DeltaToNice(delta), -20, 19)};
    case PriorityClass::TimeCritical: return {SCHED_OTHER, -20};
    case PriorityClass::NoChange: break;
  }
  return {-1, std::clamp(currentNice + DeltaToNice(delta), -20, 19)};
}

int CurrentNice(pid_t tid) {
  errno = 0;
  const int n = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  return errno == 0 ? n : 0;
}

// Linux keeps nice values and scheduling classes per thread, so a change
// meant for a process or thread is made thread by thread.
int ApplyToThread(pid_t tid, PriorityClass cls, int delta) {
  const Target t = TargetFor(cls, delta, CurrentNice(tid));
  const int curPolicy = sched_getscheduler(tid);
  if (curPolicy < 0) return errno;
  const int policy = t.policy < 0 ? curPolicy : t.policy;
  if (policy != curPolicy) {
    sched_param sp{};
    if (sched_setscheduler(tid, policy, &sp) != 0) return errno;
  }
  if (policy != SCHED_IDLE && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), t.nice) != 0) return errno;
  return 0;
}

}  // namespace

int SetProcessPriority(PriorityClass cls, int delta) {
  if (cls == PriorityClass::NoChange && delta == 0) return 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return ApplyToThread(gettid(), cls, delta);
  int firstError = 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (tid <= 0 || *end != '\0') continue;
    const int rc = ApplyToThread(static_cast<pid_t>(tid), cls, delta);
    // A thread that ended while the list was read is no failure.
    if (rc != 0 && rc != ESRCH && firstError == 0) firstError = rc;
  }
  closedir(d);
  return firstError;
}

int SetThreadPriority(PriorityClass cls, int delta) {
  if (cls == PriorityClass::NoChange && delta == 0) return 0;
  return ApplyToThread(gettid(), cls, delta);
}

SavedPriority CurrentThreadPriority() {
  const pid_t tid = gettid();
  SavedPriority p;
  p.policy = sched_getscheduler(tid);
  if (p.policy < 0) p.policy = SCHED_OTHER;
  p.nice = CurrentNice(tid);
  return p;
}

int RestoreThreadPriority(const SavedPriority& saved) {
  const pid_t tid = gettid();
  const int cur = sched_getscheduler(tid);
  if (cur != saved.policy) {
    sched_param sp{};
    if (sched_setscheduler(tid, saved.policy, &sp) != 0) return errno;
  }
  if (saved.policy != SCHED_IDLE && setpriority(PRIO_PROCESS, static_cast<id_t>(tid), saved.nice) != 0) return errno;
  return 0;
}

int RaiseFileHandleLimit(int wanted) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  if (wanted > 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < static_cast<rlim_t>(wanted)) {
    rlimit raised = rl;
    raised.rlim_cur = static_cast<rlim_t>(wanted);
    if (rl.rlim_max != RLIM_INFINITY && raised.rlim_cur > rl.rlim_max) raised.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > static_cast<rlim_t>(INT_MAX)) return INT_MAX;
  return static_cast<int>(rl.rlim_cur);
}

}  // namespace plat
