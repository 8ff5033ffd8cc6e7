// A pack killed at each of its steps in turn (SIGKILL at the n-th kill
// point), then the next run: the board must end as an uninterrupted pack
// leaves it, last-read file included, and while it lies killed a reader
// must never find the headers of one base beside the texts of the other.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "BoardFixture.h"
#include "msgbase/MsgArea.h"
#include "msgmaint/FaultPoint.h"
#include "msgmaint/MsgPack.h"

using namespace msgbase;
using namespace msgmaint;
using namespace vmsgtest;

namespace {

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

struct BoardState {
  bool data = false, text = false, index = false;
  std::string dataBytes, textBytes, indexBytes, lmr, archive;
  bool operator==(const BoardState&) const = default;
};

BoardState StateOf(const plattest::TempDir& dir) {
  BoardState s;
  s.data = Exists(dir / "Board.Data");
  s.text = Exists(dir / "Board.Text");
  s.index = Exists(dir / "Board.Index");
  if (s.data) s.dataBytes = plattest::ReadFile(dir / "Board.Data");
  if (s.text) s.textBytes = plattest::ReadFile(dir / "Board.Text");
  if (s.index) s.indexBytes = plattest::ReadFile(dir / "Board.Index");
  s.lmr = plattest::ReadFile(dir / "Board.LMR");
  if (Exists(dir / "Archive.1")) s.archive = plattest::ReadFile(dir / "Archive.1");
  return s;
}

struct Case {
  const char* what;
  std::vector<int> deleted;  // message numbers marked deleted
  PackOptions options;
};

void MakeBoard(const plattest::TempDir& dir, const Case& c) {
  std::vector<Msg> msgs(12);
  for (size_t i = 0; i < msgs.size(); ++i) {
    msgs[i].subject = "S" + std::to_string(i + 1);
    msgs[i].text = "Text " + std::to_string(i + 1) + std::string(i * 40, 'x') + "\r";
  }
  for (int d : c.deleted) msgs[static_cast<size_t>(d - 1)].status |= kMsgStatusDeleted;
  WriteBoard(dir.path(), "Board", msgs);
  WriteLastRead(dir / "Board.LMR", {0, 1, 2, 3, 6, 7, 11, 12, 40});
}

// Runs the pack in a child armed to kill itself at the n-th point; true when
// it was killed, false when it ran to its end.
bool PackKilledAt(const plattest::TempDir& dir, int32_t board, const PackOptions& o, unsigned n) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    FaultPointsReset();
    ::setenv("VMSG_KILL_AT", std::to_string(n).c_str(), 1);
    Quiet q;
    MessageBasePack(dir.path(), "Board", board, o, q.streams());
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace

TEST(PackKill, EveryKillPointIsFinishedByTheNextRun) {
  PackOptions noIndex;
  noIndex.noIndex = true;
  PackOptions archive;
  archive.archive = true;
  PackOptions compress;
  compress.compressThreshold = 256;
  compress.deleteBackups = true;
  const Case cases[] = {
      {"some deleted", {2, 5, 6, 12}, {}},
      {"without index", {1, 3}, noIndex},
      {"compressed, backups deleted", {4}, compress},
      {"all deleted", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {}},
      {"archived", {2, 7, 8}, archive},
  };
  for (const Case& c : cases) {
    plattest::TempDir reference;
    MakeBoard(reference, c);
    const BoardState before = StateOf(reference);
    {
      Quiet q;
      ASSERT_EQ(MessageBasePack(reference.path(), "Board", 1, c.options, q.streams()).result, PackResult::Packed) << c.what;
    }
    const BoardState after = StateOf(reference);
    unsigned n = 1;
    for (;; ++n) {
      SCOPED_TRACE(std::string(c.what) + ", killed at point " + std::to_string(n));
      plattest::TempDir dir;
      MakeBoard(dir, c);
      if (!PackKilledAt(dir, 1, c.options, n)) break;
      // What a reader finds meanwhile: the old base, the new one, or (while
      // ".Data" is away) no headers at all.
      const BoardState killed = StateOf(dir);
      if (killed.data) {
        const bool old = killed.dataBytes == before.dataBytes && killed.textBytes == before.textBytes;
        const bool fresh = killed.dataBytes == after.dataBytes && killed.textBytes == after.textBytes;
        EXPECT_TRUE(old || fresh);
      }
      // The next run: whatever it was asked to do, it finishes the pack first.
      Quiet q;
      EXPECT_TRUE(PackRecover(dir.path(), "Board", 1, q.streams()));
      const PackReport again = MessageBasePack(dir.path(), "Board", 1, c.options, q.streams());
      EXPECT_NE(again.result, PackResult::Failed);
      const BoardState end = StateOf(dir);
      EXPECT_EQ(end.lmr, after.lmr);
      EXPECT_EQ(end.data, after.data);
      EXPECT_EQ(end.dataBytes, after.dataBytes);
      EXPECT_EQ(end.textBytes, after.textBytes);
      EXPECT_EQ(end.index, after.index);
      EXPECT_EQ(end.indexBytes, after.indexBytes);
      // The removed messages are in the archive once.
      EXPECT_EQ(end.archive, after.archive);
      for (const char* f : {"Board.Packing", "Board.Packing.LMR", "Board.LMR.New", "Board.Data.New", "Board.Text.New",
                            "Board.Index.New", "Archive.1.Pending"})
        EXPECT_FALSE(Exists(dir / f)) << f;
    }
    // Kill points before the swap, in it and in the renumbering.
    EXPECT_GT(n, 8u) << c.what;
  }
}

// Killed while ".Data" was away, then a writer made a new ".Data" and
// appended to it before the next run: the next run keeps that message.
TEST(PackKill, AMessageWrittenWhileDataWasAwayIsKept) {
  const Case c{"", {2, 3}, {}};
  unsigned n = 1;
  plattest::TempDir dir;
  for (;; ++n) {
    plattest::TempDir attempt;
    MakeBoard(attempt, c);
    ASSERT_TRUE(PackKilledAt(attempt, 1, {}, n)) << "no kill point leaves .Data away";
    if (!Exists(attempt / "Board.Data")) {
      MakeBoard(dir, c);
      ASSERT_TRUE(PackKilledAt(dir, 1, {}, n));
      break;
    }
  }
  {
    msgbase::MsgArea area;
    ASSERT_TRUE(area.Open(dir / "Board", true));
    Msg late;
    late.subject = "Late";
    MsgHeader h = HeaderOf(late);
    const std::string text = "Written while the pack lay killed\r" + std::string(2, '\0');
    h.textLength = static_cast<uint32_t>(text.size() - 1);
    ASSERT_EQ(area.Append(std::span<const char>(text.data(), text.size()), text, h).result, msgbase::AppendResult::Ok);
  }
  Quiet q;
  ASSERT_TRUE(PackRecover(dir.path(), "Board", 1, q.streams()));
  const auto headers = ReadRecords<MsgHeader>(dir / "Board.Data");
  const std::string text = plattest::ReadFile(dir / "Board.Text");
  ASSERT_EQ(headers.size(), 11u);
  EXPECT_EQ(Subject(headers[0]), "S1");
  EXPECT_EQ(Subject(headers[1]), "S4");
  EXPECT_EQ(Subject(headers[10]), "Late");
  EXPECT_EQ(TextOf(text, headers[10]).substr(0, 34), "Written while the pack lay killed\r");
  EXPECT_EQ(ReadRecords<MsgIndexRecord>(dir / "Board.Index").size(), 11u);
  // Pointers of the packed messages moved with them: 6 was message 6, now 4.
  EXPECT_EQ(ReadRecords<uint32_t>(dir / "Board.LMR"), (std::vector<uint32_t>{0, 1, 1, 1, 4, 5, 9, 10, 10}));
}
