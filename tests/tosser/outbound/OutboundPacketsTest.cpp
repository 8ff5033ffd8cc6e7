// A run's outbound packets: one packet per node and kind, points to
// their boss, the special packets with the lines their messages came with,
// and hold lists.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "PacketFixture.h"
#include "tosser/config/Config.h"
#include "tosser/config/NodeLists.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/ftn/PacketWriter.h"
#include "tosser/base/RunState.h"
#include "TestRunStore.h"

using namespace tosser::config;
using namespace tosser::outbound;
using namespace tosser::ftn;
using namespace tosser::run;

namespace {

class OutboundPacketsTest : public PacketFixture {
 protected:
  FtnAddress Addr(uint16_t z, uint16_t n, uint16_t f, uint16_t p, const char* d = "fidonet") {
    FtnAddress a;
    a.zone = z, a.net = n, a.node = f, a.point = p, a.domain = d;
    return a;
  }
  MsgHeader Header(const char* subject) {
    MsgHeader h{};
    std::strcpy(h.to, "All");
    std::strcpy(h.from, "Al");
    std::strcpy(h.subject, subject);
    std::strcpy(h.date, "05 Mar 24  06:07:08");
    return h;
  }
  int Write(PacketOutput* out, const char* subject, const char* tag = "ECHO") {
    MsgHeader h = Header(subject);
    return PackedMessageWrite(*out, h, std::string(subject) + "\r", tag);
  }
  // How many times a packet header stands in a file: headers begin with
  // the origin node 1 and have version 2 at 18.
  size_t Headers(const std::string& bytes) {
    size_t n = 0;
    for (size_t i = 0; i + 20 <= bytes.size(); ++i)
      if (bytes.compare(i, 4, std::string("\x01\x00\x03\x00", 4)) == 0 && bytes[i + 18] == 2 && bytes[i + 19] == 0)
        ++n;
    return n;
  }
  // The message of a toss with its blocks, as the reader gives it.
  ReadMessage Tossed(const std::string& text) {
    RawMessage m;
    m.text = text;
    return ReadOne(RawPacket(EncodeMessage(m)));
  }
};

TEST_F(OutboundPacketsTest, OneHeaderPerPacketAcrossKindChanges) {
  ASSERT_EQ(Configure(), 0);
  PacketOutput* echo = Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 3, 0), nullptr, kPacketEchomail);
  ASSERT_NE(echo, nullptr);
  ASSERT_EQ(Write(echo, "one"), 1);
  EXPECT_EQ(Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 3, 0), nullptr, kPacketEchomail), echo);
  ASSERT_EQ(Write(echo, "two"), 1);
  // Netmail for the same node: the packet is closed and the same file opened again.
  PacketOutput* net = Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 3, 0), nullptr, kPacketNetmail);
  ASSERT_NE(net, nullptr);
  ASSERT_EQ(Write(net, "three", ""), 1);
  Packets().NodePacketsClose();
  EXPECT_EQ(Files("out"), std::vector<std::string>{"P.1.2.3.0.fidonet"});
  const std::string bytes = Read("out/P.1.2.3.0.fidonet");
  EXPECT_EQ(Headers(bytes), 1u);
  const auto got = ReadAll("out/P.1.2.3.0.fidonet");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].text, "one\r");
  EXPECT_EQ(got[2].text, "three\r");
  // The node is marked busy for the mailer from the first packet on.
  EXPECT_EQ(Hex(Read("flags/1.2.3.0.fidonet")), "FF FF FF FF FF 00 00 00 00 00");
}

