// Serial lines on pseudo-terminal pairs; modem lines and break through an
// injected device, since a pseudo-terminal has neither.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "CommTestSupport.h"
#include "comm/Lurva.h"
#include "comm/SerialConnection.h"
#include "comm/SerialDevice.h"
#include "platform/FdIo.h"
#include "support/Waits.h"

using namespace lurva;
using commtest::Pty;

namespace {

uint32_t SpeedOf(int fd) {
  uint32_t bps = 0;
  GetTtySpeed(fd, &bps);
  return bps;
}

}  // namespace

TEST(SerialPty, DataBothWays) {
  Pty pty;
  ComHandle* h = nullptr;
  ASSERT_EQ(ComOpen(pty.slaveName.c_str(), 0, 38400, 'N', 8, 1, 0, &h), 0u);
  EXPECT_EQ(ComIsA(h), 1);
  EXPECT_STREQ(ComGetConName(h), "Serial");
  // No modem lines on a pseudo-terminal: it counts as a cable with carrier.
  EXPECT_EQ(ComGetDCD(h), 0x80);

  // Out: a block larger than the pty's queue, read by the "modem" meanwhile.
  std::string block(200000, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('A' + i % 26);
  std::string got;
  std::thread reader([&] { got = commtest::ReadFor(pty.master.get(), 60000, block.size()); });
  EXPECT_EQ(ComTXBlock(h, block.data(), static_cast<uint32_t>(block.size()), 1), 0u);
  reader.join();
  EXPECT_EQ(got, block);

  // In: every byte value arrives unchanged (raw mode, no flow control chars).
  std::string in;
  for (int i = 0; i < 256; ++i)
    if (i != 0x11 && i != 0x13) in += static_cast<char>(i);
  ASSERT_TRUE(plat::WriteAll(pty.master.get(), in.data(), in.size()));
  std::string back(in.size(), '\0');
  uint32_t count = 0;
  EXPECT_EQ(ComRXBlock(h, back.data(), static_cast<uint32_t>(back.size()), 2000, 1, &count), 0u);
  EXPECT_EQ(count, in.size());
  EXPECT_EQ(back, in);

  ASSERT_TRUE(plat::WriteAll(pty.master.get(), "line\r", 5));
  char text[16];
  EXPECT_EQ(ComRXString(h, text, 15, '\r', 2000, 1), 0u);
  EXPECT_STREQ(text, "line\r");
  EXPECT_EQ(ComClose(h), 0u);
}

TEST(SerialPty, SettingsReadBack) {
  struct Case {
    uint32_t bps;
    char parity;
    uint16_t dataBits, stopBits;
    tcflag_t parityFlags;  // of PARENB | PARODD | CMSPAR
    bool cstopb;
  };
  const Case cases[] = {
      {9600, 'N', 8, 1, 0, false},
      {115200, 'e', 7, 1, PARENB, false},  // lower-case letter counts
      {2400, 'O', 7, 2, PARENB | PARODD, true},
      {300, 'M', 6, 1, PARENB | CMSPAR | PARODD, false},
      {1200, 'S', 8, 1, PARENB | CMSPAR, false},
      {31250, 'X', 5, 0, 0, true},    // MIDI rate; unknown parity is none; 1.5 stop bits
      {123457, 'N', 8, 3, 0, false},  // any odd rate; stop code 3 with 8 bits is one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bps);
    Pty pty;
    ComHandle* h = nullptr;
    ASSERT_EQ(ComOpen(pty.slaveName.c_str(), 0, c.bps, c.parity, c.dataBits, c.stopBits, 0, &h), 0u);
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave.get(), &t), 0);
    // A pseudo-terminal forces 8 data bits without parity; the rest stays.
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parityFlags & (PARODD | CMSPAR));
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.cstopb);
    EXPECT_EQ(SpeedOf(pty.slave.get()), c.bps);
    EXPECT_NE(t.c_cflag & CRTSCTS, 0u);  // the open sets RTS/CTS handshaking

    uint8_t block[COM_BPS_BLOCK_SIZE];
    EXPECT_EQ(ComGetBPS(h, block), 0u);
    uint32_t current = 0;
    std::memcpy(&current, block, 4);
    EXPECT_EQ(current, c.bps);

    ComDcb dcb{};
    EXPECT_EQ(ComGetDCB(h, &dcb), 0u);
    EXPECT_EQ(dcb.handshake, 0x09);
    EXPECT_EQ(dcb.flowReplace & 0xC3, 0x80);
    EXPECT_EQ(dcb.timeoutMode & 0x07, 0x02);

    // XON/XOFF on and off, seen in termios and in the block.
    EXPECT_EQ(ComXONEnable(h), 0u);
    tcgetattr(pty.slave.get(), &t);
    EXPECT_TRUE((t.c_iflag & IXON) && (t.c_iflag & IXOFF));
    ComGetDCB(h, &dcb);
    EXPECT_EQ(dcb.flowReplace & 0x03, 0x03);
    EXPECT_EQ(ComXONDisable(h), 0u);
    tcgetattr(pty.slave.get(), &t);
    EXPECT_FALSE((t.c_iflag & IXON) || (t.c_iflag & IXOFF));

    // A control block set by the caller goes to the device.
    dcb.handshake = 0x01;
    dcb.flowReplace = 0x40;
    EXPECT_EQ(ComSetDCB(h, &dcb), 0u);
    tcgetattr(pty.slave.get(), &t);
    EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
    ComClose(h);
  }
}

