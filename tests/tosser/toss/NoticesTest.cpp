// Notices to nodes: return receipts and the complaints about kludged AREA
// and SEEN-BY lines, each kind at most once a run.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "PacketFixture.h"
#include "tosser/toss/Notices.h"
#include "tosser/base/Version.h"
#include "tosser/outbound/OutboundPackets.h"
#include "TestRunStore.h"

using namespace tosser::toss;
using namespace tosser::outbound;
using namespace msgbase;

namespace {

// SetUp stops the test at once if Configure fails, before any notice is sent.
class NoticesTest : public PacketFixture {
 protected:
  void SetUp() override {
    PacketFixture::SetUp();
    ASSERT_EQ(Configure(), 0);
  }
  // Outbound packets for this node are read back from out/P.1.2.3.0.fidonet.
  FtnAddress Node() {
    FtnAddress a;
    a.zone = 1, a.net = 2, a.node = 3, a.domain = "fidonet";
    return a;
  }
  // Tag reports the echo of the SEEN-BY notice recorded for a node.
  NoticeList notices_;  // the toss's, fresh for each test
};

// 100 SEEN-BY complaints and two AREA complaints yield one message of each kind.
TEST_F(NoticesTest, AComplaintOfEachKindOncePerNode) {
  const FtnAddress node = Node();
  for (int i = 0; i < 100; ++i) {
    // Calls 0 to 39 use FIRST, 40 to 69 SECOND, 70 to 99 THIRD; only the first call writes a
    // message, so the notice names FIRST.
    const std::string tag = i < 40 ? "FIRST" : i < 70 ? "SECOND" : "THIRD";
    ASSERT_EQ(SeenByNoticeSend(TestRunStore().Context(), Packets(), notices_, &node, tag, "quoted text"), 0);
  }
  // The AREA complaint for SECOND is written despite the earlier SEEN-BY ones; the one for THIRD
  // still returns 0 but adds nothing.
  ASSERT_EQ(AreaNoticeSend(TestRunStore().Context(), Packets(), notices_, &node, "SECOND", "other text"), 0);
  ASSERT_EQ(AreaNoticeSend(TestRunStore().Context(), Packets(), notices_, &node, "THIRD", "other text"), 0);
  // A null node and an empty tag are both refused with -1.
  EXPECT_EQ(AreaNoticeSend(TestRunStore().Context(), Packets(), notices_, nullptr, "X", "t"), -1);
  EXPECT_EQ(AreaNoticeSend(TestRunStore().Context(), Packets(), notices_, &node, "", "t"), -1);
  // Closing the node packets puts them on disk for ReadAll.
  Packets().NodePacketsClose();
  const auto got = ReadAll("out/P.1.2.3.0.fidonet");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_STREQ(got[0].header.to, "SysOp");
  EXPECT_EQ(std::string_view(got[0].header.from), tosser::run::kProductName);
  EXPECT_STREQ(got[0].header.subject, "Invalid (broken) messages from your node");
  EXPECT_EQ(+got[0].header.attribute, 0x0181);
  EXPECT_NE(got[0].text.find("in front of the SEEN-BY lines in echo \"FIRST\"."), std::string::npos);
  // The SEEN-BY text quotes after two empty lines and the AREA text uses another wording; both are
  // pinned as they stand.
  EXPECT_NE(got[0].text.find("Follow is partial text of message:\r\r\rquoted text"), std::string::npos);
  EXPECT_NE(got[1].text.find("in front of the AREA: tag in echo \"SECOND\"."), std::string::npos);
  EXPECT_NE(got[1].text.find("Follows is (partial) text of message:\r"), std::string::npos);
  // Still FIRST after the later SEEN-BY and AREA complaints.
  EXPECT_EQ(notices_.Tag(node), "FIRST");
  EXPECT_TRUE(Logged("Bitched at fidonet1:2/3.0 about broken SEEN-BYs in area FIRST."));
  EXPECT_TRUE(Logged("Bitched at fidonet#1:2/3.0 about broken AREA: tags in area SECOND."));
  // The date is the local time of writing.
  EXPECT_STREQ(got[0].header.date, "Tue 05 Mar 24 06:07");
}

TEST_F(NoticesTest, QuotedTextIsCutToItsLast1024Characters) {
  const FtnAddress node = Node();
  std::string quoted(1976, 'a');
  quoted += std::string(1024, 'b');
  ASSERT_EQ(AreaNoticeSend(TestRunStore().Context(), Packets(), notices_, &node, "ECHO", quoted), 0);
  Packets().NodePacketsClose();
  const auto got = ReadAll("out/P.1.2.3.0.fidonet");
  ASSERT_EQ(got.size(), 2u);
  const std::string& text = got[0].text;
  EXPECT_EQ(text.substr(text.size() - 1026), "\r\r" + std::string(1024, 'b'));
}

TEST_F(NoticesTest, AReceiptAnswersTheAskingMessageAndClearsItsRequest) {
  MsgHeader asking{};
  std::strcpy(asking.from, "Asker");
  std::strcpy(asking.to, "Sysop");
  std::strcpy(asking.subject, "Please confirm");
  std::strcpy(asking.date, "01 Mar 24  10:00:00");
  asking.origZone = 1, asking.origNet = 5, asking.origNode = 6;
  asking.destZone = 1, asking.destNet = 2, asking.destNode = 1;
  asking.attribute = kMsgAttrReturnReceiptRequest | kMsgAttrPrivate;
  ASSERT_EQ(ReceiptSend(TestRunStore().Context(), Packets(), Node(), asking, "fidonet"), 0);
  EXPECT_EQ(+asking.attribute, kMsgAttrPrivate);
  Packets().NodePacketsClose();
  const auto got = ReadAll("out/P.1.2.3.0.fidonet");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text, "Your msg dated 01 Mar 24  10:00:00 was received at fidonet#1:2/1.0\r");
  EXPECT_STREQ(got[0].header.to, "Asker");
  EXPECT_STREQ(got[0].header.subject, "Please confirm");
  EXPECT_EQ(+got[0].header.attribute, 0x2181);
  EXPECT_EQ(+got[0].header.destNode, 6);
  EXPECT_EQ(+got[0].header.destNet, 5);
}

}  // namespace
