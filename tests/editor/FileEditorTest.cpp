// The file base editor, the file record screen and the description editor
// on a fake key source over the sample file base; the base is checked
// afterwards through the library.
#include <algorithm>
#include <vector>

#include "EditorFixture.h"
#include "EditorTestSupport.h"
#include "FileBaseFixture.h"
#include "editor/FileBaseEditor.h"
#include "filebase/Zarn.h"
#include "platform/Path.h"

namespace {

using namespace edtest;

// Concatenates k n times; any n of zero or less gives an empty string. It builds runs of Delete,
// Right or Down keys.
std::string Repeat(const std::string& k, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += k;
  return out;
}

// One file of the base as the library gives it back.
struct Found {
  // Stays false with every other field at its default when the exact name is not in the given
  // area.
  bool found = false;
  std::string name, description;
  uint32_t area = 0, secLevel = 0, size = 0;
  int listable = 0;
  uint16_t date = 0;
  std::string path;
};

// Fields build in declaration order, so bbs has already moved into the temporary folder and set
// VIPC before SetUp writes the sample base there. SetUp pairs a checked ZARNINIT with the
// ZARNDEINIT in TearDown.
class FileEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sample = filebasetest::MakeStandardBase(bbs.path());
    ASSERT_EQ(ZARNINIT(), 0u);
  }
  void TearDown() override { ZARNDEINIT(); }

  // A final Escape is added to leave the editor's menu. Keys left over mean the editor returned
  // before the script was done. The captured screen is returned for the message checks.
  std::string Run(const std::string& keys) {
    TestConsole t;
    t.keys.Add(keys + kEsc);
    kandrel::FileBaseEditor(t.con, config, memory);
    EXPECT_EQ(t.keys.Left(), 0u);
    return t.screen.TakeCaptured();
  }

  // Opens the base anew on every call so it sees what the editor wrote. ZARNFINDEXACT returns 0 on
  // a hit. One buffer of description size takes both the name and the description, and the handle
  // is closed on both paths.
  Found Find(const std::string& name, uint32_t area) {
    Found f;
    FileBaseHandle* h = nullptr;
    EXPECT_EQ(ZARNOPEN("Files", &h, 0), 0u);
    if (!h) return f;
    if (ZARNFINDEXACT(h, name.c_str(), area) == 0) {
      f.found = true;
      char buf[ZARN_DESCRIPTION_SIZE] = {};
      ZARNGETFILENAME(h, buf);
      f.name = buf;
      ZARNGETFILEDESCRIPTION(h, buf);
      f.description = buf;
      f.area = ZARNGETFILEAREA(h);
      f.secLevel = ZARNGETSECLEVEL(h);
      f.size = ZARNGETFILESIZE(h);
      f.listable = ZARNGETLISTABLE(h);
      ZARNGETFILEDATE(h, &f.date);
      char path[ZARN_PATH_SIZE] = {};
      ZARNGETPATHNAME(h, path);
      f.path = path;
    }
    ZARNCLOSE(h);
    return f;
  }

  // Must stay the first member: sample and the editor rely on the current directory it sets.
  BbsDir bbs;
  filebasetest::SampleBase sample;
  kandrel::EditorConfig config;
  kandrel::FileEditorMemory memory;
};

// "H", the name, the area: the record screen of that file.
std::string EditRecord(const std::string& name, const std::string& area) { return "H" + name + "\r" + area + "\r"; }

// "MM" toggles Listable twice. "E" plus three Deletes clears the old level before "250". "O" opens
// the description, Ctrl-Z saves it, and "$" saves the record.
TEST_F(FileEditorTest, EditRecordFieldsAndDescription) {
  // Listable twice is as before; the security level is set; the
  // description gets a word in front of its first line.
  Run(EditRecord("readme.txt", "1") + "MM" + "E" + Repeat(kDel, 3) + "250\r" + "O" + "New " + "\x1a" + "$" + kEsc);
  const Found f = Find("README.TXT", 1);
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.secLevel, 250u);
  EXPECT_EQ(f.listable, 1);
  EXPECT_EQ(f.description, "New Read me first\n\n;not a header\n:not dead\n");
}

