// The TIC phase inside the test process: the checks a TIC has to pass,
// unsafe names, unknown areas, dupes, the three collision modes, the file
// base entry and Files.BBS, pass-through areas and the files and TICs that
// go on to downlinks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

#include "TicFixture.h"
#include "filebase/Zarn.h"
#include "msgbase/MsgHeader.h"
#include "tosser/config/AreaLists.h"
#include "tosser/tic/Tic.h"
#include "tosser/tic/TicAreas.h"

using namespace tosser::tic;

namespace {

class TicProcessTest : public TicFixture {};

// The form a node with the S flag expects: TextCrc32 with its second argument false, as eight
// upper hex digits.
std::string SecurePw(const std::string& pw) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", msgbase::TextCrc32(pw, false));
  return text;
}

// One area per case, all on file area 12, each TIC sent to its own area so a single run checks all
// twelve. The password matches without regard to case. A wrong or absent CRC is refused unless the
// area has NOTICCRC. W alone gives no right to send, S wants the CRC form, and a domain mismatch
// counts only with flag 5.
TEST_F(TicProcessTest, ChecksOfCrcSenderAndPassword) {
  struct Case {
    const char* nodeLine;  // the area's node line
    const char* flags;     // its FLAGS line, or ""
    const char* from;
    std::string pw;
    const char* crc;       // "" the right one, "none", or a wrong one
    bool stored;
  } const cases[] = {
      {"2:5047/1 Secret R", "", "2:5047/1", "secret", "", true},
      {"2:5047/1 Secret R", "", "2:5047/1", "Secret", "DEADBEEF", false},
      {"2:5047/1 Secret R", "", "2:5047/1", "Secret", "none", false},
      {"2:5047/1 Secret R", "FLAGS NOTICCRC", "2:5047/1", "Secret", "none", true},
      {"2:5047/1 Secret W", "", "2:5047/1", "Secret", "", false},       // listed, but without R
      {"2:5047/2 Secret R", "", "2:5047/1", "Secret", "", false},       // not listed
      {"2:5047/1 Secret RS", "", "2:5047/1", SecurePw("Secret"), "", true},
      {"2:5047/1 Secret RS", "", "2:5047/1", "Secret", "", false},      // S wants the CRC form
      {"2:5047/1 Secret R", "", "2:5047/1", "Wrong", "", false},
      {"2:5047/1 Secret R", "", "2:5047/1", "", "", false},
      {"2:5047/1@othernet Secret R5", "", "2:5047/1@fidonet", "Secret", "", false},
      {"2:5047/1@othernet Secret R", "", "2:5047/1@fidonet", "Secret", "", true},  // domain only with 5
  };
  std::string control;
  for (size_t i = 0; i < std::size(cases); ++i)
    control += "FILEAREA 12 A" + std::to_string(i) + "\r\n" + cases[i].flags + "\r\n" + cases[i].nodeLine + "\r\n";
  ASSERT_EQ(Configure("", control), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string n = std::to_string(i);
    // Each file has its own content, so every CRC differs.
    Tic("T" + n + ".TIC", "A" + n, "F" + n + ".ZIP", "content " + n, c.from, c.pw, c.crc);
  }
  ASSERT_EQ(RunTic(), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string n = std::to_string(i);
    SCOPED_TRACE("case " + n + ": " + c.nodeLine + " / " + c.pw + " / " + c.crc);
    EXPECT_EQ(Entry("F" + n + ".ZIP", 12).has_value(), c.stored);
    EXPECT_EQ(Exists("Ul/F" + n + ".ZIP"), c.stored);
    // A refused TIC is renamed to .BAD and its file left in Inbound; an accepted one is removed
    // together with its file.
    EXPECT_EQ(Exists("Inbound/F" + n + ".ZIP"), !c.stored);  // a bad TIC's file stays
    EXPECT_FALSE(Exists("Inbound/T" + n + ".TIC"));
    EXPECT_EQ(Exists("Inbound/T" + n + ".BAD"), !c.stored);
  }
  // No password, ours or theirs, reaches the log.
  EXPECT_TRUE(Logged("Invalid password from 2:5047/1.0"));
  for (const std::string& secret : std::vector<std::string>{"Secret", "secret", "Wrong", SecurePw("Secret")})
    EXPECT_TRUE(NeverLogged(secret)) << secret;
}

