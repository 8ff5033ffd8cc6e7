/*
 * Switches a terminal to raw input and back, and turns the bytes a terminal sends into single
 * console key bytes. RawMode keeps the saved settings and the raw descriptor in statics that the
 * exit and signal hooks share, so the terminal is restored at most once per Enter, however the
 * program ends. ConsoleKeys::Get reads bytes and passes them to a KeyDecoder: Feed appends them to
 * pending_, and Decode walks them, handing each ESC to DecodeEscape. DecodeEscape maps sequences
 * through BaseOfLetter, BaseOfTilde or KeypadKey and then Translate into out_, and Next returns
 * out_ one byte at a time. Bytes of an unfinished sequence stay in pending_ until more arrive or
 * Flush ends them.
 */
#include "platform/Terminal.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/CodePage437.h"

namespace plat {

namespace {

// The saved settings live in plain statics so the signal handler may use
// them: tcsetattr is async-signal-safe.
termios gSaved;
// The descriptor now in raw mode, or -1. It also acts as the per-process claim, and exchange() in
// RestoreTerminal means atexit and a signal can never both restore.
std::atomic<int> gRawFd{-1};
// Makes sure the atexit entry and the signal handlers are installed only once per process, however
// often Enter runs.
std::atomic<bool> gHooksInstalled{false};

void RestoreTerminal() {
  const int fd = gRawFd.exchange(-1);
  if (fd >= 0) tcsetattr(fd, TCSAFLUSH, &gSaved);
}

// After restoring, the default action is put back and the signal raised again, so the process
// still ends with that signal's status.
void OnFatalSignal(int sig) {
  RestoreTerminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

void InstallHooks() {
  if (gHooksInstalled.exchange(true)) return;
  std::atexit(RestoreTerminal);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    // A handler the program set itself stays; it is its job then.
    if (old.sa_handler != SIG_DFL) continue;
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

}  // namespace

RawMode::~RawMode() { Leave(); }

// A second Enter on an active object returns true without looking at the new fd. The
// compare-exchange claims gRawFd before gSaved is written, so a second RawMode cannot overwrite
// the saved settings.
bool RawMode::Enter(int fd) {
  if (fd_ >= 0) return true;
  if (!isatty(fd)) return false;
  termios t;
  if (tcgetattr(fd, &t) != 0) return false;
  int expected = -1;
  if (!gRawFd.compare_exchange_strong(expected, fd)) return false;  // another terminal is raw
  gSaved = t;
  InstallHooks();
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
  // ISIG stays set, so Ctrl-C still sends SIGINT. With VMIN 1 and VTIME 0, read blocks until at
  // least one byte arrives.
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  // On failure the claim is given back, so a later Enter can try again.
  if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    gRawFd = -1;
    return false;
  }
  fd_ = fd;
  return true;
}

void RawMode::Leave() {
  if (fd_ < 0) return;
  RestoreTerminal();
  fd_ = -1;
}

namespace {

using namespace key;

enum class Mod { None, Shift, Alt, Ctrl };

// xterm's modifier parameter: 1 + (1 shift, 2 alt, 4 ctrl); Ctrl wins over
// Alt, Alt over Shift, as the console had one code per key.
Mod ModOf(int param) {
  // Worked examples: "ESC [1;5C" gives param 5, bits 4, so Ctrl; param 3 gives Alt; param 7 (Alt
  // and Ctrl) gives Ctrl; param 1 or a missing param gives None.
  const int bits = param - 1;
  if (bits <= 0) return Mod::None;
  if (bits & 4) return Mod::Ctrl;
  if (bits & 2) return Mod::Alt;
  return Mod::Shift;
}

struct Key {
  uint8_t prefix = 0, scan = 0;
};

// The base key of a CSI/SS3 final letter or "~" number; F1..F12 carry
// their number in *f.
enum class Base { Up, Down, Left, Right, Home, End, PgUp, PgDn, Ins, Del, F };

bool BaseOfLetter(char c, Base* b, int* f) {
  switch (c) {
    case 'A': *b = Base::Up; return true;
    case 'B': *b = Base::Down; return true;
    case 'C': *b = Base::Right; return true;
    case 'D': *b = Base::Left; return true;
    case 'H': *b = Base::Home; return true;
    case 'F': *b = Base::End; return true;
    // SS3/CSI P, Q, R and S are F1 to F4, so 'R' gives f = 3.
    case 'P': case 'Q': case 'R': case 'S': *b = Base::F; *f = 1 + (c - 'P'); return true;
    default: return false;
  }
}

bool BaseOfTilde(int n, Base* b, int* f) {
  switch (n) {
    case 1: case 7: *b = Base::Home; return true;
    case 2: *b = Base::Ins; return true;
    case 3: *b = Base::Del; return true;
    case 4: case 8: *b = Base::End; return true;
    case 5: *b = Base::PgUp; return true;
    case 6: *b = Base::PgDn; return true;
    // The tilde numbers skip 16 and 22, hence three offsets. For example, 15 is F5, 17 is F6, 21
    // is F10, and 23 and 24 are F11 and F12.
    case 11: case 12: case 13: case 14: case 15: *b = Base::F; *f = n - 10; return true;
    case 17: case 18: case 19: case 20: case 21: *b = Base::F; *f = n - 11; return true;
    case 23: case 24: *b = Base::F; *f = n - 12; return true;
    default: return false;
  }
}

// f matters only for Base::F. F1 to F10 are consecutive from base10, and F11 and F12 from base11.
// For example, Ctrl-F3 is kCtrlF1 + 2 = 0x60, and Alt-F12 is kAltF11 + 1 = 0x8C.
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
    case Base::Up: return block({kUp, kCtrlUp, kAltUp});
    case Base::Down: return block({kDown, kCtrlDown, kAltDown});
    case Base::Left: return block({kLeft, kCtrlLeft, kAltLeft});
    case Base::Right: return block({kRight, kCtrlRight, kAltRight});
    case Base::Home: return block({kHome, kCtrlHome, kAltHome});
    case Base::End: return block({kEnd, kCtrlEnd, kAltEnd});
    case Base::PgUp: return block({kPgUp, kCtrlPgUp, kAltPgUp});
    case Base::PgDn: return block({kPgDn, kCtrlPgDn, kAltPgDn});
    case Base::Ins: return block({kIns, kCtrlIns, kAltIns});
    case Base::Del: return block({kDel, kCtrlDel, kAltDel});
    case Base::F: break;
  }
  uint8_t base10 = kF1, base11 = kF11;
  if (m == Mod::Shift) base10 = kShiftF1, base11 = kShiftF11;
  if (m == Mod::Ctrl) base10 = kCtrlF1, base11 = kCtrlF11;
  if (m == Mod::Alt) base10 = kAltF1, base11 = kAltF11;
  if (f <= 10) return {kPrefixFunction, static_cast<uint8_t>(base10 + f - 1)};
  return {kPrefixFunction, static_cast<uint8_t>(base11 + f - 11)};
}

// The VT220 application keypad after "ESC O".
bool KeypadKey(char c, Key* k, bool* enter) {
  *enter = false;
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
    // Enter is reported through the flag because it is the plain byte 13, not a two-byte key.
    case 'M': *enter = true; return true;
    default: return false;
  }
}