TEST_F(OutboundPacketsTest, NetmailKindsAndPoints) {
  ASSERT_EQ(Configure("NOROUTENET\n"), 0);
  ASSERT_NE(Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 3, 0), nullptr, kPacketNetmail), nullptr);
  ASSERT_NE(Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 4, 0), nullptr,
            kPacketNetmail | kPacketNeverT), nullptr);
  // Two points of one boss share the boss's packet.
  PacketOutput* p1 = Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 5, 1), nullptr, kPacketEchomail);
  PacketOutput* p2 = Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 5, 2), nullptr, kPacketEchomail);
  ASSERT_NE(p1, nullptr);
  EXPECT_EQ(p1, p2);
  ASSERT_EQ(Write(p1, "to point one"), 1);
  ASSERT_EQ(Write(p2, "to point two"), 1);
  // A point of this system keeps its own packet.
  ASSERT_NE(Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 1, 7), nullptr, kPacketEchomail), nullptr);
  Packets().NodePacketsClose();
  EXPECT_EQ(Files("out"), (std::vector<std::string>{"P.1.2.1.7.fidonet", "P.1.2.4.0.fidonet",
                                                    "P.1.2.5.0.fidonet", "T.1.2.3.0.fidonet"}));
  const std::string boss = Read("out/P.1.2.5.0.fidonet");
  ASSERT_GE(boss.size(), 58u);
  EXPECT_EQ(boss[2], 5);  // destination node 5, point 0 (type 2.2: point at 6)
  EXPECT_EQ(boss[6], 0);
  EXPECT_EQ(ReadAll("out/P.1.2.5.0.fidonet").size(), 3u);
  // A domain that cannot be part of a file name gets no packet.
  EXPECT_EQ(Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 6, 0, "a/b"), nullptr, kPacketEchomail),
            nullptr);
}

TEST_F(OutboundPacketsTest, ANodeRecordGetsThePacketOfEachKind) {
  // The toss hands over the known node records of an area's links: a
  // record's open packet is used again only for mail of its kind.
  ASSERT_EQ(Configure("NOROUTENET\n"), 0);
  const RunContext& ctx = TestRunStore().Context();
  NodeEntry parsed;
  static_cast<FtnAddress&>(parsed) = Addr(1, 2, 3, 0);
  NodeEntry* known = TestRunStore().nodes.KnownNodeFind(&parsed);
  ASSERT_NE(known, nullptr);
  PacketOutput* echo = Packets().NodePacketOpen(ctx, *known, nullptr, kPacketEchomail);
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(Packets().NodePacketOpen(ctx, *known, nullptr, kPacketEchomail), echo);
  ASSERT_EQ(Write(echo, "one"), 1);
  PacketOutput* net = Packets().NodePacketOpen(ctx, *known, nullptr, kPacketNetmail);
  ASSERT_NE(net, nullptr);
  ASSERT_EQ(Write(net, "two", ""), 1);
  // A copy of the record is looked up by its address.
  const NodeEntry copy = *known;
  EXPECT_EQ(Packets().NodePacketOpen(ctx, copy, nullptr, kPacketNetmail), net);
  PacketOutput* back = Packets().NodePacketOpen(ctx, *known, nullptr, kPacketEchomail);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(Write(back, "three"), 1);
  Packets().NodePacketsClose();
  EXPECT_EQ(Files("out"), (std::vector<std::string>{"P.1.2.3.0.fidonet", "T.1.2.3.0.fidonet"}));
  const auto p = ReadAll("out/P.1.2.3.0.fidonet");
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p[0].text, "one\r");
  EXPECT_EQ(p[1].text, "three\r");
  const auto t = ReadAll("out/T.1.2.3.0.fidonet");
  ASSERT_GE(t.size(), 1u);
  EXPECT_EQ(t[0].text, "two\r");
}

