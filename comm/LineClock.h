// The millisecond counter and the sleep every wait of the library uses.
// Each line carries the clock it waits by: the platform's unless a test hands
// the line a fake one (whose sleep moves its time) to drive the waits without
// real time passing, across the 32-bit wrap of the counter.
#pragma once
#include <cstdint>

#include "comm/LineExport.h"
#include "platform/Clock.h"

namespace lurva {

struct LineClock {
  uint32_t (*now)();
  void (*sleep)(uint32_t ms);
};

// The platform's millisecond counter and sleep.
LURVA_LINE_API const LineClock& PlatformClock();

// The platform's clock, for the waits that belong to no line.
inline uint32_t NowMs() { return PlatformClock().now(); }
inline void SleepFor(uint32_t ms) { PlatformClock().sleep(ms); }

// Wrap-safe deadline helpers: a deadline is now + timeout.
inline bool DeadlinePassed(uint32_t now, uint32_t deadline) { return plat::MsDeadlinePassed(now, deadline); }
inline uint32_t DeadlineLeft(uint32_t now, uint32_t deadline) { return plat::MsLeft(now, deadline); }

// The deadline exports (TimeHSecSet, TimeHSecLeft, TimeHSecIsUp) on a given clock.
uint32_t TimerSet(const LineClock& clock, uint32_t ms);
uint32_t TimerLeft(const LineClock& clock, uint32_t deadline);
bool TimerIsUp(const LineClock& clock, uint32_t deadline);

}  // namespace lurva
