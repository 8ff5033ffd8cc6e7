// The message base utility with single system calls failing under it
// (strace fault injection) or killed in the middle of one: a failure is
// never an exit 0 with work left undone, and the next run finishes it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "BoardFixture.h"
#include "PmailFixture.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "support/TracedChild.h"

namespace {

namespace fs = std::filesystem;
using namespace vmsgtest;

struct VmsgRunResult {
  int exitCode = -1;
  std::string output;
};

// A BBS with one board of six messages (2 and 5 deleted), its last-read
// file, users to whom the mail goes and an old personal-mail folder.
class VmsgFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bbs / "System");
    fs::create_directories(bbs / "Message_Bases");
    plattest::WriteFile(bbs / "System/Message_Areas", "AREABEGIN\r\n NAME  Board1\r\n NUMBER 1\r\nAREAEND\r\n");
    std::vector<Msg> msgs;
    for (int i = 1; i <= 6; ++i) {
      Msg m;
      m.subject = "msg " + std::to_string(i);
      m.text = "Text of message " + std::to_string(i) + "\r";
      m.to = i % 2 ? "Rita Reader" : "Sam Sender";
      if (i == 2 || i == 5) m.status |= msgbase::kMsgStatusDeleted;
      msgs.push_back(m);
    }
    WriteBoard(Dir(), "Board1", msgs);
    WriteLastRead(Dir() + "/Board1.LMR", {0, 3, 6, 4});
    pmailtest::MakeUserBase({pmailtest::User("Rita Reader"), pmailtest::User("Sam Sender")}, bbs.path());
    fs::create_directories(bbs / "Personal_Mail");
    for (const char* name : {"Rita Reader", "Gone User", "Old Reader"})
      plattest::WriteFile(bbs / ("Personal_Mail/" + std::string(name)), std::string(64, 'o'));
  }

  std::string Dir() const { return bbs / "Message_Bases"; }

  // vmsg with `args`, under strace with `strace` options when given.
  VmsgRunResult Vmsg(const std::vector<std::string>& args, const std::vector<std::string>& strace = {}) {
    std::vector<std::string> argv;
    if (!strace.empty()) {
      argv = {"env", plattest::TracedChildAsanOptions(), "strace", "-f", "-qq", "-o",
              "/dev/null"};
      argv.insert(argv.end(), strace.begin(), strace.end());
    }
    argv.push_back(VMSG_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    plat::ProcessOptions opts;
    opts.workDir = bbs.path();
    opts.timeoutMs = 60000;
    VmsgRunResult run;
    opts.onOutputLine = [&](std::string_view line) {
      run.output.append(line);
      run.output.push_back('\n');
    };
    const plat::ProcessResult r = plat::RunProcess(argv, opts);
    run.exitCode = r.exited ? r.exitCode : -1000 - r.signal;
    return run;
  }

  std::vector<std::string> Subjects() {
    std::vector<std::string> out;
    for (const auto& h : ReadRecords<msgbase::MsgHeader>(Dir() + "/Board1.Data")) out.push_back(Subject(h));
    return out;
  }

  std::vector<uint32_t> LastRead() { return ReadRecords<uint32_t>(Dir() + "/Board1.LMR"); }

  std::set<std::string> PersonalMail() {
    std::set<std::string> names;
    for (const std::string& n : plat::FindFiles(bbs / "Personal_Mail", "*")) names.insert(n);
    return names;
  }

  plattest::TempDir bbs;
  plattest::ScopedIpcDir ipc;
};

const std::vector<std::string> kPacked{"msg 1", "msg 3", "msg 4", "msg 6"};
// Old pointers 0, 3, 6, 4 after 2 and 5 left.
const std::vector<uint32_t> kRenumbered{0, 2, 4, 3};

