// The file base tools killed at every step point (FILEBASE_KILL_AT) and on
// a full file system: after a kill, the next run of the same program (or
// any program that opens the base) must leave the base as one run without
// a kill leaves it: every live record found through the indexes under its
// area and name, the indexes holding nothing else, each file on disk where
// its record's path says, no temporary files, no half-swapped base.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "BaseState.h"
#include "FileBaseFixture.h"
#include "ToolTestSupport.h"
#include "filebase/FbTools.h"
#include "filebase/FileRecord.h"
#include "support/SmallDisk.h"
#include "support/TracedChild.h"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;

// Hundreds of runs each flush their files: on a memory file system when
// there is one, so the disk's flushes do not set the pace.
const bool kMemoryTemp = [] {
  struct stat st {};
  if (!std::getenv("TMPDIR") && stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0)
    setenv("TMPDIR", "/dev/shm", 0);
  return true;
}();

// The lines of one text missing from the other, both ways.
std::string LineDiff(const std::string& want, const std::string& got) {
  auto lines = [](const std::string& t) {
    std::multiset<std::string> out;
    for (size_t s = 0, e; (e = t.find('\n', s)) != std::string::npos; s = e + 1) out.insert(t.substr(s, e - s));
    return out;
  };
  const auto a = lines(want), b = lines(got);
  std::string d;
  for (const auto& l : a)
    if (a.count(l) > b.count(l)) d += "- " + l + "\n";
  for (const auto& l : b)
    if (b.count(l) > a.count(l)) d += "+ " + l + "\n";
  return d;
}

class FileBaseKills : public ToolBbs {
 protected:
  // A fresh sample BBS in the test folder: the standard base, its areas, an
  // empty directory of area 20 and a file to add.
  void Reset() {
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
    ASSERT_EQ(plat::MakeDirectories("System"), 0);
    base_ = filebasetest::MakeStandardBase(dir_.path());
    const auto& p = base_.paths;
    areas_ = {{1, "Area one", p[0]},    {2, "Big area", p[1]}, {3, "Three", p[1]},
              {1000, "Thousand", p[2]}, {1001, "Next", p[2]},  {10000, "Far", p[2]},
              {10001, "Farther", p[2]}, {20, "Twenty", Path("dl20"), Path("ul20")}};
    WriteAreas(areas_);
    for (const char* d : {"dl20", "ul20", "in"}) ASSERT_EQ(plat::MakeDirectories(Path(d)), 0);
    Write("in/NEW01.ZIP", std::string(321, 'n'));
    Write("in/NEW01.DSC", "A new file\nits second line\n");
    Write(fs::path(p[0]).lexically_relative(dir_.path()).string() + "/Files.BBS",
          "README.TXT Read me\r\nzulu.txt  the last one\r\n");
    if (extraSetup_) extraSetup_();
  }

