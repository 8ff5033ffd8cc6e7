/*
 * Scratch-folder fixture for configuration tests: SetUp and TearDown both close the log and reset
 * the configuration around the ScratchBbs, and Log() reads "test.log" back as bare line texts.
 */
#include "ConfigFixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/TextFile.h"
#include "tosser/config/Config.h"
#include "tosser/config/ControlFile.h"
#include "tosser/run/Log.h"

using namespace tosser::config;
using namespace tosser::run;

void ConfigFixture::SetUp() {
  bbs_ = std::make_unique<ScratchBbs>();
  dir_ = bbs_->path();
  LogClose(true);
  LogSetVerbose(0);
  LogSetDebug(false);
  ConfigReset();
}

void ConfigFixture::TearDown() {
  LogClose(true);
  LogSetVerbose(0);
  LogSetDebug(false);
  ConfigReset();
  // bbs_ goes last, so ScratchBbs's destructor returns to the former directory only after the log
  // is closed.
  bbs_.reset();
}

void ConfigFixture::Write(const std::string& name, const std::string& text) const {
  std::ofstream(PathOf(name), std::ios::binary) << text;
}

std::string ConfigFixture::Read(const std::string& name) const {
  std::ifstream in(PathOf(name), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ConfigFixture::Exists(const std::string& name) const { return access(PathOf(name).c_str(), F_OK) == 0; }

int ConfigFixture::ReadControl(const std::string& text, const char* app, const std::string& name) {
  LogClose(true);
  std::filesystem::remove(PathOf("test.log"));
  LogSetVerbose(0);
  LogSetDebug(false);
  ConfigReset();
  Write(name, plat::ToCrLf(text));
  return ControlFileRead(name.c_str(), app);
}

void ConfigFixture::StartLog() {
  LogClose(true);
  std::filesystem::remove(PathOf("test.log"));
  // A relative name: it opens in the scratch folder, which is the current directory.
  ASSERT_TRUE(LogOpen("test.log"));
}

std::vector<std::string> ConfigFixture::Log() {
  std::vector<std::string> lines;
  std::istringstream in(Read("test.log"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first 23 characters are the line's prefix; a shorter line has no text and is skipped,
    // and a line ending in CR LF loses its CR first.
    if (line.size() < 23) continue;
    std::string text = line.substr(23);
    // Banner lines are dropped: exactly 56 asterisks, or text starting with "Begin, Tollmoor".
    if (text == std::string(56, '*') || text.rfind("Begin, Tollmoor", 0) == 0) continue;
    lines.push_back(text);
  }
  return lines;
}

bool ConfigFixture::Logged(const std::string& text) {
  for (const std::string& line : Log())
    if (line.find(text) != std::string::npos) return true;
  return false;
}