TEST_F(OutboundPacketsTest, ARunsPacketsAreItsOwnAndCloseWithIt) {
  ASSERT_EQ(Configure(), 0);
  const RunContext ctx = TestRunStore().Context();
  std::string text = "Body\r";
  TossMessageState st;
  st.echomail = true;
  st.areaTag = "ECHO";
  st.text = text.data();
  st.textLength = text.size();
  MsgHeader h = Header("dupe");
  NodeEntry parsed;
  static_cast<FtnAddress&>(parsed) = Addr(1, 2, 3, 0);
  const NodeEntry* known = TestRunStore().nodes.KnownNodeFind(&parsed);
  ASSERT_NE(known, nullptr);
  {
    OutboundPackets other;
    PacketOutput* out = other.NodePacketOpen(ctx, Addr(1, 2, 3, 0), nullptr, kPacketEchomail);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(Write(out, "one"), 1);
    ASSERT_EQ(other.DupesPacketWrite(ctx, st, h), 0);
    EXPECT_TRUE(other.NodePacketIsOpen(*known));
    EXPECT_EQ(other.SpecialPacketCounts().dupes, 1u);
    // Another object knows nothing of it, and the file is locked against it.
    EXPECT_FALSE(Packets().NodePacketIsOpen(*known));
    EXPECT_EQ(Packets().SpecialPacketCounts().dupes, 0u);
    EXPECT_EQ(Packets().NodePacketOpen(ctx, Addr(1, 2, 3, 0), nullptr, kPacketEchomail), nullptr);
  }
  // Gone with its object: the packets open again, and go on behind what
  // was written.
  PacketOutput* again = Packets().NodePacketOpen(ctx, Addr(1, 2, 3, 0), nullptr, kPacketEchomail);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(Write(again, "two"), 1);
  ASSERT_EQ(Packets().DupesPacketWrite(ctx, st, h), 0);
  Packets().NodePacketsClose();
  Packets().SpecialPacketsClose();
  EXPECT_EQ(Headers(Read("out/P.1.2.3.0.fidonet")), 1u);
  const auto node = ReadAll("out/P.1.2.3.0.fidonet");
  ASSERT_EQ(node.size(), 3u);
  EXPECT_STREQ(node[0].header.subject, "one");
  EXPECT_STREQ(node[1].header.subject, "two");
  EXPECT_EQ(ReadAll("in/AREDUPES.$$$").size(), 3u);
}

TEST_F(OutboundPacketsTest, OnlyThePacketsOfADeferralKeepTheirBytes) {
  ASSERT_EQ(Configure(), 0);
  const RunContext ctx = TestRunStore().Context();
  PacketDeferral& deferral = Packets().Deferral();
  PacketOutput* ours = Packets().NodePacketOpen(ctx, Addr(1, 2, 3, 0), nullptr, kPacketEchomail);
  ASSERT_NE(ours, nullptr);
  OutboundPackets other;
  PacketOutput* theirs = other.NodePacketOpen(ctx, Addr(1, 2, 4, 0), nullptr, kPacketEchomail);
  ASSERT_NE(theirs, nullptr);
  PacketOutput loose;  // opened without a deferral
  ASSERT_EQ(loose.Open(PathOf("out/loose.pkt")), 0);
  ASSERT_EQ(PacketHeaderWrite(PacketVariant::Type22, loose, Addr(1, 2, 5, 0), nullptr, "", kFixedTime), 0);
  int told = 0;
  deferral.CloseHook([&told] { ++told; });
  deferral.Defer(true);
  const std::string before = Read("out/P.1.2.3.0.fidonet");
  ASSERT_EQ(Write(ours, "kept"), 1);
  ASSERT_EQ(Write(theirs, "theirs"), 1);
  ASSERT_EQ(Write(&loose, "loose"), 1);
  EXPECT_EQ(Read("out/P.1.2.3.0.fidonet"), before);
  EXPECT_EQ(deferral.WithDeferred(), std::vector<PacketOutput*>{ours});
  EXPECT_TRUE(other.Deferral().WithDeferred().empty());
  EXPECT_EQ(ReadAll("out/P.1.2.4.0.fidonet").size(), 2u);
  EXPECT_EQ(ReadAll("out/loose.pkt").size(), 2u);
  // Closing tells the deferral's owner, then the packet writes what it kept.
  deferral.Defer(false);
  Packets().NodePacketsClose();
  EXPECT_EQ(told, 1);
  EXPECT_TRUE(deferral.WithDeferred().empty());
  const auto got = ReadAll("out/P.1.2.3.0.fidonet");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_STREQ(got[0].header.subject, "kept");
  deferral.CloseHook({});
}