  // Everything a run must leave in step, as one text to compare. An
  // unfinished "Files\New" (no ready marker) is a build that never got
  // anywhere: only the builder and the prune clear it, so with
  // `unfinishedStaging` false it is left out.
  std::string State(bool unfinishedStaging = true) {
    std::string s = filebasetest::BaseState("Files");
    // Files on disk (temporary names included) and what is left in Files.
    const bool ready = fs::exists(Path("Files/New/Swap.Ready"));
    std::vector<std::string> disk;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      const std::string rel = e.path().lexically_relative(dir_.path()).string();
      if (rel.rfind("Files/New", 0) == 0) {
        if (!unfinishedStaging && !ready) continue;
      } else if (rel.rfind("Files", 0) == 0 && rel.find("File.New") == std::string::npos &&
                 rel.find("File.Relink") == std::string::npos) {
        continue;
      }
      if (rel == "Brell.Log" || rel.rfind("System", 0) == 0) continue;
      disk.push_back(rel + (e.is_regular_file() ? " " + std::to_string(e.file_size()) : ""));
    }
    if (!otherDir_.empty())
      for (const auto& e : fs::directory_iterator(otherDir_))
        disk.push_back("other/" + e.path().filename().string() + " " + std::to_string(e.file_size()));
    std::sort(disk.begin(), disk.end());
    for (const std::string& d : disk) s += d + "\n";
    return s;
  }

  // Runs a program with FILEBASE_KILL_AT (0: no kill). True when it was
  // killed by the hook.
  bool RunKilled(const std::string& program, const std::vector<std::string>& args, int killAt) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    plat::ProcessOptions o;
    o.workDir = dir_.path();
    o.timeoutMs = 60000;
    lastOutput_.clear();
    o.onOutputLine = [this](std::string_view line) { lastOutput_.append(line) += '\n'; };
    if (killAt > 0) setenv("FILEBASE_KILL_AT", std::to_string(killAt).c_str(), 1);
    const plat::ProcessResult r = plat::RunProcess(argv, o);
    unsetenv("FILEBASE_KILL_AT");
    EXPECT_FALSE(r.timedOut);
    return !r.exited && r.signal == SIGKILL;
  }

  struct Recovery {
    std::string program;             // the next program run (empty: the same one)
    std::vector<std::string> args;   // its arguments (empty: the same ones)
    // Checked right after each kill, before the next run.
    std::function<void(int step)> afterKill;
  };

  // Kills the command at each of its step points in turn (every
  // FILEBASE_KILL_STRIDE-th under the sanitizers, which make each run
  // slow), then runs the recovery (by default the same command again) and
  // compares the base with that of one run without a kill. The number of
  // kill points.
  int KillAtEveryStep(const std::string& program, const std::vector<std::string>& args, const Recovery& recovery = {}) {
    const std::string& nextProgram = recovery.program.empty() ? program : recovery.program;
    const std::vector<std::string>& nextArgs = recovery.args.empty() ? args : recovery.args;
    Reset();
    EXPECT_FALSE(RunKilled(program, args, 0));
    // Another program that opens the base does not clear an unfinished
    // build folder.
    const bool strict = nextProgram == program;
    const std::string want = State(strict);
    int n = 1;
    for (; n < 500; n += FILEBASE_KILL_STRIDE) {
      Reset();
      if (!RunKilled(program, args, n)) break;
      if (recovery.afterKill) recovery.afterKill(n);
      EXPECT_FALSE(RunKilled(nextProgram, nextArgs, 0));
      const std::string got = State(strict);
      EXPECT_TRUE(got == want) << program << " killed at step " << n << ":\n" << LineDiff(want, got);
      if (got != want) {
        ADD_FAILURE() << "the last run's output:\n" << lastOutput_;
        break;
      }
    }
    EXPECT_GT(n, 1) << program << " passed no step point";
    return n - 1;
  }

  // A record written behind the library's back, which the indexes do not
  // know: the re-indexer's new set differs from the old one in every index.
  void AddUnindexedRecord() {
    FileRecord rec {};
    std::snprintf(rec.name, sizeof rec.name, "UNINDEXED.ZIP");
    rec.area = 1;
    rec.size = 77;
    rec.date = 0x5A21;
    plattest::WriteFile(Path("Files/File.Data"), plattest::ReadFile(Path("Files/File.Data")) +
                                                     std::string(reinterpret_cast<const char*>(&rec), sizeof rec));
  }

  // The base as the library finds it (no program of the base run): with
  // the old indexes the unindexed record is missing from all three, with
  // the new ones from none, and with a mix from some.
  struct IndexSets {
    std::string oldSet, newSet;
  };
  IndexSets OldAndNewIndexSets() {
    IndexSets sets;
    Reset();
    sets.oldSet = filebasetest::BaseState("Files");
    EXPECT_FALSE(RunKilled(QUORRIN_PATH, {"/N"}, 0));
    sets.newSet = filebasetest::BaseState("Files");
    EXPECT_NE(sets.oldSet, sets.newSet);
    return sets;
  }

  // A fresh base with the unindexed record, left by a re-indexer killed at
  // its first step point that has the new set marked ready and not all of
  // it in place. That step.
  int KillReindexWithTheSetMarked() {
    for (int n = 1; n < 500; ++n) {
      Reset();
      if (!RunKilled(QUORRIN_PATH, {"/N"}, n)) break;
      if (fs::exists(Path("Files/Reindex/Ready"))) return n;
    }
    ADD_FAILURE() << "the re-indexer never stopped with its new indexes marked ready";
    return 0;
  }

  filebasetest::SampleBase base_;
  std::vector<AreaEntry> areas_;
  std::string lastOutput_;  // of the last program run
  std::function<void()> extraSetup_;  // run at the end of each Reset
  std::string otherDir_;              // a folder on another file system, listed by State
};

