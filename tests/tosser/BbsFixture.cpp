/*
 * Gives each tosser test a scratch BBS folder as its current directory, with "System" and
 * "Message_Bases" made in it and every stage's kept state cleared before and after the test. The
 * helpers write and read files there by name, feed a control file or an area list to the real
 * loaders, and read back the log and the raw records of a message base. SetUp must run before any
 * helper, since every path goes through bbs_.
 */
#include "BbsFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/TextFile.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/Config.h"
#include "tosser/config/ControlFile.h"
#include "tosser/config/NodeLists.h"
#include "tosser/run/Log.h"
#include "tosser/toss/MessageImport.h"

using namespace tosser::config;
using namespace tosser::ftn;
using namespace tosser::run;
using namespace tosser::toss;
using msgbase::MsgHeader;
using msgbase::MsgIndexRecord;

namespace {

// Everything a stage keeps between calls starts empty.
void StateForget() {
  // Called from both SetUp and TearDown, so one test's log, open area, configuration, area lists
  // and import counts never reach the next.
  LogClose(true);
  LogSetVerbose(0);
  LogSetDebug(false);
  MsgAreaClose();
  ConfigReset();
  AreaListsReset();
  MessageImportCounts() = {};
}

}  // namespace

void BbsFixture::SetUp() {
  bbs_ = std::make_unique<ScratchBbs>();
  // Relative paths: they land in the scratch folder only because constructing ScratchBbs made it
  // the current directory.
  ASSERT_EQ(mkdir("System", 0755), 0);
  ASSERT_EQ(mkdir("Message_Bases", 0755), 0);
  StateForget();
  ConfigForLoading().msgDir = "Message_Bases";  // the control file's default
}

void BbsFixture::TearDown() {
  // Runs before bbs_ is reset, so the state is cleared while the scratch folder is still current.
  StateForget();
  bbs_.reset();
}

void BbsFixture::Write(const std::string& name, const std::string& text) const {
  std::ofstream(PathOf(name), std::ios::binary) << text;
}

std::string BbsFixture::Read(const std::string& name) const {
  return FileContent(PathOf(name));
}

bool BbsFixture::Exists(const std::string& name) const { return access(PathOf(name).c_str(), F_OK) == 0; }

long long BbsFixture::SizeOf(const std::string& name) const {
  struct stat st;
  return stat(PathOf(name).c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int BbsFixture::ReadControl(const std::string& text, const char* app, const std::string& name) {
  LogClose(true);
  // Removing the earlier log means Log() afterwards shows only what this read wrote.
  std::filesystem::remove(PathOf("test.log"));
  LogSetVerbose(0);
  LogSetDebug(false);
  ConfigReset();
  Write(name, plat::ToCrLf(text));
  return ControlFileRead(ConfigForLoading(), Nodes(), name.c_str(), app);
}

void BbsFixture::AddOwnAddress(const std::string& text) {
  auto entry = std::make_unique<NodeEntry>();
  const char* cursor = text.c_str();
  // On a failed parse ASSERT_EQ returns from here, and nothing is appended.
  ASSERT_EQ(FtnAddressParse(&cursor, entry.get(), nullptr), 0) << text;
  Nodes().own.Append(std::move(entry));
}

int BbsFixture::LoadMessageAreas(const std::string& text) {
  Write("System/Message_Areas", text);
  AreaListsReset();
  return MessageAreasLoad(Nodes());
}

void BbsFixture::StartLog() {
  LogClose(true);
  std::filesystem::remove(PathOf("test.log"));
  ASSERT_TRUE(LogOpen(PathOf("test.log")));
}

std::vector<std::string> BbsFixture::Log() {
  return LogLineTexts(Read("test.log"));
}

bool BbsFixture::Logged(const std::string& text) {
  for (const std::string& line : Log())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

std::vector<MsgHeader> BbsFixture::Headers(const std::string& base) const {
  const std::string data = Read(base + ".Data");
  // Whole records only: a trailing part shorter than one record is dropped, and memcpy copies the
  // bytes as they lie in the file.
  std::vector<MsgHeader> out(data.size() / sizeof(MsgHeader));
  std::memcpy(out.data(), data.data(), out.size() * sizeof(MsgHeader));
  return out;
}

std::vector<MsgIndexRecord> BbsFixture::IndexRecords(const std::string& base) const {
  const std::string data = Read(base + ".Index");
  std::vector<MsgIndexRecord> out(data.size() / sizeof(MsgIndexRecord));
  std::memcpy(out.data(), data.data(), out.size() * sizeof(MsgIndexRecord));
  return out;
}
