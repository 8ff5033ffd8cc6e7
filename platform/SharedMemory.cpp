#include "platform/SharedMemory.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/NamedObject.h"

namespace plat {

SharedMemory::~SharedMemory() { Close(); }

ApiRet SharedMemory::Create(std::string_view name, size_t size) {
  Close();
  if (size == 0) return kInvalidParameter;
  int fd = -1;
  if (const ApiRet rc = detail::OpenGatedObject(name, true, &fd)) return rc;
  if (detail::OthersHoldObject(fd)) {
    close(fd);
    return kAlreadyExists;
  }
  // Cut to nothing first, so that what a dead program left reads as zeros.
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
    const int err = errno;
    close(fd);
    return ErrnoToApiRet(err);
  }
  if (const int err = detail::ReserveObjectSpace(fd, size)) {
    close(fd);
    return ErrnoToApiRet(err);
  }
  return MapAndHold(fd, size, true);
}

ApiRet SharedMemory::Open(std::string_view name, bool writable) {
  Close();
  int fd = -1;
  if (const ApiRet rc = detail::OpenGatedObject(name, false, &fd)) return rc == kSemNotFound ? kFileNotFound : rc;
  struct stat st;
  if (!detail::OthersHoldObject(fd) || fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return kFileNotFound;
  }
  return MapAndHold(fd, static_cast<size_t>(st.st_size), writable);
}

ApiRet SharedMemory::MapAndHold(int fd, size_t size, bool writable) {
  void* p = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    const int err = errno;
    close(fd);
    return ErrnoToApiRet(err);
  }
  detail::BecomeObjectHolder(fd);
  fd_ = fd;
  base_ = p;
  size_ = size;
  writable_ = writable;
  return kNoError;
}

void SharedMemory::Close() {
  if (base_) munmap(base_, size_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  base_ = nullptr;
  size_ = 0;
  writable_ = false;
}

}  // namespace plat
