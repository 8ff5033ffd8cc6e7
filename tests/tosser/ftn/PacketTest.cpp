// Packets: the header variants byte for byte, packed messages written and
// read back, the reader's handling of damaged and unusual input, and a
// write that fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <functional>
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
using namespace msgbase;

namespace {

// Runs on PacketFixture, whose Configure, Read, Write and ReadAll work on files under the test's
// directory. Addr builds a fidonet address from its four numbers.
class PacketTest : public PacketFixture {
 protected:
  FtnAddress Addr(uint16_t z, uint16_t n, uint16_t f, uint16_t p) {
    FtnAddress a;
    a.zone = z, a.net = n, a.node = f, a.point = p, a.domain = "fidonet";
    return a;
  }
};

// Headers from 1:2/1@fidonet to 1:2/3@fidonet with the password SECRET,
// written 2024-03-05 06:07:08.
const char kType2[] =
    "01 00 03 00 E8 07 02 00 05 00 06 00 07 00 08 00 00 00 02 00 02 00 02 00 00 00"
    " 53 45 43 52 45 54 00 00 01 00 01 00 66 69 64 6F 6E 65 74 00 01 00 01 00 00 00 00 00"
    " 00 00 00 00";
// Hex text like kType2, turned into bytes by FromHex and compared in full with what the writer
// produces.
const char kType2Plus[] =
    "01 00 03 00 E8 07 02 00 05 00 06 00 07 00 08 00 00 00 02 00 02 00 02 00 00 00"
    " 53 45 43 52 45 54 00 00 01 00 01 00 00 00 00 01 00 00 01 00 01 00 01 00 00 00 00 00"
    " 00 00 00 00";
const char kType22[] =
    "01 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 02 00 02 00 02 00 00 00"
    " 53 45 43 52 45 54 00 00 01 00 01 00 66 69 64 6F 6E 65 74 00 66 69 64 6F 6E 65 74 00"
    " 00 00 00 00";

// Seven ADDRCONTROL choices map onto three header layouts. TYPE2 and TYPE2QM share one, TYPE2+
// shares one with its lower-case qm form, and TYPE3, no option and @PATH all give the third.
TEST_F(PacketTest, EveryAddrcontrolChoiceWritesItsHeaderByteForByte) {
  struct Case {
    const char* options;
    const char* header;
  } const cases[] = {
      {"TYPE2", kType2},   {"TYPE2QM", kType2},   {"TYPE2+", kType2Plus}, {"type2+qm", kType2Plus},
      {"TYPE3", kType22},  {"", kType22},         {"@PATH", kType22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(Configure(std::string("PASSWORD 1:2/3 SECRET\nADDRCONTROL 1:2/3 . 0 ") + c.options + "\n"), 0);
    // The previous case's packet is removed so the open writes a new header. Opening an existing
    // packet continues it instead, as the cut-short test shows.
    std::filesystem::remove(PathOf("out/P.1.2.3.0.fidonet"));
    ASSERT_NE(Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 3, 0), nullptr, kPacketEchomail), nullptr);
    Packets().NodePacketsClose();
    // No message is written, so the file must be exactly the header and the two end bytes.
    EXPECT_EQ(Hex(Read("out/P.1.2.3.0.fidonet")), Hex(FromHex(c.header) + std::string(2, '\0')));
  }
}

TEST_F(PacketTest, HeaderDestinationFollowsPointsRoutesAndTheGivenOrigin) {
  // A point's packet is named for its boss and addressed to point 0.
  ASSERT_EQ(Configure("ADDRESS 3:4/5@othernet\nADDRCONTROL 1:2/3.4 . 0 TYPE2+\n"), 0);
  ASSERT_NE(Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 3, 4), nullptr, kPacketEchomail), nullptr);
  Packets().NodePacketsClose();
  std::string h = Read("out/P.1.2.3.0.fidonet");
  // 60 bytes is the 58-byte header plus the two end bytes.
  ASSERT_EQ(h.size(), 60u);
  // Byte 52 holds the destination point here. It is 0 because the packet goes to the point's boss,
  // and 4 once NOROUTEPOINTS is set below.
  EXPECT_EQ(h[52], 0);
  EXPECT_EQ(h[0], 1);  // origin chosen for the node: 1:2/1, not 3:4/5

  // NOROUTEPOINTS keeps the point in the name and the header.
  ASSERT_EQ(Configure("NOROUTEPOINTS\nADDRCONTROL 1:2/3.4 . 0 TYPE2+\n"), 0);
  ASSERT_NE(Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 3, 4), nullptr, kPacketEchomail), nullptr);
  Packets().NodePacketsClose();
  h = Read("out/P.1.2.3.4.fidonet");
  ASSERT_EQ(h.size(), 60u);
  EXPECT_EQ(h[52], 4);

  // A route with a via node addresses the header to it; a given origin wins.
  ASSERT_EQ(Configure("ADDRESS 1:2/7@fidonet\nROUTE 1.2.5.*.* H 1:2/9\n"), 0);
  const FtnAddress own = Addr(1, 2, 7, 0);
  // The own address is passed in, so the header's origin is taken from it rather than chosen for
  // the destination.
  ASSERT_NE(Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 5, 0), &own, kPacketEchomail), nullptr);
  Packets().NodePacketsClose();
  h = Read("out/P.1.2.5.0.fidonet");
  ASSERT_EQ(h.size(), 60u);
  EXPECT_EQ(h[2], 9);  // destination node: the via node
  EXPECT_EQ(h[0], 7);  // origin node: the given own address
}

