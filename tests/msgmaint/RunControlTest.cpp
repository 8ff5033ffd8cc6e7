#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <chrono>
#include <thread>

#include "BoardFixture.h"
#include "PmailFixture.h"
#include "msgmaint/FaultPoint.h"
#include "msgmaint/RunControl.h"
#include "platform/NamedSem.h"
#include "support/Waits.h"

using namespace msgbase;
using namespace msgmaint;
using namespace vmsgtest;

namespace {

// A BBS directory made current for the test: "System/Message_Areas" with
// boards 1 and 3 (2 is not defined) in "Message_Bases", its own VIPC.
class ScratchBbs {
 public:
  ScratchBbs() {
    ::mkdir((dir_ / "System").c_str(), 0755);
    ::mkdir((dir_ / "Message_Bases").c_str(), 0755);
    ::mkdir((dir_ / "Other").c_str(), 0755);
    plattest::WriteFile(dir_ / "System/Message_Areas",
                        "; message areas\r\n"
                        "AREABEGIN\r\n NAME  Local/Chat\r\n NUMBER 1\r\nAREAEND\r\n"
                        "AREABEGIN\r\n NAME  Fido\r\n NUMBER 3\r\n PATH  Other\r\nAREAEND\r\n"
                        "AREABEGIN\r\n NAME  Big\r\n NUMBER 65535\r\nAREAEND\r\n");
    old_ = ::getcwd(nullptr, 0);
    EXPECT_EQ(::chdir(dir_.path().c_str()), 0);
    // Every run ends with the personal-mail pass, which needs a user base.
    pmailtest::MakeUserBase({});
  }
  ~ScratchBbs() {
    if (old_) (void)!::chdir(old_);
    std::free(old_);
  }
  const plattest::TempDir& dir() const { return dir_; }
  std::string Board1() const { return dir_ / "Message_Bases/Local_Chat"; }

 private:
  plattest::TempDir dir_;
  plattest::ScopedIpcDir ipc_;
  char* old_ = nullptr;
};

std::vector<Msg> WithDeleted(int n, std::initializer_list<int> deleted) {
  std::vector<Msg> msgs(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    msgs[static_cast<size_t>(i)].subject = std::to_string(i + 1);
    msgs[static_cast<size_t>(i)].text = "text\r";
  }
  for (int d : deleted) msgs[static_cast<size_t>(d - 1)].status |= kMsgStatusDeleted;
  return msgs;
}

size_t Count(const std::string& base) { return ReadRecords<MsgHeader>(base + ".Data").size(); }
bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

}  // namespace

TEST(RunControl, AreaListNamesAndNumbers) {
  ScratchBbs bbs;
  const auto areas = MaintAreasLoad("System\\Message_Areas");
  ASSERT_EQ(areas.size(), 3u);
  EXPECT_EQ(areas[0].name, "Local_Chat");
  EXPECT_EQ(areas[0].number, 1);
  EXPECT_EQ(areas[1].path, "Other");
  EXPECT_EQ(areas[2].number, 65535);
}

TEST(RunControl, CommandLinePacksTheRangeAndSkipsUnknownBoards) {
  ScratchBbs bbs;
  WriteBoard(bbs.dir() / "Message_Bases", "Local_Chat", WithDeleted(4, {2}));
  WriteBoard(bbs.dir() / "Other", "Fido", WithDeleted(3, {1, 3}));
  EXPECT_EQ(VmsgRun({"-p", "1", "3", "B", "Q"}, nullptr), 0);  // Q is unknown and ignored
  EXPECT_EQ(Count(bbs.Board1()), 3u);
  EXPECT_EQ(Count(bbs.dir() / "Other/Fido"), 1u);
  EXPECT_FALSE(Exists(bbs.Board1() + ".Data.Backup"));
}

TEST(RunControl, RefusedCommandLines) {
  ScratchBbs bbs;
  std::vector<Msg> msgs = WithDeleted(3, {});
  msgs[0].from = "Junk";
  WriteBoard(bbs.dir() / "Message_Bases", "Local_Chat", msgs);
  const std::string before = plattest::ReadFile(bbs.Board1() + ".Data");
  const std::vector<std::vector<std::string>> cases = {
      {"-P", "5", "3"},                // high below low
      {"-D", "1", "10", "0"},          // no days
      {"-T", "1", "10"},               // no count
      {"-K", "1", "3", "N1"},          // no junk criteria: never marks everything
      {"-P", "1"},                     // no high board
      {"-P", "1", "1", "M"},           // M without a path
      {"-Ano-such-file"},
  };
  for (const auto& args : cases) EXPECT_EQ(VmsgRun(args, nullptr), 2) << args[0];
  EXPECT_EQ(plattest::ReadFile(bbs.Board1() + ".Data"), before);
}

