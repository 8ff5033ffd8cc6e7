// TCP lines: a connected socket, a listening server and an outgoing client.
// Socket results are the Linux errno values of the failed calls. A socket
// number of -1 means none (0 is a valid descriptor here).
#pragma once
#include <cstdint>
#include <string>

#include "comm/Connection.h"
#include "comm/SocketBinding.h"

namespace lurva {

class LURVA_LINE_API SocketConnection : public Connection {
 public:
  static constexpr int32_t kBufferSize = 8192;

  SocketConnection();
  // An accepted socket: connected, closed with the object.
  SocketConnection(int socketFd, bool ownsSocket);
  ~SocketConnection() override;

  // Writes what the socket takes; "would block" is 0 with nothing written.
  [[nodiscard]] uint32_t TxChar(uint8_t byte, uint32_t* written) override;
  [[nodiscard]] uint32_t TxBlock(const void* data, uint32_t length, uint32_t* written) override;
  uint32_t RxChar(uint8_t* byte) override;
  // Waits up to waitMs for input; 0 with *count 0 when nothing came (idle
  // set); kCarrierLost when the peer closed in order; the errno of a failed
  // receive (connected cleared). Notes urgent data for Telnet.
  uint32_t RxBlock(void* buffer, uint32_t capacity, uint32_t* count, uint32_t waitMs) override;
  const char* GetConName() const override { return "TCP/IP Socket"; }
  int IsA() const override { return kTcpSocket; }
  // Looks at the socket: an orderly close or a reset ends "connected".
  int IsConnected() override;
  uint32_t TxPurge() override { return 0; }
  uint32_t TxCharImm(uint8_t byte) override;
  uint32_t TxCount() override { return 0; }
  uint32_t RxPurge() override;
  uint32_t RxCount() override;
  uint32_t LastError() override { return lastError_; }
  // Sockets are not handed out as OS handles.
  int GetHandle() override { return -1; }
  uint32_t Close() override;

  uint32_t SetNonBlocking();
  uint32_t SetOobInline();
  int Socket() const { return socket_; }
  bool UrgentSeen() const { return urgentSeen_; }
  void ClearUrgentSeen() { urgentSeen_ = false; }
  void SetUrgentSeen() { urgentSeen_ = true; }
  bool Idle() const { return idle_; }
  bool ConnectedFlag() const { return connected_; }
  // The socket calls this line makes (the C library's unless a test gave it
  // others); set before the socket is made.
  void UseSockets(const SocketApi& table) { sockets_ = &table; }

 protected:
  explicit SocketConnection(int32_t bufferSize);  // a listening socket has no buffer
  void WaitForRoom(uint32_t ms) override;
  uint32_t Fail(int err) { return lastError_ = static_cast<uint32_t>(err); }
  const SocketApi& Sockets() const { return *sockets_; }

  friend class TelnetConnection;

  int socket_ = -1;
  uint32_t lastError_ = 0;
  bool urgentSeen_ = false;     // a read found the stream at the urgent mark
  bool urgentPending_ = false;  // the socket reported urgent data
  bool connected_ = false;
  bool idle_ = false;           // the last wait found nothing to read
  bool ownsSocket_ = false;
  uint16_t port_ = 0;
  const SocketApi* sockets_ = &LibcSockets();
};

// Listens on a port of every local address (0: the system picks one).
class LURVA_LINE_API SocketServer : public SocketConnection {
 public:
  explicit SocketServer(uint16_t port);
  // Binds and listens (backlog 10). 0 or the errno.
  uint32_t Connect() override;
  uint32_t Disconnect() override { return 0; }
  // A waiting caller as a new connection, or null when none waits.
  SocketConnection* Accept();
  // The port actually listened on.
  uint16_t LocalPort() const;
};

// Connects to a host name or dotted address.
class LURVA_LINE_API SocketClient : public SocketConnection {
 public:
  SocketClient(const char* host, uint16_t port);
  // 0; 1 when the host name cannot be resolved; else the errno.
  uint32_t ConnectToHost();

 private:
  std::string host_;
};

}  // namespace lurva