// Each command of the utility, killed at each step: the next run of the
// same command finishes a move or a delete and takes back an add.
TEST_F(FileBaseKills, BrellMovesFinishAfterAKill) {
  const std::vector<std::vector<std::string>> commands = {
      {"MOVEAREA", "1-20", "MOVEFILESTODL"},
      {"MOVEAFILE", "MANY.TXT", "3", "20", "MOVEFILESTOUL"},
      {"MOVEAREA", "1000-3"},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c[0] + " " + c[1]);
    KillAtEveryStep(BRELL_PATH, c);
  }
  // Another file of the same name and size in the way: the move never
  // happens, and a run after a kill must not take the other for a copy.
  extraSetup_ = [this] {
    Write("dl20/README.TXT", std::string(120, 'o'));
    struct timespec old[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    utimensat(AT_FDCWD, Path("dl20/README.TXT").c_str(), old, 0);
  };
  KillAtEveryStep(BRELL_PATH, {"MOVEAFILE", "README.TXT", "1", "20", "MOVEFILESTODL"});
  extraSetup_ = nullptr;
}

TEST_F(FileBaseKills, BrellMoveAcrossFileSystemsFinishesAfterAKill) {
  // The test folder and /tmp on two file systems: the move copies and then
  // deletes, and a kill in between leaves both copies.
  struct stat here {}, tmp {};
  if (stat(dir_.path().c_str(), &here) != 0 || stat("/tmp", &tmp) != 0 || here.st_dev == tmp.st_dev)
    GTEST_SKIP() << "the test folder and /tmp are on the same file system";
  plattest::TempDir other("/tmp");
  otherDir_ = other.path();
  extraSetup_ = [this] {
    for (const auto& e : fs::directory_iterator(otherDir_)) fs::remove_all(e.path());
    areas_.push_back({40, "Elsewhere", otherDir_});
    WriteAreas(areas_);
  };
  KillAtEveryStep(BRELL_PATH, {"MOVEAREA", "1-40", "MOVEFILESTODL"});
  extraSetup_ = nullptr;
  otherDir_.clear();
}

TEST_F(FileBaseKills, BrellDeletesAndAddsFinishOrUndoAfterAKill) {
  const std::vector<std::vector<std::string>> commands = {
      {"DELAREA", "1", "DELETEFILES"},
      {"DELFILE", "ALPHA.ZIP", "1000"},
      {"ADDFILE", "in/NEW01.ZIP", "20", "in/NEW01.DSC"},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c[0] + " " + c[1]);
    KillAtEveryStep(BRELL_PATH, c);
  }
}

TEST_F(FileBaseKills, BrellPruneFinishesAfterAKill) {
  const std::vector<std::vector<std::string>> commands = {
      {"PRUNE"},
      {"PRUNE", "DELBACKUPS", "TOUCHFILE", "ZED.ZIP", "10001", "TOUCHDATE", "98-2-28"},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c[0]);
    KillAtEveryStep(BRELL_PATH, c);
  }
}

TEST_F(FileBaseKills, AnyProgramFinishesAKilledPruneOfTheBase) {
  // The swap of a pruned base, killed, is finished by the re-indexer's
  // open as well as by the utility's.
  KillAtEveryStep(BRELL_PATH, {"PRUNE"}, {QUORRIN_PATH, {"/N"}, {}});
}

TEST_F(FileBaseKills, QuorrinPruneFinishesInAnyProgramThatOpensTheBase) {
  KillAtEveryStep(QUORRIN_PATH, {"/P"});
  // /N after a killed /P: the descriptions are back in place, never empty.
  KillAtEveryStep(QUORRIN_PATH, {"/P"}, {QUORRIN_PATH, {"/N"}, {}});
  KillAtEveryStep(QUORRIN_PATH, {"/P"}, {BRELL_PATH, {"DELFILESBYDAYS", "DIR", "1", "1"}, {}});
}

