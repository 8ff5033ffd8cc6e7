// The packed script file (".erx") that the BBS's script reader unpacks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/Crc.h"

namespace trasko {

// The first 24 bytes of a ".erx" file, six little-endian words:
//    0 u32 1 (the format's mark)
//    4 u32 Crc32Buffer of the source bytes
//    8 u32 Crc32Buffer of the enciphered body
//   12 u32 Crc32Buffer of the deflated bytes
//   16 u32 number of source bytes
//   20 u32 number of deflated bytes
// The body follows up to the end of the file: the raw deflate data
// enciphered in 8-byte blocks, its length the deflated length raised to the
// next multiple of 8. A 100-byte source that deflates to 61 bytes makes a
// 64-byte body and an 88-byte file.
#pragma pack(push, 1)
struct ErxHeader {
  uint32_t mark;
  uint32_t sourceCrc;
  uint32_t bodyCrc;
  uint32_t deflatedCrc;
  uint32_t sourceLength;
  uint32_t deflatedLength;
};
#pragma pack(pop)
static_assert(sizeof(ErxHeader) == 24);
static_assert(offsetof(ErxHeader, bodyCrc) == 8 && offsetof(ErxHeader, sourceLength) == 16);

inline constexpr uint32_t kErxMark = 1;
inline constexpr size_t kErxHeaderSize = sizeof(ErxHeader);

// Writes the header in its stored byte order into out[0..23].
void EncodeErxHeader(const ErxHeader& header, std::span<uint8_t, kErxHeaderSize> out);

// The header's checksum: CRC-32 on the system's one table, started at all
// ones and not inverted at the end (no bytes give 0xFFFFFFFF).
inline uint32_t Crc32Buffer(const void* data, size_t length) {
  return plat::Crc32Update(0xFFFFFFFFu, data, length);
}

}  // namespace trasko
