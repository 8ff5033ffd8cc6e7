// A file written from the front through one buffer: many small pieces go out
// as few large writes. The first failure sticks: its errno is kept, every
// later write and flush is skipped and reports false, and Close reports it
// too, so a caller may check each call or only the last.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/UniqueFd.h"

namespace plat {

class BufferedFileWriter {
 public:
  static constexpr size_t kDefaultBufferSize = 64 * 1024;

  // How Close ends the file.
  enum class CloseMode {
    kPlain,       // flush and close
    kCutAndSync,  // flush, cut the file to the bytes written (a presized file
                  // loses its unused tail), sync it to disk, then close
  };

  explicit BufferedFileWriter(size_t bufferSize = kDefaultBufferSize) : bufferSize_(bufferSize) {}
  ~BufferedFileWriter() { (void)Close(); }  // a failure here has no one to tell
  BufferedFileWriter(const BufferedFileWriter&) = delete;
  BufferedFileWriter& operator=(const BufferedFileWriter&) = delete;

  // Takes a file opened for writing. A file held before is closed unjudged
  // (the caller closed and judged it before, or gave it up); the position
  // and the kept error start afresh.
  void Attach(UniqueFd fd);
  bool IsOpen() const { return fd_.valid(); }
  int Fd() const { return fd_.get(); }

  // Takes `len` bytes: into the buffer, or straight to the file when they
  // fill the buffer on their own (what is buffered goes first). False when
  // no file is open or this or an earlier write failed.
  [[nodiscard]] bool Write(const void* data, size_t len);
  // Writes out what is buffered. False as Write.
  [[nodiscard]] bool Flush();
  // Ends the file as `mode` says. False when anything failed since Attach
  // (the error stays readable); true when no file was open.
  [[nodiscard]] bool Close(CloseMode mode = CloseMode::kPlain);

  // Bytes taken since Attach.
  uint64_t Position() const { return pos_; }
  // errno of the first failure since Attach; 0 when none.
  int Error() const { return error_; }

 private:
  bool Fail();
  bool WriteOut(const void* data, size_t len);

  const size_t bufferSize_;
  UniqueFd fd_;
  // Taken at the first write; while no memory is left for it the writes go
  // out unbuffered.
  std::unique_ptr<char[]> buffer_;
  size_t fill_ = 0;
  uint64_t pos_ = 0;
  int error_ = 0;
};

}  // namespace plat
