// Echomail export: which records go out and which are only marked, the
// packets' bytes, runs that find nothing new, the dupe ring, private
// echomail as netmail, links whose packet cannot be opened, the toss log,
// and header changes of the BBS kept across the export's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ExportFixture.h"
#include "msgbase/MsgHeader.h"
#include "platform/FdIo.h"
#include "platform/UniqueFd.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/Config.h"
#include "tosser/export/EchomailExport.h"
#include "tosser/export/MessageBaseScan.h"
#include "tosser/base/RunState.h"
#include "tosser/mailstore/DupeRing.h"
#include "TestRunStore.h"

using namespace tosser::config;
using namespace tosser::exporting;
using namespace tosser::run;
using namespace msgbase;

namespace {

// Little-endian: 0x0102 becomes the bytes 02 then 01.
std::string U16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// A type 2.2 packet header from 1:2/1@fidonet to 1:2/<node>@fidonet.
std::string Type22Header(uint16_t node) {
  std::string h = U16(1) + U16(node) + U16(0) + U16(0) + std::string(8, '\0') + U16(2) + U16(2) + U16(2) + U16(2);
  h += std::string(2, '\0') + std::string(8, '\0');  // product, password
  h += U16(1) + U16(1);
  // Each domain field is 8 bytes; the explicit length keeps the terminating NUL inside the
  // literal.
  h += std::string("fidonet\0", 8) + std::string("fidonet\0", 8) + std::string(4, '\0');
  return h;
}

// A packed message from 1:2/1 to 1:2/<node>.
std::string Packed(uint16_t node, uint16_t attribute, const std::string& date20, const std::string& subject,
                   const std::string& body) {
  // After the node words come the attribute, a zero word, the caller's 20-byte date, the fixed
  // names "All" and "Sysop", and the NUL-terminated subject and body.
  return U16(2) + U16(1) + U16(node) + U16(2) + U16(2) + U16(attribute) + U16(0) + date20 + std::string("All\0", 4) +
         std::string("Sysop\0", 6) + subject + '\0' + body + '\0';
}

// The text of a message read back without the SEEN-BY and PATH lines (a
// local message has no Origin line for the reader to cut them at).
std::string BodyOf(const ReadMessage& m) { return m.text.substr(0, m.text.find("SEEN-BY:")); }

class EchomailExportTest : public ExportFixture {};

TEST_F(EchomailExportTest, StatusAndAttributeDecideWhatGoesOut) {
  // kExported means the message is in link 14's packet with Scanned and Sent set; kMarked means
  // Scanned only; kLeft means the record is untouched.
  enum Outcome { kExported, kMarked, kLeft };
  struct Row {
    uint16_t status, attribute;
    Outcome outcome;
  };
  // Each row gets its own echo E<i> and message area A<i>, numbered 10+i, so one row's outcome
  // cannot affect another; row 0 is area 10.
  const Row rows[] = {
      {kMsgStatusEchomail, kMsgAttrLocal, kExported},
      {kMsgStatusEchomail, kMsgAttrLocal | kMsgAttrPrivate | kMsgAttrCrash, kExported},
      {kMsgStatusEchomail, kMsgAttrLocal | kMsgAttrImported, kMarked},
      {kMsgStatusEchomail, 0, kMarked},
      {kMsgStatusEchomail | kMsgStatusDeleted, kMsgAttrLocal, kMarked},
      {kMsgStatusNetmail, kMsgAttrLocal, kMarked},
      {kMsgStatusEchomail | kMsgStatusScanned, kMsgAttrLocal, kLeft},
      {kMsgStatusEchomail | kMsgStatusScanned, 0, kLeft},
  };
  std::string control = "ADDRCONTROL 1:2/14 . 0\n", areas;
  for (size_t i = 0; i < std::size(rows); ++i) {
    control += "ECHO E" + std::to_string(i) + " " + std::to_string(10 + i) + " 1:2/14\n";
    areas += AreaLines("A" + std::to_string(i), static_cast<int>(10 + i));
  }
  ASSERT_EQ(Setup(control, areas), 0);
  for (size_t i = 0; i < std::size(rows); ++i) {
    LocalMessage m;
    m.status = rows[i].status;
    m.attribute = rows[i].attribute;
    m.text = "Row " + std::to_string(i) + "\r";
    Add("A" + std::to_string(i), m);
  }
  EchomailScan(Ctx(), Packets(), Dupes());

  std::vector<std::string> sentTags;
  // A row counts as sent only if its echo tag appears among the messages in link 14's packet.
  for (const ReadMessage& m : Messages("out/P.1.2.14.0.fidonet")) sentTags.push_back(m.tag);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const std::string tag = "E" + std::to_string(i);
    const MsgHeader h = HeaderOf("A" + std::to_string(i), 1);
    const bool sent = std::find(sentTags.begin(), sentTags.end(), tag) != sentTags.end();
    EXPECT_EQ(sent, rows[i].outcome == kExported);
    switch (rows[i].outcome) {
      case kExported:
        // Unary plus promotes the 16-bit fields so that gtest prints them as numbers on failure.
        EXPECT_EQ(+h.status, rows[i].status | kMsgStatusScanned);
        EXPECT_EQ(+h.attribute, rows[i].attribute | kMsgAttrSent);
        break;
      case kMarked:
        EXPECT_EQ(+h.status, rows[i].status | kMsgStatusScanned);
        EXPECT_EQ(+h.attribute, rows[i].attribute);
        break;
      case kLeft:
        EXPECT_EQ(+h.status, rows[i].status);
        EXPECT_EQ(+h.attribute, rows[i].attribute);
        break;
    }
  }
  EXPECT_TRUE(Logged("Exported 1 msg from area #10 \"E0\""));
  // Two messages: rows 0 and 1, the only kExported rows; records that are only marked add nothing
  // to the totals.
  EXPECT_TRUE(Logged("Total msgs exported: 2"));
  EXPECT_FALSE(Logged("from area #12"));  // only marked: not counted
}

