#include "userbase/UserBatchReader.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/FdIo.h"

namespace userbase {

UserBatchReader::UserBatchReader(int fd) : fd_(fd), buffer_(new (std::nothrow) UserRecord[kBatchRecords]) {}

bool UserBatchReader::Rewind() {
  position_ = next_ = 0;
  count_ = 0;
  return fd_ >= 0;
}

ssize_t UserBatchReader::Read() {
  if (!Ok()) return -1;
  position_ = next_;
  count_ = 0;
  auto* p = reinterpret_cast<char*>(buffer_.get());
  const ssize_t read = plat::ReadFullAt(fd_, p, sizeof(UserRecord) * kBatchRecords, static_cast<off_t>(position_));
  if (read < 0) return -1;
  const size_t got = static_cast<size_t>(read);
  next_ = position_ + got;
  count_ = static_cast<uint32_t>(got / sizeof(UserRecord));
  return static_cast<ssize_t>(got);
}

}  // namespace userbase
