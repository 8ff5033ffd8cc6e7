// What the transfer engines see of a line and of their caller.
//
// XferLine is the line: raw reads that never wait, a wait for input, writes,
// purges, flow control and the clock. ComLine drives a real ComHandle; the
// tests put a scripted peer with a clock of its own in its place.
//
// XferPort is the session's side of it: the input buffer every engine reads
// through, and the caller's progress callback.
#pragma once
#include <cstdint>
#include <string>

#include "comm/Xfer.h"

namespace lurva {

class Connection;

// Results of the waiting reads, beside bytes 0..255.
inline constexpr int kLineTimeout = -2;
inline constexpr int kLineNoCarrier = -3;

class XferLine {
 public:
  virtual ~XferLine() = default;
  // What has arrived, up to capacity, without waiting; 0 when nothing has.
  virtual uint32_t Read(uint8_t* buffer, uint32_t capacity) = 0;
  // Waits up to ms for input; returns as soon as some is there. True when
  // input may be there (a spurious true is allowed).
  virtual bool WaitInput(uint32_t ms) = 0;
  virtual bool Carrier() = 0;
  // Sends the whole block: 0, kCarrierLost (only checked with checkCarrier,
  // or when the line died) or the line's error.
  [[nodiscard]] virtual uint32_t Write(const void* data, uint32_t length, bool checkCarrier) = 0;
  virtual void PurgeInput() = 0;
  virtual void PurgeOutput() = 0;
  virtual bool OutputEmpty() = 0;
  // Waits up to ms for the output to drain (or the carrier to go, or an
  // answer to arrive).
  virtual void FlushOutput(uint32_t ms) = 0;
  virtual void XonEnable() = 0;
  virtual void XonDisable() = 0;
  // Ten CAN and the backspaces that wipe them off a terminal.
  virtual void SendCancel() = 0;
  virtual uint32_t Now() = 0;
  virtual void Sleep(uint32_t ms) = 0;
};

// A line behind a ComHandle. Reads take the connection's raw input without
// the library's paced refill, and an empty read waits for the descriptor
// with poll, so data is picked up the moment it arrives.
class ComLine final : public XferLine {
 public:
  explicit ComLine(ComHandle* handle);
  // Drives another handle from now on.
  void Attach(ComHandle* handle);
  uint32_t Read(uint8_t* buffer, uint32_t capacity) override;
  bool WaitInput(uint32_t ms) override;
  bool Carrier() override;
  [[nodiscard]] uint32_t Write(const void* data, uint32_t length, bool checkCarrier) override;
  void PurgeInput() override;
  void PurgeOutput() override;
  bool OutputEmpty() override;
  void FlushOutput(uint32_t ms) override;
  void XonEnable() override;
  void XonDisable() override;
  void SendCancel() override;
  uint32_t Now() override;
  void Sleep(uint32_t ms) override;

 private:
  int WaitFd() const;

  ComHandle* handle_ = nullptr;
  Connection* conn_ = nullptr;
  int pollFd_ = -1;  // -1: the kind has no descriptor to wait on
  bool hungUp_ = false;
};

class XferPort {
 public:
  static constexpr uint32_t kBufferSize = 16384;

  XferPort(XferLine& line, XferControl* control) : line_(line), control_(control) {}
  XferPort(const XferPort&) = delete;
  XferPort& operator=(const XferPort&) = delete;

  XferLine& Line() { return line_; }
  XferControl* Control() { return control_; }

  // The callback's answer; 0 without a callback.
  int Report(int code, void* data = nullptr);
  int ReportInt(int code, int value) { return Report(code, &value); }
  int ReportCount(int code, uint32_t value) { return Report(code, &value); }
  bool AbortAsked() { return Report(XFER_CB_POLL) != 0; }

  // Bytes buffered here.
  uint32_t Buffered() const { return fill_ - pos_; }
  // True when bytes are buffered or have arrived (takes them in, never waits).
  bool HasInput() { return pos_ < fill_ || Fill() > 0; }
  // The next buffered byte (call only when HasInput() said so).
  uint8_t TakeByte() { return in_[pos_++]; }
  // Puts back the byte just taken.
  void Unget() {
    if (pos_ > 0) --pos_;
  }
  // One byte within ms: the byte, kLineTimeout or kLineNoCarrier.
  int GetByte(uint32_t ms);
  // Up to length bytes; the time-out counts from the last byte that came.
  // 0 when all came; kLineTimeout (fewer, *count says how many) or
  // kLineNoCarrier.
  int GetBlock(uint8_t* dest, uint32_t length, uint32_t ms, uint32_t* count);
  // Waits until a byte is buffered, the deadline passes or the carrier goes:
  // 0, kLineTimeout or kLineNoCarrier. Never asks the callback.
  int WaitByte(uint32_t deadline);
  // Drops what is buffered here and what the line has queued.
  void PurgeInput();

  // Direct view of the buffered bytes, for the framing's fast path.
  const uint8_t* Peek() const { return in_ + pos_; }
  void Skip(uint32_t n) { pos_ += n; }

  // Takes in what the line has (only when nothing is buffered). Bytes added.
  uint32_t Fill();

 private:
  XferLine& line_;
  XferControl* control_;
  uint32_t pos_ = 0;
  uint32_t fill_ = 0;
  uint8_t in_[kBufferSize];
};

}  // namespace lurva
