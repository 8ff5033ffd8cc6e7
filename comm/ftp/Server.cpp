/*
 * Accepts control connections and runs each admitted one as a session on its own detached thread.
 * A caller is counted by Admit against a cap on all sessions and a cap per client address, and the
 * thread gives its place back through Release when the session ends. Release wakes the condition
 * variable that both Stop (waiting for the count to reach zero) and an accept loop out of
 * descriptors wait on. The C entry points read limits from the environment, take a lock file so
 * only one process serves, bind, and run the loop on the caller's thread.
 */
#include "comm/ftp/Server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "comm/SocketBinding.h"
#include "platform/FileLock.h"
#include "platform/NamedSem.h"
#include "platform/UniqueFd.h"

namespace welkaftp {

namespace {

// Sessions that fit under the soft descriptor limit after the host's share, capped at `wanted` and
// never below 1. For example, a limit of 1024 gives (1024 - 64) / 8 = 120, so 500 wanted becomes
// 120; a limit of 64 or less gives 0, lifted to 1. An unreadable or unlimited limit leaves
// `wanted` as is.
int DescriptorCap(int wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t room = limit.rlim_cur > Server::kDescriptorsForHost
                          ? (limit.rlim_cur - Server::kDescriptorsForHost) / Server::kDescriptorsPerSession
                          : 0;
  return static_cast<int>(std::max<rlim_t>(1, std::min<rlim_t>(room, static_cast<rlim_t>(wanted))));
}

}  // namespace

// The cap is at least 1 even when the options ask for 0 or less.
Server::Server(const FtpHostTable* table, const ServerOptions& options)
    : table_(table),
      options_(options),
      maxConnections_(DescriptorCap(std::max(1, options.maxConnections))),
      throttle_(options.loginDelayMs, options.loginDelayMaxMs, options.failureMemorySec) {}

Server::~Server() { Stop(); }

// Must precede Run, which returns at once without a listener.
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
  // Read back from the socket, so a request for port 0 learns the port it got; each session's
  // context carries it.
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
    // The half-second poll lets Run see stopping_ within that time, even though Stop never touches
    // the listener.
    if (poll(&p, 1, 500) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listener_->Socket(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (starved && verbose) std::fputs("Accepting again\n\r", stderr);
      starved = false;
      const uint32_t address = peer.sin_addr.s_addr;
      // A refused caller was never counted, so it needs no Release.
      if (const char* refusal = Admit(address)) {
        // Told without waiting: a caller that reads nothing cannot hold
        // the accept loop.
        plat::UniqueFd drop(fd);
        const std::string line = std::string("421 ") + refusal + "\r\n";
        (void)!send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        continue;
      }
      // From here StartSession owns the descriptor.
      StartSession(fd, address);
      continue;
    }
    // Other accept errors go straight back to poll.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The caller waits in the queue until a session ends and gives back
      // its descriptors; trying again at once would only spin.
      if (!starved && verbose) {
        std::fprintf(stderr, "Cannot accept: %s; waiting for sessions to end\n\r", std::strerror(errno));
      }
      starved = true;
      // Release notifies sessionsDone_, so a session that ends cuts this wait short.
      std::unique_lock<std::mutex> lock(mutex_);
      sessionsDone_.wait_for(lock, std::chrono::milliseconds(kStarvedWaitMs));
    }
  }
}

// Both caps are checked and both counts raised under one lock, so two callers cannot both take the
// last place. With maxPerAddress 2, a third caller from an address is refused while two of its
// sessions run.
const char* Server::Admit(uint32_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sessions_ >= maxConnections_) return "Too many connections, try again later";
  auto it = perAddress_.find(address);
  if (it != perAddress_.end() && it->second.sessions >= options_.maxPerAddress) {
    return "Too many connections from your address, try again later";
  }
  // (insert, not operator[]: that would export a symbol of the library's
  // own from the standard headers in builds without optimisation)
  if (it == perAddress_.end()) it = perAddress_.insert({address, Count{}}).first;
  ++it->second.sessions;
  ++sessions_;
  return nullptr;
}

void Server::Release(uint32_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = perAddress_.find(address);
  // An address is erased at zero, so the map holds only addresses with running sessions.
  if (it != perAddress_.end() && --it->second.sessions <= 0) perAddress_.erase(it);
  --sessions_;
  sessionsDone_.notify_all();  // Stop, and an accept loop out of descriptors
}

