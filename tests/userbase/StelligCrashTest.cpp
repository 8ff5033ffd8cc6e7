// The packer stopped at every step of putting a pack in place (as a kill
// would stop it: no clean-up runs), then the base opened again by the next
// packer or by libbastil: the pack is finished, nothing is lost and the
// last-read files follow their users exactly once. Also a full disk under
// the packer, a last-read file it cannot have, and a "Users.New" beside a
// missing "Users".
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "support/SmallDisk.h"
#include "UserFixture.h"
#include "platform/FileLock.h"
#include "platform/UniqueFd.h"
#include "userbase/Bastil.h"
#include "userbase/Quellin.h"
#include "userbase/Stellig.h"
#include "userbase/UserPack.h"
#include "support/TracedChild.h"

namespace {

using namespace ubtest;
using namespace userbase;

constexpr int kStopped = 99;

// Twelve users: old numbers 2, 5 and 9 are deleted, 7 has an invalid name;
// the rest move to 0..7. "A.LMR" covers every user, "B.LMR" the first six.
struct PackCase {
  std::vector<UserRecord> users;
  std::vector<int> newOf;  // old number -> new number or -1
  std::vector<uint32_t> lastReadA, lastReadB;

  PackCase() {
    for (int i = 0; i < 12; ++i) {
      UserRecord u = MakeUser(i == 7 ? "7 Seven" : "User " + std::string(1, static_cast<char>('A' + i)),
                              i % 4 == 0 ? "Alias " + std::to_string(i) : "");
      if (i == 2 || i == 5 || i == 9) u.flags2 = kFlag2Deleted;
      users.push_back(u);
    }
    int next = 0;
    for (int i = 0; i < 12; ++i) newOf.push_back(i == 2 || i == 5 || i == 9 || i == 7 ? -1 : next++);
    for (uint32_t i = 0; i < 12; ++i) lastReadA.push_back(100 + i);
    for (uint32_t i = 0; i < 6; ++i) lastReadB.push_back(200 + i);
  }

  std::vector<UserRecord> Kept() const {
    std::vector<UserRecord> out;
    for (size_t i = 0; i < users.size(); ++i)
      if (newOf[i] >= 0) out.push_back(users[i]);
    return out;
  }
  std::vector<uint32_t> Remapped(const std::vector<uint32_t>& old) const {
    std::vector<uint32_t> out(Kept().size(), 0);
    for (size_t i = 0; i < old.size() && i < newOf.size(); ++i)
      if (newOf[i] >= 0) out[static_cast<size_t>(newOf[i])] = old[i];
    return out;
  }
};

// Lays the base out in `root` (its index made by the index rebuild).
void MakeBase(const std::string& root, const PackCase& c) {
  WriteUsers(root + "/Users", c.users);
  fs::create_directories(root + "/Message_Bases");
  fs::create_directories(root + "/System/Offline_Tags");
  WriteLastRead(root + "/Message_Bases/A.LMR", c.lastReadA);
  WriteLastRead(root + "/Message_Bases/B.LMR", c.lastReadB);
  std::ofstream(root + "/System/Offline_Tags/User C") << "tags";
  std::string home = fs::current_path();
  if (::chdir(root.c_str()) != 0) std::abort();
  std::FILE* sink = std::fopen("/dev/null", "w");
  int rc = RunQuellin(sink);
  std::fclose(sink);
  if (::chdir(home.c_str()) != 0 || rc != 0) std::abort();
}

bool SameRecords(const std::vector<UserRecord>& a, const std::vector<UserRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof a[i]) != 0) return false;
  return true;
}

// "" when `root` holds exactly the base `users` with last-read files `a`
// and `b` and nothing of a pack in progress; else what differs.
std::string CheckBase(const std::string& root, const std::vector<UserRecord>& users, const std::vector<uint32_t>& a,
                      const std::vector<uint32_t>& b) {
  for (const char* left : {"Users.New", "User.New.Name.Index", "Users.Journal"})
    if (fs::exists(root + "/" + left)) return std::string(left) + " left behind";
  if (!SameRecords(ReadUsers(root + "/Users"), users)) return "Users differs";
  std::vector<std::string> texts;
  for (const UserRecord& u : users) {
    texts.push_back(Name(u));
    if (!Handle(u).empty()) texts.push_back(Handle(u));
  }
  IndexDump dump = DumpIndex(root + "/User.Name.Index", texts);
  if (!dump.opened || dump.data.size() != texts.size()) return "index has the wrong number of keys";
  for (size_t i = 0; i < users.size(); ++i) {
    auto off = static_cast<uint32_t>(i * kUserRecordSize);
    if (dump.byKey[Name(users[i])] != off) return "index misses " + Name(users[i]);
    if (!Handle(users[i]).empty() && dump.byKey[Handle(users[i])] != off) return "index misses " + Handle(users[i]);
  }
  if (ReadLastRead(root + "/Message_Bases/A.LMR") != a) return "A.LMR differs";
  if (ReadLastRead(root + "/Message_Bases/B.LMR") != b) return "B.LMR differs";
  return "";
}

