// The packing key: the packer carries a key text and a 96-byte block
// enciphered under it; the block deciphered is the key the script bodies
// are enciphered with. The pair is a setting: the environment variable
// TRASKO_KEY may name a key file that replaces the built-in pair, so a site
// can use a key of its own (the BBS's script reader must use the same).
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trasko {

inline constexpr size_t kKeyBlockSize = 96;

struct PackKeySetting {
  std::string keyText;                         // no NUL, no line end
  std::array<uint8_t, kKeyBlockSize> block{};  // enciphered packing key
};

// The built-in pair, in force when TRASKO_KEY is not set.
PackKeySetting DefaultPackKey();

// Parses a key file's text: the first line the key text (not empty), the
// second line the block as 192 hexadecimal digits; CR LF or LF line ends;
// what follows the second line is not read. Nothing, with a reason in
// `error`, when the text does not have that form.
std::optional<PackKeySetting> ParsePackKey(std::string_view text, std::string& error);

// Reads a key file. The file must be a regular file (not a link, device or
// folder) that only its owner may access (no group or other permission
// bits: 0600 or 0400); anything else is refused with a reason in `error`.
std::optional<PackKeySetting> ReadPackKeyFile(const std::string& path, std::string& error);

// Deciphers the block under the key text. The packing key is the
// deciphered block taken as text: the bytes up to its first NUL, or all 96
// when it holds none. An empty packing key is refused.
std::optional<std::string> DerivePackingKey(const PackKeySetting& setting, std::string& error);

// The packing key of the setting in force: the file TRASKO_KEY names when
// the variable is set (an empty value is refused rather than taken as
// unset), else the built-in pair.
std::optional<std::string> PackingKeyInForce(std::string& error);

}  // namespace trasko
