// The tosser's utility routines and the purge of old group files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BbsFixture.h"
#include "platform/FileLock.h"
#include "tosser/config/Config.h"
#include "tosser/groupmail/GroupFilesPurge.h"
#include "tosser/base/Utility.h"
#include "TestRunStore.h"

using namespace tosser::config;
using namespace tosser::groupmail;
using namespace tosser::run;

namespace {

namespace fs = std::filesystem;

// Fixture for the utility routines; Age sets access and modification time alike.
class UtilityTest : public BbsFixture {
 protected:
  // Sets a file's modification time `seconds` into the past.
  void Age(const std::string& name, long seconds) {
    struct utimbuf t;
    t.actime = t.modtime = std::time(nullptr) - seconds;
    ASSERT_EQ(utime(PathOf(name).c_str(), &t), 0);
  }
};

// Each row runs one trim or path routine, in its std::string or char* form, on a copy of the
// input. PathNormalize turns '/' into '\\' and drops trailing separators, so "/" alone becomes "".
TEST_F(UtilityTest, TrimmingAndPathNormalising) {
  struct Case {
    const char* name;
    // A plain function pointer, filled by lambdas without captures.
    std::string (*run)(std::string);
    std::string in, out;
  } cases[] = {
      {"crlf", [](std::string s) { return StripCrLf(s); }, "text \r\n\n\r", "text "},
      {"leading", [](std::string s) { return StripLeading(s); }, " \t x \t", "x \t"},
      {"leading blanks only", [](std::string s) { return StripLeading(s); }, " \t  ", ""},
      {"trailing", [](std::string s) { return StripTrailing(s); }, " x \t \t", " x"},
      {"path", [](std::string s) { return PathNormalize(s); }, "Mailer/Inbound//", "Mailer\\Inbound"},
      {"path mixed", [](std::string s) { return PathNormalize(s); }, "C:/bbs\\in/\\", "C:\\bbs\\in"},
      {"path root only", [](std::string s) { return PathNormalize(s); }, "/", ""},
      {"char* crlf", [](std::string s) { return std::string(StripCrLf(s.data())); }, "a\r\r\n", "a"},
      {"char* leading", [](std::string s) { return std::string(StripLeading(s.data())); }, "\t\ta b", "a b"},
      {"char* trailing", [](std::string s) { return std::string(StripTrailing(s.data())); }, "a b \t", "a b"},
      {"char* path", [](std::string s) { return std::string(PathNormalize(s.data())); }, "a/b//", "a\\b"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(c.in), c.out) << c.name;
}

// Random texts and patterns from a small alphabet are checked against strcasestr and memmem.
// TextSearch with true must match the case-blind search, and with false the exact one.
TEST_F(UtilityTest, SearchesAgreeWithTheLibrary) {
  std::mt19937 rng(99);
  const std::string alphabet = "aAbB-: ";
  auto random = [&](size_t max) {
    std::string s(rng() % (max + 1), ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int i = 0; i < 10000; ++i) {
    // random(4) can give an empty pattern, so that case is compared against the library as well.
    const std::string text = random(30), pattern = random(4);
    ASSERT_EQ(TextFindNoCase(text.c_str(), pattern.c_str()), strcasestr(text.c_str(), pattern.c_str()))
        << text << " / " << pattern;
    ASSERT_EQ(TextSearch(text.c_str(), pattern.c_str(), true), strcasestr(text.c_str(), pattern.c_str()));
    // memmem returns void*, hence the cast of TextSearch's result to compare the two.
    ASSERT_EQ(static_cast<const void*>(TextSearch(text.c_str(), pattern.c_str(), false)),
              memmem(text.data(), text.size(), pattern.data(), pattern.size()));
  }
}

// Find searches only the first n bytes of the buffer. "DEF" in "ABCDEF" with n 5 ends one byte
// past the window, so it is not found.
TEST_F(UtilityTest, BoyerMooreHorspoolStaysInsideItsWindow) {
  // Texts without a terminating NUL, exactly as long as given, so any read
  // beyond the window is caught.
  auto search = [](const std::string& pattern, const std::string& text, size_t n) -> long {
    // At least one byte, so that buf.get() is a real pointer even for an empty text.
    std::unique_ptr<char[]> buf(new char[text.size() ? text.size() : 1]);
    std::memcpy(buf.get(), text.data(), text.size());
    const BmhPattern bmh(pattern);
    const char* hit = bmh.Find(buf.get(), n);
    return hit ? hit - buf.get() : -1;
  };
  struct Case {
    const char* pattern;
    std::string text;
    size_t n;
    long at;
  } cases[] = {
      {"\001PATH:", "\001SEEN\001PATH: 1/2", 15, 5},
      {"ABCDEFG", "ABCDEF", 6, -1},    // pattern longer than the text
      {"ABCDEF", "ABCDEF", 6, 0},      // the whole text
      {"DEF", "ABCDEF", 5, -1},        // only inside the first n bytes
      {"", "ABC", 3, -1},              // an empty pattern finds nothing
      {"path", "PATH", 4, -1},         // case counts
      {"aab", "aaaab", 5, 2},
      {"\xFF" "x", "ab\xFF" "x", 4, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(search(c.pattern, c.text, c.n), c.at) << c.pattern;

  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    std::string text(rng() % 40, 'a'), pattern(1 + rng() % 5, 'a');
    for (char& ch : text) ch = "ab\x01\xFE"[rng() % 4];
    for (char& ch : pattern) ch = "ab\x01\xFE"[rng() % 4];
    // n may be anything from 0 to the full length, and memmem over the same n bytes gives the
    // expected place.
    const size_t n = text.empty() ? 0 : rng() % (text.size() + 1);
    const void* expect = memmem(text.data(), n, pattern.data(), pattern.size());
    const long at = search(pattern, text, n);
    ASSERT_EQ(at, expect ? static_cast<const char*>(expect) - text.data() : -1) << i;
  }
}

// Two descriptors on one file act as two lock holders; plat::RangeIsLocked asks from b's side what
// a holds.
TEST_F(UtilityTest, RangeLocks) {
  Write("Area.Text", "0123456789");
  const int a = open(PathOf("Area.Text").c_str(), O_RDWR | O_CLOEXEC);
  const int b = open(PathOf("Area.Text").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(FileLockRange(a, 1, 100, 50, 0), 0);
  EXPECT_TRUE(plat::RangeIsLocked(b, 120, 1, plat::LockKind::Shared));
  EXPECT_NE(FileLockRange(b, 3, 120, 10, 20), 0);  // another holder keeps it
  EXPECT_EQ(FileLockRange(a, 2, 100, 50, 0), 0);
  EXPECT_EQ(FileLockRange(b, 3, 120, 10, 0), 0);
  EXPECT_EQ(FileLockRange(a, 3, 120, 10, 0), 0);  // shared beside shared
  EXPECT_EQ(FileLockRange(b, 4, 120, 10, 0), 0);
  // 5 as the second argument gives -1.
  EXPECT_EQ(FileLockRange(a, 5, 0, 1, 0), -1);
  // From the current position: the end of the file the writer is at.
  ASSERT_EQ(lseek(a, 0, SEEK_END), 10);
  // FileLockAtEnd locks from the descriptor's current position, here bytes 10 onward for 65535.
  EXPECT_EQ(FileLockAtEnd(a, 1, 65535), 0);
  EXPECT_TRUE(plat::RangeIsLocked(b, 10, 65535, plat::LockKind::Shared));
  EXPECT_FALSE(plat::RangeIsLocked(b, 0, 10, plat::LockKind::Exclusive));
  EXPECT_EQ(FileLockAtEnd(a, 2, 65535), 0);
  EXPECT_EQ(FileLockAtEnd(a, 3, 1), -1);
  // fdopen on a duplicate, so fclose does not close a.
  std::FILE* f = fdopen(dup(a), "r+");
  ASSERT_NE(f, nullptr);
  std::fseek(f, 4, SEEK_SET);
  // The FILE* form starts at the stream's position, 4, set just above.
  EXPECT_EQ(FileLockAtEnd(f, 1, 2), 0);
  EXPECT_TRUE(plat::RangeIsLocked(b, 4, 2, plat::LockKind::Shared));
  EXPECT_EQ(FileLockAtEnd(f, 2, 2), 0);
  std::fclose(f);
  close(a);
  close(b);
}

// Each row checks the return code and whether exactly one log line, holding the given text, was
// written. A missing source or target counts as done and logs nothing.
TEST_F(UtilityTest, RenameAndDeleteReportWhatHappened) {
  StartLog();
  Write("a.pkt", "A");
  Write("b.pkt", "B");
  fs::create_directory(PathOf("dir"));
  // A folder that cannot be looked into: whether a file is in it is unknown.
  fs::create_directory_symlink("loop", PathOf("loop"));
  struct Case {
    const char* name;
    std::function<int()> op;
    int rc;
    const char* logged;  // null: no line
  } cases[] = {
      {"delete a missing file", [] { return FileDelete("missing.pkt"); }, 0, nullptr},
      {"rename a missing source", [] { return FileRename("gone.pkt", "new.pkt"); }, 0, nullptr},
      {"rename into a missing directory", [] { return FileRename("a.pkt", "nodir/a.pkt"); }, -1,
       "Couldn't rename a.pkt to nodir/a.pkt -- RetCode = 2"},
      {"rename onto an existing file", [] { return FileRename("a.pkt", "B.PKT"); }, -1,
       "Couldn't rename a.pkt to B.PKT -- RetCode = 17"},
      {"delete a directory", [] { return FileDelete("dir"); }, -1, "Couldn't unlink dir -- errno = 21"},
      {"rename case-blind", [] { return FileRename("A.PKT", "c.pkt"); }, 0, nullptr},
      {"delete case-blind", [] { return FileDelete("C.Pkt"); }, 0, nullptr},
      {"delete where the look fails", [] { return FileDelete("LOOP/a.pkt"); }, -1,
       "Couldn't unlink LOOP/a.pkt -- errno = 40"},
      {"rename where the look fails", [] { return FileRename("LOOP/a.pkt", "d.pkt"); }, -1,
       "Couldn't rename LOOP/a.pkt to d.pkt -- RetCode = 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting lines before and after shows whether this one operation wrote nothing or exactly
    // one line.
    const size_t before = Log().size();
    EXPECT_EQ(c.op(), c.rc);
    const auto log = Log();
    if (c.logged) {
      ASSERT_EQ(log.size(), before + 1);
      EXPECT_NE(log.back().find(c.logged), std::string::npos) << log.back();
    } else {
      EXPECT_EQ(log.size(), before);
    }
  }
  // a.pkt was renamed case-blind to c.pkt, which was then deleted; b.pkt kept its content because
  // the rename onto B.PKT was refused.
  EXPECT_FALSE(Exists("a.pkt"));
  EXPECT_FALSE(Exists("c.pkt"));
  EXPECT_EQ(Read("b.pkt"), "B");
}

// FilesDelete takes backslash paths and case-blind wildcards, and an empty pattern gives -1.
// FileHasData gives 1 only for a non-empty file, or a pattern matching one; an empty file, a
// missing name or a directory gives 0.
TEST_F(UtilityTest, FilesAndDirectories) {
  fs::create_directory(PathOf("Out"));
  Write("Out/one.tmp", "x");
  Write("Out/TWO.TMP", "");
  Write("Out/keep.pkt", "x");
  EXPECT_EQ(FilesDelete("out\\*.tmp"), 0);
  EXPECT_FALSE(Exists("Out/one.tmp"));
  EXPECT_FALSE(Exists("Out/TWO.TMP"));
  EXPECT_TRUE(Exists("Out/keep.pkt"));
  EXPECT_EQ(FilesDelete(""), -1);

  Write("Empty.Log", "");
  Write("Full.Log", "1\r\n");
  EXPECT_EQ(FileHasData("full.log"), 1);
  EXPECT_EQ(FileHasData("Empty.Log"), 0);
  EXPECT_EQ(FileHasData("Missing.Log"), 0);
  EXPECT_EQ(FileHasData("Out"), 0);
  EXPECT_EQ(FileHasData("out\\*.PKT"), 1);
  EXPECT_EQ(FileHasData("*.none"), 0);

  const int fd = open(PathOf("Full.Log").c_str(), O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 0);
  // NoInherit sets FD_CLOEXEC on the descriptor, checked through fcntl.
  EXPECT_EQ(NoInherit(fd), 0);
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
  StartLog();
  // On a bad descriptor it returns EBADF and writes a line to the log.
  EXPECT_EQ(NoInherit(-1), EBADF);
  EXPECT_TRUE(Logged("QueryFS Error 9"));
}

// SetAsideName replaces the extension. When that name exists under any case it appends .1, .2 and
// so on; a dot in a directory name is no extension, so "in.d/c" becomes "in.d/c.ERR".
TEST_F(UtilityTest, SetAsideNamesNeverNameAFileThatIsThere) {
  Write("in/a.pkt", "packet");
  Write("in/b.pkt", "packet");
  Write("in/b.bad", "taken");  // taken whatever the case
  Write("in/c", "packet");
  struct Case {
    const char* path;
    const char* extension;
    const char* name;
  } const cases[] = {
      {"in/a.pkt", "BAD", "in/a.BAD"},
      {"in/b.pkt", "BAD", "in/b.BAD.1"},
      {"in/c", "ERR", "in/c.ERR"},
      {"in.d/c", "ERR", "in.d/c.ERR"},
  };
  for (const Case& c : cases) EXPECT_EQ(SetAsideName(c.path, c.extension), c.name) << c.path;

  // SetAside renames the file to that name and returns the name.
  EXPECT_EQ(SetAside("in/a.pkt", "BAD"), "in/a.BAD");
  EXPECT_EQ(Read("in/a.BAD"), "packet");
  EXPECT_FALSE(Exists("in/a.pkt"));

  // With all 1,000 names taken there is none: the file keeps its name and
  // every file that was there stays as it was.
  std::vector<std::string> taken{"in/b.bad"};
  for (int n = 1; n < 1000; ++n) {
    taken.push_back("in/b.BAD." + std::to_string(n));
    Write(taken.back(), "taken");
  }
  EXPECT_EQ(SetAsideName("in/b.pkt", "BAD"), "");
  StartLog();
  EXPECT_EQ(SetAside("in/b.pkt", "BAD"), "");
  EXPECT_TRUE(Logged("No free name to set in/b.pkt aside as *.BAD; it keeps its name"));
  EXPECT_EQ(Read("in/b.pkt"), "packet");
  for (const std::string& t : taken) ASSERT_EQ(Read(t), "taken") << t;
}

// -1 for each extension in the first list, 0 for each in the second, including the empty one and
// ones a character shorter or longer than "PKT".
TEST_F(UtilityTest, OrdinaryExtensions) {
  for (const char* ext : {"PKT", "pkt", "Zip", "!", "c", "BAK", "DB", "MSG"}) EXPECT_EQ(OrdinaryExtension(ext), -1) << ext;
  for (const char* ext : {"001", "MO1", "", "PK", "PKTX", "CC"}) EXPECT_EQ(OrdinaryExtension(ext), 0) << ext;
}

// Old files of each group in the group output folder are deleted after its keep days, counted in
// units of kUnit seconds. For G3, which keeps 1 unit, a file aged 2 units plus an hour goes and
// one aged an hour stays.
TEST_F(UtilityTest, GroupFilesPurgeHonoursKeepDaysPerGroup) {
  constexpr long kUnit = 84000;  // the purge's day
  TosserConfig& cfg = TestRunStore().cfg;
  cfg.groupOut = "Groups\\Out";
  // Turns the backslash path set above into the form the purge opens.
  ConfigPathsConvert(cfg);  // as the load does
  fs::create_directories(PathOf("Groups/Out"));
  auto group = [&cfg](const char* id, int32_t keep) {
    auto g = std::make_unique<GroupArea>();
    g->id = id;
    g->keepDays = keep;
    cfg.groups.push_back(std::move(g));
  };
  group("G1", 3);
  // Keep days 0: none of G2's files are deleted, whatever their age.
  group("G2", 0);
  group("G3", 1);
  struct File {
    const char* name;
    long age;
    bool kept;
  } files[] = {
      {"G1.001", 5 * kUnit, false},  // older than three units
      {"G1.002", 0, true},
      {"G1.PKT", 50 * kUnit, true},  // ordinary extension
      {"g1.mo1", 5 * kUnit, false},  // names compare without regard to case
      {"G1", 50 * kUnit, true},      // no extension
      {"G2.001", 50 * kUnit, true},  // keep days 0
      {"G3.001", 2 * kUnit + 3600, false},
      {"G3.002", 3600, true},
      {"G10.001", 50 * kUnit, true},  // another group's files
  };
  for (const File& f : files) {
    Write(std::string("Groups/Out/") + f.name, "bundle");
    Age(std::string("Groups/Out/") + f.name, f.age);
  }
  GroupFilesPurge(TestRunStore().Context());
  // G10.001 is kept even though it starts with "G1", so a file's group must match whole.
  for (const File& f : files) EXPECT_EQ(Exists(std::string("Groups/Out/") + f.name), f.kept) << f.name;
}

}  // namespace