// Escape on the record screen without "$" drops the typed level, so the value from the sample base
// stays.
TEST_F(FileEditorTest, EscapeLeavesTheRecordUnsaved) {
  Run(EditRecord("README.TXT", "1") + "E" + Repeat(kDel, 3) + "9\r" + kEsc);
  EXPECT_EQ(Find("README.TXT", 1).secLevel, sample.files[0].secLevel);
}

// Twelve Deletes clear "NODELIST.Z26" exactly. In the second run, "C" and one Delete clear area
// "1" before "10000" is typed. The untouched level and area 10000's own description show that the
// refusal came before any part of the record was written.
TEST_F(FileEditorTest, RenameIntoATakenNameIsRefused) {
  // Name typed on the screen: refused at once.
  std::string screen = Run(EditRecord("NODELIST.Z26", "1") + "A" + Repeat(kDel, 12) + "readme.txt\r" + "$" + kEsc);
  EXPECT_NE(screen.find("That file name already exists in the same file area. Name not changed."), std::string::npos);
  EXPECT_TRUE(Find("NODELIST.Z26", 1).found);
  EXPECT_EQ(Find("README.TXT", 1).description, "Read me first\n\n;not a header\n:not dead\n");
  // A new area that already holds the name: refused before anything changes.
  screen = Run(EditRecord("README.TXT", "1") + "C" + kDel + "10000\r" + "E" + Repeat(kDel, 3) + "7\r" + "$" + kEsc);
  EXPECT_NE(screen.find("already exists in area 10000. Nothing was changed."), std::string::npos);
  const Found stayed = Find("README.TXT", 1);
  ASSERT_TRUE(stayed.found);
  EXPECT_EQ(stayed.secLevel, sample.files[0].secLevel);
  EXPECT_EQ(Find("README.TXT", 10000).description, "Far area\n");
}

// Nine Deletes clear "ALPHA.ZIP". The answer after the name decides whether the disk file is
// renamed too. With "y", the description follows the record under its new name.
TEST_F(FileEditorTest, RenameOnDiskAndKeepName) {
  // "n" to the disk question keeps the record's name.
  Run(EditRecord("ALPHA.ZIP", "1000") + "A" + Repeat(kDel, 9) + "BETA.ZIP\r" + "n" + "$" + kEsc);
  EXPECT_TRUE(Find("ALPHA.ZIP", 1000).found);
  // Yes: the file on disk and the record are renamed together.
  Run(EditRecord("ALPHA.ZIP", "1000") + "A" + Repeat(kDel, 9) + "BETA.ZIP\r" + "y" + "$" + kEsc);
  EXPECT_FALSE(Find("ALPHA.ZIP", 1000).found);
  const Found f = Find("BETA.ZIP", 1000);
  ASSERT_TRUE(f.found);
  EXPECT_TRUE(plat::FileExists(sample.paths[2] + "/BETA.ZIP"));
  EXPECT_FALSE(plat::FileExists(sample.paths[2] + "/ALPHA.ZIP"));
  EXPECT_EQ(f.description, "Alpha\n");
}

// Enter alone keeps the stored 2026 date. Typing "96" gives 1996, with February 29 accepted as a
// leap day, and "27" gives 2027, so the two-digit year is not stored as typed. The Rights step
// over the slashes.
TEST_F(FileEditorTest, UploadDateKeepsTheCentury) {
  Run(EditRecord("NODELIST.Z26", "1") + "F" + "\r" + "$" + kEsc);  // left as it was
  EXPECT_EQ(Find("NODELIST.Z26", 1).date, FileDateMake(2026, 1, 2));
  Run(EditRecord("NODELIST.Z26", "1") + "F" + "02" + kRight + "29" + kRight + "96\r" + "$" + kEsc);
  EXPECT_EQ(Find("NODELIST.Z26", 1).date, FileDateMake(1996, 2, 29));
  Run(EditRecord("NODELIST.Z26", "1") + "F" + "03" + kRight + "01" + kRight + "27\r" + "$" + kEsc);
  EXPECT_EQ(Find("NODELIST.Z26", 1).date, FileDateMake(2027, 3, 1));
}

