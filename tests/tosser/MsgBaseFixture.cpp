/*
 * Scratch-folder fixture for message base and area list tests: SetUp builds ScratchBbs (the folder
 * becomes current), makes "System" and "Message_Bases", empties the open area, configuration, area
 * lists and import counts, and points msgDir at "Message_Bases". Helpers read files by name, load
 * area lists, parse own addresses and decode a base's ".Data" and ".Index" as raw record arrays.
 */
#include "MsgBaseFixture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "tosser/config/AreaLists.h"
#include "tosser/config/Config.h"
#include "tosser/run/Log.h"
#include "tosser/toss/MessageImport.h"
#include "tosser/config/NodeLists.h"

using namespace tosser::config;
using namespace tosser::run;
using namespace tosser::toss;

void MsgBaseFixture::SetUp() {
  bbs_ = std::make_unique<ScratchBbs>();
  dir_ = bbs_->path();
  ASSERT_EQ(mkdir("System", 0755), 0);
  ASSERT_EQ(mkdir("Message_Bases", 0755), 0);
  MsgAreaClose();
  ConfigReset();
  AreaListsReset();
  MessageImportCounts() = {};
  // Set after ConfigReset, so the reset does not undo it.
  Cfg().msgDir = "Message_Bases";  // the control file's default
}

void MsgBaseFixture::TearDown() {
  MsgAreaClose();
  LogClose(false);
  AreaListsReset();
  ConfigReset();
  bbs_.reset();
}

void MsgBaseFixture::Write(const std::string& name, const std::string& text) const {
  std::ofstream(PathOf(name), std::ios::binary) << text;
}

std::string MsgBaseFixture::Read(const std::string& name) const {
  std::ifstream in(PathOf(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool MsgBaseFixture::Exists(const std::string& name) const { return access(PathOf(name).c_str(), F_OK) == 0; }

long long MsgBaseFixture::SizeOf(const std::string& name) const {
  struct stat st;
  return stat(PathOf(name).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

void MsgBaseFixture::AddOwnAddress(const std::string& text) {
  auto entry = std::make_unique<NodeEntry>();
  const char* cursor = text.c_str();
  ASSERT_EQ(FtnAddressParse(&cursor, entry.get(), nullptr), 0) << text;
  Nodes().own.Append(std::move(entry));
}

int MsgBaseFixture::LoadMessageAreas(const std::string& text) {
  Write("System/Message_Areas", text);
  AreaListsReset();
  return MessageAreasLoad();
}

void MsgBaseFixture::StartLog() {
  LogClose(false);
  // The old log is unlinked so Log() shows only lines written after this call.
  unlink(PathOf("test.log").c_str());
  ASSERT_TRUE(LogOpen(PathOf("test.log")));
}

std::vector<std::string> MsgBaseFixture::Log() {
  // The log is closed while its file is read and reopened at the same path afterwards, so later
  // writes still go to "test.log".
  LogClose(false);
  std::vector<std::string> lines;
  std::istringstream in(Read("test.log"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The filter tests the whole line, prefix included: any line holding "****" or "Begin, " is
    // dropped, even when that text is part of a message.
    if (line.size() < 23 || line.find("****") != std::string::npos || line.find("Begin, ") != std::string::npos)
      continue;
    lines.push_back(line.substr(23));
  }
  LogOpen(PathOf("test.log"));
  return lines;
}

std::vector<MsgHeader> MsgBaseFixture::Headers(const std::string& base) const {
  const std::string data = Read(base + ".Data");
  // A trailing part shorter than one record is dropped; a missing or empty file reads as an empty
  // string and gives no records.
  std::vector<MsgHeader> out(data.size() / sizeof(MsgHeader));
  std::memcpy(out.data(), data.data(), out.size() * sizeof(MsgHeader));
  return out;
}

std::vector<MsgIndexRecord> MsgBaseFixture::IndexRecords(const std::string& base) const {
  const std::string data = Read(base + ".Index");
  std::vector<MsgIndexRecord> out(data.size() / sizeof(MsgIndexRecord));
  std::memcpy(out.data(), data.data(), out.size() * sizeof(MsgIndexRecord));
  return out;
}