void Server::StartSession(int fd, uint32_t address) {
  // The context points into this Server, which outlives the threads because the destructor's Stop
  // waits for every counted session to be released.
  const ServerContext context{table_, &options_, &stopping_, port_, &throttle_};
  try {
    std::thread([this, fd, address, context] {
      BlockPipeSignal();
      {
        FtpSession session(fd, context);
        session.Serve();
      }
      Release(address);
    }).detach();
  } catch (const std::system_error&) {
    plat::UniqueFd drop(fd);  // no thread to be had: the caller is turned away
    Release(address);
  }
}

namespace {

// A whole number of lo..hi written in decimal digits alone.
std::optional<uint32_t> Bounded(const char* text, uint32_t lo, uint32_t hi) {
  // At most nine digits, so v cannot overflow: 999999999 fits in 32 bits.
  if (!text || !*text || std::strlen(text) > 9) return std::nullopt;
  uint32_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ServerOptions> OptionsFromEnvironment(std::string& error) {
  ServerOptions o;
  struct Setting {
    const char* name;
    uint32_t lo, hi;
    std::function<void(uint32_t)> set;
  };
  // Each setter writes into `o` by reference; the login limit is given in seconds and stored in
  // milliseconds (3600 becomes 3600000).
  const Setting settings[] = {
      {"WELKAFTP_LOGIN_SECONDS", 1, 3600, [&](uint32_t v) { o.loginLimitMs = v * 1000; }},
      {"WELKAFTP_PER_ADDRESS", 1, 100000, [&](uint32_t v) { o.maxPerAddress = static_cast<int>(v); }},
      {"WELKAFTP_CONNECTIONS", 1, 100000, [&](uint32_t v) { o.maxConnections = static_cast<int>(v); }},
  };
  for (const Setting& s : settings) {
    const char* text = std::getenv(s.name);
    // An unset variable leaves the default; the first bad one ends the whole read.
    if (!text) continue;
    const auto v = Bounded(text, s.lo, s.hi);
    if (!v) {
      char message[128];
      std::snprintf(message, sizeof message, "%s is not a number of %u to %u", s.name, s.lo, s.hi);
      error = message;
      return std::nullopt;
    }
    s.set(*v);
  }
  return o;
}

void Server::Stop() {
  stopping_.store(true);
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns only once every admitted session has called Release; Run leaves its loop on its own at
  // its next poll.
  sessionsDone_.wait(lock, [this] { return sessions_ == 0; });
}

}  // namespace welkaftp

// One installation's FTP server runs in one process at a time.
static bool TakeServerLock(plat::UniqueFd& lock) {
  const auto path = plat::IpcPath("WELKAFTP.LOCK");
  if (!path) return false;
  // The lock lasts as long as this descriptor, which the caller keeps open for the whole run.
  lock.reset(plat::OpenFile(*path, O_RDWR | O_CREAT, 0600));
  return lock && plat::LockRange(lock.get(), 0, 1, plat::LockKind::Exclusive, 0) == plat::kNoError;
}

namespace {

int Serve(uint16_t port, const FtpHostTable* table, void (*listening)(uint16_t, void*), void* context) {
  std::string error;
  const std::optional<welkaftp::ServerOptions> options = welkaftp::OptionsFromEnvironment(error);
  if (!options) {
    std::fprintf(stderr, "%s\n\r", error.c_str());
    return 1;
  }
  // Held in scope until Serve returns, so the installation stays locked while the loop runs.
  plat::UniqueFd lock;
  if (!TakeServerLock(lock)) {
    std::fputs("Another process serves FTP for this installation\n\r", stderr);
    return 1;
  }
  std::fputs("Creating Socket Server\n\r", stderr);
  welkaftp::Server server(table, *options);
  std::fputs("Opening Base FTP Server\n\r", stderr);
  std::fputs("Trying To connect\n\r", stderr);
  const uint32_t rc = server.Listen(port);
  std::fprintf(stderr, "Got %i from Connect\n\r", static_cast<int>(rc));
  std::fputs("Setting NoWait on Server\n\r", stderr);
  if (rc != 0) return 1;
  // Reports the port actually bound, which matters when 0 asked for any free port.
  if (listening) listening(server.Port(), context);
  server.Run(true);
  return 0;
}

}  // namespace

extern "C" int FTP(uint16_t port, const FtpHostTable* table) {
  std::fputs("FTP: Creating Base FTP Server\n\r", stderr);
  std::fputs("Creating Base FTP Server\n\r", stderr);
  if (!table || !lurva::ProcessSockets().TcpAvailable()) return 1;
  // Here 0 means the ftp service port, or 21 when the services database lacks it; FtpServe passes
  // 0 through, so the system picks a free port.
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
