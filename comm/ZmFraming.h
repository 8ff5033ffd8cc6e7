// The part of the ZModem engine both directions share: reading the line
// with time-outs, finding and checking headers in their three forms (hex,
// binary with CRC-16, binary with CRC-32), sending headers, escaping, and
// sending and receiving data subpackets with their CRCs.
//
// Results of the reads: a byte 0..255; kZError (-1: a bad header or escape,
// or the caller asked to abort while waiting); kZTimeout (-2); kZNoCarrier
// (-3); a frame end 0x168..0x16B (0x100 + ZCRCE..ZCRCW); kGotCan (0x118, a
// cancel). GetHeader and ReadData hand a cancel up as the frame type ZCAN.
#pragma once
#include <cstdint>

#include "comm/XferLine.h"

namespace lurva {

namespace zm {

inline constexpr uint8_t kPad = '*';
inline constexpr uint8_t kDle = 0x18;  // the same value as CAN
inline constexpr uint8_t kXon = 0x11;
inline constexpr uint8_t kXoff = 0x13;

// Header forms.
inline constexpr char kBin16 = 'A';
inline constexpr char kHex = 'B';
inline constexpr char kBin32 = 'C';

// Frame types.
enum : int {
  kRqInit = 0, kRInit = 1, kSInit = 2, kAck = 3, kFile = 4, kSkip = 5, kNak = 6, kAbort = 7, kFin = 8,
  kRPos = 9, kData = 10, kEof = 11, kFErr = 12, kCrc = 13, kChallenge = 14, kCompl = 15, kCan = 16,
  kFreeCnt = 17, kCommand = 18,
};

// Subpacket ends.
inline constexpr int kCrcE = 'h';  // end of frame, no answer
inline constexpr int kCrcG = 'i';  // more follows, no answer
inline constexpr int kCrcQ = 'j';  // more follows, ZACK wanted
inline constexpr int kCrcW = 'k';  // end of frame, ZACK wanted

inline constexpr int kError = -1;
inline constexpr int kTimeout = kLineTimeout;
inline constexpr int kNoCarrier = kLineNoCarrier;
inline constexpr int kGotOr = 0x100;
inline constexpr int kGotCrcE = kGotOr | kCrcE;
inline constexpr int kGotCrcG = kGotOr | kCrcG;
inline constexpr int kGotCrcQ = kGotOr | kCrcQ;
inline constexpr int kGotCrcW = kGotOr | kCrcW;
inline constexpr int kGotCan = kGotOr | kDle;

// Receiver capabilities in ZF0 of ZRINIT.
inline constexpr uint8_t kCanFdx = 0x01;
inline constexpr uint8_t kCanOvIo = 0x02;
inline constexpr uint8_t kCanFc32 = 0x20;

// Conversion option ZF0 of ZFILE: text, with local line ends.
inline constexpr uint8_t kConvNewline = 2;

}  // namespace zm

class ZmFraming {
 public:
  static constexpr uint32_t kOutSize = 8192;

  // outBuffer holds kOutSize bytes and stays the caller's.
  ZmFraming(XferPort& port, uint8_t* outBuffer, uint32_t lineSpeed);
  ZmFraming(const ZmFraming&) = delete;
  ZmFraming& operator=(const ZmFraming&) = delete;

  XferPort& Port() { return port_; }
  XferLine& Line() { return port_.Line(); }

  // Bits per second; 0 counts as XFER_DEFAULT_SPEED (it divides time-outs
  // and sizes).
  void SetLineSpeed(uint32_t bps) { lineSpeed_ = bps ? bps : XFER_DEFAULT_SPEED; }
  uint32_t LineSpeed() const { return lineSpeed_; }

  // Time-out of the reads, in tenths of a second.
  uint32_t rxTimeout = 100;
  // The receiver announced CRC-32 (set by the sender from ZRINIT).
  bool peerCrc32 = false;

  // The last header received.
  int type = -1;
  char form = 0;
  uint32_t position = 0;  // its four bytes as a little-endian number
  uint8_t bytes[4] = {};  // ZP0..ZP3; the flags are ZF0 = bytes[3], ZF1 = bytes[2] ...
  bool rxCrc32 = false;   // what is being received carries CRC-32 (a 'C' header)
  bool txCrc32 = false;   // what is being sent carries CRC-32
  uint32_t rxCount = 0;   // data bytes of the last good subpacket

  // One byte within tenths of a second; polls the caller while it waits.
  int ReadByte(uint32_t tenths) {
    if (port_.Buffered()) return port_.TakeByte();
    return WaitReadByte(tenths);
  }
  // A header byte: 7 bits, flow control and other control bytes skipped
  // (CR, LF and ZDLE kept).
  int Read7();
  // A data byte with ZDLE escapes resolved.
  int ReadEscaped() {
    for (;;) {
      const int c = ReadByte(rxTimeout);
      if (c == zm::kDle) return AfterDle();
      // Flow-control bytes are always sent escaped: bare ones come from the
      // line's own flow control and are no data.
      if (c >= 0 && (c & 0x7F) != zm::kXon && (c & 0x7F) != zm::kXoff) return c;
      if (c < 0) return c;
    }
  }

  // Finds and checks the next header: the frame type, zm::kCan, or a
  // negative result.
  int GetHeader();
  void SendHexHeader(int frameType, const uint8_t b[4]);
  void SendBinHeader(int frameType, const uint8_t b[4]);
  // A subpacket of length bytes ending with `end` (zm::kCrcE .. kCrcW).
  void SendData(const uint8_t* data, uint32_t length, int end);
  // A subpacket of at most `length` bytes into buffer: the end result
  // (zm::kGotCrcE ..), zm::kCan, or a negative result. A longer one is
  // reported (XFER_CB_TOO_LONG) and refused with zm::kError.
  int ReadData(uint8_t* buffer, uint32_t length);
  // Writes the sender's attention text: 0xDE pauses 1.5 s, 0xDD is skipped.
  void SendAttention(const uint8_t* text);
  // Waits for the output to drain and restarts output flow control.
  void FlushOutput();
  // Waits while the carrier is there and the output is not empty.
  void WaitDrained(uint32_t napMs);

  static void PutPosition(uint32_t pos, uint8_t b[4]) {
    b[0] = static_cast<uint8_t>(pos);
    b[1] = static_cast<uint8_t>(pos >> 8);
    b[2] = static_cast<uint8_t>(pos >> 16);
    b[3] = static_cast<uint8_t>(pos >> 24);
  }

 private:
  int WaitReadByte(uint32_t tenths);
  int AfterDle();
  int ReadHexHeader();
  int ReadBinHeader(bool crc32);

  void PutRaw(uint8_t b) {
    if (outFill_ >= kOutSize) WriteOut();
    out_[outFill_++] = b;
    lastSent_ = b;
  }
  void PutEscaped(uint8_t b);
  void WriteOut();

  XferPort& port_;
  uint8_t* out_;
  uint32_t outFill_ = 0;
  uint8_t lastSent_ = 0;
  uint32_t lineSpeed_ = XFER_DEFAULT_SPEED;
};

}  // namespace lurva