// /N killed at any point, then the base opened by another program through
// the library: the indexes it finds are the old set or the new set, never
// some of each, and a set marked ready is put in place by that open.
TEST_F(FileBaseKills, AnOpenAfterAKilledReindexFindsOneSetOfIndexes) {
  extraSetup_ = [this] { AddUnindexedRecord(); };
  const IndexSets sets = OldAndNewIndexSets();
  Recovery r;
  r.afterKill = [&](int step) {
    const bool marked = fs::exists(Path("Files/Reindex/Ready"));
    const std::string got = filebasetest::BaseState("Files");
    if (marked) {
      EXPECT_TRUE(got == sets.newSet) << "killed at step " << step << " with the new set marked ready:\n"
                                      << LineDiff(sets.newSet, got);
      EXPECT_FALSE(fs::exists(Path("Files/Reindex"))) << "killed at step " << step;
    } else {
      EXPECT_TRUE(got == sets.oldSet || got == sets.newSet) << "killed at step " << step << ":\n"
                                                            << LineDiff(sets.oldSet, got);
    }
  };
  KillAtEveryStep(QUORRIN_PATH, {"/N"}, r);

  // The open that puts the set in place killed at each of its steps (the
  // utility deleting a file the base does not hold: the open is all it
  // changes): the next open finishes the set.
  int step = 1;
  for (; step < 100; step += FILEBASE_KILL_STRIDE) {
    SCOPED_TRACE(step);
    if (KillReindexWithTheSetMarked() == 0) break;
    if (!RunKilled(BRELL_PATH, {"DELFILE", "NOSUCH.ZIP", "1"}, step)) break;
    const std::string got = filebasetest::BaseState("Files");
    EXPECT_TRUE(got == sets.newSet) << LineDiff(sets.newSet, got);
    EXPECT_FALSE(fs::exists(Path("Files/Reindex")));
  }
  EXPECT_GT(step, 1) << "the open passed no step point";
  extraSetup_ = nullptr;
}

TEST_F(FileBaseKills, FenlowLeavesTheOldBaseOrTheNewOne) {
  // A kill at any point leaves a base that opens; the next run builds it.
  Recovery r;
  r.afterKill = [this](int step) {
    FileBaseHandle* h = nullptr;
    EXPECT_EQ(ZARNOPEN("Files", &h, 0), 0u) << "killed at step " << step;
    if (h) ZARNCLOSE(h);
  };
  KillAtEveryStep(FENLOW_PATH, {}, r);
}

// A file system that refuses to grow (RLIMIT_FSIZE; the program gets EFBIG
// where a full disk gives ENOSPC): a clear failure, and the old base whole.
TEST_F(FileBaseKills, FullDiskKeepsTheOldBase) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {FENLOW_PATH, {}},
      {BRELL_PATH, {"PRUNE"}},
      {QUORRIN_PATH, {"/P"}},
  };
  for (const Case& c : cases) {
    Reset();
    // Enough files that the new base cannot be written under the limit.
    std::string list;
    for (int i = 0; i < 200; ++i) {
      Write("dl20/BULK" + std::to_string(i) + ".ZIP", "x");
      list += "BULK" + std::to_string(i) + ".ZIP  one of the many files that fill the file system\r\n";
    }
    Write("dl20/Files.BBS", list);
    ASSERT_EQ(Run(FENLOW_PATH, {}, nullptr), 0);
    const std::string before = State();
    std::string out;
    int rc;
    {
      smalldisk::FileSizeLimit limit(8192);
      rc = Run(c.program, c.args, &out);
    }
    SCOPED_TRACE(std::string(c.program) + "\n" + out);
    // Each ends with an error; the utility says that the old base stays.
    EXPECT_NE(rc, 0);
    if (std::string(c.program) == BRELL_PATH) {
      EXPECT_TRUE(out.find("Unable to create the new file base") != std::string::npos ||
                  out.find("old file base is kept") != std::string::npos);
    }
    const std::string after = State();
    EXPECT_TRUE(after == before) << LineDiff(before, after);
  }
}

// One system call failed, as on a full or failing disk (strace's fault
// injection): the run says so and ends non-zero, and the next run of the
// same command leaves the base as one run that nothing disturbed.
class FileBaseFaults : public FileBaseKills {
 protected:
  struct Fault {
    const char* call;   // the system call failed
    const char* error;  // ENOSPC, EIO
    const char* when;   // strace's "when": "2" that call only, "2+" from it on
    std::string path;   // only the calls on this file (relative to the BBS), or all
  };

