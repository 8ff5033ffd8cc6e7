// Case-blind look-ups answered from the folder listings a program keeps for
// a stretch of work: the same answers as a scan of the folder, our own
// creates seen at once, changes of others noticed by the folder's time, and
// a name that went away never reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "platform/FileLock.h"
#include "platform/Path.h"
#include "support/PlaceResult.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"

namespace {

using plattest::TempDir;
using plattest::WriteFile;

class FolderListing : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "Mail/Inbound");
    WriteFile(dir / "Mail/Inbound/Test.PKT", "packet");
    WriteFile(dir / "abc", "lower");
    WriteFile(dir / "ABC", "upper");
  }
  // Runs `change` in the folder and puts the folder's time back, as when
  // another program changes it within one tick of the file system's clock.
  template <typename F>
  void BehindOurBack(const std::string& folder, F change) {
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    change();
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  }
  TempDir dir;
  plat::FolderListingScope listings;
};

TEST_F(FolderListing, AnswersAsAScanOfTheFolder) {
  // Asked twice: the second answer comes from the listing.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(plat::ResolveExisting(dir / "mail\\INBOUND\\test.pkt"), dir / "Mail/Inbound/Test.PKT");
    EXPECT_EQ(plat::ResolveExisting(dir / "Abc"), dir / "ABC");  // the first in name order
    EXPECT_EQ(plat::ResolveExisting(dir / "abc"), dir / "abc");
    EXPECT_FALSE(plat::ResolveExisting(dir / "mail/outbound/test.pkt"));
    EXPECT_FALSE(plat::ResolveExisting(dir / "mail/inbound/test.pkt/x"));
    EXPECT_EQ(plat::ResolveForCreate(dir / "MAIL/inbound/TEST.pkt"), dir / "Mail/Inbound/Test.PKT");
    EXPECT_EQ(plat::ResolveForCreate(dir / "mail/inbound/TollMr.Pse"), dir / "Mail/Inbound/TollMr.Pse");
  }
}

TEST_F(FolderListing, OurOwnCreatesAreSeenAtOnce) {
  ASSERT_FALSE(plat::ResolveExisting(dir / "mail/inbound/NEW.PKT"));
  {
    const plat::UniqueFd fd(plat::OpenFile(dir / "Mail/Inbound/New.Pkt", O_WRONLY | O_CREAT | O_EXCL));
    ASSERT_TRUE(fd);
  }
  EXPECT_EQ(plat::ResolveExisting(dir / "mail/inbound/NEW.PKT"), dir / "Mail/Inbound/New.Pkt");
  EXPECT_EQ(plat::ResolveForCreate(dir / "MAIL/INBOUND/new.pkt"), dir / "Mail/Inbound/New.Pkt");

  ASSERT_EQ(plat::MakeDirectories(dir / "Mail/Outbound"), 0);
  EXPECT_EQ(plat::ResolveExisting(dir / "MAIL/OUTBOUND"), dir / "Mail/Outbound");

  ASSERT_EQ(plat::RenameNoReplace(dir / "Mail/Inbound/New.Pkt", dir / "Mail/Outbound/Moved.Pkt"), 0);
  EXPECT_EQ(plat::ResolveExisting(dir / "mail/outbound/MOVED.PKT"), dir / "Mail/Outbound/Moved.Pkt");
  EXPECT_FALSE(plat::ResolveExisting(dir / "mail/inbound/NEW.PKT"));

  ASSERT_EQ(plat::WriteFileReplacing(dir / "Mail/Outbound/Ring", "data"), plattest::kPlaced);
  EXPECT_EQ(plat::ResolveExisting(dir / "mail/outbound/RING"), dir / "Mail/Outbound/Ring");
}

TEST_F(FolderListing, ChangesOfOthersAreNoticedByTheFolderTime) {
  ASSERT_FALSE(plat::ResolveExisting(dir / "mail/inbound/OTHER.PKT"));
  WriteFile(dir / "Mail/Inbound/Other.Pkt", "x");
  // A time that surely differs from the one the listing was read at.
  const std::string folder = dir / "Mail/Inbound";
  const timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  EXPECT_EQ(plat::ResolveExisting(dir / "mail/inbound/OTHER.PKT"), dir / "Mail/Inbound/Other.Pkt");
}

TEST_F(FolderListing, ANameThatWentAwayIsNeverReported) {
  ASSERT_EQ(plat::ResolveExisting(dir / "mail/inbound/test.pkt"), dir / "Mail/Inbound/Test.PKT");
  const std::string folder = dir / "Mail/Inbound";
  BehindOurBack(folder, [&] {
    ASSERT_EQ(std::rename((dir / "Mail/Inbound/Test.PKT").c_str(), (dir / "Mail/Inbound/Renamed.PKT").c_str()), 0);
  });
  EXPECT_FALSE(plat::ResolveExisting(dir / "mail/inbound/test.pkt"));
  EXPECT_EQ(plat::ResolveForCreate(dir / "mail/inbound/test.pkt"), dir / "Mail/Inbound/test.pkt");
  // The folder was read again on the way.
  EXPECT_EQ(plat::ResolveExisting(dir / "mail/inbound/RENAMED.pkt"), dir / "Mail/Inbound/Renamed.PKT");
}

TEST(FolderListingOff, WithoutAScopeEveryLookUpReadsTheFolder) {
  TempDir dir;
  WriteFile(dir / "One", "1");
  ASSERT_FALSE(plat::ResolveExisting(dir / "TWO"));
  struct stat st {};
  ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
  WriteFile(dir / "Two", "2");
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.path().c_str(), times, 0), 0);
  EXPECT_EQ(plat::ResolveExisting(dir / "TWO"), dir / "Two");
}

}  // namespace