// "A" at the menu starts a new record. The "y" answers the prompt after the name, and the area
// field loses its one default character before "5". Without "O" the second file gets an empty
// description.
TEST_F(FileEditorTest, AddASingleFile) {
  Run(std::string("A") + "A" + "NEW.ZIP\r" + "y" + "C" + kDel + "5\r" + "O" + "Brand new" + "\x1a" + "$" + kEsc);
  const Found f = Find("NEW.ZIP", 5);
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.description, "Brand new\n");
  // Added with an empty description: none is written.
  Run(std::string("A") + "A" + "EMPTY.ZIP\r" + "y" + "C" + kDel + "5\r" + "$" + kEsc);
  EXPECT_EQ(Find("EMPTY.ZIP", 5).description, "");
}

// "E" asks for the name, the area it is in, then the target area. The three runs cover a taken
// name, a real move that keeps the description, and the same area twice.
TEST_F(FileEditorTest, MoveOneFile) {
  // Into an area that has the name: refused, nothing changed.
  std::string screen = Run("E" "README.TXT\r" "1\r" "10000\r");
  EXPECT_NE(screen.find("already exists in area #10000"), std::string::npos);
  EXPECT_TRUE(Find("README.TXT", 1).found);
  screen = Run("E" "NODELIST.Z26\r" "1\r" "2\r");
  EXPECT_NE(screen.find("File 'NODELIST.Z26' successfully moved from area #1 to #2"), std::string::npos);
  const Found f = Find("NODELIST.Z26", 2);
  ASSERT_TRUE(f.found);
  EXPECT_EQ(f.description, "Weekly nodelist\n");
  EXPECT_FALSE(Find("NODELIST.Z26", 1).found);
  screen = Run("E" "X.ZIP\r" "1\r" "1\r");
  EXPECT_NE(screen.find("File can't be moved to the same area, silly!"), std::string::npos);
}

// For "C" the yes/no answer comes before the name, and with "y" the disk file goes as well. "D"
// sets the date from "01/02/27" to 2027-01-02. The space after the "G" pattern is one more key the
// listing takes. Both README.TXT entries match it, so both descriptions appear.
TEST_F(FileEditorTest, DeleteTouchAndSearch) {
  std::string screen = Run("C" "y" "zulu.txt\r" "1\r");
  EXPECT_NE(screen.find("File \"zulu.txt\" Deleted!"), std::string::npos);
  EXPECT_FALSE(Find("zulu.txt", 1).found);
  EXPECT_FALSE(plat::FileExists(sample.paths[0] + "/zulu.txt"));
  screen = Run("C" "n" "nothing.txt\r" "1\r");
  EXPECT_NE(screen.find("File \"nothing.txt\" in area #1 not found!  Delete Failed!"), std::string::npos);

  Run("D" "NODELIST.Z26\r" "1\r" "01/02/27\r");
  EXPECT_EQ(Find("NODELIST.Z26", 1).date, FileDateMake(2027, 1, 2));

  screen = Run("G" "read*.*\r" " ");
  EXPECT_NE(screen.find("README.TXT"), std::string::npos);
  EXPECT_NE(screen.find("Read me first"), std::string::npos);
  EXPECT_NE(screen.find("Far area"), std::string::npos);
  screen = Run("G" "*.ZIQ\r");
  EXPECT_NE(screen.find("No matching files found!"), std::string::npos);
}