  void SetUp() override {
    FileBaseKills::SetUp();
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/deps.sh)";
  }

  // Runs the program with the fault; its exit code.
  int RunWithFault(const std::string& program, const std::vector<std::string>& args, const Fault& f) {
    std::vector<std::string> argv{"-f", "-qq", "-o", "/dev/null", "-e", std::string("trace=") + f.call,
                                  "-e", std::string("inject=") + f.call + ":error=" + f.error + ":when=" + f.when};
    // Calls on a descriptor are matched by its full path, calls that name
    // the file by the path as the program gives it (relative).
    if (!f.path.empty()) argv.insert(argv.end(), {"-P", Path(f.path), "-P", f.path});
    argv.push_back("--");
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    lastOutput_.clear();
    return Run("/usr/bin/strace", argv, &lastOutput_);
  }

  // Each fault on a fresh sample BBS, then the same command again without
  // one. With `whole`, the failed run must leave the base as it was or as
  // the command makes it (as the next open of the base sees it: the open
  // finishes a swap that is marked ready).
  void FailThenRunAgain(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<Fault>& faults, bool whole = false) {
    Reset();
    const std::string before = State();
    ASSERT_EQ(Run(program, args), 0);
    const std::string want = State();
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(f.call) + ":" + f.error + ":when=" + f.when + " " + f.path);
      Reset();
      const int rc = RunWithFault(program, args, f);
      const std::string failedOutput = lastOutput_;
      EXPECT_NE(rc, 0) << "a failed run ended 0:\n" << failedOutput;
      if (whole) {
        const std::string got = State();
        EXPECT_TRUE(got == before || got == want) << "the failed run left a mix:\n" << LineDiff(before, got);
      }
      EXPECT_EQ(Run(program, args), 0);
      const std::string got = State();
      EXPECT_TRUE(got == want) << "after the next run:\n" << LineDiff(want, got) << "the failed run's output:\n"
                               << failedOutput;
    }
  }
};

TEST_F(FileBaseFaults, MoveAreaFinishesWhatAFailedIndexWriteLeft) {
  FailThenRunAgain(BRELL_PATH, {"MOVEAREA", "1-20", "MOVEFILESTODL"},
                   {{"pwrite64", "ENOSPC", "1+", ""},
                    {"fdatasync", "EIO", "2", ""},
                    {"writev", "ENOSPC", "3", ""},
                    {"pwrite64", "ENOSPC", "1", "Files/Brell.Journal"}});
}

TEST_F(FileBaseFaults, AddFileIsFinishedOrTakenBackAfterAFailedWrite) {
  FailThenRunAgain(BRELL_PATH, {"ADDFILE", "in/NEW01.ZIP", "20", "in/NEW01.DSC"},
                   {{"pwrite64", "ENOSPC", "1+", ""},
                    {"pwrite64", "ENOSPC", "1", "Files/File.Descriptions"},
                    {"fdatasync", "EIO", "1", ""},
                    {"fdatasync", "EIO", "2", ""},
                    {"linkat", "EIO", "1", ""}});
}

TEST_F(FileBaseFaults, DelAreaWithItsFilesLeavesNoEntryOfABlankRecord) {
  FailThenRunAgain(BRELL_PATH, {"DELAREA", "1", "DELETEFILES"},
                   {{"writev", "ENOSPC", "1", ""},
                    {"fallocate", "ENOSPC", "1", ""},
                    {"ftruncate", "ENOSPC", "1", ""},
                    {"unlinkat", "EIO", "1", ""}});
}

TEST_F(FileBaseFaults, FenlowKeepsTheOldBaseWhenAPathRecordFails) {
  // New directories, so the build differs from the sample base.
  extraSetup_ = [this] {
    Write("dl20/TWENTY.ZIP", "twenty");
    Write("ul20/UP.ZIP", "up");
  };
  FailThenRunAgain(FENLOW_PATH, {},
                   {{"pwrite64", "ENOSPC", "1", "Files/New/File.Paths"},
                    {"pwrite64", "ENOSPC", "2", "Files/New/File.Paths"},
                    // The swap fails half way and cannot be taken back.
                    {"rename", "EIO", "1+", "Files/File.Name.Index"}},
                   true);
  extraSetup_ = nullptr;
}

TEST_F(FileBaseFaults, QuorrinKeepsTheOldIndexesOrLinksAgain) {
  // /N: the new indexes are built beside the old ones.
  FailThenRunAgain(QUORRIN_PATH, {"/N"},
                   {{"fallocate", "ENOSPC", "1+", ""}, {"pwrite64", "ENOSPC", "1", ""},
                    {"rename,renameat2", "EIO", "2", ""}},
                   true);
  // /P: a link pass that cannot write every record is not done.
  FailThenRunAgain(QUORRIN_PATH, {"/P"}, {{"pwrite64", "ENOSPC", "1+", "Files/File.Data"}});
}

