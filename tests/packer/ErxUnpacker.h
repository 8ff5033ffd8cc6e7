// A reader of packed scripts written for the tests only, from the file
// format alone: its Blowfish is Crypto++'s (halves byte-swapped into the
// format's little-endian layout), its inflater zlib, its CRC zlib's. It
// shares no code with the packer, so a fault in the packer's cipher, deflate
// use or header cannot hide behind the same fault here.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace erxtest {

using Bytes = std::vector<uint8_t>;

struct Unpacked {
  bool ok = false;
  std::string error;                 // what was wrong, when not ok
  std::array<uint32_t, 6> header{};  // the six words as stored
  Bytes source;
};

// Checks the header, the body's length and checksum, deciphers, checks the
// deflated bytes' checksum and that the pad bytes are zero, inflates and
// checks the source length and checksum.
Unpacked UnpackErx(const Bytes& file, std::string_view packingKey);

// Blowfish ECB in the format's byte order (whole blocks only), by Crypto++.
Bytes FormatEcb(std::string_view key, const Bytes& data, bool encrypt);

// The packing key a key text and block give: the block deciphered and taken
// as text up to its first NUL.
std::string PackingKeyOf(std::string_view keyText, const Bytes& block);

// Crc32Buffer (all ones at the start, no final inversion), from zlib's crc32.
uint32_t ErxCrc(const uint8_t* data, size_t length);

}  // namespace erxtest
