// A scratch BBS folder for the message base and area list tests: the test
// works in it as its current directory, with the configuration, the node
// lists, the area lists and the writer's state starting empty.
#pragma once
#include <memory>

#include "ScratchBbs.h"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "msgbase/MsgHeader.h"

using namespace msgbase;

class MsgBaseFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string PathOf(const std::string& name) const { return bbs_->PathOf(name); }
  void Write(const std::string& name, const std::string& text) const;
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;
  long long SizeOf(const std::string& name) const;

  // Adds an own address ("1:2/3.0@fidonet" form).
  void AddOwnAddress(const std::string& text);
  // Writes "System/Message_Areas" and loads it.
  int LoadMessageAreas(const std::string& text);
  // Log lines written since the last StartLog, without their prefix.
  void StartLog();
  std::vector<std::string> Log();

  // The header records of an area's ".Data".
  std::vector<MsgHeader> Headers(const std::string& base) const;
  std::vector<MsgIndexRecord> IndexRecords(const std::string& base) const;

 private:
  std::unique_ptr<ScratchBbs> bbs_;
  std::string dir_;
};