// Builds a header from 2/1 to 2/3 with a full 19-character date; zones and points stay 0. strcpy
// needs each string to fit its field.
MsgHeader Header(const char* to, const char* from, const char* subject) {
  MsgHeader h{};
  std::strcpy(h.to, to);
  std::strcpy(h.from, from);
  std::strcpy(h.subject, subject);
  std::strcpy(h.date, "05 Mar 24  06:07:08");
  h.origNode = 1, h.origNet = 2, h.destNode = 3, h.destNet = 2;
  return h;
}

TEST_F(PacketTest, MessagesWrittenIntoAFreshPacketReadBack) {
  ASSERT_EQ(Configure(), 0);
  PacketOutput* out = Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 3, 0), nullptr, kPacketEchomail);
  ASSERT_NE(out, nullptr);
  MsgHeader h1 = Header("All", "Sysop", "First");
  h1.attribute = 0x0100;
  const std::string seenBy = "\rSEEN-BY: 2/1 3\r";
  const std::string path = "\001PATH: 2/1\r";
  const std::string spth = "\001SPTH: fidonet#1:2/1\r";
  PackedMessageLines lines{spth, seenBy, path};
  uint64_t bytes = 0;
  // A return of 1 means the message went out. bytes receives its encoded size, checked below
  // against EncodeMessage(m1). kPacketWritePath lets the PATH line be written.
  ASSERT_EQ(PackedMessageWrite(*out, h1, "\001MSGID: 1:2/1@fidonet 1\rBody one\r * Origin: Here (1:2/1)", "TEST",
                               lines, kPacketWritePath, &bytes),
            1);
  MsgHeader h2 = Header("Bob", "Al", "Second");
  // The date is cleared first so nothing from the full date follows the short one. The writer pads
  // the 9-character date with 10 blanks to 19 characters and changes h2 in place, as the check
  // below shows.
  std::memset(h2.date, 0, sizeof h2.date);
  std::strcpy(h2.date, "05 Mar 24");  // a short date is padded with blanks
  ASSERT_EQ(PackedMessageWrite(*out, h2, "Netmail body\r", ""), 1);
  Packets().NodePacketsClose();
  EXPECT_EQ(TestRunStore().run.sent.load(), 0u);  // the writer counts nothing for the run
  EXPECT_STREQ(h2.date, "05 Mar 24          ");

  RawMessage m1;
  m1.origNode = 1, m1.destNode = 3, m1.attribute = 0x0100, m1.to = "All", m1.from = "Sysop", m1.subject = "First";
  // The expected layout is the AREA line, then the SPTH line, then the body, then the SEEN-BY and
  // PATH lines exactly as they were passed in.
  m1.text = "AREA:TEST\r" + spth + "\001MSGID: 1:2/1@fidonet 1\rBody one\r * Origin: Here (1:2/1)" + seenBy + path;
  RawMessage m2;
  m2.origNode = 1, m2.destNode = 3, m2.to = "Bob", m2.from = "Al", m2.subject = "Second",
  m2.date = "05 Mar 24          ", m2.text = "Netmail body\r";
  const std::string packet = Read("out/P.1.2.3.0.fidonet");
  ASSERT_GE(packet.size(), 58u);
  // Everything behind the 58-byte header must match the two encoded messages and the end bytes
  // byte for byte.
  EXPECT_EQ(Hex(packet.substr(58)), Hex(EncodeMessage(m1) + EncodeMessage(m2) + std::string(2, '\0')));
  EXPECT_EQ(bytes, EncodeMessage(m1).size());

  // ReadAll gives one entry per read, including the final read that meets the end bytes, hence
  // three entries.
  const auto got = ReadAll("out/P.1.2.3.0.fidonet");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rc, 0);
  EXPECT_EQ(got[0].tag, "TEST");
  EXPECT_EQ(got[0].text, "\001MSGID: 1:2/1@fidonet 1\rBody one\r * Origin: Here (1:2/1)");
  // SEEN-BY comes back without the CRs around it, and SPTH without its trailing CR, while PATH
  // keeps its CR.
  EXPECT_EQ(got[0].seenBy, "SEEN-BY: 2/1 3");
  EXPECT_EQ(got[0].path, "\001PATH: 2/1\r");
  EXPECT_EQ(got[0].spth, "\001SPTH: fidonet#1:2/1");
  EXPECT_STREQ(got[0].header.subject, "First");
  // The unary plus promotes the field to int, so a failure prints a number rather than a
  // character.
  EXPECT_EQ(+got[0].header.attribute, 0x0100);
  EXPECT_EQ(got[1].rc, 0);
  EXPECT_FALSE(got[1].echomail);
  EXPECT_EQ(got[1].text, "Netmail body\r");
  EXPECT_STREQ(got[1].header.to, "Bob");
  EXPECT_EQ(got[2].rc, kPackedReadEnd);
}