// A CSI that has gathered this many bytes without a final byte is dropped instead of waited on.
// kWait can never be a real index, because returned indices never exceed pending_.size().
constexpr size_t kMaxSequence = 32;
constexpr size_t kWait = std::string::npos;

}  // namespace

void KeyDecoder::Feed(std::string_view bytes) {
  // Decoding starts at once; any unfinished tail stays in pending_.
  pending_.append(bytes);
  Decode(false);
}

void KeyDecoder::Flush() { Decode(true); }

// An extended key comes out over two calls: first the prefix, then the scan code.
bool KeyDecoder::Next(uint8_t* k) {
  if (out_.empty()) return false;
  *k = out_.front();
  out_.pop_front();
  return true;
}

size_t KeyDecoder::DecodeEscape(size_t i, bool final) {
  const size_t left = pending_.size() - i;
  // Under AsPlainKey every modifier is reduced to None, so "ESC [1;5C" becomes plain Right (224,
  // 77).
  const auto mod = [&](int param) { return modified_ == ModifiedKeys::OwnCodes ? ModOf(param) : Mod::None; };
  const auto emit = [&](Base b, int f, Mod m) {
    const Key t = Translate(b, f, m);
    EmitExtended(t.prefix, t.scan);
  };
  if (left == 1) {
    // A lone ESC may begin a sequence, so it becomes the Esc key only on Flush.
    if (!final) return kWait;
    Emit(27);
    return i + 1;
  }
  const char kind = pending_[i + 1];
  if (kind == 'O') {
    if (left == 2) {
      if (!final) return kWait;
      Emit(27);  // the Escape key, then 'O' typed on its own
      return i + 1;
    }
    const char c = pending_[i + 2];
    Key k;
    bool enter = false;
    if (KeypadKey(c, &k, &enter)) {
      if (enter)
        Emit(13);
      else
        EmitExtended(k.prefix, k.scan);
      return i + 3;
    }
    // "ESC O 5 C" (modifier before the letter, some terminals).
    if (c >= '1' && c <= '9') {
      // "ESC O 5" that is cut off by Flush is dropped as a whole. An unknown letter after the
      // digit is also dropped, through i + 4.
      if (left == 3) return final ? i + 3 : kWait;  // cut short: nothing to type of it
      Base b;
      int f = 0;
      if (BaseOfLetter(pending_[i + 3], &b, &f)) emit(b, f, mod(c - '0'));
      return i + 4;
    }
    Base b;
    int f = 0;
    // "ESC O A" is Up with no modifier; SS3 letters carry no parameter.
    if (BaseOfLetter(c, &b, &f)) emit(b, f, Mod::None);
    else if (c == 'Z') EmitExtended(kPrefixFunction, kShiftTab);
    return i + 3;  // an unknown SS3 key is dropped whole
  }
  if (kind == '[') {
    if (left >= 3 && pending_[i + 2] == '[') {
      // Linux console F1-F5: ESC [ [ A..E
      if (left == 3) return final ? i + 3 : kWait;
      const char c = pending_[i + 3];
      // Only A to E are taken ("ESC [[C" is F3); any other byte after "[[" drops the four bytes.
      if (c >= 'A' && c <= 'E') EmitExtended(kPrefixFunction, static_cast<uint8_t>(kF1 + (c - 'A')));
      return i + 4;
    }
    // Skips the parameter and intermediate bytes (0x20 to 0x3F) to reach the final byte.
    size_t j = i + 2;
    while (j < pending_.size() && static_cast<uint8_t>(pending_[j]) >= 0x20 &&
           static_cast<uint8_t>(pending_[j]) <= 0x3F)
      ++j;
    if (j == pending_.size()) {
      if (!final && j - i < kMaxSequence) return kWait;
      return j;  // cut short or endless: dropped whole
    }
    const auto fin = static_cast<uint8_t>(pending_[j]);
    // A control byte inside: the sequence so far is dropped, the byte is
    // read again as a key of its own.
    if (fin < 0x40 || fin > 0x7E) return j;
    const std::string params = pending_.substr(i + 2, j - i - 2);
    const size_t semi = params.find(';');
    const bool numeric = params.find_first_not_of("0123456789;") == std::string::npos;
    Base b;
    int f = 0;
    bool known = false;
    // The modifier is the number after the first ';'. Under OwnCodes, "ESC [5;3~" parses as
    // atoi("5;3") = 5, which is PgUp, with Alt, and yields 0, kAltPgUp.
    const Mod m = semi != std::string::npos ? mod(std::atoi(params.c_str() + semi + 1)) : Mod::None;
    if (fin == '~')
      known = BaseOfTilde(std::atoi(params.c_str()), &b, &f);
    else if (params.empty() || params[0] == '1' || semi != std::string::npos)
      known = BaseOfLetter(static_cast<char>(fin), &b, &f);
    if (known && numeric)
      emit(b, f, m);
    else if (fin == 'Z' && numeric)
      EmitExtended(kPrefixFunction, kShiftTab);
    // Every CSI, known or not, is consumed through its final byte.
    return j + 1;
  }
  // Alt-x therefore arrives as 27 followed by 'x', which the next loop round decodes on its own.
  Emit(27);  // Alt+key, or Esc typed before another key
  return i + 1;
}

