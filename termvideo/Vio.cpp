/*
 * Turns a PC text-mode screen buffer into bytes for an ANSI terminal, and keeps a process-wide map
 * of devices by VIO handle. Each cell holds the attribute in its high byte and a code page 437
 * character in its low byte. The glyph and SGR tables are built once, on first use, as
 * function-local statics. Render positions the cursor, changes colour only when the attribute
 * changes, and ends with a reset; every write of a TerminalVio goes through Send under
 * writeMutex_. OpenVio prefers a registered device and otherwise wraps a writable descriptor.
 */
#include "Vio.h"

#include <fcntl.h>

#include <array>
#include <cstdio>
#include <map>

#include "platform/CodePage437.h"
#include "platform/FdIo.h"

namespace kur {
namespace {

// The pictures code page 437 shows for the control bytes 0x00-0x1F.
constexpr const char* kControlPictures[32] = {
    " ",      "\u263A", "\u263B", "\u2665", "\u2666", "\u2663", "\u2660", "\u2022",
    "\u25D8", "\u25CB", "\u25D9", "\u2642", "\u2640", "\u266A", "\u266B", "\u263C",
    "\u25BA", "\u25C4", "\u2195", "\u203C", "\u00B6", "\u00A7", "\u25AC", "\u21A8",
    "\u2191", "\u2193", "\u2192", "\u2190", "\u221F", "\u2194", "\u25B2", "\u25BC"};
constexpr const char* kHousePicture = "\u2302";  // 0x7F
// Terminals in code page 437 show the bytes from 0x80 on themselves; for the
// controls they get the nearest ASCII look-alike.
constexpr char kControlLookAlikes[] = " OO******o#oodd*><|!PS_|^v><L-^v";

// For every byte value, the exact bytes written for it in each mode: 0x00-0x1F take a picture or
// an ASCII look-alike, 0x7F a house or '^', and the rest are converted from code page 437 to UTF-8
// or sent unchanged.
struct GlyphTables {
  std::array<std::string, 256> utf8;
  std::array<std::string, 256> cp437;
  GlyphTables() {
    for (int b = 0; b < 256; ++b) {
      const auto ch = static_cast<uint8_t>(b);
      if (b < 0x20) {
        utf8[b] = kControlPictures[b];
        cp437[b] = std::string(1, kControlLookAlikes[b]);
      } else if (b == 0x7F) {
        utf8[b] = kHousePicture;
        cp437[b] = "^";
      } else {
        utf8[b] = plat::Cp437ToUtf8(std::string_view(reinterpret_cast<const char*>(&ch), 1));
        cp437[b] = std::string(1, static_cast<char>(ch));
      }
    }
  }
};

const GlyphTables& Glyphs() {
  static const GlyphTables tables;
  return tables;
}

// "\033[0;1;5;31;44m" for a PC attribute.
const std::string& SgrOf(uint8_t attr) {
  // Bit 3 adds bold (;1), bit 7 adds blink (;5), bits 0-2 pick the foreground and bits 4-6 the
  // background. For 0x1E: fg 6 maps to 3, bg 1 maps to 4, giving "\033[0;1;33;44m". The leading 0
  // resets whatever the previous attribute set.
  static const std::array<std::string, 256> table = [] {
    // Swaps bits 0 and 2: PC blue is bit 0, ANSI blue is 4.
    static constexpr int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // PC bits -> ANSI colour
    std::array<std::string, 256> t;
    for (int a = 0; a < 256; ++a) {
      std::string s = "\033[0";
      if (a & 0x08) s += ";1";
      if (a & 0x80) s += ";5";
      s += ";3" + std::to_string(kAnsiColour[a & 7]);
      s += ";4" + std::to_string(kAnsiColour[(a >> 4) & 7]);
      s += "m";
      t[a] = s;
    }
    return t;
  }();
  return table[attr];
}

void AppendCursorPos(std::string* out, int row, int col) {
  char buf[24];
  // Takes 0-based row and column and writes the 1-based form that ANSI expects.
  const int n = std::snprintf(buf, sizeof buf, "\033[%d;%dH", row + 1, col + 1);
  out->append(buf, static_cast<size_t>(n));
}

// Guards every access to Registry().
std::mutex gRegistryMutex;
std::map<uint16_t, std::shared_ptr<VioDevice>>& Registry() {
  static std::map<uint16_t, std::shared_ptr<VioDevice>> registry;
  return registry;
}

}  // namespace

std::string_view TerminalGlyph(uint8_t ch, bool utf8) { return utf8 ? Glyphs().utf8[ch] : Glyphs().cp437[ch]; }

void TerminalVio::Render(uint16_t* cells, int first, int count, bool utf8, std::string* out) {
  const auto& glyphs = utf8 ? Glyphs().utf8 : Glyphs().cp437;
  // No real attribute is -1, so the first cell always emits its SGR.
  int attr = -1;
  for (int i = first; i < first + count && i < kCells; ++i) {
    // Positions at the first cell and at each row start, so output never depends on the terminal
    // wrapping. With 80 columns, first 78 and count 4 give positions at (1,79) and (2,1) in ANSI
    // terms.
    if (i == first || i % KUR_COLUMNS == 0) AppendCursorPos(out, i / KUR_COLUMNS, i % KUR_COLUMNS);
    const uint16_t cell = LoadRelaxed(cells[i]);
    if ((cell >> 8) != attr) {
      attr = cell >> 8;
      *out += SgrOf(static_cast<uint8_t>(attr));
    }
    *out += glyphs[cell & 0xFF];
  }
  *out += "\033[0m";
}

// Runs only when this device last hid the cursor; the unknown state, -1, leaves the cursor as it
// is.
TerminalVio::~TerminalVio() {
  if (cursorVisible_ == 0) Send("\033[?25h");
}

void TerminalVio::ShowBuf(unsigned offset, unsigned length) {
  // Offset and length are in bytes, two per cell. An offset past the buffer shows nothing, and the
  // length is clamped to the end; odd values are rounded down to whole cells.
  if (offset >= BufferLength()) return;
  length = std::min(length, BufferLength() - offset);
  std::string out;
  out.reserve(length * 2 + 64);
  Render(buffer_, static_cast<int>(offset / 2), static_cast<int>(length / 2), utf8_, &out);
  Send(out);
}

void TerminalVio::SetCursorPos(int row, int col) {
  std::string out;
  AppendCursorPos(&out, row, col);
  Send(out);
}

void TerminalVio::SetCursorVisible(bool visible) {
  std::lock_guard lock(writeMutex_);
  // Starting at -1, the first call always sends. Later calls send only on a change, and the check
  // and write share one lock.
  if (cursorVisible_ == static_cast<int>(visible)) return;
  cursorVisible_ = visible;
  SendLocked(visible ? "\033[?25h" : "\033[?25l");
}

void TerminalVio::Beep() { Send("\a"); }

// One lock per device keeps each sequence whole against the other calls on this device.
void TerminalVio::Send(std::string_view bytes) {
  std::lock_guard lock(writeMutex_);
  SendLocked(bytes);
}

void TerminalVio::SendLocked(std::string_view bytes) {
  // A terminal that went away is no reason to stop the caller: the screen
  // goes on in memory.
  (void)plat::WriteAll(fd_, bytes.data(), bytes.size());
}

std::shared_ptr<VioDevice> OpenVio(uint16_t handle) {
  {
    std::lock_guard lock(gRegistryMutex);
    const auto it = Registry().find(handle);
    // A registered device is shared, not copied, and the lock is released before the descriptor is
    // probed.
    if (it != Registry().end()) return it->second;
  }
  const int flags = fcntl(handle, F_GETFL);
  // F_GETFL fails on a descriptor that is not open; a read-only descriptor cannot be shown on, so
  // both give null.
  if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) return nullptr;
  return std::make_shared<TerminalVio>(handle, plat::LocaleIsUtf8());
}

void RegisterVio(uint16_t handle, std::shared_ptr<VioDevice> device) {
  std::lock_guard lock(gRegistryMutex);
  // A null device removes the entry.
  if (device) Registry()[handle] = std::move(device);
  else Registry().erase(handle);
}

}  // namespace kur
