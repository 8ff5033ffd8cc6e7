// Rescan of an echo area for one node: which messages a count sends, the
// packet's bytes, texts that cannot be sent, and a packet the toss holds.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ExportFixture.h"
#include "tosser/config/Config.h"
#include "tosser/config/NodeLists.h"
#include "tosser/export/Rescan.h"
#include "tosser/outbound/OutboundPackets.h"
#include "TestRunStore.h"

using namespace tosser::config;
using namespace tosser::exporting;
using namespace msgbase;

namespace {

// Little-endian bytes of a 16-bit value, for example U16(14) = "\x0E\x00".
std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

class RescanTest : public ExportFixture {
 protected:
  // ECHO.ONE (area 10) linked to 1:2/14 with ten messages: 3 deleted, 4
  // netmail, 7 compressed.
  void SetupTen(const std::string& extra = "") {
    // Message 3 is deleted, message 4 is netmail, and message 7's 150 'z's make it long enough to
    // be stored compressed.
    ASSERT_EQ(Setup("ECHO ECHO.ONE 10 1:2/14\n" + extra, AreaLines("One", 10)), 0);
    for (int n = 1; n <= 10; ++n) {
      LocalMessage m;
      m.subject = "Msg " + std::to_string(n);
      m.text = "Msg " + std::to_string(n) + "\r";
      if (n == 3) m.status |= kMsgStatusDeleted;
      if (n == 4) m.status = kMsgStatusNetmail;
      if (n == 7) {
        m.text = "Msg 7 " + std::string(150, 'z') + "\r";
        m.compress = true;
      }
      Add("One", m);
    }
  }
  // A node given only by address and domain, as a rescan request would name it.
  NodeEntry Node14() {
    NodeEntry n;
    n.zone = 1, n.net = 2, n.node = 14, n.domain = "fidonet";
    return n;
  }
};

TEST_F(RescanTest, TheCountChoosesTheFirstMessage) {
  struct Row {
    int count;
    std::vector<int> sent;
    int start;
  };
  // A count of n starts n + 1 messages from the end by position, so 5 starts at message 5. Counts
  // of 0 and counts at or beyond the number of messages start at 1. Messages 3 and 4 are never
  // sent.
  const Row rows[] = {
      {0, {1, 2, 5, 6, 7, 8, 9, 10}, 1},
      {5, {5, 6, 7, 8, 9, 10}, 5},  // count + 1 messages by position
      {10, {1, 2, 5, 6, 7, 8, 9, 10}, 1},
      {20, {1, 2, 5, 6, 7, 8, 9, 10}, 1},
  };
  SetupTen();
  for (const Row& r : rows) {
    SCOPED_TRACE("count " + std::to_string(r.count));
    // A fresh log and no packet for each pass, so each pass's lines and messages are checked
    // alone.
    StartLog();
    std::filesystem::remove(PathOf("out/P.1.2.14.0.fidonet"));
    AreaRescan(Ctx(), Packets(), EchoAreaFind(TestRunStore().cfg, "ECHO.ONE"), Node14(), r.count);
    const std::vector<ReadMessage> got = Messages("out/P.1.2.14.0.fidonet");
    ASSERT_EQ(got.size(), r.sent.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const std::string number = std::to_string(r.sent[i]);
      EXPECT_EQ(std::string(got[i].header.subject), "Msg " + number);
      EXPECT_EQ(got[i].tag, "ECHO.ONE");
      EXPECT_EQ(got[i].text.rfind("\001RESCANNED 1:2/14.0\rMsg " + number, 0), 0u) << got[i].text;
      EXPECT_EQ(+got[i].header.destNode, 14);
    }
    EXPECT_TRUE(Logged("Rescan: Echo area 'ECHO.ONE' requested. Starting at Msg #" + std::to_string(r.start)));
    EXPECT_TRUE(Logged("Rescanned " + std::to_string(r.sent.size()) +
                       " msgs from area #10 \"ECHO.ONE\" for fidonet#1:2/14.0"));
  }
  // The compressed text went out expanded.
  const std::vector<ReadMessage> all = Messages("out/P.1.2.14.0.fidonet");
  EXPECT_NE(all[4].text.find("Msg 7 " + std::string(150, 'z') + "\r"), std::string::npos);
  // The message base is only read.
  for (const MsgHeader& h : Headers("Message_Bases/One")) EXPECT_EQ(h.status & kMsgStatusScanned, 0);
}

TEST_F(RescanTest, ThePacketBytesOfOneMessage) {
  SetupTen();
  // A count of 1 sends the last two messages by position.
  AreaRescan(Ctx(), Packets(), EchoAreaFind(TestRunStore().cfg, "ECHO.ONE"), Node14(), 1);  // messages 9 and 10
  const std::string bytes = Read("out/P.1.2.14.0.fidonet");
  // The last packed message: type 2, origin and destination nodes and nets, attribute and cost,
  // then the date, names and subject. The text follows with the AREA line, the RESCANNED kludge
  // and a SEEN-BY that lists 2/1 and 14, then the text's NUL and the packet's two closing zero
  // bytes.
  const std::string last = U16(2) + U16(1) + U16(14) + U16(2) + U16(2) + U16(kMsgAttrLocal) + U16(0) +
                           std::string("05 Mar 24  06:07:08\0", 20) + std::string("All\0Sysop\0Msg 10\0", 17) +
                           "AREA:ECHO.ONE\r\001RESCANNED 1:2/14.0\rMsg 10\r\rSEEN-BY: 2/1 14\r" + std::string(3, '\0');
  ASSERT_GE(bytes.size(), last.size());
  EXPECT_EQ(Hex(bytes.substr(bytes.size() - last.size())), Hex(last));
  EXPECT_EQ(Messages("out/P.1.2.14.0.fidonet").size(), 2u);
}

TEST_F(RescanTest, TextsThatCannotBeSentAreSkipped) {
  SetupTen("MAXMSGSIZE 65536\n");
  // Message 2's text reaches beyond the end of ".Text"; message 5's stored
  // form is no compressed text.
  std::string data = Read("Message_Bases/One.Data");
  MsgHeader h;
  // Record 1 (message 2) gets a text length far beyond the ".Text" file.
  std::memcpy(&h, data.data() + 1 * sizeof h, sizeof h);
  h.textLength = 0x7FFFFFF0;
  std::memcpy(data.data() + 1 * sizeof h, &h, sizeof h);
  std::memcpy(&h, data.data() + 4 * sizeof h, sizeof h);
  // Record 4 (message 5) is flagged compressed although its text was stored plain.
  h.status |= kMsgStatusCompressed;
  std::memcpy(data.data() + 4 * sizeof h, &h, sizeof h);
  Write("Message_Bases/One.Data", data);
  AreaRescan(Ctx(), Packets(), EchoAreaFind(TestRunStore().cfg, "ECHO.ONE"), Node14(), 0);
  std::vector<std::string> subjects;
  for (const ReadMessage& m : Messages("out/P.1.2.14.0.fidonet")) subjects.push_back(m.header.subject);
  // Messages 2 and 5 are skipped, as are 3 and 4, and the rest still go out.
  EXPECT_EQ(subjects, (std::vector<std::string>{"Msg 1", "Msg 6", "Msg 7", "Msg 8", "Msg 9", "Msg 10"}));
}

TEST_F(RescanTest, APacketTheTossHasOpenGetsTheMessagesAndStaysOpen) {
  SetupTen();
  const NodeEntry node = Node14();
  // The toss opens the node's echomail packet first, and the rescan must write into it without
  // closing it.
  tosser::ftn::PacketOutput* out =
      Packets().NodePacketOpen(Ctx(), node, nullptr, tosser::outbound::kPacketEchomail);
  ASSERT_NE(out, nullptr);
  AreaRescan(Ctx(), Packets(), EchoAreaFind(TestRunStore().cfg, "ECHO.ONE"), node, 1);
  NodeEntry parsed;
  static_cast<FtnAddress&>(parsed) = node;
  // Packets are tracked per known node, so the test looks up the node entry the open call
  // registered.
  const NodeEntry* known = TestRunStore().nodes.KnownNodeFind(&parsed);
  ASSERT_NE(known, nullptr);
  EXPECT_TRUE(Packets().NodePacketIsOpen(*known));
  EXPECT_EQ(Messages("out/P.1.2.14.0.fidonet").size(), 2u);
}

TEST_F(RescanTest, AMissingAreaOrEmptyBaseEndsWithItsLine) {
  // GONE is configured but has no message area. EMPTY has a base that holds no messages. A null
  // area is also passed, and none of the three writes a packet.
  ASSERT_EQ(Setup("ECHO GONE 12 1:2/14\nECHO EMPTY 13 1:2/14\n", AreaLines("Empty", 13)), 0);
  AreaRescan(Ctx(), Packets(), EchoAreaFind(TestRunStore().cfg, "GONE"), Node14(), 0);
  AreaRescan(Ctx(), Packets(), EchoAreaFind(TestRunStore().cfg, "EMPTY"), Node14(), 0);
  AreaRescan(Ctx(), Packets(), nullptr, Node14(), 0);
  EXPECT_TRUE(Logged("Rescan: Echo area 'GONE' requested, but area was not found"));
  EXPECT_TRUE(Logged("Rescan: Echo area 'EMPTY' requested, but no msgs found"));
  EXPECT_FALSE(Exists("out/P.1.2.14.0.fidonet"));
}

}  // namespace
