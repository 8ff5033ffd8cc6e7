// CRC and millisecond deadline exports, on the project's one CRC table.
#include <cstring>

#include "comm/LineClock.h"
#include "comm/Lurva.h"
#include "platform/Crc.h"

namespace lurva {

// The deadline is now + ms modulo 2^32: now 0xFFFFFFF0 with ms 32 gives 0x10, which the wrap-safe
// helpers still read as 32 ms ahead.
uint32_t TimerSet(const LineClock& clock, uint32_t ms) { return clock.now() + ms; }
uint32_t TimerLeft(const LineClock& clock, uint32_t deadline) { return DeadlineLeft(clock.now(), deadline); }
bool TimerIsUp(const LineClock& clock, uint32_t deadline) { return DeadlinePassed(clock.now(), deadline); }

}  // namespace lurva

using namespace lurva;

extern "C" {

uint32_t Crc16Blk(const void* data, uint32_t length) {
  // A null pointer gives 0, which is also the seed, so it equals the CRC of an empty block.
  if (!data) return 0;
  return plat::Crc16Update(0, data, length);
}

uint32_t Crc16Str(const char* text, uint32_t exact) {
  if (!text) return 0;
  uint16_t crc = 0;
  for (const char* p = text; *p; ++p) {
    uint8_t b = static_cast<uint8_t>(*p);
    // When exact is 0, ASCII a to z are folded to upper case before hashing, so "abc" and "ABC"
    // give the same CRC. The loop stops at the first NUL.
    if (!exact && b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 32);
    crc = plat::Crc16Byte(crc, b);
  }
  return crc;
}

uint32_t Crc32Blk(const void* data, uint32_t length) {
  // A null pointer returns the 0xFFFFFFFF seed, the same value an empty block starts from.
  if (!data) return 0xFFFFFFFFu;
  return plat::Crc32Update(0xFFFFFFFFu, data, length);
}

uint32_t Crc32Str(const char* text, uint32_t exact) {
  if (!text) return 0xFFFFFFFFu;
  const size_t n = std::strlen(text);
  return exact ? plat::Crc32Update(0xFFFFFFFFu, text, n) : plat::Crc32UpdateUpper(0xFFFFFFFFu, text, n);
}

// These wrappers run on the platform clock, and their arguments and results are milliseconds.
uint32_t TimeHSecSet(uint32_t ms) { return TimerSet(PlatformClock(), ms); }

uint32_t TimeHSecLeft(uint32_t deadline) { return TimerLeft(PlatformClock(), deadline); }

int TimeHSecIsUp(uint32_t deadline) { return TimerIsUp(PlatformClock(), deadline) ? 1 : 0; }

}  // extern "C"
