// The listening side: accepts control connections and runs one session
// thread for each. FTP() runs one of these on the caller's thread; tests and
// benchmarks run their own, on a port of the system's choosing, and stop it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <sys/socket.h>

#include "comm/SocketConnection.h"
#include "comm/ftp/LoginThrottle.h"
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
  // The cap on connections in all stays below the descriptor limit: each
  // session may hold this many descriptors (control, data, file, upload,
  // splice pipe, wake-up), and this many are left to the host.
  static constexpr int kDescriptorsPerSession = 8;
  static constexpr int kDescriptorsForHost = 64;

  Server(const FtpHostTable* table, const ServerOptions& options = {});
  ~Server();

  // Binds and listens on the port (0 here: any free port). 0 or the errno.
  uint32_t Listen(uint16_t port);
  uint16_t Port() const { return port_; }
  // The cap on connections in all, after the descriptor limit.
  int MaxConnections() const { return maxConnections_; }
  // Accepts until Stop(); with `verbose` prints the progress lines.
  void Run(bool verbose);
  // Ends the accept loop and every session, and waits for their threads.
  // Callable from any thread.
  void Stop();

 private:
  void StartSession(int fd, uint32_t address);
  // Whether a caller from `address` may have a session (counted when so);
  // else the 421 text it gets.
  const char* Admit(uint32_t address);
  void Release(uint32_t address);

  const FtpHostTable* table_;
  ServerOptions options_;
  std::unique_ptr<lurva::SocketServer> listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable sessionsDone_;
  int sessions_ = 0;
  int maxConnections_;
  struct Count {
    int sessions = 0;
  };
  std::unordered_map<uint32_t, Count> perAddress_;  // sessions running per client address
  LoginThrottle throttle_;
};

// The server's limits from the environment, over the defaults: the
// variables WELKAFTP_LOGIN_SECONDS (1-3600), WELKAFTP_PER_ADDRESS and
// WELKAFTP_CONNECTIONS (1-100000). Nothing, with `error` naming the
// variable, when one is set to anything else.
std::optional<ServerOptions> OptionsFromEnvironment(std::string& error);

}  // namespace welkaftp
