// What a serial line needs of its device: the termios device by default;
// tests put a device of their own in its place where a pseudo-terminal
// cannot show a thing (modem lines, break).
//
// Every call returns 0 or a system OS error number (plat::ErrnoToApiRet).
#pragma once
#include <termios.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/UniqueFd.h"

namespace lurva {

// Modem line bits as the line reports them (modem input byte).
inline constexpr uint8_t kModemCts = 0x10;
inline constexpr uint8_t kModemDsr = 0x20;
inline constexpr uint8_t kModemRi = 0x40;
inline constexpr uint8_t kModemDcd = 0x80;
// Modem control bits.
inline constexpr uint8_t kControlDtr = 0x01;
inline constexpr uint8_t kControlRts = 0x02;

class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  virtual int Fd() const = 0;
  // Waits up to waitMs for the first byte, then takes what is there.
  virtual uint32_t Read(void* buffer, uint32_t capacity, uint32_t* count, uint32_t waitMs) = 0;
  // Waits up to waitMs for room, then writes what fits (0 with *written 0
  // when nothing did).
  virtual uint32_t Write(const void* data, uint32_t length, uint32_t* written, uint32_t waitMs) = 0;
  virtual uint32_t GetAttributes(termios* t) = 0;
  virtual uint32_t SetAttributes(const termios& t) = 0;
  // Any rate, standard or not, in bits per second.
  virtual uint32_t SetSpeed(uint32_t bps) = 0;
  virtual uint32_t GetSpeed(uint32_t* bps) = 0;
  // kModem* bits.
  virtual uint32_t GetModemInput(uint8_t* bits) = 0;
  // kControl* bits to switch on and to switch off.
  virtual uint32_t SetModemControl(uint8_t on, uint8_t off) = 0;
  virtual uint32_t SetBreak(bool on) = 0;
  virtual uint32_t SuspendOutput(bool suspend) = 0;
  virtual uint32_t QueueCounts(uint32_t* input, uint32_t* output) = 0;
  virtual uint32_t Flush(bool input, bool output) = 0;
  virtual uint32_t SetInherit(bool inherit) = 0;
  virtual uint32_t Close() = 0;
};

// A tty device over a descriptor. With owns, Close() (and the destructor)
// close it.
class TermiosDevice : public SerialDevice {
 public:
  TermiosDevice(int fd, bool owns) : fd_(fd), owns_(owns) {}
  ~TermiosDevice() override;
  int Fd() const override { return fd_.get(); }
  uint32_t Read(void* buffer, uint32_t capacity, uint32_t* count, uint32_t waitMs) override;
  uint32_t Write(const void* data, uint32_t length, uint32_t* written, uint32_t waitMs) override;
  uint32_t GetAttributes(termios* t) override;
  uint32_t SetAttributes(const termios& t) override;
  uint32_t SetSpeed(uint32_t bps) override;
  uint32_t GetSpeed(uint32_t* bps) override;
  // A device without modem lines (a pseudo-terminal, some adapters) reports
  // carrier, CTS and DSR present, as a three-wire null-modem cable would.
  uint32_t GetModemInput(uint8_t* bits) override;
  uint32_t SetModemControl(uint8_t on, uint8_t off) override;
  uint32_t SetBreak(bool on) override;
  uint32_t SuspendOutput(bool suspend) override;
  uint32_t QueueCounts(uint32_t* input, uint32_t* output) override;
  uint32_t Flush(bool input, bool output) override;
  uint32_t SetInherit(bool inherit) override;
  uint32_t Close() override;

 private:
  plat::UniqueFd fd_;
  bool owns_;
};

// Opens a serial device by its name: "COMn" (case-blind, an optional ':')
// is $VCOMn when set, else /dev/ttyS<n-1>; anything else is a device path.
// The descriptor is non-blocking, close-on-exec, in raw mode with the
// modem-status lines ignored for opening (CLOCAL). exclusive takes the port
// for this opener alone. Returns the device or the OS error in *error.
std::unique_ptr<SerialDevice> OpenSerialDevice(const std::string& name, bool exclusive, uint32_t* error);

// The device path a serial name stands for (see OpenSerialDevice).
std::string SerialDevicePath(const std::string& name);

// Any bit rate on a tty (standard or not). 0 or errno.
int SetTtySpeed(int fd, uint32_t bps);
int GetTtySpeed(int fd, uint32_t* bps);
// Sets the modes of a tty, keeping its present bit rate. 0 or errno.
int SetTtyModes(int fd, uint32_t iflag, uint32_t oflag, uint32_t cflag, uint32_t lflag, const uint8_t* cc,
                unsigned ccCount);

}  // namespace lurva