TEST_F(EchomailExportTest, ThreeMessagesGoToTheActiveLinkByteForByteAndOnlyOnce) {
  ASSERT_EQ(Setup("ADDRCONTROL 1:2/14 . 0 @PATH\nECHO ECHO.ONE 10 1:2/14 15\n", AreaLines("One", 10)), 0);
  // links[1] is link 15; once it is paused, no packet for it may appear, yet it is still listed in
  // SEEN-BY below.
  EchoAreaFind(TestRunStore().cfg, "ECHO.ONE")->links[1]->paused = 1;

  LocalMessage first;
  first.date = "05 Mar 24";  // short: its NULs go out as 'Q'
  first.text = "First\r\r";
  LocalMessage second;
  second.attribute = kMsgAttrLocal | kMsgAttrKillSent;
  second.subject = "Long";
  second.text = std::string(200, 'x') + "\r";
  second.compress = true;
  LocalMessage third;
  third.text = "\001MSGID: 1:2/1@fidonet 0000abcd\rThird\r";
  Add("One", first);
  Add("One", second);
  Add("One", third);

  EchomailScan(Ctx(), Packets(), Dupes());
  // SEEN-BY lists this node and both links, 14 and 15, while PATH holds only this node.
  const std::string seenPath = "\rSEEN-BY: 2/1 14 15\r\001PATH: 2/1\r";
  const std::string spth = "AREA:ECHO.ONE\r\001SPTH: fidonet#1:2/1\r";
  // The 19 date characters plus a NUL fill the 20-byte date field.
  const std::string date = std::string("05 Mar 24  06:07:08", 19) + '\0';
  const std::string expected =
      Type22Header(14) +
      Packed(14, kMsgAttrLocal, std::string("05 Mar 24QQQQQQQQQQ", 19) + '\0', "Test", spth + "First" + seenPath) +
      Packed(14, kMsgAttrLocal | kMsgAttrKillSent, date, "Long", spth + std::string(200, 'x') + seenPath) +
      Packed(14, kMsgAttrLocal, date, "Test", spth + "\001MSGID: 1:2/1@fidonet 0000abcd\rThird" + seenPath) +
      std::string(2, '\0');
  EXPECT_EQ(Hex(Read("out/P.1.2.14.0.fidonet")), Hex(expected));
  EXPECT_FALSE(Exists("out/P.1.2.15.0.fidonet"));
  // All three messages count as sent, though they went to only one link.
  EXPECT_EQ(TestRunStore().run.sent.load(), 3u);
  // The KillSent message is marked deleted in the base once it has gone out.
  EXPECT_EQ(HeaderOf("One", 2).status & kMsgStatusDeleted, kMsgStatusDeleted);
  // The record's destination node is set to the link it was exported to.
  EXPECT_EQ(+HeaderOf("One", 3).destNode, 14);

  // The MSGID went into the area's dupe ring, the key upper-cased.
  Dupes().End();
  ASSERT_EQ(Dupes().Load(TestRunStore().cfg, *EchoAreaFind(TestRunStore().cfg, "ECHO.ONE")), 0);
  EXPECT_TRUE(Dupes().Has(msgbase::TextCrc32("1:2/1@FIDONET"), 0xabcd));

  // A second run finds nothing new.
  const std::vector<MsgHeader> before = Headers("Message_Bases/One");
  EchomailScan(Ctx(), Packets(), Dupes());
  EXPECT_EQ(Hex(Read("out/P.1.2.14.0.fidonet")), Hex(expected));
  const std::vector<MsgHeader> after = Headers("Message_Bases/One");
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(std::memcmp(after.data(), before.data(), after.size() * sizeof(MsgHeader)), 0);

  // A new message goes out alone.
  LocalMessage fourth;
  fourth.text = "Fourth\r";
  Add("One", fourth);
  EchomailScan(Ctx(), Packets(), Dupes());
  const std::vector<ReadMessage> got = Messages("out/P.1.2.14.0.fidonet");
  ASSERT_EQ(got.size(), 4u);
  // The fourth message is appended after the first three in the same packet file.
  EXPECT_EQ(BodyOf(got[3]), "Fourth\r");
}