TEST_F(PacketTest, LinesAreWrittenOnlyWhereTheirConditionsHold) {
  ASSERT_EQ(Configure(), 0);
  MsgHeader h = Header("A", "B", "C");
  PackedMessageLines lines{"\001SPTH: x\r", "\rSEEN-BY: 1/2\r", "\001PATH: 1/2\r"};
  // Without a tag neither SPTH nor SEEN-BY lines go out; PATH only with its flag.
  std::string bytes = PackedMessageEncode(h, "T", "", lines, 0);
  EXPECT_EQ(bytes.find("SPTH"), std::string::npos);
  EXPECT_EQ(bytes.find("SEEN-BY"), std::string::npos);
  EXPECT_EQ(bytes.find("PATH"), std::string::npos);
  bytes = PackedMessageEncode(h, "T", "ECHO", lines, 0);
  // With a tag, the order is AREA, SPTH, text, then SEEN-BY; PATH is still left out without its
  // flag.
  EXPECT_NE(bytes.find("AREA:ECHO\r\001SPTH: x\rT\rSEEN-BY: 1/2\r"), std::string::npos);
  EXPECT_EQ(bytes.find("\001PATH"), std::string::npos);
  bytes = PackedMessageEncode(h, "T", "ECHO", lines, kPacketWritePath);
  EXPECT_NE(bytes.find("SEEN-BY: 1/2\r\001PATH: 1/2\r"), std::string::npos);
}

TEST_F(PacketTest, AFailedWriteIsReportedAndLeavesThePacketAsItWas) {
  ASSERT_EQ(Configure(), 0);
  PacketOutput* out = Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 3, 0), nullptr, kPacketEchomail);
  ASSERT_NE(out, nullptr);
  MsgHeader h = Header("A", "B", "C");
  // A first message larger than the log, which must stay writable.
  const std::string first(8000, 'f');
  // SentMessageWrite counts the message for the run, unlike PackedMessageWrite; the count of 1
  // checked below comes from this call.
  ASSERT_EQ(SentMessageWrite(TestRunStore().Context(), *out, h, first, "ECHO"), 1);
  const std::string before = Read("out/P.1.2.3.0.fidonet");

  // The file may not grow beyond a few bytes more: the next message fails.
  struct sigaction ignore {}, old {};
  // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with an error instead of ending the
  // process.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // 20 bytes of room is less than the 500-byte message needs, so the write must fail partway.
  small.rlim_cur = before.size() + 20;
  setrlimit(RLIMIT_FSIZE, &small);
  const int rc = SentMessageWrite(TestRunStore().Context(), *out, h, std::string(500, 'x'), "ECHO");
  // Both the limit and the signal handler are put back before any check, so a failing assertion
  // cannot leave them in force for later tests.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);

  EXPECT_EQ(rc, -1);
  // The failed message is not counted, so the count stays at the first message's 1.
  EXPECT_EQ(TestRunStore().run.sent.load(), 1u);
  // The file must equal the earlier copy byte for byte, with no part of the failed message kept.
  EXPECT_EQ(Hex(Read("out/P.1.2.3.0.fidonet")), Hex(before));
  EXPECT_TRUE(Logged("Txt2Pkt Write Error"));
  // The packet goes on working once there is room again.
  ASSERT_EQ(PackedMessageWrite(*out, h, "again\r", "ECHO"), 1);
  Packets().NodePacketsClose();
  const auto got = ReadAll("out/P.1.2.3.0.fidonet");
  // The two written messages plus the final end read.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].text, first);
  EXPECT_EQ(got[1].text, "again\r");
}

