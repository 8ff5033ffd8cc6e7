// The tosser tests' sample BBS: a scratch folder (ScratchBbs) that is the
// current directory while it lives, and the ways every tosser test writes
// it and reads it back (files, message base records, log lines). The three
// test builders stand on it: BbsFixture (one stage inside the test
// process), TossBbs (tosses inside the test process) and TempBbs (the real
// programs, with a $VIPC of its own).
#pragma once
#include <string>
#include <vector>

#include "ScratchBbs.h"
#include "msgbase/MsgHeader.h"

class SampleBbs {
 public:
  SampleBbs() = default;
  SampleBbs(const SampleBbs&) = delete;
  SampleBbs& operator=(const SampleBbs&) = delete;

  const std::string& Dir() const { return bbs_.path(); }
  std::string PathOf(const std::string& name) const { return bbs_.PathOf(name); }

  // Writes the bytes as they are, making the folders on the way.
  void Write(const std::string& name, const std::string& bytes) const;
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;
  long long SizeOf(const std::string& name) const;  // -1 when missing
  // The regular files of a folder, sorted.
  std::vector<std::string> Files(const std::string& dir) const;

  // The header records of a message base's ".Data" ("Message_Bases/Three"),
  // the index records of its ".Index", the stored text of a message (plain
  // texts only).
  std::vector<msgbase::MsgHeader> Headers(const std::string& base) const;
  std::vector<msgbase::MsgIndexRecord> IndexRecords(const std::string& base) const;
  std::string Text(const std::string& base, const msgbase::MsgHeader& h) const;

  // The texts of a log's lines (prefix and banner left out), and whether a
  // line holds a text.
  std::vector<std::string> LogLines(const std::string& logName) const;
  bool LogHas(const std::string& logName, const std::string& part) const;

 private:
  ScratchBbs bbs_;
};