// The renumbered last-read file cannot be written: the board is packed but
// the run fails, the journal stays, and the next run renumbers the file.
TEST_F(VmsgFailure, LastReadFileThatCannotBeWrittenFailsTheRun) {
  // As vmsg names it (strace matches the name as written).
  const std::string fresh = "./Message_Bases/Board1.LMR.New";
  for (const char* error : {"ENOSPC", "EIO"}) {
    SCOPED_TRACE(error);
    SetUp();
    const VmsgRunResult first = Vmsg({"-P", "1", "1"}, {"-P", fresh, "-e", "trace=openat",
                                             "-e", std::string("inject=openat:error=") + error});
    EXPECT_EQ(first.exitCode, 4) << first.output;
    EXPECT_EQ(Subjects(), kPacked);
    EXPECT_EQ(LastRead(), (std::vector<uint32_t>{0, 3, 6, 4}));
    EXPECT_TRUE(fs::exists(Dir() + "/Board1.Packing"));
    const VmsgRunResult second = Vmsg({"-P", "1", "1"});
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(Subjects(), kPacked);
    EXPECT_EQ(LastRead(), kRenumbered);
    EXPECT_FALSE(fs::exists(Dir() + "/Board1.Packing"));
    fs::remove_all(bbs / "Message_Bases");
    fs::create_directories(bbs / "Message_Bases");
  }
}

// The removed messages are in the archive but their pending file cannot be
// deleted: the board is packed and archived once, the run says so and
// fails, and the next run deletes the file without archiving them again.
TEST_F(VmsgFailure, PendingArchiveThatCannotBeDeletedFailsTheRun) {
  const std::string pending = "./Message_Bases/Archive.1.Pending";
  const VmsgRunResult first = Vmsg({"-P", "1", "1", "E"}, {"-P", pending, "-e", "trace=unlink,unlinkat", "-e",
                                                          "inject=unlink,unlinkat:error=EIO"});
  EXPECT_EQ(first.exitCode, 4) << first.output;
  EXPECT_NE(first.output.find("Archive.1.Pending"), std::string::npos) << first.output;
  EXPECT_EQ(Subjects(), kPacked);
  EXPECT_EQ(LastRead(), kRenumbered);
  EXPECT_TRUE(fs::exists(Dir() + "/Archive.1.Pending"));
  const std::string archive = plattest::ReadFile(Dir() + "/Archive.1");
  EXPECT_NE(archive.find("msg 2"), std::string::npos);
  EXPECT_NE(archive.find("msg 5"), std::string::npos);

  const VmsgRunResult second = Vmsg({"-P", "1", "1", "E"});
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_FALSE(fs::exists(Dir() + "/Archive.1.Pending"));
  EXPECT_EQ(plattest::ReadFile(Dir() + "/Archive.1"), archive);
  EXPECT_EQ(Subjects(), kPacked);
  EXPECT_EQ(LastRead(), kRenumbered);
}

// B, and a backup that cannot be deleted: the run fails, and the next run
// deletes the backups even without B (the pack asked for it), with the
// last-read file renumbered once, whether there is one to renumber or not.
TEST_F(VmsgFailure, BackupsThatCannotBeDeletedAreDeletedByTheNextRun) {
  for (const bool lastReadFile : {true, false}) {
    SCOPED_TRACE(lastReadFile ? "with a last-read file" : "without a last-read file");
    SetUp();
    if (!lastReadFile) fs::remove(Dir() + "/Board1.LMR");
    const VmsgRunResult first =
        // The first unlink makes room for the backup the pack keeps.
        Vmsg({"-P", "1", "1", "B"}, {"-P", "./Message_Bases/Board1.Text.Backup", "-e", "trace=unlink,unlinkat", "-e",
                                     "inject=unlink,unlinkat:error=EIO:when=2+"});
    EXPECT_EQ(first.exitCode, 4) << first.output;
    EXPECT_NE(first.output.find("Board1.Text.Backup"), std::string::npos) << first.output;
    EXPECT_EQ(Subjects(), kPacked);
    EXPECT_TRUE(fs::exists(Dir() + "/Board1.Text.Backup"));

    const VmsgRunResult second = Vmsg({"-P", "1", "1"});
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_FALSE(fs::exists(Dir() + "/Board1.Data.Backup"));
    EXPECT_FALSE(fs::exists(Dir() + "/Board1.Text.Backup"));
    EXPECT_EQ(Subjects(), kPacked);
    if (lastReadFile) {
      EXPECT_EQ(LastRead(), kRenumbered);
    }
    for (const char* left : {"/Board1.Packing", "/Board1.Packing.LMR", "/Board1.LMR.New"})
      EXPECT_FALSE(fs::exists(Dir() + left)) << left;
    fs::remove_all(bbs / "Message_Bases");
    fs::create_directories(bbs / "Message_Bases");
  }
}

