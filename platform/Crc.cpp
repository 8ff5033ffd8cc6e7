/*
 * Builds the CRC-32 and CRC-16 lookup tables at compile time and computes both checksums. For
 * inputs of 64 bytes or more, CRC-32 first folds all whole 16-byte blocks with carry-less
 * multiplies where the processor has them. It then slices the remaining 16-byte blocks through
 * sixteen tables and finishes one byte at a time. Each stage continues from the running value the
 * previous one left.
 */
#include "platform/Crc.h"

#include "platform/TextCase.h"
#include <immintrin.h>

#include <array>
#include <cstring>

namespace plat {
namespace {

struct Crc32Tables {
  uint32_t t[16][256];
  constexpr Crc32Tables() : t{} {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Eight shifts per byte, xoring the polynomial when the low bit dropped out is 1 (reflected,
      // LSB first).
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 16; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};
constexpr Crc32Tables kCrc32{};

struct Crc16Table {
  uint16_t t[256];
  constexpr Crc16Table() : t{} {
    for (uint32_t i = 0; i < 256; ++i) {
      // MSB first: the byte enters the top of the 16-bit register, and the polynomial is xored
      // when the top bit shifts out.
      uint16_t c = static_cast<uint16_t>(i << 8);
      for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
      t[i] = c;
    }
  }
};
constexpr Crc16Table kCrc16{};

// Carry-less multiplication folding (four 128-bit lanes, then Barrett
// reduction) for processors with PCLMULQDQ: bulk CRCs of the transfer
// protocols and file checks run at memory speed. `len` is a multiple of 16
// and at least 64.
#define CRC_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

CRC_CLMUL_TARGET inline __m128i load(const uint8_t* p) {
  // An unaligned load, so callers' buffers need no 16-byte alignment.
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One folding step: x times the constants, plus the next 16 bytes.
CRC_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
  __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

CRC_CLMUL_TARGET uint32_t Crc32Folded(uint32_t crc, const uint8_t* buf, size_t len) {
  alignas(16) static const uint64_t k1k2[2] = {0x0154442bd4ull, 0x01c6e41596ull};
  alignas(16) static const uint64_t k3k4[2] = {0x01751997d0ull, 0x00ccaa009eull};
  alignas(16) static const uint64_t k5k0[2] = {0x0163cd6124ull, 0x0000000000ull};
  alignas(16) static const uint64_t poly[2] = {0x01db710641ull, 0x01f7011641ull};
  // The running CRC is xored into the first four input bytes, so a value from an earlier call
  // carries on.
  __m128i x1 = _mm_xor_si128(load(buf), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x2 = load(buf + 16), x3 = load(buf + 32), x4 = load(buf + 48);
  buf += 64;
  len -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  // Each lane folds in the block 64 bytes ahead of it, so four independent multiply chains
  // overlap.
  while (len >= 64) {
    x1 = fold(x1, k, load(buf));
    x2 = fold(x2, k, load(buf + 16));
    x3 = fold(x3, k, load(buf + 32));
    x4 = fold(x4, k, load(buf + 48));
    buf += 64;
    len -= 64;
  }
  // The four lanes merge into one, then any 16-byte blocks left below 64 fold in one at a time;
  // for 96 bytes, one such block.
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = fold(x1, k, x2);
  x1 = fold(x1, k, x3);
  x1 = fold(x1, k, x4);
  while (len >= 16) {
    x1 = fold(x1, k, load(buf));
    buf += 16;
    len -= 16;
  }
  // 128 bits down to 64, then Barrett reduction to 32.
  const __m128i mask32 = _mm_setr_epi32(-1, 0, -1, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask32), k, 0x00), x2);
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_and_si128(x1, mask32);
  x2 = _mm_clmulepi64_si128(x2, k, 0x10);
  x2 = _mm_and_si128(x2, mask32);
  x2 = _mm_clmulepi64_si128(x2, k, 0x00);
  x1 = _mm_xor_si128(x1, x2);
  // After the reduction the CRC sits in the second 32-bit lane.
  return static_cast<uint32_t>(_mm_extract_epi32(x1, 1));
}

// Tested once at start-up; without both features, Crc32Update uses the tables only.
const bool kHaveClmul = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");

}  // namespace

uint32_t Crc32Byte(uint32_t crc, uint8_t b) { return (crc >> 8) ^ kCrc32.t[0][(crc ^ b) & 0xFF]; }

uint32_t Crc32Update(uint32_t crc, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  // The length test keeps the folding routine's 64-byte minimum; len 100 folds 96 bytes and leaves
  // 4 for the byte loop.
  if (kHaveClmul && len >= 64) {
    const size_t bulk = len & ~static_cast<size_t>(15);
    crc = Crc32Folded(crc, p, bulk);
    p += bulk;
    len -= bulk;
  }
  const auto& t = kCrc32.t;
  while (len >= 16) {
    uint32_t w0, w1, w2, w3;
    std::memcpy(&w0, p, 4);
    std::memcpy(&w1, p + 4, 4);
    std::memcpy(&w2, p + 8, 4);
    std::memcpy(&w3, p + 12, 4);
    // memcpy reads little-endian on this x86 target, so w0's low byte is the first input byte; the
    // byte farthest from the end uses t[15].
    w0 ^= crc;
    crc = t[15][w0 & 0xFF] ^ t[14][(w0 >> 8) & 0xFF] ^ t[13][(w0 >> 16) & 0xFF] ^ t[12][w0 >> 24] ^
          t[11][w1 & 0xFF] ^ t[10][(w1 >> 8) & 0xFF] ^ t[9][(w1 >> 16) & 0xFF] ^ t[8][w1 >> 24] ^
          t[7][w2 & 0xFF] ^ t[6][(w2 >> 8) & 0xFF] ^ t[5][(w2 >> 16) & 0xFF] ^ t[4][w2 >> 24] ^
          t[3][w3 & 0xFF] ^ t[2][(w3 >> 8) & 0xFF] ^ t[1][(w3 >> 16) & 0xFF] ^ t[0][w3 >> 24];
    p += 16;
    len -= 16;
  }
  while (len--) crc = Crc32Byte(crc, *p++);
  return crc;
}

uint32_t Crc32UpdateUpper(uint32_t crc, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len--) crc = Crc32Byte(crc, static_cast<uint8_t>(AsciiUpper(static_cast<char>(*p++))));
  return crc;
}

uint16_t Crc16Byte(uint16_t crc, uint8_t b) {
  // The table index is the register's top byte xored with the input byte.
  return static_cast<uint16_t>((crc << 8) ^ kCrc16.t[((crc >> 8) ^ b) & 0xFF]);
}

uint16_t Crc16Update(uint16_t crc, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len--) crc = Crc16Byte(crc, *p++);
  return crc;
}

}  // namespace plat
