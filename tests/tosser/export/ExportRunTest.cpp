// The export and the rescan command through the real tollmr_vio on a
// temporary BBS.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "TossMail.h"
#include "TosserFixture.h"
#include "msgbase/MsgArea.h"
#include "platform/FtnText.h"

using namespace msgbase;

namespace {

void AddLocal(const TempBbs& bbs, const std::string& base, int n) {
  MsgArea area;
  ASSERT_TRUE(area.Open(bbs.PathOf("Message_Bases/" + base), true));
  MsgHeader h{};
  plat::SlotCopy(h.from, "Sysop");
  plat::SlotCopy(h.to, "All");
  plat::SlotCopy(h.subject, "Local " + std::to_string(n));
  plat::SlotCopy(h.date, "05 Mar 24  06:07:08");
  h.origZone = 2, h.origNet = 5047, h.origNode = 13;
  h.status = kMsgStatusEchomail;
  h.attribute = kMsgAttrLocal;
  const std::string text = "Local message " + std::to_string(n) + "\r" + std::string(1, '\0');
  h.textLength = static_cast<uint32_t>(text.size());
  ASSERT_EQ(area.Append(std::span<const char>(text.data(), text.size()), text, h).result, AppendResult::Ok);
}

size_t MessagesIn(const TempBbs& bbs, const std::string& packet) {
  if (!bbs.Exists(packet)) return 0;
  const tossmail::ReadPacket p = tossmail::Decode(tossmail::ReadFile(bbs.PathOf(packet)));
  EXPECT_TRUE(p.ok) << packet;
  return p.messages.size();
}

// A BBS whose area LOCAL.CHAT (the base Chat, area 12) goes to `links`
// ("2:5047/14 15"), holding three local messages.
void MakeChatBbs(const TempBbs& bbs, const std::string& links) {
  for (const char* d : {"Inbound", "Outbound", "Message_Bases", "System", "Mailer/Flags"})
    std::filesystem::create_directories(bbs.PathOf(d));
  bbs.WriteControlFile("OUTBOUND Outbound\r\nMSGDIR Message_Bases\r\nECHO LOCAL.CHAT 12 " + links + "\r\n");
  bbs.Write("System/Message_Areas",
            "AREABEGIN\r\nNAME Netmail\r\nNUMBER 1\r\nAREAEND\r\nAREABEGIN\r\nNAME Chat\r\nNUMBER 12\r\nAREAEND\r\n");
  for (int n = 1; n <= 3; ++n) AddLocal(bbs, "Chat", n);
}

TEST(ExportRunTest, TheRescanCommandAndTheExportPhaseOfTheProgram) {
  TempBbs bbs;
  MakeChatBbs(bbs, "2:5047/14 15");

  {
    TosserProcess rescan(TOLLMR_VIO_PATH, bbs, {"TOLLMR.CTL", "r", "2:5047/15@fidonet", "LOCAL.CHAT", "1"});
    ASSERT_TRUE(rescan.Wait());
  }
  EXPECT_NE(bbs.Read("TollMr.Log").find("Rescanned 2 msgs from area #12 \"LOCAL.CHAT\" for fidonet#2:5047/15.0"),
            std::string::npos)
      << bbs.Read("TollMr.Log");
  EXPECT_EQ(MessagesIn(bbs, "Outbound/P.2.5047.15.0.fidonet"), 2u);
  EXPECT_FALSE(bbs.Exists("Outbound/P.2.5047.14.0.fidonet"));

  {
    TosserProcess run(TOLLMR_VIO_PATH, bbs, {"TOLLMR.CTL", "E", "S"});
    ASSERT_TRUE(run.Wait());
  }
  EXPECT_EQ(MessagesIn(bbs, "Outbound/P.2.5047.14.0.fidonet"), 3u);
  EXPECT_EQ(MessagesIn(bbs, "Outbound/P.2.5047.15.0.fidonet"), 5u);
  EXPECT_NE(bbs.Read("TollMr.Log").find("Exported 3 msgs from area #12 \"LOCAL.CHAT\""), std::string::npos);
}

// An export whose reads of the area's headers fail (a disk going bad) ends
// at once without a message sent, whatever it cannot read, and never takes
// an unreadable export mark for none: the next run sends each new message
// once, and nothing sent before again.
TEST(ExportRunTest, HeadersThatCannotBeReadSendNothingTwice) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  TempBbs bbs;
  MakeChatBbs(bbs, "2:5047/14");
  // A failing disk is no range the BBS holds: the run does not wait on it
  // (it took 40 s when each header was tried 50 times, 100 ms apart).
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunInjecting(TOLLMR_VIO_PATH, bbs, {"Message_Bases/Chat.Data"}, {"pread64:error=EIO:when=1+"},
                           {"E", "S"})
                  .Ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(MessagesIn(bbs, "Outbound/P.2.5047.14.0.fidonet"), 0u);
  {
    TosserProcess run(TOLLMR_VIO_PATH, bbs, {"TOLLMR.CTL", "E", "S"});
    ASSERT_TRUE(run.Wait());
  }
  EXPECT_EQ(MessagesIn(bbs, "Outbound/P.2.5047.14.0.fidonet"), 3u);
  for (int n = 4; n <= 5; ++n) AddLocal(bbs, "Chat", n);
  ASSERT_TRUE(RunInjecting(TOLLMR_VIO_PATH, bbs, {"Message_Bases/Chat.Data"}, {"pread64:error=EIO:when=1+"},
                           {"E", "S"})
                  .Ok());
  {
    TosserProcess run(TOLLMR_VIO_PATH, bbs, {"TOLLMR.CTL", "E", "S"});
    ASSERT_TRUE(run.Wait());
  }
  EXPECT_EQ(MessagesIn(bbs, "Outbound/P.2.5047.14.0.fidonet"), 5u) << bbs.Read("TollMr.Log");
}

}  // namespace
