#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/TempDir.h"
#include "platform/FileLock.h"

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
    a = plat::OpenFile(dir / "area.data", O_RDWR);
    b = plat::OpenFile(dir / "AREA.DATA", O_RDWR);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
  }
  void TearDown() override {
    close(a);
    close(b);
  }
  TempDir dir;
  int a = -1, b = -1;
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
    ASSERT_EQ(plat::LockRange(a, c.firstOff, 295, c.first, 0), plat::kNoError);
    EXPECT_EQ(plat::LockRange(b, c.secondOff, 295, c.second, 0), c.want);
    EXPECT_EQ(plat::RangeIsLocked(b, c.secondOff, 295, c.second), c.want != plat::kNoError);
    EXPECT_EQ(plat::UnlockRange(a, c.firstOff, 295), plat::kNoError);
    EXPECT_EQ(plat::UnlockRange(b, c.secondOff, 295), plat::kNoError);
  }
}

TEST_F(FileLockTest, ClosingAnotherDescriptorKeepsTheLock) {
  ASSERT_EQ(plat::LockRange(a, 0, 22, LockKind::Exclusive, 0), plat::kNoError);
  // Classic POSIX locks would vanish here, when the process closes any
  // descriptor of the file.
  const int c = plat::OpenFile(dir / "Area.Data", O_RDONLY);
  ASSERT_GE(c, 0);
  close(c);
  EXPECT_TRUE(plat::RangeIsLocked(b, 0, 22, LockKind::Shared));
  EXPECT_EQ(plat::LockRange(b, 0, 22, LockKind::Shared, 0), plat::kLockViolation);
  // The holder itself sees no conflict with its own lock.
  EXPECT_FALSE(plat::RangeIsLocked(a, 0, 22, LockKind::Exclusive));
}

TEST_F(FileLockTest, WaitsUntilTheTimeOutThenGivesUp) {
  ASSERT_EQ(plat::LockRange(a, 100, 10, LockKind::Exclusive, 0), plat::kNoError);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(plat::LockRange(b, 105, 10, LockKind::Exclusive, 80), plat::kLockViolation);
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, std::chrono::milliseconds(80));
  EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

TEST_F(FileLockTest, GetsTheLockAsSoonAsTheHolderLetsGo) {
  ASSERT_EQ(plat::LockRange(a, 0, 65535, LockKind::Shared, 0), plat::kNoError);
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    plat::UnlockRange(a, 0, 65535);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(plat::LockRange(b, 0, 65535, LockKind::Exclusive, 5000), plat::kNoError);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  holder.join();
}

TEST_F(FileLockTest, WaitForeverBlocksUntilReleased) {
  ASSERT_EQ(plat::LockRange(a, 0, 1, LockKind::Exclusive, 0), plat::kNoError);
  std::thread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    close(a);  // closing the holder's descriptor ends its locks
    a = -1;
  });
  EXPECT_EQ(plat::LockRange(b, 0, 1, LockKind::Exclusive, plat::kWaitForever), plat::kNoError);
  holder.join();
  a = open("/dev/null", O_RDONLY | O_CLOEXEC);  // something for TearDown to close
}

TEST_F(FileLockTest, RefusesBadHandlesAndRanges) {
  EXPECT_EQ(plat::LockRange(-1, 0, 1, LockKind::Exclusive, 0), plat::kInvalidHandle);
  EXPECT_EQ(plat::UnlockRange(-1, 0, 1), plat::kInvalidHandle);
  EXPECT_EQ(plat::LockRange(a, 0, 0, LockKind::Exclusive, 0), plat::kInvalidParameter);
  EXPECT_EQ(plat::LockRange(a, UINT64_MAX - 5, 10, LockKind::Exclusive, 0), plat::kInvalidParameter);
  EXPECT_EQ(plat::LockRange(a, uint64_t{1} << 63, 1, LockKind::Exclusive, 0), plat::kInvalidParameter);
  EXPECT_FALSE(plat::RangeIsLocked(-1, 0, 1, LockKind::Exclusive));
  // Far beyond the end of the file is a valid range (appends lock there).
  EXPECT_EQ(plat::LockRange(a, 1u << 30, 65535, LockKind::Shared, 0), plat::kNoError);
}

TEST(FileLockOpen, OpenFileResolvesCaseBlindAndNeverInherits) {
  TempDir dir;
  WriteFile(dir / "Users", "x");
  const int fd = plat::OpenFile(dir / "USERS", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
  // O_CREAT of a name that exists in another case opens the existing file.
  const int w = plat::OpenFile(dir / "users", O_WRONLY | O_CREAT | O_APPEND);
  ASSERT_GE(w, 0);
  ASSERT_EQ(write(w, "y", 1), 1);
  close(w);
  EXPECT_EQ(plattest::ReadFile(dir / "Users"), "xy");
  errno = 0;
  EXPECT_EQ(plat::OpenFile(dir / "missing", O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
