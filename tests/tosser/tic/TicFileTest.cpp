// TIC files read and written: keywords, kept lines and their places,
// addresses that do not parse, the outbound TIC byte for byte, the
// file-area control file read and extended, and Files.BBS entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BbsFixture.h"
#include "msgbase/MsgHeader.h"
#include "tosser/ftn/Address.h"
#include "tosser/base/Log.h"
#include "tosser/base/Version.h"
#include "tosser/tic/Tic.h"
#include "tosser/tic/TicAreas.h"
#include "tosser/tic/TicFile.h"

using namespace tosser::tic;
using tosser::ftn::FtnAddress;
using tosser::ftn::NodeEntry;

namespace {

// Our own node, passed by pointer to every TicParse and TicAreasLoad call below.
NodeEntry Own() {
  NodeEntry own;
  own.zone = 2, own.net = 5047, own.node = 13, own.domain = "fidonet";
  return own;
}

// Builds a full address with point 0 and domain fidonet by default, so Addr(2, 5047, 20) prints in
// 4D text as "2:5047/20.0".
FtnAddress Addr(uint16_t z, uint16_t n, uint16_t f, uint16_t p = 0, const std::string& d = "fidonet") {
  FtnAddress a;
  a.zone = z, a.net = n, a.node = f, a.point = p, a.domain = d;
  return a;
}

// "2:5047/1.0" without the domain, for comparisons.
std::string Text4D(const FtnAddress& a) { return tosser::ftn::Ftn4DText(a); }

// One TIC holding each kind of line the reader keeps, every line ended by CR LF. The Desc comment
// after ';' is cut. The bare "Seenby 20" takes zone and net from the line before. Dest and App are
// kept as lines tied to the keyword they follow.
constexpr const char* kSampleTic =
    "Area TESTFILES\r\n"
    "Origin 2:5047/1\r\n"
    "From 2:5047/1\r\n"
    "File FOO.ZIP\r\n"
    "Dest 2:5047/13\r\n"
    "Desc First line ; a comment\r\n"
    "Desc Second line\r\n"
    "CRC 1a2b3c4d\r\n"
    "Size 1234\r\n"
    "App FOO bar\r\n"
    "Path 2:5047/1 1700000000 Tue Nov 14 22:13:20 2023 GMT\r\n"
    "Seenby 2:5047/1\r\n"
    "Seenby 20\r\n"
    "Seenby 1:1/1.5\r\n"
    "Pw Secret\r\n";

// Lookup ignores case but needs the whole word. FILES and FIL give kTicNone rather than matching
// by prefix, and so does the empty word.
TEST(TicFileTest, KeywordsAreWholeWordsWithoutRegardToCase) {
  struct Case {
    const char* word;
    int code;
  } const cases[] = {{"FILE", kTicFile},   {"file", kTicFile},     {"SeenBy", kTicSeenby}, {"SOURCE", kTicSource},
                     {"Pw", kTicPw},       {"FILES", kTicNone},    {"FIL", kTicNone},      {"", kTicNone},
                     {"APP", kTicApp},     {"Created", kTicCreated}};
  // The streamed word names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(TicKeywordLookup(c.word), c.code) << c.word;
}

TEST(TicFileTest, ReadsFieldsListsAndKeptLines) {
  const NodeEntry own = Own();
  TicRecord r;
  ASSERT_EQ(TicParse(kSampleTic, r, &own), kTicReadOk);
  EXPECT_EQ(r.area, "TESTFILES");
  EXPECT_EQ(Text4D(r.origin), "2:5047/1.0");
  EXPECT_EQ(Text4D(r.from), "2:5047/1.0");
  EXPECT_EQ(r.file, "FOO.ZIP");
  EXPECT_EQ(r.description, "First line\nSecond line\n");  // the comment is cut off
  EXPECT_TRUE(r.hasCrc);
  // The eight hex digits are read without regard to letter case: "1a2b3c4d" becomes 0x1A2B3C4D.
  EXPECT_EQ(r.crc, 0x1A2B3C4Du);
  EXPECT_EQ(r.size, 1234u);
  EXPECT_EQ(r.password, "Secret");
  // The single Path line is kept whole, with its timestamp text, for the writer to copy out again.
  ASSERT_EQ(r.paths.size(), 1u);
  // SEENBY addresses are completed from the one before.
  ASSERT_EQ(r.seenby.size(), 3u);
  EXPECT_EQ(Text4D(r.seenby[0]), "2:5047/1.0");
  // "20" alone inherits zone 2 and net 5047 from the previous entry. The third entry brings its
  // own zone, net and point.
  EXPECT_EQ(Text4D(r.seenby[1]), "2:5047/20.0");
  EXPECT_EQ(Text4D(r.seenby[2]), "1:1/1.5");
  // The Dest line follows File, the App line Size.
  ASSERT_EQ(r.others.size(), 1u);
  // A kept line records the code of the keyword line it followed, so the writer can put it back in
  // the same place. Here Dest followed File.
  EXPECT_EQ(r.others[0].code, kTicFile);
  EXPECT_EQ(r.others[0].text, "Dest 2:5047/13");
  ASSERT_EQ(r.apps.size(), 1u);
  // App lines go into apps rather than others, tied to the Size line before them.
  EXPECT_EQ(r.apps[0].code, kTicSize);
}

// A From that does not parse makes the read return kTicReadBadAddress, yet reading goes on. From
// is left all zero, while the File, CRC and Pw lines after it still land in the record.
TEST(TicFileTest, CrcAndPasswordCountAfterAnAddressThatDoesNotParse) {
  const NodeEntry own = Own();
  TicRecord r;
  EXPECT_EQ(TicParse("Area A\r\nFrom garbage\r\nFile X.ZIP\r\nCRC 00000001\r\nPw Secret\r\n", r, &own),
            kTicReadBadAddress);
  EXPECT_EQ(Text4D(r.from), "0:0/0.0");
  EXPECT_EQ(r.file, "X.ZIP");
  EXPECT_TRUE(r.hasCrc);
  EXPECT_EQ(r.crc, 1u);
  EXPECT_EQ(r.password, "Secret");
}

// Each line must leave hasCrc false: no value, four digits, a non-hex digit, nine digits. Only the
// flag is checked, not the return code.
TEST(TicFileTest, CrcNeedsEightHexDigits) {
  const NodeEntry own = Own();
  for (const char* line : {"CRC", "CRC 1234", "CRC 1234567G", "CRC 123456789"}) {
    // A fresh record per line, so a CRC from an earlier case cannot carry over.
    TicRecord r;
    TicParse(std::string(line) + "\r\n", r, &own);
    EXPECT_FALSE(r.hasCrc) << line;
  }
}

TEST(TicFileTest, FieldsAreCutToTheirLimits) {
  const NodeEntry own = Own();
  TicRecord r;
  // 40 characters each, more than kTicTagMax and kTicPasswordMax, so both must come out cut to
  // exactly their limit.
  std::string text = "Area " + std::string(40, 'A') + "\r\nPw " + std::string(40, 'p') + "\r\n";
  // 100 Desc lines of 60 characters, each stored with its LF as 61 bytes, far past
  // kTicDescriptionMax.
  for (int i = 0; i < 100; ++i) text += "Desc " + std::string(60, 'd') + "\r\n";
  TicParse(text, r, &own);
  EXPECT_EQ(r.area.size(), kTicTagMax);
  EXPECT_EQ(r.password.size(), kTicPasswordMax);
  // The description may stop short of the limit, because a line that does not fit whole is dropped
  // rather than cut.
  EXPECT_LE(r.description.size(), kTicDescriptionMax);
  EXPECT_EQ(r.description.size() % 61, 0u);  // whole lines only
}

// Settings for one downlink. ourAddress replaces From and gives the new Path line, stamped with
// now. The downlink password replaces Pw, and areaSeenby is appended after the received SEEN-BYs.
// ourAddress points at the caller's object, which must outlive the result.
TicOutbound Outbound(const FtnAddress& our) {
  TicOutbound out;
  out.ourAddress = &our;
  out.downlinkPassword = "down";
  out.areaSeenby = {Addr(2, 5047, 20), Addr(2, 5047, 21)};
  out.now = 1700000000;
  return out;
}

// Order expected: the read lines in place with From rewritten, and Desc without its comment. Size
// comes before its App line, then CRC in upper case and Created By with product and version. Next
// come the received Path and then ours. The received Seenby lines follow, then the area's, with 20
// written twice, and Pw last.
TEST(TicFileTest, OutboundTicIsWrittenInItsOrder) {
  const NodeEntry own = Own();
  TicRecord r;
  ASSERT_EQ(TicParse(kSampleTic, r, &own), kTicReadOk);
  const FtnAddress our = Addr(2, 5047, 13);
  EXPECT_EQ(TicFormat(r, Outbound(our)),
            "Area TESTFILES\r\n"
            "Origin 2:5047/1.0\r\n"
            "From 2:5047/13.0\r\n"
            "File FOO.ZIP\r\n"
            "Dest 2:5047/13\r\n"
            "Desc First line\r\n"
            "Desc Second line\r\n"
            "Size 1234\r\n"
            "App FOO bar\r\n"
            "CRC 1A2B3C4D\r\n"
            "Created By " +
                std::string(tosser::run::kProductName) + " " + std::string(tosser::run::kVersionText) + "\r\n" +
            "Path 2:5047/1 1700000000 Tue Nov 14 22:13:20 2023 GMT\r\n"
            "Path 2:5047/13 1700000000 Tue Nov 14 22:13:20 2023 GMT\r\n"
            "Seenby 2:5047/1.0\r\n"
            "Seenby 2:5047/20.0\r\n"
            "Seenby 1:1/1.5\r\n"
            "Seenby 2:5047/20.0\r\n"
            "Seenby 2:5047/21.0\r\n"
            "Pw down\r\n");
}

TEST(TicFileTest, OutboundTicVariants) {
  const NodeEntry own = Own();
  const FtnAddress our = Addr(2, 5047, 13);
  TicRecord r;
  // Lines before any keyword come first; a Size line's kept lines go with
  // it when there is no size; a day below 10 gets a zero.
  ASSERT_EQ(TicParse("Flags X\r\nArea A\r\nFile F\r\nSize 0\r\nLog gone\r\nAuthor Ann\r\nRtrcpt 1\r\n", r, &own),
            kTicReadOk);
  TicOutbound out = Outbound(our);
  // No area SEEN-BYs here. securePassword writes Pw as a CRC-32 instead of the plain downlink
  // password.
  out.areaSeenby.clear();
  out.securePassword = true;
  out.now = 1699000000;  // Fri Nov 03 08:26:40 2023
  const std::string text = TicFormat(r, out);
  // rfind at position 0 tests that the text starts with these lines, so the Flags line read before
  // Area stays first.
  EXPECT_EQ(text.rfind("Flags X\r\nArea A\r\n", 0), 0u) << text;
  EXPECT_EQ(text.find("Log gone"), std::string::npos) << text;
  EXPECT_NE(text.find("Path 2:5047/13 1699000000 Fri Nov 03 08:26:40 2023 GMT\r\n"), std::string::npos) << text;
  char pw[64];
  // Pw is the CRC-32 of the upper-cased downlink password "DOWN", in eight upper hex digits.
  // Author and Rtrcpt, read after the dropped Log line, must follow right after it.
  std::snprintf(pw, sizeof pw, "Pw %08X\r\nAuthor Ann\r\nRtrcpt 1\r\n", msgbase::TextCrc32("DOWN"));
  EXPECT_NE(text.find(pw), std::string::npos) << text;
  EXPECT_EQ(text.find("CRC"), std::string::npos);  // none was read
  // NOTICCRC leaves the CRC out.
  TicRecord c;
  // The CRC 0000ABCD keeps its leading zeros on output. Formatting the same record twice shows
  // that noTicCrc alone decides whether the CRC line is written.
  TicParse("Area A\r\nCRC 0000ABCD\r\n", c, &own);
  out.noTicCrc = true;
  EXPECT_EQ(TicFormat(c, out).find("CRC"), std::string::npos);
  out.noTicCrc = false;
  EXPECT_NE(TicFormat(c, out).find("CRC 0000ABCD\r\n"), std::string::npos);
}

// A written TIC read back keeps area, file, description, CRC and size. Password and From are the
// outbound ones. Paths grow by our Path line (1 + 1), and seenby by the two area nodes (3 + 2).
TEST(TicFileTest, ReadBackWhatWasWritten) {
  const NodeEntry own = Own();
  TicRecord first, second;
  ASSERT_EQ(TicParse(kSampleTic, first, &own), kTicReadOk);
  const FtnAddress our = Addr(2, 5047, 13);
  ASSERT_EQ(TicParse(TicFormat(first, Outbound(our)), second, &own), kTicReadOk);
  EXPECT_EQ(second.area, first.area);
  EXPECT_EQ(second.file, first.file);
  EXPECT_EQ(second.description, first.description);
  EXPECT_EQ(second.crc, first.crc);
  EXPECT_EQ(second.size, first.size);
  EXPECT_EQ(second.password, "down");
  EXPECT_EQ(Text4D(second.from), "2:5047/13.0");
  EXPECT_EQ(second.paths.size(), 2u);
  EXPECT_EQ(second.seenby.size(), 5u);
}

// The file-area control file, with the log of its DEBUG dump.
class TicAreasTest : public BbsFixture {};

TEST_F(TicAreasTest, AreasNodesPasswordsAndFlags) {
  // A node line is address, password and flags. "." as the password reuses the one given last, /20
  // and 21 are completed from the node before, and text after ';' is a comment. The lines
  // not-an-address and 2:5047/3x add no node, and FILE is ignored.
  Write("File.Control",
        "; file echoes\r\n"
        "R 2:5047/99 junk R\r\n"  // before any area: ignored
        "FILEAREA 12 TESTFILES\r\n"
        "FLAGS dldir CheckDupes\r\n"
        "2:5047/1   Secret  R5\r\n"
        "/20        .       CH   ; crash and hold: hold wins\r\n"
        "21         Other   s\r\n"
        "not-an-address x R\r\n"
        "2:5047/3x Typo R\r\n"  // a slip of the sysop: no node 3, and said
        "1:1/1.5@othernet Pass p\r\n"
        "FILE ignored\r\n"
        "FILEAREA 0 PASSTHRU\r\n"
        "FLAGS NOTICCRC\r\n"
        "22 . N\r\n");
  const NodeEntry own = Own();
  // The log is started at verbose level 2 before loading, so the dump lines checked below are
  // captured.
  StartLog();
  tosser::run::LogSetVerbose(2);
  std::vector<TicArea> areas;
  // 0 on success; the missing file at the end gives -1.
  ASSERT_EQ(TicAreasLoad(PathOf("File.Control"), &own, areas, true), 0);
  ASSERT_EQ(areas.size(), 2u);
  const TicArea& a = areas[0];
  EXPECT_EQ(a.number, 12);
  EXPECT_EQ(a.tag, "TESTFILES");
  // FLAGS words match without regard to case and add up as bits.
  EXPECT_EQ(a.options, kTicAreaDlDir | kTicAreaCheckDupes);
  ASSERT_EQ(a.nodes.size(), 4u);
  EXPECT_EQ(Text4D(a.nodes[0].address), "2:5047/1.0");
  EXPECT_EQ(a.nodes[0].password, "Secret");
  // R5 gives the read bit plus the domain bit.
  EXPECT_EQ(a.nodes[0].flags, kTicNodeRead | kTicNodeDomain);
  EXPECT_EQ(Text4D(a.nodes[1].address), "2:5047/20.0");
  EXPECT_EQ(a.nodes[1].password, "Secret");
  // CH sets both the crash and the hold bit here; the "." password took the one on the line
  // before.
  EXPECT_EQ(a.nodes[1].flags, kTicNodeCrash | kTicNodeHold);
  EXPECT_EQ(Text4D(a.nodes[2].address), "2:5047/21.0");
  // A lower-case s still gives the secure bit.
  EXPECT_EQ(a.nodes[2].flags, kTicNodeSecure);
  EXPECT_EQ(Text4D(a.nodes[3].address), "1:1/1.5");
  EXPECT_EQ(a.nodes[3].address.domain, "othernet");
  // The domain after '@' is kept per node, and the flag p gives the direct bit.
  EXPECT_EQ(a.nodes[3].flags, kTicNodeDirect);
  EXPECT_EQ(areas[1].number, 0);
  EXPECT_EQ(areas[1].options, kTicAreaNoTicCrc);
  ASSERT_EQ(areas[1].nodes.size(), 1u);
  EXPECT_EQ(areas[1].nodes[0].password, "Pass");  // the one given last
  // The bare 22 is completed from the last node read, 1:1/1.5, though that node sits in the area
  // before. This gives 1:1/22 with the point reset to 0.
  EXPECT_EQ(Text4D(areas[1].nodes[0].address), "1:1/22.0");
  // Tag lookup ignores case but needs the whole tag, so the prefix TEST gives nullptr. The pointer
  // returned points into the vector.
  EXPECT_EQ(TicAreaByTag(areas, "testfiles"), &areas[0]);
  EXPECT_EQ(TicAreaByTag(areas, "TEST"), nullptr);
  // The dump shows areas, nodes and flags, never a password.
  EXPECT_TRUE(Logged("Area 12 (TESTFILES)"));
  EXPECT_TRUE(Logged("  (Crash)"));
  EXPECT_TRUE(Logged("  (Hold)"));
  // A rejected address is logged with its text, but never the password on its line.
  EXPECT_TRUE(Logged("Address \"2:5047/3x\" does not parse"));
  // Every log line is scanned for the passwords of the control file, including the one on the
  // rejected line.
  for (const std::string& line : Log()) {
    EXPECT_EQ(line.find("Typo"), std::string::npos) << line;
    EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
    EXPECT_EQ(line.find("Other"), std::string::npos) << line;
  }
  std::vector<TicArea> none;
  EXPECT_EQ(TicAreasLoad(PathOf("Missing.Control"), &own, none), -1);
}

TEST_F(TicAreasTest, NewAreasAppendedReadBackAsWritten) {
  // The file ends without a line end, so the append must begin with one, or the old node line
  // would run into the new text.
  Write("File.Control", "FILEAREA 12 OLD\r\n2:5047/1 pw R");  // no line end at the end
  std::vector<TicNewArea> added = {
      {"NEWAREA", "LongPassword123", Addr(21, 65000, 65001, 32000, "")},
      {"OTHER", "pw2", Addr(2, 5047, 2, 0, "othernet")},
  };
  for (const TicNewArea& n : added) EXPECT_TRUE(TicNewAreaWritable(n)) << n.tag;
  // 1234567890 becomes the number of every appended area.
  ASSERT_EQ(TicNewAreasAppend(PathOf("File.Control"), added, 1234567890, 1700000000), 0);
  const std::string text = Read("File.Control");
  EXPECT_NE(text.find("\r\n;File Area Control Edited On "), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  const NodeEntry own = Own();
  std::vector<TicArea> areas;
  ASSERT_EQ(TicAreasLoad(PathOf("File.Control"), &own, areas), 0);
  ASSERT_EQ(areas.size(), 3u);
  // The old area still has its single node, so the appended text did not join its last line.
  EXPECT_EQ(areas[0].nodes.size(), 1u);
  for (size_t i = 0; i < added.size(); ++i) {
    const TicArea& a = areas[i + 1];
    EXPECT_EQ(a.number, 1234567890);
    EXPECT_EQ(a.tag, added[i].tag);
    ASSERT_EQ(a.nodes.size(), 1u);
    EXPECT_EQ(Text4D(a.nodes[0].address), Text4D(added[i].from));
    EXPECT_EQ(a.nodes[0].password, added[i].password);
    // An appended area lists the sender with the read flag only.
    EXPECT_EQ(a.nodes[0].flags, kTicNodeRead);
  }
  EXPECT_EQ(areas[2].nodes[0].address.domain, "othernet");
}

// A password must be one non-empty word, not "." and without ';', since the loader reads "." as
// the password before it and ';' as the start of a comment. A tag must be one non-empty word
// without control characters.
TEST(TicFileTest, NewAreasThatWouldNotReadBackAreRefused) {
  const FtnAddress from = Addr(2, 5047, 1);
  EXPECT_TRUE(TicNewAreaWritable({"AREA", "pw", from}));
  EXPECT_FALSE(TicNewAreaWritable({"AREA", "", from}));
  EXPECT_FALSE(TicNewAreaWritable({"AREA", ".", from}));
  EXPECT_FALSE(TicNewAreaWritable({"AREA", "two words", from}));
  EXPECT_FALSE(TicNewAreaWritable({"AREA", "pw;x", from}));
  EXPECT_FALSE(TicNewAreaWritable({"TWO WORDS", "pw", from}));
  EXPECT_FALSE(TicNewAreaWritable({"", "pw", from}));
  EXPECT_FALSE(TicNewAreaWritable({"A\x1b", "pw", from}));
}

TEST(TicFileTest, FilesBbsEntriesWrap) {
  const std::array<int32_t, 3> widths = {45, 40, 14};  // first line 30, further 26, indent 13
  struct Case {
    const char* desc;
    const char* entry;
  } const cases[] = {
      {"", "FOO.ZIP      \r\n"},
      {"Short\n", "FOO.ZIP      Short\r\n"},
      {"One\nTwo\n", "FOO.ZIP      One\r\n             Two\r\n"},
      // Cut at the last blank within the room, which goes.
      {"aaaa bbbb cccc dddd eeee ffff gggg hhhh\n",
       "FOO.ZIP      aaaa bbbb cccc dddd eeee ffff\r\n             gggg hhhh\r\n"},
      // No blank: cut right at the room.
      {"0123456789012345678901234567890123456789\n",
       "FOO.ZIP      012345678901234567890123456789\r\n             0123456789\r\n"},
  };
  // The name is padded to 13 columns, continuation lines are indented to match, and every line
  // ends in CR LF. An empty description still gives the name line. In the fourth case the first
  // line has room for 30 characters. The 30th is the blank after ffff, which is dropped, and "gggg
  // hhhh" fits the 26 of the next line. In the fifth case there is no blank, so the cut falls at
  // 30 digits and 10 go on.
  for (const Case& c : cases) EXPECT_EQ(FilesBbsEntry("FOO.ZIP", c.desc, widths), c.entry) << c.desc;
  // Widths of nothing never loop.
  EXPECT_EQ(FilesBbsEntry("A", "x y\n", {0, 0, 0}), "A            x y\r\n");
}

}  // namespace
