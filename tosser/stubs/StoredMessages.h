// Netmail stored as numbered "*.MSG" files in the MESSAGES directory, for
// TONAME ... MSG and PROG.
#pragma once
#include <cstdint>
#include <string_view>

#include "msgbase/MsgHeader.h"

namespace tosser::stubs {
using namespace msgbase;

// Writes the message as the next free "%u.MSG"; its number, or 0 when no
// file could be written.
uint32_t StoredMessageWrite(std::string_view text, const MsgHeader& header);

}  // namespace tosser::stubs