namespace {

// Keeps the modes it is given, as a UART driver does (a pseudo-terminal
// overrides the character size and the parity bit).
class UartDevice : public TermiosDevice {
 public:
  explicit UartDevice(int fd) : TermiosDevice(fd, true) { tcgetattr(fd, &modes); }
  termios modes{};
  uint32_t GetAttributes(termios* t) override {
    *t = modes;
    return 0;
  }
  uint32_t SetAttributes(const termios& t) override {
    modes = t;
    return 0;
  }
};

}  // namespace

TEST(SerialLine, LineControlReachesTheDevice) {
  struct Case {
    char parity;
    uint16_t dataBits, stopBits;
    tcflag_t expect;  // of CSIZE | PARENB | PARODD | CMSPAR | CSTOPB
    LineControl readBack;
  };
  const Case cases[] = {
      {'N', 8, 1, CS8, {8, kParityNone, kStopOne, 0}},
      {'e', 7, 1, CS7 | PARENB, {7, kParityEven, kStopOne, 0}},
      {'O', 7, 2, CS7 | PARENB | PARODD | CSTOPB, {7, kParityOdd, kStopTwo, 0}},
      {'M', 6, 1, CS6 | PARENB | CMSPAR | PARODD, {6, kParityMark, kStopOne, 0}},
      {'s', 8, 1, CS8 | PARENB | CMSPAR, {8, kParitySpace, kStopOne, 0}},
      {'N', 5, 0, CS5 | CSTOPB, {5, kParityNone, kStopOneHalf, 0}},
  };
  Pty pty;
  auto dev = std::make_unique<UartDevice>(dup(pty.slave.get()));
  UartDevice* uart = dev.get();
  auto* conn = new SerialConnection(std::move(dev), kCloseHandle);
  ComHandle* h = nullptr;
  ASSERT_EQ(ComHandleCreate(conn, &h), 0u);
  h->flagsB |= COM_HB_OWNS;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.parity) + std::to_string(c.dataBits) + std::to_string(c.stopBits));
    ASSERT_EQ(ComSetLineControl(h, c.parity, c.dataBits, c.stopBits), 0u);
    EXPECT_EQ(uart->modes.c_cflag & (CSIZE | PARENB | PARODD | CMSPAR | CSTOPB), c.expect);
    LineControl lc;
    ASSERT_EQ(conn->GetLineControl(&lc), 0u);
    EXPECT_EQ(lc.dataBits, c.readBack.dataBits);
    EXPECT_EQ(lc.parity, c.readBack.parity);
    EXPECT_EQ(lc.stopBits, c.readBack.stopBits);
  }
  EXPECT_EQ(ComSetLineControl(h, 'N', 9, 1), 87u);
  ComClose(h);
}