TEST(RunControl, ActionFileLinesCommentsAndCarriedOptions) {
  ScratchBbs bbs;
  ::mkdir((bbs.dir() / "MixedCase").c_str(), 0755);
  WriteBoard(bbs.dir() / "MixedCase", "Local_Chat", WithDeleted(6, {1}));
  std::vector<Msg> fido = WithDeleted(5, {});
  fido[4].from = "Spam King";
  fido[4].subject = "Big sale today";
  WriteBoard(bbs.dir() / "Other", "Fido", fido);
  const std::string longLine = "P 1 1 MMixedCase N1" + std::string(300, ' ') + "X";
  plattest::WriteFile(bbs.dir() / "Vmsg.Act",
                      "; weekly clean-up\r\n"
                      "\r\n"
                      "P 1 10\r\n"                                   // no option word: refused
                      "P 1 1 MMixedCase N1 X\r\n"                    // X: no index from here on
                      "K 3 3 N1 \"FSpam\r\n"                         // no such sender: nothing marked
                      "K 3 3 N1 FSPAM X\r\n"                         // X again: index back on
                      "T 3 3 5\r\n"                                  // no option word: refused
                      + longLine + "\r\n");                          // the X beyond 255 is dropped
  std::vector<Msg> again = WithDeleted(6, {1, 2});
  EXPECT_EQ(VmsgRun({"-AVmsg.Act"}, nullptr), 0);
  const std::string board1 = bbs.dir() / "MixedCase/Local_Chat";
  EXPECT_EQ(Count(board1), 5u);
  EXPECT_FALSE(Exists(board1 + ".Index"));  // the X of line 2
  EXPECT_EQ(Count(bbs.dir() / "Other/Fido"), 5u);

  // A second file: the options of one line carry M and X but not E.
  WriteBoard(bbs.dir() / "MixedCase", "Local_Chat", again);
  WriteBoard(bbs.dir() / "Other", "Fido", fido);
  plattest::WriteFile(bbs.dir() / "Second.Act",
                      "K 3 3 N1 FSPAM KING\r\n"   // two words: from "SPAM", KING is an unknown option
                      "K 3 3 N1 FNobody SSALE P A E\r\n"
                      "P 1 1 MMixedCase N1\r\n");
  EXPECT_EQ(VmsgRun({"/aSecond.Act"}, nullptr), 0);
  EXPECT_EQ(Count(bbs.dir() / "Other/Fido"), 4u);
  EXPECT_TRUE(Exists(bbs.dir() / "Other/Archive.3"));
  EXPECT_EQ(Count(board1), 4u);
  EXPECT_TRUE(Exists(board1 + ".Index"));
  EXPECT_FALSE(Exists(bbs.dir() / "MixedCase/Archive.1"));
}

TEST(RunControl, BoardLoopEndsAt65535) {
  ScratchBbs bbs;
  WriteBoard(bbs.dir() / "Message_Bases", "Big", WithDeleted(2, {1}));
  EXPECT_EQ(VmsgRun({"-P", "65534", "65535"}, nullptr), 0);
  EXPECT_EQ(Count(bbs.dir() / "Message_Bases/Big"), 1u);
}

TEST(RunControl, BreakStopsAfterTheCurrentBoard) {
  ScratchBbs bbs;
  WriteBoard(bbs.dir() / "Message_Bases", "Local_Chat", WithDeleted(2, {1}));
  WriteBoard(bbs.dir() / "Other", "Fido", WithDeleted(2, {1}));
  volatile int stop = 1;  // set before the run: the first board still finishes
  EXPECT_EQ(VmsgRun({"-P", "1", "3"}, &stop), 0);
  EXPECT_EQ(Count(bbs.Board1()), 1u);
  EXPECT_EQ(Count(bbs.dir() / "Other/Fido"), 2u);
}

