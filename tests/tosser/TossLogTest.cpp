/*
 * Tests reading "VantriToss.Log" in a fresh /tmp folder made current per test: which lines become
 * areas, the file's deletion, and missing versus empty files.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "tosser/config/AreaLists.h"
#include "tosser/run/Log.h"

namespace {

class TossLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tosslogXXXXXX";
    dir_ = mkdtemp(tmpl);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    oldDir_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // Goes back to the former directory before removing the folder it was in.
    ASSERT_EQ(chdir(oldDir_.c_str()), 0);
    std::string cmd = "rm -rf " + dir_;
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string dir_, oldDir_;
};

TEST_F(TossLogFile, ReadsAreasSkipsJunkAndDeletesTheFile) {
  {
    std::ofstream out("VantriToss.Log", std::ios::binary);
    out << "12\r\n7\n\n  x\n0\n10241\n 33\r\n";
  }
  ASSERT_EQ(TossLogRead(), 0);
  // CR LF and LF ends both work and a leading space is allowed; the blank, "  x", 0 and 10241
  // lines are skipped.
  EXPECT_EQ(TossLogAreas(), (std::vector<int32_t>{12, 7, 33}));
  EXPECT_TRUE(TossLogWasRead());
  EXPECT_EQ(TossLogHasArea(7), 1);
  EXPECT_EQ(TossLogHasArea(33), 1);
  EXPECT_EQ(TossLogHasArea(8), 0);
  EXPECT_EQ(TossLogHasArea(0), 0);
  EXPECT_EQ(TossLogHasArea(-5), 0);
  EXPECT_NE(access("VantriToss.Log", F_OK), 0);
}

TEST_F(TossLogFile, MissingAndEmptyFiles) {
  EXPECT_EQ(TossLogRead(), -1);
  EXPECT_FALSE(TossLogWasRead());
  { std::ofstream out("VantriToss.Log"); }
  EXPECT_EQ(TossLogRead(), 0);
  // An empty file reads with 0 yet does not count as read, unlike a missing file's -1.
  EXPECT_FALSE(TossLogWasRead());
  EXPECT_TRUE(TossLogAreas().empty());
}

}  // namespace
