/*
 * Serves a Users file as batches of up to ten records. Each batch is a slice of a buffer that one
 * read call fills with a run of 500 records.
 */
#include "userbase/UserBatchReader.h"

#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/FdIo.h"

namespace userbase {

// Allocated with nothrow: a failed allocation leaves the buffer null, and Ok() and Read() report
// it.
UserBatchReader::UserBatchReader(int fd) : fd_(fd), buffer_(new (std::nothrow) UserRecord[kRunRecords]) {}

bool UserBatchReader::Rewind() {
  // Clearing the run forces the next Read() to fill the buffer again from offset 0.
  position_ = next_ = runStart_ = 0;
  runBytes_ = 0;
  runEnded_ = false;
  first_ = count_ = 0;
  return fd_ >= 0;
}

ssize_t UserBatchReader::Read() {
  if (!Ok()) return -1;
  position_ = next_;
  count_ = 0;
  constexpr size_t kBatchBytes = sizeof(UserRecord) * kBatchRecords;
  if (position_ >= runStart_ + runBytes_) {
    // A short run that has been used up is the end of the file; a full run only means another read
    // is needed.
    if (runEnded_ && position_ == runStart_ + runBytes_) return 0;
    // The next run of records, read at once.
    auto* p = reinterpret_cast<char*>(buffer_.get());
    const ssize_t read = plat::ReadFullAt(fd_, p, sizeof(UserRecord) * kRunRecords, static_cast<off_t>(position_));
    if (read < 0) return -1;
    runStart_ = position_;
    runBytes_ = static_cast<size_t>(read);
    runEnded_ = runBytes_ < sizeof(UserRecord) * kRunRecords;
    if (runBytes_ == 0) return 0;
  }
  const size_t at = static_cast<size_t>(position_ - runStart_);
  const size_t left = runBytes_ - at;
  // For example, a last run of 23 records plus 7 bytes gives batches of 10, 10, and then 3 records
  // covering 3 records and 7 bytes.
  const size_t got = left < kBatchBytes ? left : kBatchBytes;
  first_ = static_cast<uint32_t>(at / sizeof(UserRecord));
  next_ = position_ + got;
  count_ = static_cast<uint32_t>(got / sizeof(UserRecord));
  return static_cast<ssize_t>(got);
}

}  // namespace userbase
