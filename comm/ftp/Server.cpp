#include "comm/ftp/Server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "comm/SocketBinding.h"
#include "platform/FileLock.h"
#include "platform/NamedSem.h"
#include "platform/UniqueFd.h"

namespace welkaftp {

Server::Server(const FtpHostTable* table, const ServerOptions& options) : table_(table), options_(options) {}

Server::~Server() { Stop(); }

uint32_t Server::Listen(uint16_t port) {
  if (!lurva::ProcessSockets().TcpAvailable()) return EAFNOSUPPORT;
  listener_ = std::make_unique<lurva::SocketServer>(port);
  const uint32_t rc = listener_->Connect();
  if (rc != 0) return rc;
  // A burst of callers must find room in the queue of connections not yet
  // accepted: one that overflows it hangs in its handshake for a minute and
  // ends in a reset. Listening again only widens the queue.
  listen(listener_->Socket(), kListenBacklog);
  listener_->SetNonBlocking();
  port_ = listener_->LocalPort();
  return 0;
}

void Server::Run(bool verbose) {
  if (!listener_) return;
  if (verbose) std::fputs("Polling for Connection\n\r", stderr);
  bool starved = false;  // out of descriptors (or memory) since the last accept
  while (!stopping_.load()) {
    if (verbose && !starved) std::fputs("Calling Accept\n\r", stderr);
    pollfd p{listener_->Socket(), POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) continue;
    const int fd = accept4(listener_->Socket(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (starved && verbose) std::fputs("Accepting again\n\r", stderr);
      starved = false;
      StartSession(fd);
      continue;
    }
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The caller waits in the queue until a session ends and gives back
      // its descriptors; trying again at once would only spin.
      if (!starved && verbose) {
        std::fprintf(stderr, "Cannot accept: %s; waiting for sessions to end\n\r", std::strerror(errno));
      }
      starved = true;
      std::unique_lock<std::mutex> lock(mutex_);
      sessionsDone_.wait_for(lock, std::chrono::milliseconds(kStarvedWaitMs));
    }
  }
}

void Server::StartSession(int fd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++sessions_;
  }
  const ServerContext context{table_, &options_, &stopping_, port_};
  try {
    std::thread([this, fd, context] {
      BlockPipeSignal();
      {
        FtpSession session(fd, context);
        session.Serve();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      --sessions_;
      sessionsDone_.notify_all();  // Stop, and an accept loop out of descriptors
    }).detach();
  } catch (const std::system_error&) {
    plat::UniqueFd drop(fd);  // no thread to be had: the caller is turned away
    std::lock_guard<std::mutex> lock(mutex_);
    --sessions_;
    sessionsDone_.notify_all();
  }
}

void Server::Stop() {
  stopping_.store(true);
  std::unique_lock<std::mutex> lock(mutex_);
  sessionsDone_.wait(lock, [this] { return sessions_ == 0; });
}

}  // namespace welkaftp

// One installation's FTP server runs in one process at a time.
static bool TakeServerLock(plat::UniqueFd& lock) {
  const auto path = plat::IpcPath("WELKAFTP.LOCK");
  if (!path) return false;
  lock.reset(plat::OpenFile(*path, O_RDWR | O_CREAT, 0600));
  return lock && plat::LockRange(lock.get(), 0, 1, plat::LockKind::Exclusive, 0) == plat::kNoError;
}

namespace {

int Serve(uint16_t port, const FtpHostTable* table, void (*listening)(uint16_t, void*), void* context) {
  plat::UniqueFd lock;
  if (!TakeServerLock(lock)) {
    std::fputs("Another process serves FTP for this installation\n\r", stderr);
    return 1;
  }
  std::fputs("Creating Socket Server\n\r", stderr);
  welkaftp::Server server(table);
  std::fputs("Opening Base FTP Server\n\r", stderr);
  std::fputs("Trying To connect\n\r", stderr);
  const uint32_t rc = server.Listen(port);
  std::fprintf(stderr, "Got %i from Connect\n\r", static_cast<int>(rc));
  std::fputs("Setting NoWait on Server\n\r", stderr);
  if (rc != 0) return 1;
  if (listening) listening(server.Port(), context);
  server.Run(true);
  return 0;
}

}  // namespace

extern "C" int FTP(uint16_t port, const FtpHostTable* table) {
  std::fputs("FTP: Creating Base FTP Server\n\r", stderr);
  std::fputs("Creating Base FTP Server\n\r", stderr);
  if (!table || !lurva::ProcessSockets().TcpAvailable()) return 1;
  if (port == 0) {
    const servent* service = getservbyname("ftp", "tcp");
    port = service ? ntohs(static_cast<uint16_t>(service->s_port)) : 21;
    std::fprintf(stderr, "Default Port is %i\n\r", port);
  }
  return Serve(port, table, nullptr, nullptr);
}

extern "C" int FtpServe(uint16_t port, const FtpHostTable* table, void (*listening)(uint16_t port, void* context),
                        void* context) {
  std::fputs("FTP: Creating Base FTP Server\n\r", stderr);
  std::fputs("Creating Base FTP Server\n\r", stderr);
  if (!table || !lurva::ProcessSockets().TcpAvailable()) return 1;
  return Serve(port, table, listening, context);
}
