// The trap guard of the file transfers. Built without the sanitizers, which
// would otherwise take the fault signals for themselves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "comm/TrapGuard.h"
#include "support/TempDir.h"

namespace {

// Runs each test in a fresh directory, where the log goes. TMPDIR points
// into it meanwhile: the child of a death test runs this set-up again and
// dies before it could remove its own folder, so that folder must lie in
// one the parent removes.
class TrapLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace();
    const char* tmp = std::getenv("TMPDIR");
    hadTmp_ = tmp != nullptr;
    if (hadTmp_) oldTmp_ = tmp;
    setenv("TMPDIR", dir_->path().c_str(), 1);
    ASSERT_NE(getcwd(old_, sizeof old_), nullptr);
    ASSERT_EQ(chdir(dir_->path().c_str()), 0);
  }
  void TearDown() override {
    if (chdir(old_) != 0) std::abort();
    if (hadTmp_)
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    else
      unsetenv("TMPDIR");
    dir_.reset();
  }
  std::string Log() {
    std::ifstream in(lurva::kTrapLogName, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::optional<plattest::TempDir> dir_;
  std::string oldTmp_;
  bool hadTmp_ = false;
  char old_[PATH_MAX] = {};
};

volatile int* volatile gWild = reinterpret_cast<int*>(0x10);

void Fault() { *gWild = 1; }

}  // namespace

TEST_F(TrapLog, FaultInsideTheGuardWritesOneReportAndFails) {
  volatile int reached = 0;
  EXPECT_FALSE(lurva::RunTrapGuarded([&] {
    reached = 1;
    Fault();
    reached = 2;
  }));
  EXPECT_EQ(reached, 1);
  const std::string log = Log();
  EXPECT_EQ(Count(log, "Trap Occured On "), 1);
  EXPECT_EQ(Count(log, "LURVA.DLL generated an Access Violation at "), 1);
  EXPECT_NE(log.find("(02 - 0000000000000010)\r\n"), std::string::npos);  // a write to address 0x10
  EXPECT_NE(log.find("RAX="), std::string::npos);
  EXPECT_NE(log.find("CS:RIP="), std::string::npos);

  // A second trap appends a second report; a clean call adds nothing.
  EXPECT_FALSE(lurva::RunTrapGuarded([] { Fault(); }));
  EXPECT_TRUE(lurva::RunTrapGuarded([] {}));
  EXPECT_EQ(Count(Log(), "Trap Occured On "), 2);
}

TEST_F(TrapLog, InnerGuardCatchesAndTheOuterCarriesOn) {
  bool inner = true;
  bool after = false;
  EXPECT_TRUE(lurva::RunTrapGuarded([&] {
    inner = lurva::RunTrapGuarded([] { Fault(); });
    after = true;
  }));
  EXPECT_FALSE(inner);
  EXPECT_TRUE(after);
  // The guard is still whole for the next trap on this thread.
  EXPECT_FALSE(lurva::RunTrapGuarded([] { Fault(); }));
  EXPECT_EQ(Count(Log(), "Trap Occured On "), 2);
}

TEST_F(TrapLog, EachThreadHasItsOwnGuard) {
  bool trapped = false;
  std::thread t([&] { trapped = !lurva::RunTrapGuarded([] { Fault(); }); });
  t.join();
  EXPECT_TRUE(trapped);
  EXPECT_EQ(Count(Log(), "Trap Occured On "), 1);
}

TEST_F(TrapLog, UnwritableLogGoesToStandardError) {
  ASSERT_EQ(mkdir(lurva::kTrapLogName, 0700), 0);  // a directory cannot be opened for appending
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(lurva::RunTrapGuarded([] { Fault(); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Return code "), std::string::npos);
  EXPECT_NE(err.find("from fopen for log file"), std::string::npos);
  EXPECT_NE(err.find("generated an Access Violation"), std::string::npos);
}

using TrapDeathTest = TrapLog;

TEST_F(TrapDeathTest, FaultOutsideAnyGuardStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        lurva::RunTrapGuarded([] {});  // the handler is in place
        Fault();
      },
      ::testing::KilledBySignal(SIGSEGV), "");
}

TEST_F(TrapDeathTest, OtherExceptionsPassThrough) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        lurva::RunTrapGuarded([] {
          volatile int zero = 0;
          volatile int seven = 7;
          volatile int x = seven / zero;
          (void)x;
        });
      },
      ::testing::KilledBySignal(SIGFPE), "");
}
