// The group packet parser on small packets: what a message becomes, garbage
// and resyncs, short and cut packets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PacketFixture.h"
#include "tosser/config/NodeLists.h"
#include "tosser/groupmail/GroupPacket.h"
#include "TestRunStore.h"

using namespace tosser::groupmail;
using namespace tosser::config;
using namespace std::string_literals;
using namespace tosser::ftn;

namespace {

// One parser call's outcome. The strings are filled only when rc is 0; on any other code they stay
// empty and the header stays value-initialised.
struct Parsed {
  int rc = 0;
  MsgHeader header{};
  std::string text, tag, origDomain, destDomain;
};

class GroupmailParseTest : public PacketFixture {
 protected:
  void SetUp() override {
    PacketFixture::SetUp();
    // Configure must succeed first, since ParseAll reads the own node list from the run store for
    // the parse limits.
    ASSERT_EQ(Configure(), 0);
  }
  // Every result of parsing the packet body (behind a header) until the
  // end or an error, with `readSize` bytes a read.
  std::vector<Parsed> ParseAll(const std::string& body, size_t readSize = 65535, int32_t grunge = 48) {
    WriteBytes("g.pkt", RawPacket(body));
    PacketInput in;
    EXPECT_EQ(in.Open(PathOf("g.pkt")), 0);
    // Reading starts right behind the packet header that RawPacket puts in front, so the parser
    // sees only message bytes.
    in.Seek(58);
    std::vector<char> buffer(readSize + 1);
    // grunge is the resync allowance (see TooManyResyncsGiveUpOnThePacket); the own head address
    // completes partial MSGID/MSGTO addresses.
    const GroupParseLimits limits{grunge, TestRunStore().nodes.own.Head()};
    std::vector<Parsed> out;
    // The guard caps a run at 100 calls, so a parser that never reports an end cannot hang the
    // test.
    for (int guard = 0; guard < 100; ++guard) {
      Parsed p;
      GroupMessage msg;
      p.rc = GroupPacketParse(readSize, buffer, in, p.header, msg, limits);
      if (p.rc == 0) {
        p.text.assign(msg.text, msg.textLength);
        EXPECT_EQ(msg.text[msg.textLength], '\0');
        p.tag = msg.areaTag;
        p.origDomain = msg.origDomain;
        p.destDomain = msg.destDomain;
      }
      out.push_back(p);
      // Skipped messages (kGroupParseEmpty) keep the loop going; the end or any error stops it and
      // is the last element, e.g. empty, 0, end for the three-result case.
      if (p.rc != 0 && p.rc != kGroupParseEmpty) break;
    }
    return out;
  }
  Parsed ParseOne(const RawMessage& m) {
    const std::vector<Parsed> all = ParseAll(EncodeMessage(m));
    // ParseOne looks only at the first result; later results such as the end code are ignored.
    EXPECT_GE(all.size(), 1u);
    return all.front();
  }
};

TEST_F(GroupmailParseTest, WhatTheTextAndHeaderBecome) {
  struct Case {
    const char* name;
    std::string text;
    std::string tag, stored;
    uint16_t status;
  } const cases[] = {
      {"netmail: LF and soft CR go, trailing CRs become one", "Line\r\n\x8Dtwo\r\r\r", "", "Line\rtwo\r", 0x08},
      {"echo: tag stripped, CRs after the AREA line skipped", "AREA:  GRP1 \r\r\rBody", "GRP1", "Body\r", 0x04},
      {"area word in any case", "area:grp\rBody\r", "grp", "Body\r", 0x04},
      {"EID kludges go", "AREA:G\r\x01" "EID: 1234 5678\rBody\r\x01" "EID:x\r", "G", "Body\r", 0x04},
      {"behind the origin a PATH line is where the cut goes", "AREA:G\rBody\r * Origin: here (1:2/1)\rSEEN-BY: 2/1 3\r\x01PATH: 2/1\r", "G",
       "Body\r * Origin: here (1:2/1)\rSEEN-BY: 2/1 3\r", 0x04},
      {"without PATH the first SEEN-BY cuts", "AREA:G\rBody\r * Origin: x (1:2/1)\rSEEN-BY: 2/1\rSEEN-BY: 2/3\r", "G",
       "Body\r * Origin: x (1:2/1)\r", 0x04},
      {"a kludged SEEN-BY cuts too", "AREA:G\rBody\r * Origin: x\r\x01SEEN-BY: 2/1\r", "G", "Body\r * Origin: x\r", 0x04},
      {"SEEN-BY without an origin line stays", "AREA:G\rBody\rSEEN-BY: 2/1\r", "G", "Body\rSEEN-BY: 2/1\r", 0x04},
      {"SEEN-BY before the last origin stays", "AREA:G\rSEEN-BY: 9/9\r * Origin: a\r * Origin: b\rSEEN-BY: 2/1\r", "G",
       "SEEN-BY: 9/9\r * Origin: a\r * Origin: b\r", 0x04},
      {"an origin line alone is no text", "AREA:G\r\r * Origin: nothing\r", "G", "", 0x04},
      {"echo text gets its closing CR", "AREA:G\rNo end", "G", "No end\r", 0x04},
      {"AREA not at the start is text", "Hello\rAREA:G\r", "", "Hello\rAREA:G\r", 0x08},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawMessage m;
    m.text = c.text;
    // Every case expects attribute 0x0041 back from 0x0101, whatever the text.
    m.attribute = 0x0101;  // local bit set by the sender: cleared on import
    const Parsed p = ParseOne(m);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.tag, c.tag);
    EXPECT_EQ(p.text, c.stored);
    // The header's length must match the stored text after stripping, not the raw text length.
    EXPECT_EQ(+p.header.textLength, c.stored.size());
    // Rows without an AREA line expect 0x08 and rows with one expect 0x04.
    EXPECT_EQ(+p.header.status, c.status);
    EXPECT_EQ(+p.header.attribute, 0x0041);
  }
}