// -T whose marks cannot be written: the board is not packed without the
// trim, the run fails, and the next run trims it.
TEST_F(VmsgFailure, TrimWhoseMarksCannotBeWrittenDoesNotPack) {
  const VmsgRunResult first = Vmsg({"-T", "1", "1", "2"}, {"-P", Dir() + "/Board1.Data", "-e", "trace=pwrite64,write",
                                                 "-e", "inject=pwrite64:error=ENOSPC"});
  EXPECT_EQ(first.exitCode, 4) << first.output;
  EXPECT_EQ(Subjects().size(), 6u) << first.output;
  EXPECT_FALSE(fs::exists(Dir() + "/Board1.Data.Backup"));
  const VmsgRunResult second = Vmsg({"-T", "1", "1", "2"});
  EXPECT_EQ(second.exitCode, 0) << second.output;
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"msg 6"}));
}

// The archive asked for cannot be opened: packing would lose the removed
// messages, so the board stays as it is and the run fails.
TEST_F(VmsgFailure, ArchiveThatCannotBeOpenedLeavesTheBoard) {
  fs::create_directories(Dir() + "/Archive.1");
  const VmsgRunResult run = Vmsg({"-P", "1", "1", "E"});
  EXPECT_EQ(run.exitCode, 4) << run.output;
  EXPECT_EQ(Subjects().size(), 6u);
  EXPECT_EQ(LastRead(), (std::vector<uint32_t>{0, 3, 6, 4}));
}

// Killed as the new personal-mail folder goes in: the folder is the old one
// or the new one, whole, never some of each; the next run puts the new one
// in place and leaves no private folder behind.
TEST_F(VmsgFailure, PersonalMailFolderIsSwappedWhole) {
  const std::set<std::string> old = PersonalMail();
  for (const char* call : {"renameat2", "rename", "unlink", "rmdir"}) {
    SCOPED_TRACE(call);
    for (int when = 1; when <= 3; ++when) {
      const VmsgRunResult killed = Vmsg({"-Z"}, {"-e", std::string("trace=") + call, "-e",
                                      std::string("inject=") + call + ":error=EIO:signal=SIGKILL:when=" +
                                          std::to_string(when)});
      const std::set<std::string> now = PersonalMail();
      const std::set<std::string> rebuilt{"Rita Reader", "Sam Sender"};
      EXPECT_TRUE(now == old || now == rebuilt)
          << "when=" << when << ": " << now.size() << " files\n" << killed.output;
      const VmsgRunResult again = Vmsg({"-Z"});
      EXPECT_EQ(again.exitCode, 0) << again.output;
      EXPECT_EQ(PersonalMail(), (std::set<std::string>{"Rita Reader", "Sam Sender"}));
      EXPECT_TRUE(plat::FindFiles(bbs.path(), "Personal_Mail.?*", plat::FindKind::Both).empty());
      fs::remove_all(bbs / "Personal_Mail");
      fs::create_directories(bbs / "Personal_Mail");
      for (const std::string& name : old) plattest::WriteFile(bbs / ("Personal_Mail/" + name), std::string(64, 'o'));
    }
  }
}

}  // namespace
