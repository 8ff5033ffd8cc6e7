/*
 * Handles ZModem framing: reads bytes with time-outs while polling the caller for an abort,
 * resolves ZDLE escapes, finds headers in hex, CRC-16 and CRC-32 form, and checks them. On the
 * sending side it escapes headers and data subpackets into the caller's out_ buffer and writes
 * them to the line. GetHeader fills type, form, position and bytes. ReadData then picks its CRC
 * size from that form, so a data header must be read before its subpackets. SendBinHeader sets
 * txCrc32 for the SendData calls that follow it, and SendHexHeader clears it. lastSent_ carries
 * the previous output byte between PutRaw and PutEscaped.
 */
#include "comm/ZmFraming.h"

#include <array>
#include <initializer_list>

#include "comm/Connection.h"
#include "comm/LineClock.h"
#include "platform/Crc.h"

namespace lurva {

using namespace zm;

namespace {

// How each byte goes out in a binary frame: 0 as it is, 1 always escaped,
// 2 escaped only behind '@' (so that "@\r" cannot reach a modem as a
// command line ending).
constexpr std::array<uint8_t, 256> MakeEscapeKinds() {
  // Both the 7-bit values and their bit-7 twins are marked, so a byte is escaped whether or not
  // its top bit is set.
  std::array<uint8_t, 256> k{};
  for (const uint8_t b : std::initializer_list<uint8_t>{0x10, 0x11, 0x13, 0x18, 0x90, 0x91, 0x93}) k[b] = 1;
  k[0x0D] = 2;
  k[0x8D] = 2;
  return k;
}
constexpr std::array<uint8_t, 256> kEscapeKinds = MakeEscapeKinds();

constexpr char kHexDigits[] = "0123456789abcdef";

// Only lowercase digits count; an uppercase hex digit yields -1, and ReadHexHeader then fails with
// kError.
int HexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

ZmFraming::ZmFraming(XferPort& port, uint8_t* outBuffer, uint32_t lineSpeed) : port_(port), out_(outBuffer) {
  SetLineSpeed(lineSpeed);
}

// Converts tenths to ms, so 100 tenths gives a 10000 ms deadline. A buffered byte wins over a lost
// carrier, the carrier over an abort, and an abort over the deadline.
int ZmFraming::WaitReadByte(uint32_t tenths) {
  XferLine& line = port_.Line();
  const uint32_t deadline = line.Now() + tenths * 100;
  bool readyButEmpty = false;
  for (;;) {
    if (port_.HasInput()) return port_.TakeByte();
    if (!line.Carrier()) return kNoCarrier;
    if (port_.AbortAsked()) return kError;
    const uint32_t now = line.Now();
    if (DeadlinePassed(now, deadline)) return kTimeout;
    // Sleeps only after a wait that reported input but produced no byte, so a descriptor that
    // stays readable cannot spin the loop.
    if (readyButEmpty) line.Sleep(1);
    // Short waits, so that the caller is asked about an abort every 10 ms.
    readyButEmpty = line.WaitInput(std::min<uint32_t>(10, DeadlineLeft(now, deadline)));
  }
}

// Bit 7 is dropped and XON/XOFF are swallowed silently. Other control bytes are skipped while the
// carrier holds; once it is gone, the input is purged and kNoCarrier is returned.
int ZmFraming::Read7() {
  for (;;) {
    const int r = ReadByte(rxTimeout);
    if (r < 0) return r;
    const int c = r & 0x7F;
    if (c == kXon || c == kXoff) continue;
    if (c == '\r' || c == '\n' || c == kDle) return c;
    if (c < 0x20) {
      if (!Line().Carrier()) {
        port_.PurgeInput();
        return kNoCarrier;
      }
      continue;
    }
    return c;
  }
}

// Called after a ZDLE. A second ZDLE is CAN, a cancel, and up to three more CANs are eaten with
// it; the first other byte is put back with Unget.
int ZmFraming::AfterDle() {
  int c = ReadByte(rxTimeout);
  if (c < 0) return c;
  if (c == kDle) {
    // ZDLE CAN: a cancel; the further CANs of the sequence go with it.
    for (int i = 0; i < 3; ++i) {
      const int n = ReadByte(rxTimeout);
      if (n < 0) return n;
      if (n != kDle) {
        port_.Unget();
        break;
      }
    }
    return kGotCan;
  }
  switch (c) {
    case kCrcE:
    case kCrcG:
    case kCrcQ:
    case kCrcW: return kGotOr | c;
    case 'l': return 0x7F;
    case 'm': return 0xFF;
    default: break;
  }
  // An escaped byte comes back with bit 6 flipped: an escaped ZDLE travels as 0x58 ('X'), and 0x58
  // & 0x60 == 0x40, 0x58 ^ 0x40 == 0x18.
  if ((c & 0x60) == 0x40) return c ^ 0x40;
  return kError;
}

// Fourteen hex digits give seven bytes: type, four header bytes, CRC-16 high then low. A CRC run
// over all seven leaves 0 when they agree.
int ZmFraming::ReadHexHeader() {
  uint8_t h[7];
  for (uint8_t& v : h) {
    const int hi = Read7();
    if (hi < 0) return hi;
    const int lo = Read7();
    if (lo < 0) return lo;
    const int a = HexValue(hi), b = HexValue(lo);
    if (a < 0 || b < 0) return kError;
    v = static_cast<uint8_t>((a << 4) | b);
  }
  // bytes is overwritten before the CRC test, so a bad header still changes it.
  for (int i = 0; i < 4; ++i) bytes[i] = h[1 + i];
  if (plat::Crc16Update(0, h, 7) != 0) return kError;
  // The line end behind a hex header (CR, LF, both possibly with bit 7).
  const int c = ReadByte(1);
  if (c == '\r' || c == 0x8D) ReadByte(1);
  return h[0];
}

int ZmFraming::ReadBinHeader(bool crc32) {
  uint8_t h[9];
  const int n = crc32 ? 9 : 7;
  for (int i = 0; i < n; ++i) {
    const int c = ReadEscaped();
    if (c < 0) return c;
    // A frame end or cancel where a header byte belongs ends the header: a cancel becomes kCan,
    // anything else kError.
    if (c > 0xFF) return c == kGotCan ? kCan : kError;
    h[i] = static_cast<uint8_t>(c);
  }
  for (int i = 0; i < 4; ++i) bytes[i] = h[1 + i];
  if (crc32) {
    // Running CRC-32 over the five bytes and their stored CRC leaves the fixed CRC-32 residue when
    // the header is intact.
    if (plat::Crc32Update(0xFFFFFFFFu, h, 9) != 0xDEBB20E3u) return kError;
  } else if (plat::Crc16Update(0, h, 7) != 0) {
    return kError;
  }
  return h[0];
}

int ZmFraming::GetHeader() {
  // The search gives up after as many non-header bytes as the line's bits per second, e.g. 2400
  // bytes at 2400 bps. Five CANs in a row end it as a cancel.
  uint32_t garbage = lineSpeed_;
  int cancels = 5;
  enum { kSeek, kSawCan, kSawPad } step = kSeek;
  int result = kError;
  for (;;) {
    int c = 0;
    if (step == kSeek) {
      if (port_.AbortAsked()) {
        Line().SendCancel();
        return kCan;
      }
      // Cleared on every seek step, so after a failed search type stays -1.
      type = -1;
      form = 0;
      c = Read7();
      if (c < 0) return c;
      if (c == kPad) {
        step = kSawPad;
        continue;
      }
      if (c == kDle) {
        step = kSawCan;
        continue;
      }
    } else if (step == kSawCan) {
      if (--cancels == 0) return kCan;
      // A CAN followed by silence is taken as a lone byte: the search starts over without counting
      // another cancel.
      c = ReadByte(1);
      step = kSeek;
      if (c == kTimeout) continue;
      if (c < 0) return c;
      if (c == kDle) {
        if (--cancels == 0) return kCan;
        continue;
      }
      if (c == kCrcW) return kError;
    } else {  // kSawPad
      cancels = 5;
      // Any number of pads may come before the ZDLE and form letter.
      do c = Read7();
      while (c == kPad);
      step = kSeek;
      if (c < 0) return c;
      if (c == kDle) {
        c = Read7();
        if (c < 0) return c;
        bool read = true;
        switch (c) {
          case kBin16:
            form = kBin16;
            rxCrc32 = false;
            result = ReadBinHeader(false);
            break;
          case kHex:
            form = kHex;
            rxCrc32 = false;
            result = ReadHexHeader();
            break;
          case kBin32:
            form = kBin32;
            rxCrc32 = true;
            result = ReadBinHeader(true);
            break;
          case kDle:
            step = kSawCan;
            read = false;
            break;
          default: read = false; break;
        }
        if (step == kSawCan) continue;
        if (read) {
          // ZP0 is the low byte, so bytes {0x10, 0x27, 0, 0} give position 10000.
          position = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                     static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
          type = result;
          return result;
        }
      }
    }
    // Garbage: a line full of it ends the search.
    if (--garbage == 0) return kError;
    // Only an unbroken run of ZDLE/CAN bytes counts towards the five cancels.
    if (c != kDle) cancels = 5;
  }
}

void ZmFraming::FlushOutput() {
  XferLine& line = Line();
  // Waits at most half the read time-out, e.g. 5000 ms when rxTimeout is 100 tenths.
  if (!line.OutputEmpty()) line.FlushOutput(rxTimeout * 50);
  line.XonDisable();
  line.XonEnable();
}

void ZmFraming::WaitDrained(uint32_t napMs) {
  XferLine& line = Line();
  while (line.Carrier() && !line.OutputEmpty()) line.Sleep(napMs);
  if (!line.Carrier()) line.PurgeOutput();
}

void ZmFraming::SendHexHeader(int frameType, const uint8_t b[4]) {
  // The output is drained first so the header does not sit queued behind earlier data.
  FlushOutput();
  uint8_t h[5] = {static_cast<uint8_t>(frameType), b[0], b[1], b[2], b[3]};
  const uint16_t crc = plat::Crc16Update(0, h, 5);
  char text[32];
  size_t n = 0;
  text[n++] = kPad;
  text[n++] = kPad;
  text[n++] = static_cast<char>(kDle);
  text[n++] = kHex;
  for (const uint8_t v : h) {
    text[n++] = kHexDigits[v >> 4];
    text[n++] = kHexDigits[v & 15];
  }
  for (const uint8_t v : {static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}) {
    text[n++] = kHexDigits[v >> 4];
    text[n++] = kHexDigits[v & 15];
  }
  text[n++] = '\r';
  text[n++] = '\n';
  // XON wakes a sender that a stray XOFF stopped; the last answers of a
  // session go without it.
  if (frameType != kFin && frameType != kAck) text[n++] = kXon;
  txCrc32 = false;
  Line().Write(text, static_cast<uint32_t>(n), true);
  if (!Line().Carrier()) Line().PurgeOutput();
}

void ZmFraming::PutEscaped(uint8_t b) {
  // Reserves two bytes, room for an escape pair, before either is stored.
  if (outFill_ + 2 > kOutSize) WriteOut();
  const uint8_t kind = kEscapeKinds[b];
  // Kind 2 is escaped only right after an '@' with bit 7 ignored: 0x0D after '@' goes as ZDLE
  // 0x4D, after 'A' it goes bare.
  if (kind == 0 || (kind == 2 && (lastSent_ & 0x7F) != '@')) {
    out_[outFill_++] = b;
    lastSent_ = b;
  } else {
    out_[outFill_++] = kDle;
    lastSent_ = static_cast<uint8_t>(b ^ 0x40);
    out_[outFill_++] = lastSent_;
  }
}

void ZmFraming::WriteOut() {
  if (outFill_ == 0) return;
  // The sender looks at the carrier before every subpacket; a test after
  // every write as well would only double the work.
  Line().Write(out_, outFill_, false);
  outFill_ = 0;
}

void ZmFraming::SendBinHeader(int frameType, const uint8_t b[4]) {
  PutRaw(kPad);
  PutRaw(kDle);
  // The data subpackets after this header use the same CRC through txCrc32.
  txCrc32 = peerCrc32;
  const uint8_t h[5] = {static_cast<uint8_t>(frameType), b[0], b[1], b[2], b[3]};
  if (txCrc32) {
    PutRaw(kBin32);
    for (const uint8_t v : h) PutEscaped(v);
    const uint32_t crc = ~plat::Crc32Update(0xFFFFFFFFu, h, 5);
    // CRC-32 goes out complemented and low byte first, while CRC-16 goes high byte first.
    for (int i = 0; i < 4; ++i) PutEscaped(static_cast<uint8_t>(crc >> (8 * i)));
  } else {
    PutRaw(kBin16);
    for (const uint8_t v : h) PutEscaped(v);
    const uint16_t crc = plat::Crc16Update(0, h, 5);
    PutEscaped(static_cast<uint8_t>(crc >> 8));
    PutEscaped(static_cast<uint8_t>(crc));
  }
  WriteOut();
  // A ZDATA header is not drained because its subpackets follow at once.
  if (frameType != kData) WaitDrained(1);
}

void ZmFraming::SendData(const uint8_t* data, uint32_t length, int end) {
  const auto endByte = static_cast<uint8_t>(end);
  for (uint32_t i = 0; i < length; ++i) PutEscaped(data[i]);
  PutRaw(kDle);
  PutRaw(endByte);
  if (txCrc32) {
    // The CRC covers the data and then the end byte, matching what ReadData checks.
    const uint32_t crc = ~plat::Crc32Byte(plat::Crc32Update(0xFFFFFFFFu, data, length), endByte);
    for (int i = 0; i < 4; ++i) PutEscaped(static_cast<uint8_t>(crc >> (8 * i)));
  } else {
    const uint16_t crc = plat::Crc16Byte(plat::Crc16Update(0, data, length), endByte);
    PutEscaped(static_cast<uint8_t>(crc >> 8));
    PutEscaped(static_cast<uint8_t>(crc));
  }
  WriteOut();
  // After ZCRCW the receiver must answer with ZACK, so an XON goes out and the output is drained
  // before the caller waits for that answer.
  if (end == kCrcW) {
    const uint8_t xon = kXon;
    Line().Write(&xon, 1, true);
    WaitDrained(1);
  }
}

int ZmFraming::ReadData(uint8_t* buffer, uint32_t length) {
  const bool crc32 = form == kBin32;
  rxCount = 0;
  uint32_t n = 0;
  for (;;) {
    const int c = ReadEscaped();
    if (c >= 0 && c <= 0xFF) {
      // The limit is checked before storing: exactly length bytes fit, one more is refused.
      if (n == length) {
        port_.Report(XFER_CB_TOO_LONG);
        return kError;
      }
      buffer[n++] = static_cast<uint8_t>(c);
      continue;
    }
    if (c >= kGotCrcE && c <= kGotCrcW) {
      uint8_t check[4];
      const int k = crc32 ? 4 : 2;
      for (int i = 0; i < k; ++i) {
        const int d = ReadEscaped();
        if (d >= 0 && d <= 0xFF) {
          check[i] = static_cast<uint8_t>(d);
          continue;
        }
        if (d == kGotCan) return kCan;
        if (d == kTimeout) return d;
        if (d >= 0) {
          // A frame end where a check byte belongs: the subpacket is bad.
          port_.Report(XFER_CB_BAD_DATA);
          return kError;
        }
        // Any other failure (no carrier, bad escape, abort) drops the buffered input; a time-out
        // keeps it.
        port_.PurgeInput();
        return d;
      }
      const auto endByte = static_cast<uint8_t>(c);
      bool good;
      if (crc32) {
        uint32_t crc = plat::Crc32Byte(plat::Crc32Update(0xFFFFFFFFu, buffer, n), endByte);
        crc = plat::Crc32Update(crc, check, 4);
        good = crc == 0xDEBB20E3u;
      } else {
        uint16_t crc = plat::Crc16Byte(plat::Crc16Update(0, buffer, n), endByte);
        crc = plat::Crc16Update(crc, check, 2);
        good = crc == 0;
      }
      if (!good) {
        port_.Report(XFER_CB_BAD_DATA);
        return kError;
      }
      // rxCount changes only for a subpacket whose CRC matched.
      rxCount = n;
      return c;
    }
    if (c == kGotCan) return kCan;
    if (c == kTimeout) return c;
    port_.PurgeInput();
    return c;
  }
}

void ZmFraming::SendAttention(const uint8_t* text) {
  XferLine& line = Line();
  // The text ends at its first zero byte; the rest is written one byte at a time with the carrier
  // checked.
  for (const uint8_t* p = text; *p; ++p) {
    if (*p == 0xDE) {
      line.Sleep(1500);
    } else if (*p != 0xDD) {
      line.Write(p, 1, true);
    }
  }
  FlushOutput();
}

}  // namespace lurva
