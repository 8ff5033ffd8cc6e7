// Terminal bytes to console keys. The platform's decoder knows the plain
// xterm, VT220 and Linux console forms; this one adds what the editor needs
// on top of it and hands everything else on unchanged:
//   - modifiers ("ESC [ 1 ; 5 C" is Ctrl-Right, 224 116; "ESC [ 5 ; 5 ~"
//     Ctrl-PgUp; Alt and Shift forms of the cursor block and F1-F12),
//   - the VT220 application keypad ("ESC O p" Insert, "ESC O n" Delete,
//     "ESC O w" Home, "ESC O q" End, "ESC O y" PgUp, "ESC O s" PgDn, the
//     arrows on 8/2/4/6, "ESC O M" Enter),
//   - a sequence it does not know is dropped whole, never typed as text.
#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/Terminal.h"

namespace kandrel {

class EditorKeyDecoder {
 public:
  explicit EditorKeyDecoder(bool utf8 = false) : base_(utf8) {}
  void Feed(std::string_view bytes);
  bool Next(uint8_t* key);
  // A sequence has begun and may go on.
  bool Incomplete() const { return !pending_.empty(); }
  // Nothing more came in time: a lone ESC is the Escape key.
  void Flush();

 private:
  void Decode(bool final);
  void Pass(std::string_view bytes);
  void Emit(uint8_t prefix, uint8_t scan) {
    out_.push_back(prefix);
    out_.push_back(scan);
  }
  plat::KeyDecoder base_;
  std::string pending_;
  std::deque<uint8_t> out_;
};

// Scan codes the platform's key list does not name.
namespace scan {
inline constexpr uint8_t kCtrlLeft = 0x73, kCtrlRight = 0x74, kCtrlEnd = 0x75, kCtrlPgDn = 0x76, kCtrlHome = 0x77;
inline constexpr uint8_t kCtrlPgUp = 0x84, kCtrlUp = 0x8D, kCtrlDown = 0x91, kCtrlIns = 0x92, kCtrlDel = 0x93;
inline constexpr uint8_t kAltHome = 0x97, kAltUp = 0x98, kAltPgUp = 0x99, kAltLeft = 0x9B, kAltRight = 0x9D;
inline constexpr uint8_t kAltEnd = 0x9F, kAltDown = 0xA0, kAltPgDn = 0xA1, kAltIns = 0xA2, kAltDel = 0xA3;
inline constexpr uint8_t kShiftF1 = 0x54, kCtrlF1 = 0x5E, kAltF1 = 0x68;  // F1-F10 follow on
inline constexpr uint8_t kShiftF11 = 0x87, kCtrlF11 = 0x89, kAltF11 = 0x8B;  // F12 follows on
inline constexpr uint8_t kAltX = 0x2D;
}  // namespace scan

}  // namespace kandrel
