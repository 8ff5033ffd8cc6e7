/*
 * Creates or opens a named memory region as a file in the named-object directory and maps it with
 * MAP_SHARED. Create and Open both use the detail helpers to open the gated file and to check
 * whether another live program holds it. They then pass the descriptor to MapAndHold, which maps
 * the file and registers this process as a holder. The descriptor, mapping, size and writability
 * stay in the four members until Close or destruction.
 */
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
  UniqueFd fd;
  if (const ApiRet rc = detail::OpenGatedObject(name, true, &fd)) return rc;
  // If another live program holds the name, Create stops here, before truncating, so that
  // program's data is left untouched.
  if (detail::OthersHoldObject(fd.get())) return kAlreadyExists;
  // Cut to nothing first, so that what a dead program left reads as zeros.
  if (ftruncate(fd.get(), 0) != 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return ErrnoToApiRet(errno);
  if (const int err = detail::ReserveObjectSpace(fd.get(), size)) return ErrnoToApiRet(err);
  return MapAndHold(std::move(fd), size, true);
}

ApiRet SharedMemory::Open(std::string_view name, bool writable) {
  Close();
  UniqueFd fd;
  if (const ApiRet rc = detail::OpenGatedObject(name, false, &fd)) return rc == kSemNotFound ? kFileNotFound : rc;
  struct stat st;
  // A file that no live program holds counts as absent, and so does one of size zero, since there
  // would be nothing to map.
  if (!detail::OthersHoldObject(fd.get()) || fstat(fd.get(), &st) != 0 || st.st_size <= 0) return kFileNotFound;
  return MapAndHold(std::move(fd), static_cast<size_t>(st.st_size), writable);
}

ApiRet SharedMemory::MapAndHold(UniqueFd fd, size_t size, bool writable) {
  void* p = mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return ErrnoToApiRet(errno);
  detail::BecomeObjectHolder(fd.get());
  // fd_ changes only after mmap has succeeded, so a failed mapping leaves this object as closed as
  // Close() made it.
  fd_ = std::move(fd);
  base_ = p;
  size_ = size;
  writable_ = writable;
  return kNoError;
}

void SharedMemory::Close() {
  // The mapping is removed before the descriptor is released.
  if (base_) munmap(base_, size_);
  fd_.reset();
  base_ = nullptr;
  size_ = 0;
  writable_ = false;
}

}  // namespace plat
