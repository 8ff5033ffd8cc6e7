#include "msgmaint/FaultPoint.h"

#include <csignal>
#include <cstdlib>

namespace msgmaint {

namespace {
unsigned long passed = 0;
}

void FaultPointsReset() { passed = 0; }

void FaultPoint() {
  // Read at every call, so a test may arm it in a child it forks.
  ++passed;
  const char* at = std::getenv("VMSG_KILL_AT");
  if (at && *at && std::strtoul(at, nullptr, 10) == passed) std::raise(SIGKILL);
}

}  // namespace msgmaint