// Consumed bytes are erased only at the end, so pending_ keeps exactly the unfinished tail, which
// Incomplete() then reports.
void KeyDecoder::Decode(bool final) {
  size_t i = 0;
  while (i < pending_.size()) {
    const auto b = static_cast<uint8_t>(pending_[i]);
    const size_t left = pending_.size() - i;
    if (b == 0x1B) {
      const size_t next = DecodeEscape(i, final);
      if (next == kWait) break;
      i = next;
      continue;
    }
    // DEL becomes Backspace before the UTF-8 check, so this happens in both modes.
    if (b == 0x7F) {
      Emit(8);
      ++i;
      continue;
    }
    // Without utf8, bytes of 0x80 and above pass unchanged as code page 437.
    if (b < 0x80 || !utf8_) {
      Emit(b);
      ++i;
      continue;
    }
    // The length is read from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3, 11110xxx gives 4,
    // and a stray continuation byte or invalid lead gives 1.
    size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (left < len) {
      // The rest of the character may still come, unless a byte that
      // cannot continue it is already there.
      bool canGoOn = true;
      for (size_t k = 1; k < left; ++k)
        if ((static_cast<uint8_t>(pending_[i + k]) & 0xC0) != 0x80) canGoOn = false;
      // This waits only while every byte that has arrived is a continuation byte. Otherwise, or on
      // Flush, the lead byte is converted alone.
      if (canGoOn && !final) break;
      len = 1;
    }
    const std::string one = Utf8ToCp437(std::string_view(pending_).substr(i, len));
    // A malformed sequence gives one '?' per byte: take only the first.
    Emit(static_cast<uint8_t>(one.empty() ? '?' : one[0]));
    // When the conversion yields one byte, the whole character is consumed. Otherwise only the
    // lead byte is consumed, and the following bytes are decoded again on their own.
    i += (one.size() == 1) ? len : 1;
  }
  pending_.erase(0, i);
}

