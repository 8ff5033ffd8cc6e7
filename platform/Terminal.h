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
// The cursor block with Ctrl (prefix 224) and with Alt (prefix 0).
inline constexpr uint8_t kCtrlLeft = 0x73, kCtrlRight = 0x74, kCtrlEnd = 0x75, kCtrlPgDn = 0x76, kCtrlHome = 0x77;
inline constexpr uint8_t kCtrlPgUp = 0x84, kCtrlUp = 0x8D, kCtrlDown = 0x91, kCtrlIns = 0x92, kCtrlDel = 0x93;
inline constexpr uint8_t kAltHome = 0x97, kAltUp = 0x98, kAltPgUp = 0x99, kAltLeft = 0x9B, kAltRight = 0x9D;
inline constexpr uint8_t kAltEnd = 0x9F, kAltDown = 0xA0, kAltPgDn = 0xA1, kAltIns = 0xA2, kAltDel = 0xA3;
// F-keys with Shift, Ctrl or Alt (prefix 0).
inline constexpr uint8_t kShiftF1 = 0x54, kCtrlF1 = 0x5E, kAltF1 = 0x68;     // F1-F10 follow on
inline constexpr uint8_t kShiftF11 = 0x87, kCtrlF11 = 0x89, kAltF11 = 0x8B;  // F12 follows on
inline constexpr uint8_t kAltX = 0x2D;
}  // namespace key

// What becomes of a key pressed with Shift, Ctrl or Alt ("ESC [ 1 ; 5 C").
enum class ModifiedKeys {
  AsPlainKey,  // the key itself: Ctrl-Right is Right
  OwnCodes,    // the console's own code: Ctrl-Right is 224 116, Alt-Up 0 152,
               // Shift-F1 0 84; Shift changes nothing on the cursor block
};

// Turns the bytes a terminal sends into console keys. Escape sequences of
// xterm, rxvt, VT220 and the Linux console become two-byte keys: arrows,
// Home, End, Ins, Del, PgUp, PgDn, F1-F12, Shift-Tab, the VT220 application
// keypad ("ESC O p" Ins, "ESC O n" Del, "ESC O w" Home, "ESC O q" End,
// "ESC O y" PgUp, "ESC O s" PgDn, arrows on 8/2/4/6, "ESC O M" Enter, 13),
// with or without modifiers (see ModifiedKeys). A sequence it does not know,
// one cut short or one broken by a control byte is dropped, never typed as
// text (the control byte is read again as a key). Backspace (DEL, 127)
// becomes 8; with `utf8`, each UTF-8 character becomes its code page 437
// byte ('?' when it has none). Example: "\033[C" -> 224, 77.
class KeyDecoder {
 public:
  explicit KeyDecoder(bool utf8 = false, ModifiedKeys modified = ModifiedKeys::AsPlainKey)
      : utf8_(utf8), modified_(modified) {}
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
  // Decodes the escape sequence at pending_[i]; returns the index after
  // it, or npos when it may still go on.
  size_t DecodeEscape(size_t i, bool final);
  void Emit(uint8_t b) { out_.push_back(b); }
  void EmitExtended(uint8_t prefix, uint8_t scan) {
    out_.push_back(prefix);
    out_.push_back(scan);
  }
  bool utf8_;
  ModifiedKeys modified_;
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
