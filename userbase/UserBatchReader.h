// Reads a "Users" file from its start ten records at a time, as the index
// rebuild and the packer walk it.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "userbase/UserRecord.h"

namespace userbase {

class UserBatchReader {
 public:
  static constexpr uint32_t kBatchRecords = 10;

  // The buffer is allocated here; Ok() is false when it could not be had.
  explicit UserBatchReader(int fd);
  bool Ok() const { return buffer_ != nullptr; }

  // Starts again at the beginning of the file.
  bool Rewind();
  // Reads up to one batch at the current position: the bytes read (0 at
  // the end), or -1 on a read error.
  ssize_t Read();
  // The file position the last batch was read from, and its whole records.
  uint64_t position() const { return position_; }
  uint32_t count() const { return count_; }
  UserRecord& operator[](uint32_t i) { return buffer_[i]; }
  uint64_t OffsetOf(uint32_t i) const { return position_ + uint64_t{i} * kUserRecordSize; }

 private:
  int fd_;
  std::unique_ptr<UserRecord[]> buffer_;
  uint64_t position_ = 0;
  uint64_t next_ = 0;
  uint32_t count_ = 0;
};

}  // namespace userbase
