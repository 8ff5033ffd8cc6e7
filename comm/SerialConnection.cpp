/*
 * Drives a serial port through a SerialDevice, which is opened by name, wrapped around a
 * descriptor or handed in. Reads and writes pass the wait taken from the cached control block
 * `dcb_`. `dcb_` holds the flow, XON/XOFF and time-out settings, and only its flow bits and
 * XON/XOFF characters are kept in step with termios by ReadDcb and WriteDcb. Line control, speed,
 * modem lines and break go straight to the device. Each call stores its result with Keep so
 * LastError can report it.
 */
#include "comm/SerialConnection.h"

#include <termios.h>

#include <cstring>

#include "platform/Errors.h"

namespace lurva {

namespace {

// A fresh port's control block: DTR and RTS on, short time-outs, normal
// read time-out mode, the usual XON/XOFF characters.
ComDcb DefaultDcb() {
  ComDcb d{};
  d.writeTimeout = 1;
  d.readTimeout = 1;
  d.handshake = 0x01;
  d.flowReplace = 0x40;
  d.timeoutMode = 0x02;
  d.xonChar = 0x11;
  d.xoffChar = 0x13;
  return d;
}

}  // namespace

// When the open fails without giving an error number, the result is plat::kFileNotFound, so a
// missing device never leaves last_ at 0.
SerialConnection::SerialConnection(const std::string& name, uint32_t openBits, uint8_t flags)
    : Connection(kBufferSize), flags_(flags), name_(name), dcb_(DefaultDcb()) {
  uint32_t err = 0;
  device_ = OpenSerialDevice(name, (openBits & kOpenExclusive) != 0, &err);
  last_ = device_ ? 0 : (err ? err : plat::kFileNotFound);
}

SerialConnection::SerialConnection(int fd, uint8_t flags)
    : Connection(kBufferSize), flags_(flags), device_(std::make_unique<TermiosDevice>(fd, false)), dcb_(DefaultDcb()) {}

SerialConnection::SerialConnection(std::unique_ptr<SerialDevice> device, uint8_t flags)
    : Connection(kBufferSize), flags_(flags), device_(std::move(device)), dcb_(DefaultDcb()) {}

// The port is closed only when flags_ equals kCloseHandle; any other flag leaves the device open
// for its owner.
SerialConnection::~SerialConnection() {
  if (flags_ == kCloseHandle) Close();
}

uint32_t SerialConnection::TxChar(uint8_t byte, uint32_t* written) { return TxBlock(&byte, 1, written); }

uint32_t SerialConnection::TxBlock(const void* data, uint32_t length, uint32_t* written) {
  *written = 0;
  if (!device_) return Keep(plat::kInvalidHandle);
  return Keep(device_->Write(data, length, written, DeviceWait(dcb_.writeTimeout)));
}

uint32_t SerialConnection::RxChar(uint8_t* byte) {
  uint32_t count = 0;
  if (!device_) return 0;
  Keep(device_->Read(byte, 1, &count, 0));
  return count;
}

uint32_t SerialConnection::RxBlock(void* buffer, uint32_t capacity, uint32_t* count, uint32_t waitMs) {
  *count = 0;
  if (!device_) return Keep(plat::kInvalidHandle);
  // The wait is clamped to what fits in the 16-bit readTimeout: 0 becomes 1, and 100000 becomes
  // 0xFFFF. WriteDcb runs only when that value changes, so repeated reads with the same wait make
  // no termios calls.
  const uint16_t w = waitMs == 0 ? 1 : static_cast<uint16_t>(waitMs > 0xFFFF ? 0xFFFF : waitMs);
  if (w != dcb_.readTimeout) {
    ComDcb d = dcb_;
    d.readTimeout = w;
    WriteDcb(d);
  }
  // "No wait" mode reads what is there; the other modes wait the time-out.
  const uint32_t wait = (dcb_.timeoutMode & 0x06) == 0x06 ? 0 : DeviceWait(dcb_.readTimeout);
  // Both the wait and the result come from `dcb_` as just rewritten. When the mode bits are 0x06,
  // the wait is 0 even though readTimeout was set above.
  return Keep(device_->Read(buffer, capacity, count, wait));
}

int SerialConnection::IsConnected() {
  uint8_t bits = 0;
  if (!device_ || ModemInput(&bits) != 0) return 0;
  // Returns the kModemDcd bit as it stands rather than 1, so callers should test for non-zero.
  return bits & kModemDcd;
}

uint32_t SerialConnection::TxPurge() { return device_ ? Keep(device_->Flush(false, true)) : 0; }

uint32_t SerialConnection::TxCharImm(uint8_t byte) {
  uint32_t written = 0;
  return TxBlock(&byte, 1, &written);
}

uint32_t SerialConnection::TxCount() {
  uint32_t out = 0;
  if (device_) Keep(device_->QueueCounts(nullptr, &out));
  // The queue count is cut to 16 bits: 70000 queued bytes report as 4464.
  return out & 0xFFFF;
}

uint32_t SerialConnection::RxPurge() {
  DiscardBuffered();
  return device_ ? Keep(device_->Flush(true, false)) : 0;
}

uint32_t SerialConnection::RxCount() {
  uint32_t in = 0;
  if (device_) Keep(device_->QueueCounts(&in, nullptr));
  // Bytes already pulled into the library's buffer count as well as those still queued in the
  // device.
  return Buffered() + (in & 0xFFFF);
}

uint32_t SerialConnection::Close() { return device_ ? Keep(device_->Close()) : 0; }

uint32_t SerialConnection::ReadDcb(ComDcb* copyOut) {
  if (!device_) return Keep(plat::kInvalidHandle);
  termios t{};
  if (const uint32_t rc = device_->GetAttributes(&t); rc != 0) return Keep(rc);
  // The flow bits live in termios; the rest of the block is ours.
  const bool hw = (t.c_cflag & CRTSCTS) != 0;
  // Bit 0x08 of handshake is made to mirror CRTSCTS. The other bits keep whatever was last
  // written.
  dcb_.handshake = static_cast<uint8_t>((dcb_.handshake & ~0x08) | (hw ? 0x08 : 0));
  if (hw) {
    // With hardware flow on, the top two flowReplace bits become 0x80. A cached 0x80 that termios
    // no longer backs falls back to 0x40, the fresh-port setting.
    dcb_.flowReplace = static_cast<uint8_t>((dcb_.flowReplace & ~0xC0) | 0x80);
  } else if ((dcb_.flowReplace & 0xC0) == 0x80) {
    dcb_.flowReplace = static_cast<uint8_t>((dcb_.flowReplace & ~0xC0) | 0x40);
  }
  // The low two flowReplace bits follow termios: 0x01 for IXON and 0x02 for IXOFF.
  dcb_.flowReplace = static_cast<uint8_t>((dcb_.flowReplace & ~0x03) | ((t.c_iflag & IXON) ? 0x01 : 0) |
                                          ((t.c_iflag & IXOFF) ? 0x02 : 0));
  dcb_.xonChar = t.c_cc[VSTART];
  dcb_.xoffChar = t.c_cc[VSTOP];
  if (copyOut) *copyOut = dcb_;
  return Keep(0);
}

uint32_t SerialConnection::WriteDcb(const ComDcb& dcb) {
  // The block is cached before the device is checked or termios is read, so `dcb_` holds the
  // request even when this call fails.
  dcb_ = dcb;
  if (!device_) return Keep(plat::kInvalidHandle);
  termios t{};
  if (const uint32_t rc = device_->GetAttributes(&t); rc != 0) return Keep(rc);
  // Linux has one switch for both hardware handshakes: CTS on output, RTS on input.
  if ((dcb.handshake & 0x08) || (dcb.flowReplace & 0xC0) == 0x80)
    t.c_cflag |= CRTSCTS;
  else
    t.c_cflag &= ~CRTSCTS;
  if (dcb.flowReplace & 0x01)
    t.c_iflag |= IXON;
  else
    t.c_iflag &= ~IXON;
  if (dcb.flowReplace & 0x02)
    t.c_iflag |= IXOFF;
  else
    t.c_iflag &= ~IXOFF;
  // A zero XON or XOFF character leaves the port's current character in place.
  if (dcb.xonChar) t.c_cc[VSTART] = dcb.xonChar;
  if (dcb.xoffChar) t.c_cc[VSTOP] = dcb.xoffChar;
  return Keep(device_->SetAttributes(t));
}

uint32_t SerialConnection::SetLineControl(const LineControl& lc) {
  if (!device_) return Keep(plat::kInvalidHandle);
  // The checks run before termios is touched, so a rejected setting changes nothing.
  if (lc.dataBits < 5 || lc.dataBits > 8 || lc.parity > kParitySpace || lc.stopBits > kStopTwo)
    return Keep(plat::kInvalidParameter);
  // 1.5 stop bits exist only with 5 data bits, where the second stop bit of
  // the UART is one and a half bits long.
  if (lc.stopBits == kStopOneHalf && lc.dataBits != 5) return Keep(plat::kInvalidParameter);
  termios t{};
  if (const uint32_t rc = device_->GetAttributes(&t); rc != 0) return Keep(rc);
  // Every size, parity and stop field is cleared first, so no bit from the earlier setting
  // survives. For example, dataBits 7 picks kSizes[2], which is CS7.
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  t.c_cflag |= kSizes[lc.dataBits - 5];
  switch (lc.parity) {
    case kParityOdd: t.c_cflag |= PARENB | PARODD; break;
    case kParityEven: t.c_cflag |= PARENB; break;
    case kParityMark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case kParitySpace: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  // Both kStopOneHalf and kStopTwo set CSTOPB, and GetLineControl tells them apart only by the
  // data bits.
  if (lc.stopBits != kStopOne) t.c_cflag |= CSTOPB;
  if (const uint32_t rc = device_->SetAttributes(t); rc != 0) return Keep(rc);
  line_ = lc;
  // The cached copy is stored only after the device accepts it, and a break request in it is never
  // kept.
  line_.transmitBreak = 0;
  return Keep(0);
}

uint32_t SerialConnection::GetLineControl(LineControl* lc) {
  if (!device_) return Keep(plat::kInvalidHandle);
  termios t{};
  if (const uint32_t rc = device_->GetAttributes(&t); rc != 0) return Keep(rc);
  LineControl r;
  switch (t.c_cflag & CSIZE) {
    case CS5: r.dataBits = 5; break;
    case CS6: r.dataBits = 6; break;
    case CS7: r.dataBits = 7; break;
    // Any size bits other than CS5, CS6 or CS7 are reported as 8 data bits.
    default: r.dataBits = 8; break;
  }
  if (!(t.c_cflag & PARENB))
    r.parity = kParityNone;
  else if (t.c_cflag & CMSPAR)
    r.parity = (t.c_cflag & PARODD) ? kParityMark : kParitySpace;
  else
    r.parity = (t.c_cflag & PARODD) ? kParityOdd : kParityEven;
  // CSTOPB with 5 data bits reads back as kStopOneHalf, matching what SetLineControl sets.
  r.stopBits = (t.c_cflag & CSTOPB) ? (r.dataBits == 5 ? kStopOneHalf : kStopTwo) : kStopOne;
  *lc = r;
  return Keep(0);
}

uint32_t SerialConnection::SetSpeed(uint32_t bps) {
  if (!device_) return Keep(plat::kInvalidHandle);
  return Keep(device_->SetSpeed(bps));
}

uint32_t SerialConnection::GetSpeed(uint8_t block[24]) {
  // The 24-byte block is zeroed first. The current bps goes at offset 0, the lowest speed at 5 and
  // the highest at 10, each as 4 bytes in native order, and the bytes between them stay zero.
  std::memset(block, 0, 24);
  if (!device_) return Keep(plat::kInvalidHandle);
  uint32_t bps = 0;
  if (const uint32_t rc = device_->GetSpeed(&bps); rc != 0) return Keep(rc);
  const uint32_t lowest = 50, highest = 4000000;
  std::memcpy(block + 0, &bps, 4);
  std::memcpy(block + 5, &lowest, 4);
  std::memcpy(block + 10, &highest, 4);
  return Keep(0);
}

uint32_t SerialConnection::StopTransmit() { return device_ ? Keep(device_->SuspendOutput(true)) : Keep(6); }
uint32_t SerialConnection::StartTransmit() { return device_ ? Keep(device_->SuspendOutput(false)) : Keep(6); }

uint32_t SerialConnection::ModemInput(uint8_t* bits) {
  *bits = 0;
  if (!device_) return Keep(plat::kInvalidHandle);
  return Keep(device_->GetModemInput(bits));
}

uint32_t SerialConnection::SetModemControl(uint8_t onMask, uint8_t offMask, uint16_t* errorWord) {
  if (errorWord) *errorWord = 0;
  if (!device_) return Keep(plat::kInvalidHandle);
  // The off mask is an AND mask: a bit clear in it switches that line off.
  const uint8_t on = onMask & (kControlDtr | kControlRts);
  const uint8_t off = static_cast<uint8_t>(~offMask) & (kControlDtr | kControlRts);
  return Keep(device_->SetModemControl(on, off));
}

uint32_t SerialConnection::SetBreak(bool on, uint16_t* errorWord) {
  if (errorWord) *errorWord = 0;
  // errorWord is always set to 0 and never carries device status.
  if (!device_) return Keep(plat::kInvalidHandle);
  return Keep(device_->SetBreak(on));
}

uint32_t SerialConnection::SetInherit(bool inherit) {
  if (!device_) return Keep(plat::kInvalidHandle);
  return Keep(device_->SetInherit(inherit));
}

}  // namespace lurva
