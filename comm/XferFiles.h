// The files of a transfer: opening what is sent, creating what is
// received (under a name a remote sender chose, so with care), buffered
// reads and writes, dates and free space.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace lurva {

// What a sender announces of a file.
struct FileFacts {
  uint64_t length = 0;
  int64_t mtime = 0;  // seconds since 1970
  uint32_t mode = 0;  // st_mode, file type bits included (0100644 ...)
};

// Length, time and mode of a file by its path. False when it cannot be read.
bool StatFile(const std::string& path, FileFacts* facts);

// Opens a file to send: read-only, others may read and write it meanwhile.
// The descriptor; none when the file cannot be opened.
[[nodiscard]] plat::UniqueFd OpenForSending(const std::string& path, FileFacts* facts);

// The directory received files go into, as a Linux path: '\' becomes '/',
// a drive letter is dropped, trailing blanks go; null or empty is the
// current directory ("."), never the root.
std::string ReceiveDirectory(const char* text);

// The name a received file is stored under: the announced name's last
// component (after its last '/', '\' or ':'). Nothing when that is empty,
// "." or "..", longer than 255 bytes or holds control bytes.
//   "C:\DL\MY.ZIP" -> "MY.ZIP";  "../../etc/passwd" -> "passwd";  "a/.." -> nothing
std::optional<std::string> ReceivedName(std::string_view announced);

// Opens a file to receive into, read-write, without following a symbolic
// link, as a regular file only, and holds an exclusive lock on it (others
// may neither read nor write it meanwhile). keepExisting: an existing file
// is opened as it is (for a resume), a missing one created empty; else the
// file is created or emptied. *existed and *length tell what was there.
// The descriptor; none on an error.
[[nodiscard]] plat::UniqueFd OpenForReceiving(const std::string& path, bool keepExisting, bool* existed, uint64_t* length);

// Sets the modification and access time of an open file: to mtime when the
// sender gave a date, else to now. False when the system refused.
[[nodiscard]] bool SetFileDate(int fd, bool hasDate, int64_t mtime);

// Bytes free where received files go (64-bit); nothing when unknown.
std::optional<uint64_t> FreeBytesAt(const std::string& directory);

// Reads a file in large pieces and hands them out in the small ones a
// protocol sends.
class FileReader {
 public:
  static constexpr uint32_t kBufferSize = 65536;
  FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  void Attach(plat::UniqueFd fd);
  bool IsOpen() const { return fd_.valid(); }
  // Up to length bytes (fewer only at the end of the file); -1 on an error.
  [[nodiscard]] int64_t Read(uint8_t* dest, uint32_t length);
  // Moves to an offset from the start. False on an error.
  [[nodiscard]] bool Seek(uint64_t offset);
  void Close();

 private:
  plat::UniqueFd fd_;
  std::unique_ptr<uint8_t[]> buffer_;
  uint32_t pos_ = 0, fill_ = 0;
};

}  // namespace lurva
