// What a screen is shown on: the few VIO services the library uses (the
// logical video buffer, showing a part of it, the cursor, the beep), over a
// Linux terminal that is given ANSI escape sequences.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ScreenOps.h"

namespace kur {

class VioDevice {
 public:
  virtual ~VioDevice() = default;
  // The logical video buffer (VioGetBuf): 80 x 25 cells, as long as the
  // device lives.
  uint16_t* Buffer() { return buffer_; }
  static constexpr uint16_t BufferLength() { return sizeof(uint16_t) * kCells; }
  // VioShowBuf: shows `length` bytes of the buffer from byte `offset`.
  virtual void ShowBuf(unsigned offset, unsigned length) = 0;
  // VioSetCurPos.
  virtual void SetCursorPos(int row, int col) = 0;
  // VioSetCurType with the attribute visible (0) or hidden (-1).
  virtual void SetCursorVisible(bool visible) = 0;
  // DosBeep(1000, 25).
  virtual void Beep() = 0;

 protected:
  alignas(8) uint16_t buffer_[kCells] = {};
};

// A terminal on a file descriptor. Each call writes its whole escape
// sequence at once, so the update thread and the caller's thread never cut
// into each other's output. Characters go out as UTF-8 (`utf8`) or as code
// page 437 bytes; control characters in cells are shown by their code page
// 437 pictures (0x01 '☺', 0x1B '←'), never sent as controls.
class TerminalVio final : public VioDevice {
 public:
  TerminalVio(int fd, bool utf8) : fd_(fd), utf8_(utf8) {}
  // Shows the cursor again when this device hid it.
  ~TerminalVio() override;

  void ShowBuf(unsigned offset, unsigned length) override;
  void SetCursorPos(int row, int col) override;
  void SetCursorVisible(bool visible) override;
  void Beep() override;

  // The bytes that ShowBuf sends for cells [first, first + count) of `cells`.
  static void Render(uint16_t* cells, int first, int count, bool utf8, std::string* out);

 private:
  void Send(std::string_view bytes);
  void SendLocked(std::string_view bytes);

  std::mutex writeMutex_;
  int fd_;
  bool utf8_;
  int cursorVisible_ = -1;  // unknown until set
};

// The device of a VIO handle: one registered for it, else the terminal on
// descriptor `handle`; null when that is no open descriptor.
[[nodiscard]] std::shared_ptr<VioDevice> OpenVio(uint16_t handle);
// Puts `device` behind `handle` (a recording device of the tests, say);
// null takes it away again.
void RegisterVio(uint16_t handle, std::shared_ptr<VioDevice> device);

// How a code page 437 byte is written to the terminal.
std::string_view TerminalGlyph(uint8_t ch, bool utf8);

}  // namespace kur
