#include "platform/NamedQueue.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/FileLock.h"
#include "platform/LittleEndian.h"
#include "platform/NamedSem.h"
#include "platform/Path.h"

namespace plat {

namespace {

constexpr size_t kHeader = kQueueHeaderBytes;
constexpr uint32_t kFlagReply = 0x1;

// A socket address for the path. Paths longer than sun_path allows (deep
// installation folders) go through the folder's descriptor under
// /proc/self/fd; *dirFd then holds it until the call is made.
bool SocketAddress(const std::string& path, sockaddr_un* addr, UniqueFd* dirFd) {
  dirFd->reset();
  *addr = {};
  addr->sun_family = AF_UNIX;
  std::string use = path;
  if (use.size() >= sizeof addr->sun_path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return false;
    dirFd->reset(open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!*dirFd) return false;
    use = "/proc/self/fd/" + std::to_string(dirFd->get()) + path.substr(slash);
    if (use.size() >= sizeof addr->sun_path) {
      dirFd->reset();
      errno = ENAMETOOLONG;
      return false;
    }
  }
  std::memcpy(addr->sun_path, use.c_str(), use.size() + 1);
  return true;
}

int Bind(int sock, const std::string& path) {
  sockaddr_un addr;
  UniqueFd dirFd;
  if (!SocketAddress(path, &addr, &dirFd)) return errno ? errno : ENAMETOOLONG;
  int rc;
  do {
    rc = bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Opens (O_PATH) the socket file at the path, following no symbolic link
// below the named-object directory, and tells what it is. 0; ELOOP for a
// link on the way; ENOENT or ENOTDIR when nothing is there; ECONNREFUSED
// for a file that is no socket; another errno.
int OpenQueueFile(const std::string& path, UniqueFd* out, QueueIdentity* id) {
  const std::string dir = IpcDirectory();
  UniqueFd at;
  std::string rel;
  if (path.size() > dir.size() + 1 && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/') {
    at.reset(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    rel = path.substr(dir.size() + 1);
  } else {
    // Outside the directory (no name the layer maps is): the file alone is looked at.
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ENOENT;
    at.reset(open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    rel = path.substr(slash + 1);
  }
  if (!at) return errno;
  for (size_t start = 0;;) {
    const size_t slash = rel.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string part = rel.substr(start, last ? std::string::npos : slash - start);
    UniqueFd next(openat(at.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return errno;
    struct stat st {};
    if (fstat(next.get(), &st) != 0) return errno;
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!last) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      at = std::move(next);
      start = slash + 1;
      continue;
    }
    if (!S_ISSOCK(st.st_mode)) return ECONNREFUSED;
    *id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    *out = std::move(next);
    return 0;
  }
}

int WaitReadable(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

// ---- reader ----

QueueReader::~QueueReader() { Close(); }

ApiRet QueueReader::Create(std::string_view name) {
  Close();
  const auto path = IpcPath(name);
  if (!path) return kInvalidName;
  const size_t slash = path->find_last_of('/');
  if (const int err = MakeDirectories(path->substr(0, slash), 0700)) return ErrnoToApiRet(err);
  // The live reader holds the lock file for as long as it owns the name.
  UniqueFd lockFd(OpenFile(*path + ".lock", O_RDWR | O_CREAT | O_NOFOLLOW, 0600));
  if (!lockFd) return ErrnoToApiRet(errno);
  if (LockRange(lockFd.get(), 0, 1, LockKind::Exclusive, 0) != kNoError) return kQueueDuplicate;
  // Nobody owns the name, so a socket file still there is stale.
  unlink(path->c_str());
  UniqueFd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return ErrnoToApiRet(errno);
  if (const int err = Bind(sock.get(), *path)) return ErrnoToApiRet(err);
  // What writers will find under the name; a name that reaches the socket
  // only through a link is no queue name.
  QueueIdentity identity;
  {
    UniqueFd file;
    if (const int err = OpenQueueFile(*path, &file, &identity)) {
      unlink(path->c_str());
      return err == ELOOP ? kAccessDenied : ErrnoToApiRet(err);
    }
  }
  UniqueFd stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopFd) return ErrnoToApiRet(errno);
  sock_ = std::move(sock);
  lockFd_ = std::move(lockFd);
  stopFd_ = std::move(stopFd);
  path_ = *path;
  identity_ = identity;
  stopping_ = false;
  try {
    drainer_ = std::thread([this] { Drain(); });
  } catch (const std::system_error&) {
    Close();
    return kNotEnoughMemory;
  }
  return kNoError;
}

void QueueReader::Drain() {
  std::vector<uint8_t> buf(kHeader + kMaxQueueElement);
  for (;;) {
    {
      // With the hold full the socket is left to fill, and writers wait.
      std::unique_lock lock(mu_);
      taken_.wait(lock, [this] {
        return stopping_ || (held_.size() < kQueueHoldElements && heldBytes_ < kQueueHoldBytes);
      });
      if (stopping_) return;
    }
    pollfd p[2] = {{sock_.get(), POLLIN, 0}, {stopFd_.get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    {
      // Taken off the socket and held in one step under the lock, so a
      // reader that finds neither has seen the queue empty.
      std::lock_guard lock(mu_);
      const ssize_t n = recv(sock_.get(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) continue;  // EAGAIN, EINTR: poll again
      // Anything shorter than the header, or longer than an element, was
      // not written by a queue writer: drop it and read on.
      if (static_cast<size_t>(n) < kHeader || static_cast<size_t>(n) > buf.size()) continue;
      QueueElement e;
      e.request = GetLe32(buf.data());
      e.senderPid = GetLe32(buf.data() + 4);
      e.reply = (GetLe32(buf.data() + 8) & kFlagReply) != 0;
      e.data.assign(buf.begin() + kHeader, buf.begin() + n);
      heldBytes_ += e.data.size();
      held_.push_back(std::move(e));
    }
    arrived_.notify_one();
  }
}

ApiRet QueueReader::Read(QueueElement& out, uint32_t timeoutMs) {
  if (!sock_) return kInvalidHandle;
  std::unique_lock lock(mu_);
  if (held_.empty()) {
    if (timeoutMs == 0) {
      // An element a writer has sent is there at once: one still on the
      // socket is waited for while the drain thread takes it off.
      if (WaitReadable(sock_.get(), POLLIN, 0) > 0)
        arrived_.wait_for(lock, std::chrono::milliseconds(1000), [this] { return !held_.empty(); });
      if (held_.empty()) return kQueueEmpty;
    } else if (timeoutMs == kWaitForever) {
      arrived_.wait(lock, [this] { return !held_.empty(); });
    } else if (!arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return !held_.empty(); })) {
      return kTimeout;
    }
  }
  out = std::move(held_.front());
  held_.pop_front();
  heldBytes_ -= out.data.size();
  lock.unlock();
  taken_.notify_one();
  return kNoError;
}

void QueueReader::Close() {
  if (drainer_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    const uint64_t one = 1;
    (void)!write(stopFd_.get(), &one, sizeof one);
    taken_.notify_all();
    drainer_.join();
  }
  stopFd_.reset();
  {
    std::lock_guard lock(mu_);
    held_.clear();
    heldBytes_ = 0;
  }
  if (sock_) {
    sock_.reset();
    // Removed while the lock is still held, so it cannot be a new reader's.
    unlink(path_.c_str());
  }
  lockFd_.reset();
  path_.clear();
  identity_ = {};
}

// ---- writer ----

QueueWriter::~QueueWriter() { Close(); }

ApiRet QueueWriter::Open(std::string_view name) {
  Close();
  const auto path = IpcPath(name);
  if (!path) return kInvalidName;
  sock_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock_) return ErrnoToApiRet(errno);
  path_ = *path;
  if (const ApiRet rc = Connect()) {
    sock_.reset();
    path_.clear();
    return rc;
  }
  return kNoError;
}

ApiRet QueueWriter::Connect() {
  UniqueFd file;
  QueueIdentity identity;
  const int err = OpenQueueFile(path_, &file, &identity);
  if (err == ELOOP) return kAccessDenied;
  if (err == ENOENT || err == ENOTDIR || err == ECONNREFUSED) return kQueueNameNotExist;
  if (err != 0) return ErrnoToApiRet(err);
  if (refused_ && *refused_ == identity) return kAccessDenied;
  // The very file looked at, whatever has been put under its name since.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d", file.get());
  int rc;
  do {
    rc = connect(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return kNoError;
  const int e = errno;
  return (e == ENOENT || e == ECONNREFUSED || e == ENOTDIR) ? kQueueNameNotExist : ErrnoToApiRet(e);
}

ApiRet QueueWriter::Write(uint32_t request, std::span<const uint8_t> data, uint32_t timeoutMs) {
  if (!sock_) return kInvalidHandle;
  if (data.size() > kMaxQueueElement) return kInvalidParameter;
  std::vector<uint8_t> msg(kHeader + data.size());
  PutLe32(msg.data(), request);
  PutLe32(msg.data() + 4, static_cast<uint32_t>(getpid()));
  PutLe32(msg.data() + 8, replies_ ? kFlagReply : 0);
  if (!data.empty()) std::memcpy(msg.data() + kHeader, data.data(), data.size());
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs == kWaitForever ? 0 : timeoutMs);
  bool reconnected = false;
  for (;;) {
    if (send(sock_.get(), msg.data(), msg.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return kNoError;
    const int err = errno;
    if (err == EINTR) continue;
    if (err == ECONNREFUSED || err == ENOTCONN) {
      // The reader went away; one that owns the name now gets the element.
      if (!reconnected && Connect() == kNoError) {
        reconnected = true;
        continue;
      }
      return kQueueInvalidHandle;
    }
    if (err != EAGAIN && err != EWOULDBLOCK) return ErrnoToApiRet(err);
    int waitMs = -1;
    if (timeoutMs != kWaitForever) {
      const auto now = Clock::now();
      if (now >= deadline) return kQueueNoMemory;
      waitMs = static_cast<int>(
          std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(), INT_MAX));
    }
    WaitReadable(sock_.get(), POLLOUT, waitMs);
  }
}

void QueueWriter::Close() {
  sock_.reset();
  path_.clear();
}

}  // namespace plat
