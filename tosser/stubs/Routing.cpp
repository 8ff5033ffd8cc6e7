// Placeholder until routing and bundling land.
#include "tosser/Routing.h"
int OutboundRoute() { return 0; }
