// Descriptions in File.Descriptions: round trips, texts that must not end or
// take over another block, replacement, removal and failed writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FileBaseFixture.h"
#include "ZarnTestSupport.h"
#include "filebase/Zarn.h"
#include "support/SmallDisk.h"
#include "support/TempDir.h"

namespace filebasetest {
namespace {

// Sets the description of the current record, writes the record and reads
// it back through a search.
std::string StoreAndReload(FileBaseHandle* h, const char* name, uint32_t area, const char* text) {
  if (ZARNFINDEXACT(h, name, area) != 0) return "<not found>";
  if (ZARNSETFILEDESCRIPTION(h, text) != 0 || ZARNSETFILERECORD(h) != 0) return "<failed>";
  std::vector<char> before(ZARN_DESCRIPTION_SIZE);
  ZARNGETFILEDESCRIPTION(h, before.data());
  if (ZARNFINDEXACT(h, "ZED.ZIP", 10001) != 0 || ZARNFINDEXACT(h, name, area) != 0) return "<lost>";
  std::vector<char> after(ZARN_DESCRIPTION_SIZE);
  ZARNGETFILEDESCRIPTION(h, after.data());
  // What the handle holds after the write is what the file gives back.
  if (std::string(before.data()) != after.data()) return "<differs>";
  return after.data();
}

std::vector<std::string> LiveHeaders(FileBaseHandle* h) {
  std::vector<std::string> out;
  for (const std::string& line : DescriptionLines(h))
    if (!line.empty() && line[0] == ';') out.push_back(line);
  return out;
}

TEST_F(ZarnBaseTest, DescriptionsRoundTripAndNeverEndOrTakeOverAnotherBlock) {
  std::string sixty, fifty;
  for (int i = 1; i <= 60; ++i) {
    sixty += "l" + std::to_string(i) + "\n";
    if (i <= 50) fifty += "l" + std::to_string(i) + "\n";
  }
  const std::string longLine(600, 'w');
  std::string full, most;  // 45 lines of 90: exactly 4095 characters with their LFs
  for (int i = 0; i < 45; ++i) {
    full += std::string(90, static_cast<char>('a' + i % 26)) + "\n";
    if (i < 44) most += std::string(90, static_cast<char>('a' + i % 26)) + "\n";
  }
  struct Case {
    const char* what;
    std::string text;
    std::string back;
  } cases[] = {
      {"lines", "one\ntwo\n", "one\ntwo\n"},
      {"empty lines kept", "a\n\n\nb\n", "a\n\n\nb\n"},
      {"header and dead look-alikes", ";EVIL.ZIP 1\n:dead?\n\x10" "esc\n", ";EVIL.ZIP 1\n:dead?\n\x10" "esc\n"},
      {"a CR breaks the line", "x\r;README.TXT 1\r\nlast", "x\n;README.TXT 1\nlast\n"},
      {"no final line end", "single", "single\n"},
      {"long lines wrap", longLine + "\n", longLine.substr(0, 510) + "\n" + longLine.substr(510) + "\n"},
      {"at most 50 lines", sixty, fifty},
      {"4095 characters", full, full},
      {"what passes 4095 is left out", full + "more\n", full},
      {"a last line that does not fit", most + std::string(100, 'z') + "\n", most},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(StoreAndReload(h_, "README.TXT", 1, c.text.c_str()), c.back);
    // Exactly one live block names README.TXT (none after "nothing"), and the
    // blocks around it load as before.
    const auto headers = LiveHeaders(h_);
    EXPECT_EQ(std::count(headers.begin(), headers.end(), ";README.TXT 1"), c.back.empty() ? 0 : 1);
    EXPECT_EQ(std::count(headers.begin(), headers.end(), ";EVIL.ZIP 1"), 0);
    ASSERT_EQ(ZARNFINDEXACT(h_, "NODELIST.Z26", 1), 0u);
    EXPECT_EQ(Description(), "Weekly nodelist\n");
    ASSERT_EQ(ZARNFINDEXACT(h_, "zulu.txt", 1), 0u);
    EXPECT_EQ(Description(), "Lower-case name\n");
  }
  // Every stored line fits a reader's buffer in one piece.
  for (const std::string& line : DescriptionLines(h_)) EXPECT_LE(line.size(), 510u);
}

TEST_F(ZarnBaseTest, ReplacingTwiceThroughOneHandleKillsTheFirstReplacement) {
  ASSERT_EQ(ZARNFINDEXACT(h_, "ALPHA.ZIP", 1000), 0u);
  ASSERT_EQ(ZARNSETFILEDESCRIPTION(h_, "first\n"), 0u);
  const uint32_t firstOffset = ZARNGETDESCOFFSET(h_);
  ASSERT_EQ(ZARNSETFILEDESCRIPTION(h_, "second\n"), 0u);
  ASSERT_EQ(ZARNSETFILERECORD(h_), 0u);
  const auto lines = DescriptionLines(h_);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ":ALPHA.ZIP 1000"), 2);  // the sample's and the first
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ";ALPHA.ZIP 1000"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ":irst"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ":lpha"), 1);
  EXPECT_GT(ZARNGETDESCOFFSET(h_), firstOffset);
  ASSERT_EQ(ZARNFINDEXACT(h_, "ALPHA.ZIP", 1000), 0u);
  EXPECT_EQ(Description(), "second\n");
}