TEST_F(GroupmailParseTest, HeaderFieldsAreCutAndKludgesGiveZonesAndPoints) {
  RawMessage m;
  m.to = std::string(40, 'T');
  m.from = std::string(50, 'F');
  m.subject = std::string(80, 'S');
  m.origNode = 7;
  m.origNet = 8;
  m.destNode = 9;
  m.destNet = 10;
  m.text = "\x01INTL 1:10/9 3:8/7\r\x01" "FMPT 4\rBody\r";
  Parsed p = ParseOne(m);
  ASSERT_EQ(p.rc, 0);
  // To and from are cut to 35 characters and the subject to 63, whatever the length sent.
  EXPECT_EQ(std::string(p.header.to), std::string(35, 'T'));
  EXPECT_EQ(std::string(p.header.from), std::string(35, 'F'));
  EXPECT_EQ(std::string(p.header.subject), std::string(63, 'S'));
  EXPECT_EQ(std::string(p.header.date), "05 Mar 24  06:07:08");
  EXPECT_EQ(+p.header.origNode, 7);
  EXPECT_EQ(+p.header.origNet, 8);
  EXPECT_EQ(+p.header.destNode, 9);
  EXPECT_EQ(+p.header.destNet, 10);
  // The zone comes from the second INTL address (3:8/7) and the point from FMPT; net and node stay
  // those of the fixed header.
  EXPECT_EQ(+p.header.origZone, 3);
  EXPECT_EQ(+p.header.origPoint, 4);
  EXPECT_EQ(+p.header.cost, 0);

  // MSGID and MSGTO count only at the start of a line; partial addresses are
  // completed from the own addresses.
  m.text = "\x01MSGID: 2:5/6.7@othernet 1234abcd\r\x01MSGTO: 9/8\rBody \x01MSGID: 4:4/4 1\r";
  // The MSGID after "Body " is not at a line start and so is ignored. MSGTO 9/8 has no zone or
  // domain, so zone 1 and "fidonet" come from the own address.
  p = ParseOne(m);
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(+p.header.origZone, 2);
  EXPECT_EQ(+p.header.origNet, 5);
  EXPECT_EQ(+p.header.origNode, 6);
  EXPECT_EQ(+p.header.origPoint, 7);
  EXPECT_EQ(p.origDomain, "othernet");
  EXPECT_EQ(+p.header.destZone, 1);
  EXPECT_EQ(+p.header.destNet, 9);
  EXPECT_EQ(+p.header.destNode, 8);
  EXPECT_EQ(p.destDomain, "fidonet");
}

