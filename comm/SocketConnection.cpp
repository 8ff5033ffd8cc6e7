/*
 * Implements TCP lines over the socket table each object carries, so a test can replace every
 * socket call. A SocketConnection wraps one connected descriptor and records failures through Fail
 * into lastError_, clearing connected_ on hard errors or an orderly close. SocketServer binds and
 * listens and hands each accepted caller out as a new SocketConnection sharing its table and
 * clock; SocketClient resolves a host and connects. RxBlock also tracks urgent data, leaving
 * urgentSeen_ for the Telnet layer to read and clear.
 */
#include "comm/SocketConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "comm/LineClock.h"
#include "comm/SocketBinding.h"

namespace lurva {

SocketConnection::SocketConnection() : Connection(kBufferSize) {}

SocketConnection::SocketConnection(int32_t bufferSize) : Connection(bufferSize) {}

SocketConnection::SocketConnection(int socketFd, bool ownsSocket)
    : Connection(kBufferSize), socket_(socketFd), connected_(true), ownsSocket_(ownsSocket) {}

// The qualified call closes the socket without virtual dispatch, and only for owned sockets, so a
// wrapped descriptor stays open.
SocketConnection::~SocketConnection() {
  if (ownsSocket_) SocketConnection::Close();
}

uint32_t SocketConnection::TxChar(uint8_t byte, uint32_t* written) { return TxBlock(&byte, 1, written); }

uint32_t SocketConnection::TxBlock(const void* data, uint32_t length, uint32_t* written) {
  *written = 0;
  if (socket_ < 0) return Fail(EBADF);
  // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
  // would end the process.
  const ssize_t n = Sockets().send(socket_, data, length, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<uint32_t>(n);
    return 0;
  }
  const int e = errno;
  // The error is recorded even for EAGAIN and EINTR, which still return 0 with nothing written and
  // leave connected_ set.
  Fail(e);
  if (e == EAGAIN || e == EINTR) return 0;
  connected_ = false;
  return static_cast<uint32_t>(e);
}

void SocketConnection::WaitForRoom(uint32_t ms) {
  if (socket_ < 0) return SleepFor(ms);
  pollfd p{socket_, POLLOUT, 0};
  // The poll result is not examined: this only waits, and the caller tries the write again.
  Sockets().poll(&p, 1, static_cast<int>(ms));
}

uint32_t SocketConnection::RxChar(uint8_t* byte) {
  if (socket_ < 0) return 0;
  pollfd p{socket_, POLLIN, 0};
  // A zero time-out means this never blocks; the result is a byte count, 1 or 0, not an error
  // code.
  if (Sockets().poll(&p, 1, 0) <= 0) return 0;
  return Sockets().recv(socket_, byte, 1, MSG_DONTWAIT) == 1 ? 1 : 0;
}

uint32_t SocketConnection::RxBlock(void* buffer, uint32_t capacity, uint32_t* count, uint32_t waitMs) {
  *count = 0;
  if (socket_ < 0) return Fail(EBADF);
  pollfd p{socket_, POLLIN | POLLPRI, 0};
  const int n = Sockets().poll(&p, 1, static_cast<int>(std::min<uint32_t>(waitMs, 0x7FFFFFFF)));
  if (n < 0) {
    if (errno == EINTR) return 0;
    return Fail(errno);
  }
  if (n == 0) {
    idle_ = true;
    return 0;
  }
  idle_ = false;
  // POLLPRI flags urgent data; SIOCATMARK then tells whether the next read starts at the mark, and
  // TelnetConnection takes the first byte of that read as the urgent one.
  if (p.revents & POLLPRI) urgentPending_ = true;
  // POLLHUP and POLLERR fall through to recv, so the close or the error is reported from there.
  if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) return 0;
  if (urgentPending_) {
    int atMark = 0;
    if (Sockets().ioctl(socket_, SIOCATMARK, &atMark) == 0 && atMark) urgentSeen_ = true;
  }
  // A zero capacity still updates the idle and urgent state but reads nothing.
  if (capacity == 0) return 0;
  const ssize_t got = Sockets().recv(socket_, buffer, capacity, MSG_DONTWAIT);
  if (got < 0) {
    const int e = errno;
    if (e == EAGAIN || e == EINTR) return 0;
    connected_ = false;
    return Fail(e);
  }
  if (got == 0) {
    connected_ = false;
    return kCarrierLost;
  }
  *count = static_cast<uint32_t>(got);
  return 0;
}

int SocketConnection::IsConnected() {
  if (connected_ && socket_ >= 0) {
    uint8_t b;
    // MSG_PEEK leaves the byte queued, so this check takes nothing from later reads.
    const ssize_t n = Sockets().recv(socket_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    // An orderly close reads as 0; a reset as an error other than "nothing yet".
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) connected_ = false;
  }
  return connected_ ? 1 : 0;
}

