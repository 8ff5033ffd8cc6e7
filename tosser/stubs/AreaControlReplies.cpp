// Placeholder until area-control replies land.
#include "tosser/stubs/AreaControlReplies.h"

namespace tosser::stubs {

int AreaChangeMessagesSend() { return 0; }
int AreaFileRewrite(int) { return 0; }

}  // namespace tosser::stubs
