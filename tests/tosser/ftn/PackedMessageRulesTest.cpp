// The packed message reader under its two rule sets, the toss's and the
// group packet import's, on the messages where they part: each row is read
// once with each set, and the field it is about must come out as that
// reader has always had it.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tosser/ftn/PacketReader.h"
#include "tosser/groupmail/GroupPacket.h"

using namespace tosser::ftn;

namespace {

constexpr size_t kPacketHeader = 58;

// Holds one read's outcome. The text is copied into an owned string inside ReadFirst, while the
// buffer the read was given still exists, so the row checks can use it after that buffer is gone.
struct Read {
  int rc = 0;
  msgbase::MsgHeader header{};
  TossMessageState st;
  std::string text;
};

// Writes a 16-bit word low byte first, so 0x0102 becomes the bytes 02 01, the order every header
// word of Message uses.
void PutWord(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

// A packed message from 2/3 to 2/1 with the given strings and text.
std::string Message(const std::string& text, const std::string& date = "05 Mar 24  06:07:08",
                    const std::string& to = "Bob", const std::string& subject = "Hi") {
  std::string m;
  // Taken in order as the marker 2, origin node 3, destination node 1, origin net 2, destination
  // net 2, attribute 0 and cost 0. This is how the message comes to be from 2/3 to 2/1 with no
  // attribute bits set.
  const uint16_t words[] = {2, 3, 1, 2, 2, 0, 0};  // marker, nodes, nets, attribute, cost
  for (const uint16_t word : words) PutWord(m, word);
  // Five NUL-ended strings follow the words: date, to, a fixed from of "Al", subject and text. The
  // text's NUL is what ends the message.
  for (const std::string& s : {date, to, std::string("Al"), subject, text}) {
    m += s;
    m += '\0';
  }
  return m;
}

// Reads the first message behind a packet header of zeros; the own address
// is 1:2/1@fidonet and a marker is looked for once.
Read ReadFirst(const std::string& body, const PackedMessageRules& rules) {
  // The packet is 58 zero bytes, the message, then two NULs as the end bytes. A read that runs
  // past the message meets those end bytes rather than the end of the file.
  const std::string packet = std::string(kPacketHeader, '\0') + body + std::string(2, '\0');
  // The packet lives in an anonymous in-memory file, so no path on disk is made or left behind.
  const int fd = memfd_create("packet", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
  NodeEntry own;
  own.zone = 1, own.net = 2, own.node = 1, own.domain = "fidonet";
  PackedReadLimits limits;
  limits.grungeAttempts = 0;
  limits.ownAddresses = &own;
  limits.rules = rules;
  PacketInput in;
  in.Attach(fd);
  // Reading starts at the message marker, just behind the header.
  in.Seek(kPacketHeader);
  std::vector<char> buffer(4097);
  Read r;
  r.rc = PackedMessageRead(buffer, in, r.header, r.st, limits);
  // Failed reads leave text empty, so kText rows only compare text from successful reads.
  if (r.rc == kPackedReadOk) r.text.assign(r.st.text, r.st.textLength);
  close(fd);
  return r;
}

using Field = std::function<std::string(const Read&)>;
// Every field is turned into a string, so one Row type can hold the expected value for any field.
std::string N(long v) { return std::to_string(v); }
const Field kRc = [](const Read& r) { return N(r.rc); };
const Field kOrigPoint = [](const Read& r) { return N(r.header.origPoint); };
const Field kDestPoint = [](const Read& r) { return N(r.header.destPoint); };
// Written as "origin>destination", for example "1>2" for an INTL line whose destination zone is 2
// and origin zone is 1.
const Field kZones = [](const Read& r) { return N(r.header.origZone) + ">" + N(r.header.destZone); };
const Field kOrigin = [](const Read& r) {
  return N(r.header.origZone) + ":" + N(r.header.origNet) + "/" + N(r.header.origNode) + "@" + r.st.origDomain;
};
const Field kText = [](const Read& r) { return r.text; };
const Field kKind = [](const Read& r) { return (r.st.echomail ? "echo:" : "net:") + r.st.areaTag; };
const Field kReceipt = [](const Read& r) {
  return N((r.header.attribute & msgbase::kMsgAttrReturnReceiptRequest) != 0);
};
const Field kDate = [](const Read& r) { return std::string(r.header.date); };
// Compares only the subject's length, so a row can show how wide each rule set lets the subject be
// without spelling out the text.
const Field kSubject = [](const Read& r) { return N(static_cast<long>(std::string(r.header.subject).size())); };

TEST(PackedMessageRules, TossAndGroupPacketReadersPartWhereTheyAlwaysHave) {
  const std::string longSubject(70, 's');
  // toss and group hold the field as each rule set must give it. For example, the toss keeps FMPT
  // in 16 bits: -3 becomes 65536 − 3 = 65533, and 2000000 becomes 2000000 − 30·65536 = 33920.
  struct Row {
    const char* what;
    std::string message;
    Field field;
    std::string toss, group;
  } const rows[] = {
      {"FMPT with two blanks", Message("\001FMPT  8\rHi\r"), kOrigPoint, "8", "0"},
      {"FMPT with a colon", Message("\001FMPT: 9\rHi\r"), kOrigPoint, "9", "0"},
      {"FMPT with a sign", Message("\001FMPT -3\rHi\r"), kOrigPoint, "65533", "0"},
      {"FMPT past 2^20", Message("\001FMPT 2000000\rHi\r"), kOrigPoint, "33920", "0"},
      {"FMPT plain", Message("\001FMPT 7\rHi\r"), kOrigPoint, "7", "7"},
      {"TOPT", Message("\001TOPT 5\rHi\r"), kDestPoint, "5", "0"},
      {"INTL both zones", Message("\001INTL 2:3/4 1:5/6\rHi\r"), kZones, "1>2", "1>0"},
      {"INTL signed origin", Message("\001INTL 2:3/4 -1:5/6\rHi\r"), kZones, "65535>2", "0>0"},
      {"RRQ", Message("\001RRQ\rHi\r"), kReceipt, "1", "0"},
      {"MSGID without zone", Message("\001MSGID: 7/3 1\rHi\r"), kOrigin, "1:7/3@fidonet", "1:7/3@fidonet"},
      {"MSGID that is no address", Message("\001MSGID: 7 abc\rHi\r"), kZones, "1>7", "1>0"},
      {"netmail completed", Message("Hi\r"), kOrigin, "1:2/3@fidonet", "0:2/3@"},
      {"AREA with empty tag", Message("AREA:\rHi\r"), kKind, "echo:", "net:"},
      {"AREA kludge", Message("\001AREA:T\rHi\r"), kKind, "echo:T", "net:"},
      {"EID in the middle", Message("AREA:T\rA\r\001EID: x\rB\r"), kText, "A\r\rB\r", "A\rB\r"},
      {"VIA and SPTH lines", Message("AREA:T\rA\r\001Via x\r\001SPTH: 1:2/3\rB\r"), kText, "A\r\rB\r",
       "A\r\001Via x\r\001SPTH: 1:2/3\rB\r"},
      {"SEEN-BY before PATH", Message("AREA:T\rA\r * Origin: o (1:2/3)\rSEEN-BY: 2/1\r\001PATH: 2/3\r"), kText,
       "A\r * Origin: o (1:2/3)", "A\r * Origin: o (1:2/3)\rSEEN-BY: 2/1\r"},
      {"Origin line address", Message("AREA:T\rA\r * Origin: o (3:4/5)\r"), kOrigin, "3:4/5@fidonet", "0:2/3@"},
      {"no CR at the end", Message("AREA:T\rA"), kText, "A", "A\r"},
      {"empty body", Message(""), kRc, "-3", "0"},
      {"high-bit name", Message("Hi\r", "05 Mar 24  06:07:08", "\xE1\xE2\xE3"), kRc, "-3", "0"},
      {"subject width", Message("Hi\r", "05 Mar 24  06:07:08", "Bob", longSubject), kSubject, "69", "63"},
      {"short date", Message("Hi\r", "5 Mar", "Bob", "abcdefghijklmnopqrstuvwxyz"), kDate,
       "5 MarQQQQQQQQQQQQQQ", "5 Mar"},
      {"short date's fields", Message("Hi\r", "5 Mar", "Bob", "abcdefghijklmnopqrstuvwxyz"), kSubject, "26", "0"},
      {"marker not followed by 0", std::string("\x02\x01") + Message("Hi\r"), kRc, "0", "-4"},
      // The end of the packet comes inside the header: damaged for the toss.
      {"message shorter than its date", std::string("\x02\x00", 2) + std::string(20, 'x'), kRc, "-5", "-2"},
  };
  // A default-built rule set is the toss's; the group packet import gets its set from
  // GroupPacketRules.
  const PackedMessageRules toss;
  const PackedMessageRules group = tosser::groupmail::GroupPacketRules();
  // Each row's message is read twice from a fresh packet, once per rule set. A failure names the
  // row and the set that parted from its expected value.
  for (const Row& row : rows) {
    EXPECT_EQ(row.field(ReadFirst(row.message, toss)), row.toss) << row.what << " (toss)";
    EXPECT_EQ(row.field(ReadFirst(row.message, group)), row.group) << row.what << " (group packet)";
  }
}

}  // namespace