// "1001-1000,2" is a descending range plus a single area, and all three areas are emptied while
// area 1 stays. "n" leaves the disk files, and "y" removes them too.
TEST_F(FileEditorTest, DeleteAreasByList) {
  Run("B" "n" "1001-1000,2\r");
  EXPECT_FALSE(Find("ALPHA.ZIP", 1000).found);
  EXPECT_FALSE(Find("0README.TXT", 1000).found);
  EXPECT_FALSE(Find("NEXT.ZIP", 1001).found);
  EXPECT_FALSE(Find("FUTURE.ZIP", 2).found);
  EXPECT_TRUE(Find("README.TXT", 1).found);
  // Every file of a larger area goes, the same name elsewhere stays.
  Run("B" "y" "1\r");
  for (const char* name : {"README.TXT", "NODELIST.Z26", "a_long_file_name_number_1.zip", "zulu.txt"})
    EXPECT_FALSE(Find(name, 1).found) << name;
  EXPECT_FALSE(plat::FileExists(sample.paths[0] + "/NODELIST.Z26"));
  EXPECT_TRUE(Find("README.TXT", 10000).found);
  EXPECT_TRUE(plat::FileExists(sample.paths[2] + "/ALPHA.ZIP"));  // "n": the files stay on disk
}

// Area 7 exists only in the config, with its own download folder. Moving area 1000 into it carries
// both the records and the disk files into that folder.
TEST_F(FileEditorTest, MoveAreasIntoDownloadPaths) {
  FileAreaRecord a;
  a.number = 7;
  a.downloadPath = bbs / "Area7";
  ASSERT_EQ(plat::MakeDirectories(a.downloadPath), 0);
  config.fileAreas.push_back(a);
  Run("F" "d" "1000-7\r");
  const Found f = Find("ALPHA.ZIP", 7);
  ASSERT_TRUE(f.found);
  EXPECT_TRUE(plat::FileExists(a.downloadPath + "/ALPHA.ZIP"));
  EXPECT_FALSE(plat::FileExists(sample.paths[2] + "/ALPHA.ZIP"));
  EXPECT_TRUE(Find("0README.TXT", 7).found);
}

