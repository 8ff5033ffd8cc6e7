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
#include "msgbase/MsgArea.h"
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

// Mistyped numbers and options without their values: a usage error that
// names the word, and nothing runs (the board, its last-read file and the
// personal-mail folder stay as they were). A typo is never read as its
// leading digits, and a number beyond 16 bits never wraps.
TEST_F(VmsgFailure, MistypedCommandLinesChangeNothing) {
  const std::string data = plattest::ReadFile(Dir() + "/Board1.Data");
  const std::set<std::string> mail = PersonalMail();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-T", "1", "1", "2O"}, "`2O' is not a number"},
      {{"-T", "1", "1", "65537"}, "`65537' is not a number"},  // would be 1
      {{"-T", "1", "1", "-2"}, "`-2' is not a number"},
      {{"-T", "1", "1", "+2"}, "`+2' is not a number"},
      {{"-D", "1", "1", "3O", "N1"}, "`3O' is not a number"},
      {{"-D", "1", "1", "0"}, "`0' is not a number from 1"},
      {{"-P", "1O", "1"}, "`1O' is not a number"},
      {{"-P", "1", "l"}, "`l' is not a number"},
      {{"-U", "1", ""}, "`' is not a number"},
      {{"-K", "1", "65536", "FSam Sender"}, "`65536' is not a number"},
      {{"-R", "1", "1", "PRIVATE", "C2OO"}, "option `C2OO'"},
      {{"-T", "1", "1", "2", "H1O"}, "option `H1O'"},
      {{"-T", "1", "1", "2", "H"}, "option `H' needs a number"},
      {{"-P", "1", "1", "N"}, "option `N' needs a number"},
      {{"-P", "1", "1", "C"}, "option `C' needs a number"},
      {{"-K", "1", "1", "F"}, "option `F' needs a name"},
      {{"-K", "1", "1", "FSam", "S"}, "option `S' needs a name"},
      {{"-P", "1", "1", "M"}, "option `M' needs a path"},
      {{"-Q", "1", "1"}, "Unknown main command Q"},
  };
  for (const auto& [args, message] : cases) {
    const VmsgRunResult run = Vmsg(args);
    EXPECT_EQ(run.exitCode, 2) << message << "\n" << run.output;
    EXPECT_NE(run.output.find(message), std::string::npos) << run.output;
    EXPECT_EQ(plattest::ReadFile(Dir() + "/Board1.Data"), data) << message;
    EXPECT_EQ(PersonalMail(), mail) << message;
  }
  EXPECT_EQ(LastRead(), (std::vector<uint32_t>{0, 3, 6, 4}));
  // The forms of the usage text run: values joined to their letters.
  const VmsgRunResult trim = Vmsg({"-T", "1", "1", "00005", "H2", "N1", "C300", "Fignored"});
  EXPECT_EQ(trim.exitCode, 0) << trim.output;
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"msg 3", "msg 4", "msg 6"}));
  const VmsgRunResult none = Vmsg({"-T", "0", "65535", "65535"});
  EXPECT_EQ(none.exitCode, 0) << none.output;
  EXPECT_EQ(Subjects().size(), 3u);
}

