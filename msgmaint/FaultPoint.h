// The message base utility's kill points (platform/KillPoint.h): every step
// of a board's rewrite that changes what is on disk calls FaultPoint, armed
// by VMSG_KILL_AT. The tests run a pack killed at each point in turn and
// look at what the next run makes of the board.
#pragma once
#include "platform/KillPoint.h"

namespace msgmaint {

inline void FaultPoint() { plat::KillPoint("VMSG_KILL_AT"); }
// Counts from the start again (a test that forks a child to kill).
inline void FaultPointsReset() { plat::KillPointsReset(); }

}  // namespace msgmaint
