#include "comm/PipeConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "comm/LineClock.h"
#include "platform/Errors.h"
#include "platform/FileLock.h"
#include "platform/NamedSem.h"
#include "platform/Path.h"

namespace lurva {

namespace {

uint32_t Os(int err) { return plat::ErrnoToApiRet(err); }

bool FillAddress(const std::string& path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr->sun_path)) return false;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

int StreamSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// The directories above a pipe's socket ("<dir>/PIPE" for "\PIPE\x").
void MakeParent(const std::string& path) {
  const auto slash = path.rfind('/');
  // A folder that cannot be made shows as the bind or connect that follows failing.
  if (slash != std::string::npos && slash > 0) (void)plat::MakeDirectories(path.substr(0, slash), 0700);
}

}  // namespace

PipeConnection::PipeConnection() : Connection(kBufferSize) {}

PipeConnection::PipeConnection(int fd, uint8_t flags) : Connection(kBufferSize), flags_(flags), fd_(fd) {}

PipeConnection::~PipeConnection() {
  // A descriptor handed in to be left open stays open for its owner.
  if (flags_ == 1)
    PipeConnection::Close();
  else
    fd_.release();
}

uint32_t PipeConnection::TxChar(uint8_t byte, uint32_t* written) { return TxBlock(&byte, 1, written); }

uint32_t PipeConnection::TxBlock(const void* data, uint32_t length, uint32_t* written) {
  *written = 0;
  if (!Ready()) return Keep(kPipeNotConnected);
  ssize_t n = send(fd_.get(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && errno == ENOTSOCK) n = write(fd_.get(), data, length);  // a FIFO handed to us
  if (n >= 0) {
    *written = static_cast<uint32_t>(n);
    return Keep(0);
  }
  if (errno == EAGAIN || errno == EINTR) return Keep(0);
  return Keep(errno == EPIPE || errno == ECONNRESET ? kBrokenPipe : Os(errno));
}

void PipeConnection::WaitForRoom(uint32_t ms) {
  if (!fd_) return SleepFor(ms);
  pollfd p{fd_.get(), POLLOUT, 0};
  poll(&p, 1, static_cast<int>(ms));
}

uint32_t PipeConnection::RxChar(uint8_t* byte) {
  uint32_t count = 0;
  RxBlock(byte, 1, &count, 0);
  return count;
}

uint32_t PipeConnection::RxBlock(void* buffer, uint32_t capacity, uint32_t* count, uint32_t) {
  *count = 0;
  if (!Ready()) return Keep(kPipeNotConnected);
  ssize_t n = recv(fd_.get(), buffer, capacity, MSG_DONTWAIT);
  if (n < 0 && errno == ENOTSOCK) {
    pollfd p{fd_.get(), POLLIN, 0};
    n = poll(&p, 1, 0) > 0 ? read(fd_.get(), buffer, capacity) : 0;
  }
  if (n > 0) {
    *count = static_cast<uint32_t>(n);
    return Keep(0);
  }
  // The other end has closed (0) or nothing is there: nothing read. The
  // closing shows in IsConnected.
  if (n == 0 || errno == EAGAIN || errno == EINTR) return Keep(0);
  return Keep(errno == ECONNRESET ? kBrokenPipe : Os(errno));
}

int PipeConnection::IsConnected() {
  if (!Ready()) return 0;
  pollfd p{fd_.get(), POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) < 0) return 0;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) ? 0 : 1;
}

uint32_t PipeConnection::TxCharImm(uint8_t byte) {
  IsConnected();
  uint32_t written = 0;
  TxChar(byte, &written);
  return 0;
}

uint32_t PipeConnection::RxPurge() {
  DiscardBuffered();
  if (!Ready()) return 0;
  uint8_t sink[1024];
  for (;;) {
    const ssize_t n = recv(fd_.get(), sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) break;
  }
  return 0;
}

uint32_t PipeConnection::RxCount() {
  int queued = 0;
  if (Ready() && ioctl(fd_.get(), FIONREAD, &queued) != 0) queued = 0;
  return Buffered() + static_cast<uint32_t>(queued > 0 ? queued : 0);
}