TEST_F(TicProcessTest, NoTicCrcTakesFilesWithoutOrWithWrongCrc) {
  // NOTICCRC in the main control file lets both an absent and a wrong CRC through.
  ASSERT_EQ(Configure("NOTICCRC\n", "FILEAREA 12 AREA\r\n2:5047/1 pw R\r\n"), 0);
  Tic("A.TIC", "AREA", "A.ZIP", "a", "2:5047/1", "pw", "none");
  Tic("B.TIC", "AREA", "B.ZIP", "b", "2:5047/1", "pw", "DEADBEEF");
  ASSERT_EQ(RunTic(), 0);
  EXPECT_TRUE(Entry("A.ZIP", 12));
  EXPECT_TRUE(Entry("B.ZIP", 12));
}

TEST_F(TicProcessTest, StoredEntryAndFilesBbsGoWhereTheFileWent) {
  // Two tags on the same file area 12. DLDIR sends DOWN's file to the download folder instead of
  // the upload folder.
  ASSERT_EQ(Configure("TIC2FILESBBS 45 40 14\n",
                      "FILEAREA 12 UP\r\n2:5047/1 pw R\r\n"
                      "FILEAREA 12 DOWN\r\nFLAGS DLDIR\r\n2:5047/1 pw R\r\n"),
            0);
  // Linux mailers store names in lower case.
  Tic("A.TIC", "UP", "FOO.ZIP", "", "2:5047/1", "pw", TicCrcText("12345"));
  Write("Inbound/foo.zip", "12345");
  Tic("B.TIC", "DOWN", "BAR.ZIP", "bar", "2:5047/1", "pw");
  ASSERT_EQ(RunTic(), 0);

  const auto foo = Entry("FOO.ZIP", 12);
  ASSERT_TRUE(foo);
  EXPECT_EQ(foo->size, 5u);
  // The stored folder is upper-cased and ends with a backslash.
  EXPECT_EQ(foo->path, "UL\\");
  // Age and security level come from area 12's AGE 3 and RSEC1 10 in File_Areas.
  EXPECT_EQ(foo->age, 3);
  EXPECT_EQ(foo->secLevel, 10u);
  EXPECT_TRUE(foo->copyFile);
  EXPECT_EQ(foo->description, "First line\nSecond line\n");
  // The entry date follows the real local day, not the fixed clock, so it is compared against
  // std::time.
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  EXPECT_EQ(FileDateDay(foo->date), static_cast<unsigned>(local.tm_mday));
  EXPECT_EQ(Read("Ul/FOO.ZIP"), "12345");
  EXPECT_FALSE(Exists("Inbound/foo.zip"));
  // Files.BBS goes into the folder the file went to, wrapped at the TIC2FILESBBS widths.
  EXPECT_EQ(Read("Ul/Files.BBS"), "FOO.ZIP      First line\r\n             Second line\r\n");

  const auto bar = Entry("BAR.ZIP", 12);
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->path, "DL\\");
  EXPECT_EQ(Read("Dl/BAR.ZIP"), "bar");
  EXPECT_EQ(Read("Dl/Files.BBS"), "BAR.ZIP      First line\r\n             Second line\r\n");
}