// /N on a File.Data the indexes do not describe yet (a record written
// behind the library's back), so the new set differs from the old one in
// every index: a rename that fails among the three leaves the old set or
// the new one, never some of each.
TEST_F(FileBaseFaults, QuorrinPutsTheNewIndexesInPlaceAsASet) {
  extraSetup_ = [this] { AddUnindexedRecord(); };
  // The failed rename is taken back: the old set stays, the run fails. A
  // mark that cannot be removed leaves the new set in place, and the run
  // says so.
  FailThenRunAgain(QUORRIN_PATH, {"/N"},
                   {{"rename,renameat2", "EIO", "1+", ""},
                    {"rename,renameat2", "EIO", "2", ""},
                    {"rename,renameat2", "EIO", "3", ""},
                    {"unlink", "EIO", "1+", "Files/Reindex/Ready"}},
                   true);
  for (const char* when : {"2", "3"}) {
    SCOPED_TRACE(when);
    Reset();
    RunWithFault(QUORRIN_PATH, {"/N"}, {"rename,renameat2", "EIO", when, ""});
    EXPECT_FALSE(fs::exists(Path("Files/Reindex"))) << lastOutput_;
  }

  // Nor can the old ones go back: the run says so, and the next run of
  // any pass puts the rest of the new set in place before its own work.
  Reset();
  ASSERT_EQ(Run(QUORRIN_PATH, {"/N"}), 0);
  ASSERT_EQ(Run(QUORRIN_PATH, {"/D"}), 0);
  const std::string want = State();
  Reset();
  EXPECT_NE(RunWithFault(QUORRIN_PATH, {"/N"}, {"rename,renameat2", "EIO", "2+", ""}), 0);
  EXPECT_NE(lastOutput_.find("the next run of Quorrin finishes it"), std::string::npos) << lastOutput_;
  std::string out;
  EXPECT_EQ(Run(QUORRIN_PATH, {"/D"}, &out), 0) << out;
  EXPECT_EQ(State(), want) << out;
  EXPECT_FALSE(fs::exists(Path("Files/Reindex")));

  // Another program's open that finishes a set marked ready: a rename
  // that fails is taken back and the old set opens; when the trades can
  // neither be done nor taken back the open fails (no mix opens), and a
  // later open finishes the set.
  const IndexSets sets = OldAndNewIndexSets();
  struct OpenCase {
    const char* when;
    bool opens;
    const std::string& set;  // what the next open finds
  };
  const OpenCase openCases[] = {{"1", true, sets.oldSet}, {"2", true, sets.oldSet}, {"2+", false, sets.newSet}};
  for (const OpenCase& c : openCases) {
    SCOPED_TRACE(std::string("open with renameat2 failed at ") + c.when);
    ASSERT_GT(KillReindexWithTheSetMarked(), 0);
    const int rc = RunWithFault(BRELL_PATH, {"DELFILE", "NOSUCH.ZIP", "1"}, {"renameat2", "EIO", c.when, ""});
    // The utility looks for the file only in a base that opened (its exit
    // under a tracer says nothing: the leak checker cannot run there).
    EXPECT_EQ(lastOutput_.find("\"NOSUCH.ZIP\" in area #1 not found") != std::string::npos, c.opens) << lastOutput_;
    if (!c.opens) {
      EXPECT_NE(rc, 0) << lastOutput_;
    }
    EXPECT_EQ(fs::exists(Path("Files/Reindex")), !c.opens);
    const std::string got = filebasetest::BaseState("Files");
    EXPECT_TRUE(got == c.set) << LineDiff(c.set, got);
    EXPECT_FALSE(fs::exists(Path("Files/Reindex")));
  }

  // Killed at any point, among the renames too: the next run of any pass
  // leaves the new set.
  KillAtEveryStep(QUORRIN_PATH, {"/N"}, {QUORRIN_PATH, {"/D"}, {}});
  extraSetup_ = nullptr;
}

