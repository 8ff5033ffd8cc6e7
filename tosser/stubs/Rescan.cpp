// Placeholder until the rescan lands.
#include "tosser/stubs/Rescan.h"
void AreaRescan(EchoArea*, const NodeEntry&, int) {}
