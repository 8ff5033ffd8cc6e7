#include "comm/ftp/ControlSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include "comm/LineClock.h"

namespace welkaftp {

ControlSocket::ControlSocket(int socketFd, uint32_t stallLimitMs)
    : SocketConnection(socketFd, true), stallLimitMs_(stallLimitMs) {
  // Replies are short: a small send buffer is plenty, and a client that
  // stops reading is found out after little has piled up for it.
  const int size = kSendBuffer;
  setsockopt(socketFd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Each reply goes out whole when it is written: held back behind the
  // client's delayed acknowledgement of the one before, a 226 after a 150
  // would wait some 40 ms for nothing.
  const int on = 1;
  setsockopt(socketFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

uint32_t ControlSocket::TxBlock(const void* data, uint32_t length, uint32_t* written) {
  const uint32_t rc = SocketConnection::TxBlock(data, length, written);
  if (rc != 0 || *written > 0 || length == 0) {
    stalled_ = false;
    return rc;
  }
  const uint32_t now = lurva::NowMs();
  if (!stalled_) {
    stalled_ = true;
    stalledSince_ = now;
  } else if (now - stalledSince_ >= stallLimitMs_) {
    connected_ = false;
    return Fail(ETIMEDOUT);
  }
  return 0;
}

}  // namespace welkaftp