TEST_F(EchomailExportTest, APrivateMessageGoesAsNetmailToTheFirstLinkOnly) {
  ASSERT_EQ(Setup("PVTECHOASNET\nECHO ECHO.ONE 10 1:2/14 15\n", AreaLines("One", 10)), 0);
  LocalMessage pvt;
  pvt.attribute = kMsgAttrLocal | kMsgAttrPrivate;
  pvt.destZone = 1, pvt.destNet = 2, pvt.destNode = 99;
  Add("One", pvt);
  LocalMessage own = pvt;  // addressed to its own origin: refused
  own.destNode = 1;
  Add("One", own);
  EchomailScan(Ctx(), Packets(), Dupes());
  const std::vector<ReadMessage> got = Messages("out/P.1.2.14.0.fidonet");
  // Only the message to 2/99 goes out, and only once; its empty tag marks it as netmail rather
  // than echomail.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].tag.empty());
  EXPECT_EQ(+got[0].header.destNode, 99);
  EXPECT_FALSE(Exists("out/P.1.2.15.0.fidonet"));
  EXPECT_TRUE(Logged("Not netmail-exporting incorrectly addressed echomail message."));
  EXPECT_TRUE(Logged("Private echomail message routed to netmail"));
  // The refused message is marked scanned and sent as well, so later runs do not try it again.
  for (uint32_t n : {1u, 2u}) {
    EXPECT_EQ(HeaderOf("One", n).status & kMsgStatusScanned, kMsgStatusScanned);
    EXPECT_EQ(HeaderOf("One", n).attribute & kMsgAttrSent, kMsgAttrSent);
  }
}

TEST_F(EchomailExportTest, AMessageALinkCannotGetWaitsForTheNextRunAndReachesEveryLinkOnce) {
  ASSERT_EQ(Setup("ECHO ECHO.ONE 10 1:2/14 15\n", AreaLines("One", 10)), 0);
  Add("One", LocalMessage{});
  LocalMessage second;
  second.text = "Second\r";
  Add("One", second);
  // Something that is no packet stands where link 15's packet goes.
  std::filesystem::create_directories(PathOf("out/P.1.2.15.0.fidonet"));
  EchomailScan(Ctx(), Packets(), Dupes());
  EXPECT_TRUE(Logged("Couldn't open type 2 packet for fidonet#1:2/15.0"));
  // One link's failure leaves the whole area unscanned, and link 14 gets nothing either, so the
  // next run can send to both links together.
  EXPECT_EQ(HeaderOf("One", 1).status & kMsgStatusScanned, 0);
  EXPECT_EQ(HeaderOf("One", 2).status & kMsgStatusScanned, 0);
  EXPECT_TRUE(Messages("out/P.1.2.14.0.fidonet").empty());

  EXPECT_FALSE(Logged("Total msgs exported"));  // nothing went

  std::filesystem::remove(PathOf("out/P.1.2.15.0.fidonet"));
  EchomailScan(Ctx(), Packets(), Dupes());
  EXPECT_TRUE(Logged("Exported 2 msgs from area #10 \"ECHO.ONE\""));
  for (const char* packet : {"out/P.1.2.14.0.fidonet", "out/P.1.2.15.0.fidonet"}) {
    SCOPED_TRACE(packet);
    const std::vector<ReadMessage> got = Messages(packet);
    ASSERT_EQ(got.size(), 2u);
    // LocalMessage{} carries the text "Hello".
    EXPECT_EQ(BodyOf(got[0]), "Hello\r");
    EXPECT_EQ(BodyOf(got[1]), "Second\r");
  }
}