// A tosser killed while it writes a message leaves only the message's first
// pages; the next run sends that message again. Opening the packet cuts the
// piece off, so that the packet holds whole messages only.
TEST_F(PacketTest, AMessageCutShortByAKillIsCutOffWhenThePacketIsOpenedAgain) {
  ASSERT_EQ(Configure(), 0);
  const std::string name = "out/P.1.2.3.0.fidonet";
  // The third message starts 14 bytes before a page boundary, so that a cut
  // there ends in its cost field: two NULs, like the end bytes.
  constexpr uint64_t kPage = 4096;
  const MsgHeader proto = Header("A", "B", "C");
  const std::string third(9000, 'x');
  std::string second, whole;
  {
    PacketOutput* out = Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 3, 0), nullptr, kPacketEchomail);
    ASSERT_NE(out, nullptr);
    MsgHeader h = proto;
    ASSERT_EQ(PackedMessageWrite(*out, h, "one\r", "ECHO"), 1);
    const uint64_t overhead = PackedMessageEncode(h, "", "ECHO", {}, 0).size();
    // Sized so the second message ends at kPage − 14. If the first ends at offset E and one
    // message's framing takes O bytes, a text of 4096 − 14 − E − O bytes brings the end to 4082.
    second.assign(kPage - 14 - out->EndOffset() - overhead, 's');
    ASSERT_EQ(PackedMessageWrite(*out, h, second, "ECHO"), 1);
    ASSERT_EQ(out->EndOffset(), kPage - 14);
    // The third message starts at 4082 and runs past 3·4096, so every cut point below except the
    // last two falls inside it.
    ASSERT_EQ(PackedMessageWrite(*out, h, third, "ECHO"), 1);
    Packets().NodePacketsClose();
    whole = Read(name);
  }
  // cutAt is how many bytes of the full packet are kept; thirdKept says whether the third message
  // must survive the reopening.
  struct Case {
    const char* what;
    uint64_t cutAt;
    bool thirdKept;
  };
  const std::vector<Case> cases = {
      {"the third message's first pages", 3 * kPage, false},
      {"a cut on a page boundary that ends in two NULs", kPage, false},
      {"a cut behind its first byte, as when the disk filled", kPage - 13, false},
      {"whole messages without end bytes", whole.size() - 2, true},
      {"whole messages with end bytes", whole.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The packet is replaced by its first cutAt bytes before each reopening.
    Write(name, whole.substr(0, c.cutAt));
    // Opening again must drop any cut-short message, so "four" lands right behind the last whole
    // one.
    PacketOutput* out = Packets().NodePacketOpen(TestRunStore().Context(), Addr(1, 2, 3, 0), nullptr, kPacketEchomail);
    ASSERT_NE(out, nullptr);
    MsgHeader h = proto;
    ASSERT_EQ(PackedMessageWrite(*out, h, "four\r", "ECHO"), 1);
    Packets().NodePacketsClose();
    std::vector<std::string> texts = {"one\r", second};
    if (c.thirdKept) texts.push_back(third);
    texts.push_back("four\r");
    const auto got = ReadAll(name);
    // The extra entry is the final end read.
    ASSERT_EQ(got.size(), texts.size() + 1);
    for (size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(got[i].rc, 0) << i;
      EXPECT_EQ(got[i].text, texts[i]) << i;
    }
    EXPECT_EQ(got.back().rc, kPackedReadEnd);
  }
  EXPECT_TRUE(Logged("ended in a message cut short"));
}

// ------------------------------------------------------------------ reader

std::string Echo(const std::string& text) { return "AREA:TEST\r" + text; }

RawMessage WithText(std::string text) {
  RawMessage m;
  m.text = std::move(text);
  return m;
}

