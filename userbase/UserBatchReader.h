// Reads a "Users" file from its start ten records at a time, as the index
// rebuild and the packer walk it. The file itself is read in runs of many
// batches, one read call each.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>

#include "userbase/UserRecord.h"

namespace userbase {

class UserBatchReader {
 public:
  static constexpr uint32_t kBatchRecords = 10;
  // Records read from the file at once (a whole number of batches).
  static constexpr uint32_t kRunRecords = 50 * kBatchRecords;

  // The buffer is allocated here; Ok() is false when it could not be had.
  explicit UserBatchReader(int fd);
  bool Ok() const { return buffer_ != nullptr; }
  int fd() const { return fd_; }

  // Starts again at the beginning of the file.
  bool Rewind();
  // The next batch of up to ten records: the bytes it covers (0 at the end;
  // a partial record at the end of the file counts, as a read would give
  // it), or -1 on a read error.
  ssize_t Read();
  // The file position of the last batch, and its whole records.
  uint64_t position() const { return position_; }
  uint32_t count() const { return count_; }
  UserRecord& operator[](uint32_t i) { return buffer_[first_ + i]; }
  uint64_t OffsetOf(uint32_t i) const { return position_ + uint64_t{i} * kUserRecordSize; }
  // Whether the last batch ends the records in the buffer: the next Read()
  // reads the file again into the buffer the batch lies in.
  bool LastBatchOfRun() const { return next_ >= runStart_ + runBytes_; }

 private:
  int fd_;
  std::unique_ptr<UserRecord[]> buffer_;
  uint64_t runStart_ = 0;   // file position of the buffer
  size_t runBytes_ = 0;     // bytes in the buffer
  bool runEnded_ = false;   // the last run reached the end of the file
  uint32_t first_ = 0;      // first record of the batch in the buffer
  uint64_t position_ = 0;
  uint64_t next_ = 0;
  uint32_t count_ = 0;
};

}  // namespace userbase