namespace {

// A child process that holds "\SEM32\VMSG.RUN" (owned or only open) until
// the pipe to it is closed.
class Holder {
 public:
  explicit Holder(bool owned) {
    int ready[2], done[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(done), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(done[1]);
      plat::NamedMutex m;
      const char ok = m.Create("\\SEM32\\VMSG.RUN", owned) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char c = 'n';
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    ::close(ready[0]);
  }
  ~Holder() {
    ::close(done_);
    int status;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
};

}  // namespace

TEST(RunControl, SecondCopyEndsWith99) {
  ScratchBbs bbs;
  {
    Holder running(true);
    EXPECT_EQ(VmsgRun({"-P", "1", "1"}, nullptr), 99);
  }
  // Open but not owned (a tosser looking whether VMSG runs): VMSG runs.
  Holder looking(false);
  EXPECT_EQ(VmsgRun({"-P", "1", "1"}, nullptr), 0);
}

// The tosser's run mutex held by another: VMSG waits until it is released.
TEST(RunControl, WaitsForTheTosser) {
  ScratchBbs bbs;
  WriteBoard(bbs.dir() / "Message_Bases", "Local_Chat", WithDeleted(2, {1}));
  std::atomic<int> state{0};
  std::atomic<bool> running{false};
  const pid_t vmsgTid = gettid();
  std::thread tosser([&] {
    plat::NamedMutex m;
    EXPECT_EQ(m.Create("\\SEM32\\TOLLMR.RUN", true), 0u);
    state = 1;
    // The tosser ends once VMSG waits for it (the first sleep of its thread).
    while (!running) std::this_thread::yield();
    EXPECT_TRUE(plattest::WaitUntilAsleep(vmsgTid));
    state = 2;
    m.Release();
  });
  while (state != 1) std::this_thread::yield();
  running = true;
  EXPECT_EQ(VmsgRun({"-P", "1", "1"}, nullptr), 0);
  EXPECT_EQ(state.load(), 2);
  EXPECT_EQ(Count(bbs.Board1()), 1u);
  tosser.join();
}

namespace {

// Runs VMSG in a child; its exit code, or -1 when it was killed. With
// `killAt` the child kills itself at that kill point; with `fileLimit` it
// may write no file larger than that.
int VmsgChild(const std::vector<std::string>& args, unsigned killAt, rlim_t fileLimit = RLIM_INFINITY) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    FaultPointsReset();
    if (killAt) ::setenv("VMSG_KILL_AT", std::to_string(killAt).c_str(), 1);
    if (fileLimit != RLIM_INFINITY) {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit lim{fileLimit, fileLimit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::_exit(VmsgRun(args, nullptr));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// A pack killed at any point is finished by the next run, whatever that run
// is asked to do and whichever boards (or, killed before its journal, left
// undone): the board and its last-read file are never out of step.
TEST(RunControl, TheNextRunFinishesAKilledPackOfAnyBoard) {
  unsigned killAt = 1, finished = 0;
  for (;; ++killAt) {
    SCOPED_TRACE("killed at point " + std::to_string(killAt));
    ScratchBbs bbs;
    WriteBoard(bbs.dir() / "Message_Bases", "Local_Chat", WithDeleted(4, {2}));
    WriteLastRead(bbs.Board1() + ".LMR", {3, 4, 1, 2});
    if (VmsgChild({"-P", "1", "1"}, killAt) != -1) break;
    EXPECT_EQ(VmsgChild({"-U", "3", "3"}, 0), 0);
    const auto lastRead = ReadRecords<uint32_t>(bbs.Board1() + ".LMR");
    if (Count(bbs.Board1()) == 3) {
      ++finished;
      EXPECT_EQ(lastRead, (std::vector<uint32_t>{2, 3, 1, 1}));
    } else {
      EXPECT_EQ(Count(bbs.Board1()), 4u);
      EXPECT_EQ(lastRead, (std::vector<uint32_t>{3, 4, 1, 2}));
    }
    EXPECT_FALSE(Exists(bbs.Board1() + ".Packing"));
  }
  EXPECT_GT(finished, 4u);
}

// Every board that needed a pack was left as it was (here: no room to write
// the new files): the run says so in its exit code.
TEST(RunControl, ARunThatPackedNoBoardEndsNonZero) {
  ScratchBbs bbs;
  std::vector<Msg> msgs = WithDeleted(100, {1});
  for (Msg& m : msgs) m.text = std::string(2000, 't') + "\r";
  WriteBoard(bbs.dir() / "Message_Bases", "Local_Chat", msgs);
  const std::string data = plattest::ReadFile(bbs.Board1() + ".Data");
  EXPECT_EQ(VmsgChild({"-P", "1", "3"}, 0, 100000), kExitNothingPacked);
  EXPECT_EQ(plattest::ReadFile(bbs.Board1() + ".Data"), data);
  // With room, the same run packs and ends with 0.
  EXPECT_EQ(VmsgChild({"-P", "1", "3"}, 0), 0);
  EXPECT_EQ(Count(bbs.Board1()), 99u);
}