TEST_F(PacketTest, ReaderCases) {
  struct Case {
    const char* name;
    const char* config;
    std::string body;  // between header and end bytes
    int rc;
    std::function<void(const ReadMessage&)> check;
  };
  // Each RawMessage changes one header field from the WithText defaults, to drive one reader case
  // below.
  RawMessage highTo = WithText("Hi\r");
  highTo.to = "\x80\x81\x82" "Bob";
  RawMessage shortDate = WithText("Hi\r");
  shortDate.date = "05 Mar 24";
  RawMessage longFields = WithText("Hi\r");
  longFields.to = std::string(100, 'T');
  longFields.subject = std::string(200, 'S');
  RawMessage empty = WithText("Hi\r");
  empty.to = empty.from = empty.subject = "";
  const Case cases[] = {
      {"end bytes at once", "", "", kPackedReadEnd, nullptr},
      {"garbage before a message", "", "0123456789" + EncodeMessage(WithText("Found\r")), 0,
       [](const ReadMessage& m) { EXPECT_EQ(m.text, "Found\r"); }},
      {"full date", "", EncodeMessage(WithText("Hi\r")), 0,
       [](const ReadMessage& m) { EXPECT_STREQ(m.header.date, "05 Mar 24  06:07:08"); }},
      {"short date gets Q", "", EncodeMessage(shortDate), 0,
       [](const ReadMessage& m) { EXPECT_STREQ(m.header.date, "05 Mar 24QQQQQQQQQQ"); }},
      {"short date with KILLBADDATES", "KILLBADDATES\n", EncodeMessage(shortDate), kPackedReadSkipped, nullptr},
      {"grunged To", "", EncodeMessage(highTo), kPackedReadSkipped, nullptr},
      {"grunged To allowed by MAXTOHIBIT 35", "MAXTOHIBIT 35\n", EncodeMessage(highTo), 0, nullptr},
      {"long fields are cut, the rest skipped", "", EncodeMessage(longFields), 0,
       [](const ReadMessage& m) {
         // The reader cuts To to 35 characters and the subject to 69, then skips the rest of each
         // field, so the text still starts where it should.
         EXPECT_EQ(std::string(m.header.to), std::string(35, 'T'));
         EXPECT_EQ(std::string(m.header.subject), std::string(69, 'S'));
         EXPECT_EQ(m.text, "Hi\r");
       }},
      {"empty header", "", EncodeMessage(empty), kPackedReadSkipped, nullptr},
      {"empty body", "", EncodeMessage(WithText("")), kPackedReadSkipped, nullptr},
      {"AREA tag stripped", "", EncodeMessage(WithText("AREA:  TEST \t\r\rBody\r")), 0,
       [](const ReadMessage& m) {
         EXPECT_TRUE(m.echomail);
         EXPECT_EQ(m.tag, "TEST");
         EXPECT_EQ(m.text, "Body\r");
         EXPECT_EQ(+m.header.status, kMsgStatusEchomail);
       }},
      {"kludged AREA line", "", EncodeMessage(WithText("\001area:TEST\rBody\r")), 0,
       [](const ReadMessage& m) {
         EXPECT_TRUE(m.areaKludge);
         EXPECT_EQ(m.tag, "TEST");
       }},
      {"SEEN-BY and PATH cut behind the last Origin line", "",
       EncodeMessage(WithText(Echo(
           "A\r * Origin: first (1:2/9)\rB\r * Origin: Here (1:2/3)\rSEEN-BY: 2/1 3\r\001PATH: 2/3\r"))),
       0,
       [](const ReadMessage& m) {
         EXPECT_EQ(m.text, "A\r * Origin: first (1:2/9)\rB\r * Origin: Here (1:2/3)");
         EXPECT_EQ(m.seenBy, "SEEN-BY: 2/1 3");
         EXPECT_EQ(m.path, "\001PATH: 2/3\r");
         // The SEEN-BY lines here carry no ^A, so the kludge flag stays false.
         EXPECT_FALSE(m.seenByKludges);
         // No MSGID: the origin comes from the Origin line.
         EXPECT_EQ(+m.header.origNode, 3);
         EXPECT_EQ(m.origDomain, "fidonet");
       }},
      {"kludged SEEN-BY lines", "",
       EncodeMessage(WithText(Echo("Body\r * Origin: x (1:2/3)\r\001SEEN-BY: 2/1\r\001SEEN-BY: 2/4\r"))), 0,
       [](const ReadMessage& m) {
         EXPECT_TRUE(m.seenByKludges);
         EXPECT_EQ(m.seenBy, "SEEN-BY: 2/1\rSEEN-BY: 2/4\r");
         EXPECT_EQ(m.text, "Body\r * Origin: x (1:2/3)");
       }},
      {"SEEN-BY without Origin stays in the body", "", EncodeMessage(WithText(Echo("Body\rSEEN-BY: 2/1\r"))), 0,
       [](const ReadMessage& m) {
         EXPECT_EQ(m.text, "Body\rSEEN-BY: 2/1\r");
         EXPECT_TRUE(m.seenBy.empty());
       }},
      {"INTL zones", "", EncodeMessage(WithText("\001INTL 2:3/4 1:5/6\rHi\r")), 0,
       [](const ReadMessage& m) {
         EXPECT_EQ(+m.header.destZone, 2);
         EXPECT_EQ(+m.header.origZone, 1);
       }},
      {"FMPT and TOPT", "", EncodeMessage(WithText("\001FMPT 7\r\001TOPT: 9\rHi\r")), 0,
       [](const ReadMessage& m) {
         EXPECT_EQ(+m.header.origPoint, 7);
         EXPECT_EQ(+m.header.destPoint, 9);
       }},
      {"FMPT without colon counts before an earlier one with colon", "",
       EncodeMessage(WithText("Hi \001FMPTx\r\001FMPT: 3\r\001FMPT 7\r\001TOPT:9\r\001TOPT: 5\rHi\r")), 0,
       [](const ReadMessage& m) {
         EXPECT_EQ(+m.header.origPoint, 7);
         EXPECT_EQ(+m.header.destPoint, 5);
       }},
      {"RRQ", "", EncodeMessage(WithText("\001RRQ\rHi\r")), 0,
       [](const ReadMessage& m) { EXPECT_EQ(+m.header.attribute, kMsgAttrReturnReceiptRequest); }},
      {"MSGID key and origin", "", EncodeMessage(WithText(Echo("\001MSGID: 1:2/7@fidonet 12345678\rHi\r"))), 0,
       [](const ReadMessage& m) {
         // The key is the CRC of the MSGID address in upper case, and the serial is read as hex,
         // so "12345678" gives 0x12345678.
         EXPECT_EQ(m.msgIdCrc, TextCrc32("1:2/7@FIDONET"));
         EXPECT_EQ(m.msgIdSerial, 0x12345678u);
         EXPECT_EQ(+m.header.origNode, 7);
         EXPECT_EQ(+m.header.origZone, 1);
       }},
      {"MSGID only at a line start, RRQ anywhere", "",
       EncodeMessage(WithText(Echo("A \001MSGID: 1:2/9@fidonet 5\r\001MSGID: 1:2/7@fidonet 12345678\rB\001RRQ\r"))), 0,
       [](const ReadMessage& m) {
         EXPECT_EQ(m.msgIdSerial, 0x12345678u);
         EXPECT_EQ(+m.header.origNode, 7);
         EXPECT_EQ(+m.header.attribute & kMsgAttrReturnReceiptRequest, kMsgAttrReturnReceiptRequest);
       }},
      {"MSGID behind forty other kludges", "",
       EncodeMessage(WithText(Echo([] {
         std::string kludges;
         for (int i = 0; i < 40; ++i) kludges += "\001PID: x\r";
         return kludges + "\001MSGID: 1:2/7@fidonet 9\r\001TOPT 4\rHi\r";
       }()))),
       0,
       [](const ReadMessage& m) {
         // The MSGID is still found behind forty kludges, and the TOPT after it is still applied.
         EXPECT_EQ(m.msgIdSerial, 9u);
         EXPECT_EQ(+m.header.destPoint, 4);
       }},
      {"MSGID serial beyond 32 bits", "", EncodeMessage(WithText(Echo("\001MSGID: 1:2/7@fidonet 123456789\rHi\r"))),
       0, [](const ReadMessage& m) { EXPECT_EQ(m.msgIdSerial, 0u); }},
      {"SPTH cut out, what stood before it kept", "",
       EncodeMessage(WithText(Echo("\001MSGID: 1:2/3@fidonet 1\r\001SPTH: fidonet#1:2/3\r\001spth: 4\r\rBody\r"))), 0,
       [](const ReadMessage& m) {
         // Both SPTH lines, either case, go into spth without the last CR. The empty line behind
         // them also leaves the text.
         EXPECT_EQ(m.spth, "\001SPTH: fidonet#1:2/3\r\001spth: 4");
         EXPECT_EQ(m.text, "\001MSGID: 1:2/3@fidonet 1\rBody\r");
         EXPECT_EQ(m.msgIdSerial, 1u);
       }},
      {"EID and VIA lines emptied", "", EncodeMessage(WithText(Echo("\001EID: x\rBody\r\001Via 1:2/3\r"))), 0,
       [](const ReadMessage& m) { EXPECT_EQ(m.text, "Body\r"); }},
      {"EID and VIA lines emptied among kept lines", "",
       EncodeMessage(WithText(Echo("A\r\001EID: x\rB \001EID: y\r\001vIa z\r\001VIAx\rC\r\001EID:"))), 0,
       [](const ReadMessage& m) { EXPECT_EQ(m.text, "A\r\rB \001EID: y\r\r\rC\r"); }},
      {"soft CRs and LFs removed", "", EncodeMessage(WithText("Line1\x8D\nLine2\r\n")), 0,
       [](const ReadMessage& m) { EXPECT_EQ(m.text, "Line1Line2\r"); }},
      {"a soft CR or an LF alone removed", "", EncodeMessage(WithText("\nA\rB\x8D\rC\r")), 0,
       [](const ReadMessage& m) { EXPECT_EQ(m.text, "A\rB\rC\r"); }},
      {"ASSOC value", "", EncodeMessage(WithText(Echo("\001ASSOC: file.zip\rBody\r"))), 0,
       [](const ReadMessage& m) { EXPECT_EQ(m.assoc, "file.zip"); }},
      {"netmail addresses completed", "", EncodeMessage(WithText("Hi\r")), 0,
       [](const ReadMessage& m) {
         EXPECT_EQ(+m.header.status, kMsgStatusNetmail);
         EXPECT_EQ(+m.header.origZone, 1);
         EXPECT_EQ(+m.header.destZone, 1);
         EXPECT_EQ(m.destDomain, "fidonet");
       }},
  };
  // Each case configures afresh with its own options. Its check runs only when the read succeeded,
  // since a failed read carries no message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Configure(c.config), 0);
    const ReadMessage m = ReadOne(RawPacket(c.body));
    EXPECT_EQ(m.rc, c.rc);
    if (c.check && m.rc == 0) c.check(m);
  }
}

