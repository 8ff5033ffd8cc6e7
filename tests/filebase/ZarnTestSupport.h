// What the library's tests share: a fresh named-object folder, the sample
// base written raw into "<tmp>/Files" and an open handle on it.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "FileBaseFixture.h"
#include "filebase/Zarn.h"
#include "support/TempDir.h"

namespace filebasetest {

class ZarnBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(ZARNINIT(), 0u);
    base_ = MakeStandardBase(dir_.path());
    ASSERT_EQ(ZARNOPEN(Files().c_str(), &h_, 0), 0u);
  }
  void TearDown() override {
    if (h_) {
      EXPECT_EQ(ZARNCLOSE(h_), 0u);
    }
    ZARNDEINIT();
  }

  std::string Files() const { return dir_ / "Files"; }
  std::string Name() const {
    char buf[31];
    return ZARNGETFILENAME(h_, buf);
  }
  std::string Description() const {
    std::vector<char> buf(ZARN_DESCRIPTION_SIZE);
    ZARNGETFILEDESCRIPTION(h_, buf.data());
    return buf.data();
  }
  // The current record as "NAME/AREA".
  std::string Current() const { return Name() + "/" + std::to_string(ZARNGETFILEAREA(h_)); }
  // Offset of sample file i.
  static int32_t OffsetOf(size_t i) { return static_cast<int32_t>(i * FILE_RECORD_SIZE); }

  plattest::ScopedIpcDir ipc_;
  plattest::TempDir dir_;
  SampleBase base_;
  FileBaseHandle* h_ = nullptr;
};

}  // namespace filebasetest
