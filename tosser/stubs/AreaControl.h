// Area control: requests of linked nodes to the area manager, and the
// creation of new echo areas (also for echomail of an area this system
// does not carry yet, when the configuration allows the sending node).
#pragma once
#include <string>
#include <string_view>

#include "tosser/ftn/Address.h"
#include "msgbase/MsgHeader.h"

namespace tosser::stubs {
using namespace tosser::ftn;
using namespace msgbase;

// Handles one netmail request to the area manager. 0 done, -1 access
// refused, -2 out of memory.
int AreaControlRequest(MsgHeader& header, std::string_view text);

// Creates the echo area `tag` with the requesting node linked. 0, or 1
// when it was not created.
int AreaCreate(const std::string& tag, const NodeEntry* node);

}  // namespace tosser::stubs
