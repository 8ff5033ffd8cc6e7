/*
 * Reaches under the lurva connection objects for the TCP socket of a line or a listening server,
 * and that server's local port; anything that is not a TCP socket connection gives -1 or 0.
 */
#include "chat/ombrel/LurvaLine.h"

#include "comm/SocketConnection.h"

namespace ombrel {

namespace {
lurva::SocketConnection* AsSocket(void* connection) {
  auto* c = static_cast<lurva::Connection*>(connection);
  if (!c || c->IsA() != lurva::kTcpSocket) return nullptr;
  return static_cast<lurva::SocketConnection*>(c);
}
}  // namespace

int LineSocket(ComHandle* line) {
  auto* s = line ? AsSocket(line->connection) : nullptr;
  return s ? s->Socket() : -1;
}

int ServerSocket(ComNetServer* server) {
  auto* s = AsSocket(server);
  return s ? s->Socket() : -1;
}

uint16_t ServerPort(ComNetServer* server) {
  auto* s = AsSocket(server);
  return s ? static_cast<lurva::SocketServer*>(s)->LocalPort() : 0;
}

}  // namespace ombrel
