/*
 * Turns terminal bytes into console keys. Bytes collect in pending_ and Decode walks them: plain
 * text, lone ESCs and forms it does not claim go to the platform decoder, while SS3 keypad keys,
 * modified CSI keys and Shift-Tab are queued here as a prefix byte then a scan code. Both paths
 * fill one output queue in input order, which Next drains. A sequence cut off at the end of the
 * buffer waits for the next Feed, or is resolved or dropped once Flush declares the input final.
 */
#include "editor/KeyDecode.h"

#include <cstdlib>

namespace kandrel {

namespace {

using namespace plat::key;

enum class Mod { None, Shift, Alt, Ctrl };

// xterm's modifier parameter: 1 + (1 shift, 2 alt, 4 ctrl); Ctrl wins over
// Alt, Alt over Shift, as the console had one code per key.
Mod ModOf(int param) {
  // Example: "ESC [ 1 ; 6 C" gives 6, bits 5 (shift and ctrl), and Ctrl wins; a missing parameter
  // (0) or a plain 1 gives None.
  const int bits = param - 1;
  if (bits <= 0) return Mod::None;
  if (bits & 4) return Mod::Ctrl;
  if (bits & 2) return Mod::Alt;
  return Mod::Shift;
}

struct Key {
  uint8_t prefix = 0, scan = 0;
};

// The base key of a CSI/SS3 final letter or "~" number: 0 arrows and block
// keys, 1..12 F-keys. Returns false for an unknown one.
enum class Base { Up, Down, Left, Right, Home, End, PgUp, PgDn, Ins, Del, F };

// P to S are the SS3 forms of F1 to F4, so 'R' gives f = 3.
bool BaseOfLetter(char c, Base* b, int* f) {
  switch (c) {
    case 'A': *b = Base::Up; return true;
    case 'B': *b = Base::Down; return true;
    case 'C': *b = Base::Right; return true;
    case 'D': *b = Base::Left; return true;
    case 'H': *b = Base::Home; return true;
    case 'F': *b = Base::End; return true;
    case 'P': case 'Q': case 'R': case 'S': *b = Base::F; *f = 1 + (c - 'P'); return true;
    default: return false;
  }
}

// The VT numbers skip 16 and 22, so each F-key run has its own offset: 15 is F5, 17 is F6, 21 is
// F10, 24 is F12.
bool BaseOfTilde(int n, Base* b, int* f) {
  switch (n) {
    case 1: case 7: *b = Base::Home; return true;
    case 2: *b = Base::Ins; return true;
    case 3: *b = Base::Del; return true;
    case 4: case 8: *b = Base::End; return true;
    case 5: *b = Base::PgUp; return true;
    case 6: *b = Base::PgDn; return true;
    case 11: case 12: case 13: case 14: case 15: *b = Base::F; *f = n - 10; return true;
    case 17: case 18: case 19: case 20: case 21: *b = Base::F; *f = n - 11; return true;
    case 23: case 24: *b = Base::F; *f = n - 12; return true;
    default: return false;
  }
}

// F-keys count up from the modifier's F1 or F11 base: Ctrl-F3 is scan::kCtrlF1 + 2, Shift-F12 is
// scan::kShiftF11 + 1.
Key Translate(Base b, int f, Mod m) {
  struct Row {
    uint8_t plain, ctrl, alt;
  };
  auto block = [&](Row r) -> Key {
    // Shift changes nothing on the cursor block; Alt keys have prefix 0.
    if (m == Mod::Ctrl) return {kPrefixCursor, r.ctrl};
    if (m == Mod::Alt) return {kPrefixFunction, r.alt};
    return {kPrefixCursor, r.plain};
  };
  switch (b) {
    case Base::Up: return block({kUp, scan::kCtrlUp, scan::kAltUp});
    case Base::Down: return block({kDown, scan::kCtrlDown, scan::kAltDown});
    case Base::Left: return block({kLeft, scan::kCtrlLeft, scan::kAltLeft});
    case Base::Right: return block({kRight, scan::kCtrlRight, scan::kAltRight});
    case Base::Home: return block({kHome, scan::kCtrlHome, scan::kAltHome});
    case Base::End: return block({kEnd, scan::kCtrlEnd, scan::kAltEnd});
    case Base::PgUp: return block({kPgUp, scan::kCtrlPgUp, scan::kAltPgUp});
    case Base::PgDn: return block({kPgDn, scan::kCtrlPgDn, scan::kAltPgDn});
    case Base::Ins: return block({kIns, scan::kCtrlIns, scan::kAltIns});
    case Base::Del: return block({kDel, scan::kCtrlDel, scan::kAltDel});
    case Base::F: break;
  }
  uint8_t base10 = kF1, base11 = kF11;
  if (m == Mod::Shift) base10 = scan::kShiftF1, base11 = scan::kShiftF11;
  if (m == Mod::Ctrl) base10 = scan::kCtrlF1, base11 = scan::kCtrlF11;
  if (m == Mod::Alt) base10 = scan::kAltF1, base11 = scan::kAltF11;
  if (f <= 10) return {kPrefixFunction, static_cast<uint8_t>(base10 + f - 1)};
  return {kPrefixFunction, static_cast<uint8_t>(base11 + f - 11)};
}

// The VT220 application keypad after "ESC O".
bool KeypadKey(char c, Key* k, bool* enter) {
  *enter = false;
  // Enter comes out as a single 13 rather than a prefix pair; an unlisted letter returns false so
  // Decode can try it as an F-key or modifier form.
  switch (c) {
    case 'p': *k = {kPrefixCursor, kIns}; return true;
    case 'n': *k = {kPrefixCursor, kDel}; return true;
    case 'q': *k = {kPrefixCursor, kEnd}; return true;
    case 'r': *k = {kPrefixCursor, kDown}; return true;
    case 's': *k = {kPrefixCursor, kPgDn}; return true;
    case 't': *k = {kPrefixCursor, kLeft}; return true;
    case 'v': *k = {kPrefixCursor, kRight}; return true;
    case 'w': *k = {kPrefixCursor, kHome}; return true;
    case 'x': *k = {kPrefixCursor, kUp}; return true;
    case 'y': *k = {kPrefixCursor, kPgUp}; return true;
    case 'M': *enter = true; return true;
    default: return false;
  }
}

// An unfinished CSI sequence waits for more bytes only while shorter than this; a longer run of
// parameter bytes is dropped, so pending_ cannot grow without end.
constexpr size_t kMaxSequence = 32;

}  // namespace

// Decodes without waiting: a sequence cut short stays in pending_ for the next Feed or Flush.
void EditorKeyDecoder::Feed(std::string_view bytes) {
  pending_.append(bytes);
  Decode(false);
}

// Resolves what Feed held back, then flushes the platform decoder, which may hold a sequence of
// its own, and collects the keys it releases.
void EditorKeyDecoder::Flush() {
  Decode(true);
  base_.Flush();
  uint8_t k;
  while (base_.Next(&k)) out_.push_back(k);
}

bool EditorKeyDecoder::Next(uint8_t* key) {
  if (out_.empty()) return false;
  *key = out_.front();
  out_.pop_front();
  return true;
}

void EditorKeyDecoder::Pass(std::string_view bytes) {
  base_.Feed(bytes);
  uint8_t k;
  while (base_.Next(&k)) out_.push_back(k);
}

// Each branch either consumes bytes by moving i or breaks to wait; only the consumed prefix is
// erased at the end, so a waiting sequence is decoded again from its ESC next time.
void EditorKeyDecoder::Decode(bool final) {
  size_t i = 0;
  while (i < pending_.size()) {
    if (pending_[i] != '\033') {
      size_t j = pending_.find('\033', i);
      if (j == std::string::npos) j = pending_.size();
      Pass(std::string_view(pending_).substr(i, j - i));
      i = j;
      continue;
    }
    const size_t left = pending_.size() - i;
    // An ESC at the very end may start a sequence, so it waits; once final, the platform decoder
    // is fed and flushed so it yields the Escape key, which the empty Pass collects.
    if (left == 1) {
      if (!final) break;
      Pass("\033");
      base_.Flush();
      Pass("");
      ++i;
      continue;
    }
    const char kind = pending_[i + 1];
    if (kind == 'O') {
      if (left == 2) {
        if (!final) break;
        Pass(std::string_view(pending_).substr(i, 2));
        base_.Flush();
        Pass("");
        i += 2;
        continue;
      }
      Key k;
      bool enter = false;
      const char c = pending_[i + 2];
      if (KeypadKey(c, &k, &enter)) {
        if (enter)
          out_.push_back(13);
        else
          Emit(k.prefix, k.scan);
        i += 3;
        continue;
      }
      // "ESC O 5 C" (modifier before the letter, some terminals).
      if (c >= '1' && c <= '9') {
        if (left == 3) {
          if (!final) break;
          i += 3;  // cut short: nothing to type of it
          continue;
        }
        Base b;
        int f = 0;
        // The digit is the modifier parameter: in "ESC O 5 C" ModOf(5) is Ctrl and 'C' is Right,
        // giving Ctrl-Right; an unknown letter drops all four bytes.
        if (BaseOfLetter(pending_[i + 3], &b, &f)) {
          const Key t = Translate(b, f, ModOf(c - '0'));
          Emit(t.prefix, t.scan);
        }
        i += 4;
        continue;
      }
      Base b;
      int f = 0;
      if (BaseOfLetter(c, &b, &f)) {
        const Key t = Translate(b, f, Mod::None);
        Emit(t.prefix, t.scan);
      }
      i += 3;  // an unknown SS3 key is dropped whole
      continue;
    }
    if (kind == '[') {
      if (left >= 3 && pending_[i + 2] == '[') {
        // Linux console F1-F5: ESC [ [ A..E; the platform knows them.
        if (left == 3) {
          if (!final) break;
          i += 3;
          continue;
        }
        Pass(std::string_view(pending_).substr(i, 4));
        i += 4;
        continue;
      }
      // Parameter and intermediate bytes (digits, ';', '?' and the like) run up to the final byte.
      size_t j = i + 2;
      while (j < pending_.size() && static_cast<uint8_t>(pending_[j]) >= 0x20 && static_cast<uint8_t>(pending_[j]) <= 0x3F) ++j;
      if (j == pending_.size()) {
        if (!final && j - i < kMaxSequence) break;
        // Cut short or endless: dropped whole.
        i = j;
        continue;
      }
      const auto fin = static_cast<uint8_t>(pending_[j]);
      if (fin < 0x40 || fin > 0x7E) {
        // A control byte inside: the sequence so far is dropped, the byte
        // is read again as a key of its own.
        i = j;
        continue;
      }
      const std::string params = pending_.substr(i + 2, j - i - 2);
      const size_t semi = params.find(';');
      Base b;
      int f = 0;
      bool known = false;
      Mod m = Mod::None;
      // The modifier follows the first ';': "5;5" gives ModOf(5), Ctrl; without ';' the key is
      // unmodified.
      if (semi != std::string::npos) m = ModOf(std::atoi(params.c_str() + semi + 1));
      // A '~' final names its key by the leading number (atoi stops at ';', so "5;5~" is 5, PgUp);
      // a letter final counts only with no parameters, a leading 1 or a modifier, as in "A" or
      // "1;3A".
      if (fin == '~')
        known = BaseOfTilde(std::atoi(params.c_str()), &b, &f);
      else if (params.empty() || params[0] == '1' || semi != std::string::npos)
        known = BaseOfLetter(static_cast<char>(fin), &b, &f);
      // Parameters holding anything but digits and ';' keep the sequence from being emitted even
      // when its final is known.
      if (known && params.find_first_not_of("0123456789;") == std::string::npos) {
        const Key t = Translate(b, f, m);
        Emit(t.prefix, t.scan);
      } else if (fin == 'Z' && params.empty()) {
        Emit(kPrefixFunction, kShiftTab);
      }
      i = j + 1;
      continue;
    }
    // ESC before any other byte: the Escape key, then that byte.
    Pass("\033");
    base_.Flush();
    Pass("");
    ++i;
  }
  pending_.erase(0, i);
}

}  // namespace kandrel
