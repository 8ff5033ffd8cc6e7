// Named pipes between the programs of one installation. A pipe "\PIPE\Node1"
// is an AF_UNIX stream socket at its path in the named-object directory
// (<dir>/PIPE/NODE1). One instance: while a client is connected the server
// does not listen, so a second client is refused as busy. A lock file beside
// the socket ("<socket>.lock") is held by the live server, so that a socket
// file left behind by a dead server is told apart from a busy one and
// replaced.
#pragma once
#include <cstdint>
#include <string>

#include "comm/Connection.h"
#include "platform/UniqueFd.h"

namespace lurva {

// OS error numbers of the pipe calls.
inline constexpr uint32_t kBrokenPipe = 109;
inline constexpr uint32_t kPipeBusy = 231;
inline constexpr uint32_t kPipeNotConnected = 233;

class PipeConnection : public Connection {
 public:
  static constexpr int32_t kBufferSize = 8192;

  // Wraps an open descriptor (a FIFO or a stream socket). flags as serial.
  PipeConnection(int fd, uint8_t flags);
  ~PipeConnection() override;

  [[nodiscard]] uint32_t TxChar(uint8_t byte, uint32_t* written) override;
  [[nodiscard]] uint32_t TxBlock(const void* data, uint32_t length, uint32_t* written) override;
  uint32_t RxChar(uint8_t* byte) override;
  // Reads what is there; the wait is not used (the pipe never blocks).
  uint32_t RxBlock(void* buffer, uint32_t capacity, uint32_t* count, uint32_t waitMs) override;
  const char* GetConName() const override { return "Named Pipe"; }
  int IsA() const override { return kNamedPipe; }
  // 1 while connected and the other end has not closed, else 0.
  int IsConnected() override;
  uint32_t TxPurge() override { return 0; }
  uint32_t TxCharImm(uint8_t byte) override;
  uint32_t TxCount() override { return 0; }
  uint32_t RxPurge() override;
  uint32_t RxCount() override;
  uint32_t LastError() override { return last_; }
  int GetHandle() override { return fd_.get(); }
  uint32_t Close() override;
  uint32_t SetInherit(bool inherit);

 protected:
  PipeConnection();  // for the openers
  uint32_t Keep(uint32_t rc) { return last_ = rc; }
  void WaitForRoom(uint32_t ms) override;
  // Where the data descriptor comes from; a server accepts its waiting
  // client here. False when there is no connected descriptor.
  virtual bool Ready() { return fd_.valid(); }

  uint8_t flags_ = 1;
  plat::UniqueFd fd_;  // the connected stream (none: not connected)
  std::string name_;
  uint32_t last_ = 0;
};

// The serving end. Created listening; Connect() accepts a waiting client
// (233 when none waits yet; a client that arrives later is taken up by the
// next call that looks at the line); Disconnect() drops the client and the
// pipe stays busy until the next Connect().
class PipeServer : public PipeConnection {
 public:
  // openMode, pipeMode, the queue sizes and the time-out are those of the
  // system's pipe creation; the sizes become the socket buffers.
  PipeServer(const std::string& name, uint32_t openMode, uint32_t pipeMode, uint32_t outSize, uint32_t inSize,
             uint32_t timeoutMs);
  ~PipeServer() override;
  uint32_t Connect() override;
  uint32_t Disconnect() override;
  uint32_t Close() override;
  int GetHandle() override { return fd_ ? fd_.get() : listenFd_.get(); }
  const std::string& SocketPath() const { return path_; }

 protected:
  bool Ready() override;

 private:
  uint32_t Listen();
  plat::UniqueFd listenFd_;
  plat::UniqueFd lockFd_;
  bool listening_ = false;
  uint32_t outSize_, inSize_;
  std::string path_;
};

// The calling end: connects at once or fails (2 no such pipe, 231 busy).
class PipeClient : public PipeConnection {
 public:
  PipeClient(const std::string& name, bool notInherited);
};

}  // namespace lurva
