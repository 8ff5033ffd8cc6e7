// CRC and deadline exports against known values, zlib and a fake clock.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "CommTestSupport.h"
#include "comm/Lurva.h"

using commtest::FakeClock;
using lurva::TimerIsUp;
using lurva::TimerLeft;
using lurva::TimerSet;

TEST(Crc, KnownValues) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc16Blk(check.data(), 9), 0x31C3u);        // CRC-16/XMODEM check value
  // Crc32Blk skips the final inversion, so it yields the complement of the standard CRC-32 check
  // value.
  EXPECT_EQ(Crc32Blk(check.data(), 9), ~0xCBF43926u);   // the standard check, not inverted
  EXPECT_EQ(Crc16Blk("", 0), 0u);
  // An empty block yields the untouched initial register for each CRC.
  EXPECT_EQ(Crc32Blk("", 0), 0xFFFFFFFFu);
  EXPECT_EQ(Crc16Str("123456789", 1), 0x31C3u);
  EXPECT_EQ(Crc32Str("123456789", 1), ~0xCBF43926u);
  // Case folding applies to a..z only.
  EXPECT_EQ(Crc16Str("abc", 0), Crc16Blk("ABC", 3));
  // A second argument of 1 keeps case, while 0 folds a..z to upper case before hashing.
  EXPECT_NE(Crc16Str("abc", 1), Crc16Blk("ABC", 3));
  EXPECT_EQ(Crc32Str("John Doe", 0), Crc32Blk("JOHN DOE", 8));
  // Bytes above 0x7F pass through folding unchanged, and only the z is changed.
  EXPECT_EQ(Crc32Str("\x81\xe4z", 0), Crc32Blk("\x81\xe4Z", 3));
}

TEST(Crc, Crc32MatchesZlibOnRandomBlocks) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 50; ++round) {
    std::vector<unsigned char> data(rng() % 5000);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    const uint32_t ours = Crc32Blk(data.data(), static_cast<uint32_t>(data.size()));
    const auto theirs = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    // The relation to zlib holds for every length, including zero.
    ASSERT_EQ(ours, ~theirs) << "length " << data.size();
  }
}

TEST(Deadlines, AcrossTheCounterWrap) {
  struct Case {
    uint32_t start;
    uint32_t ms;
  };
  // The cases start just before zero, at the top value, just before the signed midpoint, and at
  // zero, with small durations.
  for (const Case c : {Case{0xFFFFFF00u, 0x200u}, Case{0xFFFFFFFFu, 1u}, Case{0x7FFFFFF0u, 0x20u}, Case{0, 50}}) {
    SCOPED_TRACE(c.start);
    FakeClock clock(c.start);
    const uint32_t d = TimerSet(clock.Line(), c.ms);
    const lurva::LineClock& t = clock.Line();
    // The deadline is plain modular addition, for example 0xFFFFFF00 + 0x200 gives 0x100.
    EXPECT_EQ(d, c.start + c.ms);
    EXPECT_FALSE(TimerIsUp(t, d));
    EXPECT_EQ(TimerLeft(t, d), c.ms);
    // One millisecond short of the deadline, the timer is still running.
    FakeClock::now += c.ms - 1;
    EXPECT_FALSE(TimerIsUp(t, d));
    EXPECT_EQ(TimerLeft(t, d), 1u);
    FakeClock::now += 1;
    EXPECT_TRUE(TimerIsUp(t, d));
    EXPECT_EQ(TimerLeft(t, d), 0u);
    // The timer stays up with nothing left well after expiry, and does not read the wrapped
    // difference as a new wait.
    FakeClock::now += 1000;  // long passed
    EXPECT_TRUE(TimerIsUp(t, d));
    EXPECT_EQ(TimerLeft(t, d), 0u);
  }
  FakeClock clock(12345);
  EXPECT_TRUE(TimerIsUp(clock.Line(), TimerSet(clock.Line(), 0)));
  // The exports go by the platform's clock.
  const uint32_t d = TimeHSecSet(60000);
  EXPECT_EQ(TimeHSecIsUp(d), 0);
  EXPECT_GT(TimeHSecLeft(d), 0u);
  EXPECT_EQ(TimeHSecIsUp(TimeHSecSet(0)), 1);
}