// The address of a MSGID is completed against the own addresses of the run
// that reads it, even when the same text was read just before under others.
TEST_F(PacketTest, AMsgidAddressIsCompletedAgainstTheOwnAddressesOfItsRead) {
  // The same packet bytes are read under each run's own addresses. The second othernet run repeats
  // the first to show that a reread of the same text does not change the result.
  const std::string pkt = RawPacket(EncodeMessage(WithText(Echo("\001MSGID: 5/6 1\rHi\r"))));
  const struct {
    const char* own;
    const char* domain;
  } runs[] = {{"1:2/1@fidonet", "fidonet"}, {"3:2/1@othernet", "othernet"}, {"3:2/1@othernet", "othernet"}};
  ASSERT_EQ(Configure(""), 0);
  for (const auto& run : runs) {
    SCOPED_TRACE(run.own);
    // Only the own address changes between runs; the rest of the control text is what a read needs
    // to start.
    ASSERT_EQ(ReadControl(std::string("ADDRESS ") + run.own + "\nNETAREA 1\nINBOUND in\nOUTBOUND out\nFLAGSPATH flags\n"), 0);
    const ReadMessage m = ReadOne(pkt);
    ASSERT_EQ(m.rc, 0);
    EXPECT_EQ(+m.header.origNet, 5);
    EXPECT_EQ(+m.header.origNode, 6);
    EXPECT_EQ(m.origDomain, run.domain);
  }
}

