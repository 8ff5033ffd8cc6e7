#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "platform/Crc.h"

namespace {

// zlib is the reference for the reflected CRC-32: its crc32() is our update
// started at all ones and inverted at the end. Every length up to a few
// folding blocks, at every alignment, with several running values, so the
// bulk path, its tail and the table path all meet their edges.
TEST(Crc32, MatchesZlibAtEveryLengthAndAlignment) {
  std::mt19937 rng(1234);
  std::vector<uint8_t> buf(600);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t len = 0; len + offset <= 300; ++len) {
      const uint8_t* p = buf.data() + offset;
      const uLong want = crc32(0, p, static_cast<uInt>(len));
      EXPECT_EQ(~plat::Crc32Update(0xFFFFFFFFu, p, len), static_cast<uint32_t>(want)) << offset << "+" << len;
      // Split anywhere: the running value carries over.
      const size_t cut = len / 3;
      uint32_t running = plat::Crc32Update(0xFFFFFFFFu, p, cut);
      running = plat::Crc32Update(running, p + cut, len - cut);
      EXPECT_EQ(~running, static_cast<uint32_t>(want));
    }
  }
  std::vector<uint8_t> big(1 << 20);
  for (auto& b : big) b = static_cast<uint8_t>(rng());
  EXPECT_EQ(~plat::Crc32Update(0xFFFFFFFFu, big.data(), big.size()),
            static_cast<uint32_t>(crc32(0, big.data(), static_cast<uInt>(big.size()))));
}

TEST(Crc32, KnownValuesAndUpperCasedForm) {
  EXPECT_EQ(~plat::Crc32Update(0xFFFFFFFFu, "123456789"), 0xCBF43926u);
  EXPECT_EQ(plat::Crc32Update(0, "", 0), 0u);
  // The upper-cased form is the plain CRC of the upper-cased text.
  EXPECT_EQ(plat::Crc32UpdateUpper(0xFFFFFFFFu, "Joe Sysop {x}", 13),
            plat::Crc32Update(0xFFFFFFFFu, "JOE SYSOP {X}", 13));
  uint32_t bytewise = 0xFFFFFFFFu;
  for (char c : std::string("123456789")) bytewise = plat::Crc32Byte(bytewise, static_cast<uint8_t>(c));
  EXPECT_EQ(~bytewise, 0xCBF43926u);
}

TEST(Crc16, XmodemCheckValue) {
  EXPECT_EQ(plat::Crc16Update(0, "123456789", 9), 0x31C3);
  uint16_t bytewise = 0;
  for (char c : std::string("123456789")) bytewise = plat::Crc16Byte(bytewise, static_cast<uint8_t>(c));
  EXPECT_EQ(bytewise, 0x31C3);
  // Appending the CRC big-endian gives a zero remainder, as the receivers check it.
  const uint8_t block[] = {'A', 'B', 'C', 0, 0};
  uint16_t crc = plat::Crc16Update(0, block, 3);
  const uint8_t withCrc[] = {'A', 'B', 'C', static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  EXPECT_EQ(plat::Crc16Update(0, withCrc, 5), 0);
}

}  // namespace
