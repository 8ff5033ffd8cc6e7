/*
 * Tests the news export run of the program ("-W"): it visits the Squish areas listed in
 * System/Message_Areas, writes one article file per message it exports into Internet/NNTPOut, and
 * marks each exported message in its attribute word. Decode reads an article back as a zero word,
 * a 32-bit time stored as two little-endian 16-bit halves, then six strings, each behind a 16-bit
 * length. Before each test the fixture sets up a scratch BBS with one user and the two areas.
 * AttributeAt then checks the marks by reading the .SQD file directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "PmailFixture.h"
#include "msgmaint/NewsExport.h"
#include "msgmaint/RunControl.h"
#include "msgmaint/Squish.h"
#include "platform/Path.h"

using namespace msgmaint;
using namespace pmailtest;

namespace {

struct Article {
  uint32_t time = 0;
  std::string from, subject, group, id, organization, text;
};

// Decodes an article file field by field; fails the test on a bad layout.
Article Decode(const std::string& b) {
  Article a;
  size_t at = 0;
  // Reads a little-endian word. If fewer than two bytes remain, it records a failure and returns 0
  // without advancing, so a short file fails the test instead of reading past its end.
  auto u16 = [&]() -> uint32_t {
    EXPECT_LE(at + 2, b.size());
    if (at + 2 > b.size()) return 0;
    const uint32_t v = static_cast<uint8_t>(b[at]) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8;
    at += 2;
    return v;
  };
  // substr clamps a length that runs past the end, and the EXPECT records it; the final check on
  // `at` then fails as well.
  auto text = [&]() {
    const uint32_t n = u16();
    EXPECT_LE(at + n, b.size());
    std::string s = b.substr(at, n);
    at += n;
    return s;
  };
  EXPECT_EQ(u16(), 0u);
  a.time = u16();
  // The low half comes first: bytes 07 00 00 00 give time 7.
  a.time |= u16() << 16;
  a.from = text();
  a.subject = text();
  a.group = text();
  a.id = text();
  a.organization = text();
  a.text = text();
  EXPECT_EQ(at, b.size());
  return a;
}

std::vector<std::string> Articles() { return plat::FindFiles("Internet/NNTPOut", "*"); }

// The attribute word sits 28 bytes into the frame that starts at `frame`.
uint32_t AttributeAt(const std::string& sqd, uint32_t frame) { return GetU32(plattest::ReadFile(sqd), frame + 28); }

void WriteNewsAreas() {
  // Both areas carry a USENET line; News.Talk with FLAGS 40960 is exported, and the test below
  // shows Local with FLAGS 32768 is never visited.
  plattest::WriteFile("System/Message_Areas",
                      "AREABEGIN\r\nNAME News.Talk\r\nNUMBER 1\r\nFLAGS 40960\r\nUSENET alt.bbs.talk\r\nAREAEND\r\n"
                      "AREABEGIN\r\nNAME Local\r\nNUMBER 2\r\nFLAGS 32768\r\nUSENET alt.not.news\r\nAREAEND\r\n");
}

class NewsExport : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeUserBase({User{"Rita Reader"}});
    WriteNewsAreas();
  }
  ScratchBbs bbs_;
};

}  // namespace

TEST_F(NewsExport, ExportsOnceAndMarksTheMessage) {
  SqMsg local;
  local.from = "Net Admin Team";
  local.subject = "  Spaced out   ";
  local.text = "First\rSecond\r";
  SqMsg none;
  none.attribute = 0;
  SqMsg done;
  // Of these four, only `local` and `other` are expected to become articles; `none` (attribute 0)
  // and `done` (already scanned) are skipped.
  done.attribute = 0x0100 | kSquishAttrScanned;
  SqMsg other;
  other.subject = "Another";
  const auto frames = WriteSquish("Message_Bases", "News.Talk", {local, none, done, other});
  const auto localFrames = WriteSquish("Message_Bases", "Local", {SqMsg{}});
  ASSERT_EQ(VmsgRun({"-W"}, nullptr), 0);

  const auto names = Articles();
  ASSERT_EQ(names.size(), 2u);
  std::vector<Article> got;
  for (const auto& n : names) got.push_back(Decode(plattest::ReadFile("Internet/NNTPOut/" + n)));
  // Sorts by subject, descending, so "Spaced out" ('S') comes before "Another" ('A') at index 0.
  std::sort(got.begin(), got.end(), [](const Article& a, const Article& b) { return a.subject > b.subject; });
  // Spaces in the sender become dots, the subject is trimmed, and CR line ends turn into LF.
  EXPECT_EQ(got[0].from, "Net.Admin.Team");
  EXPECT_EQ(got[0].subject, "Spaced out");
  EXPECT_EQ(got[0].group, "alt.bbs.talk");
  EXPECT_EQ(got[0].organization, "<Harrowin>");
  EXPECT_EQ(got[0].text, "First\nSecond\n");
  EXPECT_NEAR(got[0].time, static_cast<double>(std::time(nullptr)), 60);
  EXPECT_EQ(got[0].id.rfind("<WelkaPlax-3.xx-1", 0), 0u) << got[0].id;
  EXPECT_NE(got[0].id, got[1].id);
  EXPECT_NE(names[0], names[1]);

  const std::string sqd = "Message_Bases/News.Talk.SQD";
  // An exported message keeps 0x0100 and gains 0x00010000; the skipped one stays 0.
  EXPECT_EQ(AttributeAt(sqd, frames[0]), 0x00010100u);
  EXPECT_EQ(AttributeAt(sqd, frames[1]), 0u);
  EXPECT_EQ(AttributeAt(sqd, frames[3]), 0x00010100u);
  // An area that is no news area is not visited.
  EXPECT_EQ(AttributeAt("Message_Bases/Local.SQD", localFrames[0]), 0x0100u);

  // A second run writes nothing.
  for (const auto& n : names) ::unlink(("Internet/NNTPOut/" + n).c_str());
  ASSERT_EQ(VmsgRun({"-W"}, nullptr), 0);
  EXPECT_TRUE(Articles().empty());
}

TEST_F(NewsExport, AnArticleThatCannotBeWrittenLeavesItsMessageUnmarked) {
  const auto frames = WriteSquish("Message_Bases", "News.Talk", {SqMsg{}});
  // A plain file named Internet keeps the article folder from being made, so the run fails and the
  // message stays unmarked until the file is removed.
  plattest::WriteFile("Internet", "in the way");
  EXPECT_NE(VmsgRun({"-W"}, nullptr), 0);
  EXPECT_EQ(AttributeAt("Message_Bases/News.Talk.SQD", frames[0]), 0x0100u);
  ::unlink("Internet");
  EXPECT_EQ(VmsgRun({"-W"}, nullptr), 0);
  EXPECT_EQ(Articles().size(), 1u);
  EXPECT_EQ(AttributeAt("Message_Bases/News.Talk.SQD", frames[0]), 0x00010100u);
  // Nothing half-written is left beside the poster's folder.
  EXPECT_EQ(plat::FindFiles("Internet", ".*").size(), 0u);
}

TEST_F(NewsExport, NamesAndIdsNeverRepeatAcrossRuns) {
  std::set<std::string> names, ids;
  for (int run = 0; run < 3; ++run) {
    WriteSquish("Message_Bases", "News.Talk", {SqMsg{}, SqMsg{}, SqMsg{}});
    ASSERT_EQ(VmsgRun({"-W"}, nullptr), 0);
    for (const auto& n : Articles()) {
      EXPECT_TRUE(names.insert(n).second) << n;
      EXPECT_TRUE(ids.insert(Decode(plattest::ReadFile("Internet/NNTPOut/" + n)).id).second);
      // The poster takes them away between runs.
      ::unlink(("Internet/NNTPOut/" + n).c_str());
    }
  }
  // Each run rewrites the area with three fresh messages, so 3 runs × 3 messages must give 9
  // distinct names.
  EXPECT_EQ(names.size(), 9u);
}

TEST_F(NewsExport, DamagedFramesAreSkipped) {
  SqMsg underflow;
  underflow.messageLength = 10;
  SqMsg controlTooLong;
  controlTooLong.controlLength = 0xFFFFFFF0;
  SqMsg textPastFile;
  textPastFile.messageLength = 238 + 30 + 100000;
  SqMsg framePastFile;
  framePastFile.frameOffset = 0x7FFFFFFF;
  SqMsg longNames;
  longNames.from = std::string(40, 'F');     // fills its 36 bytes, no NUL
  longNames.subject = std::string(80, 'S');  // fills its 72 bytes
  const auto frames =
      WriteSquish("Message_Bases", "News.Talk", {underflow, controlTooLong, framePastFile, longNames, SqMsg{}, textPastFile});
  // Only `longNames` and the default message are exported; the malformed frames around them are
  // passed over without failing the run.
  ASSERT_EQ(VmsgRun({"-W"}, nullptr), 0);
  const auto names = Articles();
  ASSERT_EQ(names.size(), 2u);
  std::set<std::string> froms, subjects;
  for (const auto& n : names) {
    const Article a = Decode(plattest::ReadFile("Internet/NNTPOut/" + n));
    froms.insert(a.from);
    subjects.insert(a.subject);
  }
  // Names longer than their fixed fields are cut to the field: 40 'F's give 36, and 80 'S's give
  // 72.
  EXPECT_EQ(froms, (std::set<std::string>{std::string(36, 'F'), "Sam.Sender"}));
  EXPECT_EQ(subjects, (std::set<std::string>{std::string(72, 'S'), "Hello"}));
  EXPECT_EQ(AttributeAt("Message_Bases/News.Talk.SQD", frames[0]), 0x0100u);
}

TEST(NewsArticle, LongTextsAreCutToTheLengthField) {
  const std::string text(70000, 'x');
  const Article a = Decode(NewsArticleEncode(7, "A B", "S", "g", "<id>", text));
  // 70000 bytes are cut to 65535, the largest value the 16-bit length field can hold.
  EXPECT_EQ(a.text.size(), 65535u);
  EXPECT_EQ(a.time, 7u);
  EXPECT_EQ(a.from, "A.B");
}
