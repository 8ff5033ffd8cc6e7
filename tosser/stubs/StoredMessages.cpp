// Placeholder until stored messages land: nothing is written, so the toss
// imports such netmail instead.
#include "tosser/stubs/StoredMessages.h"

namespace tosser::stubs {

uint32_t StoredMessageWrite(std::string_view, const MsgHeader&) { return 0; }

}  // namespace tosser::stubs