TEST_F(EchomailExportTest, TheTossLogChoosesTheAreas) {
  ASSERT_EQ(Setup("ECHO E1 10 1:2/14\nECHO E2 11 1:2/14\n", AreaLines("A1", 10) + AreaLines("A2", 11)), 0);
  Add("A1", LocalMessage{});
  Add("A2", LocalMessage{});
  // T with an empty toss log: nothing at all.
  TestRunStore().run.exportTossLogOnly = true;
  EchomailScan(Ctx(), Packets(), Dupes());
  EXPECT_FALSE(Exists("out/P.1.2.14.0.fidonet"));
  EXPECT_FALSE(Logged("Total msgs exported"));

  Write("VantriToss.Log", "11\r\n");
  // The log names only area 11 (echo E2), so area 10's message stays unscanned.
  ASSERT_EQ(TossLogRead(TestRunStore().tossLog), 0);
  EchomailScan(Ctx(), Packets(), Dupes());
  const std::vector<ReadMessage> got = Messages("out/P.1.2.14.0.fidonet");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].tag, "E2");
  EXPECT_TRUE(Logged("Found 11 in VantriToss.Log"));
  EXPECT_EQ(HeaderOf("A1", 1).status & kMsgStatusScanned, 0);
}

TEST_F(EchomailExportTest, AMissingMessageAreaIsReportedAndTheOthersGoOn) {
  // Echo GONE points at area 12, which has no message base; the error is logged and E1 is still
  // exported.
  ASSERT_EQ(Setup("ECHO GONE 12 1:2/14\nECHO E1 10 1:2/14\n", AreaLines("A1", 10)), 0);
  Add("A1", LocalMessage{});
  EchomailScan(Ctx(), Packets(), Dupes());
  EXPECT_TRUE(Logged("message area (12) for echo \"GONE\" was not found!!"));
  EXPECT_EQ(Messages("out/P.1.2.14.0.fidonet").size(), 1u);
}

TEST(ExportMarkTest, OnlyTheExportsBitsAndFieldsChangeInTheRecordOnDisk) {
  char name[] = "/tmp/export_markXXXXXX";
  const int raw = mkstemp(name);
  ASSERT_GE(raw, 0);
  plat::UniqueFd fd(raw);
  ::unlink(name);
  MsgHeader read{};
  std::strcpy(read.subject, "Old");
  read.attribute = kMsgAttrLocal | kMsgAttrFileAttached;
  read.status = kMsgStatusNetmail;
  ASSERT_TRUE(plat::WriteAllAt(fd.get(), &read, sizeof read, 0));
  // The BBS changes the record after the export read it.
  MsgHeader bbs = read;
  std::strcpy(bbs.to, "Changed");
  bbs.attribute |= kMsgAttrReceived;
  bbs.status |= kMsgStatusKeep;
  ASSERT_TRUE(plat::WriteAllAt(fd.get(), &bbs, sizeof bbs, 0));

  ExportMark mark;
  mark.attrSet = kMsgAttrSent;
  mark.attrClear = kMsgAttrFileAttached;
  mark.statusSet = kMsgStatusScanned;
  mark.subject = "A.ZIP";
  // The mark sets and clears only its own bits and replaces the subject; every other field is left
  // as it is on disk.
  ASSERT_EQ(ExportMarkWrite(fd.get(), 0, mark), 0);
  MsgHeader now{};
  ASSERT_EQ(plat::ReadFullAt(fd.get(), &now, sizeof now, 0), static_cast<ssize_t>(sizeof now));
  EXPECT_STREQ(now.to, "Changed");
  EXPECT_STREQ(now.subject, "A.ZIP");
  // FileAttached is cleared, the BBS's Received bit survives and Sent is added.
  EXPECT_EQ(+now.attribute, kMsgAttrLocal | kMsgAttrReceived | kMsgAttrSent);
  EXPECT_EQ(+now.status, kMsgStatusNetmail | kMsgStatusKeep | kMsgStatusScanned);
}

TEST(MsgIdKeyTest, KeysOfTheMsgIdKludge) {
  struct Row {
    const char* text;
    uint32_t crc, serial;
  };
  // The key is the CRC of the upper-cased address and the hex serial. A serial of more than 8 hex
  // digits gives a zero serial but keeps the CRC. A kludge that is not at the start of the text,
  // or that has no serial, gives both as zero.
  const Row rows[] = {
      {"\001MSGID: 2:5047/13@fidonet abcd1234\rHi", msgbase::TextCrc32("2:5047/13@FIDONET"), 0xabcd1234},
      {"\001MSGID:   2:5047/13 12  \r", msgbase::TextCrc32("2:5047/13"), 0x12},
      {"\001MSGID: 2:5047/13 123456789\r", msgbase::TextCrc32("2:5047/13"), 0},  // beyond 32 bits
      {"Hi\r\001MSGID: 2:5047/13 1\r", 0, 0},                                    // not at the start
      {"\001MSGID: 2:5047/13\r", 0, 0},                                          // no serial
  };
  for (const Row& r : rows) {
    // Both start at 1, so each row proves that MsgIdKey writes both outputs, even when the
    // expected value is zero.
    uint32_t crc = 1, serial = 1;
    MsgIdKey(r.text, crc, serial);
    EXPECT_EQ(crc, r.crc) << r.text;
    EXPECT_EQ(serial, r.serial) << r.text;
  }
}

}  // namespace
