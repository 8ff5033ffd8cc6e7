/*
 * Tests the toss log reader: TossLogRead fills log_ with the positive area numbers from the log
 * file the test writes, in file order, then removes that file. TossLogAreas, TossLogHasArea and
 * TossLogWasRead then answer from the list. A missing file returns -1. An empty file returns 0 but
 * still counts as not read.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "ScratchBbs.h"
#include "tosser/base/Log.h"
#include "tosser/config/AreaLists.h"

using namespace tosser::config;
using namespace tosser::run;

namespace {

class TossLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh scratch BBS, and TearDown drops it again.
    bbs_ = std::make_unique<ScratchBbs>();
    dir_ = bbs_->path();
  }
  void TearDown() override { bbs_.reset(); }
  std::unique_ptr<ScratchBbs> bbs_;
  std::string dir_;
  tosser::config::TossLogList log_;  // the test's run's list
};

TEST_F(TossLogFile, ReadsAreasSkipsJunkAndDeletesTheFile) {
  {
    std::ofstream out("VantriToss.Log", std::ios::binary);
    // CRLF and LF endings, leading spaces, a blank line, a non-number, zero and 10241 are mixed
    // in; only 12, 7 and 33 come through, in that order.
    out << "12\r\n7\n\n  x\n0\n10241\n 33\r\n";
  }
  ASSERT_EQ(TossLogRead(log_), 0);
  EXPECT_EQ(TossLogAreas(log_), (std::vector<int32_t>{12, 7, 33}));
  EXPECT_TRUE(TossLogWasRead(log_));
  EXPECT_EQ(TossLogHasArea(log_, 7), 1);
  EXPECT_EQ(TossLogHasArea(log_, 33), 1);
  EXPECT_EQ(TossLogHasArea(log_, 8), 0);
  EXPECT_EQ(TossLogHasArea(log_, 0), 0);
  EXPECT_EQ(TossLogHasArea(log_, -5), 0);
  // A successful read deletes the log file.
  EXPECT_NE(access("VantriToss.Log", F_OK), 0);
}

TEST_F(TossLogFile, MissingAndEmptyFiles) {
  EXPECT_EQ(TossLogRead(log_), -1);
  EXPECT_FALSE(TossLogWasRead(log_));
  { std::ofstream out("VantriToss.Log"); }
  EXPECT_EQ(TossLogRead(log_), 0);
  EXPECT_FALSE(TossLogWasRead(log_));
  EXPECT_TRUE(TossLogAreas(log_).empty());
}

}  // namespace
