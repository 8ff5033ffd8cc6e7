/*
 * Tests the path layer that turns backslash and drive-letter paths into Linux paths and finds
 * files case-blind on a case-sensitive file system. Pure string helpers are checked against tables
 * of inputs and expected results. The PathFs fixture builds Mail/Inbound/Test.PKT in a fresh
 * TempDir so the file functions can be checked against a known tree. Those functions cover
 * resolving each component whatever its case, size queries, listing, making folders, no-replace
 * renames, copies and whole-file replacement. Results of the placing functions are compared with
 * plattest::kPlaced or NotPlaced(errno).
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/TempDir.h"
#include "platform/Path.h"
#include "support/PlaceResult.h"

namespace {

using plattest::ReadFile;
using plattest::TempDir;
using plattest::WriteFile;

// A letter-and-colon prefix is dropped and reported through dropped, and backslashes become
// slashes. "1:" is not a letter, so it stays. A bare "C:" leaves an empty string.
TEST(Path, NormalizeTurnsSystemPathsIntoLinuxPaths) {
  struct Case {
    const char* raw;
    const char* want;
    bool drive;
  };
  const Case cases[] = {
      {"C:\\Mail\\In", "/Mail/In", true},
      {"Mail\\In", "Mail/In", false},
      {"d:Outbound", "Outbound", true},
      {"/already/linux", "/already/linux", false},
      {"C:", "", true},
      {"1:\\x", "1:/x", false},  // not a drive letter
      {"", "", false},
      {"Files\\", "Files/", false},
  };
  for (const auto& c : cases) {
    // dropped is seeded with the opposite of the expected value, so the check proves NormalizePath
    // writes it in each case.
    bool dropped = !c.drive;
    EXPECT_EQ(plat::NormalizePath(c.raw, &dropped), c.want) << c.raw;
    EXPECT_EQ(dropped, c.drive) << c.raw;
  }
}

// Trailing separators on dir (including a backslash) and leading slashes on name collapse to one
// slash. An empty side yields the other side unchanged.
TEST(Path, JoinPutsExactlyOneSlashBetween) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"Mail", "x.pkt", "Mail/x.pkt"},   {"Mail/", "x.pkt", "Mail/x.pkt"}, {"Mail//", "/x.pkt", "Mail/x.pkt"},
      {"/", "etc", "/etc"},              {"", "x", "x"},                   {"Mail", "", "Mail"},
      {"Mail\\", "x", "Mail/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::JoinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

// A plain component is a single name that stays in its folder when joined. It is refused if it is
// empty, ".", "..", contains a slash, backslash or drive prefix, contains NUL, tab or DEL, or is
// longer than 255 bytes. Bytes from 0x80 up pass.
TEST(Path, PlainComponentRefusesEverythingThatLeavesTheFolder) {
  struct Case {
    std::string name;
    bool plain;
  };
  const Case cases[] = {
      {"00000001.PKT", true},
      {"ACMsg.2.5020.1.0.fidonet", true},
      {"name with blanks", true},
      {"\xC4\xCD box", true},  // code page 437 bytes are ordinary characters
      {"", false},
      {".", false},
      {"..", false},
      {"../etc", false},
      {"a/b", false},
      {"a\\b", false},
      {"C:x", false},
      {std::string("a\0b", 3), false},
      {"tab\there", false},
      {"del\x7F", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::IsPlainComponent(c.name), c.plain) << c.name;
}

// Letters match regardless of case, and the whole name must match. "?" takes exactly one
// character. A trailing ".*" also matches a name with no dot ("README", "echo"), but not "echoes".
// The last case, many stars against forty a's with no b, makes a naive backtracking matcher take
// exponential time.
TEST(Path, WildcardsMatchCaseBlind) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"*.PKT", "00ab12cd.pkt", true},
      {"*.PKT", "00ab12cd.pkt.bak", false},
      {"*.pkt", "PKT", false},
      {"????????.PKT", "0000ABCD.PKT", true},
      {"????????.PKT", "000ABCD.PKT", false},
      {"*.*", "README", true},
      {"*.*", "a.b.c", true},
      {"ECHO.*", "echo", true},
      {"ECHO.*", "echoes", false},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"*.MO?", "a.mo0", true},
      {"*.MO?", "a.mo", false},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " ~ " << c.name;
}

class PathFs : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts from Mail/Inbound/Test.PKT holding "packet" (6
  // bytes).
  void SetUp() override {
    std::filesystem::create_directories(dir / "Mail/Inbound");
    WriteFile(dir / "Mail/Inbound/Test.PKT", "packet");
  }
  TempDir dir;
};

// file is the only path that yields a RegularFileSize (6, the length of "packet"); the link, the
// folder and the missing path yield nothing.
TEST_F(PathFs, FileSizesEachKeepTheirRule) {
  const std::string file = dir / "Mail/Inbound/Test.PKT";
  const std::string link = dir / "Mail/link.pkt";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  // Regular files only, never through a link.
  EXPECT_EQ(plat::RegularFileSize(file), 6u);
  EXPECT_FALSE(plat::RegularFileSize(link));
  EXPECT_FALSE(plat::RegularFileSize(dir / "Mail"));
  EXPECT_FALSE(plat::RegularFileSize(dir / "Mail/none"));
  // Whatever the path names, links followed.
  EXPECT_EQ(plat::PathSize(link), 6u);
  // PathSize accepts a directory; only its presence is checked, not its value.
  EXPECT_TRUE(plat::PathSize(dir / "Mail"));
  EXPECT_FALSE(plat::PathSize(dir / "Mail/none"));
  // An invalid descriptor yields no size.
  EXPECT_FALSE(plat::OpenFileSize(-1));
}

// A trailing slash gives an empty base and is stripped from the dir. A bare name's dir is ".", and
// "/c" has dir "/".
TEST(Path, BaseAndDirNames) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
  };
  const Case cases[] = {{"/a/b/c.pkt", "c.pkt", "/a/b"}, {"c.pkt", "c.pkt", "."}, {"/c", "c", "/"}, {"a/b/", "", "a/b"}};
  for (const auto& c : cases) {
    EXPECT_EQ(plat::BaseName(c.path), c.base) << c.path;
    EXPECT_EQ(plat::DirName(c.path), c.dir) << c.path;
  }
}

// Each component is matched against its folder's entries regardless of case, and backslashes count
// as separators. A trailing slash is dropped. A missing component, a path that continues through a
// file, or an empty path yields nothing.
TEST_F(PathFs, ResolveExistingFindsEachComponentCaseBlind) {
  EXPECT_EQ(plat::ResolveExisting(dir / "mail\\INBOUND\\test.pkt"), dir / "Mail/Inbound/Test.PKT");
  EXPECT_EQ(plat::ResolveExisting(dir / "Mail/Inbound/Test.PKT"), dir / "Mail/Inbound/Test.PKT");
  EXPECT_EQ(plat::ResolveExisting(dir / "MAIL/inbound/"), dir / "Mail/Inbound");
  EXPECT_FALSE(plat::ResolveExisting(dir / "mail/outbound/test.pkt"));
  EXPECT_FALSE(plat::ResolveExisting(dir / "mail/inbound/test.pkt/x"));
  EXPECT_FALSE(plat::ResolveExisting(""));
}

// When entries differ only in case, an exact match wins. Otherwise the first in byte order wins:
// "ABC" before "abc", since 'A' is 0x41 and 'a' is 0x61.
TEST_F(PathFs, ResolvePrefersTheExactNameThenTheFirstInNameOrder) {
  WriteFile(dir / "abc", "lower");
  WriteFile(dir / "ABC", "upper");
  EXPECT_EQ(plat::ResolveExisting(dir / "abc"), dir / "abc");
  EXPECT_EQ(plat::ResolveExisting(dir / "ABC"), dir / "ABC");
  EXPECT_EQ(plat::ResolveExisting(dir / "Abc"), dir / "ABC");  // 'A' sorts before 'a'
}

// Existing components take their case on disk, and the missing tail keeps its case as written. The
// result is only a path; nothing is created.
TEST_F(PathFs, ResolveForCreateKeepsNewNamesAsWritten) {
  // An existing entry of another case is reused, so no second file appears.
  EXPECT_EQ(plat::ResolveForCreate(dir / "MAIL/inbound/TEST.pkt"), dir / "Mail/Inbound/Test.PKT");
  EXPECT_EQ(plat::ResolveForCreate(dir / "mail/inbound/TollMr.Pse"), dir / "Mail/Inbound/TollMr.Pse");
  EXPECT_EQ(plat::ResolveForCreate(dir / "mail/New/Sub/X.y"), dir / "Mail/New/Sub/X.y");
}

// By default only regular files are listed, so the folder Dir.PKT and the symlink link.pkt are
// left out. Results sort in byte order, upper case first, and the folder itself is found
// case-blind. A missing folder or an empty pattern gives an empty list.
TEST_F(PathFs, FindFilesListsMatchingRegularFilesInNameOrder) {
  const std::string in = dir / "Mail/Inbound";
  WriteFile(in + "/b.pkt", "");
  WriteFile(in + "/A.PKT", "");
  WriteFile(in + "/notes.txt", "");
  std::filesystem::create_directory(in + "/Dir.PKT");
  ASSERT_EQ(symlink("A.PKT", (in + "/link.pkt").c_str()), 0);
  using V = std::vector<std::string>;
  EXPECT_EQ(plat::FindFiles(in, "*.pkt"), (V{"A.PKT", "Test.PKT", "b.pkt"}));
  EXPECT_EQ(plat::FindFiles(dir / "MAIL/INBOUND", "*.PKT"), (V{"A.PKT", "Test.PKT", "b.pkt"}));
  EXPECT_EQ(plat::FindFiles(in, "*.pkt", plat::FindKind::Directories), (V{"Dir.PKT"}));
  EXPECT_EQ(plat::FindFiles(in, "*.pkt", plat::FindKind::Both), (V{"A.PKT", "Dir.PKT", "Test.PKT", "b.pkt"}));
  EXPECT_TRUE(plat::FindFiles(dir / "missing", "*").empty());
  EXPECT_TRUE(plat::FindFiles(in, "").empty());
}

// Both checks resolve case-blind and tell a file from a folder.
TEST_F(PathFs, ExistenceTestsTellFilesFromDirectories) {
  EXPECT_TRUE(plat::FileExists(dir / "mail/inbound/test.pkt"));
  EXPECT_FALSE(plat::FileExists(dir / "mail/inbound"));
  EXPECT_TRUE(plat::DirectoryExists(dir / "MAIL/INBOUND"));
  EXPECT_FALSE(plat::DirectoryExists(dir / "mail/inbound/test.pkt"));
  EXPECT_FALSE(plat::FileExists(dir / "nothing"));
}

// "MAIL" reuses the existing Mail instead of making a second folder. The mode check ignores the
// group and other write bits. The result is 0 on success, including when every folder already
// exists, and the errno value ENOTDIR when a component is a file.
TEST_F(PathFs, MakeDirectoriesReusesExistingFoldersOfAnotherCase) {
  EXPECT_EQ(plat::MakeDirectories(dir / "MAIL/Outbound/Deep", 0750), 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Mail/Outbound/Deep"));
  EXPECT_FALSE(std::filesystem::exists(dir / "MAIL"));
  struct stat st;
  ASSERT_EQ(stat((dir / "Mail/Outbound/Deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0750u & ~0022u);
  EXPECT_EQ(plat::MakeDirectories(dir / "Mail/Outbound"), 0);  // already there
  EXPECT_EQ(plat::MakeDirectories(dir / "Mail/Inbound/Test.PKT/sub"), ENOTDIR);
}

// A target that exists under any case gives EEXIST and leaves both files as they were. The source
// is also resolved case-blind ("OLD.PKT"). A missing source gives ENOENT.
TEST_F(PathFs, RenameNeverReplacesAnExistingFile) {
  WriteFile(dir / "old.pkt", "new data");
  EXPECT_EQ(plat::RenameNoReplace(dir / "old.pkt", dir / "Mail/Inbound/Test.PKT"), EEXIST);
  EXPECT_EQ(plat::RenameNoReplace(dir / "old.pkt", dir / "mail/inbound/TEST.pkt"), EEXIST);
  EXPECT_EQ(ReadFile(dir / "Mail/Inbound/Test.PKT"), "packet");
  EXPECT_EQ(ReadFile(dir / "old.pkt"), "new data");

  EXPECT_EQ(plat::RenameNoReplace(dir / "OLD.PKT", dir / "mail/inbound/Moved.pkt"), 0);
  EXPECT_EQ(ReadFile(dir / "Mail/Inbound/Moved.pkt"), "new data");
  EXPECT_FALSE(std::filesystem::exists(dir / "old.pkt"));
  EXPECT_EQ(plat::RenameNoReplace(dir / "old.pkt", dir / "x"), ENOENT);
}

// A new name that differs only in case resolves to the source itself, so the rename is allowed and
// leaves one entry. Renaming a file to exactly its own name returns 0.
TEST_F(PathFs, RenameCanChangeTheCaseOfAName) {
  EXPECT_EQ(plat::RenameNoReplace(dir / "Mail/Inbound/Test.PKT", dir / "Mail/Inbound/TEST.PKT"), 0);
  EXPECT_EQ(plat::FindFiles(dir / "Mail/Inbound", "*"), std::vector<std::string>{"TEST.PKT"});
  EXPECT_EQ(plat::RenameNoReplace(dir / "Mail/Inbound/TEST.PKT", dir / "Mail/Inbound/TEST.PKT"), 0);
  EXPECT_EQ(ReadFile(dir / "Mail/Inbound/TEST.PKT"), "packet");
}

// Runs only when /dev/shm is writable and on another device, where rename(2) fails with EXDEV and
// the copy route is taken. The 0640 mode must carry over, and EEXIST is reported before anything
// is copied.
TEST_F(PathFs, RenameAcrossFileSystemsCopiesThenRemovesTheSource) {
  struct stat a, b;
  if (stat("/dev/shm", &b) != 0 || access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  ASSERT_EQ(stat(dir.path().c_str(), &a), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  TempDir other("/dev/shm");
  WriteFile(other / "bundle.mo0", std::string(200000, 'z'));
  ASSERT_EQ(chmod((other / "bundle.mo0").c_str(), 0640), 0);
  WriteFile(dir / "taken", "keep");
  EXPECT_EQ(plat::RenameNoReplace(other / "bundle.mo0", dir / "taken"), EEXIST);
  EXPECT_TRUE(std::filesystem::exists(other / "bundle.mo0"));

  EXPECT_EQ(plat::RenameNoReplace(other / "bundle.mo0", dir / "bundle.mo0"), 0);
  EXPECT_FALSE(std::filesystem::exists(other / "bundle.mo0"));
  EXPECT_EQ(ReadFile(dir / "bundle.mo0"), std::string(200000, 'z'));
  struct stat st;
  ASSERT_EQ(stat((dir / "bundle.mo0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No temporary copy is left beside it.
  EXPECT_EQ(plat::FindFiles(dir.path(), "*"), (std::vector<std::string>{"bundle.mo0", "taken"}));
}

// The modification time is set to 1000000000 seconds past file_time_type's epoch and must be
// copied exactly. With replace set, the copy lands in the existing copy.pkt rather than a new
// COPY.PKT. A missing source gives ENOENT and a directory source gives EISDIR. The final listing
// shows no leftover temporary file.
TEST_F(PathFs, CopyKeepsContentAndTimeAndHonoursReplace) {
  const std::string src = dir / "Mail/Inbound/Test.PKT";
  const auto old = std::filesystem::file_time_type(std::chrono::seconds(1000000000));
  std::filesystem::last_write_time(src, old);
  EXPECT_EQ(plat::CopyFile(dir / "mail/inbound/test.pkt", dir / "copy.pkt", false), plattest::kPlaced);
  EXPECT_EQ(ReadFile(dir / "copy.pkt"), "packet");
  EXPECT_EQ(std::filesystem::last_write_time(dir / "copy.pkt"), old);

  WriteFile(dir / "copy.pkt", "other");
  EXPECT_EQ(plat::CopyFile(src, dir / "COPY.PKT", false), plattest::NotPlaced(EEXIST));
  EXPECT_EQ(ReadFile(dir / "copy.pkt"), "other");
  EXPECT_EQ(plat::CopyFile(src, dir / "COPY.PKT", true), plattest::kPlaced);
  EXPECT_EQ(ReadFile(dir / "copy.pkt"), "packet");
  EXPECT_FALSE(std::filesystem::exists(dir / "COPY.PKT"));
  EXPECT_EQ(plat::CopyFile(dir / "missing", dir / "x", true), plattest::NotPlaced(ENOENT));
  EXPECT_EQ(plat::CopyFile(dir / "Mail", dir / "x", true), plattest::NotPlaced(EISDIR));
  EXPECT_EQ(plat::FindFiles(dir.path(), "*"), std::vector<std::string>{"copy.pkt"});
}

// "Areas.Bbs" reaches the existing AREAS.BBS. The contents are replaced while the name and the
// 0600 mode are kept. Empty content still creates the file, and a missing parent folder gives
// ENOENT.
TEST_F(PathFs, WriteReplacingSwapsInTheWholeNewFile) {
  WriteFile(dir / "AREAS.BBS", "old areas\r\n");
  ASSERT_EQ(chmod((dir / "AREAS.BBS").c_str(), 0600), 0);
  EXPECT_EQ(plat::WriteFileReplacing(dir / "Areas.Bbs", "new areas\r\n"), plattest::kPlaced);
  EXPECT_EQ(ReadFile(dir / "AREAS.BBS"), "new areas\r\n");
  EXPECT_EQ(plat::FindFiles(dir.path(), "*"), std::vector<std::string>{"AREAS.BBS"});
  struct stat st;
  ASSERT_EQ(stat((dir / "AREAS.BBS").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(plat::WriteFileReplacing(dir / "Fresh.Lst", ""), plattest::kPlaced);
  EXPECT_TRUE(std::filesystem::exists(dir / "Fresh.Lst"));
  EXPECT_EQ(plat::WriteFileReplacing(dir / "no/such/dir/file", "x"), plattest::NotPlaced(ENOENT));
}

// Both paths resolve case-blind. The new file takes the old one's name on disk and its own name
// disappears. A second commit with the source gone gives ENOENT and leaves the target unchanged.
TEST_F(PathFs, CommitReplacementRenamesAWrittenNewFileIntoPlace) {
  WriteFile(dir / "TollMr.Pse", "old");
  WriteFile(dir / "TollMr.Pse.New", "new");
  EXPECT_EQ(plat::CommitReplacement(dir / "tollmr.pse.new", dir / "TOLLMR.PSE"), plattest::kPlaced);
  EXPECT_EQ(ReadFile(dir / "TollMr.Pse"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "TollMr.Pse.New"));
  EXPECT_EQ(plat::CommitReplacement(dir / "TollMr.Pse.New", dir / "TollMr.Pse"), plattest::NotPlaced(ENOENT));
  EXPECT_EQ(ReadFile(dir / "TollMr.Pse"), "new");
}

}  // namespace
