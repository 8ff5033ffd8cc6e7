// ZModem framing: headers in their three forms, escaping, subpackets, the
// cancel and garbage limits, and a bounded random-input run over the
// readers.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "XferTestSupport.h"
#include "comm/ZmFraming.h"
#include "platform/TextCase.h"

using namespace xfertest;
using namespace lurva;

namespace {

struct Framing {
  // Members are built in declaration order, so `line` and `rec` exist before `port` takes them,
  // and `port` and `out` before `z`; reordering the fields would hand the engine unbuilt objects.
  explicit Framing(uint32_t speed = 38400) : port(line, &rec.control), z(port, out, speed) {}
  FakeLine line;
  Recorder rec;
  XferPort port;
  uint8_t out[ZmFraming::kOutSize];
  ZmFraming z;
};

TEST(ZmFraming, HeadersAreFoundAndChecked) {
  // The flip changes one position byte after the header's first bytes, so the bytes still parse
  // and only the CRC-32 disagrees.
  std::string badCrc = BinHeader(zm::kRPos, 5, true);
  badCrc[5] ^= 1;
  // The same hex header with upper-case digits must be refused as kError, not read as kRInit.
  const std::string upper = plat::AsciiUpper(HexHeader(zm::kRInit, 0));
  struct Row {
    const char* what;
    std::string input;
    int type;
    uint32_t position;
  } rows[] = {
      {"hex", HexHeader(zm::kRPos, 0x12345678), zm::kRPos, 0x12345678},
      {"hex behind noise", "garbage\r\n" + HexHeader(zm::kAck, 7), zm::kAck, 7},
      {"binary CRC-16", BinHeader(zm::kData, 0x1311, false), zm::kData, 0x1311},
      {"binary CRC-32", BinHeader(zm::kEof, 0x18181818, true), zm::kEof, 0x18181818},
      {"bit 7 set on a hex header", [] {
         // Every byte of a hex header, including CR LF and the trailing 0x11, gets bit 7 set, and
         // the header must still be found.
         std::string s = HexHeader(zm::kFin, 0);
         for (char& c : s) c = static_cast<char>(c | 0x80);
         return s;
       }(), zm::kFin, 0},
      {"upper-case hex digits", upper, zm::kError, 0},
      {"bad CRC-32", badCrc, zm::kError, 0},
      {"five CAN", std::string(5, '\x18'), zm::kCan, 0},
      {"ZDLE and CANs in a header", std::string("*") + std::string(6, '\x18'), zm::kCan, 0},
      {"nothing", "", zm::kTimeout, 0},
  };
  // Each row gets a fresh Framing, so no input or state is carried over from the previous row.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Framing f;
    f.line.Push(r.input);
    EXPECT_EQ(f.z.GetHeader(), r.type);
    // Positions are compared only for rows whose type is non-negative and is not kCan.
    if (r.type >= 0 && r.type != zm::kCan) {
      EXPECT_EQ(f.z.position, r.position);
    }
  }
}

TEST(ZmFraming, GarbageLimitIsTheLineSpeed) {
  // At 2400 bps, 2399 bytes of garbage before a header are still passed over; the 2400th makes the
  // search give up with kError.
  for (const size_t garbage : {2399u, 2400u}) {
    SCOPED_TRACE(garbage);
    Framing f(2400);
    f.line.Push(std::string(garbage, 'x') + HexHeader(zm::kRInit, 0));
    EXPECT_EQ(f.z.GetHeader(), garbage < 2400 ? zm::kRInit : zm::kError);
  }
}

TEST(ZmFraming, CarrierLossEndsTheSearch) {
  Framing f;
  f.line.carrier = false;
  EXPECT_EQ(f.z.GetHeader(), zm::kNoCarrier);
}

TEST(ZmFraming, CallerAbortCancelsTheSearch) {
  Framing f;
  // An answer of 1 to every poll aborts the search; exactly one cancel sequence must go out.
  f.rec.answer = [](int code, const Event&) { return code == XFER_CB_POLL; };
  EXPECT_EQ(f.z.GetHeader(), zm::kCan);
  EXPECT_EQ(f.line.cancels, 1);
}

TEST(ZmFraming, HexHeadersEndWithXonExceptTheLastAnswers) {
  const uint8_t zero[4] = {};
  for (const int type : {zm::kRInit, zm::kRPos, zm::kAck, zm::kFin}) {
    SCOPED_TRACE(type);
    Framing f;
    f.z.SendHexHeader(type, zero);
    EXPECT_EQ(f.line.fromEngine, HexHeader(type, 0));
    EXPECT_EQ(f.line.fromEngine.back() == '\x11', type != zm::kAck && type != zm::kFin);
  }
}

TEST(ZmFraming, CarriageReturnIsEscapedOnlyBehindAt) {
  Framing f;
  // Trace: 'a' and the first CR go out plain, '@' too, the CR after '@' becomes 0x18 'M', 0x11
  // becomes 0x18 'Q', and 0x18 'h' ends the kCrcE frame.
  f.z.SendData(reinterpret_cast<const uint8_t*>("a\r@\r\x11"), 5, zm::kCrcE);
  const std::string& s = f.line.fromEngine;
  EXPECT_EQ(s.substr(0, 9), "a\r@\x18M\x18Q\x18h");
}

