// Rescan of an echo area for one node.
#pragma once
#include "tosser/Address.h"
#include "tosser/Config.h"

// Resends the area's last `count` messages to the node.
void AreaRescan(EchoArea* area, const NodeEntry& node, int count);
