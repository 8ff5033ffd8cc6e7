/*
 * Opens, inspects and buffers the files of a transfer on POSIX descriptors. Files to send are
 * opened read-only, must be regular, and have their length, time and mode copied into FileFacts.
 * Files to receive are opened or created without following links, locked exclusively, and emptied
 * unless kept for a resume. FileReader fills a 64 KiB buffer from its descriptor and hands it out
 * in the small pieces a protocol asks for; Attach, Seek and Close drop whatever is buffered.
 */
#include "comm/XferFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "platform/DiskSpace.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"

namespace lurva {

namespace {

void Facts(const struct stat& st, FileFacts* facts) {
  if (!facts) return;
  facts->length = static_cast<uint64_t>(st.st_size);
  facts->mtime = static_cast<int64_t>(st.st_mtime);
  facts->mode = static_cast<uint32_t>(st.st_mode);
}

}  // namespace

bool StatFile(const std::string& path, FileFacts* facts) {
  const auto found = plat::ResolveExisting(path);
  struct stat st {};
  // A directory, device or pipe at the path fails here just as a missing file does.
  if (!found || stat(found->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Facts(st, facts);
  return true;
}

plat::UniqueFd OpenForSending(const std::string& path, FileFacts* facts) {
  plat::UniqueFd fd(plat::OpenFile(path, O_RDONLY));
  if (!fd) return {};
  struct stat st {};
  // Checked on the open descriptor, not the path, so the facts describe the very file that will be
  // read.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  Facts(st, facts);
  return fd;
}

std::string ReceiveDirectory(const char* text) {
  std::string dir = plat::NormalizePath(text ? text : "");
  while (!dir.empty() && (dir.back() == ' ' || dir.back() == '\t')) dir.pop_back();
  return dir.empty() ? std::string(1, '.') : dir;
}

std::optional<std::string> ReceivedName(std::string_view announced) {
  // Only the last component is kept, so "a\b:c" becomes "c" and no announced name can leave the
  // receive directory.
  const auto cut = announced.find_last_of("/\\:");
  if (cut != std::string_view::npos) announced.remove_prefix(cut + 1);
  if (!plat::IsPlainComponent(announced)) return std::nullopt;
  return std::string(announced);
}

plat::UniqueFd OpenForReceiving(const std::string& path, bool keepExisting, bool* existed, uint64_t* length) {
  *existed = false;
  *length = 0;
  // O_NOFOLLOW: a link planted under the announced name must not send the
  // data somewhere else.
  plat::UniqueFd fd(plat::OpenFile(path, O_RDWR | O_NOFOLLOW));
  if (fd) {
    *existed = true;
  } else {
    // Any failure other than a missing file ends the open. O_EXCL makes the create fail if a file
    // appears between the two calls, instead of taking that file over.
    if (errno != ENOENT) return {};
    fd.reset(plat::OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
    if (!fd) return {};
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      plat::LockRange(fd.get(), 0, uint64_t{1} << 62, plat::LockKind::Exclusive, 0) != 0) {
    return {};
  }
  // Emptying happens only once the lock is held.
  if (*existed && !keepExisting) {
    if (ftruncate(fd.get(), 0) != 0) return {};
    st.st_size = 0;
  }
  *length = static_cast<uint64_t>(st.st_size);
  return fd;
}

bool SetFileDate(int fd, bool hasDate, int64_t mtime) {
  timespec times[2]{};
  if (hasDate) {
    times[0].tv_sec = static_cast<time_t>(mtime);
    times[1].tv_sec = static_cast<time_t>(mtime);
  } else {
    times[0].tv_nsec = UTIME_NOW;
    times[1].tv_nsec = UTIME_NOW;
  }
  return futimens(fd, times) == 0;
}

std::optional<uint64_t> FreeBytesAt(const std::string& directory) { return plat::FreeDiskBytes(directory); }

void FileReader::Attach(plat::UniqueFd fd) {
  Close();
  fd_ = std::move(fd);
  pos_ = fill_ = 0;
}

int64_t FileReader::Read(uint8_t* dest, uint32_t length) {
  if (!fd_) return -1;
  if (!buffer_) {
    buffer_.reset(new (std::nothrow) uint8_t[kBufferSize]);
    if (!buffer_) return -1;
  }
  uint32_t got = 0;
  while (got < length) {
    // The buffer is refilled only when drained. A read of 0 ends the loop early: asking for 1024
    // with 100 bytes buffered and 500 left in the file returns 600.
    if (pos_ == fill_) {
      ssize_t n;
      do n = read(fd_.get(), buffer_.get(), kBufferSize);
      while (n < 0 && errno == EINTR);
      if (n < 0) return -1;
      if (n == 0) break;
      pos_ = 0;
      fill_ = static_cast<uint32_t>(n);
    }
    const uint32_t take = std::min(fill_ - pos_, length - got);
    std::memcpy(dest + got, buffer_.get() + pos_, take);
    pos_ += take;
    got += take;
  }
  return got;
}

bool FileReader::Seek(uint64_t offset) {
  if (!fd_) return false;
  // Buffered bytes from the old position would otherwise come out of the next Read.
  pos_ = fill_ = 0;
  return lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) >= 0;
}

void FileReader::Close() {
  fd_.reset();
  pos_ = fill_ = 0;
}

}  // namespace lurva