uint32_t SocketConnection::TxCharImm(uint8_t byte) {
  uint32_t written = 0;
  TxChar(byte, &written);
  return 0;
}

uint32_t SocketConnection::RxPurge() {
  DiscardBuffered();
  if (socket_ < 0) return 0;
  int queued = 0;
  if (Sockets().ioctl(socket_, FIONREAD, &queued) != 0) return Fail(errno);
  uint8_t sink[1024];
  // Only what FIONREAD counted at the start is drained, in chunks of at most 1024; bytes that
  // arrive meanwhile stay. Example: 2500 queued bytes are read as 1024, 1024 and 452.
  for (int left = queued; left > 0;) {
    const ssize_t n = Sockets().recv(socket_, sink, static_cast<size_t>(std::min(left, 1024)), MSG_DONTWAIT);
    if (n <= 0) break;
    left -= static_cast<int>(n);
  }
  return 0;
}

uint32_t SocketConnection::RxCount() {
  int queued = 0;
  // A failed query counts as no socket bytes rather than as an error.
  if (socket_ >= 0 && Sockets().ioctl(socket_, FIONREAD, &queued) != 0) queued = 0;
  return Buffered() + static_cast<uint32_t>(queued > 0 ? queued : 0);
}

uint32_t SocketConnection::Close() {
  connected_ = false;
  if (socket_ < 0) return 0;
  const int rc = Sockets().close(socket_);
  // Setting -1 makes a second Close return 0; connected_ is cleared even when there was no socket.
  socket_ = -1;
  return rc == 0 ? 0 : Fail(errno);
}

uint32_t SocketConnection::SetNonBlocking() {
  int on = 1;
  // Unlike the calls that go through Fail, this also resets the last error to 0 on success.
  lastError_ = Sockets().ioctl(socket_, FIONBIO, &on) == 0 ? 0 : static_cast<uint32_t>(errno);
  return lastError_;
}

uint32_t SocketConnection::SetOobInline() {
  const int on = 1;
  // SO_OOBINLINE keeps urgent bytes in the normal stream, where the mark check in RxBlock finds
  // them.
  return Sockets().setsockopt(socket_, SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) == 0 ? 0 : Fail(errno);
}

// A buffer size of 0, since the listening socket never reads data.
SocketServer::SocketServer(uint16_t port) : SocketConnection(0) {
  ownsSocket_ = true;
  port_ = port;
}

uint32_t SocketServer::Connect() {
  const SocketApi& s = Sockets();
  socket_ = s.socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return Fail(errno);
  const int on = 1;
  // SO_REUSEADDR lets the port be bound again while earlier connections on it linger in TIME_WAIT;
  // its result is ignored.
  s.setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(port_);
  if (s.bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved before Close because Close can itself fail and overwrite both errno and the
    // last error.
    const int e = errno;
    Close();
    return Fail(e);
  }
  if (s.listen(socket_, 10) != 0) {
    const int e = errno;
    Close();
    return Fail(e);
  }
  return 0;
}

SocketConnection* SocketServer::Accept() {
  if (socket_ < 0) return nullptr;
  const int fd = Sockets().accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    Fail(errno);
    return nullptr;
  }
  // On allocation failure the accepted descriptor is closed and null is returned, the same answer
  // as "nobody waiting".
  auto* c = new (std::nothrow) SocketConnection(fd, true);
  if (!c) {
    Sockets().close(fd);
    return nullptr;
  }
  // The new line takes this server's table and clock, so a test's replacements also cover accepted
  // connections.
  c->UseSockets(Sockets());
  c->UseClock(Clock());
  return c;
}

uint16_t SocketServer::LocalPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // With port 0 this is how the port the system chose is found; 0 means no socket or a failed
  // query.
  if (socket_ < 0 || Sockets().getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

SocketClient::SocketClient(const char* host, uint16_t port) : host_(host ? host : "") {
  connected_ = true;
  ownsSocket_ = true;
  port_ = port;
}

uint32_t SocketClient::ConnectToHost() {
  const SocketApi& s = Sockets();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // A failed resolution returns 1 and leaves the last error untouched.
    if (host_.empty() || s.getaddrinfo(host_.c_str(), nullptr, &hints, &res) != 0 || !res) return 1;
    std::memcpy(&addr.sin_addr, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, sizeof addr.sin_addr);
    s.freeaddrinfo(res);
  }
  addr.sin_port = htons(port_);
  socket_ = s.socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return Fail(errno);
  // On failure the socket is closed, so socket_ is -1 again and a later attempt makes a fresh one.
  if (s.connect(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    Close();
    return Fail(e);
  }
  connected_ = true;
  return 0;
}

}  // namespace lurva
