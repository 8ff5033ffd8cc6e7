/*
 * Gathers small writes in one buffer taken at the first write and sends them out in large pieces.
 * The errno of the first failure is kept, so every later call fails at once.
 */
#include "platform/BufferedWriter.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "platform/FdIo.h"

namespace plat {

void BufferedFileWriter::Attach(UniqueFd fd) {
  (void)Close();  // see the header: the old file was judged or given up
  fd_ = std::move(fd);
  fill_ = 0;
  pos_ = 0;
  error_ = 0;
}

bool BufferedFileWriter::Fail() {
  // A short write may leave errno at 0, and 0 means no error, so EIO is kept instead.
  error_ = errno != 0 ? errno : EIO;
  return false;
}

bool BufferedFileWriter::WriteOut(const void* data, size_t len) {
  return WriteAll(fd_.get(), data, len) || Fail();
}

bool BufferedFileWriter::Write(const void* data, size_t len) {
  if (!fd_ || error_ != 0) return false;
  if (!buffer_) buffer_.reset(new (std::nothrow) char[bufferSize_]);
  if (!buffer_) {
    if (!WriteOut(data, len)) return false;
    pos_ += len;
    return true;
  }
  if (fill_ + len > bufferSize_) {
    if (!Flush()) return false;
    // The buffer is now empty. A piece at least as large as the buffer goes straight out uncopied,
    // for example a 70000-byte write with the 64 KiB default.
    if (len >= bufferSize_) {
      if (!WriteOut(data, len)) return false;
      pos_ += len;
      return true;
    }
  }
  if (len > 0) std::memcpy(buffer_.get() + fill_, data, len);
  fill_ += len;
  pos_ += len;
  return true;
}

bool BufferedFileWriter::Flush() {
  const size_t fill = fill_;
  fill_ = 0;  // after a failure the buffered bytes are given up
  if (!fd_ || error_ != 0) return false;
  return fill == 0 || WriteOut(buffer_.get(), fill);
}

bool BufferedFileWriter::Close(CloseMode mode) {
  if (!fd_) return true;
  bool ok = Flush();
  if (ok && mode == CloseMode::kCutAndSync) {
    if (::ftruncate(fd_.get(), static_cast<off_t>(pos_)) != 0 || ::fsync(fd_.get()) != 0) ok = Fail();
  }
  // The descriptor is closed even after a failure. A close error is kept only when nothing failed
  // before it, so the first errno survives.
  if (fd_.close() != 0 && ok) ok = Fail();
  return ok;
}

}  // namespace plat