TEST(SerialPty, PurgeAndCounts) {
  Pty pty;
  ComHandle* h = nullptr;
  ASSERT_EQ(ComOpen(pty.slaveName.c_str(), 0, 19200, 'N', 8, 1, 0, &h), 0u);
  ASSERT_TRUE(plat::WriteAll(pty.master.get(), "hello", 5));
  uint16_t count = 0;
  EXPECT_TRUE(plattest::WaitUntil([&] {
    ComRXCount(h, &count);
    return count >= 5;
  }));
  EXPECT_EQ(count, 5);
  EXPECT_EQ(ComRXEmpty(h), 0);
  // One byte read pulls the rest into the library's buffer: still counted.
  uint16_t v = 0;
  EXPECT_EQ(ComRX(h, &v, 1000, 0, 1), 0u);
  EXPECT_EQ(v, 'h');
  ComRXCount(h, &count);
  EXPECT_EQ(count, 4);
  // Purge drops both the library's buffer and the device queue.
  ASSERT_TRUE(plat::WriteAll(pty.master.get(), "more", 4));
  EXPECT_TRUE(plattest::WaitUntil([&] {
    ComRXCount(h, &count);
    return count >= 8;
  }));
  EXPECT_EQ(count, 8);
  EXPECT_EQ(ComRXPurge(h), 0u);
  ComRXCount(h, &count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ComRXEmpty(h), 1);
  EXPECT_EQ(ComRX(h, &v, 0, 0, 1), 0xFF09u);
  uint16_t out = 99;
  EXPECT_EQ(ComTXCount(h, &out), 0u);
  EXPECT_EQ(ComTXFlush(h, 100), 0u);
  EXPECT_EQ(ComTXPurge(h), 0u);
  ComClose(h);
}

TEST(SerialPty, FailedOpensLeaveNothingBehind) {
  Pty pty;
  const int before = commtest::OpenDescriptorCount();
  ComHandle* h = reinterpret_cast<ComHandle*>(1);
  // A refused speed or refused line settings close the port and give no handle.
  EXPECT_EQ(ComOpen(pty.slaveName.c_str(), 0, 0, 'N', 8, 1, 0, &h), 0xFF06u);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(ComOpen(pty.slaveName.c_str(), 0, 9600, 'N', 9, 1, 0, &h), 0xFF07u);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(commtest::OpenDescriptorCount(), before);
  // With the keep flag the caller gets a handle that owns the open port.
  EXPECT_EQ(ComOpen(pty.slaveName.c_str(), 0, 9600, 'N', 4, 1, COM_OPEN_KEEP, &h), 0xFF07u);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(commtest::OpenDescriptorCount(), before + 1);
  EXPECT_EQ(ComClose(h), 0u);
  EXPECT_EQ(commtest::OpenDescriptorCount(), before);

  // Missing devices and names.
  EXPECT_EQ(ComOpen("/dev/no-such-port", 0, 9600, 'N', 8, 1, 0, &h), 2u);
  EXPECT_EQ(ComOpen(nullptr, 0, 9600, 'N', 8, 1, 0, &h), 0xFF02u);
  EXPECT_EQ(ComDeinit(nullptr), 0u);
}

