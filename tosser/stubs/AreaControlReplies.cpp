// Placeholder until area-control replies land.
#include "tosser/stubs/AreaControlReplies.h"
int AreaChangeMessagesSend() { return 0; }
int AreaFileRewrite(int) { return 0; }
