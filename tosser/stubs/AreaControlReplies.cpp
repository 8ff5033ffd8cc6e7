// Placeholder until area-control replies land.
#include "tosser/AreaControlReplies.h"
int AreaChangeMessagesSend() { return 0; }
int AreaFileRewrite(int) { return 0; }