// The record always names the folder the file is in: an area with only a
// download folder takes its files there; one whose folder for them is not
// named at all leaves the TIC waiting, with a line that says which is
// missing, and puts nothing into the BBS folder.
TEST_F(TicProcessTest, AnAreaWithoutAnUploadFolderStoresIntoItsDownloadFolder) {
  // Area 12 has only DLPATH, 13 only ULPATH and 14 neither.
  Write("System/File_Areas",
        "AREABEGIN\r\nNAME     Download only\r\nNUMBER   12\r\nDLPATH   Dl\r\nAREAEND\r\n"
        "AREABEGIN\r\nNAME     Upload only\r\nNUMBER   13\r\nULPATH   Ul\r\nAREAEND\r\n"
        "AREABEGIN\r\nNAME     No folder\r\nNUMBER   14\r\nAREAEND\r\n");
  ASSERT_EQ(Configure("TIC2FILESBBS 45 40 14\n",
                      "FILEAREA 12 DLONLY\r\n2:5047/1 pw R\r\n"
                      "FILEAREA 12 DLONLYDIR\r\nFLAGS DLDIR\r\n2:5047/1 pw R\r\n"
                      "FILEAREA 13 ULONLYDIR\r\nFLAGS DLDIR\r\n2:5047/1 pw R\r\n"
                      "FILEAREA 14 NOFOLDER\r\n2:5047/1 pw R\r\n"),
            0);
  struct Case {
    const char* area;
    const char* file;
    uint32_t number;
    const char* stored;  // the folder it goes to, or null: it waits
    const char* missing;
  } const cases[] = {
      {"DLONLY", "ONE.ZIP", 12, "Dl", nullptr},
      {"DLONLYDIR", "TWO.ZIP", 12, "Dl", nullptr},
      {"ULONLYDIR", "THREE.ZIP", 13, nullptr, "File area 13 names no DLPATH for its files"},
      {"NOFOLDER", "FOUR.ZIP", 14, nullptr, "File area 14 names no ULPATH or DLPATH for its files"},
  };
  for (const Case& c : cases) Tic(std::string(c.area) + ".TIC", c.area, c.file, c.file, "2:5047/1", "pw");
  ASSERT_EQ(RunTic(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.area);
    const std::string tic = std::string(c.area) + ".TIC";
    // The BBS folder itself must never receive the file.
    EXPECT_FALSE(Exists(c.file));  // never into the BBS folder
    if (c.stored) {
      const auto entry = Entry(c.file, c.number);
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->path, "DL\\");
      EXPECT_EQ(Read(std::string(c.stored) + "/" + c.file), c.file);
      EXPECT_NE(Read(std::string(c.stored) + "/Files.BBS").find(c.file), std::string::npos);
      EXPECT_FALSE(Exists("Inbound/" + tic));
    } else {
      EXPECT_FALSE(Entry(c.file, c.number));
      // The waiting line names the missing folder keyword and the TIC.
      EXPECT_TRUE(Logged(std::string(c.missing) + "; \"" + tic + "\" waits for the next run"));
      EXPECT_EQ(Read("Inbound/" + std::string(c.file)), c.file);
      EXPECT_TRUE(Exists("Inbound/" + tic));
    }
  }
  // No Files.BBS is written into the BBS folder either.
  EXPECT_FALSE(Exists("Files.BBS"));
  EXPECT_FALSE(Exists("TOLLMR.TI$"));
}

TEST_F(TicProcessTest, UnsafeFileNamesAreRefused) {
  ASSERT_EQ(Configure("", "FILEAREA 12 AREA\r\n2:5047/1 pw R\r\nFILEAREA 0 PASS\r\n2:5047/1 pw R\r\n"), 0);
  ASSERT_EQ(mkdir(PathOf("Inbound/sub").c_str(), 0755), 0);
  Write("Inbound/sub/x.zip", "x");
  Write("outside.zip", "outside");
  struct Case {
    const char* file;
    const char* replaces;
  } const cases[] = {
      {"../outside.zip", ""}, {"sub/x.zip", ""}, {"sub\\x.zip", ""}, {"C:outside.zip", ""}, {"..", ""},
      {"a\x01" "b.zip", ""}, {"", ""}, {"OK.ZIP", "../outside.zip"}, {"OK.ZIP", "sub/x.zip"},
      {"TM100000.TIC", ""}, {"PASS.dupes", ""},  // our own files in HOLD
  };
  // These names exist in Inbound, so a refusal cannot come from a file not being there yet, which
  // would leave the TIC waiting instead.
  Write("Inbound/OK.ZIP", "ok");
  Write("Inbound/TM100000.TIC", "Area PASS\r\n");
  Write("Inbound/PASS.dupes", "x");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string extra = *cases[i].replaces ? std::string("Replaces ") + cases[i].replaces + "\r\n" : "";
    // Odd cases go to the pass-through area and even ones to area 12, so both ways are checked.
    Tic("T" + std::to_string(i) + ".TIC", i % 2 ? "PASS" : "AREA", cases[i].file, "", "2:5047/1", "pw", "none",
        extra);
  }
  ASSERT_EQ(RunTic(), 0);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_TRUE(Exists("Inbound/T" + std::to_string(i) + ".BAD")) << cases[i].file << " " << cases[i].replaces;
  // Nothing reached Ul or Hold, and every file that was named is left untouched.
  EXPECT_EQ(Files("Ul"), std::vector<std::string>{});
  EXPECT_EQ(Files("Hold"), std::vector<std::string>{});
  EXPECT_EQ(Read("outside.zip"), "outside");
  EXPECT_EQ(Read("Inbound/sub/x.zip"), "x");
  EXPECT_EQ(Read("Inbound/OK.ZIP"), "ok");
  EXPECT_EQ(Read("Inbound/PASS.dupes"), "x");
}