// Decoded bytes are returned before reading again. While a sequence is pending, the loop waits 50
// ms; on timeout, Flush settles it (a lone ESC becomes 27) and the loop retries. A poll error
// falls through to the blocking read.
int ConsoleKeys::Get() {
  for (;;) {
    uint8_t k;
    if (decoder_.Next(&k)) return k;
    if (decoder_.Incomplete()) {
      pollfd p{fd_, POLLIN, 0};
      int rc;
      do {
        rc = poll(&p, 1, 50);
      } while (rc < 0 && errno == EINTR);
      if (rc == 0) {
        decoder_.Flush();
        continue;
      }
    }
    char buf[64];
    ssize_t n;
    do {
      n = read(fd_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    // At end of input or on an error, the leftover bytes are flushed so that a trailing ESC still
    // yields 27. Any further flushed bytes come out of later calls before -1 is returned.
    if (n <= 0) {
      decoder_.Flush();
      if (decoder_.Next(&k)) return k;
      return -1;
    }
    decoder_.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

// Writes a single BEL to the first of stdout and stderr that is a terminal; both parameters go
// unused.
void Beep(uint32_t, uint32_t) {
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (isatty(fd)) {
      const ssize_t n = write(fd, "\a", 1);
      (void)n;
      return;
    }
  }
}

}  // namespace plat
