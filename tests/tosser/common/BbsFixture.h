// The sample BBS (SampleBbs) of the tosser tests that run a stage inside the
// test process, current directory for the test's lifetime, with "System" and "Message_Bases" made, the
// run (configuration, node lists, area lists, counts and every stage's
// state) made fresh for the test, the log closed with verbose and debug off, and helpers to
// write the control file and read back files, records and log lines.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SampleBbs.h"
#include "TestRunStore.h"
#include "msgbase/MsgHeader.h"
#include "tosser/toss/MessageImport.h"

class BbsFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string PathOf(const std::string& name) const { return bbs_->PathOf(name); }
  void Write(const std::string& name, const std::string& text) const { bbs_->Write(name, text); }
  std::string Read(const std::string& name) const { return bbs_->Read(name); }
  bool Exists(const std::string& name) const { return bbs_->Exists(name); }
  long long SizeOf(const std::string& name) const { return bbs_->SizeOf(name); }
  // The regular files of a folder, sorted.
  std::vector<std::string> Files(const std::string& dir) const { return bbs_->Files(dir); }

  // Writes the control file (lines given with "\n", written with CR LF),
  // forgets the configuration and reads it. Returns ControlFileRead's result;
  // the log lines of the read are then in Log().
  int ReadControl(const std::string& text, const char* app = nullptr, const std::string& name = "TEST.CTL");
  // Adds an own address ("1:2/3.0@fidonet" form).
  void AddOwnAddress(const std::string& text);
  // Writes "System/Message_Areas" and loads it.
  int LoadMessageAreas(const std::string& text);

  // Opens "test.log" as the log (closing any other).
  void StartLog();
  // The texts of the log lines written since the last ReadControl or
  // StartLog (the 23-character prefix and the banner left out).
  std::vector<std::string> Log() { return bbs_->LogLines("test.log"); }
  // True when a log line contains the text.
  bool Logged(const std::string& text) { return bbs_->LogHas("test.log", text); }

  // The header records of an area's ".Data", the index records of its ".Index".
  std::vector<msgbase::MsgHeader> Headers(const std::string& base) const { return bbs_->Headers(base); }
  std::vector<msgbase::MsgIndexRecord> IndexRecords(const std::string& base) const { return bbs_->IndexRecords(base); }

  // The test's writer into the message bases, fresh for each test.
  tosser::toss::MessageWriter& Writer() { return *writer_; }

 private:
  std::unique_ptr<SampleBbs> bbs_;
  std::unique_ptr<FreshRunStore> store_;  // the test's run, made for it
  std::unique_ptr<tosser::toss::MessageWriter> writer_;
};
