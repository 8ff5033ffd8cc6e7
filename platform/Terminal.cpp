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
std::atomic<int> gRawFd{-1};
std::atomic<bool> gHooksInstalled{false};

void RestoreTerminal() {
  const int fd = gRawFd.exchange(-1);
  if (fd >= 0) tcsetattr(fd, TCSAFLUSH, &gSaved);
}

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
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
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

struct SeqKey {
  uint8_t prefix, scan;
};

// The key of "ESC [ n ~" sequences by n.
bool TildeKey(int n, SeqKey* k) {
  using namespace key;
  switch (n) {
    case 1:
    case 7: *k = {kPrefixCursor, kHome}; return true;
    case 2: *k = {kPrefixCursor, kIns}; return true;
    case 3: *k = {kPrefixCursor, kDel}; return true;
    case 4:
    case 8: *k = {kPrefixCursor, kEnd}; return true;
    case 5: *k = {kPrefixCursor, kPgUp}; return true;
    case 6: *k = {kPrefixCursor, kPgDn}; return true;
    case 23: *k = {kPrefixFunction, kF11}; return true;
    case 24: *k = {kPrefixFunction, kF12}; return true;
    default: break;
  }
  if (n >= 11 && n <= 15) {
    *k = {kPrefixFunction, static_cast<uint8_t>(kF1 + n - 11)};
    return true;
  }
  if (n >= 17 && n <= 21) {
    *k = {kPrefixFunction, static_cast<uint8_t>(kF1 + 5 + n - 17)};
    return true;
  }
  return false;
}

// The key of a sequence's final letter ("ESC [ A", "ESC O P", "ESC [ 1 ; 5 C").
bool LetterKey(char c, SeqKey* k) {
  using namespace key;
  switch (c) {
    case 'A': *k = {kPrefixCursor, kUp}; return true;
    case 'B': *k = {kPrefixCursor, kDown}; return true;
    case 'C': *k = {kPrefixCursor, kRight}; return true;
    case 'D': *k = {kPrefixCursor, kLeft}; return true;
    case 'H': *k = {kPrefixCursor, kHome}; return true;
    case 'F': *k = {kPrefixCursor, kEnd}; return true;
    case 'Z': *k = {kPrefixFunction, kShiftTab}; return true;
    case 'P':
    case 'Q':
    case 'R':
    case 'S': *k = {kPrefixFunction, static_cast<uint8_t>(kF1 + (c - 'P'))}; return true;
    default: return false;
  }
}

constexpr size_t kMaxSequence = 32;

}  // namespace

void KeyDecoder::Feed(std::string_view bytes) {
  pending_.append(bytes);
  Decode(false);
}

void KeyDecoder::Flush() { Decode(true); }

bool KeyDecoder::Next(uint8_t* k) {
  if (out_.empty()) return false;
  *k = out_.front();
  out_.pop_front();
  return true;
}

void KeyDecoder::Decode(bool final) {
  size_t i = 0;
  while (i < pending_.size()) {
    const auto b = static_cast<uint8_t>(pending_[i]);
    const size_t left = pending_.size() - i;
    if (b == 0x1B) {
      if (left == 1) {
        if (!final) break;
        Emit(27);
        ++i;
        continue;
      }
      const char kind = pending_[i + 1];
      if (kind == '[') {
        // Linux console F1-F5: ESC [ [ A..E
        if (left >= 3 && pending_[i + 2] == '[') {
          if (left == 3) {
            if (!final) break;
            Emit(27);
            ++i;
            continue;
          }
          const char c = pending_[i + 3];
          if (c >= 'A' && c <= 'E') EmitExtended(key::kPrefixFunction, static_cast<uint8_t>(key::kF1 + (c - 'A')));
          i += 4;
          continue;
        }
        size_t j = i + 2;
        while (j < pending_.size() && static_cast<uint8_t>(pending_[j]) >= 0x20 &&
               static_cast<uint8_t>(pending_[j]) <= 0x3F)
          ++j;
        if (j == pending_.size() && j - i < kMaxSequence) {
          if (!final) break;
          Emit(27);
          ++i;
          continue;
        }
        if (j == pending_.size() || static_cast<uint8_t>(pending_[j]) < 0x40 || static_cast<uint8_t>(pending_[j]) > 0x7E) {
          // Not a sequence after all: the ESC was a key of its own.
          Emit(27);
          ++i;
          continue;
        }
        const std::string params = pending_.substr(i + 2, j - i - 2);
        const char fin = pending_[j];
        SeqKey k{};
        bool known = false;
        if (fin == '~') {
          known = TildeKey(std::atoi(params.c_str()), &k);
        } else {
          known = LetterKey(fin, &k);
        }
        if (known) EmitExtended(k.prefix, k.scan);
        i = j + 1;
        continue;
      }
      if (kind == 'O') {
        if (left == 2) {
          if (!final) break;
          Emit(27);
          ++i;
          continue;
        }
        SeqKey k{};
        if (LetterKey(pending_[i + 2], &k)) EmitExtended(k.prefix, k.scan);
        i += 3;
        continue;
      }
      Emit(27);  // Alt+key, or Esc typed before another key
      ++i;
      continue;
    }
    if (b == 0x7F) {
      Emit(8);
      ++i;
      continue;
    }
    if (b < 0x80 || !utf8_) {
      Emit(b);
      ++i;
      continue;
    }
    size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    if (left < len) {
      // The rest of the character may still come, unless a byte that
      // cannot continue it is already there.
      bool canGoOn = true;
      for (size_t k = 1; k < left; ++k)
        if ((static_cast<uint8_t>(pending_[i + k]) & 0xC0) != 0x80) canGoOn = false;
      if (canGoOn && !final) break;
      len = 1;
    }
    const std::string one = Utf8ToCp437(std::string_view(pending_).substr(i, len));
    // A malformed sequence gives one '?' per byte: take only the first.
    Emit(static_cast<uint8_t>(one.empty() ? '?' : one[0]));
    i += (one.size() == 1) ? len : 1;
  }
  pending_.erase(0, i);
}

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
    if (n <= 0) {
      decoder_.Flush();
      if (decoder_.Next(&k)) return k;
      return -1;
    }
    decoder_.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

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
