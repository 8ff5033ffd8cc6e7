// A scratch BBS directory that the test process works in, for the tests of
// the configuration, the addresses and the utility routines: the current
// directory is the scratch folder for the test's lifetime, the
// configuration starts from its defaults, and the log lines written meanwhile
// can be read back.
#pragma once
#include <memory>

#include "ScratchBbs.h"
#include <gtest/gtest.h>

#include <string>
#include <vector>

class ConfigFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string PathOf(const std::string& name) const { return bbs_->PathOf(name); }
  void Write(const std::string& name, const std::string& text) const;
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;

  // Writes the control file (lines given with "\n", written with CR LF),
  // forgets the configuration and reads it. Returns ControlFileRead's result;
  // the log lines of the read are then in Log().
  int ReadControl(const std::string& text, const char* app = nullptr, const std::string& name = "TEST.CTL");

  // The texts of the log lines written since the last ReadControl or
  // StartLog (the 23-character prefix and the banner left out).
  std::vector<std::string> Log();
  // Opens "test.log" as the log (closing any other).
  void StartLog();
  // True when a log line contains the text.
  bool Logged(const std::string& text);

 private:
  std::unique_ptr<ScratchBbs> bbs_;
  std::string dir_;
};