std::string CheckPacked(const std::string& root, const PackCase& c) {
  std::string why = CheckBase(root, c.Kept(), c.Remapped(c.lastReadA), c.Remapped(c.lastReadB));
  if (why.empty() && fs::exists(root + "/System/Offline_Tags/User C")) why = "offline tag of a removed user stays";
  return why;
}

std::string CheckUnpacked(const std::string& root, const PackCase& c) {
  return CheckBase(root, c.users, c.lastReadA, c.lastReadB);
}

int gStepsLeft = 0;

// Runs the packer in a child that stops dead at step `stopAt` (from 1):
// kStopped, or the packer's own exit code when it had fewer steps.
int PackStoppingAt(const std::string& root, int stopAt, bool killBackups) {
  pid_t pid = fork();
  if (pid == 0) {
    if (::chdir(root.c_str()) != 0) _exit(90);
    gStepsLeft = stopAt;
    StelligOptions o;
    o.onPackStep = [](const char*) {
      if (--gStepsLeft == 0) _exit(kStopped);
    };
    o.quiet = true;
    o.killBackups = killBackups;
    std::FILE* sink = std::fopen("/dev/null", "w");
    _exit(RunStellig(o, sink, std::time(nullptr)) & 0xFF);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return smalldisk::Status(status);
}

class StelligCrash : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VMSG", bbs.Path("Message_Bases").c_str(), 1); }
  void TearDown() override { ::unsetenv("VMSG"); }
  TempBbs bbs;
  PackCase c;
};

// Stopped at every step, then opened again by the packer or by the library.
TEST_F(StelligCrash, EveryStopIsFinishedByTheNextOpener) {
  enum class Next { Packer, Library };
  for (bool killBackups : {false, true}) {
    for (Next next : {Next::Packer, Next::Library}) {
      int stops = 0;
      for (int stopAt = 1;; ++stopAt) {
        SCOPED_TRACE(std::string(killBackups ? "/K " : "") + (next == Next::Packer ? "stellig" : "USEROPEN") +
                     " after stop at step " + std::to_string(stopAt));
        TempBbs run;
        ::setenv("VMSG", run.Path("Message_Bases").c_str(), 1);
        MakeBase(run.root().string(), c);
        int rc = PackStoppingAt(run.root().string(), stopAt, killBackups);
        if (rc != kStopped) {
          EXPECT_EQ(rc, 0);
          EXPECT_EQ(CheckPacked(run.root().string(), c), "");
          break;
        }
        ++stops;
        if (next == Next::Packer) {
          ToolRun again = RunTool(STELLIG_PATH, {"/Q"}, run);
          EXPECT_EQ(again.exitCode, 0) << again.output;
          EXPECT_EQ(CheckPacked(run.root().string(), c), "") << again.output;
        } else {
          UserHandle* h = nullptr;
          ASSERT_EQ(USEROPEN(run.Path("Users").c_str(), &h), USER_OK);
          EXPECT_EQ(USERSEARCH(h, "User B", nullptr, kUserRecordSize), int32_t{kUserRecordSize});
          EXPECT_EQ(USERCLOSE(h), 0);
          // Stopped before the journal was written the base is still the
          // old one; after it, the pack is in place.
          std::string packed = CheckPacked(run.root().string(), c);
          if (stopAt == 1) {
            EXPECT_EQ(CheckUnpacked(run.root().string(), c) == "" || fs::exists(run.Path("Users.New")), true);
          } else {
            EXPECT_EQ(packed, "");
          }
        }
        if (::testing::Test::HasFailure()) return;
      }
      EXPECT_GE(stops, 9);  // journal, the swap's removals and renames, each last-read file, the end
    }
  }
}

