// The common frame of the six transfer exports: arguments, the handle made
// for a bare connection, the priority during the transfer, the fault guard.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "XferTestSupport.h"
#include "comm/TrapGuard.h"
#include "comm/ZmFraming.h"
#include "platform/Clock.h"
#include "platform/FdIo.h"

using namespace xfertest;

namespace {

TEST(XferExports, RefuseWhatTheyCannotStart) {
  Recorder rec;
  // No control record at all.
  EXPECT_EQ(XferSendXModem("x", nullptr), -1);
  EXPECT_EQ(XferRecvXModem("x", nullptr), -1);
  EXPECT_EQ(XferSendYModem(nullptr, nullptr), -1);
  EXPECT_EQ(XferRecvYModem(nullptr, nullptr), -1);
  EXPECT_EQ(XferSendZModem(nullptr, nullptr), -1);
  EXPECT_EQ(XferRecvZModem(nullptr, nullptr, nullptr), -1);
  // A null path to receive into, and no line.
  EXPECT_EQ(XferRecvXModem(nullptr, &rec.control), -1);
  EXPECT_EQ(XferSendXModem("x", &rec.control), -1);
  EXPECT_EQ(XferRecvXModem("x", &rec.control), -2);
  EXPECT_EQ(XferSendYModem(nullptr, &rec.control), -1);
  EXPECT_EQ(XferRecvYModem(nullptr, &rec.control), -1);
  EXPECT_EQ(XferSendZModem(nullptr, &rec.control), -3);
  EXPECT_EQ(XferRecvZModem(nullptr, &rec.control, nullptr), -3);
  EXPECT_TRUE(rec.events.empty());
}

// A receiver's two answers, already on the line: "ready" and "done". Our
// ZModem sender with an empty list then makes a whole, short session.
struct ShortSession {
  ShortSession() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    ComOpen(nullptr, fds[0], 0, 'N', 8, 1, 0, &ours);
    peer.reset(fds[1]);
    const std::string answers = HexHeader(lurva::zm::kRInit, 0) + HexHeader(lurva::zm::kFin, 0);
    if (!plat::WriteAll(peer.get(), answers.data(), answers.size())) std::abort();
  }
  ~ShortSession() { ComClose(ours); }
  ComHandle* ours = nullptr;
  plat::UniqueFd peer;
};

TEST(XferExports, HandleIsMadeForABareConnectionAndGivenBack) {
  ShortSession s;
  Recorder rec;
  rec.control.connection = s.ours->connection;
  ComHandle* during = nullptr;
  rec.answer = [&](int code, const Event&) {
    if (code == XFER_CB_ZMODEM_START) during = rec.control.handle;
    return 0;
  };
  EXPECT_EQ(XferSendZModem(nullptr, &rec.control), 1);
  EXPECT_NE(during, nullptr);
  EXPECT_EQ(rec.control.handle, nullptr);
  // The line itself is still open.
  EXPECT_EQ(ComTXString(s.ours, "still here", 1), 0u);
  EXPECT_NE(ReadFileDescriptorText(s.peer.get()).find("still here"), std::string::npos);
  EXPECT_EQ(rec.Codes().front(), XFER_CB_ZMODEM_START);
  EXPECT_EQ(rec.Codes().back(), XFER_CB_DONE);
}

TEST(XferExports, RunsAtTheAskedPriorityAndPutsTheOldOneBack) {
  const plat::SavedPriority before = plat::CurrentThreadPriority();
  ShortSession s;
  Recorder rec;
  rec.control.handle = s.ours;
  rec.control.priorityClass = 2;  // regular
  rec.control.priorityDelta = -10;
  int niceDuring = -100;
  rec.answer = [&](int code, const Event&) {
    if (code == XFER_CB_ZMODEM_START) niceDuring = plat::CurrentThreadPriority().nice;
    return 0;
  };
  EXPECT_EQ(XferSendZModem(nullptr, &rec.control), 1);
  EXPECT_GT(niceDuring, before.nice);
  EXPECT_EQ(plat::CurrentThreadPriority().nice, before.nice);
}

TEST(XferExports, CallerAbortFailsTheTransfer) {
  LinePair line(Channel::kSocketPair);
  Recorder rec;
  rec.control.handle = line.a;
  rec.answer = [](int code, const Event&) { return code == XFER_CB_POLL ? 1 : 0; };
  Dir dir;
  EXPECT_EQ(XferRecvZModem(dir.path().c_str(), &rec.control, nullptr), 0);
  EXPECT_EQ(rec.Codes().back(), XFER_CB_FAILED);
}

// A fault on the transfer's road (here in the caller's own callback) ends
// the transfer as failed, with a report in the trap log, and the thread
// gets its priority back.
TEST(XferExports, FaultEndsTheTransferAsFailed) {
#ifdef XFER_TESTS_SANITIZED
  GTEST_SKIP() << "the sanitizers own the fault signals in this build";
#else
  Dir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const plat::SavedPriority before = plat::CurrentThreadPriority();
  struct Row {
    const char* what;
    int crashOn;
    int result;
  } rows[] = {{"ZModem", XFER_CB_ZMODEM_START, 0}, {"XModem", XFER_CB_XMODEM_CREATING, -1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ShortSession s;
    Recorder rec;
    rec.control.handle = s.ours;
    rec.control.priorityClass = 2;
    rec.control.priorityDelta = -5;
    rec.answer = [&](int code, const Event&) {
      if (code == r.crashOn) *static_cast<volatile int*>(nullptr) = 1;
      return 0;
    };
    const int result = r.crashOn == XFER_CB_ZMODEM_START ? XferSendZModem(nullptr, &rec.control)
                                                         : XferRecvXModem((dir / "x").c_str(), &rec.control);
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(rec.Codes().back(), XFER_CB_FAILED);
    EXPECT_EQ(plat::CurrentThreadPriority().nice, before.nice);
  }
  EXPECT_NE(ReadFile(dir / lurva::kTrapLogName).find("Access Violation"), std::string::npos);
  ASSERT_EQ(chdir(old), 0);
#endif
}

}  // namespace
