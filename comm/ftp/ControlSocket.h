// The socket under the control connection. Its writes are bounded: a client
// that stops reading its replies holds the session for at most the stall
// limit, after which the line counts as lost and the session ends.
#pragma once
#include <cstdint>

#include "comm/SocketConnection.h"

namespace welkaftp {

class ControlSocket : public lurva::SocketConnection {
 public:
  static constexpr int kSendBuffer = 65536;
  ControlSocket(int socketFd, uint32_t stallLimitMs);
  [[nodiscard]] uint32_t TxBlock(const void* data, uint32_t length, uint32_t* written) override;

 private:
  uint32_t stallLimitMs_;
  bool stalled_ = false;
  uint32_t stalledSince_ = 0;
};

}  // namespace welkaftp