TEST_F(PacketTest, GrungeLimitEndsTheSearchForAMessage) {
  // With 10 attempts, nine 4096-byte chunks of garbage are searched through and the message is
  // found. Twelve chunks end the search with kPackedReadGrunged as the only entry.
  ASSERT_EQ(Configure("GRUNGEATTEMPTS 10\n"), 0);
  const std::string message = EncodeMessage(WithText("Found\r"));
  // Nine chunks of garbage are searched through; eleven are too many.
  WriteBytes("near.pkt", RawPacket(std::string(9 * 4096, 'x') + message));
  auto got = ReadAll("near.pkt");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].rc, 0);
  EXPECT_EQ(got[0].text, "Found\r");
  WriteBytes("far.pkt", RawPacket(std::string(12 * 4096, 'x') + message));
  got = ReadAll("far.pkt");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rc, kPackedReadGrunged);
  EXPECT_TRUE(Logged("giving up"));
}

TEST_F(PacketTest, TextsLongerThanTheBufferAreCutAndTheRestSkipped) {
  ASSERT_EQ(Configure(), 0);
  const std::string longText = std::string(5000, 'L') + "\r";
  WriteBytes("long.pkt", RawPacket(EncodeMessage(WithText(longText)) + EncodeMessage(WithText("Next\r"))));
  // Reads with a 1000-byte buffer, so the 5001-byte text must be cut. The rest of that message is
  // skipped so the next one can still be found.
  const auto got = ReadAll("long.pkt", 1000);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].rc, 0);
  EXPECT_LT(got[0].text.size(), 1000u);
  EXPECT_EQ(got[0].text, std::string(got[0].text.size(), 'L'));
  bool nextFound = false;
  for (const ReadMessage& m : got) nextFound |= m.rc == 0 && m.text == "Next\r";
  EXPECT_TRUE(nextFound);
  EXPECT_EQ(got.back().rc, kPackedReadEnd);
}

