// The console: single keys from a Linux terminal in the form the system's
// programs know from their own console (plain bytes in code page 437, and
// extended keys as two bytes: a prefix, 224 for the cursor block or 0 for
// function keys, then the scan code), raw mode while keys are read, and
// the beep.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace plat {

// Puts a terminal into raw mode (no echo, no line editing, CR not turned
// into LF, Ctrl-C still ends the program) and restores it on Leave(), on
// destruction, at exit and when the program ends by SIGINT, SIGTERM,
// SIGHUP or SIGQUIT. One terminal at a time per process.
class RawMode {
 public:
  RawMode() = default;
  ~RawMode();  // Leave()
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

  // False when fd is no terminal (a pipe or file feeds the keys: nothing to
  // change) or its settings cannot be changed.
  bool Enter(int fd = 0);
  void Leave();
  bool Active() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Extended keys: the scan codes behind the prefix.
namespace key {
inline constexpr uint8_t kPrefixCursor = 224;
inline constexpr uint8_t kPrefixFunction = 0;
inline constexpr uint8_t kUp = 0x48, kDown = 0x50, kLeft = 0x4B, kRight = 0x4D;
inline constexpr uint8_t kHome = 0x47, kEnd = 0x4F, kPgUp = 0x49, kPgDn = 0x51;
inline constexpr uint8_t kIns = 0x52, kDel = 0x53;
inline constexpr uint8_t kF1 = 0x3B;  // F1..F10 are 0x3B..0x44
inline constexpr uint8_t kF11 = 0x85, kF12 = 0x86;
inline constexpr uint8_t kShiftTab = 0x0F;
}  // namespace key

// Turns the bytes a terminal sends into console keys. Escape sequences of
// xterm and the Linux console (arrows, Home, End, Ins, Del, PgUp, PgDn,
// F1-F12, with or without modifiers) become two-byte keys; an unknown
// sequence is dropped whole; Backspace (DEL, 127) becomes 8; with `utf8`,
// each UTF-8 character becomes its code page 437 byte ('?' when it has
// none). Example: "\033[C" -> 224, 77.
class KeyDecoder {
 public:
  explicit KeyDecoder(bool utf8 = false) : utf8_(utf8) {}
  // Adds bytes read from the terminal.
  void Feed(std::string_view bytes);
  // Takes the next complete key byte; false when none is ready.
  bool Next(uint8_t* key);
  // True while the bytes fed end inside a sequence that may go on.
  bool Incomplete() const { return !pending_.empty(); }
  // Ends a sequence that did not go on in time: a lone ESC is the Esc key
  // (27); the bytes after it count as typed.
  void Flush();

 private:
  void Decode(bool final);
  void Emit(uint8_t b) { out_.push_back(b); }
  void EmitExtended(uint8_t prefix, uint8_t scan) {
    out_.push_back(prefix);
    out_.push_back(scan);
  }
  bool utf8_;
  std::string pending_;
  std::deque<uint8_t> out_;
};

// Reads one console key byte from fd (a terminal in raw mode, or any other
// descriptor), decoding as KeyDecoder does; an ESC that nothing follows
// within 50 ms is the Esc key. Returns the byte, or -1 at the end of the
// input or on an error.
class ConsoleKeys {
 public:
  explicit ConsoleKeys(int fd = 0, bool utf8 = false) : fd_(fd), decoder_(utf8) {}
  int Get();

 private:
  int fd_;
  KeyDecoder decoder_;
};

// Sounds the terminal's bell when standard output or standard error is a
// terminal (frequency and length cannot be chosen there; the call does not
// wait for them).
void Beep(uint32_t hz, uint32_t ms);

}  // namespace plat
