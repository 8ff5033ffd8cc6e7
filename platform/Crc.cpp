#include "platform/Crc.h"

#include <array>
#include <cstring>

namespace plat {
namespace {

struct Crc32Tables {
  uint32_t t[8][256];
  constexpr Crc32Tables() : t{} {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};
constexpr Crc32Tables kCrc32{};

struct Crc16Table {
  uint16_t t[256];
  constexpr Crc16Table() : t{} {
    for (uint32_t i = 0; i < 256; ++i) {
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
      t[i] = c;
    }
  }
};
constexpr Crc16Table kCrc16{};

inline uint8_t Upper(uint8_t b) { return (b >= 'a' && b <= 'z') ? static_cast<uint8_t>(b - 32) : b; }

}  // namespace

uint32_t Crc32Byte(uint32_t crc, uint8_t b) { return (crc >> 8) ^ kCrc32.t[0][(crc ^ b) & 0xFF]; }

uint32_t Crc32Update(uint32_t crc, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len >= 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = kCrc32.t[7][lo & 0xFF] ^ kCrc32.t[6][(lo >> 8) & 0xFF] ^ kCrc32.t[5][(lo >> 16) & 0xFF] ^
          kCrc32.t[4][lo >> 24] ^ kCrc32.t[3][hi & 0xFF] ^ kCrc32.t[2][(hi >> 8) & 0xFF] ^
          kCrc32.t[1][(hi >> 16) & 0xFF] ^ kCrc32.t[0][hi >> 24];
    p += 8;
    len -= 8;
  }
  while (len--) crc = Crc32Byte(crc, *p++);
  return crc;
}

uint32_t Crc32UpdateUpper(uint32_t crc, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len--) crc = Crc32Byte(crc, Upper(*p++));
  return crc;
}

uint16_t Crc16Byte(uint16_t crc, uint8_t b) {
  return static_cast<uint16_t>((crc << 8) ^ kCrc16.t[((crc >> 8) ^ b) & 0xFF]);
}

uint16_t Crc16Update(uint16_t crc, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len--) crc = Crc16Byte(crc, *p++);
  return crc;
}

}  // namespace plat
