// The rename helpers under a failed flush: a tracer fails the fsync of the
// target's folder (or of the new file itself), and the helper must say
// which happened: not renamed (the target as it was), or renamed with the
// folder not flushed (the new file in place).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Path.h"
#include "platform/Process.h"
#include "support/TempDir.h"
#include "support/TracedChild.h"

namespace {

using plattest::ReadFile;
using plattest::TempDir;
using plattest::WriteFile;

// The probe's output with fsync failing (EIO) on `failOn`, or nothing
// failed when `failOn` is empty.
std::string ProbeWithFailedFsync(const std::string& failOn, const std::vector<std::string>& args) {
  std::string output;
  plat::ProcessOptions opts;
  opts.onOutputLine = [&output](std::string_view line) { output += std::string(line); };
  std::vector<std::string> argv = {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", failOn.empty() ? "/nowhere" : failOn,
                                   "-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=1+", "/usr/bin/env",
                                   plattest::TracedChildAsanOptions(), PLATFORM_RENAME_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  const plat::ProcessResult r = plat::RunProcess(argv, opts);
  EXPECT_TRUE(r.Ok()) << output;
  return output;
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FolderSync, EachHelperTellsANotFlushedFolderFromANotMadeChange) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/deps.sh)";
  TempDir dir;
  const std::string target = dir / "Areas.Bbs", newFile = dir / "Areas.Bbs.New", src = dir / "Src";
  struct Case {
    const char* what;
    std::string failOn;  // "" nothing, the folder, or a file
    std::vector<std::string> args;
    std::string said;  // the probe's line
    const char* content;  // the target's content after
    std::vector<std::string> names;
  } const cases[] = {
      {"commit", "", {"commit", newFile, target}, "done 0", "new", {"Areas.Bbs", "Src"}},
      {"commit", dir.path(), {"commit", newFile, target}, "notflushed 5", "new", {"Areas.Bbs", "Src"}},
      {"commit", newFile, {"commit", newFile, target}, "notdone 5", "old", {"Areas.Bbs", "Areas.Bbs.New", "Src"}},
      {"write", "", {"write", target, "written"}, "done 0", "written", {"Areas.Bbs", "Src"}},
      {"write", dir.path(), {"write", target, "written"}, "notflushed 5", "written", {"Areas.Bbs", "Src"}},
      {"copy", "", {"copy", src, target, "replace"}, "done 0", "source", {"Areas.Bbs", "Areas.Bbs.New", "Src"}},
      {"copy", dir.path(), {"copy", src, target, "replace"}, "notflushed 5", "source",
       {"Areas.Bbs", "Areas.Bbs.New", "Src"}},
      {"copy", dir.path(), {"copy", src, target, "keep"}, "notdone 17", "old", {"Areas.Bbs", "Areas.Bbs.New", "Src"}},
      {"syncfolder", "", {"syncfolder", target}, "0", "old", {"Areas.Bbs", "Areas.Bbs.New", "Src"}},
      {"syncfolder", dir.path(), {"syncfolder", target}, "5", "old", {"Areas.Bbs", "Areas.Bbs.New", "Src"}},
      {"syncfolder", "", {"syncfolder", dir / "no/such"}, "2", "old", {"Areas.Bbs", "Areas.Bbs.New", "Src"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " with fsync failed on " + (c.failOn.empty() ? "nothing" : c.failOn));
    WriteFile(target, "old");
    WriteFile(newFile, "new");
    WriteFile(src, "source");
    EXPECT_EQ(ProbeWithFailedFsync(c.failOn, c.args), c.said);
    EXPECT_EQ(ReadFile(target), c.content);
    EXPECT_EQ(Names(dir.path()), c.names);
    std::filesystem::remove(newFile);
  }
}

// A move across file systems is a copy, and the source goes only once the
// copy's name is on disk: when the target's folder cannot be flushed the
// copy is taken away again and the source stays (nothing is lost), and the
// caller is told the move was not made.
TEST(FolderSync, AMoveAcrossFileSystemsKeepsTheSourceUntilTheCopyIsOnDisk) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/deps.sh)";
  struct stat a, b;
  if (stat("/dev/shm", &b) != 0 || access("/dev/shm", W_OK) != 0) GTEST_SKIP() << "no /dev/shm";
  TempDir dir;
  ASSERT_EQ(stat(dir.path().c_str(), &a), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same file system";
  TempDir other("/dev/shm");
  WriteFile(other / "bundle.mo0", "bundle");
  EXPECT_EQ(ProbeWithFailedFsync(dir.path(), {"move", other / "bundle.mo0", dir / "bundle.mo0"}), "5");
  EXPECT_EQ(ReadFile(other / "bundle.mo0"), "bundle");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{});

  EXPECT_EQ(ProbeWithFailedFsync("", {"move", other / "bundle.mo0", dir / "bundle.mo0"}), "0");
  EXPECT_EQ(ReadFile(dir / "bundle.mo0"), "bundle");
  EXPECT_EQ(Names(other.path()), std::vector<std::string>{});
}

// A folder listing that could not look at one of its names is not whole:
// a caller (the user base packer renumbering the last-read files) must not
// take the names it got for all of them.
TEST(FolderSync, AListingThatCannotLookAtANameIsNotWhole) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/deps.sh)";
  TempDir dir;
  WriteFile(dir / "A.LMR", "a");
  WriteFile(dir / "B.LMR", "b");
  WriteFile(dir / "notes.txt", "n");
  // The folder's first look (newfstatat) is the listing's own open; from the
  // second on they are the looks at the matching names.
  for (const auto& [when, expected] : {std::pair<const char*, const char*>{"", "0 2"}, {"2", "5 1"}, {"2+", "5 0"}}) {
    SCOPED_TRACE(when);
    std::string output;
    plat::ProcessOptions opts;
    opts.workDir = dir.path();
    opts.onOutputLine = [&output](std::string_view line) { output += std::string(line); };
    const std::string inject = *when ? std::string("inject=newfstatat:error=EIO:when=") + when : "trace=newfstatat";
    const plat::ProcessResult r = plat::RunProcess(
        {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", dir.path(), "-e", "trace=newfstatat", "-e", inject,
         "/usr/bin/env", plattest::TracedChildAsanOptions(), PLATFORM_RENAME_PROBE, "list", "*.LMR"},
        opts);
    EXPECT_TRUE(r.Ok()) << output;
    EXPECT_EQ(output, expected);
  }
}

}  // namespace
