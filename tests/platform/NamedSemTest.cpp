/*
 * Tests how named mutexes and events map object names to files under an IPC folder, and how they
 * behave within a thread, across threads and across processes. Each test makes a ScopedIpcDir so
 * its objects live in a folder of their own, opens or creates handles by name, and compares each
 * return code with the plat constants. Cross-process tests start Child helpers that signal
 * readiness, and the parent waits with WaitUntilAsleep until the other side is blocked before it
 * acts, so the test exercises a real wake-up rather than a race. The start-folder test runs in a
 * re-executed program because the folder is fixed the first time the layer looks at it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ChildProcess.h"
#include "support/Waits.h"
#include "support/TempDir.h"
#include "platform/NamedSem.h"
#include "platform/Process.h"
#include "support/TracedChild.h"

namespace {

using namespace std::chrono_literals;
using plattest::Child;
using plattest::ScopedIpcDir;

// Backslashes and slashes both act as separators, doubled separators collapse, a leading one is
// optional, and every component is upper-cased, so "\\queues\\Chat_Server" lands at
// QUEUES/CHAT_SERVER. A name is refused (empty optional) if it has a "." or ".." component, ".."
// inside a component, a control character, or nothing left once separators are stripped.
TEST(NamedSem, ObjectNamesMapIntoTheIpcFolder) {
  ScopedIpcDir ipc;
  const std::string base = ipc.path() + "/ipc";
  struct Case {
    const char* name;
    const char* rel;  // nullptr: refused
  };
  const Case cases[] = {
      {"\\SEM32\\VantriVorex\\Scanner", "SEM32/VANTRIVOREX/SCANNER"},
      {"\\SEM32\\TOLLMR.RUN", "SEM32/TOLLMR.RUN"},
      {"\\queues\\Chat_Server", "QUEUES/CHAT_SERVER"},
      {"\\SHAREMEM\\VANTRI\\BBS.0", "SHAREMEM/VANTRI/BBS.0"},
      {"SEM32\\\\double", "SEM32/DOUBLE"},
      {"/SEM32/x", "SEM32/X"},
      {"\\SEM32\\..\\..\\etc\\passwd", nullptr},
      {"\\SEM32\\a..b", nullptr},
      {"\\SEM32\\.\\X", nullptr},
      {"\\", nullptr},
      {"", nullptr},
      {"\\SEM32\\bad\nname", nullptr},
  };
  for (const auto& c : cases) {
    // IpcPath returns an optional, and comparing it with a string compares the contained path.
    const auto p = plat::IpcPath(c.name);
    if (c.rel) {
      EXPECT_EQ(p, base + "/" + c.rel) << c.name;
    } else {
      EXPECT_FALSE(p) << c.name;
    }
  }
  // By now the folder exists with owner-only permissions; masking with 0777 drops the file-type
  // bits from st_mode.
  struct stat st;
  ASSERT_EQ(stat(base.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Runs in a fresh program, where the layer has not yet looked at the
// directory: 0 when the named-object folder stays where the program started.
int ProbeStartFolder() {
  // Each nonzero return names the step that failed, so the exit code reported by EXPECT_EXIT
  // points at it.
  plattest::TempDir bbs;
  // Without VIPC the folder is "IPC" under the current directory at the layer's first look.
  unsetenv("VIPC");
  if (chdir(bbs.path().c_str()) != 0) return 1;
  if (plat::IpcDirectory() != bbs / "IPC") return 2;
  // Moving to "/" afterwards must not move the folder.
  if (chdir("/") != 0) return 3;
  if (plat::IpcDirectory() != bbs / "IPC") return 4;  // after a change of directory
  // A relative VIPC set later still resolves against the start folder, not against "/", and that
  // folder is made with mode 0700.
  setenv("VIPC", "Shared/Ipc", 1);
  if (plat::IpcPath("\\SEM32\\X") != bbs / "Shared/Ipc/SEM32/X") return 5;
  struct stat st;
  if (stat((bbs / "Shared/Ipc").c_str(), &st) != 0 || (st.st_mode & 0777) != 0700) return 6;
  return 0;
}

TEST(NamedSem, IpcFolderIsTheStartFoldersIpcWhereverTheProgramGoesLater) {
  // The "threadsafe" style re-executes the test binary and runs only this test, so the layer's
  // process state starts untouched. A plain fork would inherit whatever folder earlier tests had
  // already fixed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes this program afresh
  EXPECT_EXIT(std::exit(ProbeStartFolder()), ::testing::ExitedWithCode(0), "");
}

// Open on an absent name gives kSemNotFound. Names match case-blind, so a lower-case Create
// collides and leaves c closed. A name lives while any handle is open. After the last Close, Open
// fails again and Create works afresh.
TEST(NamedMutex, CreateOpenAndTheLifetimeOfTheName) {
  ScopedIpcDir ipc;
  plat::NamedMutex a, b, c;
  EXPECT_EQ(b.Open("\\SEM32\\TOLLMR.RUN"), plat::kSemNotFound);
  EXPECT_EQ(a.Create("\\SEM32\\TOLLMR.RUN", false), plat::kNoError);
  EXPECT_EQ(c.Create("\\sem32\\tollmr.run", false), plat::kDuplicateName);
  EXPECT_FALSE(c.IsOpen());
  EXPECT_EQ(b.Open("\\sem32\\TollMr.Run"), plat::kNoError);
  a.Close();
  // Still open in b: the name lives on.
  EXPECT_EQ(c.Create("\\SEM32\\TOLLMR.RUN", false), plat::kDuplicateName);
  EXPECT_EQ(c.Open("\\SEM32\\TOLLMR.RUN"), plat::kNoError);
  b.Close();
  c.Close();
  // The last handle is gone, and so is the name, though its file stays.
  EXPECT_EQ(b.Open("\\SEM32\\TOLLMR.RUN"), plat::kSemNotFound);
  // Creating with true makes the caller the owner, so an immediate Release succeeds.
  EXPECT_EQ(a.Create("\\SEM32\\TOLLMR.RUN", true), plat::kNoError);
  EXPECT_EQ(a.Release(), plat::kNoError);
  // A refused name gives kInvalidName and leaves b closed, so its next Request reports
  // kInvalidHandle.
  EXPECT_EQ(b.Create("\\SEM32\\..\\x", false), plat::kInvalidName);
  EXPECT_EQ(b.Request(0), plat::kInvalidHandle);
}

// Ownership belongs to the thread. Created owned plus two requests gives a count of three, and
// each Release drops one. While any count remains, another thread gets kTimeout from a zero wait
// and kNotOwner from Release.
TEST(NamedMutex, RecursiveForItsOwnerAndExclusiveForOthers) {
  ScopedIpcDir ipc;
  plat::NamedMutex m;
  ASSERT_EQ(m.Create("\\SEM32\\ZarnSaveSem", true), plat::kNoError);
  EXPECT_EQ(m.Request(0), plat::kNoError);
  EXPECT_EQ(m.Request(plat::kWaitForever), plat::kNoError);
  std::thread([&] {
    EXPECT_EQ(m.Request(0), plat::kTimeout);
    EXPECT_EQ(m.Release(), plat::kNotOwner);
  }).join();
  EXPECT_EQ(m.Release(), plat::kNoError);
  EXPECT_EQ(m.Release(), plat::kNoError);
  std::thread([&] { EXPECT_EQ(m.Request(0), plat::kTimeout); }).join();
  EXPECT_EQ(m.Release(), plat::kNoError);  // the third release frees it
  // At count zero even the former owner gets kNotOwner.
  EXPECT_EQ(m.Release(), plat::kNotOwner);
  std::thread([&] {
    EXPECT_EQ(m.Request(0), plat::kNoError);
    EXPECT_EQ(m.Release(), plat::kNoError);
  }).join();
}

TEST(NamedMutex, TimedRequestWaitsThenTimesOut) {
  ScopedIpcDir ipc;
  plat::NamedMutex holder, waiter;
  ASSERT_EQ(holder.Create("\\SEM32\\VMSG.RUN", true), plat::kNoError);
  ASSERT_EQ(waiter.Open("\\SEM32\\VMSG.RUN"), plat::kNoError);
  std::thread([&] {
    const auto t0 = std::chrono::steady_clock::now();
    // The timed request must not return before its 100 ms are up.
    EXPECT_EQ(waiter.Request(100), plat::kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  }).join();
  // The holder lets go while the other thread's request waits.
  std::atomic<pid_t> secondTid{0};
  std::thread second([&] {
    secondTid = gettid();
    EXPECT_EQ(waiter.Request(60000), plat::kNoError);
    EXPECT_EQ(waiter.Release(), plat::kNoError);
  });
  while (secondTid == 0) std::this_thread::yield();
  // The holder releases only after the waiter is blocked, so the test checks that a release wakes
  // a sleeping request.
  EXPECT_TRUE(plattest::WaitUntilAsleep(secondTid));
  EXPECT_EQ(holder.Release(), plat::kNoError);
  second.join();
}

// m holds two counts, and Close gives both back at once. keep holds the name open, so the other
// thread can take the mutex through keep with a zero wait.
TEST(NamedMutex, CloseGivesBackWhatTheThreadHolds) {
  ScopedIpcDir ipc;
  plat::NamedMutex keep, m;
  ASSERT_EQ(keep.Create("\\SEM32\\X", false), plat::kNoError);
  ASSERT_EQ(m.Open("\\SEM32\\X"), plat::kNoError);
  ASSERT_EQ(m.Request(0), plat::kNoError);
  ASSERT_EQ(m.Request(0), plat::kNoError);
  m.Close();
  std::thread([&] {
    EXPECT_EQ(keep.Request(0), plat::kNoError);
    EXPECT_EQ(keep.Release(), plat::kNoError);
  }).join();
}

TEST(NamedMutex, AnotherProgramWaitsForTheRunMutex) {
  ScopedIpcDir ipc;
  plat::NamedMutex run;
  ASSERT_EQ(run.Create("\\SEM32\\TOLLMR.RUN", true), plat::kNoError);
  // The child gets kDuplicateName even when asking for initial ownership, opens instead, finds the
  // mutex held, signals, then blocks for up to 60 s. Each return value marks where it failed.
  Child second([](int ready) {
    plat::NamedMutex m;
    if (m.Create("\\SEM32\\TOLLMR.RUN", true) != plat::kDuplicateName) return 1;
    if (m.Open("\\SEM32\\TOLLMR.RUN") != plat::kNoError) return 2;
    if (m.Request(0) != plat::kTimeout) return 3;
    Child::Signal(ready);
    if (m.Request(60000) != plat::kNoError) return 4;
    return m.Release() == plat::kNoError ? 0 : 5;
  });
  ASSERT_TRUE(second.WaitReady());
  EXPECT_TRUE(plattest::WaitUntilAsleep(second.Pid()));  // in its request
  EXPECT_EQ(run.Release(), plat::kNoError);
  EXPECT_EQ(second.Join(), 0);
  // Once the child has released and exited, the parent takes the mutex again at once.
  EXPECT_EQ(run.Request(0), plat::kNoError);
}

// A mutex created owned is held from the moment another program can open
// it. The creator is slowed down in its last steps (every fcntl(2) on the
// object's file returns late, the one that lets others in too), while this
// test plays a second program that opens the name as soon as it can and
// requests it at once: the request must find it owned.
TEST(NamedMutex, ACreatedOwnedMutexIsNeverTakenBeforeItsCreatorHoldsIt) {
  // strace, limited by -P to calls on the object's file, delays the return of every fcntl by
  // 200000 microseconds. This widens the gap between the name appearing and the creator holding
  // it.
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/deps.sh)";
  ScopedIpcDir ipc;
  const char* name = "\\SEM32\\TOLLMR.RUN";
  // The name is valid, so value() holds the file path that strace watches.
  const std::string file = plat::IpcPath(name).value();
  std::string said;
  std::atomic<bool> done{false};
  std::thread creator([&] {
    plat::ProcessOptions opts;
    // The probe's output lines are joined with no separator.
    opts.onOutputLine = [&said](std::string_view line) { said += std::string(line); };
    plat::RunProcess({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", file, "-e", "trace=fcntl", "-e",
                      "inject=fcntl:delay_exit=200000", "/usr/bin/env", plattest::TracedChildAsanOptions(),
                      PLATFORM_RENAME_PROBE, "own", name},
                     opts);
    // done ends the polling loop if the creator finishes before the name is ever seen.
    done = true;
  });
  bool opened = false;
  plat::ApiRet second = plat::kNoError;
  // Poll every 1 ms with a fresh handle. On the first successful Open, request at once with a zero
  // wait.
  while (!done && !opened) {
    plat::NamedMutex m;
    if (m.Open(name) == plat::kNoError) {
      opened = true;
      second = m.Request(0);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  creator.join();
  // The probe reports its result as text, and it must be exactly "0".
  EXPECT_EQ(said, "0");
  ASSERT_TRUE(opened) << "the name never showed while its creator ran";
  EXPECT_EQ(second, plat::kTimeout) << "taken before its creator held it";
}

TEST(NamedMutex, TheNextRequesterHearsThatTheOwnerDied) {
  ScopedIpcDir ipc;
  plat::NamedMutex m;
  ASSERT_EQ(m.Create("\\SEM32\\VantriVorex\\Scanner", false), plat::kNoError);
  // The child takes the mutex and calls _exit without Release or Close, so a dead process holds
  // it.
  Child dying([](int) {
    plat::NamedMutex mine;
    if (mine.Open("\\SEM32\\VantriVorex\\Scanner") != plat::kNoError) return 1;
    if (mine.Request(0) != plat::kNoError) return 2;
    _exit(0);  // ends holding it
  });
  ASSERT_EQ(dying.Join(), 0);
  // The next requester gets kSemOwnerDied instead of kNoError and becomes the owner.
  EXPECT_EQ(m.Request(1000), plat::kSemOwnerDied);
  // The requester holds it now, and it works as before.
  std::thread([&] { EXPECT_EQ(m.Request(0), plat::kTimeout); }).join();
  EXPECT_EQ(m.Release(), plat::kNoError);
  EXPECT_EQ(m.Request(0), plat::kNoError);
  EXPECT_EQ(m.Release(), plat::kNoError);
}

// The creator dies holding the mutex without closing it. With no live handle left, the name
// behaves as after a last Close: Open reports kSemNotFound and Create succeeds.
TEST(NamedMutex, ANameLeftByADeadProgramCanBeCreatedAgain) {
  ScopedIpcDir ipc;
  Child creator([](int) {
    plat::NamedMutex m;
    if (m.Create("\\SEM32\\VMSG.RUN", true) != plat::kNoError) return 1;
    _exit(0);  // dies holding and without closing
  });
  ASSERT_EQ(creator.Join(), 0);
  plat::NamedMutex m;
  EXPECT_EQ(m.Open("\\SEM32\\VMSG.RUN"), plat::kSemNotFound);
  EXPECT_EQ(m.Create("\\SEM32\\VMSG.RUN", true), plat::kNoError);
  EXPECT_EQ(m.Release(), plat::kNoError);
}

// An event's name blocks a mutex of the same name: Open reports kInvalidHandle for the wrong kind,
// and Create reports kDuplicateName. The event itself still opens as an event.
TEST(NamedMutex, AnEventNameIsNotAMutex) {
  ScopedIpcDir ipc;
  plat::NamedEvent e;
  ASSERT_EQ(e.Create("\\SEM32\\VantriSMTP.SEM"), plat::kNoError);
  plat::NamedMutex m;
  EXPECT_EQ(m.Open("\\SEM32\\VantriSMTP.SEM"), plat::kInvalidHandle);
  EXPECT_EQ(m.Create("\\SEM32\\VantriSMTP.SEM", false), plat::kDuplicateName);
  plat::NamedEvent e2;
  EXPECT_EQ(e2.Open("\\SEM32\\VantriSMTP.SEM"), plat::kNoError);
}

// The count starts at 0. The first Post gives kNoError, later ones give kAlreadyPosted, and each
// adds one: 1, 2, 3. Reset returns the old count 3. A second Reset gives kAlreadyReset with 0,
// after which Wait(0) times out.
TEST(NamedEvent, PostResetAndQueryKeepTheCount) {
  ScopedIpcDir ipc;
  plat::NamedEvent e, other;
  ASSERT_EQ(e.Create("\\SEM32\\VantriVorex\\TollMr"), plat::kNoError);
  ASSERT_EQ(other.Open("\\SEM32\\VantriVorex\\TollMr"), plat::kNoError);
  // Seeded with 99 so the check proves Query writes the 0.
  uint32_t count = 99;
  EXPECT_EQ(other.Query(&count), plat::kNoError);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(e.Post(), plat::kNoError);
  EXPECT_EQ(e.Post(), plat::kAlreadyPosted);
  EXPECT_EQ(other.Post(), plat::kAlreadyPosted);
  EXPECT_EQ(other.Query(&count), plat::kNoError);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(other.Wait(0), plat::kNoError);  // waiting does not consume posts
  EXPECT_EQ(other.Reset(&count), plat::kNoError);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(e.Reset(&count), plat::kAlreadyReset);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(e.Wait(0), plat::kTimeout);
  EXPECT_EQ(e.Query(nullptr), plat::kInvalidParameter);

  plat::NamedEvent posted;
  // Created with true, the event starts posted with a count of 1.
  ASSERT_EQ(posted.Create("\\SEM32\\Posted", true), plat::kNoError);
  EXPECT_EQ(posted.Query(&count), plat::kNoError);
  EXPECT_EQ(count, 1u);
}

// After 0xFFFF (65535) posts the next Post is refused with kTooManyPosts, and the count stays at
// 65535.
TEST(NamedEvent, TheCountStopsAtItsLimit) {
  ScopedIpcDir ipc;
  plat::NamedEvent e;
  ASSERT_EQ(e.Create("\\SEM32\\Many"), plat::kNoError);
  for (int i = 0; i < 0xFFFF; ++i) ASSERT_LE(e.Post(), plat::kAlreadyPosted);
  EXPECT_EQ(e.Post(), plat::kTooManyPosts);
  uint32_t count = 0;
  EXPECT_EQ(e.Query(&count), plat::kNoError);
  EXPECT_EQ(count, 0xFFFFu);
}

TEST(NamedEvent, WaitEndsWithAPostOrTheTimeOut) {
  ScopedIpcDir ipc;
  plat::NamedEvent e;
  ASSERT_EQ(e.Create("\\SEM32\\Wake"), plat::kNoError);
  auto t0 = std::chrono::steady_clock::now();
  // The wait must last at least its 80 ms.
  EXPECT_EQ(e.Wait(80), plat::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 80ms);

  // The poster needs the main thread's id to wait until main is asleep in Wait before it posts.
  const pid_t waiterTid = gettid();
  std::thread poster([&] {
    EXPECT_TRUE(plattest::WaitUntilAsleep(waiterTid));  // in its wait
    e.Post();
  });
  EXPECT_EQ(e.Wait(plat::kWaitForever), plat::kNoError);
  poster.join();
}

// The child opens the event, signals, and waits up to 60 s. The parent posts only after the child
// is asleep, and exit code 0 means the wait ended with kNoError.
TEST(NamedEvent, APostInOneProgramWakesAWaiterInAnother) {
  ScopedIpcDir ipc;
  plat::NamedEvent bbs;
  ASSERT_EQ(bbs.Create("\\SEM32\\VantriSMTP.SEM"), plat::kNoError);
  Child waiter([](int ready) {
    plat::NamedEvent e;
    if (e.Open("\\SEM32\\VantriSMTP.SEM") != plat::kNoError) return 1;
    Child::Signal(ready);
    return e.Wait(60000) == plat::kNoError ? 0 : 2;
  });
  ASSERT_TRUE(waiter.WaitReady());
  EXPECT_TRUE(plattest::WaitUntilAsleep(waiter.Pid()));  // in its wait
  EXPECT_EQ(bbs.Post(), plat::kNoError);
  EXPECT_EQ(waiter.Join(), 0);
}

// These handles are never opened and touch no name, so no ScopedIpcDir is needed. The handle check
// wins even over Query's pointer check.
TEST(NamedEvent, HandlesThatAreNotOpenRefuseEveryCall) {
  plat::NamedEvent e;
  uint32_t n;
  EXPECT_EQ(e.Post(), plat::kInvalidHandle);
  EXPECT_EQ(e.Reset(), plat::kInvalidHandle);
  EXPECT_EQ(e.Query(&n), plat::kInvalidHandle);
  EXPECT_EQ(e.Wait(0), plat::kInvalidHandle);
  plat::NamedMutex m;
  EXPECT_EQ(m.Release(), plat::kInvalidHandle);
}

}  // namespace