// What our sender puts out, our receiver reads back: every byte value,
// both CRCs, every frame end.
TEST(ZmFraming, SubpacketsRoundTrip) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // All 256 byte values, then the '@' CR pairs in both bit-7 forms, then 3000 awkward bytes: 3260
  // bytes, which fit in the 8192-byte buffer.
  all += "@\r@\x8d" + Payload(3000, 5);
  for (const bool crc32 : {false, true}) {
    for (const int end : {zm::kCrcE, zm::kCrcG, zm::kCrcQ, zm::kCrcW}) {
      SCOPED_TRACE(end);
      Framing f;
      f.z.peerCrc32 = crc32;
      const uint8_t b[4] = {1, 2, 3, 4};
      f.z.SendBinHeader(zm::kData, b);
      f.z.SendData(reinterpret_cast<const uint8_t*>(all.data()), static_cast<uint32_t>(all.size()), end);
      // Loops the sender's output back into the receiver, so header and subpacket are read exactly
      // as they were written.
      f.line.Push(f.line.fromEngine);
      ASSERT_EQ(f.z.GetHeader(), zm::kData);
      // The header bytes {1, 2, 3, 4} are read low byte first as position 0x04030201.
      EXPECT_EQ(f.z.position, 0x04030201u);
      EXPECT_EQ(f.z.form, crc32 ? 'C' : 'A');
      uint8_t buf[8192];
      // The result is kGotOr combined with the frame end that was sent, for each of the four ends.
      ASSERT_EQ(f.z.ReadData(buf, sizeof buf), zm::kGotOr | end);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), f.z.rxCount), all);
    }
  }
}

TEST(ZmFraming, SubpacketLengthLimit) {
  // With a capacity of 100 bytes, exactly 100 data bytes pass and 101 give kError with a too-long
  // report; the buffer has one spare byte.
  for (const size_t length : {100u, 101u}) {
    SCOPED_TRACE(length);
    Framing f;
    f.line.Push(BinHeader(zm::kData, 0, true) + Subpacket(std::string(length, 'd'), zm::kCrcG, true));
    ASSERT_EQ(f.z.GetHeader(), zm::kData);
    uint8_t buf[101];
    EXPECT_EQ(f.z.ReadData(buf, 100), length == 100 ? zm::kGotCrcG : zm::kError);
    EXPECT_EQ(f.rec.Saw(XFER_CB_TOO_LONG), length == 101);
  }
}

TEST(ZmFraming, DamagedSubpacketIsReported) {
  Framing f;
  std::string sub = Subpacket("hello world", zm::kCrcW, false);
  // Index 3 is the second 'l' of "hello", unescaped; flipping bit 5 makes it 'L', so only the
  // CRC-16 disagrees.
  sub[3] ^= 0x20;
  f.line.Push(BinHeader(zm::kData, 0, false) + sub);
  ASSERT_EQ(f.z.GetHeader(), zm::kData);
  uint8_t buf[64];
  EXPECT_EQ(f.z.ReadData(buf, sizeof buf), zm::kError);
  EXPECT_TRUE(f.rec.Saw(XFER_CB_BAD_DATA));
}

TEST(ZmFraming, BareFlowControlBytesAreNoData) {
  Framing f;
  std::string sub = Subpacket("abc", zm::kCrcE, true);
  // Bare XON and the bit-7 XOFF are inserted right after 'a'; the reader must drop them and still
  // match the CRC of "abc".
  sub.insert(1, "\x11\x93");
  f.line.Push(BinHeader(zm::kData, 0, true) + sub);
  ASSERT_EQ(f.z.GetHeader(), zm::kData);
  uint8_t buf[64];
  ASSERT_EQ(f.z.ReadData(buf, sizeof buf), zm::kGotCrcE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), f.z.rxCount), "abc");
}

// Bounded random input, with and without a valid frame somewhere in it:
// the readers end (by time-out or a result) and never read or write out
// of bounds.
TEST(ZmFraming, RandomInputEnds) {
  std::mt19937 rng(20240601);
  for (int round = 0; round < 400; ++round) {
    // At 300 bps the garbage limit is 300 bytes, so each search ends quickly on input of up to 599
    // bytes.
    Framing f(300);
    std::string input;
    const size_t n = rng() % 600;
    for (size_t i = 0; i < n; ++i) {
      const auto r = static_cast<uint32_t>(rng());
      // One byte in four comes from the fourteen framing characters indexed by r % 14, so
      // lead-ins, escapes and frame ends turn up often.
      input += (r & 3) == 0 ? "*\x18\x18" "ABCkhijlm\r\n"[r % 14] : static_cast<char>(r >> 8);
    }
    // Every third round hides a valid binary data header at a random place, with CRC-32 on odd
    // rounds.
    if (round % 3 == 0) input.insert(rng() % (input.size() + 1), BinHeader(zm::kData, round, round & 1));
    f.line.Push(input);
    uint8_t buf[1025];
    // At most 50 headers per round, so a reader that keeps finding frames still ends the loop.
    for (int k = 0; k < 50; ++k) {
      const int h = f.z.GetHeader();
      if (h == zm::kTimeout) break;
      if (h == zm::kData) {
        const int r = f.z.ReadData(buf, 1024);
        EXPECT_TRUE(r < 0 || r == zm::kCan || (r >= zm::kGotCrcE && r <= zm::kGotCrcW)) << r;
        // ReadData is given 1024 bytes of a 1025-byte buffer, so the one spare byte would absorb a
        // single write past the limit.
        EXPECT_LE(f.z.rxCount, 1024u);
      }
    }
  }
}

}  // namespace
