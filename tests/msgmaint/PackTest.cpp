/*
 * Tests for MessageBasePack and its helpers. Each test builds a board with the fixture's
 * WriteBoard, packs it through the Quiet-wrapped Pack helper or a direct call, then reads the
 * files back as raw records to check the results. The tests cover dropping deleted, damaged and
 * received messages, remapping last-read pointers, shared texts, the index, archive and
 * compression options, and several failures. Tests that need a process limit, a mount or a kill
 * run the pack in a forked child and judge it by the child's exit status. Old message numbers are
 * recovered from subjects, since Numbered writes the number into each subject and text.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "BoardFixture.h"
#include "Lh1Member.h"
#include "msgbase/MsgCompress.h"
#include "msgmaint/MsgPack.h"
#include "platform/Path.h"
#include "platform/Process.h"

using namespace msgbase;
using namespace msgmaint;
using namespace vmsgtest;

namespace {

// Builds n messages numbered from 1. Message k has subject "Subject k" and text "Text of message
// k\r", so after a pack each header's old number can be read back from its subject or matched
// against PackReport::renumber.
std::vector<Msg> Numbered(int n) {
  std::vector<Msg> msgs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    msgs[static_cast<size_t>(i)].subject = "Subject " + std::to_string(i + 1);
    msgs[static_cast<size_t>(i)].text = "Text of message " + std::to_string(i + 1) + "\r";
  }
  return msgs;
}

// Packs the board named "Board" in dir with output silenced; o defaults to empty options.
PackReport Pack(const plattest::TempDir& dir, int32_t board, PackOptions o = {}) {
  Quiet q;
  return MessageBasePack(dir.path(), "Board", board, o, q.streams());
}

// Checks only that the path exists (F_OK), not whether it can be read.
bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

}  // namespace

TEST(Pack, DropsDeletedRenumbersLastReadAndKeepsBackups) {
  plattest::TempDir dir;
  std::vector<Msg> msgs = Numbered(10);
  msgs[1].status |= kMsgStatusDeleted;
  msgs[4].status |= kMsgStatusDeleted;
  msgs[6].status |= kMsgStatusTagged;
  WriteBoard(dir.path(), "Board", msgs);
  const std::string oldData = plattest::ReadFile(dir / "Board.Data");
  WriteLastRead(dir / "Board.LMR", {5, 6, 1, 0, 11, 2, 10});

  const PackReport r = Pack(dir, 3);
  ASSERT_EQ(r.result, PackResult::Packed);
  EXPECT_EQ(r.oldCount, 10u);
  EXPECT_EQ(r.newCount, 8u);
  // renumber[i] is the old number of new message i+1; 2 and 5 are absent because msgs[1] and
  // msgs[4] were deleted.
  EXPECT_EQ(r.renumber, (std::vector<uint32_t>{1, 3, 4, 6, 7, 8, 9, 10}));
  // Each pointer becomes the count of kept old numbers not above it. 5 maps to 3 (1, 3, 4 are
  // kept), 6 maps to 4, 2 maps to 1, and 11 and 10 both map to 8, the new total.
  EXPECT_EQ(ReadRecords<uint32_t>(dir / "Board.LMR"), (std::vector<uint32_t>{3, 4, 1, 0, 8, 1, 8}));

  const auto headers = ReadRecords<MsgHeader>(dir / "Board.Data");
  const auto index = ReadRecords<MsgIndexRecord>(dir / "Board.Index");
  const std::string text = plattest::ReadFile(dir / "Board.Text");
  ASSERT_EQ(headers.size(), 8u);
  ASSERT_EQ(index.size(), 8u);
  for (size_t i = 0; i < headers.size(); ++i) {
    const uint32_t old = r.renumber[i];
    EXPECT_EQ(Subject(headers[i]), "Subject " + std::to_string(old));
    // Texts read back through TextOf end in one NUL byte after the carriage return.
    EXPECT_EQ(TextOf(text, headers[i]), "Text of message " + std::to_string(old) + "\r" + std::string(1, '\0'));
    // The tagged flag set on msgs[6] is cleared on every packed header.
    EXPECT_EQ(headers[i].status & kMsgStatusTagged, 0);
    MsgIndexRecord want{};
    // The index record is rebuilt from the packed header and text and compared byte for byte, so
    // every field must match the new position.
    MsgIndexBuild(headers[i], want, TextOf(text, headers[i]));
    EXPECT_EQ(std::memcmp(&want, &index[i], sizeof want), 0);
  }
  // The backup holds the unpacked .Data exactly.
  EXPECT_EQ(plattest::ReadFile(dir / "Board.Data.Backup"), oldData);
  EXPECT_FALSE(Exists(dir / "Board.Data.New"));
  EXPECT_FALSE(Exists(dir / "Board.Packing"));
}

// LastReadRemapValue(value, oldCount, renumber) counts the kept old numbers that are at most
// value. 4 and 5 map to 2 because only 2 and 3 lie below them, and 8 or 99 map to 3, the kept
// total.
TEST(Pack, LastReadValues) {
  // Old numbers of the kept messages: 2, 3, 6 out of 7.
  const std::vector<uint32_t> renumber{2, 3, 6};
  const struct {
    uint32_t value, want;
  } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 3}, {99, 3}};
  for (const auto& c : cases) EXPECT_EQ(LastReadRemapValue(c.value, 7, renumber), c.want) << c.value;
  // With nothing kept, any pointer maps to 0.
  EXPECT_EQ(LastReadRemapValue(4, 7, {}), 0u);
}

// Messages 1 to 6 are damaged in six different ways and are dropped. Message 7 is sound, and
// message 8 is damaged but flagged Keep, so only old numbers 7 and 8 remain.
TEST(Pack, DamagedRecordsAreDroppedUnlessKept) {
  plattest::TempDir dir;
  std::vector<Msg> msgs = Numbered(8);
  msgs[0].length = 0;                                  // no text
  msgs[1].length = 200000;                             // too long
  msgs[2].from = msgs[2].to = msgs[2].subject = "";    // no names
  msgs[3].offset = 300000;                             // past the end
  msgs[4].offset = 199990;                             // runs past the end
  msgs[4].length = 1000;
  msgs[5].status = kMsgStatusCompressed;               // length line below 128
  msgs[5].text = "100\r\r\r\x01\x02";
  msgs[7].length = 200000;                             // too long, but kept
  msgs[7].status |= kMsgStatusKeep;
  // Starting the kept text at offset 0 lets the padding below cover its whole 200000-byte range.
  msgs[7].offset = 0;
  WriteBoard(dir.path(), "Board", msgs);
  // Make the kept 200000-byte text really there.
  std::string text = plattest::ReadFile(dir / "Board.Text");
  // Pads .Text to 200000 bytes, so message 8's range lies inside the file.
  text.resize(200000, 'x');
  plattest::WriteFile(dir / "Board.Text", text);

  PackOptions o;
  o.noVerify = true;
  const PackReport r = Pack(dir, 1, o);
  ASSERT_EQ(r.result, PackResult::Packed);
  EXPECT_EQ(r.grunged, 6u);
  EXPECT_EQ(r.renumber, (std::vector<uint32_t>{7, 8}));
  const auto headers = ReadRecords<MsgHeader>(dir / "Board.Data");
  ASSERT_EQ(headers.size(), 2u);
  // The unary plus copies the field's value for the comparison; the kept header's length is
  // carried over unchanged.
  EXPECT_EQ(+headers[1].textLength, 200000u);
}

TEST(Pack, SharedTextIsWrittenOnceAndNeverPointsAtADroppedText) {
  plattest::TempDir dir;
  std::vector<Msg> msgs = Numbered(5);
  // 2 shares 1's text; 4 shares 3's text, but 3 is deleted: 4 gets its own copy.
  msgs[1].offset = 0;
  // Pointing message 2 at offset 0 with message 1's length (text plus NUL) makes it share that
  // text; both texts are the same size.
  msgs[1].length = static_cast<int64_t>(msgs[0].text.size() + 1);
  msgs[1].to = "Other Reader";
  msgs[2].status |= kMsgStatusDeleted;
  WriteBoard(dir.path(), "Board", msgs);
  auto raw = ReadRecords<MsgHeader>(dir / "Board.Data");
  // Done on the raw headers after WriteBoard, which writes a text for each message, so that old 4
  // points into old 3's range.
  raw[3].textOffset = raw[2].textOffset;
  raw[3].textLength = raw[2].textLength;
  plattest::WriteFile(dir / "Board.Data", std::string(reinterpret_cast<const char*>(raw.data()), raw.size() * sizeof(MsgHeader)));

  ASSERT_EQ(Pack(dir, 1).result, PackResult::Packed);
  const auto headers = ReadRecords<MsgHeader>(dir / "Board.Data");
  const auto index = ReadRecords<MsgIndexRecord>(dir / "Board.Index");
  const std::string text = plattest::ReadFile(dir / "Board.Text");
  ASSERT_EQ(headers.size(), 4u);
  // The shared text is written once, and both headers point at it.
  EXPECT_EQ(+headers[0].textOffset, +headers[1].textOffset);
  // The index takes its to-name hash from each header, so sharing a text does not share the hash.
  EXPECT_EQ(+index[1].toHash, +NameHash16("Other Reader"));
  EXPECT_EQ(+index[0].toHash, +NameHash16("Rita Reader"));
  // headers[2] is old message 4; it now holds its own copy of the deleted message 3's text.
  EXPECT_EQ(TextOf(text, headers[2]), msgs[2].text + std::string(1, '\0'));  // old 4 has old 3's text
  // Old 5's text is the last thing in .Text.
  EXPECT_EQ(text.size(), headers[3].textOffset + headers[3].textLength);
  // All texts here have the same length, so three copies means the 1/2 text was written once and
  // old 4 got one copy.
  EXPECT_EQ(text.size(), 3 * (msgs[0].text.size() + 1));  // three texts, one shared
}

TEST(Pack, IndexOptionAndEmptyBase) {
  {
    plattest::TempDir dir;
    std::vector<Msg> msgs = Numbered(3);
    msgs[0].status |= kMsgStatusDeleted;
    WriteBoard(dir.path(), "Board", msgs);
    PackOptions o;
    o.noIndex = true;
    o.presize = true;  // the files are cut back to what was written
    ASSERT_EQ(Pack(dir, 1, o).result, PackResult::Packed);
    // Two kept texts, each with its NUL; nothing is left over from presizing.
    EXPECT_EQ(plattest::ReadFile(dir / "Board.Text").size(), 2 * (msgs[1].text.size() + 1));
    EXPECT_FALSE(Exists(dir / "Board.Index"));
    EXPECT_EQ(ReadRecords<MsgHeader>(dir / "Board.Data").size(), 2u);
  }
  {
    plattest::TempDir dir;
    std::vector<Msg> msgs = Numbered(3);
    for (Msg& m : msgs) m.status |= kMsgStatusDeleted;
    WriteBoard(dir.path(), "Board", msgs);
    WriteLastRead(dir / "Board.LMR", {3, 1, 0});
    PackOptions o;
    o.deleteBackups = true;
    ASSERT_EQ(Pack(dir, 1, o).result, PackResult::Packed);
    // When every message is deleted and deleteBackups is set, no live file or backup remains.
    for (const char* f : {"Board.Data", "Board.Text", "Board.Index", "Board.Data.Backup", "Board.Text.Backup"})
      EXPECT_FALSE(Exists(dir / f)) << f;
    // Every pointer falls to 0 once nothing is kept.
    EXPECT_EQ(ReadRecords<uint32_t>(dir / "Board.LMR"), (std::vector<uint32_t>{0, 0, 0}));
  }
}

TEST(Pack, NothingToDoLeavesTheBoardAlone) {
  plattest::TempDir dir;
  Quiet q;
  // An empty folder gives NoMessages.
  EXPECT_EQ(MessageBasePack(dir.path(), "Board", 1, {}, q.streams()).result, PackResult::NoMessages);
  WriteBoard(dir.path(), "Board", Numbered(3));
  // A board without deleted messages is left as it is, and no backup is made.
  EXPECT_EQ(Pack(dir, 1).result, PackResult::NothingToRemove);
  EXPECT_FALSE(Exists(dir / "Board.Data.Backup"));
}

TEST(Pack, BoardAboveTheLimitKeepsItsLastReadFile) {
  plattest::TempDir dir;
  std::vector<Msg> msgs = Numbered(4);
  msgs[0].status |= kMsgStatusDeleted;
  WriteBoard(dir.path(), "Board", msgs);
  WriteLastRead(dir / "Board.LMR", {4, 2});
  // Board 1025 is packed, but its last-read file is neither remapped nor rewritten.
  const PackReport r = Pack(dir, 1025);
  ASSERT_EQ(r.result, PackResult::Packed);
  EXPECT_FALSE(r.lastReadRemapped);
  EXPECT_EQ(ReadRecords<uint32_t>(dir / "Board.LMR"), (std::vector<uint32_t>{4, 2}));
}

TEST(Pack, ReceivedModeAndKeep) {
  const struct {
    bool privateOnly;
    std::vector<uint32_t> kept;
  } cases[] = {{false, {1, 4, 5}}, {true, {1, 2, 4, 5}}};
  for (const auto& c : cases) {
    plattest::TempDir dir;
    std::vector<Msg> msgs = Numbered(5);
    msgs[1].attribute = kMsgAttrReceived;
    msgs[2].attribute = kMsgAttrReceived | kMsgAttrPrivate;
    msgs[3].attribute = kMsgAttrReceived | kMsgAttrPrivate;
    msgs[3].status |= kMsgStatusKeep | kMsgStatusDeleted;  // kept, still flagged deleted
    WriteBoard(dir.path(), "Board", msgs);
    PackOptions o;
    o.received = true;
    o.privateOnly = c.privateOnly;
    const PackReport r = Pack(dir, 1, o);
    EXPECT_EQ(r.renumber, c.kept);
    const auto headers = ReadRecords<MsgHeader>(dir / "Board.Data");
    // Old message 4 sits second from the end in both kept lists; it keeps its deleted flag.
    EXPECT_TRUE(headers[c.kept.size() - 2].status & kMsgStatusDeleted);
  }
}

TEST(Pack, ArchiveEntryText) {
  Msg m;
  m.from = "Sam Sender";
  m.to = "Rita Reader";
  m.subject = "Plans";
  MsgHeader h = HeaderOf(m);
  h.attribute = kMsgAttrPrivate | kMsgAttrReceived;
  h.status = kMsgStatusNetmail | kMsgStatusAnonymous;
  h.origZone = 2, h.origNet = 250, h.origNode = 1, h.origPoint = 3;
  h.destNet = 250, h.destNode = 7;
  const std::string words = "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn oooo pppp";
  const std::string text = "\x01MSGID: 2:250/1 1234\rFirst line\n\r" + words + "\r" + std::string(80, 'X') + "\r";
  // The entry opens with a rule of 77 dashes and a board and message line with attribute tags. The
  // anonymous sender shows its real name and full zone:net/node.point address. The \x01 kludge
  // line is left out, and the stray \n after "First line" is dropped. Lines end in CR LF. Long
  // lines are wrapped: the word line breaks before "oooo", and the 80 X's, which have no space,
  // are cut after 72.
  const std::string want =
      "\r\n\r\n" + std::string(77, '-') +
      "\r\nBoard #7  *  Message #12: (Priv)(Recd)"
      "\r\nTo:   Rita Reader (250/7)"
      "\r\nFrom: *Anonymous* (Sam Sender) (2:250/1.3)"
      "\r\nOn:   01 Jun 26  12:00:00\r\n"
      "Subj: Plans\r\n\r\n"
      "First line\r\n"
      "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn\r\n"
      "oooo pppp\r\n" +
      std::string(72, 'X') + "\r\nXXXXXXXX\r\n";
  EXPECT_EQ(ArchiveEntry(7, 12, h, text), want);
}

TEST(Pack, ArchivesRemovedMessagesInPlainText) {
  plattest::TempDir dir;
  std::vector<Msg> msgs = Numbered(3);
  msgs[1].status |= kMsgStatusDeleted;
  // A compressed deleted message is archived expanded.
  msgs[2].status |= kMsgStatusDeleted;
  const std::string plain = std::string(300, 'q') + "\r";
  MsgHeader scratch{};
  // The stored form of a 300-byte run of one letter, used as the deleted compressed message's
  // text.
  const std::vector<char> stored = MsgTextCompress(plain, scratch);
  ASSERT_FALSE(stored.empty());
  msgs[2].text.assign(stored.data(), stored.size());
  // Plain assignment replaces all status bits with exactly these two.
  msgs[2].status = kMsgStatusDeleted | kMsgStatusCompressed;
  WriteBoard(dir.path(), "Board", msgs);
  PackOptions o;
  o.archive = true;
  const PackReport r = Pack(dir, 9, o);
  // Both removed messages are archived, the compressed one expanded: its q's appear as a wrapped
  // 72-column line.
  EXPECT_EQ(r.archived, 2u);
  EXPECT_EQ(r.renumber, (std::vector<uint32_t>{1}));
  // The archive file is named after the board number passed to Pack.
  const std::string archive = plattest::ReadFile(dir / "Archive.9");
  EXPECT_NE(archive.find("Message #2: "), std::string::npos);
  EXPECT_NE(archive.find("Text of message 2\r\n"), std::string::npos);
  EXPECT_NE(archive.find(std::string(72, 'q') + "\r\n"), std::string::npos);
}

TEST(Pack, CompressThenUncompressGivesTheSameTexts) {
  plattest::TempDir dir;
  std::vector<Msg> msgs = Numbered(6);
  for (size_t i = 0; i < msgs.size(); ++i) {
    std::string t = "\x01MSGID: 1:2/3 " + std::to_string(1000 + i) + "\r";
    for (int line = 0; line < 40; ++line) t += "Line " + std::to_string(line) + " of a long message number " + std::to_string(i) + ".\r";
    // Message 1 is only 6 bytes, below the 256 threshold, so it stays uncompressed; the others are
    // long enough to compress.
    msgs[i].text = i == 0 ? "short\r" : t;
  }
  WriteBoard(dir.path(), "Board", msgs);
  const auto before = ReadRecords<MsgHeader>(dir / "Board.Data");
  const std::string beforeText = plattest::ReadFile(dir / "Board.Text");

  PackOptions c;
  c.noVerify = true;
  c.compressThreshold = 256;
  const PackReport rc = Pack(dir, 1, c);
  ASSERT_EQ(rc.result, PackResult::Packed);
  EXPECT_GT(rc.savedBytes, 0u);
  auto packed = ReadRecords<MsgHeader>(dir / "Board.Data");
  const std::string packedText = plattest::ReadFile(dir / "Board.Text");
  EXPECT_EQ(packed[0].status & kMsgStatusCompressed, 0);
  for (size_t i = 1; i < packed.size(); ++i) {
    ASSERT_TRUE(packed[i].status & kMsgStatusCompressed) << i;
    const std::string stored = TextOf(packedText, packed[i]);
    const std::vector<char> back = MsgTextUncompress(stored);
    EXPECT_EQ(std::string(back.begin(), back.end()), TextOf(beforeText, before[i])) << i;
    MsgIndexRecord want{};
    // The index is built from the stored, compressed bytes, not the expanded text.
    MsgIndexBuild(packed[i], want, stored);
    EXPECT_EQ(std::memcmp(&want, &ReadRecords<MsgIndexRecord>(dir / "Board.Index")[i], sizeof want), 0);
  }

  PackOptions u;
  u.noVerify = true;
  u.uncompress = true;
  // The uncompress pass must give back byte-identical texts for every message.
  ASSERT_EQ(Pack(dir, 1, u).result, PackResult::Packed);
  const auto after = ReadRecords<MsgHeader>(dir / "Board.Data");
  const std::string afterText = plattest::ReadFile(dir / "Board.Text");
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].status & kMsgStatusCompressed, 0);
    EXPECT_EQ(TextOf(afterText, after[i]), TextOf(beforeText, before[i])) << i;
  }
}

// The stored form's code is a -lh1- stream: wrapped as a level-0 member, an
// outside decoder gives back the text.
TEST(Pack, CompressedTextsDecodeWithAnOutsideLh1Decoder) {
  // Skipped where the outside decoder is not installed at this path.
  if (::access("/usr/bin/lhasa", X_OK) != 0) GTEST_SKIP() << "lhasa is not installed";
  plattest::TempDir dir;
  std::string plain;
  for (int i = 0; i < 60; ++i) plain += "All work and no play makes a dull message base " + std::to_string(i) + "\r";
  MsgHeader h{};
  const std::vector<char> stored = MsgTextCompress(plain, h);
  ASSERT_FALSE(stored.empty());
  // Only the first h.textLength bytes of the stored form are wrapped, the length MsgTextCompress
  // recorded in the header.
  std::string lzh = Lh1Member(std::string_view(stored.data(), h.textLength), plain, "MSG.TXT");
  lzh.push_back('\0');  // end of the archive
  plattest::WriteFile(dir / "msg.lzh", lzh);
  plat::ProcessOptions po;
  po.workDir = dir.path();
  po.timeoutMs = 10000;
  // The decoder's output lines are discarded.
  po.onOutputLine = [](std::string_view) {};
  const plat::ProcessResult pr = plat::RunProcess({"/usr/bin/lhasa", "xqf", "msg.lzh"}, po);
  EXPECT_TRUE(pr.Ok());
  const auto out = plat::ResolveExisting(dir / "MSG.TXT");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(plattest::ReadFile(*out), plain);
}

// A write that fails part way (here: past a file size limit) leaves the old
// base, its index and the last-read file exactly as they were.
TEST(Pack, FailedWriteLeavesTheOldBaseWhole) {
  plattest::TempDir dir;
  std::vector<Msg> msgs = Numbered(200);
  for (Msg& m : msgs) m.text = std::string(2000, 'z') + "\r";
  msgs[0].status |= kMsgStatusDeleted;
  WriteBoard(dir.path(), "Board", msgs);
  WriteLastRead(dir / "Board.LMR", {100, 5});
  const std::string data = plattest::ReadFile(dir / "Board.Data");
  const std::string text = plattest::ReadFile(dir / "Board.Text");
  const std::string index = plattest::ReadFile(dir / "Board.Index");

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
    // child, so the pack can report Failed.
    std::signal(SIGXFSZ, SIG_IGN);
    // 200 texts of about 2000 bytes need far more than 100000 bytes, so the new text file hits the
    // limit part way.
    rlimit lim{100000, 100000};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Quiet q;
    const PackReport r = MessageBasePack(dir.path(), "Board", 1, {}, q.streams());
    ::_exit(r.result == PackResult::Failed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(plattest::ReadFile(dir / "Board.Data"), data);
  EXPECT_EQ(plattest::ReadFile(dir / "Board.Text"), text);
  EXPECT_EQ(plattest::ReadFile(dir / "Board.Index"), index);
  // The last-read file is untouched by the failed pack.
  EXPECT_EQ(ReadRecords<uint32_t>(dir / "Board.LMR"), (std::vector<uint32_t>{100, 5}));
  for (const char* f : {"Board.Data.New", "Board.Text.New", "Board.Index.New", "Board.Packing"}) EXPECT_FALSE(Exists(dir / f)) << f;
  // Without the limit the same pack goes through.
  EXPECT_EQ(Pack(dir, 1).result, PackResult::Packed);
  // With message 1 dropped, 100 becomes 99 and 5 becomes 4.
  EXPECT_EQ(ReadRecords<uint32_t>(dir / "Board.LMR"), (std::vector<uint32_t>{99, 4}));
}

// A board on a small file system that is all but full: the pack is refused
// or fails, and the old base stays as it was.
TEST(Pack, AFullFileSystemLeavesTheOldBaseWhole) {
  plattest::TempDir dir;
  const std::string mnt = dir / "mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The mount happens in a private mount namespace with "/" made recursively private, so the tmpfs
  // is not seen outside the child.
  if (pid == 0) {
    // 77: this machine lets the test mount nothing.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=512k") != 0)
      ::_exit(77);
    std::vector<Msg> msgs = Numbered(100);
    // About 150000 bytes of text fit in the 512k tmpfs before it is filled.
    for (Msg& m : msgs) m.text = std::string(1500, 'f') + "\r";
    msgs[0].status |= kMsgStatusDeleted;
    WriteBoard(mnt, "Board", msgs);
    const std::string data = plattest::ReadFile(mnt + "/Board.Data");
    const std::string text = plattest::ReadFile(mnt + "/Board.Text");
    // Fill what is left but a little.
    std::FILE* filler = std::fopen((mnt + "/filler").c_str(), "wb");
    const std::string block(4096, 'x');
    // Writes 4096-byte blocks until a write or flush fails, which is when the file system is full.
    while (filler && std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
    }
    if (filler) std::fclose(filler);
    Quiet q;
    const PackReport r = MessageBasePack(mnt, "Board", 1, {}, q.streams());
    // The child exits 0 only when the pack did not succeed, both live files are unchanged and no
    // .Data.New is left.
    const bool whole = plattest::ReadFile(mnt + "/Board.Data") == data && plattest::ReadFile(mnt + "/Board.Text") == text &&
                       ::access((mnt + "/Board.Data.New").c_str(), F_OK) != 0;
    ::_exit(r.result != PackResult::Packed && whole ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Exit code 77 marks a machine where the mount was refused.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Pack, AReadOnlyFolderLeavesTheOldBaseWhole) {
  // Root can create files in a 0555 folder, so the pack would not fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  plattest::TempDir dir;
  std::vector<Msg> msgs = Numbered(3);
  msgs[0].status |= kMsgStatusDeleted;
  WriteBoard(dir.path(), "Board", msgs);
  const std::string data = plattest::ReadFile(dir / "Board.Data");
  ::chmod(dir.path().c_str(), 0555);
  // With the folder unwritable, no new file can be created beside the base.
  const PackReport r = Pack(dir, 1);
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_EQ(r.result, PackResult::Failed);
  EXPECT_EQ(plattest::ReadFile(dir / "Board.Data"), data);
}

// A pack stopped between its renames is finished by the next one; a board
// whose live files are gone keeps its backups.
TEST(Pack, InterruptedCommitIsFinishedAndLoneBackupsAreKept) {
  plattest::TempDir dir;
  std::vector<Msg> msgs = Numbered(4);
  msgs[0].status |= kMsgStatusDeleted;
  WriteBoard(dir.path(), "Board", msgs);
  std::vector<Msg> packed(msgs.begin() + 1, msgs.end());
  // A second board holding the packed result, used as the expected post-pack files.
  plattest::TempDir staged;
  WriteBoard(staged.path(), "Board", packed);
  // State after the ".Text" rename: new text, old data, the rest pending.
  plattest::WriteFile(dir / "Board.Text", plattest::ReadFile(staged / "Board.Text"));
  plattest::WriteFile(dir / "Board.Index.New", plattest::ReadFile(staged / "Board.Index"));
  plattest::WriteFile(dir / "Board.Data.New", plattest::ReadFile(staged / "Board.Data"));
  // The marker file names the stage reached, telling the next run to finish the commit before
  // doing anything else.
  plattest::WriteFile(dir / "Board.Packing", "index");
  // Once the commit is finished, the base has no deleted messages left, hence NothingToRemove.
  EXPECT_EQ(Pack(dir, 1).result, PackResult::NothingToRemove);
  EXPECT_EQ(plattest::ReadFile(dir / "Board.Data"), plattest::ReadFile(staged / "Board.Data"));
  EXPECT_EQ(plattest::ReadFile(dir / "Board.Index"), plattest::ReadFile(staged / "Board.Index"));
  EXPECT_FALSE(Exists(dir / "Board.Packing"));

  // With .Data moved away, only backups are left; the pack reports BackupsOnly and leaves the
  // backup in place.
  ASSERT_EQ(::rename((dir / "Board.Data").c_str(), (dir / "Board.Data.Backup").c_str()), 0);
  EXPECT_EQ(Pack(dir, 1).result, PackResult::BackupsOnly);
  EXPECT_TRUE(Exists(dir / "Board.Data.Backup"));
}
