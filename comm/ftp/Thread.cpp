// The Thread class of the FTP server library. POSIX threads cannot be
// suspended or killed from outside, and doing so would leave any lock the
// thread holds taken for ever; here suspend and kill are requests that the
// thread honours at its own check points, and kill waits for Run to return.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "ftp/Welkaftp.h"
#include "platform/Clock.h"

unsigned long Thread::DefaultStackSize = 65536;

namespace {

// The stack sizes of the system were sized for a 32-bit OS; they are
// minimums here, and sanitizer builds need far more.
constexpr unsigned long kMinStack = 1024 * 1024;
constexpr uint32_t kKillWaitMs = 5000;

std::atomic_ref<uint8_t> StateOf(uint8_t& field) { return std::atomic_ref<uint8_t>(field); }

void* Trampoline(void* object) {
  ThreadStarter(object);
  return nullptr;
}

// A delta of -31..31 as a nice value of 19..-20, as the platform maps it.
int DeltaToNice(long delta) {
  delta = std::clamp(delta, -31L, 31L);
  if (delta < 0) return static_cast<int>((-delta * 19 + 15) / 31);
  return -static_cast<int>((delta * 20 + 15) / 31);
}

// Priority of another thread of this process (Linux keeps nice values and
// scheduling classes per thread).
int PriorityOfOther(pid_t tid, unsigned long cls, long delta) {
  sched_param sp{};
  if (cls == 1) return sched_setscheduler(tid, SCHED_IDLE, &sp) == 0 ? 0 : errno;
  if (sched_getscheduler(tid) == SCHED_IDLE && sched_setscheduler(tid, SCHED_OTHER, &sp) != 0) return errno;
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno != 0) return errno;
  int nice = current;
  switch (cls) {
    case 0: nice = std::clamp(current + DeltaToNice(delta), -20, 19); break;
    case 2: nice = DeltaToNice(delta); break;
    case 3: nice = -20; break;
    case 4: nice = std::clamp(-10 + DeltaToNice(delta), -20, 19); break;
    default: return EINVAL;
  }
  return setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0 ? 0 : errno;
}

}  // namespace

void Thread::SetDefaultStackSize(unsigned long size) { DefaultStackSize = size; }

Thread::Thread(unsigned long stackSize)
    : lastResult_(0),
      threadId_(0),
      stackSize_(static_cast<uint32_t>(std::min<unsigned long>(stackSize, UINT32_MAX))),
      state_(0),
      requests_(0) {}

Thread::~Thread() = default;

void Thread::Start() {
  const uint8_t s = State();
  if ((s & kRunning) || ((s & kStarted) && !(s & kEnded))) {
    lastResult_ = EBUSY;  // one thread per object at a time
    return;
  }
  StateOf(requests_).store(0);
  std::atomic_ref<uint32_t>(threadId_).store(0);
  StateOf(state_).store(kStarted);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<unsigned long>(stackSize_, kMinStack));
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t handle;
  const int rc = pthread_create(&handle, &attr, Trampoline, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    StateOf(state_).store(0);
    lastResult_ = static_cast<uint32_t>(rc);
    return;
  }
  // The id is the new thread's own, known once it runs.
  std::atomic_ref<uint32_t> id(threadId_);
  while (id.load() == 0) sched_yield();
  lastResult_ = 0;
}

void Thread::SuspendThread() {
  if (!Started()) return;
  StateOf(requests_).fetch_or(kAskSuspend);
  StateOf(state_).fetch_or(kSuspended);
  lastResult_ = 0;
}

void Thread::ResumeThread() {
  if (!Suspended()) return;
  StateOf(requests_).fetch_and(static_cast<uint8_t>(~kAskSuspend));
  StateOf(state_).fetch_and(static_cast<uint8_t>(~kSuspended));
  lastResult_ = 0;
}

void Thread::KillThread() {
  if (!Started()) return;
  StateOf(requests_).fetch_or(kAskStop);
  if (threadId_ != static_cast<uint32_t>(gettid())) {
    const uint32_t deadline = plat::MsCount() + kKillWaitMs;
    while (!(State() & kEnded)) {
      if (plat::MsDeadlinePassed(plat::MsCount(), deadline)) {
        lastResult_ = ETIMEDOUT;
        return;
      }
      plat::SleepMs(2);
    }
  }
  StateOf(state_).fetch_and(static_cast<uint8_t>(~(kStarted | kSuspended)));
  lastResult_ = 0;
}

void Thread::ChangePR(unsigned long priorityClass, unsigned long delta) {
  const long d = static_cast<long>(delta);
  if (priorityClass > 4) {
    lastResult_ = EINVAL;
    return;
  }
  if (!Started() || (State() & kEnded)) {
    lastResult_ = ESRCH;
    return;
  }
  const pid_t tid = static_cast<pid_t>(threadId_);
  const int rc = tid == gettid()
                     ? plat::SetThreadPriority(static_cast<plat::PriorityClass>(priorityClass),
                                               static_cast<int>(std::clamp(d, -31L, 31L)))
                     : PriorityOfOther(tid, priorityClass, d);
  lastResult_ = static_cast<uint32_t>(rc);
}

extern "C" void ThreadStarter(void* object) {
  auto* t = static_cast<Thread*>(object);
  std::atomic_ref<uint8_t> state(t->state_);
  state.fetch_or(Thread::kRunning);
  std::atomic_ref<uint32_t> id(t->threadId_);
  id.store(static_cast<uint32_t>(gettid()));
  t->Run();
  // The owner may let the object go as soon as it sees the thread ended, so
  // this is the last touch of it.
  uint8_t v = state.load();
  while (!state.compare_exchange_weak(v, static_cast<uint8_t>((v & ~Thread::kRunning) | Thread::kEnded))) {
  }
}
