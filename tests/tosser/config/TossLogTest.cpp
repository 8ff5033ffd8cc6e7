#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "tosser/config/AreaLists.h"
#include "ScratchBbs.h"
#include "tosser/base/Log.h"
#include "TestRunStore.h"

using namespace tosser::config;
using namespace tosser::run;

namespace {

class TossLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    bbs_ = std::make_unique<ScratchBbs>();
    dir_ = bbs_->path();
  }
  void TearDown() override { bbs_.reset(); }
  std::unique_ptr<ScratchBbs> bbs_;
  std::string dir_;
};

TEST_F(TossLogFile, ReadsAreasSkipsJunkAndDeletesTheFile) {
  {
    std::ofstream out("VantriToss.Log", std::ios::binary);
    out << "12\r\n7\n\n  x\n0\n10241\n 33\r\n";
  }
  ASSERT_EQ(TossLogRead(TestRunStore().run), 0);
  EXPECT_EQ(TossLogAreas(TestRunStore().run), (std::vector<int32_t>{12, 7, 33}));
  EXPECT_TRUE(TossLogWasRead(TestRunStore().run));
  EXPECT_EQ(TossLogHasArea(TestRunStore().run, 7), 1);
  EXPECT_EQ(TossLogHasArea(TestRunStore().run, 33), 1);
  EXPECT_EQ(TossLogHasArea(TestRunStore().run, 8), 0);
  EXPECT_EQ(TossLogHasArea(TestRunStore().run, 0), 0);
  EXPECT_EQ(TossLogHasArea(TestRunStore().run, -5), 0);
  EXPECT_NE(access("VantriToss.Log", F_OK), 0);
}

TEST_F(TossLogFile, MissingAndEmptyFiles) {
  EXPECT_EQ(TossLogRead(TestRunStore().run), -1);
  EXPECT_FALSE(TossLogWasRead(TestRunStore().run));
  { std::ofstream out("VantriToss.Log"); }
  EXPECT_EQ(TossLogRead(TestRunStore().run), 0);
  EXPECT_FALSE(TossLogWasRead(TestRunStore().run));
  EXPECT_TRUE(TossLogAreas(TestRunStore().run).empty());
}

}  // namespace
