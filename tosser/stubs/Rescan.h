// Rescan of an echo area for one node.
#pragma once
#include "tosser/ftn/Address.h"
#include "tosser/config/Config.h"

namespace tosser::stubs {
using namespace tosser::ftn;
using namespace tosser::config;

// Resends the area's last `count` messages to the node.
void AreaRescan(EchoArea* area, const NodeEntry& node, int count);

}  // namespace tosser::stubs
