// What the three tools share: whole-path matching, the header parser, the
// path records, and the file operations on directory descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ToolTestSupport.h"
#include "filebase/Brell.h"
#include "filebase/FbTools.h"

namespace {

using namespace tooltest;

// Paths match when they differ only in letter case, in which separator is used, or in trailing
// separators; a path never matches a longer or shorter path that shares its start, and a lone
// backslash matches a lone slash.
TEST(FbToolsPaths, MatchedWholeCaseBlindNeverByPrefix) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"D:\\Files\\Games\\", "d:/files/games", true},
      {"/bbs/dl/Games", "/BBS/DL/GAMES///", true},
      {"/bbs/dl/Games", "/bbs/dl/Games/Old", false},
      {"/bbs/dl/Games/Old", "/bbs/dl/Games", false},
      {"/bbs/dl/Game", "/bbs/dl/Games", false},
      {"\\", "/", true},
  };
  for (const auto& [a, b, same] : cases) EXPECT_EQ(fbtools::SamePath(a, b), same) << a << " ~ " << b;
}

// A header line starts with ';'. Spaces around the name are trimmed. The last word becomes the
// area only when it is a number, clamped to UINT32_MAX on overflow. Otherwise the whole text is
// the name and the area is 0.
TEST(FbToolsHeaders, AreaIsTheLastWord) {
  const std::tuple<const char*, bool, const char*, uint32_t> cases[] = {
      {";README.TXT 12", true, "README.TXT", 12},
      {";  My File Name.zip   3  ", true, "My File Name.zip", 3},
      {";LONELY.ZIP", true, "LONELY.ZIP", 0},
      {";two words", true, "two words", 0},
      {";A.ZIP 99999999999", true, "A.ZIP", UINT32_MAX},
      {":DEAD.ZIP 1", false, "", 0},
      {"text", false, "", 0},
      {";", true, "", 0},
  };
  for (const auto& [line, header, name, area] : cases) {
    std::string n;
    // Starting at 7 shows that the parser writes 0 for a header without a number, rather than
    // leaving the area unchanged.
    uint32_t a = 7;
    ASSERT_EQ(fbtools::ParseDescriptionHeader(line, &n, &a), header) << line;
    // For a line that is not a header, the name and area outputs are not checked.
    if (!header) continue;
    EXPECT_EQ(n, name) << line;
    EXPECT_EQ(a, area) << line;
  }
}

// Storable names are 1 to 30 characters long. They may not be "." or "..", hold a separator, colon
// or tab, or start or end with a space.
TEST(FbToolsNames, StorableNames) {
  for (const char* ok : {"README.TXT", "my file.zip", "a", "123456789012345678901234567890"})
    EXPECT_TRUE(fbtools::IsStorableName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "../x", "a\\b", " lead", "trail ", "c:x", "1234567890123456789012345678901",
                          "tab\tin"})
    EXPECT_FALSE(fbtools::IsStorableName(bad)) << bad;
}

TEST(FbToolsDates, FileDateAndMidnightAgree) {
  struct tm t {};
  t.tm_year = 130;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 15;
  // With tm_isdst at -1, mktime works out daylight saving itself, so 15:00 stays 15:00 local time.
  t.tm_isdst = -1;
  const time_t when = mktime(&t);
  const uint16_t d = fbtools::FileDateOf(when);
  EXPECT_EQ(d >> 9, 2);  // 2030: 130 modulo 128
  // Midnight of the packed date lies exactly 15 hours before the time, so the date maps back to
  // the same local day.
  EXPECT_EQ(when - fbtools::FileDateMidnight(d), 15 * 3600);
}

class FbToolsDisk : public ToolBbs {};

// The first path gets record 0. The shorter path is not matched by the longer one, so it gets a
// new record 1, and later spellings of either reuse their index.
TEST_F(FbToolsDisk, PathRecordsFoundWholeAndAppended) {
  ASSERT_EQ(plat::MakeDirectories("Files"), 0);
  FileBaseHandle* h = nullptr;
  ASSERT_EQ(ZARNOPEN("Files", &h, 1), 0u);
  std::FILE* out = std::tmpfile();
  EXPECT_EQ(brell::FindOrAddPath(h, "C:\\BBS\\Games\\Old\\", out), 0);
  EXPECT_EQ(brell::FindOrAddPath(h, "C:\\BBS\\Games\\", out), 1);  // not the longer one
  EXPECT_EQ(brell::FindOrAddPath(h, "c:/bbs/games", out), 1);
  EXPECT_EQ(brell::FindOrAddPath(h, "C:\\BBS\\GAMES\\OLD", out), 0);
  // "Gam" is only a prefix of "Games", so it gets a new record 2.
  EXPECT_EQ(brell::FindOrAddPath(h, "C:\\BBS\\Gam\\", out), 2);
  std::fclose(out);
  char text[ZARN_PATH_SIZE];
  ZARNREADFILEPATH(h, 2, text);
  // The record is stored upper-cased with backslashes, whatever the case of the input.
  EXPECT_STREQ(text, "C:\\BBS\\GAM\\");
  ZARNREADFILEPATH(h, 3, text);
  // Reading past the last record gives empty text.
  EXPECT_STREQ(text, "");
  ZARNCLOSE(h);
}