TEST_F(TicProcessTest, ALinkInTheInboundIsNoFile) {
  // NOTICCRC rules out the CRC as the reason; the link alone is refused, and its target never
  // reaches Ul.
  ASSERT_EQ(Configure("NOTICCRC\n", "FILEAREA 12 AREA\r\n2:5047/1 pw R\r\n"), 0);
  Write("secret.txt", "not for the file echo");
  ASSERT_EQ(symlink(PathOf("secret.txt").c_str(), PathOf("Inbound/LINK.ZIP").c_str()), 0);
  Tic("A.TIC", "AREA", "LINK.ZIP", "", "2:5047/1", "pw");
  ASSERT_EQ(RunTic(), 0);
  EXPECT_TRUE(Exists("Inbound/A.TIC"));  // waits, as for a file not there yet
  EXPECT_FALSE(Entry("LINK.ZIP", 12));
  EXPECT_EQ(Files("Ul"), std::vector<std::string>{});
  EXPECT_TRUE(Logged("Can't find file \"Inbound/LINK.ZIP\".  Skipping \"A.TIC\""));
}

TEST_F(TicProcessTest, AMissingFileLeavesTheTicForALaterRun) {
  ASSERT_EQ(Configure("", "FILEAREA 12 AREA\r\n2:5047/1 pw R\r\n"), 0);
  Tic("A.TIC", "AREA", "LATER.ZIP", "", "2:5047/1", "pw", "none");
  ASSERT_EQ(RunTic(), 0);
  EXPECT_TRUE(Exists("Inbound/A.TIC"));
  Write("Inbound/LATER.ZIP", "now");
  // A.TIC is written again, this time with the CRC of the file now in Inbound.
  Tic("A.TIC", "AREA", "LATER.ZIP", "now", "2:5047/1", "pw");
  ASSERT_EQ(RunTic(), 0);
  EXPECT_TRUE(Entry("LATER.ZIP", 12));
  EXPECT_FALSE(Exists("Inbound/A.TIC"));
}

