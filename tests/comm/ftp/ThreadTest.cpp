// The Thread class: start, the cooperative suspend, resume and kill, and
// priorities.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/Welkaftp.h"

namespace ftptest {
namespace {

using namespace std::chrono_literals;

// Counts while it runs; between check points it holds a lock, the way a
// real worker holds one around a piece of its work.
class Counter : public ::Thread {
 public:
  Counter() : ::Thread(65536) {}
  void Run() override {
    while (CheckPoint()) {
      std::lock_guard<std::mutex> hold(lock);
      ++count;
      std::this_thread::sleep_for(1ms);
    }
  }
  std::atomic<int> count{0};
  std::mutex lock;
};

class Once : public ::Thread {
 public:
  Once() : ::Thread(0) {}
  void Run() override { ran = true; }
  std::atomic<bool> ran{false};
};

// How often the thread `tid` of this process gave up the processor by
// itself (it slept or waited); -1 when the system does not say.
long VoluntarySwitches(uint32_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtol(line.c_str() + 24, nullptr, 10);
  }
  return -1;
}

// Waits for `pred` (a state the thread reaches by itself), with a limit
// far above what any machine needs.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(FtpThread, UnstartedObjectIgnoresControls) {
  Once t;
  EXPECT_FALSE(t.Started());
  t.ChangePR(2, 0);  // leaves a result to be kept
  const uint32_t kept = t.LastResult();
  EXPECT_NE(kept, 0u);
  t.KillThread();
  t.ResumeThread();
  t.SuspendThread();
  EXPECT_EQ(t.LastResult(), kept);
  EXPECT_EQ(t.State(), 0);
}

TEST(FtpThread, AfterRunReturnsStartedStaysAndRunningClears) {
  Once t;
  t.Start();
  EXPECT_EQ(t.LastResult(), 0u);
  EXPECT_NE(t.ThreadId(), 0u);
  EXPECT_NE(t.ThreadId(), static_cast<uint32_t>(gettid()));
  ASSERT_TRUE(Eventually([&] { return t.ran.load() && !t.Running(); }));
  EXPECT_TRUE(t.Started());
  // A resume without a suspend does nothing.
  t.ResumeThread();
  EXPECT_FALSE(t.Suspended());
  // Once ended, the object may be started again.
  t.ran = false;
  t.Start();
  EXPECT_EQ(t.LastResult(), 0u);
  ASSERT_TRUE(Eventually([&] { return t.ran.load() && !t.Running(); }));
}

TEST(FtpThread, SuspendPausesAtACheckPointWithTheLockFree) {
  Counter t;
  t.Start();
  ASSERT_TRUE(Eventually([&] { return t.count.load() > 3; }));
  t.SuspendThread();
  EXPECT_TRUE(t.Suspended());
  // The thread sleeps once for each piece of work, and at its check point
  // once for each look at its requests. Three sleeps in a row without a
  // piece of work: it waits at the check point, and it looked three times
  // without going on.
  int paused = t.count.load();
  long sleeps = VoluntarySwitches(t.ThreadId());
  ASSERT_TRUE(Eventually([&] {
    const int now = t.count.load();
    const long s = VoluntarySwitches(t.ThreadId());
    if (now != paused) {
      paused = now;
      sleeps = s;
    }
    return s >= sleeps + 3 && t.count.load() == paused;
  }));
  EXPECT_EQ(t.count.load(), paused);
  {
    // Suspended between pieces of work: the lock is not held.
    std::unique_lock<std::mutex> probe(t.lock, std::try_to_lock);
    EXPECT_TRUE(probe.owns_lock());
  }
  t.ResumeThread();
  EXPECT_FALSE(t.Suspended());
  EXPECT_TRUE(Eventually([&] { return t.count.load() > paused + 3; }));
  t.KillThread();
}

TEST(FtpThread, KillEndsRunAndLeavesNoLockHeld) {
  Counter t;
  t.Start();
  ASSERT_TRUE(Eventually([&] { return t.count.load() > 3; }));
  t.SuspendThread();
  t.KillThread();  // wakes the suspended thread too
  EXPECT_EQ(t.LastResult(), 0u);
  EXPECT_FALSE(t.Started());
  EXPECT_FALSE(t.Suspended());
  EXPECT_FALSE(t.Running());
  std::unique_lock<std::mutex> probe(t.lock, std::try_to_lock);
  EXPECT_TRUE(probe.owns_lock());
}

TEST(FtpThread, ChangePrSetsTheThreadsNiceValue) {
  Counter t;
  t.Start();
  ASSERT_TRUE(Eventually([&] { return t.count.load() > 0; }));
  t.ChangePR(2, static_cast<unsigned long>(-31L));  // regular, lowest
  EXPECT_EQ(t.LastResult(), 0u);
  EXPECT_EQ(getpriority(PRIO_PROCESS, t.ThreadId()), 19);
  t.ChangePR(9, 0);
  EXPECT_NE(t.LastResult(), 0u);
  t.KillThread();
}

TEST(FtpThread, DefaultStackSizeIsClassData) {
  const unsigned long before = ::Thread::DefaultStackSize;
  ::Thread::SetDefaultStackSize(123456);
  EXPECT_EQ(::Thread::DefaultStackSize, 123456ul);
  ::Thread::SetDefaultStackSize(before);
}

// An owner may keep its workers as Thread pointers: deleting one through
// the base ends the derived object too (its members are released).
TEST(FtpThread, DeletedThroughTheBaseTheDerivedObjectEnds) {
  static std::atomic<int> ended{0};
  class Worker : public ::Thread {
   public:
    Worker() : ::Thread(0) {}
    ~Worker() override { ++ended; }
    void Run() override {}
    std::vector<char> held = std::vector<char>(4096);
  };
  ended = 0;
  ::Thread* t = new Worker;
  t->Start();
  ASSERT_TRUE(Eventually([&] { return !t->Running() && (t->State() & ::Thread::kEnded); }));
  delete t;
  EXPECT_EQ(ended.load(), 1);
}

}  // namespace
}  // namespace ftptest
