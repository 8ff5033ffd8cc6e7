// Placeholder until the rescan lands.
#include "tosser/stubs/Rescan.h"

namespace tosser::stubs {

void AreaRescan(EchoArea*, const NodeEntry&, int) {}

}  // namespace tosser::stubs
