// Placeholder until the toss lands.
#include "tosser/InboundToss.h"
int InboundToss() { return 0; }