TEST_F(ZarnBaseTest, OldBlockDiesWholeEvenWhenNotLoaded) {
  // A block written by an older program: 60 lines. Loading takes 50.
  ASSERT_EQ(ZARNFINDEXACT(h_, "MANY.TXT", 3), 0u);
  ASSERT_EQ(ZARNSETFILEDESCRIPTION(h_, nullptr), 0u);
  std::string legacy = ";MANY.TXT 3\r\n";
  const std::string path = Files() + "/File.Descriptions";
  std::string file = plattest::ReadFile(path);
  const auto offset = static_cast<uint32_t>(file.size() + legacy.size());
  for (int i = 1; i <= 60; ++i) legacy += "old " + std::to_string(i) + "\r\n";
  plattest::WriteFile(path, file + legacy + ";NEXT.ZIP 1001\r\nnext line\r\n");
  ASSERT_EQ(ZARNFINDEXACT(h_, "MANY.TXT", 3), 0u);
  ZARNSETDESCOFFSET(h_, offset);
  ASSERT_EQ(ZARNSETFILERECORD(h_), 0u);
  ASSERT_EQ(ZARNFINDEXACT(h_, "MANY.TXT", 3), 0u);
  const std::string loaded = Description();
  EXPECT_EQ(std::count(loaded.begin(), loaded.end(), '\n'), 50);
  EXPECT_EQ(loaded.substr(0, 12), "old 1\nold 2\n");
  EXPECT_EQ(loaded.substr(loaded.size() - 7), "old 50\n");

  // Replaced with description loading off: all 60 lines and the header die,
  // the next block stays alive.
  ZARNSETREADDESCFLAG(h_, 0);
  ASSERT_EQ(ZARNFINDEXACT(h_, "MANY.TXT", 3), 0u);
  EXPECT_EQ(Description(), "");
  ASSERT_EQ(ZARNSETFILEDESCRIPTION(h_, "new\n"), 0u);
  ASSERT_EQ(ZARNSETFILERECORD(h_), 0u);
  const auto lines = DescriptionLines(h_);
  for (const std::string& line : lines) EXPECT_NE(line.substr(0, 4), "old ") << line;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ";NEXT.ZIP 1001"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "next line"), 1);
  ZARNSETREADDESCFLAG(h_, 1);
  ASSERT_EQ(ZARNFINDEXACT(h_, "MANY.TXT", 3), 0u);
  EXPECT_EQ(Description(), "new\n");

  // Removing it: offset 0, the block dead.
  ASSERT_EQ(ZARNSETFILEDESCRIPTION(h_, nullptr), 0u);
  EXPECT_EQ(ZARNGETDESCOFFSET(h_), 0u);
  EXPECT_EQ(Description(), "");
  const auto after = DescriptionLines(h_);
  EXPECT_EQ(std::count(after.begin(), after.end(), ";MANY.TXT 3"), 0);
  EXPECT_EQ(std::count(after.begin(), after.end(), "new"), 0);
}

TEST_F(ZarnBaseTest, NewBlockStartsOnItsOwnLine) {
  const std::string path = Files() + "/File.Descriptions";
  plattest::WriteFile(path, plattest::ReadFile(path) + "torn tail without line end");
  ASSERT_EQ(ZARNFINDEXACT(h_, "NEXT.ZIP", 1001), 0u);
  ASSERT_EQ(ZARNSETFILEDESCRIPTION(h_, "fresh\n"), 0u);
  ASSERT_EQ(ZARNSETFILERECORD(h_), 0u);
  const std::string file = plattest::ReadFile(path);
  EXPECT_NE(file.find("torn tail without line end\r\n;NEXT.ZIP 1001\r\nfresh\r\n"), std::string::npos);
  EXPECT_EQ(file.substr(ZARNGETDESCOFFSET(h_)), "fresh\r\n");
}

// Writes past this many bytes fail (EFBIG) while the object lives.
using smalldisk::FileSizeLimit;

TEST_F(ZarnBaseTest, FailedWritesAreReportedAndLoseNothing) {
  const std::string descPath = Files() + "/File.Descriptions";
  const std::string before = plattest::ReadFile(descPath);
  ASSERT_EQ(ZARNFINDEXACT(h_, "README.TXT", 1), 0u);
  const uint32_t oldOffset = ZARNGETDESCOFFSET(h_);
  uint32_t descRc, pathRc, appendRc;
  {
    // Room for nothing more in any file of the base.
    ASSERT_LT(before.size(), 1200u);  // below the ends of File.Data and File.Paths
    FileSizeLimit limit(before.size() + 2);
    descRc = ZARNSETFILEDESCRIPTION(h_, std::string(300, 'd').c_str());
    pathRc = ZARNWRITEFILEPATH(h_, -1, "c:\\more");
    ZARNSETINDEXRECORDOFFSET(h_, -1);
    appendRc = ZARNSETFILERECORD(h_);
  }
  EXPECT_EQ(descRc, static_cast<uint32_t>(ZARN_DESC_WRITE));
  EXPECT_EQ(pathRc, static_cast<uint32_t>(ZARN_PATH_WRITE));
  EXPECT_EQ(appendRc, static_cast<uint32_t>(ZARN_DATA_WRITE));
  // The old description is whole and still the record's.
  EXPECT_EQ(plattest::ReadFile(descPath), before);
  EXPECT_EQ(ZARNGETDESCOFFSET(h_), oldOffset);
  EXPECT_EQ(Description(), base_.files[0].description);
  EXPECT_EQ(plattest::ReadFile(Files() + "/File.Paths").size(), 3u * 514);
}

}  // namespace
}  // namespace filebasetest
