#include "platform/FileLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/Path.h"

namespace plat {

namespace {

constexpr uint64_t kMaxOffset = static_cast<uint64_t>(INT64_MAX);

bool FillRange(struct flock* fl, short type, uint64_t offset, uint64_t length) {
  if (offset > kMaxOffset || length > kMaxOffset - offset) return false;
  *fl = {};
  fl->l_type = type;
  fl->l_whence = SEEK_SET;
  fl->l_start = static_cast<off_t>(offset);
  fl->l_len = static_cast<off_t>(length);
  fl->l_pid = 0;  // required for open-file-description locks
  return true;
}

bool IsConflict(int err) { return err == EAGAIN || err == EACCES || err == EBUSY; }

std::atomic<LockWaitObserver> gLockWaitObserver{nullptr};

void NoteWait(int fd, uint64_t offset, uint64_t length) {
  if (const LockWaitObserver observer = gLockWaitObserver.load(std::memory_order_acquire)) observer(fd, offset, length);
}

}  // namespace

void SetLockWaitObserver(LockWaitObserver observer) { gLockWaitObserver.store(observer, std::memory_order_release); }

ApiRet LockRange(int fd, uint64_t offset, uint64_t length, LockKind kind, uint32_t timeoutMs) {
  if (fd < 0) return kInvalidHandle;
  // A length of 0 would lock to the end of the file and beyond: refused, a
  // caller's empty range is a mistake, not a request for the whole file.
  if (length == 0) return kInvalidParameter;
  struct flock fl;
  if (!FillRange(&fl, kind == LockKind::Shared ? F_RDLCK : F_WRLCK, offset, length)) return kInvalidParameter;
  if (timeoutMs == kWaitForever) {
    if (gLockWaitObserver.load(std::memory_order_acquire) != nullptr) {
      if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return kNoError;
      if (IsConflict(errno)) NoteWait(fd, offset, length);
    }
    while (fcntl(fd, F_OFD_SETLKW, &fl) != 0) {
      if (errno != EINTR) return ErrnoToApiRet(errno);
    }
    return kNoError;
  }
  // The whole time-out is waited, to the microsecond: a deadline on the
  // millisecond counter could come up to 1 ms early.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto pause = std::chrono::microseconds(500);
  bool noted = false;
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0) return kNoError;
    const int err = errno;
    if (err == EINTR) continue;
    if (!IsConflict(err)) return ErrnoToApiRet(err);
    const auto now = Clock::now();
    if (now >= deadline) return kLockViolation;
    if (!noted) {
      noted = true;
      NoteWait(fd, offset, length);
    }
    // Short polls first (most holders let go within a few ms), then at most
    // every 25 ms, never sleeping past the deadline.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(25));
  }
}

ApiRet UnlockRange(int fd, uint64_t offset, uint64_t length) {
  if (fd < 0) return kInvalidHandle;
  if (length == 0) return kInvalidParameter;
  struct flock fl;
  if (!FillRange(&fl, F_UNLCK, offset, length)) return kInvalidParameter;
  while (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno != EINTR) return ErrnoToApiRet(errno);
  }
  return kNoError;
}

bool RangeIsLocked(int fd, uint64_t offset, uint64_t length, LockKind kind) {
  if (fd < 0 || length == 0) return false;
  struct flock fl;
  if (!FillRange(&fl, kind == LockKind::Shared ? F_RDLCK : F_WRLCK, offset, length)) return false;
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

namespace {

// open(2) of an existing file by the name as written, retried on EINTR.
int OpenAsWritten(const std::string& norm, int flags) {
  for (;;) {
    const int fd = open(norm.c_str(), flags | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace

int OpenFile(const std::string& path, int flags, unsigned mode) {
  std::string resolved;
  // Most names are written as they are on disk: the open itself tells, with
  // no look-up before it. A name that is not there as written is looked for
  // case-blind (a new file is made under it only where no name of that
  // case-blind spelling is). With O_EXCL a name as written that is missing
  // may still have a case-blind twin: looked up first.
  const std::string norm = NormalizePath(path);
  if (!(flags & O_EXCL) && !norm.empty() && norm.find('\0') == std::string::npos) {
    const int fd = OpenAsWritten(norm, flags & ~O_CREAT);
    if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
    if (auto found = ResolveMissing(norm, (flags & O_CREAT) != 0)) {
      resolved = std::move(*found);
    } else {
      errno = ENOENT;
      return -1;
    }
  } else if (flags & O_CREAT) {
    resolved = ResolveForCreate(path);
  } else if (auto found = ResolveExisting(path)) {
    resolved = std::move(*found);
  } else {
    errno = ENOENT;
    return -1;
  }
  if (resolved.empty()) {
    errno = ENOENT;
    return -1;
  }
  for (;;) {
    const int fd = open(resolved.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd >= 0 && (flags & O_CREAT)) FolderListingAdd(resolved);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

}  // namespace plat
