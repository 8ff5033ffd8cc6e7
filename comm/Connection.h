// The base of every line the library drives. It owns the receive buffer and
// does the waiting reads (one byte, a block, a line) and the retrying block
// write once for all kinds; a kind supplies only the raw, non-waiting
// primitives (TxChar, TxBlock, RxBlock ...).
//
// Results are 0, the library's codes (kCarrierLost, kNothing, kTimedOut) or
// the kind's own error numbers, which it also keeps for LastError().
#pragma once
#include <cstdint>
#include <memory>

#include "comm/LineClock.h"

namespace lurva {

inline constexpr uint32_t kBadArgument = 0xFF02;
inline constexpr uint32_t kNoConnectionMemory = 0xFF03;
inline constexpr uint32_t kNoHandle = 0xFF04;
inline constexpr uint32_t kNetClientFailed = 0xFF05;
inline constexpr uint32_t kSpeedRefused = 0xFF06;
inline constexpr uint32_t kLineControlRefused = 0xFF07;
inline constexpr uint32_t kCarrierLost = 0xFF08;
inline constexpr uint32_t kNothing = 0xFF09;
inline constexpr uint32_t kTimedOut = 0xFF0C;

// Kind numbers of IsA().
enum ConnectionKind { kSerial = 1, kNamedPipe = 2, kTcpSocket = 3, kTelnet = 4 };

class TelnetConnection;

class LURVA_LINE_API Connection {
 public:
  Connection() = default;
  // Allocates a receive buffer of `size` bytes (none for 0).
  explicit Connection(int32_t size);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Raw primitives: never wait longer than they are told.
  [[nodiscard]] virtual uint32_t TxChar(uint8_t byte, uint32_t* written) = 0;
  [[nodiscard]] virtual uint32_t TxBlock(const void* data, uint32_t length, uint32_t* written) = 0;
  virtual uint32_t RxChar(uint8_t* byte) = 0;
  // Reads what is there (waiting up to waitMs for the first byte). 0 with
  // *count 0 when nothing arrived.
  virtual uint32_t RxBlock(void* buffer, uint32_t capacity, uint32_t* count, uint32_t waitMs) = 0;
  virtual const char* GetConName() const = 0;
  virtual int IsA() const = 0;
  virtual uint32_t Connect() { return 0; }
  virtual uint32_t Disconnect() { return 0; }
  // Non-zero while the carrier (or the peer) is present; a serial port says 0x80.
  virtual int IsConnected() { return 0; }
  virtual uint32_t TxPurge() { return 0; }
  // Waits up to ms for the output queue to drain (or the carrier to go). 0.
  virtual uint32_t TxFlush(uint32_t ms);
  virtual uint32_t TxCharImm(uint8_t) { return 0; }
  virtual int TxEmpty() { return TxCount() == 0 ? 1 : 0; }
  virtual uint32_t TxCount() { return 0; }
  virtual uint32_t RxPurge() { return 0; }
  virtual int RxEmpty() { return (pos_ >= fill_ && RxCount() == 0) ? 1 : 0; }
  // Bytes available: buffered here and queued below.
  virtual uint32_t RxCount() { return 0; }
  virtual uint32_t LastError() { return 0; }
  // The OS descriptor, -1 when there is none to hand out.
  virtual int GetHandle() { return -1; }
  virtual uint32_t Close() { return 0; }

  // Bytes one TxChar call wrote (0 or 1).
  uint32_t TxCharCount(uint8_t byte);
  // Writes the whole block, sleeping 32 ms on every ninth short write in a
  // row. 0; kCarrierLost when checked carrier is gone, or when the kind
  // reports a hard write error and is no longer connected; else that error.
  [[nodiscard]] uint32_t TxBlockAll(const void* data, uint32_t length, bool checkCarrier);
  [[nodiscard]] uint32_t TxStringAll(const char* text, bool checkCarrier);
  // The carrier check of the reads below reports a lost carrier only once
  // the receive buffer is empty: bytes that arrived before the peer closed
  // are read as if it had stayed.
  // One byte into *value (0xFFFF when nothing came). 0, kCarrierLost, kNothing.
  uint32_t RxCharWait(uint16_t* value, bool peek, bool checkCarrier, uint32_t timeoutMs);
  // 0 all `length` bytes; kTimedOut fewer (count written); kCarrierLost
  // fewer, and no more will come (count written: the bytes copied before
  // the line was found dead). Each refill that brings data restarts the
  // time-out.
  uint32_t RxBlockWait(void* dest, uint32_t length, bool checkCarrier, uint32_t timeoutMs, uint32_t* count);
  // Up to maxChars characters or the terminator (0: none); dest holds
  // maxChars + 1 bytes and always ends in NUL. The time-out counts from the
  // call. 0; kTimedOut (count written); kCarrierLost.
  uint32_t RxStringWait(char* dest, uint32_t maxChars, uint32_t* count, uint16_t terminator, bool checkCarrier,
                        uint32_t timeoutMs);

  // The clock this line waits by (the platform's unless a test gave it one).
  void UseClock(const LineClock& clock) { clock_ = &clock; }
  const LineClock& Clock() const { return *clock_; }

  // Drops what the library has buffered (ComPause/ComResume).
  void DiscardBuffered() { fill_ = pos_ = 0; }
  uint32_t Buffered() const { return fill_ > pos_ ? fill_ - pos_ : 0; }

 protected:
  // The line's own time: its members wait by these.
  uint32_t NowMs() const { return clock_->now(); }
  void SleepFor(uint32_t ms) const { clock_->sleep(ms); }

  // The pause of the block write after a run of short writes: up to ms,
  // ended early by a kind that can tell when its output has room again.
  virtual void WaitForRoom(uint32_t ms) { SleepFor(ms); }
  // One read into the receive buffer; sleeps 65 ms when it brought nothing.
  // Returns the number of bytes it brought.
  uint32_t Refill(uint32_t deadline, bool checkCarrier);

  friend class TelnetConnection;  // reads its socket's buffer directly

  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t fill_ = 0;  // valid bytes in the buffer
  uint32_t pos_ = 0;   // next unread byte
  int32_t size_ = 0;
  const LineClock* clock_ = &PlatformClock();
};

}  // namespace lurva
