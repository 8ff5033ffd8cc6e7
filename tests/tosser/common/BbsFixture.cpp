/*
 * Gives each test a scratch BBS as its current directory, with a fresh run store, a fresh message
 * writer and a quiet log. SetUp builds these pieces in order and TearDown releases them in
 * reverse. ReadControl and StartLog each delete "test.log" first, so the log helpers see only the
 * lines of one step.
 */
#include "BbsFixture.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/TextFile.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/Config.h"
#include "tosser/config/ControlFile.h"
#include "tosser/config/NodeLists.h"
#include "tosser/base/Log.h"
#include "tosser/toss/MessageImport.h"
#include "TestRunStore.h"

using namespace tosser::config;
using namespace tosser::ftn;
using namespace tosser::run;
using namespace tosser::toss;

namespace {

// The log starts closed, with verbose and debug off.
void LogForget() {
  LogClose(true);
  LogSetVerbose(0);
  LogSetDebug(false);
}

}  // namespace

void BbsFixture::SetUp() {
  bbs_ = std::make_unique<SampleBbs>();
  // Paths are relative to the scratch folder that bbs_ made current, so bbs_ must exist first;
  // mkdir fails if the folder is already there.
  ASSERT_EQ(mkdir("System", 0755), 0);
  ASSERT_EQ(mkdir("Message_Bases", 0755), 0);
  LogForget();
  store_ = std::make_unique<FreshRunStore>();
  writer_ = std::make_unique<MessageWriter>();
  // This runs after store_ is made, so the setting lands in the test's fresh store and not in the
  // fallback one.
  TestRunStore().cfg.msgDir = "Message_Bases";  // the control file's default
}

void BbsFixture::TearDown() {
  writer_.reset();
  LogForget();
  store_.reset();
  bbs_.reset();
}

int BbsFixture::ReadControl(const std::string& text, const char* app, const std::string& name) {
  LogClose(true);
  std::filesystem::remove(PathOf("test.log"));
  LogSetVerbose(0);
  LogSetDebug(false);
  // The reset also drops the msgDir set in SetUp, along with every other setting and node.
  TestConfigForget();
  Write(name, plat::ToCrLf(text));
  return ControlFileRead(TestRunStore().cfg, TestRunStore().nodes, name.c_str(), app);
}

void BbsFixture::AddOwnAddress(const std::string& text) {
  auto entry = std::make_unique<NodeEntry>();
  const char* cursor = text.c_str();
  ASSERT_EQ(FtnAddressParse(&cursor, entry.get(), nullptr), 0) << text;
  TestRunStore().nodes.own.Append(std::move(entry));
}

int BbsFixture::LoadMessageAreas(const std::string& text) {
  Write("System/Message_Areas", text);
  TestRunStore().cfg.areaLists = AreaLists{};
  return TestRunStore().cfg.areaLists.MessageAreasLoad(TestRunStore().nodes);
}

void BbsFixture::StartLog() {
  LogClose(true);
  std::filesystem::remove(PathOf("test.log"));
  ASSERT_TRUE(LogOpen(PathOf("test.log")));
}
