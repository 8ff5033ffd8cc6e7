#include "userbase/UserBatchReader.h"

#include <unistd.h>

#include <cerrno>
#include <new>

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
  size_t want = sizeof(UserRecord) * kBatchRecords;
  size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd_, p + got, want - got, static_cast<off_t>(position_ + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  next_ = position_ + got;
  count_ = static_cast<uint32_t>(got / sizeof(UserRecord));
  return static_cast<ssize_t>(got);
}

}  // namespace userbase
