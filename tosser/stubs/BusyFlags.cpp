// Placeholder until the busy flags and the paused-node list land.
#include "tosser/BusyFlags.h"
void BusyFlagsClear() {}
