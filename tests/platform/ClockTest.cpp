#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Parallel.h"

namespace {

using plat::MsDeadlinePassed;
using plat::MsLeft;

TEST(Clock, DeadlineArithmeticSurvivesTheWrap) {
  struct Case {
    uint32_t now, deadline;
    bool passed;
    uint32_t left;
  };
  const Case cases[] = {
      {100, 200, false, 100},
      {200, 200, true, 0},
      {201, 200, true, 0},
      {0xFFFFFFF0u, 0x00000010u, false, 0x20},  // deadline set across the wrap
      {0x00000010u, 0x00000010u, true, 0},
      {0x00000011u, 0xFFFFFFF0u, true, 0},  // passed before the wrap
      {0, 0x7FFFFFFFu, false, 0x7FFFFFFFu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MsDeadlinePassed(c.now, c.deadline), c.passed) << c.now << " vs " << c.deadline;
    EXPECT_EQ(MsLeft(c.now, c.deadline), c.left) << c.now << " vs " << c.deadline;
  }
}

TEST(Clock, MsCountFollowsTheMonotonicClock) {
  // The real clock is read outside the two counts, so a pause of this
  // thread between two readings cannot make the count seem fast.
  const auto t0 = std::chrono::steady_clock::now();
  const uint32_t a = plat::MsCount();
  plat::SleepMs(30);
  const uint32_t b = plat::MsCount();
  const auto realMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(b - a, 30u);
  EXPECT_LE(static_cast<int64_t>(b - a), realMs + 2);
}

std::atomic<int> gAlarms{0};
void OnAlarm(int) { gAlarms.fetch_add(1); }

TEST(Clock, SleepIsNotCutShortBySignals) {
  struct sigaction sa {};
  sa.sa_handler = OnAlarm;  // no SA_RESTART: the sleep sees EINTR
  sigaction(SIGALRM, &sa, nullptr);
  itimerval every5ms{{0, 5000}, {0, 5000}};
  setitimer(ITIMER_REAL, &every5ms, nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  plat::SleepMs(60);
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  signal(SIGALRM, SIG_DFL);
  EXPECT_GT(gAlarms.load(), 0);
  EXPECT_GE(elapsed, std::chrono::milliseconds(60));
}

int NiceOf(pid_t tid) {
  errno = 0;
  return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

TEST(Clock, ProcessPriorityReachesEveryThread) {
  std::atomic<pid_t> otherTid{0};
  std::atomic<bool> stop{false};
  std::thread other([&] {
    otherTid = gettid();
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (otherTid == 0) std::this_thread::yield();
  // Lowering is always allowed; -16 of the regular class is nice 10.
  EXPECT_EQ(plat::SetProcessPriority(plat::PriorityClass::Regular, -16), 0);
  EXPECT_EQ(NiceOf(gettid()), 10);
  EXPECT_EQ(NiceOf(otherTid), 10);
  EXPECT_EQ(plat::SetProcessPriority(plat::PriorityClass::Regular, -31), 0);
  EXPECT_EQ(NiceOf(gettid()), 19);
  EXPECT_EQ(NiceOf(otherTid), 19);
  stop = true;
  other.join();
}

TEST(Clock, ThreadPriorityIsTheCallersOnlyAndComesBack) {
  const pid_t mainTid = gettid();
  const int mainNice = NiceOf(mainTid);
  std::thread worker([&] {
    const plat::SavedPriority saved = plat::CurrentThreadPriority();
    EXPECT_EQ(plat::SetThreadPriority(plat::PriorityClass::IdleTime, 31), 0);
    EXPECT_EQ(sched_getscheduler(gettid()), SCHED_IDLE);
    EXPECT_EQ(NiceOf(mainTid), mainNice);
    EXPECT_EQ(sched_getscheduler(mainTid), saved.policy);
    // Leaving the idle class for a lower regular level needs no privilege.
    EXPECT_EQ(plat::SetThreadPriority(plat::PriorityClass::Regular, -31), 0);
    EXPECT_EQ(sched_getscheduler(gettid()), SCHED_OTHER);
    EXPECT_EQ(NiceOf(gettid()), 19);
    if (geteuid() == 0) {
      EXPECT_EQ(plat::RestoreThreadPriority(saved), 0);
      EXPECT_EQ(NiceOf(gettid()), saved.nice);
      // The foreground-server class at +15 is the highest nice value.
      EXPECT_EQ(plat::SetThreadPriority(plat::PriorityClass::ForegroundServer, 15), 0);
      EXPECT_EQ(NiceOf(gettid()), -20);
      EXPECT_EQ(plat::RestoreThreadPriority(saved), 0);
    } else {
      EXPECT_EQ(plat::SetThreadPriority(plat::PriorityClass::TimeCritical, 0), EPERM);
    }
  });
  worker.join();
  EXPECT_EQ(NiceOf(mainTid), mainNice);
}

TEST(Clock, NoChangeWithoutDeltaLeavesThePriorityAlone) {
  const int before = NiceOf(gettid());
  EXPECT_EQ(plat::SetProcessPriority(plat::PriorityClass::NoChange, 0), 0);
  EXPECT_EQ(NiceOf(gettid()), before);
  // A negative delta moves the level down from where it is.
  EXPECT_EQ(plat::SetThreadPriority(plat::PriorityClass::NoChange, -31), 0);
  EXPECT_EQ(NiceOf(gettid()), std::min(before + 19, 19));
}

TEST(Clock, FileHandleLimitIsRaisedWithinTheHardLimit) {
  rlimit rl{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  const int got = plat::RaiseFileHandleLimit(512);
  if (rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= 512) {
    EXPECT_GE(got, 512);
  } else {
    EXPECT_EQ(got, static_cast<int>(rl.rlim_max));
  }
  // Asking for less never lowers it.
  EXPECT_EQ(plat::RaiseFileHandleLimit(16), got);
}

// The coarse clock moves with the precise one, never back, within its ticks.
TEST(Clock, CoarseClockKeepsStepWithTheMonotonicClock) {
  const auto fine0 = std::chrono::steady_clock::now();
  const auto coarse0 = plat::CoarseClock::now();
  plat::SleepMs(30);
  const auto coarse1 = plat::CoarseClock::now();
  const auto fine1 = std::chrono::steady_clock::now();
  EXPECT_GE(coarse1, coarse0);
  const auto moved = std::chrono::duration_cast<std::chrono::milliseconds>(coarse1 - coarse0).count();
  const auto really = std::chrono::duration_cast<std::chrono::milliseconds>(fine1 - fine0).count();
  EXPECT_GE(moved, 20);
  EXPECT_LE(moved, really + 20);
}

// Every piece of the work is done once, whatever the share-out.
TEST(Parallel, EveryPieceIsDoneOnceAndTheCallWaitsForAll) {
  for (const size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{5000}})
    for (const unsigned helpers : {0u, 1u, 3u, 16u}) {
      std::vector<std::atomic<int>> done(count);
      plat::ParallelFor(count, [&](size_t i) { done[i].fetch_add(1); }, helpers);
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(done[i].load(), 1) << count << " " << helpers << " " << i;
    }
}

}  // namespace
