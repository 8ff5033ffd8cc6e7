// The tosser programs run for real on a temporary BBS; the test plays the
// BBS, the message base utility and other tosser copies through the same
// platform layer the programs use.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "TosserFixture.h"
#include "platform/Clock.h"
#include "platform/FdIo.h"
#include "platform/NamedSem.h"
#include "platform/UniqueFd.h"
#include "tosser/base/Version.h"

using namespace tosser::run;

namespace {

const std::string kVio = TOLLMR_VIO_PATH;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A line the test, playing the message base utility, adds to the tosser's
// log just before it lets go: a tosser that waited logs its run after it.
const std::string kUtilityEnds = "-- the message base utility ends here --";

void MarkLog(const TempBbs& bbs, const std::string& line) {
  std::ofstream(bbs.PathOf("TollMr.Log"), std::ios::binary | std::ios::app) << line << "\r\n";
}

bool RanAfterTheMark(const TempBbs& bbs) {
  const std::string log = bbs.Read("TollMr.Log");
  const size_t mark = log.find(kUtilityEnds);
  const size_t runtime = log.find("Runtime, ");
  return mark != std::string::npos && runtime != std::string::npos && mark < runtime;
}

TEST(TosserRun, UsageAndUnknownLettersEndTheRunWithCodeZero) {
  TempBbs bbs;
  // With an echo area the reader has nothing to say ("Processing netmail
  // only" is logged otherwise), so the log stays empty.
  bbs.WriteControlFile("ECHO LOCAL.CHAT 12\r\n");
  struct Case {
    std::vector<std::string> args;
    const char* expect;
  } cases[] = {
      {{"?"}, "Usage:  TOLLMR [configfile[(appid)]]"},
      {{"/?"}, "Valid [command]s:"},
      {{"TOLLMR.CTL", "B"}, "Unknown command \"B\""},
      {{"TOLLMR.CTL", "E", "?"}, "Configuration file keywords/data:"},
      {{"TOLLMR.CTL", "r", "2:5047/13", "LOCAL.CHAT"}, "Invalid Rescan command syntax."},
      {{"TOLLMR.CTL", "r", "2:5047/13@fidonet"}, "Invalid Rescan command syntax."},
  };
  for (const auto& c : cases) {
    TosserProcess p(kVio, bbs, c.args);
    ASSERT_TRUE(p.Wait());
    EXPECT_TRUE(p.Result().exited && p.Result().exitCode == 0) << c.args[0];
    EXPECT_NE(p.Output().find(c.expect), std::string::npos) << p.Output();
    EXPECT_EQ(p.Output().find("Runtime:"), std::string::npos) << "a phase ran: " << p.Output();
    // Nothing was logged, so no log file is left behind.
    EXPECT_FALSE(bbs.Exists("TollMr.Log")) << c.args[1];
  }
}

TEST(TosserRun, ARescanCountThatIsNoNumberIsRefusedWithCodeTwo) {
  TempBbs bbs;
  bbs.WriteControlFile("ECHO LOCAL.CHAT 12\r\n");
  TosserProcess p(kVio, bbs, {"TOLLMR.CTL", "r", "2:5047/14@fidonet", "LOCAL.CHAT", "5O"});
  ASSERT_TRUE(p.Wait());
  EXPECT_TRUE(p.Result().exited && p.Result().exitCode == 2);
  EXPECT_NE(p.Output().find("Invalid rescan count \"5O\""), std::string::npos) << p.Output();
  EXPECT_EQ(p.Output().find("Runtime:"), std::string::npos) << "a phase ran: " << p.Output();
  EXPECT_NE(bbs.Read("TollMr.Log").find("Invalid rescan count \"5O\""), std::string::npos);
}

TEST(TosserRun, UnknownNOptionIsLogged) {
  TempBbs bbs;
  bbs.WriteControlFile();
  TosserProcess p(kVio, bbs, {"TOLLMR.CTL", "NX"});
  ASSERT_TRUE(p.Wait());
  EXPECT_NE(p.Output().find("Usage:"), std::string::npos);
  EXPECT_NE(bbs.Read("TollMr.Log").find("Unknown N option \"X\""), std::string::npos);
}

TEST(TosserRun, MissingControlFileEndsQuietly) {
  TempBbs bbs;
  TosserProcess p(kVio, bbs, {"NOSUCH.CTL", "E"});
  ASSERT_TRUE(p.Wait());
  EXPECT_EQ(p.Result().exitCode, 0);
  EXPECT_NE(p.Output().find("Can't Open Config File"), std::string::npos);
  EXPECT_EQ(p.Output().find("Runtime:"), std::string::npos);
}

TEST(TosserRun, RunWithoutPhasesStillLoadsAndWritesStatistics) {
  TempBbs bbs;
  bbs.WriteControlFile("ECHO LOCAL.CHAT 12\r\n");
  TosserProcess p(kVio, bbs, {"TOLLMR.CTL", "NE", "S"});
  ASSERT_TRUE(p.Wait());
  const std::string out = p.Output();
  EXPECT_NE(out.find(std::string(kProductTitle) + " " + std::string(kVersionShort)), std::string::npos);
  for (const char* status : {" ** Loading File Areas ** ", " ** Loading Message Areas ** ",
                             " ** Looking For WelkaToss ** ", " ** Initializing Dupe Areas ** ",
                             " ** Waiting for Initialization ** ", "Runtime: 0 mins"})
    EXPECT_NE(out.find(status), std::string::npos) << status << "\n" << out;
  const std::string log = bbs.Read("TollMr.Log");
  EXPECT_EQ(Count(log, std::string(56, '*')), 2u);
  EXPECT_NE(log.find("Begin, " + std::string(kProductName) + " v" + std::string(kVersionText)), std::string::npos);
  EXPECT_NE(log.find("Proc=0 (0/min), Toss=0 (0/min), Sent=0 (0/min)\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Runtime, 0 mins "), std::string::npos);
  // The run mutex is gone with the run.
  plat::NamedMutex m;
  EXPECT_EQ(m.Open("\\SEM32\\TOLLMR.RUN"), plat::kSemNotFound);
}

TEST(TosserRun, NoArgumentsReadsTollmrCtl) {
  TempBbs bbs;
  bbs.WriteControlFile();
  TosserProcess p(kVio, bbs, {});
  ASSERT_TRUE(p.Wait());
  EXPECT_NE(p.Output().find("  TOLLMR ? 2>TEMP   for a brief helpfile"), std::string::npos);
  EXPECT_NE(bbs.Read("TollMr.Log").find("Runtime, "), std::string::npos);
}

TEST(TosserRun, RescanLooksTheAreaUpAndRunsNoPhase) {
  TempBbs bbs;
  bbs.WriteControlFile("ECHO LOCAL.CHAT 12 2:5047/14\r\n");
  TosserProcess p(kVio, bbs, {"TOLLMR.CTL", "S", "r", "2:5047/14@fidonet", "\"local.chat\"", "5"});
  ASSERT_TRUE(p.Wait());
  const std::string log = bbs.Read("TollMr.Log");
  EXPECT_NE(log.find("Rescanning area \"LOCAL.CHAT\" because you made me. Remember that!"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Runtime, "), std::string::npos);
}

// The BBS answers the toss-log request: it writes "VantriToss.Log" and
// raises the event's post count to three.
void AnswerTossLogRequest(const TempBbs& bbs, plat::NamedEvent& ask, const std::string& areas) {
  ASSERT_EQ(ask.Wait(60000), plat::kNoError);
  bbs.Write("VantriToss.Log", areas);
  ask.Post();
  ask.Post();
}

TEST(TosserRun, SecondCopyEndsAtOnceAndWaitingCopyRunsAfterTheFirst) {
  TempBbs bbs;
  bbs.WriteControlFile();
  plat::NamedEvent ask;
  ASSERT_EQ(ask.Create("\\SEM32\\VantriVorex\\TollMr"), plat::kNoError);

  // The first tosser asks the BBS for the toss log and waits for the answer,
  // holding the run mutex meanwhile.
  TosserProcess first(kVio, bbs, {"TOLLMR.CTL", "NE"});
  ASSERT_TRUE(first.WaitForOutput("Asking Welka Plax/2 For the VantriToss.Log"));

  TosserProcess second(kVio, bbs, {"TOLLMR.CTL", "NE"});
  ASSERT_TRUE(second.Wait());
  EXPECT_NE(second.Output().find(" ** Toll Moor is already running! **"), std::string::npos) << second.Output();
  EXPECT_EQ(second.Output().find("Runtime:"), std::string::npos);

  TosserProcess waiting(kVio, bbs, {"TOLLMR.CTL", "W", "S", "NE"});
  ASSERT_TRUE(waiting.WaitForOutput(" ** Waiting For Another Copy Of Toll Moor! **"));
  EXPECT_EQ(waiting.Output().find("Runtime:"), std::string::npos) << "ran beside the first copy";

  AnswerTossLogRequest(bbs, ask, "12\r\n7\r\n");
  ASSERT_TRUE(first.Wait());
  ASSERT_TRUE(waiting.Wait());
  EXPECT_NE(waiting.Output().find("Runtime:"), std::string::npos) << waiting.Output();

  const std::string log = bbs.Read("TollMr.Log");
  EXPECT_NE(log.find("Reading in the VantriToss.Log!"), std::string::npos) << log;
  EXPECT_NE(log.find("VantriToss.Log Line #1 Area Number - 12"), std::string::npos);
  EXPECT_NE(log.find("VantriToss.Log Line #2 Area Number - 7"), std::string::npos);
  // The waiting copy (which asks for no toss log) ended only after the first
  // had its answer: no run's statistics stand before the first's reading.
  EXPECT_LT(log.find("Reading in the VantriToss.Log!"), log.find("Runtime, ")) << "ran beside the first copy\n"
                                                                                   << log;
  EXPECT_FALSE(bbs.Exists("VantriToss.Log"));
  // Both runs that held the mutex wrote their statistics into the one log.
  EXPECT_EQ(Count(log, "Runtime, "), 2u) << log;
  uint32_t count = 99;
  ASSERT_EQ(ask.Query(&count), plat::kNoError);
  EXPECT_EQ(count, 0u);  // the tosser reset the event after the answer
}

// Two tossers started together: the first is slowed down while it creates
// its run mutex (every fcntl(2) on the mutex's file returns late, the one
// that lets others in too), and the test plays a second tosser that opens
// the mutex as soon as it shows and requests it at once. The first holds it
// from its creation on: the second finds it owned and does not run, and the
// first runs without a word about its mutex.
TEST(TosserRun, TheRunMutexIsOwnedFromItsCreation) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  TempBbs bbs;
  bbs.WriteControlFile();
  const std::string mutexFile = bbs.PathOf("IPC/SEM32/TOLLMR.RUN");
  std::string output;
  std::atomic<bool> done{false};
  plat::ProcessResult first;
  std::thread run([&] {
    first = RunInjecting(kVio, bbs, {mutexFile}, {"fcntl:delay_exit=200000"}, {"S", "NE"}, &output);
    done = true;
  });
  plat::NamedMutex second;
  bool opened = false;
  plat::ApiRet got = plat::kNoError;
  while (!done && !opened) {
    if (second.Open("\\SEM32\\TOLLMR.RUN") == plat::kNoError) {
      opened = true;
      got = second.Request(0);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // A second tosser that got it would hold it for its run.
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }, 150000));
  run.join();
  second.Close();
  EXPECT_TRUE(first.Ok()) << output;
  ASSERT_TRUE(opened) << "the run mutex never showed";
  EXPECT_EQ(got, plat::kTimeout) << "a second tosser took the run mutex before the first held it";
  const std::string log = bbs.Read("TollMr.Log");
  EXPECT_EQ(log.find("Could not create the run mutex"), std::string::npos) << log;
  EXPECT_NE(log.find("Runtime, "), std::string::npos) << log;
}

TEST(TosserRun, WaitsForTheMessageBaseUtility) {
  TempBbs bbs;
  bbs.WriteControlFile();
  plat::NamedMutex vmsg;
  ASSERT_EQ(vmsg.Create("\\SEM32\\VMSG.RUN", true), plat::kNoError);
  TosserProcess p(kVio, bbs, {"TOLLMR.CTL", "S", "NE"});
  ASSERT_TRUE(p.WaitForOutput(" ** Waiting For VMSG! **"));
  EXPECT_EQ(p.Output().find("Runtime:"), std::string::npos);
  MarkLog(bbs, kUtilityEnds);
  vmsg.Close();
  ASSERT_TRUE(p.Wait());
  EXPECT_NE(p.Output().find("Runtime:"), std::string::npos);
  EXPECT_TRUE(RanAfterTheMark(bbs)) << bbs.Read("TollMr.Log");
}

TEST(TosserRun, UtilityThatDiedHoldingItsMutexDoesNotStopTheRun) {
  TempBbs bbs;
  bbs.WriteControlFile();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t vmsg = fork();
  if (vmsg == 0) {
    plat::NamedMutex m;
    char ok = m.Create("\\SEM32\\VMSG.RUN", true) == plat::kNoError ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  // Keep a handle open here so the name outlives the utility.
  plat::NamedMutex keep;
  ASSERT_EQ(keep.Open("\\SEM32\\VMSG.RUN"), plat::kNoError);
  TosserProcess p(kVio, bbs, {"TOLLMR.CTL", "S", "NE"});
  ASSERT_TRUE(p.WaitForOutput(" ** Waiting For VMSG! **"));
  kill(vmsg, SIGKILL);
  waitpid(vmsg, nullptr, 0);
  ASSERT_TRUE(p.Wait());
  EXPECT_NE(p.Output().find("Runtime:"), std::string::npos) << p.Output();
  EXPECT_EQ(p.Output().find("It's been an hour"), std::string::npos);
}

// The message base utility starts after the tosser's first look at it but
// before the tosser holds its run mutex: the tosser must step back and let
// the utility finish, and the two never run at once.
TEST(TosserRun, UtilityStartingDuringStartUpNeverRunsBesideTheTosser) {
  TempBbs bbs;
  ASSERT_EQ(mkfifo(bbs.PathOf("LATE.CTL").c_str(), 0600), 0);
  TosserProcess p(kVio, bbs, {"LATE.CTL", "S", "NE"});
  // The tosser opens its control file (a FIFO) only after its first look at
  // the utility's mutex; a writer's open succeeds once the tosser is the
  // reader, and the tosser then waits for the text.
  plat::UniqueFd ctl;
  ASSERT_TRUE(WaitUntil(
      [&] {
        ctl = plat::UniqueFd(open(bbs.PathOf("LATE.CTL").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return static_cast<bool>(ctl);
      },
      60000));
  plat::NamedMutex vmsgRun;
  ASSERT_EQ(vmsgRun.Create("\\SEM32\\VMSG.RUN", true), plat::kNoError);
  const std::string text = "LOGFILE TollMr.Log\r\nADDRESS 2:5047/13@fidonet\r\nNETAREA 1\r\nINBOUND Inbound\r\n";
  ASSERT_TRUE(plat::WriteAll(ctl.get(), text.data(), text.size()));
  ctl.reset();
  ASSERT_TRUE(p.WaitForOutput(" ** Waiting For VMSG! **"));
  // Playing the utility: it waits for the tosser's run mutex, which the
  // tosser has given up again.
  plat::NamedMutex tosserRun;
  plat::ApiRet rc = tosserRun.Open("\\SEM32\\TOLLMR.RUN");
  if (rc == plat::kNoError) {
    EXPECT_EQ(tosserRun.Request(60000), plat::kNoError) << "deadlock: the tosser kept its run mutex";
    EXPECT_EQ(p.Output().find("Runtime:"), std::string::npos) << "the tosser ran beside the utility";
    MarkLog(bbs, kUtilityEnds);
    tosserRun.Close();
  } else {
    MarkLog(bbs, kUtilityEnds);
  }
  vmsgRun.Close();
  ASSERT_TRUE(p.Wait());
  EXPECT_NE(p.Output().find("Runtime:"), std::string::npos) << p.Output();
  EXPECT_TRUE(RanAfterTheMark(bbs)) << "the tosser ran beside the utility\n" << bbs.Read("TollMr.Log");
}

}  // namespace