TEST_F(GroupmailParseTest, GarbageBeforeAMessageIsSkippedWithOneLogLine) {
  RawMessage m;
  m.text = "Found\r";
  // The junk holds a 0x02 0x01 pair that is not a real message start; all of it before the first
  // message costs exactly one resync log line.
  const std::vector<Parsed> all = ParseAll("junk\x02\x01more junk"s + EncodeMessage(m) + EncodeMessage(m));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].rc, 0);
  EXPECT_EQ(all[0].text, "Found\r");
  EXPECT_EQ(all[1].rc, 0);
  EXPECT_EQ(all[2].rc, kGroupParseEnd);
  int lines = 0;
  for (const std::string& line : Log()) lines += line == "0x0002 msg header marker not found; resynching...";
  EXPECT_EQ(lines, 1);
}

TEST_F(GroupmailParseTest, TooManyResyncsGiveUpOnThePacket) {
  RawMessage m;
  std::string garbage;
  for (int i = 0; i < 20; ++i) garbage += "\x02\x05";  // markers that never start a message
  const std::string body = "x" + garbage + EncodeMessage(m);
  // Twenty false markers exceed an allowance of 10, so the packet is given up as grunged; with 48
  // the message behind them is still found.
  EXPECT_EQ(ParseAll(body, 65535, 10).back().rc, kGroupParseGrunged);
  EXPECT_EQ(ParseAll(body, 65535, 48).front().rc, 0);
}

TEST_F(GroupmailParseTest, EmptyNamesSkipAMessageAndTheEndComesInEveryForm) {
  RawMessage empty;
  empty.to = empty.from = empty.subject = "";
  RawMessage good;
  std::vector<Parsed> all = ParseAll(EncodeMessage(empty) + EncodeMessage(good));
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].rc, kGroupParseEmpty);
  EXPECT_EQ(all[1].rc, 0);
  EXPECT_EQ(all[2].rc, kGroupParseEnd);

  // A message cut off inside its fixed part, and a file without end bytes.
  EXPECT_EQ(ParseAll(EncodeMessage(good).substr(0, 20)).back().rc, kGroupParseEnd);
  // RawHeader plus a message and no terminating bytes: hitting end of file after the message still
  // yields kGroupParseEnd.
  WriteBytes("open.pkt", RawHeader() + EncodeMessage(good));
  PacketInput in;
  ASSERT_EQ(in.Open(PathOf("open.pkt")), 0);
  in.Seek(58);
  std::vector<char> buffer(1000);
  MsgHeader h;
  GroupMessage msg;
  // Read size 999 with a 1000-byte buffer keeps the one-spare-byte rule; default limits suffice
  // since the text has no kludges.
  EXPECT_EQ(GroupPacketParse(999, buffer, in, h, msg, {}), 0);
  EXPECT_EQ(GroupPacketParse(999, buffer, in, h, msg, {}), kGroupParseEnd);
}

TEST_F(GroupmailParseTest, LongTextsAreCutAtTheReadSizeAndTheirRestSkipped) {
  RawMessage longOne;
  longOne.text = "AREA:G\r" + std::string(5000, 'L');
  RawMessage next;
  next.text = "Next\r";
  // Read size 1024: the text is cut (and still gets its CR); its rest is
  // garbage without a marker up to the next message.
  std::vector<Parsed> all = ParseAll(EncodeMessage(longOne) + EncodeMessage(next), 1024);
  ASSERT_GE(all.size(), 2u);
  ASSERT_EQ(all[0].rc, 0);
  EXPECT_LE(all[0].text.size(), 1024u);
  EXPECT_EQ(all[0].text.back(), '\r');
  EXPECT_EQ(all[0].text.substr(0, 10), std::string(10, 'L'));
  EXPECT_EQ(all[1].rc, 0);
  EXPECT_EQ(all[1].text, "Next\r");

  // Filling the whole buffer without a NUL: the CR replaces the last byte.
  RawMessage full;
  full.text = "AREA:G\r" + std::string(2000, 'M');
  // 2000 bytes at read size 512 fill the read with no NUL, so the closing CR overwrites the last
  // text byte instead of extending it.
  all = ParseAll(EncodeMessage(full), 512);
  ASSERT_EQ(all[0].rc, 0);
  EXPECT_EQ(all[0].text.back(), '\r');
}

}  // namespace