// The utility with one read of the base, or one look at a folder, failed
// at a time (strace's fault injection, each call in turn): a read that
// fails is never the end of the data. A run that met a failure and ended
// 0 must have done the whole command; one that ended non-zero must leave
// the next run of the same command to do it; neither may lose a record,
// a description or a file, nor give a record another folder.
class BrellReadFaults : public FileBaseKills {
 protected:
  void SetUp() override {
    FileBaseKills::SetUp();
    if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/deps.sh)";
  }

  // Runs brell under strace: with `when` empty the calls are only counted
  // (the number returned), else the call fails with `error` at `when`. The
  // calls are those on the given files and folders (relative to the BBS).
  int Traced(const std::vector<std::string>& args, const std::string& calls, const std::vector<std::string>& paths,
             const std::string& error, const std::string& when, int* exitCode) {
    plattest::TempDir traceDir;
    const std::string trace = traceDir / "trace";
    std::vector<std::string> argv{"/usr/bin/strace", "-f", "-qq", "-o", when.empty() ? trace : "/dev/null",
                                  "-e", "trace=" + calls};
    if (!when.empty()) argv.insert(argv.end(), {"-e", "inject=" + calls + ":error=" + error + ":when=" + when});
    for (const std::string& p : paths) argv.insert(argv.end(), {"-P", Path(p)});
    argv.insert(argv.end(), {"--", "/usr/bin/env", plattest::TracedChildAsanOptions(), BRELL_PATH});
    argv.insert(argv.end(), args.begin(), args.end());
    lastOutput_.clear();
    *exitCode = Run("/usr/bin/strace", {argv.begin() + 1, argv.end()}, &lastOutput_);
    if (!when.empty()) return 0;
    int n = 0;
    const std::string text = plattest::ReadFile(trace);
    for (size_t at = 0; (at = text.find('(', at)) != std::string::npos; ++at) {
      const size_t lineStart = text.rfind('\n', at) + 1;
      const std::string head = text.substr(lineStart, at - lineStart);
      for (const std::string& c : SplitCalls(calls))
        if (head.size() >= c.size() && head.compare(head.size() - c.size(), c.size(), c) == 0) ++n;
    }
    return n;
  }

  static std::vector<std::string> SplitCalls(const std::string& calls) {
    std::vector<std::string> out;
    for (size_t s = 0, e; s <= calls.size(); s = e + 1) {
      e = calls.find(',', s);
      if (e == std::string::npos) e = calls.size();
      out.push_back(calls.substr(s, e - s));
    }
    return out;
  }

  // Fails each call in turn (at most `most` of them, spread evenly with the
  // first and the last, a third of those under the sanitizers), and the
  // first of them from then on. With `mustFail` every failed call must end
  // the run non-zero. With `rerunMustSucceed` the next run must end 0 (a
  // command done whole before a flush failed may be refused when run
  // again: its state is checked all the same). The points tried.
  int FailEachCall(const std::vector<std::string>& args, const std::string& calls,
                   const std::vector<std::string>& paths, const char* error, bool mustFail, int most,
                   bool rerunMustSucceed = true) {
    Reset();
    int rc = 0;
    const int count = Traced(args, calls, paths, "", "", &rc);
    EXPECT_EQ(rc, 0) << lastOutput_;
    const std::string want = State();
    if (count == 0) return 0;
    most = std::max(2, most / FILEBASE_KILL_STRIDE);
    std::set<int> points;
    for (int i = 0; i < std::min(count, most); ++i)
      points.insert(count <= most ? i + 1 : 1 + static_cast<int>(std::lround(i * (count - 1.0) / (most - 1))));
    std::vector<std::string> whens;
    for (const int n : points) whens.push_back(std::to_string(n));
    whens.push_back("1+");
    for (const std::string& when : whens) {
      SCOPED_TRACE(calls + ":" + error + ":when=" + when);
      Reset();
      Traced(args, calls, paths, error, when, &rc);
      const std::string failedOutput = lastOutput_;
      if (mustFail) {
        EXPECT_NE(rc, 0) << "a run whose read failed ended 0:\n" << failedOutput;
      }
      if (rc == 0) {
        const std::string got = State();
        EXPECT_TRUE(got == want) << "a run that ended 0 left:\n" << LineDiff(want, got) << failedOutput;
        continue;
      }
      const int again = Run(BRELL_PATH, args);
      if (rerunMustSucceed) {
        EXPECT_EQ(again, 0);
      }
      const std::string got = State();
      EXPECT_TRUE(got == want) << "after the next run:\n" << LineDiff(want, got) << "the failed run's output:\n"
                               << failedOutput;
    }
    return static_cast<int>(whens.size());
  }
};