TEST(SerialPty, SharingAndWrappedHandles) {
  Pty pty;
  ComHandle* a = nullptr;
  ComHandle* b = nullptr;
  ASSERT_EQ(ComOpen(pty.slaveName.c_str(), 0, 9600, 'N', 8, 1, COM_OPEN_EXCLUSIVE, &a), 0u);
  EXPECT_EQ(ComOpen(pty.slaveName.c_str(), 0, 9600, 'N', 8, 1, 0, &b), 32u);
  ComClose(a);
  ASSERT_EQ(ComOpen(pty.slaveName.c_str(), 0, 9600, 'N', 8, 1, 0, &a), 0u);
  ASSERT_EQ(ComOpen(pty.slaveName.c_str(), 0, 9600, 'N', 8, 1, 0, &b), 0u);  // sharing is fine
  ComHandle* c = nullptr;
  EXPECT_EQ(ComOpen(pty.slaveName.c_str(), 0, 9600, 'N', 8, 1, COM_OPEN_EXCLUSIVE, &c), 32u);
  ComClose(a);
  ComClose(b);

  // A wrapped descriptor: kept open with the keep flag, closed without.
  const int fd = dup(pty.slave.get());
  ASSERT_EQ(ComOpen(nullptr, fd, 0, 0, 0, 0, COM_OPEN_KEEP, &a), 0u);
  EXPECT_EQ(ComIsA(a), 1);
  int got = 0;
  EXPECT_EQ(ComGetHandle(a, &got), fd);
  EXPECT_EQ(got, fd);
  ComClose(a);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  ASSERT_EQ(ComOpen(nullptr, fd, 0, 0, 0, 0, 0, &a), 0u);
  ComClose(a);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  // A disk file is no line.
  commtest::TempDir dir;
  const std::string file = dir.path() + "/plain";
  const plat::UniqueFd ffd(open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(ffd);
  EXPECT_EQ(ComOpen(nullptr, ffd.get(), 0, 0, 0, 0, 0, &a), 0xFF02u);
}

TEST(SerialPty, DeadLineEndsWritesWithoutCarrierCheck) {
  auto pty = std::make_unique<Pty>();
  ComHandle* h = nullptr;
  ASSERT_EQ(ComOpen(pty->slaveName.c_str(), 0, 9600, 'N', 8, 1, 0, &h), 0u);
  pty->master.reset();
  std::string block(100000, 'x');
  EXPECT_NE(ComTXBlock(h, block.data(), static_cast<uint32_t>(block.size()), 0), 0u);
  EXPECT_NE(ComTXChar(h, 'x', 0), 0u);
  ComClose(h);
}

namespace {

// A pseudo-terminal with the modem lines and the break a real port has.
class ModemDevice : public TermiosDevice {
 public:
  explicit ModemDevice(int fd) : TermiosDevice(fd, true) {}
  uint8_t input = kModemDcd | kModemCts | kModemDsr;
  uint8_t control = 0;
  int breaks = 0;
  bool breakOn = false;
  uint32_t GetModemInput(uint8_t* bits) override {
    *bits = input;
    return 0;
  }
  uint32_t SetModemControl(uint8_t on, uint8_t off) override {
    control = static_cast<uint8_t>((control | on) & ~off);
    return 0;
  }
  uint32_t SetBreak(bool on) override {
    breakOn = on;
    if (on) ++breaks;
    return 0;
  }
};

}  // namespace

TEST(SerialModem, LinesAndBreakThroughTheDevice) {
  Pty pty;
  auto dev = std::make_unique<ModemDevice>(dup(pty.slave.get()));
  ModemDevice* modem = dev.get();
  auto* conn = new SerialConnection(std::move(dev), kCloseHandle);
  ComHandle* h = nullptr;
  ASSERT_EQ(ComHandleCreate(conn, &h), 0u);
  h->flagsB |= COM_HB_OWNS;

  EXPECT_EQ(ComSetModemControl(h, ComModemControl{0x03, 0xFF}), 0u);
  EXPECT_EQ(modem->control, kControlDtr | kControlRts);
  EXPECT_EQ(ComSetDTR(h, 0), 0u);
  EXPECT_EQ(modem->control, kControlRts);
  EXPECT_EQ(ComSetDTR(h, 1), 0u);
  EXPECT_EQ(modem->control, kControlDtr | kControlRts);

  EXPECT_EQ(ComGetDCD(h), 0x80);  // the carrier bit itself, not 1
  EXPECT_EQ(ComGetCTS(h), 1);
  modem->input = kModemDsr;
  EXPECT_EQ(ComGetDCD(h), 0);
  EXPECT_EQ(ComGetCTS(h), 0);
  h->flagsA |= COM_HA_CARRIER;  // opened with "carrier always present"
  EXPECT_EQ(ComGetDCD(h), 1);
  h->flagsA &= static_cast<uint8_t>(~COM_HA_CARRIER);

  // Carrier gone: checked reads and writes stop, unchecked ones go on.
  uint16_t v = 0;
  EXPECT_EQ(ComRX(h, &v, 100, 0, 1), 0xFF08u);
  // (A checked write still sends what it was given before it finds the carrier gone.)
  EXPECT_EQ(ComTXBlock(h, "abc", 3, 1), 0xFF08u);
  EXPECT_EQ(ComTXBlock(h, "def", 3, 0), 0u);
  EXPECT_EQ(commtest::ReadFor(pty.master.get(), 60000, 6), "abcdef");

  EXPECT_EQ(ComBreak(h, 1), 0u);
  EXPECT_TRUE(modem->breakOn);
  EXPECT_EQ(ComBreak(h, 0), 0u);
  EXPECT_FALSE(modem->breakOn);
  EXPECT_EQ(modem->breaks, 1);
  ComClose(h);
}

TEST(SerialNames, ComNamesMapToDevices) {
  setenv("VCOM7", "/dev/pts/99", 1);
  EXPECT_EQ(SerialDevicePath("COM7"), "/dev/pts/99");
  EXPECT_EQ(SerialDevicePath("com7:"), "/dev/pts/99");
  unsetenv("VCOM7");
  EXPECT_EQ(SerialDevicePath("COM7"), "/dev/ttyS6");
  EXPECT_EQ(SerialDevicePath("COM1"), "/dev/ttyS0");
  EXPECT_EQ(SerialDevicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(SerialDevicePath("COMX"), "COMX");
}
