/*
 * Tests the message-maintenance passes one at a time. The board tests write a small board named
 * "Board" into a temporary directory with WriteBoard. Each then runs one MarkRequest through
 * RunPass and reads the headers of "Board.Data" back to see which messages were marked, packed
 * away or left. The other tests call the pass helpers directly on tables of cases: message age,
 * junk matching and case-blind search.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "BoardFixture.h"
#include "msgmaint/MarkPasses.h"

using namespace msgbase;
using namespace msgmaint;
using namespace vmsgtest;

namespace {

// Runs the request on board number 1 with default pack options. The Quiet object lives until the
// call returns, so the streams it hands over stay valid for the whole run.
MarkReport RunPass(const plattest::TempDir& dir, MarkRequest q) {
  Quiet quiet;
  return MarkPassRun(dir.path(), "Board", 1, q, PackOptions{}, quiet.streams());
}

// Subjects come back in file order. Each test gives its messages distinct subjects, so this shows
// which messages a pack kept and that their order did not change.
std::vector<std::string> Subjects(const plattest::TempDir& dir) {
  std::vector<std::string> out;
  for (const MsgHeader& h : ReadRecords<MsgHeader>(dir / "Board.Data")) out.push_back(Subject(h));
  return out;
}

}  // namespace

TEST(Passes, MessageAge) {
  const struct {
    Date imported, today;
    int32_t age;
  } cases[] = {
      {{2026, 5, 1}, {2026, 5, 31}, 30},
      {{2024, 2, 28}, {2024, 3, 1}, 1},     // every February has 28 days
      {{2025, 12, 31}, {2026, 1, 1}, 1},
      {{2026, 6, 2}, {2026, 6, 1}, -1},     // imported after today
      {{1980, 1, 1}, {1987, 1, 1}, 0},      // years before 1987 count nothing
  };
  // The imported year goes into the failure message to tell the cases apart; for example, 1 May to
  // 31 May 2026 gives 30.
  for (const auto& c : cases) EXPECT_EQ(MessageAgeDays(c.imported, c.today), c.age) << c.imported.year;
}

TEST(Passes, PurgeMarksOnlyOldMessagesAndNeverFutureOnes) {
  plattest::TempDir dir;
  std::vector<Msg> msgs(5);
  msgs[0].subject = "31", msgs[1].subject = "30", msgs[2].subject = "29";
  // Today is 1 July 2026: 31, 30 and 29 days after 31, 1 and 2 June.
  msgs[0].month = 5, msgs[0].day = 31;
  msgs[1].month = 6, msgs[1].day = 1;
  msgs[2].month = 6, msgs[2].day = 2;
  msgs[3].month = 8, msgs[3].day = 1, msgs[3].subject = "future";
  msgs[4].month = 1, msgs[4].day = 1, msgs[4].subject = "kept";
  msgs[4].status |= kMsgStatusKeep;
  for (Msg& m : msgs) m.text = "t\r";
  WriteBoard(dir.path(), "Board", msgs);
  MarkRequest q;
  q.pass = MarkPass::Purge;
  q.days = 30;
  q.today = {2026, 7, 1};
  const MarkReport r = RunPass(dir, q);
  // Only "31" is marked. An age of 30, equal to days, is not old enough, and 29 and the negative
  // age of "future" fall below it. "kept" is far past the cutoff, and only its keep flag saves it.
  EXPECT_EQ(r.marked, 1u);
  EXPECT_TRUE(r.packed);
  EXPECT_EQ(Subjects(dir), (std::vector<std::string>{"30", "29", "future", "kept"}));
}

// The 2020 message is already deleted, so nothing new is marked. The pack still runs and leaves
// one record.
TEST(Passes, PurgePacksABoardWhoseOldMessagesWereAlreadyDeleted) {
  plattest::TempDir dir;
  std::vector<Msg> msgs(2);
  msgs[0].year = 2020;
  msgs[0].status |= kMsgStatusDeleted;
  for (Msg& m : msgs) m.text = "t\r";
  WriteBoard(dir.path(), "Board", msgs);
  MarkRequest q;
  q.pass = MarkPass::Purge;
  q.days = 30;
  q.today = {2026, 6, 5};
  const MarkReport r = RunPass(dir, q);
  EXPECT_EQ(r.marked, 0u);
  EXPECT_TRUE(r.packed);
  EXPECT_EQ(ReadRecords<MsgHeader>(dir / "Board.Data").size(), 1u);
}

TEST(Passes, TrimKeepsTheNewestAndKeepMarkedOnes) {
  const struct {
    uint32_t count;
    bool packed;
    size_t left;
  } cases[] = {{10, true, 11}, {15, false, 15}, {20, false, 15}};
  // With 15 messages and count 10, the newest ten (6 to 15) stay, plus the keep-marked "3": 11 in
  // all, with "3" first. Counts of 15 or 20 leave nothing to trim, so no pack runs and all 15
  // stay.
  for (const auto& c : cases) {
    plattest::TempDir dir;
    std::vector<Msg> msgs(15);
    for (size_t i = 0; i < msgs.size(); ++i) {
      msgs[i].subject = std::to_string(i + 1);
      msgs[i].text = "t\r";
    }
    msgs[2].status |= kMsgStatusKeep;
    WriteBoard(dir.path(), "Board", msgs);
    MarkRequest q;
    q.pass = MarkPass::Trim;
    q.count = c.count;
    const MarkReport r = RunPass(dir, q);
    EXPECT_EQ(r.packed, c.packed) << c.count;
    const auto left = Subjects(dir);
    ASSERT_EQ(left.size(), c.left) << c.count;
    if (c.packed) {
      EXPECT_EQ(left.front(), "3");
    }
  }
}

TEST(Passes, KillJunkCriteria) {
  Msg m;
  m.from = "Spam King";
  m.to = "All";
  m.subject = "Big SALE today";
  const MsgHeader h = HeaderOf(m);
  // Per the case comments, the criteria fields run from, to, subject, then the P and A switches.
  // "spam king" matches "Spam King" without regard to case. Without P the subject must match
  // whole, so "sale" alone fails.
  const struct {
    JunkCriteria junk;
    bool junkWanted;
  } cases[] = {
      {{"spam king", "", "", false, false}, true},
      {{"Spam King", "", "Other", false, false}, false},  // F matches, S does not
      {{"Spam King", "", "Other", false, true}, true},    // A: one match is enough
      {{"", "", "sale", false, false}, false},
      {{"", "", "sale", true, false}, true},              // P: anywhere in the subject
      {{"", "ALL", "big sale today", false, false}, true},
      {{"", "", "", false, true}, false},                 // nothing given: nothing is junk
  };
  for (const auto& c : cases) EXPECT_EQ(IsJunk(h, c.junk), c.junkWanted) << c.junk.from << "/" << c.junk.subject;
  // "SALE" starts at index 4. A needle longer than the text gives npos.
  EXPECT_EQ(SubstringFindNoCase("Big SALE today", "sale"), 4u);
  EXPECT_EQ(SubstringFindNoCase("abc", "abcd"), std::string_view::npos);
}

TEST(Passes, KillJunkWithDontPackOnlyMarks) {
  plattest::TempDir dir;
  std::vector<Msg> msgs(3);
  msgs[1].from = "Junk Mailer";
  for (Msg& m : msgs) m.text = "t\r";
  WriteBoard(dir.path(), "Board", msgs);
  MarkRequest q;
  q.pass = MarkPass::KillJunk;
  q.junk.from = "JUNK MAILER";
  // With dontPack the match is only marked deleted: all three records stay, and only the second
  // carries the flag.
  q.dontPack = true;
  const MarkReport r = RunPass(dir, q);
  EXPECT_FALSE(r.packed);
  const auto headers = ReadRecords<MsgHeader>(dir / "Board.Data");
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0].status & kMsgStatusDeleted, 0);
  EXPECT_NE(headers[1].status & kMsgStatusDeleted, 0);
}

TEST(Passes, UntagClearsTagsAndWritesNothingWithoutThem) {
  plattest::TempDir dir;
  std::vector<Msg> msgs(3);
  msgs[0].status |= kMsgStatusTagged | kMsgStatusKeep;
  msgs[2].status |= kMsgStatusTagged;
  for (Msg& m : msgs) m.text = "t\r";
  WriteBoard(dir.path(), "Board", msgs);
  MarkRequest q;
  q.pass = MarkPass::Untag;
  // Both tagged headers are cleared and counted, though the first also has the keep flag. A second
  // run finds no tags, and a fresh empty directory has no board to find.
  EXPECT_EQ(RunPass(dir, q).marked, 2u);
  for (const MsgHeader& h : ReadRecords<MsgHeader>(dir / "Board.Data")) EXPECT_EQ(h.status & kMsgStatusTagged, 0);
  EXPECT_EQ(RunPass(dir, q).marked, 0u);
  EXPECT_FALSE(RunPass(plattest::TempDir(), q).found);
}