uint32_t PipeConnection::Close() {
  if (!fd_) return 0;
  const int rc = fd_.close();
  return Keep(rc == 0 ? 0 : Os(errno));
}

uint32_t PipeConnection::SetInherit(bool inherit) {
  const int fd = GetHandle();
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return Keep(Os(errno));
  return Keep(fcntl(fd, F_SETFD, inherit ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC)) == 0 ? 0 : Os(errno));
}

PipeServer::PipeServer(const std::string& name, uint32_t, uint32_t, uint32_t outSize, uint32_t inSize, uint32_t)
    : outSize_(outSize), inSize_(inSize) {
  flags_ = 1;
  name_ = name;
  const auto path = plat::IpcPath(name);
  if (!path) {
    last_ = plat::kInvalidName;
    return;
  }
  path_ = *path;
  MakeParent(path_);
  // The live server holds the lock file; a second server finds it taken.
  lockFd_.reset(plat::OpenFile(path_ + ".lock", O_RDWR | O_CREAT, 0600));
  if (!lockFd_) {
    last_ = Os(errno);
    return;
  }
  if (plat::LockRange(lockFd_.get(), 0, 1, plat::LockKind::Exclusive, 0) != 0) {
    lockFd_.reset();
    last_ = kPipeBusy;
    return;
  }
  // Nobody serves this name, so a socket file still there is stale.
  unlink(path_.c_str());
  last_ = Listen();
}

PipeServer::~PipeServer() { PipeServer::Close(); }

uint32_t PipeServer::Listen() {
  if (listening_) return 0;
  sockaddr_un addr;
  if (!FillAddress(path_, &addr)) return plat::kInvalidName;
  plat::UniqueFd fd(StreamSocket());
  if (!fd) return Os(errno);
  unlink(path_.c_str());
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd.get(), 0) != 0) return Os(errno);
  listenFd_ = std::move(fd);
  listening_ = true;
  return 0;
}

bool PipeServer::Ready() {
  if (fd_) return true;
  if (!listening_) return false;
  plat::UniqueFd fd(accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd) return false;
  fd_ = std::move(fd);
  if (outSize_) setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &outSize_, sizeof outSize_);
  if (inSize_) setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &inSize_, sizeof inSize_);
  // One instance: while this client is served, nobody else gets in.
  listenFd_.reset();
  listening_ = false;
  return true;
}

uint32_t PipeServer::Connect() {
  if (!lockFd_) return Keep(plat::kInvalidHandle);
  if (fd_) return Keep(0);
  if (const uint32_t rc = Listen(); rc != 0) return Keep(rc);
  return Keep(Ready() ? 0 : kPipeNotConnected);
}

uint32_t PipeServer::Disconnect() {
  DiscardBuffered();
  fd_.reset();
  return Keep(0);
}

uint32_t PipeServer::Close() {
  Disconnect();
  listenFd_.reset();
  listening_ = false;
  if (lockFd_) {
    unlink(path_.c_str());
    lockFd_.reset();
  }
  return 0;
}

PipeClient::PipeClient(const std::string& name, bool) {
  flags_ = 1;
  name_ = name;
  const auto path = plat::IpcPath(name);
  sockaddr_un addr;
  if (!path || !FillAddress(*path, &addr)) {
    last_ = plat::kInvalidName;
    return;
  }
  plat::UniqueFd fd(StreamSocket());
  if (!fd) {
    last_ = Os(errno);
    return;
  }
  // A non-blocking connect to a unix socket either completes at once or is
  // refused (nobody listening, or the backlog full); it never stays pending.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    fd_ = std::move(fd);
    last_ = 0;
    return;
  }
  const int e = errno;
  fd.reset();
  if (e == ENOENT) {
    last_ = plat::kFileNotFound;
    return;
  }
  if (e == EAGAIN) {  // another client already waits to be taken up
    last_ = kPipeBusy;
    return;
  }
  // Refused: busy when a live server holds the lock, else the file is stale.
  last_ = plat::kFileNotFound;
  const plat::UniqueFd lk(plat::OpenFile(*path + ".lock", O_RDONLY));
  if (lk && plat::RangeIsLocked(lk.get(), 0, 1, plat::LockKind::Shared)) last_ = kPipeBusy;
}

}  // namespace lurva
