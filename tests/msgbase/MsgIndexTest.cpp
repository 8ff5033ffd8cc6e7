#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>

#include "msgbase/MsgCompress.h"
#include "msgbase/MsgHeader.h"

using namespace msgbase;

namespace {

// Packed record fields are copied out before gtest binds references to them.
template <typename T>
T Val(T v) {
  return v;
}

// CRC-16/XMODEM computed bit by bit, independent of any table.
uint16_t XmodemBitwise(const std::string& s) {
  uint16_t crc = 0;
  for (unsigned char c : s) {
    crc ^= static_cast<uint16_t>(c << 8);
    for (int i = 0; i < 8; ++i) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

uint32_t ZlibStartZeroNoInvert(const std::string& s) {
  // zlib inverts on entry and exit: an entry value of all ones starts the
  // register at 0, and inverting its result undoes the final inversion.
  return ~static_cast<uint32_t>(crc32(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

TEST(MsgHashes, NameHash16KnownValues) {
  struct Case {
    const char* text;
    uint16_t hash;
  };
  const Case cases[] = {{"", 0}, {"A", 0xA020}, {"a", 0xA020}, {"abc", 0x2839}, {"ABC", 0x2839}};
  for (const auto& c : cases) EXPECT_EQ(NameHash16(c.text), c.hash) << c.text;
  // Only a-z are folded; the text ends at its NUL.
  EXPECT_NE(NameHash16("\xE4"), NameHash16("\xC4"));
  EXPECT_EQ(NameHash16(std::string_view("ab\0cd", 5)), NameHash16("AB"));
}

TEST(MsgHashes, TextCrc32MatchesZlibStartedAtZero) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> byte(1, 255);
  std::vector<std::string> texts = {"", "1:2/3", "2:5047/13.1@fidonet", "The quick brown fox"};
  for (int i = 0; i < 20; ++i) {
    std::string s(static_cast<size_t>(i * 37 + 1), ' ');
    for (auto& c : s) c = static_cast<char>(byte(rng));
    texts.push_back(s);
  }
  for (const auto& t : texts) {
    EXPECT_EQ(TextCrc32(t, true), ZlibStartZeroNoInvert(t));
    std::string upper = t;
    for (auto& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    EXPECT_EQ(TextCrc32(t, false), ZlibStartZeroNoInvert(upper));
  }
  EXPECT_EQ(TextCrc32(""), 0u);
}

TEST(MsgHashes, Crc16TextIsXmodemInTheLowBits) {
  EXPECT_EQ(Crc16Text("123456789") & 0xFFFF, 0x31C3u);
  // The bits above bit 15 keep what the shifts carried there: after "AB"
  // they hold the high byte of the CRC of "A" (0x58E5).
  EXPECT_EQ(Crc16Text("A"), 0x58E5u);
  EXPECT_EQ(Crc16Text("AB"), 0x00580000u | XmodemBitwise("AB"));
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(1, 255);
  for (int i = 0; i < 50; ++i) {
    std::string s(static_cast<size_t>(i * 13 + 2), ' ');
    for (auto& c : s) c = static_cast<char>(byte(rng));
    EXPECT_EQ(Crc16Text(s) & 0xFFFF, XmodemBitwise(s));
  }
}

struct IndexCase {
  const char* what;
  std::string text;
  uint32_t length;  // header text length; 0 counts as 1024
  uint32_t msgIdCrc, msgIdSerial, replyCrc, replySerial;
};

TEST(MsgIndexBuildTest, KludgesOfPlainTexts) {
  const uint32_t a = TextCrc32("1:2/3"), b = TextCrc32("2:5/6@fidonet");
  const std::string body = "Hello there\r";
  const IndexCase cases[] = {
      {"no kludges", body, 13, 0, 0, 0, 0},
      {"MSGID at the start", "\001MSGID: 1:2/3 12345678\r" + body, 0, a, 0x12345678, 0, 0},
      {"MSGID after a CR", "\001PID: x\r\001MSGID: 1:2/3 abcdef\r" + body, 0, a, 0xABCDEF, 0, 0},
      {"serial at and above 0x80000000", "\001MSGID: 1:2/3 A1B2C3D4\r", 0, a, 0x7FFFFFFF, 0, 0},
      {"serial of nine digits", "\001MSGID: 1:2/3 123456789\r", 0, a, 0x7FFFFFFF, 0, 0},
      {"serial 7FFFFFFF", "\001MSGID: 1:2/3 7fffffff\r", 0, a, 0x7FFFFFFF, 0, 0},
      {"no serial digits", "\001MSGID: 1:2/3 xyz\r", 0, a, 0, 0, 0},
      {"no serial at all", "\001MSGID: 1:2/3\r" + body, 0, a, 0, 0, 0},
      {"leading blank belongs to the address", "\001MSGID:  1:2/3 1\r", 0, TextCrc32(" 1:2/3"), 1, 0, 0},
      {"MSGID and REPLY", "\001MSGID: 1:2/3 1\r\001REPLY: 2:5/6@fidonet 0badcafe\r" + body, 0, a, 1, b,
       0x0BADCAFE},
      {"REPLY at the very start is not seen", "\001REPLY: 1:2/3 5\r" + body, 0, 0, 0, 0, 0},
      {"REPLY after a CR alone", "x\r\001REPLY: 1:2/3 5\r", 0, 0, 0, a, 5},
      {"kludge behind the length limit", body + "\001x\r\001MSGID: 1:2/3 1\r", 15, 0, 0, 0, 0},
      {"kludge just inside the length limit", "ab\r\001MSGID: 1:2/3 1\r", 13, a, 1, 0, 0},
      {"kludge behind 1024 bytes", std::string(1100, 'x') + "\r\001MSGID: 1:2/3 1\r", 0, 0, 0, 0, 0},
      {"exact case", "\001MSGID: 1:2/3@FidoNet 1\r", 0, TextCrc32("1:2/3@FidoNet"), 1, 0, 0},
      {"a kludge mark without a CR in front is passed over",
       "x\001REPLY: 1:2/3 5\r\001REPLY: 2:5/6@fidonet 7\r", 0, 0, 0, b, 7},
      {"marks side by side", "x\r\001\r\001REPLY: 1:2/3 5\r", 0, 0, 0, a, 5},
      {"REPLY cut by the length limit", "ab\r\001REPLY: 1:2/3 5\r", 9, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    MsgHeader h{};
    std::strcpy(h.to, "Sysop");
    std::strcpy(h.from, "Joe User");
    std::strcpy(h.subject, "Re: test");
    h.textLength = c.length;
    MsgIndexRecord r;
    std::memset(&r, 0xAA, sizeof r);
    const std::string before = c.text;
    MsgIndexBuild(h, r, c.text);
    EXPECT_EQ(c.text, before) << c.what;  // the text is never changed
    EXPECT_EQ(Val(r.toHash), NameHash16("Sysop")) << c.what;
    EXPECT_EQ(Val(r.fromHash), NameHash16("Joe User")) << c.what;
    EXPECT_EQ(Val(r.subjectHash), NameHash16("Re: test")) << c.what;
    EXPECT_EQ(Val(r.msgIdCrc), c.msgIdCrc) << c.what;
    EXPECT_EQ(Val(r.msgIdSerial), c.msgIdSerial) << c.what;
    EXPECT_EQ(Val(r.replyCrc), c.replyCrc) << c.what;
    EXPECT_EQ(Val(r.replySerial), c.replySerial) << c.what;
  }
}

TEST(MsgIndexBuildTest, CompressedFormUsesItsHeaderLines) {
  const std::string body(300, 'z');
  struct Case {
    std::string text;
    uint32_t msgIdCrc, msgIdSerial, replyCrc, replySerial;
  };
  const Case cases[] = {
      {body, 0, 0, 0, 0},
      {"\001MSGID: 1:2/3 ffffffff\r\001REPLY: 2:5/6 10\r" + body, TextCrc32("1:2/3"), 0x7FFFFFFF,
       TextCrc32("2:5/6"), 0x10},
      {"\001REPLY: 2:5/6 10\r" + body, 0, 0, TextCrc32("2:5/6"), 0x10},
  };
  for (const auto& c : cases) {
    MsgHeader h{};
    std::vector<char> stored = MsgTextCompress(c.text, h);
    ASSERT_FALSE(stored.empty());
    h.status = kMsgStatusCompressed;
    MsgIndexRecord r{};
    MsgIndexBuild(h, r, std::string_view(stored.data(), stored.size()));
    EXPECT_EQ(Val(r.msgIdCrc), c.msgIdCrc);
    EXPECT_EQ(Val(r.msgIdSerial), c.msgIdSerial);
    EXPECT_EQ(Val(r.replyCrc), c.replyCrc);
    EXPECT_EQ(Val(r.replySerial), c.replySerial);
  }
  // A damaged stored form without its line ends gives zeros, not a crash.
  MsgHeader h{};
  h.status = kMsgStatusCompressed;
  MsgIndexRecord r{};
  MsgIndexBuild(h, r, "300");
  EXPECT_EQ(Val(r.msgIdCrc) | Val(r.msgIdSerial) | Val(r.replyCrc) | Val(r.replySerial), 0u);
}

}  // namespace

namespace {

// Texts from packets: fragments of kludges, blanks, CRs and noise in any
// order, plain or flagged compressed, with any header length. The builder
// must stay inside the view (run under ASan) and leave the text alone.
TEST(MsgIndexBuildFuzz, RandomKludgeSoup) {
  std::mt19937 rng(77);
  const std::vector<std::string> pieces = {"\001MSGID: ", "\r\001MSGID: ", "\r\001REPLY: ", "\001REPLY: ", " ", "\r",
                                           "1:2/3", "@fidonet", "ffffffff", "-", "0x", "12345678901", "\t", std::string(1, '\0')};
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), count(0, 30);
  std::uniform_int_distribution<int> byte(0, 255), coin(0, 3);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (size_t n = count(rng); n > 0; --n) {
      if (coin(rng) == 0)
        text += static_cast<char>(byte(rng));
      else
        text += pieces[pick(rng)];
    }
    // An exact-size heap copy, so a read past its end is caught.
    std::vector<char> exact(text.begin(), text.end());
    MsgHeader h{};
    h.textLength = static_cast<uint32_t>(byte(rng) * byte(rng));
    if (coin(rng) == 0) h.status = kMsgStatusCompressed;
    MsgIndexRecord r{};
    MsgIndexBuild(h, r, std::string_view(exact.data(), exact.size()));
    EXPECT_EQ(std::string(exact.begin(), exact.end()), text);
  }
}

}  // namespace
