/*
 * Converts between code page 437 and Unicode. Bytes below 0x80 pass through unchanged, and the
 * upper half goes through a 128-entry table. The reverse look-up binary-searches a sorted copy of
 * that table, built on first use. UTF-8 is encoded and decoded by hand, with malformed input
 * turned into '?'.
 */
#include "platform/CodePage437.h"
#include "platform/TextCase.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

namespace plat {

namespace {

// Indexed by byte minus 0x80; Reverse() is derived from it, so changing an entry changes both
// directions.
constexpr std::array<char16_t, 128> kHigh = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// The reverse table, sorted by character, built once.
const std::array<std::pair<char16_t, uint8_t>, 128>& Reverse() {
  // A function-local static is built once, on the first call, even with threads racing for it;
  // sorting by character is what lets lower_bound search it.
  static const auto table = [] {
    std::array<std::pair<char16_t, uint8_t>, 128> t{};
    for (size_t i = 0; i < 128; ++i) t[i] = {kHigh[i], static_cast<uint8_t>(0x80 + i)};
    std::sort(t.begin(), t.end());
    return t;
  }();
  return table;
}

void AppendUtf8(std::string& out, char32_t c) {
  // Only the one- to three-byte forms exist here: every value Cp437ToUnicode returns fits in 16
  // bits.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool NamesUtf8(const char* v) {
  if (!v) return false;
  // A case-blind substring test, so "en_US.UTF-8" and "C.utf8" both count.
  const std::string s = AsciiLower(v);
  return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
}

}  // namespace

char32_t Cp437ToUnicode(uint8_t byte) { return byte < 0x80 ? byte : kHigh[byte - 0x80]; }

std::optional<uint8_t> UnicodeToCp437(char32_t ch) {
  if (ch < 0x80) return static_cast<uint8_t>(ch);
  // Nothing above 0xFFFF can be in a char16_t table, and the cast below would otherwise truncate
  // it onto a wrong entry.
  if (ch > 0xFFFF) return std::nullopt;
  const auto& t = Reverse();
  // Searching for (ch, 0) lands on the first pair with that character, if there is one.
  const auto it = std::lower_bound(t.begin(), t.end(), std::make_pair(static_cast<char16_t>(ch), uint8_t{0}));
  if (it == t.end() || it->first != ch) return std::nullopt;
  return it->second;
}

std::string Cp437ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (const char c : text) AppendUtf8(out, Cp437ToUnicode(static_cast<uint8_t>(c)));
  return out;
}

std::string Utf8ToCp437(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<uint8_t>(text[i]);
    // len stays 0 for a stray continuation byte or a lead byte of 0xF8 and up, so the check below
    // fails.
    size_t len = 0;
    char32_t ch = 0;
    if (b < 0x80) {
      len = 1;
      ch = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      ch = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      ch = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      ch = b & 0x07;
    }
    bool ok = len > 0 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cb = static_cast<uint8_t>(text[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      ch = (ch << 6) | (cb & 0x3F);
    }
    // Overlong forms and surrogates are malformed, not other spellings.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by len: C0 80 decodes to 0, below the two-byte minimum 0x80, and is
    // rejected.
    if (ok && (ch < kMin[len] || ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF))) ok = false;
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    const auto mapped = UnicodeToCp437(ch);
    // A valid character without a code page 437 form, every four-byte one included, also becomes
    // '?' but consumes its whole sequence.
    out += mapped ? static_cast<char>(*mapped) : '?';
    i += len;
  }
  return out;
}

bool LocaleIsUtf8() {
  // The first set, non-empty variable decides: LC_ALL=C hides a UTF-8 LANG, and an empty LC_ALL is
  // skipped.
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return NamesUtf8(v);
  }
  return false;
}

}  // namespace plat