TEST_F(FbToolsDisk, FilesAreReachedOnlyAsPlainNamesWithoutLinks) {
  Write("a/Real.Zip", "real");
  Write("b/Taken.zip", "taken");
  Write("secret", "secret");
  // link.zip is a symlink that leads outside the directory to secret.
  ASSERT_EQ(symlink(Path("secret").c_str(), Path("a/link.zip").c_str()), 0);
  plat::UniqueFd a = fbtools::OpenDirectory(Path("A"));  // resolved case-blind
  plat::UniqueFd b = fbtools::OpenDirectory(Path("b"));
  ASSERT_TRUE(a && b);
  struct stat st {};
  EXPECT_EQ(fbtools::FindRegularFile(a.get(), "REAL.ZIP", &st).value_or(""), "Real.Zip");
  // A symlink is not a regular file, so it is not found even though the name exists.
  EXPECT_FALSE(fbtools::FindRegularFile(a.get(), "link.zip", &st));
  EXPECT_FALSE(fbtools::FindEntry(a.get(), "../secret"));
  EXPECT_EQ(fbtools::DeleteRegularFile(a.get(), "link.zip"), ENOENT);
  EXPECT_EQ(fbtools::DeleteRegularFile(a.get(), "../secret"), ENOENT);
  // Neither refused delete touched the link's target.
  EXPECT_EQ(plattest::ReadFile(Path("secret")), "secret");
  EXPECT_EQ(fbtools::MoveRegularFile(a.get(), "link.zip", b.get()).copyError, ENOENT);

  // A move never replaces, and takes the name as it is on disk.
  Write("a/taken.zip", "mine");
  // The case-blind lookup finds a/taken.zip and keeps that on-disk spelling in b, where only
  // Taken.zip exists.
  EXPECT_EQ(fbtools::MoveRegularFile(a.get(), "Taken.zip", b.get()).copyError, 0);  // another case: a free name
  Write("a/Taken.zip", "again");
  EXPECT_EQ(fbtools::MoveRegularFile(a.get(), "Taken.zip", b.get()).copyError, EEXIST);
  // The refused move left b's existing file as it was.
  EXPECT_EQ(plattest::ReadFile(Path("b/Taken.zip")), "taken");
  // The lowercase request finds Real.Zip, and the file arrives in b under that on-disk name.
  EXPECT_EQ(fbtools::MoveRegularFile(a.get(), "real.zip", b.get()).copyError, 0);
  EXPECT_EQ(plattest::ReadFile(Path("b/Real.Zip")), "real");

  plat::UniqueFd src(open(Path("secret").c_str(), O_RDONLY | O_CLOEXEC));
  // Copying refuses an existing destination name in the same way a move does.
  EXPECT_EQ(fbtools::CopyIntoDirectory(src.get(), b.get(), "Real.Zip"), EEXIST);
  EXPECT_EQ(fbtools::CopyIntoDirectory(src.get(), b.get(), "copy.zip"), 0);
  EXPECT_EQ(plattest::ReadFile(Path("b/copy.zip")), "secret");
  // No temporary file is left behind.
  EXPECT_EQ(plat::FindFiles(Path("b"), ".*").size(), 0u);
}

}  // namespace

namespace {

// What a killed copy can leave, and what is nobody's leftover.
TEST_F(FbToolsDisk, CopyLeftoversAreTheOnlyFilesRemoved) {
  // A leftover is "." + the exact name + "." + eight lowercase hex digits. Seven or nine digits,
  // uppercase hex, or a different base name keep the file.
  const std::pair<const char*, bool> entries[] = {
      {".NEW01.ZIP.0badc0de", true},   {".NEW01.ZIP.12345678", true}, {"NEW01.ZIP", false},
      {".NEW01.ZIP.0badc0d", false},   {".NEW01.ZIP.0badc0dee", false}, {".NEW01.ZIP.0BADC0DE", false},
      {".NEW01.ZIPX.0badc0de", false}, {".OTHER.ZIP.0badc0de", false},
  };
  for (const auto& [name, gone] : entries) Write(std::string("dl/") + name, "x");
  plat::UniqueFd dir = fbtools::OpenDirectory(Path("dl"));
  ASSERT_TRUE(dir);
  fbtools::RemoveCopyLeftovers(dir.get(), "NEW01.ZIP");
  for (const auto& [name, gone] : entries) {
    struct stat st {};
    // A failed lstat means the file was removed; lstat is used so a link is not followed.
    EXPECT_EQ(lstat(Path(std::string("dl/") + name).c_str(), &st) != 0, gone) << name;
  }
}

}  // namespace
