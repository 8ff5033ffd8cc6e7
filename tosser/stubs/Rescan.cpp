// Placeholder until the rescan lands.
#include "tosser/Rescan.h"
void AreaRescan(EchoArea*, const NodeEntry&, int) {}