TEST_F(StelligCrash, UsersNewStaysWhenUsersIsMissing) {
  MakeBase(bbs.root().string(), c);
  fs::rename(bbs.Path("Users"), bbs.Path("Users.New"));
  ToolRun run = RunTool(STELLIG_PATH, {"/Q"}, bbs);
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_TRUE(SameRecords(ReadUsers(bbs.Path("Users.New")), c.users));
  EXPECT_FALSE(fs::exists(bbs.Path("Users")));
}

// A last-read file the packer cannot have is reported, the run fails, and
// the next run renumbers it (and only it).
TEST_F(StelligCrash, LastReadFileInUseIsReportedAndFinishedLater) {
  MakeBase(bbs.root().string(), c);
  {
    plat::UniqueFd held(::open(bbs.Path("Message_Bases/B.LMR").c_str(), O_RDWR));
    ASSERT_TRUE(held);
    ASSERT_EQ(plat::LockRange(held.get(), 0, 4, plat::LockKind::Exclusive, 0), 0u);
    ToolRun first = RunTool(STELLIG_PATH, {"/Q"}, bbs);
    EXPECT_EQ(first.exitCode, 4) << first.output;
    EXPECT_NE(first.output.find("B.LMR"), std::string::npos) << first.output;
    EXPECT_TRUE(fs::exists(bbs.Path("Users.Journal")));
    EXPECT_EQ(ReadLastRead(bbs.Path("Message_Bases/A.LMR")), c.Remapped(c.lastReadA));
    EXPECT_EQ(ReadLastRead(bbs.Path("Message_Bases/B.LMR")), c.lastReadB);
  }
  ToolRun second = RunTool(STELLIG_PATH, {"/Q"}, bbs);
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_EQ(CheckPacked(bbs.root().string(), c), "") << second.output;
}

// A message base folder that is there but cannot be listed (the open of
// the folder fails): its last-read files would keep the old numbering while
// the users move, so nothing is packed and the run fails; the next run,
// with the folder readable, packs and renumbers.
TEST_F(StelligCrash, UnlistableLastReadFolderStopsThePack) {
  for (const char* error : {"EACCES", "EMFILE", "EIO"}) {
    SCOPED_TRACE(error);
    TempBbs run;
    ::setenv("VMSG", run.Path("Message_Bases").c_str(), 1);
    MakeBase(run.root().string(), c);
    const std::string folder = fs::canonical(run.Path("Message_Bases")).string();
    ToolRun first = RunTool("env", UnderStrace({"-P", folder, "-e", "trace=openat,open", "-e",
                                                std::string("inject=openat:error=") + error},
                                               {STELLIG_PATH, "/Q"}),
                            run);
    EXPECT_EQ(first.exitCode, 4) << first.output;
    EXPECT_NE(first.output.find("Message_Bases"), std::string::npos) << first.output;
    // The index was opened and not replaced: its lock companion, which no
    // opener holds now, goes too.
    EXPECT_FALSE(fs::exists(run.Path("User.Name.Index-lock")));
    EXPECT_EQ(CheckUnpacked(run.root().string(), c), "") << first.output;
    ToolRun second = RunTool(STELLIG_PATH, {"/Q"}, run);
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(CheckPacked(run.root().string(), c), "") << second.output;
  }
}

