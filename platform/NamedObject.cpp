/*
 * Implements the two-byte OFD-lock life of a named object's file. Byte 1 is the gate, taken
 * exclusively on open. Byte 0 is held shared by every handle. Locks belong to the open file
 * description, so they go with the last descriptor of it.
 */
#include "platform/NamedObject.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/NamedSem.h"
#include "platform/Path.h"

namespace plat::detail {

namespace {

constexpr off_t kHandleByte = 0;
constexpr off_t kGateByte = 1;

int LockByte(int fd, off_t at, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  for (;;) {
    // F_OFD_SETLKW blocks until granted; a wait cut short by a signal is tried again.
    if (fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

ApiRet OpenGatedObject(std::string_view name, bool create, UniqueFd* fd, std::string* pathOut) {
  const auto path = IpcPath(name);
  if (!path) return kInvalidName;
  if (create) {
    const size_t slash = path->find_last_of('/');
    // slash > 0 leaves out a path right under the root, which has no folder to make.
    if (slash != std::string::npos && slash > 0) {
      if (const int err = MakeDirectories(path->substr(0, slash), 0700)) return ErrnoToApiRet(err);
    }
  }
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (create) flags |= O_CREAT;
  UniqueFd f;
  do {
    f.reset(open(path->c_str(), flags, 0600));
  } while (!f && errno == EINTR);
  // A missing file means kSemNotFound only for a plain open; with create it is an error of the
  // call.
  if (!f) return (!create && (errno == ENOENT || errno == ENOTDIR)) ? kSemNotFound : ErrnoToApiRet(errno);
  if (const int err = LockByte(f.get(), kGateByte, F_WRLCK, true)) return ErrnoToApiRet(err);
  *fd = std::move(f);
  if (pathOut) *pathOut = *path;
  return kNoError;
}

bool OthersHoldObject(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kHandleByte;
  fl.l_len = 1;
  // A write-lock probe finds any shared hold on byte 0 by another description; the caller's own
  // locks never conflict with it.
  if (fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

int ReserveObjectSpace(int fd, size_t size) {
  int err;
  do {
    // posix_fallocate returns its error rather than setting errno.
    err = posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (err == EINTR);
  return err;
}

void BecomeObjectHolder(int fd) {
  // Byte 0 is taken before the gate is let go, so a program that takes the gate next sees this
  // holder.
  LockByte(fd, kHandleByte, F_RDLCK, false);
  LockByte(fd, kGateByte, F_UNLCK, false);
}

}  // namespace plat::detail
