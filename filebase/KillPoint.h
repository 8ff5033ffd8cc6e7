// The file base programs' kill points (platform/KillPoint.h), armed by
// FILEBASE_KILL_AT: the library and the program that loads it count the
// same steps.
#pragma once
#include "platform/KillPoint.h"

namespace filebase {

inline void KillPoint() { plat::KillPoint("FILEBASE_KILL_AT"); }

}  // namespace filebase
