// Named shared memory ("\SHAREMEM\VANTRI\BBS.0"): a file in the
// named-object directory (see NamedSem.h for where and how names map),
// mapped shared. Like the semaphores, the name exists while a live program
// holds it open: a file left by a program that died is not found by Open
// and is laid out afresh by Create.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/Errors.h"
#include "platform/UniqueFd.h"

namespace plat {

class SharedMemory {
 public:
  SharedMemory() = default;
  ~SharedMemory();  // Close()
  SharedMemory(const SharedMemory&) = delete;
  SharedMemory& operator=(const SharedMemory&) = delete;

  // Makes `size` bytes (zero-filled) under the name, mapped for reading and
  // writing. 0; kAlreadyExists while a live program holds the name;
  // kInvalidName; kInvalidParameter for size 0; another code on failure.
  [[nodiscard]] ApiRet Create(std::string_view name, size_t size);
  // Maps the memory another program made, read-only unless `writable`.
  // 0; kFileNotFound when no live program holds the name; kInvalidName.
  [[nodiscard]] ApiRet Open(std::string_view name, bool writable = false);
  void Close();

  bool IsOpen() const { return base_ != nullptr; }
  size_t size() const { return size_; }
  // Null for a read-only mapping.
  void* data() { return writable_ ? base_ : nullptr; }
  std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(base_), size_}; }

 private:
  // Maps the object's file and becomes one of its holders.
  ApiRet MapAndHold(UniqueFd fd, size_t size, bool writable);

  UniqueFd fd_;
  void* base_ = nullptr;
  size_t size_ = 0;
  bool writable_ = false;
};

}  // namespace plat
