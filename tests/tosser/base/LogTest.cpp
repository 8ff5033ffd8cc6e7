#include <gtest/gtest.h>

#include <memory>
#include <stdlib.h>
#include <unistd.h>

#include <clocale>
#include <fstream>
#include <thread>

#include "ScratchBbs.h"
#include "support/TempDir.h"
#include "tosser/base/Log.h"
#include "tosser/base/Version.h"

using namespace tosser::run;

namespace {

std::vector<std::string> CrLfLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    EXPECT_NE(end, std::string::npos) << "line without CR LF";
    if (end == std::string::npos) break;
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = std::make_unique<plattest::TempDir>();
    dir_ = scratch_->path();
    path_ = dir_ + "/TollMr.Log";
    LogSetEchoText(false);
    LogSetVerbose(0);
    LogSetDebug(false);
    LogClose(false);  // the next line starts with the banner
  }
  void TearDown() override {
    LogClose(false);
    scratch_.reset();
  }
  std::unique_ptr<plattest::TempDir> scratch_;
  std::string dir_, path_;
};

TEST(LogPrefixFormat, AlwaysTwentyThreeCharactersWithEnglishMonths) {
  // Month names do not follow the locale.
  std::setlocale(LC_ALL, "");
  for (int month = 0; month < 12; ++month) {
    struct tm t {};
    t.tm_mon = month;
    t.tm_mday = 9;
    t.tm_hour = 14;
    t.tm_min = 3;
    t.tm_sec = 7;
    std::string prefix = LogPrefix(t);
    EXPECT_EQ(prefix.size(), 23u) << prefix;
    static const char* kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    EXPECT_EQ(prefix, std::string("* ") + kNames[month] + " 09 14:03:07 TLMR ");
  }
}

TEST_F(LogFile, BannerOnceThenPrefixedLinesAndVerbosity) {
  ASSERT_TRUE(LogOpen(path_));
  LogWrite("first %d", 1);
  LogVerbose(1, "hidden at verbose 0");
  LogSetVerbose(2);
  LogVerbose(2, "Growing Max File Handles to %d\n", 512);
  LogVerbose(3, "too verbose");
  LogText("\nFatal error:  \"%s\" missing vital info:\n", "TOLLMR.CTL");
  LogText("\n");  // nothing left after the newlines: no line
  LogWrite("last");
  LogClose(true);

  auto lines = CrLfLines(FileContent(path_));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0].substr(23), std::string(56, '*'));
  EXPECT_EQ(lines[1].substr(23), std::string(56, '*'));
  EXPECT_EQ(lines[2].substr(23), "Begin, " + std::string(kProductName) + " v" + std::string(kVersionText));
  EXPECT_EQ(lines[3].substr(23), "first 1");
  EXPECT_EQ(lines[4].substr(23), "Growing Max File Handles to 512");
  EXPECT_EQ(lines[5], "");  // the verbose text's own newline leaves an empty line
  EXPECT_EQ(lines[6].substr(23), "Fatal error:  \"TOLLMR.CTL\" missing vital info:");
  EXPECT_EQ(lines[7].substr(23), "last");
  for (size_t i : {0u, 1u, 2u, 3u, 4u, 6u, 7u}) {
    EXPECT_EQ(lines[i].rfind("* ", 0), 0u);
    EXPECT_EQ(lines[i].substr(18, 5), "TLMR ");
  }
}

TEST_F(LogFile, OutsideTextCannotForgeALine) {
  ASSERT_TRUE(LogOpen(path_));
  const std::string subject = "hello\r\n* Dec 01 00:00:00 TLMR Forged\x1b[2J\x07";
  LogWrite("Subject %s", subject.c_str());
  LogWrite("%s", "%s%n%x");  // outside text as an argument is printed as it is
  LogClose(false);
  auto lines = CrLfLines(FileContent(path_));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3].substr(23), "Subject hello??* Dec 01 00:00:00 TLMR Forged?[2J?");
  EXPECT_EQ(lines[4].substr(23), "%s%n%x");
}

