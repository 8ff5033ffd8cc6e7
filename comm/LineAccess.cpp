/*
 * Hands out the OS socket descriptor or local port behind a line or server handle. Any object that
 * IsA() does not report as a TCP socket gives -1, or port 0.
 */
#include "comm/LineAccess.h"

#include "comm/SocketConnection.h"

namespace lurva {

namespace {
SocketConnection* AsSocket(void* connection) {
  auto* c = static_cast<Connection*>(connection);
  // The pointer is taken to be a Connection, and it is cast down only when IsA() says kTcpSocket.
  if (!c || c->IsA() != kTcpSocket) return nullptr;
  return static_cast<SocketConnection*>(c);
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
  return s ? static_cast<SocketServer*>(s)->LocalPort() : 0;
}

}  // namespace lurva
