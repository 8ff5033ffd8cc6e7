// A serial port. The line settings keep the shapes the callers know: the
// 12-byte device control block (ComDcb) and the 4-byte line control (data
// bits, parity, stop bits, transmit-break byte), mapped onto termios.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "comm/Connection.h"
#include "comm/SerialDevice.h"
#include "comm/Lurva.h"

namespace lurva {

// Connection flags of the serial and pipe kinds.
inline constexpr uint8_t kCloseHandle = 1;  // close the descriptor on destruction
inline constexpr uint8_t kLeaveOpen = 2;    // leave it open

// Line control: parity codes and stop-bit codes.
enum Parity : uint8_t { kParityNone = 0, kParityOdd = 1, kParityEven = 2, kParityMark = 3, kParitySpace = 4 };
enum StopBits : uint8_t { kStopOne = 0, kStopOneHalf = 1, kStopTwo = 2 };

struct LineControl {
  uint8_t dataBits = 8;
  uint8_t parity = kParityNone;
  uint8_t stopBits = kStopOne;
  uint8_t transmitBreak = 0;  // never set by the library: always 0
};
static_assert(sizeof(LineControl) == 4);
static_assert(sizeof(ComDcb) == 12);

// Open bits of the opening constructor.
inline constexpr uint32_t kOpenExclusive = 0x01;
inline constexpr uint32_t kOpenWriteThrough = 0x02;
inline constexpr uint32_t kOpenNotInherited = 0x04;

class SerialConnection : public Connection {
 public:
  static constexpr int32_t kBufferSize = 16384;

  // Opens the named port; the result is LastError().
  SerialConnection(const std::string& name, uint32_t openBits, uint8_t flags);
  // Wraps an open descriptor.
  SerialConnection(int fd, uint8_t flags);
  // Drives the given device (tests bring their own).
  SerialConnection(std::unique_ptr<SerialDevice> device, uint8_t flags);
  ~SerialConnection() override;

  [[nodiscard]] uint32_t TxChar(uint8_t byte, uint32_t* written) override;
  [[nodiscard]] uint32_t TxBlock(const void* data, uint32_t length, uint32_t* written) override;
  uint32_t RxChar(uint8_t* byte) override;
  uint32_t RxBlock(void* buffer, uint32_t capacity, uint32_t* count, uint32_t waitMs) override;
  const char* GetConName() const override { return "Serial"; }
  int IsA() const override { return kSerial; }
  // 0x80 while the carrier is present, else 0.
  int IsConnected() override;
  uint32_t TxPurge() override;
  uint32_t TxCharImm(uint8_t byte) override;
  uint32_t TxCount() override;
  uint32_t RxPurge() override;
  uint32_t RxCount() override;
  uint32_t LastError() override { return last_; }
  int GetHandle() override { return device_ ? device_->Fd() : -1; }
  uint32_t Close() override;

  // Device controls; each keeps its result as the last result.
  uint32_t ReadDcb(ComDcb* copyOut = nullptr);
  uint32_t WriteDcb(const ComDcb& dcb);
  uint32_t SetLineControl(const LineControl& lc);
  uint32_t GetLineControl(LineControl* lc);
  uint32_t SetSpeed(uint32_t bps);
  // Fills the 24-byte block of ComGetBPS.
  uint32_t GetSpeed(uint8_t block[24]);
  uint32_t StopTransmit();
  uint32_t StartTransmit();
  uint32_t ModemInput(uint8_t* bits);
  uint32_t SetModemControl(uint8_t onMask, uint8_t offMask, uint16_t* errorWord);
  uint32_t SetBreak(bool on, uint16_t* errorWord);
  uint32_t SetInherit(bool inherit);

  const ComDcb& Dcb() const { return dcb_; }
  const LineControl& Line() const { return line_; }

 private:
  uint32_t Keep(uint32_t rc) { return last_ = rc; }
  // Milliseconds a device time-out of n hundredths stands for.
  static uint32_t DeviceWait(uint16_t hundredths) { return (static_cast<uint32_t>(hundredths) + 1) * 10; }

  uint8_t flags_;
  std::unique_ptr<SerialDevice> device_;
  std::string name_;
  ComDcb dcb_{};
  LineControl line_{};
  uint32_t last_ = 0;
};

}  // namespace lurva