// One system call of the pack failed (strace) on the file it names: a read
// or open of "Users" or a last-read file, the size of "Users", a sync of a
// folder after its renames. A failure is never taken for the end of the
// data or for a success: the run says what failed and exits non-zero, and
// the base is either the old one or the pack (then the journal stays), and
// the next run leaves exactly the pack.
TEST_F(StelligCrash, FailedReadOrSyncNeverPassesForSuccess) {
  enum class After { Unpacked, JournalStays };
  struct Case {
    const char* file;  // under the BBS folder ("." = the folder itself)
    const char* call;
    const char* when;
    int exitCode;
    After after;
    const char* says;
    bool kill = false;  // /K
  };
  const Case cases[] = {
      {"Users", "openat", "1", 2, After::Unpacked, "opening \"Users\""},
      {"Users", "newfstatat", "1+", 2, After::Unpacked, "reading \"Users\""},
      {"Users", "pread64", "1", 3, After::Unpacked, "reading \"Users\""},
      // The read that finds the end of the file.
      {"Users", "pread64", "2", 3, After::Unpacked, "reading \"Users\""},
      {"Message_Bases/A.LMR", "pread64", "1", 4, After::JournalStays, "reading"},
      {"Message_Bases/A.LMR", "newfstatat", "1+", 4, After::Unpacked, "A.LMR"},
      // The folder's sync when the new index is made: nothing is packed.
      {".", "fsync", "1", 1, After::Unpacked, "Unable to create"},
      // The journal's sync: nothing is swapped.
      {".", "fsync", "2", 3, After::Unpacked, "Users.Journal"},
      // The sync before the journal goes.
      {".", "fsync", "3", 7, After::JournalStays, "may not be on disk"},
      {"Message_Bases", "fsync", "1", 7, After::JournalStays, "may not be on disk"},
      // The old files set aside under /K cannot go: they and the journal
      // stay for the next run.
      {"Users.Kill", "unlink", "1+", 4, After::JournalStays, "deleting \"Users\"", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.file) + " " + k.call + " " + k.when);
    TempBbs run;
    ::setenv("VMSG", run.Path("Message_Bases").c_str(), 1);
    MakeBase(run.root().string(), c);
    const std::string path = fs::weakly_canonical(run.Path(k.file)).string();
    ToolRun first = RunTool("env",
                            UnderStrace({"-P", k.file, "-P", path, "-e", std::string("trace=") + k.call, "-e",
                                         std::string("inject=") + k.call + ":error=EIO:when=" + k.when},
                                        k.kill ? std::vector<std::string>{STELLIG_PATH, "/Q", "/K"}
                                               : std::vector<std::string>{STELLIG_PATH, "/Q"}),
                            run);
    EXPECT_EQ(first.exitCode, k.exitCode) << first.output;
    EXPECT_NE(first.output.find(k.says), std::string::npos) << first.output;
    EXPECT_FALSE(fs::exists(run.Path("Users.New")));
    if (k.after == After::Unpacked) {
      EXPECT_EQ(CheckUnpacked(run.root().string(), c), "") << first.output;
    } else {
      EXPECT_TRUE(fs::exists(run.Path("Users.Journal")));
      EXPECT_TRUE(SameRecords(ReadUsers(run.Path("Users")), c.Kept()));
    }
    ToolRun second = RunTool(STELLIG_PATH, {"/Q"}, run);
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(CheckPacked(run.root().string(), c), "") << second.output;
    // A pack the next run finished is not packed again over its backups.
    if (k.after == After::JournalStays && !k.kill) {
      EXPECT_TRUE(SameRecords(ReadUsers(run.Path("Users.Old")), c.users)) << second.output;
    }
    if (k.kill) {
      EXPECT_FALSE(fs::exists(run.Path("Users.Kill")));
      EXPECT_FALSE(fs::exists(run.Path("Users.Old")));
    }
  }
}

// A "Users" whose last record is cut short (a write that never ended): the
// cut record is no user and is not packed, but the run says so and keeps
// its bytes beside the base, with /K too; a file of the name already there
// is never replaced.
TEST_F(StelligCrash, CutRecordAtTheEndIsSaidAndKept) {
  MakeBase(bbs.root().string(), c);
  UserRecord cut = MakeUser("Half Written");
  const std::string tail(reinterpret_cast<const char*>(&cut), 700);
  { std::ofstream(bbs.Path("Users"), std::ios::binary | std::ios::app) << tail; }
  std::ofstream(bbs.Path("Users.Cut")) << "the sysop's own file";
  ToolRun run = RunTool(STELLIG_PATH, {"/Q", "/K"}, bbs);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find("record cut short (700 of 1266 bytes, name \"Half Written\")"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("kept in \"Users.Cut.2\""), std::string::npos) << run.output;
  EXPECT_EQ(CheckPacked(bbs.root().string(), c), "") << run.output;
  std::ifstream kept(bbs.Path("Users.Cut.2"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), tail);
  std::ifstream own(bbs.Path("Users.Cut"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(own), {}), "the sysop's own file");
  for (const auto& entry : fs::directory_iterator(bbs.root()))
    EXPECT_NE(entry.path().filename().string().rfind(".Users.Cut.", 0), 0u) << entry.path();
}

