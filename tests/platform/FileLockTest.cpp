#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/TempDir.h"
#include "platform/FileLock.h"
#include "support/LockWaits.h"
#include "platform/UniqueFd.h"

namespace {

using plat::LockKind;
using plattest::TempDir;
using plattest::WriteFile;

// Two programs with the same message base open: each open of the file is
// its own open file description, so the locks of one conflict with the other.
class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir / "Area.Data", std::string(1000, '\0'));
    a.reset(plat::OpenFile(dir / "area.data", O_RDWR));
    b.reset(plat::OpenFile(dir / "AREA.DATA", O_RDWR));
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
  }
  TempDir dir;
  plat::UniqueFd a, b;
};

TEST_F(FileLockTest, ExclusiveAndSharedLocksConflictAsExpected) {
  struct Case {
    LockKind first, second;
    uint64_t firstOff, secondOff;
    plat::ApiRet want;
  };
  const Case cases[] = {
      {LockKind::Exclusive, LockKind::Exclusive, 0, 0, plat::kLockViolation},
      {LockKind::Exclusive, LockKind::Shared, 0, 0, plat::kLockViolation},
      {LockKind::Shared, LockKind::Exclusive, 0, 0, plat::kLockViolation},
      {LockKind::Shared, LockKind::Shared, 0, 0, plat::kNoError},
      {LockKind::Exclusive, LockKind::Exclusive, 0, 295, plat::kNoError},  // adjacent records
      {LockKind::Exclusive, LockKind::Exclusive, 0, 294, plat::kLockViolation},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(plat::LockRange(a.get(), c.firstOff, 295, c.first, 0), plat::kNoError);
    EXPECT_EQ(plat::LockRange(b.get(), c.secondOff, 295, c.second, 0), c.want);
    EXPECT_EQ(plat::RangeIsLocked(b.get(), c.secondOff, 295, c.second), c.want != plat::kNoError);
    EXPECT_EQ(plat::UnlockRange(a.get(), c.firstOff, 295), plat::kNoError);
    EXPECT_EQ(plat::UnlockRange(b.get(), c.secondOff, 295), plat::kNoError);
  }
}

TEST_F(FileLockTest, ClosingAnotherDescriptorKeepsTheLock) {
  ASSERT_EQ(plat::LockRange(a.get(), 0, 22, LockKind::Exclusive, 0), plat::kNoError);
  // Classic POSIX locks would vanish here, when the process closes any
  // descriptor of the file.
  plat::UniqueFd c(plat::OpenFile(dir / "Area.Data", O_RDONLY));
  ASSERT_TRUE(c);
  c.reset();
  EXPECT_TRUE(plat::RangeIsLocked(b.get(), 0, 22, LockKind::Shared));
  EXPECT_EQ(plat::LockRange(b.get(), 0, 22, LockKind::Shared, 0), plat::kLockViolation);
  // The holder itself sees no conflict with its own lock.
  EXPECT_FALSE(plat::RangeIsLocked(a.get(), 0, 22, LockKind::Exclusive));
}

TEST_F(FileLockTest, WaitsUntilTheTimeOutThenGivesUp) {
  ASSERT_EQ(plat::LockRange(a.get(), 100, 10, LockKind::Exclusive, 0), plat::kNoError);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(plat::LockRange(b.get(), 105, 10, LockKind::Exclusive, 80), plat::kLockViolation);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(80));
  EXPECT_LT(waited, std::chrono::seconds(20));  // gave up, far from waiting on
}

TEST_F(FileLockTest, GetsTheLockAsSoonAsTheHolderLetsGo) {
  ASSERT_EQ(plat::LockRange(a.get(), 0, 65535, LockKind::Shared, 0), plat::kNoError);
  plattest::LockWaitWatch watch;
  std::thread holder([&] {
    // Lets go once the other side waits.
    EXPECT_TRUE(watch.WaitForWaits(1));
    plat::UnlockRange(a.get(), 0, 65535);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(plat::LockRange(b.get(), 0, 65535, LockKind::Exclusive, 120000), plat::kNoError);
  // Granted on the release, not at the end of the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  holder.join();
  EXPECT_EQ(watch.Waits(), 1u);
}

TEST_F(FileLockTest, WaitForeverBlocksUntilReleased) {
  ASSERT_EQ(plat::LockRange(a.get(), 0, 1, LockKind::Exclusive, 0), plat::kNoError);
  plattest::LockWaitWatch watch;
  std::thread holder([&] {
    EXPECT_TRUE(watch.WaitForWaits(1));
    a.reset();  // closing the holder's descriptor ends its locks
  });
  EXPECT_EQ(plat::LockRange(b.get(), 0, 1, LockKind::Exclusive, plat::kWaitForever), plat::kNoError);
  holder.join();
  EXPECT_EQ(watch.Waits(), 1u);
}

TEST_F(FileLockTest, RefusesBadHandlesAndRanges) {
  EXPECT_EQ(plat::LockRange(-1, 0, 1, LockKind::Exclusive, 0), plat::kInvalidHandle);
  EXPECT_EQ(plat::UnlockRange(-1, 0, 1), plat::kInvalidHandle);
  EXPECT_EQ(plat::LockRange(a.get(), 0, 0, LockKind::Exclusive, 0), plat::kInvalidParameter);
  EXPECT_EQ(plat::LockRange(a.get(), UINT64_MAX - 5, 10, LockKind::Exclusive, 0), plat::kInvalidParameter);
  EXPECT_EQ(plat::LockRange(a.get(), uint64_t{1} << 63, 1, LockKind::Exclusive, 0), plat::kInvalidParameter);
  EXPECT_FALSE(plat::RangeIsLocked(-1, 0, 1, LockKind::Exclusive));
  // Far beyond the end of the file is a valid range (appends lock there).
  EXPECT_EQ(plat::LockRange(a.get(), 1u << 30, 65535, LockKind::Shared, 0), plat::kNoError);
}

TEST(FileLockOpen, OpenFileResolvesCaseBlindAndNeverInherits) {
  TempDir dir;
  WriteFile(dir / "Users", "x");
  {
    const plat::UniqueFd fd(plat::OpenFile(dir / "USERS", O_RDONLY));
    ASSERT_TRUE(fd);
    EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
  }
  {
    // O_CREAT of a name that exists in another case opens the existing file.
    const plat::UniqueFd w(plat::OpenFile(dir / "users", O_WRONLY | O_CREAT | O_APPEND));
    ASSERT_TRUE(w);
    ASSERT_EQ(write(w.get(), "y", 1), 1);
  }
  EXPECT_EQ(plattest::ReadFile(dir / "Users"), "xy");
  // A name as written is taken over another that differs in case only; a
  // new file is made only where no name of that case-blind spelling is.
  WriteFile(dir / "USERS", "z");
  {
    const plat::UniqueFd w(plat::OpenFile(dir / "Users", O_WRONLY | O_CREAT | O_TRUNC));
    ASSERT_TRUE(w);
  }
  EXPECT_EQ(plattest::ReadFile(dir / "Users"), "");
  EXPECT_EQ(plattest::ReadFile(dir / "USERS"), "z");
  errno = 0;
  EXPECT_EQ(plat::OpenFile(dir / "uSERS", O_WRONLY | O_CREAT | O_EXCL), -1);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(plat::OpenFile(dir / "missing", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