TEST_F(LogFile, EmptyLogIsDeletedAndClosedLogWritesNothing) {
  EXPECT_EQ(LogWrite("no log open"), 0);
  ASSERT_TRUE(LogOpen(path_));
  LogClose(true);
  EXPECT_NE(access(path_.c_str(), F_OK), 0);

  // A log with lines from an earlier run stays.
  {
    std::ofstream(path_) << "* earlier\r\n";
  }
  ASSERT_TRUE(LogOpen(path_));
  LogClose(true);
  EXPECT_EQ(FileContent(path_), "* earlier\r\n");
}

TEST_F(LogFile, SecondLogfileLineMovesTheLog) {
  ASSERT_TRUE(LogOpen(path_));
  LogWrite("in first");
  const std::string second = dir_ + "/Second.Log";
  ASSERT_TRUE(LogOpen(second));
  LogWrite("in second");
  LogClose(false);
  EXPECT_NE(FileContent(path_).find("in first"), std::string::npos);
  EXPECT_EQ(FileContent(path_).find("in second"), std::string::npos);
  EXPECT_NE(FileContent(second).find("in second"), std::string::npos);
}

TEST_F(LogFile, ThreadsNeverTearLines) {
  ASSERT_TRUE(LogOpen(path_));
  LogSetDebug(true);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LogWrite("thread %d line %d %s", t, i, std::string(100, static_cast<char>('a' + t)).c_str());
    });
  for (auto& th : threads) th.join();
  LogClose(false);
  auto lines = CrLfLines(FileContent(path_));
  ASSERT_EQ(lines.size(), 3u + kThreads * kLines);
  std::vector<int> next(kThreads, 0);
  for (size_t i = 3; i < lines.size(); ++i) {
    int t = -1, n = -1;
    char rest[200] = {};
    ASSERT_EQ(sscanf(lines[i].c_str() + 23, "thread %d line %d %199s", &t, &n, rest), 3) << lines[i];
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(n, next[t]++);  // each thread's lines in its own order
    EXPECT_EQ(std::string(rest), std::string(100, static_cast<char>('a' + t)));
  }
}

TEST_F(LogFile, EmptyLogOfAnotherProcessIsLeftAlone) {
  // Another process (the running tosser) made the log and has not written
  // yet; a copy that closes it without owning the run leaves it in place.
  { std::ofstream(path_).flush(); }
  ASSERT_TRUE(LogOpen(path_));
  LogClose(false);
  EXPECT_EQ(access(path_.c_str(), F_OK), 0);
  ASSERT_TRUE(LogOpen(path_));
  LogClose(true);
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

}  // namespace

// A batch gathers whole lines and writes them when it ends (or once it holds
// 64 KB): nothing is lost, nothing reordered, and a line before the batch
// is on disk at once.
TEST_F(LogFile, ABatchWritesItsLinesTogetherWhenItEnds) {
  ASSERT_TRUE(LogOpen(path_));
  LogWrite("before");
  const size_t before = FileContent(path_).size();
  {
    const LogBatch batch;
    for (int i = 0; i < 3; ++i) LogWrite("area %d", i);
    EXPECT_EQ(FileContent(path_).size(), before);  // still gathered
    {
      const LogBatch inner;  // a batch inside a batch ends with the outer one
      LogWrite("inner");
    }
    EXPECT_EQ(FileContent(path_).size(), before);
    for (int i = 0; i < 1000; ++i) LogWrite("many %d %s", i, std::string(100, 'm').c_str());
    EXPECT_GT(FileContent(path_).size(), before);  // 64 KB went out already
  }
  LogWrite("after");
  LogClose(false);
  const auto lines = CrLfLines(FileContent(path_));
  ASSERT_EQ(lines.size(), 3u + 1 + 3 + 1 + 1000 + 1);
  EXPECT_EQ(lines[3].substr(23), "before");
  EXPECT_EQ(lines[4].substr(23), "area 0");
  EXPECT_EQ(lines[7].substr(23), "inner");
  EXPECT_EQ(lines[8 + 999].substr(23), "many 999 " + std::string(100, 'm'));
  EXPECT_EQ(lines.back().substr(23), "after");
}
