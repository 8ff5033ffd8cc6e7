// What servers built on the line code in this system (the chat server) need
// beyond the Com* calls: the descriptors behind a network line and a
// listening server, so that one thread can sleep until its caller sends
// something or a packet is queued for it (instead of polling the line), and
// the port a server listens on when the system picked it. These are linked
// in through lurvacore and are not exports of liblurva.so.
#pragma once
#include <cstdint>

#include "comm/Lurva.h"

namespace lurva {

// The socket of a line that ComGetNetConnect or ComOpenNetClient returned;
// -1 for any other kind of line.
int LineSocket(ComHandle* line);
// The listening socket of a server from ComOpenNetServer, -1 when none.
int ServerSocket(ComNetServer* server);
// The TCP port the server listens on (0 when unknown).
uint16_t ServerPort(ComNetServer* server);

}  // namespace lurva