TEST_F(PacketTest, PseudoKeysAreStableAndMarkUnreadableDates) {
  // With PSEUDOEIDS, a message without MSGID gets a key built from its header. Two identical
  // messages therefore share crc and serial.
  ASSERT_EQ(Configure("PSEUDOEIDS\n"), 0);
  RawMessage m = WithText(Echo("No id here\r"));
  m.subject = "Re: RE:  Topic";
  RawMessage bad = m;
  bad.date = "sometime soon";
  WriteBytes("p.pkt", RawPacket(EncodeMessage(m) + EncodeMessage(m) + EncodeMessage(bad)));
  const auto got = ReadAll("p.pkt");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0].msgIdCrc, 0u);
  EXPECT_EQ(got[0].msgIdCrc, got[1].msgIdCrc);
  EXPECT_EQ(got[0].msgIdSerial, got[1].msgIdSerial);
  // "05 Mar 24  06:07:08": the year as written (24, no century), seconds dropped.
  std::tm when{};
  when.tm_year = 24, when.tm_mon = 2, when.tm_mday = 5, when.tm_hour = 6, when.tm_min = 7;
  // tm_year counts years from 1900, so 24 stands for 1924, before the epoch. The cast to uint32_t
  // keeps the low 32 bits of that negative value.
  EXPECT_EQ(got[0].msgIdSerial, static_cast<uint32_t>(timegm(&when)));
  // An unreadable date gives a serial whose upper 16 bits are all set.
  EXPECT_EQ(got[2].msgIdSerial & 0xFFFF0000u, 0xFFFF0000u);
}

TEST_F(PacketTest, InboundHeaderOfEachVariantIsRead) {
  ASSERT_EQ(Configure(), 0);
  // A type 2.2 header as written above, and a type 2 one whose zone stands
  // only at 46.
  std::string type2 = FromHex(kType2);
  type2[34] = type2[35] = 0;
  // The byte set to 5 comes back as origin point .5 in the expected address below.
  type2[50] = 5;
  WriteBytes("a.pkt", FromHex(kType22) + std::string(2, '\0'));
  WriteBytes("b.pkt", type2 + std::string(2, '\0'));
  PacketInput in;
  ASSERT_EQ(in.Open(PathOf("a.pkt")), 0);
  auto h = PacketHeaderRead(in, "a.pkt", TestRunStore().nodes.own.Head());
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->type22);
  EXPECT_EQ(FtnAddressText(h->orig), "1:2/1.0@fidonet");
  EXPECT_EQ(h->password, "SECRET");
  ASSERT_EQ(in.Open(PathOf("b.pkt")), 0);
  h = PacketHeaderRead(in, "b.pkt", TestRunStore().nodes.own.Head());
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->type22);
  EXPECT_EQ(FtnAddressText(h->orig), "1:2/1.5@fidonet");  // zone from 46, domain completed
  // Not version 2.
  std::string v3 = FromHex(kType22);
  // The byte the comment below calls the version is changed from 2 to 3, and the header must then
  // be refused.
  v3[18] = 3;
  WriteBytes("c.pkt", v3 + std::string(2, '\0'));
  ASSERT_EQ(in.Open(PathOf("c.pkt")), 0);
  EXPECT_FALSE(PacketHeaderRead(in, "c.pkt", TestRunStore().nodes.own.Head()));
}

}  // namespace
