// Blowfish: 16 rounds, the standard initial P-array and S-boxes and the
// standard key schedule, in ECB mode with the script format's block layout.
//
// Block layout: each 8-byte block is two 32-bit halves read little-endian,
// the first four bytes the left half, the next four the right half, and
// written back the same way. Implementations that read the halves
// big-endian (the published test vectors, most libraries) give other bytes
// for the same key: swap the bytes of every 32-bit word on the way in and
// out to compare.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace hasplik {

class Blowfish {
 public:
  static constexpr size_t kSubkeys = 18;
  static constexpr size_t kBlockSize = 8;

  // The key bytes are cycled over the 72 bytes of the P-array, four bytes
  // per entry, most significant first; bytes beyond the 72nd are never
  // used. An empty key leaves the P-array as it is, which is the same
  // schedule as a key of one zero byte.
  explicit Blowfish(std::span<const uint8_t> key);

  // One block as two halves, in place.
  void EncryptBlock(uint32_t& left, uint32_t& right) const;
  void DecryptBlock(uint32_t& left, uint32_t& right) const;

  // Every whole 8-byte block of `data` in place (a short tail is left
  // alone), in the little-endian block layout above.
  void EncryptEcb(std::span<uint8_t> data) const;
  void DecryptEcb(std::span<uint8_t> data) const;

 private:
  uint32_t F(uint32_t x) const {
    return ((s_[x >> 24] + s_[256 + ((x >> 16) & 0xFF)]) ^ s_[512 + ((x >> 8) & 0xFF)]) + s_[768 + (x & 0xFF)];
  }

  template <bool kEncrypt>
  void Ecb(std::span<uint8_t> data) const;

  static const std::array<uint32_t, kSubkeys> kInitP;
  static const std::array<uint32_t, 4 * 256> kInitS;

  std::array<uint32_t, kSubkeys> p_;
  std::array<uint32_t, 4 * 256> s_;
};

}  // namespace hasplik