// An unknown area is added only with UPDATEFILECONTROL and a PASSWORD line matching both sender
// and password, without regard to case. The added node keeps the password as the TIC gave it. Each
// case configures again over the same fixture.
TEST_F(TicProcessTest, UnknownAreasAreAddedOnlyForKnownSendersWithTheirPassword) {
  struct Case {
    const char* controlExtra;
    const char* from;
    const char* pw;
    bool added;
  } const cases[] = {
      {"", "2:5047/1", "Secret", false},                                                  // no UPDATEFILECONTROL
      {"UPDATEFILECONTROL\nDEFAULTTICAREA 12\nPASSWORD 2:5047/1 Secret\n", "2:5047/1", "secret", true},
      {"UPDATEFILECONTROL\nDEFAULTTICAREA 12\nPASSWORD 2:5047/1 Secret\n", "2:5047/1", "Wrong", false},
      {"UPDATEFILECONTROL\nDEFAULTTICAREA 12\nPASSWORD 2:5047/1 Secret\n", "2:5047/9", "Secret", false},
      {"UPDATEFILECONTROL\nDEFAULTTICAREA 12\nADDRCONTROL 2:5047/1 KEY 0\n", "2:5047/1", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.controlExtra) + " / " + c.from + " / " + c.pw);
    const std::string before = "FILEAREA 12 KNOWN\r\n2:5047/1 x R\r\n";
    ASSERT_EQ(Configure(c.controlExtra, before), 0);
    Tic("A.TIC", "NEWFILES", "A.ZIP", "a", c.from, c.pw);
    // A lower-case tag for the same area must not add a second area; the check for two areas below
    // relies on this.
    Tic("B.TIC", "newfiles", "B.ZIP", "b", c.from, c.pw);  // the same area once more
    ASSERT_EQ(RunTic(), 0);
    // The TICs wait for the area either way.
    EXPECT_TRUE(Exists("Inbound/A.TIC"));
    EXPECT_TRUE(Exists("Inbound/B.TIC"));
    EXPECT_TRUE(Exists("Inbound/A.ZIP"));
    const std::string after = Read("File.Control");
    if (!c.added) {
      // Without an addition the file stays byte for byte as written.
      EXPECT_EQ(after, before);
      continue;
    }
    std::vector<TicArea> areas;
    tosser::ftn::NodeEntry own;
    own.zone = 2, own.net = 5047, own.node = 13, own.domain = "fidonet";
    ASSERT_EQ(TicAreasLoad(PathOf("File.Control"), &own, areas), 0);
    ASSERT_EQ(areas.size(), 2u) << after;
    EXPECT_EQ(areas[1].tag, "NEWFILES");
    EXPECT_EQ(areas[1].number, 12);
    ASSERT_EQ(areas[1].nodes.size(), 1u);
    EXPECT_EQ(areas[1].nodes[0].password, c.pw);
    EXPECT_EQ(areas[1].nodes[0].flags, kTicNodeRead);
    EXPECT_TRUE(NeverLogged(c.pw));
    // The next run takes the TICs into the new area.
    ASSERT_EQ(Configure(c.controlExtra, after), 0);
    ASSERT_EQ(RunTic(), 0);
    EXPECT_TRUE(Entry("A.ZIP", 12));
    EXPECT_TRUE(Entry("B.ZIP", 12));
  }
}

TEST_F(TicProcessTest, TheSameFileTwiceIsADupe) {
  // CHECKDUPES keeps a line per stored file in Hold/<tag>.Dupes: name, area number, content CRC
  // and one more value.
  ASSERT_EQ(Configure("", "FILEAREA 12 AREA\r\nFLAGS CHECKDUPES\r\n2:5047/1 pw R\r\n"), 0);
  Tic("A.TIC", "AREA", "FOO.ZIP", "foo", "2:5047/1", "pw");
  ASSERT_EQ(RunTic(), 0);
  ASSERT_TRUE(Entry("FOO.ZIP", 12));
  EXPECT_EQ(Read("Hold/AREA.Dupes"), "FOO.ZIP 12 " + TicCrcText("foo") + " 6553F100\r\n");
  // The same TIC name can be reused because the first TIC was consumed.
  Tic("A.TIC", "AREA", "FOO.ZIP", "foo", "2:5047/1", "pw");
  ASSERT_EQ(RunTic(), 0);
  // The dupe is renamed to .BAD, and its file is left in Inbound.
  EXPECT_TRUE(Exists("Inbound/A.BAD"));
  EXPECT_EQ(Read("Inbound/FOO.ZIP"), "foo");
  EXPECT_TRUE(Logged("Duplicate file \"Inbound/FOO.ZIP\". Skipping \"A.TIC\""));
  // Another content under the same name is no dupe.
  Tic("B.TIC", "AREA", "FOO.ZIP", "foo 2", "2:5047/1", "pw");
  ASSERT_EQ(RunTic(), 0);
  // Changed content passes: the TIC is removed with no .BAD.
  EXPECT_FALSE(Exists("Inbound/B.TIC"));
  EXPECT_FALSE(Exists("Inbound/B.BAD"));
}

