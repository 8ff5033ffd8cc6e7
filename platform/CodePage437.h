// Stored text is in code page 437. Terminals whose locale is UTF-8 are
// given UTF-8 (box drawing and shades included), and what is typed on them
// is taken back to code page 437.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plat {

// The Unicode character of a code page 437 byte. Bytes below 0x80 are ASCII
// and stay themselves, control characters included (CR, LF, ESC and BEL
// must keep working on the terminal). Example: 0xC4 -> U+2500 '─'.
char32_t Cp437ToUnicode(uint8_t byte);
// The code page 437 byte of a character, or nothing when it has none.
std::optional<uint8_t> UnicodeToCp437(char32_t ch);

// "\xC9\xCD\xBB" -> "╔═╗" (as UTF-8).
std::string Cp437ToUtf8(std::string_view text);
// UTF-8 back to code page 437; a character without a code page 437 form, and
// every byte of a malformed sequence, becomes '?'.
std::string Utf8ToCp437(std::string_view text);

// True when the locale of the environment (LC_ALL, else LC_CTYPE, else
// LANG) names UTF-8, as terminals today mostly do.
bool LocaleIsUtf8();

}  // namespace plat