// An action file with one mistyped line runs none of its lines, not even
// those before it; the same file without that line runs.
TEST_F(VmsgFailure, ActionFileWithAMistypedLineRunsNothing) {
  const std::string data = plattest::ReadFile(Dir() + "/Board1.Data");
  const std::string good = "P 1 1 M.\\Message_Bases N1\r\n";
  for (const std::string bad : {"T 1 1 2O N1", "D 1 1 65537 N1", "T 1 1 0 N1", "P 1 l N1", "R l 1 PRIVATE N1",
                                "K 1 1 N1 F", "P 1 1 N1 C2OO", "P 1 1 NX", "P 1 1 M N1"}) {
    plattest::WriteFile(bbs / "Clean.Act", "; weekly\r\n" + good + bad + "\r\n");
    const VmsgRunResult run = Vmsg({"-AClean.Act"});
    EXPECT_EQ(run.exitCode, 2) << bad << "\n" << run.output;
    EXPECT_NE(run.output.find("in action line `" + bad + "'"), std::string::npos) << run.output;
    EXPECT_EQ(plattest::ReadFile(Dir() + "/Board1.Data"), data) << bad;
  }
  plattest::WriteFile(bbs / "Clean.Act", "; weekly\r\n" + good);
  const VmsgRunResult run = Vmsg({"-AClean.Act"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(Subjects(), kPacked);
}

// The board's ".Data" is there but its open (or a read of it) fails in a
// marking pass: the board is left as it was, the message names the file
// and the error, and the run ends with 4.
TEST_F(VmsgFailure, MarkingPassThatCannotOpenOrReadItsBoardFails) {
  const std::string data = plattest::ReadFile(Dir() + "/Board1.Data");
  const std::vector<std::vector<std::string>> commands = {
      {"-D", "1", "1", "1"}, {"-K", "1", "1", "FRita Reader"}, {"-T", "1", "1", "2"}, {"-U", "1", "1"}};
  for (const auto& args : commands) {
    for (const char* call : {"openat", "pread64"}) {
      const VmsgRunResult run = Vmsg(args, {"-P", "./Message_Bases/Board1.Data", "-e", std::string("trace=") + call,
                                            "-e", std::string("inject=") + call + ":error=EIO:when=1"});
      EXPECT_EQ(run.exitCode, 4) << args[0] << " " << call << "\n" << run.output;
      EXPECT_NE(run.output.find("Board1.Data"), std::string::npos) << run.output;
      EXPECT_NE(run.output.find("Input/output error"), std::string::npos) << run.output;
      EXPECT_EQ(plattest::ReadFile(Dir() + "/Board1.Data"), data) << args[0] << " " << call;
    }
  }
}

// A read error while the pack looks for something to remove is no "nothing
// to remove": the board is left as it was and the run ends with 4.
TEST_F(VmsgFailure, PackWhoseCheckCannotReadFails) {
  const std::string data = plattest::ReadFile(Dir() + "/Board1.Data");
  const VmsgRunResult run = Vmsg({"-P", "1", "1"}, {"-P", "./Message_Bases/Board1.Data", "-e", "trace=read", "-e",
                                                    "inject=read:error=EIO:when=1"});
  EXPECT_EQ(run.exitCode, 4) << run.output;
  EXPECT_EQ(run.output.find("no need to pack"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Input/output error"), std::string::npos) << run.output;
  EXPECT_EQ(plattest::ReadFile(Dir() + "/Board1.Data"), data);
  const VmsgRunResult again = Vmsg({"-P", "1", "1"});
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(Subjects(), kPacked);
}

// The folder of the board cannot be flushed after the pack's renames (and
// before them): never an exit 0; the board is the old one or the packed
// one, and a run without the fault ends 0 with the board packed and its
// last-read file renumbered once.
TEST_F(VmsgFailure, FolderFlushThatFailsIsNeverASuccess) {
  int packedWithFailure = 0;
  for (int when = 1;; ++when) {
    SCOPED_TRACE("fsync " + std::to_string(when));
    SetUp();
    const VmsgRunResult run = Vmsg({"-P", "1", "1"}, {"-P", "./Message_Bases", "-P", Dir(), "-e", "trace=fsync",
                                                      "-e", "inject=fsync:error=EIO:when=" + std::to_string(when)});
    if (run.exitCode == 0) {
      // The fault came after the last flush of the folder: the loop is done.
      EXPECT_GT(when, 3);
      break;
    }
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_NE(run.output.find("Input/output error"), std::string::npos) << run.output;
    const size_t count = Subjects().size();
    EXPECT_TRUE(count == 6 || count == 4) << count;
    if (count == 4) {
      ++packedWithFailure;
      EXPECT_NE(run.output.find("may not be on disk"), std::string::npos) << run.output;
    }
    const VmsgRunResult again = Vmsg({"-P", "1", "1"});
    EXPECT_EQ(again.exitCode, 0) << again.output;
    EXPECT_EQ(Subjects(), kPacked);
    EXPECT_EQ(LastRead(), kRenumbered);
    std::filesystem::remove_all(bbs.path());
    std::filesystem::create_directories(bbs.path());
    ASSERT_LT(when, 40);
  }
  EXPECT_GT(packedWithFailure, 0);
}

// A board, a user record or the area list that cannot be read, a board
// folder that is missing (a mistyped M path, Message_Bases moved away):
// the personal-mail folder stays as it was, the message names what could
// not be read, and the run ends non-zero. A board without messages (no
// ".Data" in its folder) is no failure.
TEST_F(VmsgFailure, PersonalMailFolderStaysWhenSomethingCannotBeRead) {
  const std::set<std::string> old = PersonalMail();
  const std::string board = "./Message_Bases/Board1.Data";
  struct Case {
    std::vector<std::string> args, strace;
    std::string named;
  };
  const std::vector<Case> cases = {
      {{"-Z"}, {"-P", board, "-e", "trace=openat", "-e", "inject=openat:error=EIO"}, "Board1.Data"},
      {{"-Z"}, {"-P", board, "-e", "trace=read", "-e", "inject=read:error=EIO:when=1"}, "Board1.Data"},
      {{"-Z"}, {"-P", "./Users", "-e", "trace=pread64", "-e", "inject=pread64:error=EIO"}, "Users"},
      {{"-Z"}, {"-P", "./System/Message_Areas", "-e", "trace=read", "-e", "inject=read:error=EIO"}, "Message_Areas"},
      {{"-Z"}, {"-P", "System/Message_Areas", "-e", "trace=openat", "-e", "inject=openat:error=EACCES"},
       "Message_Areas"},
      // The personal-mail pass's own load of the list.
      {{"-U", "1", "1"}, {"-P", "System/Message_Areas", "-e", "trace=openat", "-e", "inject=openat:error=EIO:when=2"},
       "Message_Areas"},
      {{"-P", "1", "1", "MMessage_Base"}, {}, "Message_Base"},
  };
  for (const Case& c : cases) {
    for (const std::string& name : old) plattest::WriteFile(bbs / ("Personal_Mail/" + name), std::string(64, 'o'));
    const VmsgRunResult run = Vmsg(c.args, c.strace);
    EXPECT_EQ(run.exitCode, 4) << c.named << "\n" << run.output;
    EXPECT_NE(run.output.find(c.named), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("stays as it was"), std::string::npos) << run.output;
    EXPECT_EQ(PersonalMail(), old) << c.named;
  }
  fs::rename(bbs / "Message_Bases", bbs / "Elsewhere");
  for (const std::vector<std::string>& program : {std::vector<std::string>{VMSG_PROGRAM, "-Z"},
                                                  std::vector<std::string>{VARNOCK_PROGRAM}}) {
    plat::ProcessOptions opts;
    opts.workDir = bbs.path();
    opts.timeoutMs = 60000;
    std::string output;
    opts.onOutputLine = [&](std::string_view line) { output.append(line).push_back('\n'); };
    const plat::ProcessResult r = plat::RunProcess(program, opts);
    EXPECT_TRUE(r.exited && r.exitCode == 4) << program[0] << "\n" << output;
    EXPECT_NE(output.find("Message_Bases"), std::string::npos) << output;
    EXPECT_EQ(PersonalMail(), old) << program[0];
  }
  // Back in place, with a second board defined that has no messages yet.
  fs::rename(bbs / "Elsewhere", bbs / "Message_Bases");
  plattest::WriteFile(bbs / "System/Message_Areas", "AREABEGIN\r\n NAME  Board1\r\n NUMBER 1\r\nAREAEND\r\n"
                                                    "AREABEGIN\r\n NAME  Empty\r\n NUMBER 2\r\nAREAEND\r\n");
  const VmsgRunResult run = Vmsg({"-Z"});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(PersonalMail(), (std::set<std::string>{"Rita Reader", "Sam Sender"}));
}

// A pack killed while ".Data" was away, then a writer that made a new
// ".Data" for its message: the next run cannot read that message (a read of
// ".Text" fails), so it leaves the interrupted pack and the writer's ".Data"
// as they are (finishing would remove that file) and ends 4; the run after
// it keeps the message.
TEST_F(VmsgFailure, AMessageWrittenDuringAKilledPackThatCannotBeReadWaits) {
  int killAt = 1;
  for (;; ++killAt) {
    ASSERT_LT(killAt, 60) << "no kill point leaves .Data away";
    SetUp();
    plat::ProcessOptions opts;
    opts.workDir = bbs.path();
    opts.timeoutMs = 60000;
    opts.onOutputLine = [](std::string_view) {};
    const plat::ProcessResult r =
        plat::RunProcess({"env", "VMSG_KILL_AT=" + std::to_string(killAt), VMSG_PROGRAM, "-P", "1", "1"}, opts);
    ASSERT_FALSE(r.exited) << "the pack ended before .Data was away";
    if (!fs::exists(Dir() + "/Board1.Data")) break;
    fs::remove_all(bbs.path());
    fs::create_directories(bbs.path());
  }
  {
    msgbase::MsgArea area;
    ASSERT_TRUE(area.Open(Dir() + "/Board1", true));
    Msg late;
    late.subject = "Late";
    msgbase::MsgHeader h = HeaderOf(late);
    const std::string text = "Written while the pack lay killed\r" + std::string(2, '\0');
    h.textLength = static_cast<uint32_t>(text.size() - 1);
    ASSERT_EQ(area.Append(std::span<const char>(text.data(), text.size()), text, h).result,
              msgbase::AppendResult::Ok);
  }
  const VmsgRunResult failed = Vmsg({"-U", "1", "1"}, {"-P", "./Message_Bases/Board1.Text", "-e", "trace=pread64",
                                                       "-e", "inject=pread64:error=EIO"});
  EXPECT_EQ(failed.exitCode, 4) << failed.output;
  EXPECT_NE(failed.output.find("Input/output error"), std::string::npos) << failed.output;
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"Late"}));
  const VmsgRunResult again = Vmsg({"-U", "1", "1"});
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"msg 1", "msg 3", "msg 4", "msg 6", "Late"}));
}

}  // namespace
