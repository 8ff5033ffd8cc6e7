// Placeholder until area control lands: requests are only stored, and no
// area is created.
#include "tosser/stubs/AreaControl.h"

namespace tosser::stubs {

int AreaControlRequest(MsgHeader&, std::string_view) { return 0; }
int AreaCreate(const std::string&, const NodeEntry*) { return 1; }

}  // namespace tosser::stubs