// The lock companion of an index that another program has open stays.
TEST_F(StelligCrash, IndexLockCompanionInUseStays) {
  MakeBase(bbs.root().string(), c);
  UserHandle* h = nullptr;
  ASSERT_EQ(USEROPEN(bbs.Path("Users").c_str(), &h), USER_OK);
  EXPECT_EQ(USERSEARCH(h, "User B", nullptr, kUserRecordSize), int32_t{kUserRecordSize});
  ASSERT_TRUE(fs::exists(bbs.Path("User.Name.Index-lock")));
  const std::string folder = fs::canonical(bbs.Path("Message_Bases")).string();
  ToolRun run = RunTool(
      "env", UnderStrace({"-P", folder, "-e", "trace=openat", "-e", "inject=openat:error=EIO"}, {STELLIG_PATH, "/Q"}),
      bbs);
  EXPECT_EQ(run.exitCode, 4) << run.output;
  EXPECT_TRUE(fs::exists(bbs.Path("User.Name.Index-lock")));
  EXPECT_EQ(USERCLOSE(h), 0);
}

// The journal cannot be removed at the end: the run fails (the pack itself
// is in place) and the next run removes it.
TEST_F(StelligCrash, JournalThatCannotBeRemovedFailsTheRun) {
  MakeBase(bbs.root().string(), c);
  ToolRun first = RunTool(
      "env", UnderStrace({"-P", "Users.Journal", "-e", "trace=unlink", "-e", "inject=unlink:error=EIO"}, {STELLIG_PATH, "/Q"}),
      bbs);
  EXPECT_EQ(first.exitCode, 4) << first.output;
  EXPECT_TRUE(fs::exists(bbs.Path("Users.Journal")));
  ToolRun second = RunTool(STELLIG_PATH, {"/Q"}, bbs);
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_EQ(CheckPacked(bbs.root().string(), c), "") << second.output;
  // The finished pack was the pack: the backups are the base before it.
  EXPECT_TRUE(SameRecords(ReadUsers(bbs.Path("Users.Old")), c.users)) << second.output;
}

// A full file system at any point of the pack: a clear error and the old
// base, or the whole pack; never a signal. Then, with room again, the pack.
TEST_F(StelligCrash, FullDiskLeavesTheBaseWhole) {
  for (long leave : {0L, 8192L, 20480L, 32768L, 49152L, 65536L, 98304L}) {
    SCOPED_TRACE("bytes left free: " + std::to_string(leave));
    TempBbs run;
    const std::string root = run.root().string();
    ::setenv("VMSG", run.Path("Message_Bases").c_str(), 1);
    int result = smalldisk::InChild(root, "256k", 20000 + leave, [&](bool mounted) {
      MakeBase(root, c);
      if (mounted) smalldisk::FillLeaving(root, leave);
      if (::chdir(root.c_str()) != 0) return 90;
      StelligOptions o;
      o.quiet = true;
      std::FILE* sink = std::fopen("/dev/null", "w");
      int rc = RunStellig(o, sink, std::time(nullptr));
      // Looked at with room again (opening an index takes a block or two).
      ::unlink((root + "/filler").c_str());
      if (!mounted) {
        struct rlimit lim {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &lim);
      }
      if (rc == 0 ? CheckPacked(root, c) != "" : CheckUnpacked(root, c) != "" && CheckPacked(root, c) != "") {
        std::fprintf(stderr, "exit %d: %s / %s\n", rc, CheckUnpacked(root, c).c_str(), CheckPacked(root, c).c_str());
        return 20;
      }
      rc = RunStellig(o, sink, std::time(nullptr));
      return rc == 0 && CheckPacked(root, c) == "" ? 0 : 21;
    });
    EXPECT_EQ(result, 0) << "20: base broken by the full disk, 21: no pack with room again, 100 + n: signal n";
  }
}

// The index rebuild on a full file system: an error, and the old index
// still whole.
TEST_F(StelligCrash, IndexRebuildOnAFullDiskKeepsTheIndex) {
  for (long leave : {0L, 8192L, 20480L, 32768L}) {
    SCOPED_TRACE("bytes left free: " + std::to_string(leave));
    TempBbs run;
    const std::string root = run.root().string();
    int result = smalldisk::InChild(root, "256k", 20000 + leave, [&](bool mounted) {
      MakeBase(root, c);
      if (mounted) smalldisk::FillLeaving(root, leave);
      if (::chdir(root.c_str()) != 0) return 90;
      std::FILE* sink = std::fopen("/dev/null", "w");
      int rc = RunQuellin(sink);
      ::unlink((root + "/filler").c_str());
      if (!mounted) {
        struct rlimit lim {RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_FSIZE, &lim);
      }
      if (CheckUnpacked(root, c) != "") return 20;
      return rc == 0 || rc == 8 ? 0 : 21;
    });
    EXPECT_EQ(result, 0) << "20: the index was lost, 21: another exit, 100 + n: signal n";
  }
}

}  // namespace