// Each read of File.Data, File.Descriptions and File.Paths failed in turn:
// every one ends the run non-zero (the prune keeps the old base, a delete
// walk stops, a record is never moved with an empty description or another
// folder's path, a block marked dead never joins the one before it).
TEST_F(BrellReadFaults, EveryFailedReadOfTheBaseEndsTheRun) {
  const std::vector<std::string> base = {"Files/File.Data", "Files/File.Descriptions", "Files/File.Paths"};
  const std::vector<std::vector<std::string>> commands = {
      {"PRUNE", "DELBACKUPS"},
      {"MOVEAREA", "1000-20", "MOVEFILESTODL"},
      {"MOVEAFILE", "README.TXT", "1", "20"},
      {"DELAREA", "1000", "DELETEFILES"},
      {"DELFILESBYDAYS", "DEL", "1000", "1"},
      {"TOUCHFILE", "README.TXT", "1", "TOUCHDATE", "98-2-28"},
      {"ADDFILE", "in/NEW01.ZIP", "20", "in/NEW01.DSC"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    EXPECT_GT(FailEachCall(args, "pread64", base, "EIO", true, 16), 1);
  }
}

// The prune in particular: a read that fails half way leaves the old base
// as it was, backups and all, and says which file failed.
TEST_F(BrellReadFaults, APruneThatCannotReadKeepsTheOldBase) {
  Reset();
  const std::string before = State();
  int rc = 0;
  Traced({"PRUNE", "DELBACKUPS"}, "pread64", {"Files/File.Data"}, "EIO", "4", &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(lastOutput_.find("reading 'File.Data'"), std::string::npos) << lastOutput_;
  EXPECT_NE(lastOutput_.find("the old file base is kept"), std::string::npos) << lastOutput_;
  EXPECT_EQ(State(), before);
}

// The folders of the areas: one that cannot be opened or listed, or a file
// in it that cannot be looked at, is never "not there".
TEST_F(BrellReadFaults, AFolderThatCannotBeReadIsNoMissingFolder) {
  const std::vector<std::string> folders = {"Downloads", "Downloads/Area1", "Downloads/Big_Area", "Uploads", "dl20"};
  const std::vector<std::vector<std::string>> commands = {
      {"DELAREA", "1", "DELETEFILES"},
      {"MOVEAREA", "1-20", "MOVEFILESTODL"},
      {"MOVEAFILE", "MANY.TXT", "3", "20", "MOVEFILESTODL"},
      {"TOUCHFILE", "README.TXT", "1", "USEFILEDATE"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    for (const char* call : {"openat", "getdents64", "newfstatat"}) FailEachCall(args, call, folders, "EIO", false, 8);
  }
}

// Flushes to disk that fail. A new base whose files could not be flushed
// is not put in place; a folder that could not be flushed after the swap's
// renames is said (the swap stands) and the run ends with 1.
TEST_F(BrellReadFaults, APruneWhoseFlushFailsSaysSo) {
  Reset();
  const std::string before = State();
  int rc = 0;
  Traced({"PRUNE", "DELBACKUPS"}, "fsync", {"Files/New/File.Data"}, "EIO", "1", &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(lastOutput_.find("the old base is kept"), std::string::npos) << lastOutput_;
  EXPECT_EQ(State(), before);

  Reset();
  Traced({"PRUNE", "DELBACKUPS"}, "fsync", {"Files"}, "EIO", "1+", &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_NE(lastOutput_.find("may not be on disk"), std::string::npos) << lastOutput_;
  // The renames stand: the pruned base is the one in place.
  const auto records = Records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const Rec& r) { return r.name.empty(); }), 0);
  EXPECT_EQ(records.size(), base_.files.size() - 1);
}

// Every flush of a command failed in turn: the run never ends as one that
// nothing disturbed, and the next run leaves the base as the command does.
TEST_F(BrellReadFaults, EveryFailedFlushEndsTheRun) {
  // (The prune's flushes are those of a new base and its swap, above.)
  const std::vector<std::vector<std::string>> commands = {
      {"MOVEAREA", "1000-20", "MOVEFILESTODL"},
      {"DELAREA", "1000", "DELETEFILES"},
      {"ADDFILE", "in/NEW01.ZIP", "20", "in/NEW01.DSC"},
  };
  int points = 0;
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    for (const char* call : {"fsync", "fdatasync"}) points += FailEachCall(args, call, {}, "EIO", true, 12, false);
  }
  EXPECT_GT(points, 3);
}

}  // namespace
