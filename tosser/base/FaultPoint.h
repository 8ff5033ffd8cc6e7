// The tosser's kill points (platform/KillPoint.h), armed by TOLLMR_FAULT_AT:
// the points of every stage are counted together, from 1; with -1 each
// point writes "<kill point>" to standard error.
#pragma once
#include "platform/KillPoint.h"

namespace tosser::run {

inline void FaultPoint() { plat::KillPoint("TOLLMR_FAULT_AT"); }

}  // namespace tosser::run
