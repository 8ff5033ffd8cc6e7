// The listening side: accepts control connections and runs one session
// thread for each. FTP() runs one of these on the caller's thread; tests and
// benchmarks run their own, on a port of the system's choosing, and stop it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include <sys/socket.h>

#include "comm/SocketConnection.h"
#include "comm/ftp/Session.h"
#include "ftp/Welkaftp.h"

namespace welkaftp {

class Server {
 public:
  // Connections the kernel may hold for the accept loop.
  static constexpr int kListenBacklog = SOMAXCONN;
  // Out of descriptors, the accept loop waits this long (or until a session
  // ends) before it tries again.
  static constexpr int kStarvedWaitMs = 100;

  Server(const FtpHostTable* table, const ServerOptions& options = {});
  ~Server();

  // Binds and listens on the port (0 here: any free port). 0 or the errno.
  uint32_t Listen(uint16_t port);
  uint16_t Port() const { return port_; }
  // Accepts until Stop(); with `verbose` prints the progress lines.
  void Run(bool verbose);
  // Ends the accept loop and every session, and waits for their threads.
  // Callable from any thread.
  void Stop();

 private:
  void StartSession(int fd);

  const FtpHostTable* table_;
  ServerOptions options_;
  std::unique_ptr<lurva::SocketServer> listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable sessionsDone_;
  int sessions_ = 0;
};

}  // namespace welkaftp