// "READ*" misses "READ.ME", so the star does not cross the dot, while "*.*" matches a name without
// one. "?EAD*.*" matching "read.me" shows the match ignores case. An empty pattern or an empty
// name never matches.
TEST(WildMatch, Patterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"READ*", "README", true},     {"READ*", "READ.ME", false},   {"READ*.*", "READ.ME", true},
      {"READ*.*", "README.TXT", true}, {"*.ZIP", "ALPHA.ZIP", true}, {"*.ZIP", "ALPHA.TXT", false},
      {"*.*", "README", true},       {"?EAD*", "read.me", false},   {"?EAD*.*", "read.me", true},
      {"R?", "R.", false},           {"", "X", false},              {"X", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kandrel::WildMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

// ---- the description editor ----

struct EditResult {
  // Per the cases, 0 when the text was saved and 1 when editing was aborted, with the text left as
  // loaded.
  int rc;
  std::string text;
};

// Edits a copy under the title "FILE.ZIP"; the copy comes back with what the editor left in it.
EditResult Edit(const std::string& text, const std::string& keys) {
  TestConsole t;
  t.keys.Add(keys);
  std::string out = text;
  const int rc = kandrel::TextEditor(t.con, "FILE.ZIP", out);
  return {rc, out};
}

// Cases traced: Ctrl-P moves to the line's end before Delete joins; Ctrl-F moves to the next
// word's start; four Rights past "ab" put "c" after two padding spaces; Tab inserts four spaces.
TEST(DescriptionEditor, KeyScripts) {
  const std::string ctrlZ = "\x1a";
  struct Case {
    const char* what;
    std::string text, keys;
    int rc;
    std::string result;
  } cases[] = {
      {"save unchanged", "one\ntwo\n", ctrlZ, 0, "one\ntwo\n"},
      {"escape then A aborts", "one\n", "xyz" + kEsc + "A", 1, "one\n"},
      {"escape then S saves", "one\n", "x" + kEsc + "s", 0, "xone\n"},
      {"enter splits a line", "onetwo\n", Repeat(kRight, 3) + "\r" + ctrlZ, 0, "one\ntwo\n"},
      {"backspace at column 1 joins", "one\ntwo\n", kDown + "\b" + ctrlZ, 0, "onetwo\n"},
      {"delete at end joins the next", "one\ntwo\n", "\x10" + kDel + ctrlZ, 0, "onetwo\n"},
      {"ctrl-y deletes the line", "one\ntwo\n", "\x19" + ctrlZ, 0, "two\n"},
      {"overwrite mode", "abc\n", kIns + "XY" + ctrlZ, 0, "XYc\n"},
      {"typing past the end pads", "ab\n", Repeat(kRight, 4) + "c" + ctrlZ, 0, "ab  c\n"},
      {"last line empty gives two LF", "a\n\n", ctrlZ, 0, "a\n\n"},
      {"tab in insert mode", "x\n", "\t" + ctrlZ, 0, "    x\n"},
      {"word right then type", "one two\n", "\x06" "_" + ctrlZ, 0, "one _two\n"},
  };
  for (const Case& c : cases) {
    const EditResult r = Edit(c.text, c.keys);
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_EQ(r.text, c.result) << c.what;
  }
}

// Thirty "wordN " runs exceed one line. Rejoining the lines must give the typed text exactly, so
// wrapping moves spaces but never drops them.
TEST(DescriptionEditor, LongParagraphWrapsAtSeparatorsWithoutLosingText) {
  std::string typed;
  for (int i = 0; i < 30; ++i) typed += "word" + std::to_string(i) + " ";
  const EditResult r = Edit("", typed + "\x1a");
  std::string joined;
  size_t start = 0;
  while (start < r.text.size()) {
    const size_t end = r.text.find('\n', start);
    const std::string line = r.text.substr(start, end - start);
    EXPECT_LE(line.size(), 80u);
    joined += line;
    start = end + 1;
  }
  EXPECT_EQ(joined, typed);
  EXPECT_GE(std::count(r.text.begin(), r.text.end(), '\n'), 2);
  // A run without separators is broken, never cut.
  const std::string run(100, 'x');
  const EditResult cut = Edit("", run + "\x1a");
  EXPECT_EQ(std::count(cut.text.begin(), cut.text.end(), 'x'), 100);
}

// 45 lines is more than a screen holds, and all must come back. fullLast keeps 49 "l" lines and
// ends with 79 z's. Forty-nine Downs and Ctrl-P put the cursor after them, and "Q" would need a
// 51st line, so it is refused.
TEST(DescriptionEditor, EveryLoadedLineIsKept) {
  std::string many;
  for (int i = 1; i <= 45; ++i) many += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(Edit(many, "\x1a").text, many);
  // A stored line longer than the screen is wrapped, not cut.
  const std::string longLine = std::string(100, 'y') + "\n";
  const EditResult r = Edit(longLine, "\x1a");
  EXPECT_EQ(std::count(r.text.begin(), r.text.end(), 'y'), 100);
  // With the text full, Enter adds no line and typing that would need one
  // is refused instead of cutting.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "l\n";
  EXPECT_EQ(Edit(fifty, "\r\x1a").text, fifty);
  std::string fullLast = fifty.substr(0, fifty.size() - 2) + std::string(79, 'z') + "\n";
  const EditResult refused = Edit(fullLast, Repeat(kDown, 49) + "\x10" + "Q\x1a");
  EXPECT_EQ(refused.text, fullLast);
}

}  // namespace

namespace {

// Uses its own empty BbsDir, so no base exists. "n" declines creating one and nothing is made. "Y"
// creates the base, whose data file then exists, and opens the menu.
TEST(FileEditorStart, MissingBaseIsCreatedOnlyWhenAsked) {
  BbsDir bbs;
  kandrel::EditorConfig config;
  kandrel::FileEditorMemory memory;
  {
    TestConsole t;
    t.keys.Add("n");
    kandrel::FileBaseEditor(t.con, config, memory);
    EXPECT_NE(t.screen.TakeCaptured().find("Unable to open file system! Error code"), std::string::npos);
    EXPECT_FALSE(plat::DirectoryExists(bbs / "Files"));
  }
  TestConsole t;
  t.keys.Add("Y" + kEsc);
  kandrel::FileBaseEditor(t.con, config, memory);
  EXPECT_NE(t.screen.TakeCaptured().find("File System Editor"), std::string::npos);
  EXPECT_TRUE(plat::FileExists(bbs / "Files/File.Data"));
}

}  // namespace
