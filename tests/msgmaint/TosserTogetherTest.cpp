// The real tosser and the real vmsg started together, again and again, on
// one BBS: each waits for the other, neither is refused and both finish.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <thread>

#include "BoardFixture.h"
#include "PmailFixture.h"
#include "platform/Process.h"

using namespace msgbase;
using namespace vmsgtest;

namespace {

// What one run of a program gives back: its process result and every line it printed, each ended
// by a newline.
struct Outcome {
  plat::ProcessResult result;
  std::string output;
};

// Runs argv in dir with a 30-second limit and gathers its output; the mutex serializes the appends
// that the output callback makes to the shared string.
Outcome Start(const std::vector<std::string>& argv, const std::string& dir) {
  Outcome o;
  std::mutex m;
  plat::ProcessOptions po;
  po.workDir = dir;
  po.timeoutMs = 30000;
  po.onOutputLine = [&](std::string_view line) {
    std::lock_guard<std::mutex> g(m);
    o.output.append(line).push_back('\n');
  };
  o.result = plat::RunProcess(argv, po);
  return o;
}

}  // namespace

// Each of eight rounds rewrites the board, then starts the tosser and vmsg on two threads so that
// both run at once; ASSERT on exited keeps the later checks to processes that ended normally.
TEST(TosserTogether, NeitherIsRefusedAndBothFinish) {
  plattest::TempDir bbs;
  plattest::ScopedIpcDir ipc;
  for (const char* d : {"System", "Message_Bases", "Inbound"}) ::mkdir((bbs / d).c_str(), 0755);
  plattest::WriteFile(bbs / "TOLLMR.CTL",
                      "LOGFILE TollMr.Log\r\nADDRESS 2:5047/13@fidonet\r\nNETAREA 1\r\nINBOUND Inbound\r\n");
  pmailtest::MakeUserBase({}, bbs.path());
  plattest::WriteFile(bbs / "System/Message_Areas", "AREABEGIN\r\nNAME Local\r\nNUMBER 1\r\nAREAEND\r\n");
  for (int round = 0; round < 8; ++round) {
    std::vector<Msg> msgs(3);
    for (Msg& m : msgs) m.text = "text\r";
    // Of the three messages the first is marked deleted, so a finished run leaves two headers in
    // Local.Data, as the last check of the round expects.
    msgs[0].status |= kMsgStatusDeleted;
    WriteBoard(bbs / "Message_Bases", "Local", msgs);
    Outcome tosser, vmsg;
    std::thread t([&] { tosser = Start({VMSG_TEST_TOSSER, "TOLLMR.CTL", "S", "NE"}, bbs.path()); });
    std::thread v([&] { vmsg = Start({VMSG_TEST_VMSG, "-P", "1", "1"}, bbs.path()); });
    t.join();
    v.join();
    ASSERT_TRUE(vmsg.result.exited) << vmsg.output;
    EXPECT_EQ(vmsg.result.exitCode, 0) << vmsg.output;
    ASSERT_TRUE(tosser.result.exited) << tosser.output;
    EXPECT_EQ(tosser.output.find("already running"), std::string::npos) << tosser.output;
    EXPECT_EQ(tosser.output.find("Aborting"), std::string::npos) << tosser.output;
    EXPECT_EQ(ReadRecords<MsgHeader>(bbs / "Message_Bases/Local.Data").size(), 2u) << round;
  }
}