TEST_F(TicProcessTest, FileCollisionModes) {
  struct Case {
    const char* keyword;
    std::vector<std::pair<std::string, std::string>> files;  // Ul after the second file
    std::vector<std::string> entries;
  } const cases[] = {
      {"replace", {{"FOO.ZIP", "new"}}, {"FOO.ZIP"}},
      {"renamenew", {{"FOO.ZI1", "new"}, {"FOO.ZIP", "old"}}, {"FOO.ZIP", "FOO.ZI1"}},
      {"renameold", {{"FOO.ZI1", "old"}, {"FOO.ZIP", "new"}}, {"FOO.ZIP", "FOO.ZI1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    // The base and Ul are rebuilt for each mode, so no entry or file carries over between cases.
    std::filesystem::remove_all(PathOf("Files"));
    ASSERT_EQ(mkdir(PathOf("Files").c_str(), 0755), 0);
    FileBaseHandle* h = nullptr;
    ASSERT_EQ(ZARNOPEN("Files", &h, 1), 0u);
    ZARNCLOSE(h);
    std::filesystem::remove_all(PathOf("Ul"));
    ASSERT_EQ(mkdir(PathOf("Ul").c_str(), 0755), 0);
    ASSERT_EQ(Configure(std::string("FILECOLLISION ") + c.keyword + "\n", "FILEAREA 12 AREA\r\n2:5047/1 pw R\r\n"),
              0);
    // The extra Desc line marks the first entry, so its description can be traced after a rename.
    Tic("A.TIC", "AREA", "FOO.ZIP", "old", "2:5047/1", "pw", "", "Desc old one\r\n");
    ASSERT_EQ(RunTic(), 0);
    Tic("A.TIC", "AREA", "FOO.ZIP", "new", "2:5047/1", "pw");
    ASSERT_EQ(RunTic(), 0);
    for (const auto& [name, content] : c.files) EXPECT_EQ(Read("Ul/" + name), content) << name;
    // No other file appeared in Ul.
    EXPECT_EQ(Files("Ul").size(), c.files.size());
    for (const std::string& name : c.entries) EXPECT_TRUE(Entry(name, 12)) << name;
    EXPECT_FALSE(Exists("Inbound/FOO.ZIP"));
    if (std::string(c.keyword) == "renameold") {
      // The old entry keeps its description under its new name.
      EXPECT_EQ(Entry("FOO.ZI1", 12)->description, "First line\nSecond line\nold one\n");
      EXPECT_EQ(Entry("FOO.ZIP", 12)->description, "First line\nSecond line\n");
    }
    if (std::string(c.keyword) == "renamenew") {
      EXPECT_EQ(Read("Hold/FOO.ZIP"), "new");
    }
    if (std::string(c.keyword) == "replace") {
      EXPECT_FALSE(Entry("FOO.ZI1", 12));
    }
  }
}

TEST_F(TicProcessTest, RenameOldTakesTheNextFreeName) {
  ASSERT_EQ(Configure("FILECOLLISION renameold\n", "FILEAREA 12 AREA\r\n2:5047/1 pw R\r\n"), 0);
  Tic("A.TIC", "AREA", "FOO.ZIP", "old", "2:5047/1", "pw");
  ASSERT_EQ(RunTic(), 0);
  // A file on disk that the base does not list still blocks its name, so the old file moves on to
  // FI2 instead.
  Write("Ul/FOO.ZI1", "somebody else's");
  Tic("A.TIC", "AREA", "FOO.ZIP", "new", "2:5047/1", "pw");
  ASSERT_EQ(RunTic(), 0);
  EXPECT_EQ(Read("Ul/FOO.ZI1"), "somebody else's");
  EXPECT_EQ(Read("Ul/FOO.ZI2"), "old");
  EXPECT_EQ(Read("Ul/FOO.ZIP"), "new");
  EXPECT_TRUE(Entry("FOO.ZI2", 12));
}

// A file already in the folder but not in this area's base is kept even under replace. The new
// file takes the next free name.
TEST_F(TicProcessTest, AFileThatIsNotTheAreasOwnIsNeverReplaced) {
  ASSERT_EQ(Configure("FILECOLLISION replace\n", "FILEAREA 12 AREA\r\n2:5047/1 pw R\r\n"), 0);
  Write("Ul/FOO.ZIP", "another area's file");
  Tic("A.TIC", "AREA", "FOO.ZIP", "new", "2:5047/1", "pw");
  ASSERT_EQ(RunTic(), 0);
  EXPECT_EQ(Read("Ul/FOO.ZIP"), "another area's file");
  EXPECT_EQ(Read("Ul/FOO.ZI1"), "new");
  EXPECT_TRUE(Entry("FOO.ZI1", 12));
  EXPECT_FALSE(Entry("FOO.ZIP", 12));
}

// The tail of the extension gives way to a counter. FOO.ZIP with ZI1 taken gives ZI2, and an
// unused NEW.ZIP gives ZI1. A name without an extension gets .1, and the one-letter extension Z is
// replaced whole, with BAR.1 taken giving BAR.2.
TEST_F(TicProcessTest, FreeNamesCountUpInTheExtension) {
  Write("Ul/FOO.ZI1", "");
  Write("Ul/BAR.Z", "");
  Write("Ul/BAR.1", "");
  struct Case {
    const char* name;
    const char* free;
  } const cases[] = {{"FOO.ZIP", "FOO.ZI2"}, {"NEW.ZIP", "NEW.ZI1"}, {"README", "README.1"}, {"BAR.Z", "BAR.2"}};
  for (const Case& c : cases) EXPECT_EQ(TicFreeName(PathOf("Ul"), c.name).value_or(""), c.free) << c.name;
  for (int i = 1; i <= 9; ++i) Write("Ul/BAZ.ZI" + std::to_string(i), "");
  // With ZI1 to ZI9 taken, the counter 10 replaces two characters.
  EXPECT_EQ(TicFreeName(PathOf("Ul"), "BAZ.ZIP").value_or(""), "BAZ.Z10");
}

TEST_F(TicProcessTest, FilePathsAreMatchedWholeAndSplitAtTheLastSeparator) {
  FileBaseHandle* h = nullptr;
  ASSERT_EQ(ZARNOPEN("Files", &h, 0), 0u);
  // ULX shares only a prefix with UL/DATA and must not be taken as its folder.
  ASSERT_EQ(ZARNWRITEFILEPATH(h, -1, "ULX"), 0u);
  ASSERT_EQ(mkdir(PathOf("Ul/Data").c_str(), 0755), 0);
  Write("Ul/Data/DATA", "1234");
  FileAreaRecord area;
  area.number = 12;
  ASSERT_EQ(FileEntryAdd(h, "d\n", "Ul/Data/DATA", "DATA", area), 0u);
  char text[ZARN_PATH_SIZE];
  EXPECT_EQ(ZARNGETPATHINDEX(h), 1u);
  ZARNREADFILEPATH(h, 1, text);
  // The record keeps the inner slash, upper-cased, and ends with a backslash after the last
  // separator.
  EXPECT_STREQ(text, "UL/DATA\\");
  EXPECT_EQ(ZARNGETFILESIZE(h), 4u);
  // The same directory again takes the same record.
  Write("Ul/Data/MORE", "1");
  ASSERT_EQ(FileEntryAdd(h, "", "Ul/Data/MORE", "MORE", area), 0u);
  EXPECT_EQ(ZARNGETPATHINDEX(h), 1u);
  ZARNREADFILEPATH(h, 2, text);
  // No second record was made.
  EXPECT_STREQ(text, "");
  ZARNCLOSE(h);
}

TEST_F(TicProcessTest, PassThroughKeepsTheFileInHoldForItsDownlinks) {
  // Area number 0 is pass-through: the file waits in Hold for downlinks. LONELY lists only the
  // sender, so its file is deleted.
  ASSERT_EQ(Configure("",
                      "FILEAREA 0 PASS\r\n"
                      "2:5047/1 up R\r\n"
                      "2:5047/20 down H\r\n"
                      "2:5047/21 seen C\r\n"
                      "FILEAREA 0 LONELY\r\n"
                      "2:5047/1 up R\r\n"),
            0);
  // The TIC's Seenby lists 21, so only 20 is sent to.
  Tic("A.TIC", "PASS", "FOO.ZIP", "foo", "2:5047/1", "up", "", "Seenby 2:5047/21\r\n");
  Tic("B.TIC", "LONELY", "BAR.ZIP", "bar", "2:5047/1", "up");
  ASSERT_EQ(RunTic(), 0);
  EXPECT_EQ(Read("Hold/FOO.ZIP"), "foo");
  EXPECT_FALSE(Exists("Hold/BAR.ZIP"));  // nobody to send it to
  EXPECT_TRUE(Logged("Nothing to send out.. deleting file"));
  // Every TIC and file has left Inbound.
  EXPECT_EQ(Files("Inbound"), std::vector<std::string>{});
  // Only the downlink not in the SEENBY list gets it, with flavour H.
  EXPECT_EQ(Files("Outbound"), std::vector<std::string>{"H.2.5047.20.0.fidonet"});
  // The flow file is named by flavour, zone, net, node, point and domain. It lists the file, then
  // the TIC with a ^ prefix.
  EXPECT_EQ(Read("Outbound/H.2.5047.20.0.fidonet"), "Hold/FOO.ZIP\r\n^Hold/TM100000.TIC\r\n");
  const std::string tic = Read("Hold/TM100000.TIC");
  EXPECT_EQ(tic.rfind("Area PASS\r\nOrigin 2:5047/1.0\r\nFrom 2:5047/13.0\r\nFile FOO.ZIP\r\n", 0), 0u) << tic;
  // The received SEEN-BY comes first, then the area's downlinks 20 and 21, and Pw holds that
  // downlink's password.
  EXPECT_NE(tic.find("Seenby 2:5047/21.0\r\nSeenby 2:5047/20.0\r\nSeenby 2:5047/21.0\r\nPw down\r\n"),
            std::string::npos)
      << tic;
}

TEST_F(TicProcessTest, StoredFilesGoOnFromTheirAreaWithoutOverwritingWaitingTics) {
  ASSERT_EQ(Configure("",
                      "FILEAREA 12 AREA\r\n"
                      "2:5047/1 up R\r\n"
                      "2:5047/20 d1\r\n"
                      "2:5047/30 d2 CH\r\n"),  // hold is tested before crash
            0);
  // Taken outbound TIC names are skipped: the two downlinks get TM200000 and TM300000, and
  // TM100000 keeps its content.
  Write("Hold/TM100000.TIC", "still waiting");
  Tic("A.TIC", "AREA", "FOO.ZIP", "foo", "2:5047/1", "up");
  ASSERT_EQ(RunTic(), 0);
  EXPECT_EQ(Read("Hold/TM100000.TIC"), "still waiting");
  // A node line without flags gives flavour N. The flow files point at the stored file in Ul, not
  // at a copy.
  EXPECT_EQ(Read("Outbound/N.2.5047.20.0.fidonet"), "Ul/FOO.ZIP\r\n^Hold/TM200000.TIC\r\n");
  EXPECT_EQ(Read("Outbound/H.2.5047.30.0.fidonet"), "Ul/FOO.ZIP\r\n^Hold/TM300000.TIC\r\n");
  EXPECT_NE(Read("Hold/TM200000.TIC").find("Pw d1\r\n"), std::string::npos);
  EXPECT_NE(Read("Hold/TM300000.TIC").find("Pw d2\r\n"), std::string::npos);
  EXPECT_EQ(Read("Ul/FOO.ZIP"), "foo");
}

TEST_F(TicProcessTest, AreaNumberWithoutFileAreaGoesToHold) {
  // Area 77 has no entry in File_Areas. The file is kept in Hold as for pass-through and still
  // goes to the downlink.
  ASSERT_EQ(Configure("", "FILEAREA 77 AREA\r\n2:5047/1 up R\r\n2:5047/20 d1\r\n"), 0);
  Tic("A.TIC", "AREA", "FOO.ZIP", "foo", "2:5047/1", "up");
  ASSERT_EQ(RunTic(), 0);
  EXPECT_TRUE(Logged("*** Vantri file area number 77 not found!"));
  EXPECT_EQ(Read("Hold/FOO.ZIP"), "foo");
  EXPECT_EQ(Read("Outbound/N.2.5047.20.0.fidonet").rfind("Hold/FOO.ZIP\r\n", 0), 0u);
}

TEST_F(TicProcessTest, MissingHoldStopsThePhase) {
  ASSERT_EQ(Configure("", "FILEAREA 12 AREA\r\n2:5047/1 pw R\r\n"), 0);
  // Hold is empty, so rmdir removes it; TicProcess then returns -1 with the TIC and its file left
  // in Inbound.
  rmdir(PathOf("Hold").c_str());
  Tic("A.TIC", "AREA", "FOO.ZIP", "foo", "2:5047/1", "pw");
  EXPECT_EQ(RunTic(), -1);
  EXPECT_TRUE(Logged("*** HOLDPATH 'Hold' does not exist! This is a severe error!"));
  EXPECT_TRUE(Exists("Inbound/A.TIC"));
  EXPECT_TRUE(Exists("Inbound/FOO.ZIP"));
}

}  // namespace
