// Placeholder until the dupe rings land.
#include "tosser/DupeRing.h"
void DupeCacheStart() {}
void DupeCacheEnd() {}