TEST_F(OutboundPacketsTest, SpecialPacketsCarryTheirMessagesAsReceived) {
  ASSERT_EQ(Configure(), 0);
  const ReadMessage dupe =
      Tossed("AREA:ECHO\r\001SPTH: fidonet#1:2/3\rBody\r * Origin: x (1:2/3)\rSEEN-BY: 2/1 3\r\001PATH: 2/3\r");
  ASSERT_EQ(dupe.rc, 0);
  // Rebuild the reader's state over the captured blocks.
  std::string text = dupe.text;
  TossMessageState st;
  st.echomail = true;
  st.areaTag = dupe.tag;
  st.text = text.data();
  st.textLength = text.size();
  st.seenBy = dupe.seenBy;
  st.path = dupe.path;
  st.spth = dupe.spth;
  MsgHeader h = dupe.header;
  ASSERT_EQ(Packets().DupesPacketWrite(TestRunStore().Context(), st, h), 0);
  ASSERT_EQ(Packets().InsecurePacketWrite(TestRunStore().Context(), st, h), 0);
  ASSERT_EQ(Packets().ForwardPacketWrite(TestRunStore().Context(), st, h), 0);
  const uint32_t sentBefore = TestRunStore().run.sent;
  FtnAddress first = Addr(1, 2, 3, 0), second = Addr(1, 5, 6, 0);
  ASSERT_EQ(Packets().UnknownPacketWrite(TestRunStore().Context(), st, h, &first), 0);
  ASSERT_EQ(Packets().UnknownPacketWrite(TestRunStore().Context(), st, h, &second), 0);
  EXPECT_EQ(TestRunStore().run.sent, sentBefore);  // unknown-area mail is not mail sent
  Packets().SpecialPacketsClose();
  EXPECT_EQ(Files("in"), (std::vector<std::string>{"AREDUPES.$$$", "FORWARD.$$$", "INSECURE.$$$",
                                                   "U.1.2.3.0.fidonet.PKT"}));
  EXPECT_EQ(Packets().SpecialPacketCounts().unknownArea, 2u);
  EXPECT_EQ(Packets().SpecialPacketCounts().dupes, 1u);

  for (const char* name : {"in/AREDUPES.$$$", "in/INSECURE.$$$", "in/U.1.2.3.0.fidonet.PKT"}) {
    SCOPED_TRACE(name);
    const auto got = ReadAll(name);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].tag, "ECHO");
    EXPECT_EQ(got[0].text, "Body\r * Origin: x (1:2/3)");
    EXPECT_EQ(got[0].seenBy, "SEEN-BY: 2/1 3");
    EXPECT_EQ(got[0].path, "\001PATH: 2/3\r");
    EXPECT_EQ(got[0].spth, "");  // SPTH lines are not carried
  }
  const auto fwd = ReadAll("in/FORWARD.$$$");
  ASSERT_GE(fwd.size(), 1u);
  EXPECT_FALSE(fwd[0].echomail);
  // The unknown-area packet's header names the origin of its first message.
  const std::string u = Read("in/U.1.2.3.0.fidonet.PKT");
  ASSERT_GE(u.size(), 58u);
  EXPECT_EQ(u[0], 3);
  EXPECT_EQ(ReadAll("in/U.1.2.3.0.fidonet.PKT").size(), 3u);
}

TEST_F(OutboundPacketsTest, HoldListsNamePlainFilesOnly) {
  ASSERT_EQ(Configure("ECHO FILES 0 1:2/3\nMSGAREA FILES files/dir\n"), 0);
  const EchoArea* area = EchoAreaFind(TestRunStore().cfg, "FILES");
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(HoldListAdd(TestRunStore().cfg, area, Addr(1, 2, 3, 0), "NEWS.ZIP", 1234), 0);
  EXPECT_EQ(HoldListAdd(TestRunStore().cfg, nullptr, Addr(1, 2, 3, 0), "OTHER.TXT", 5), 0);
  for (const char* bad : {"../x", "a/b", "", ".."}) EXPECT_EQ(HoldListAdd(TestRunStore().cfg, area, Addr(1, 2, 3, 0), bad, 1), -1);
  // Absolute paths, as the mailer opens them whatever its directory.
  const std::string real = std::filesystem::canonical(PathOf("out")).parent_path().string();
  EXPECT_EQ(Read("out/H.1.2.3.0.fidonet"), real + "/files/dir/NEWS.ZIP\r\n" + real + "/in/OTHER.TXT\r\n");
  EXPECT_TRUE(Logged("Forwarded file \"NEWS.ZIP\" for area \"FILES\" to fidonet#1:2/3.0 (1234 bytes)"));
}

}  // namespace
