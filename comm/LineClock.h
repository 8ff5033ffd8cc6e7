// The millisecond counter and the sleep every wait of the library uses.
// Tests put a fake clock here (one whose sleep moves its time) to drive the
// waits without real time passing, across the 32-bit wrap of the counter.
#pragma once
#include <cstdint>
#include "platform/Clock.h"

namespace lurva {

struct LineClock {
  uint32_t (*now)();
  void (*sleep)(uint32_t ms);
};

// The clock in force; defaults to the platform's millisecond counter.
const LineClock& Clock();
// Replaces the clock (null restores the platform's). Not for use while
// other threads wait on lines.
void SetClock(const LineClock* clock);

inline uint32_t NowMs() { return Clock().now(); }
inline void SleepFor(uint32_t ms) { Clock().sleep(ms); }

// Wrap-safe deadline helpers: a deadline is NowMs() + timeout.
inline bool DeadlinePassed(uint32_t now, uint32_t deadline) { return plat::MsDeadlinePassed(now, deadline); }
inline uint32_t DeadlineLeft(uint32_t now, uint32_t deadline) { return plat::MsLeft(now, deadline); }

}  // namespace lurva
