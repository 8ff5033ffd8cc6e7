#include "platform/FdIo.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "platform/FileLock.h"
#include "platform/UniqueFd.h"

namespace plat {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0 && old != fd) ::close(old);
}

int UniqueFd::close() noexcept {
  const int old = std::exchange(fd_, -1);
  if (old < 0) return 0;
  return ::close(old);
}

bool MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd, int flags) {
  int fds[2];
  if (pipe2(fds, flags) != 0) {
    readEnd.reset();
    writeEnd.reset();
    return false;
  }
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

namespace {

// Whether a write call's result lets the caller go on: bytes went (n > 0),
// or a signal came first (n is made 0 and the call is made again). False on
// an error, errno set (EIO for a write of nothing).
bool WriteWent(ssize_t& n) {
  if (n > 0) return true;
  if (n < 0 && errno == EINTR) {
    n = 0;
    return true;
  }
  if (n == 0) errno = EIO;
  return false;
}

// Writes everything, through send(2) with MSG_NOSIGNAL on a socket (a socket
// whose peer went away gives EPIPE instead of killing the process), else
// through write(2).
bool WriteAllVia(bool socket, int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n;
    if (socket) {
      n = ::send(fd, p, len, MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = ::write(fd, p, len);
    }
    if (!WriteWent(n)) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Sockets are told from everything else once a call, so a file never sees a
// send(2) that fails with ENOTSOCK before each write.
bool IsSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool WriteAll(int fd, const void* data, size_t len) {
  return WriteAllVia(IsSocket(fd), fd, static_cast<const char*>(data), len);
}

bool WriteAllFile(int fd, const void* data, size_t len) {
  return WriteAllVia(false, fd, static_cast<const char*>(data), len);
}

bool WriteAllAt(int fd, const void* data, size_t len, off_t offset) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, offset);
    if (!WriteWent(n)) return false;
    p += n;
    offset += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAllAtV(int fd, std::span<const std::string_view> pieces, off_t offset) {
  std::vector<iovec> iov;
  for (size_t first = 0; first < pieces.size();) {
    iov.clear();
    size_t bytes = 0;
    for (size_t i = first; i < pieces.size() && iov.size() < IOV_MAX; ++i) {
      iov.push_back({const_cast<char*>(pieces[i].data()), pieces[i].size()});
      bytes += pieces[i].size();
    }
    first += iov.size();
    // Short writes: what went is skipped and the rest written again.
    size_t k = 0;
    for (size_t done = 0; done < bytes;) {
      ssize_t n = ::pwritev(fd, iov.data() + k, static_cast<int>(iov.size() - k), offset);
      if (!WriteWent(n)) return false;
      done += static_cast<size_t>(n);
      offset += n;
      for (size_t left = static_cast<size_t>(n); left > 0 && k < iov.size();) {
        const size_t take = std::min(left, iov[k].iov_len);
        iov[k].iov_base = static_cast<char*>(iov[k].iov_base) + take;
        iov[k].iov_len -= take;
        left -= take;
        if (iov[k].iov_len == 0) ++k;
      }
    }
  }
  return true;
}

ssize_t ReadFull(int fd, void* data, size_t len) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, p + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

ssize_t ReadFullAt(int fd, void* data, size_t len, off_t offset) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::pread(fd, p + got, len - got, offset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

WholeRead ReadWholeFile(const std::string& path, const std::function<void(std::string_view)>& sink, int openFlags) {
  const UniqueFd fd(OpenFile(path, O_RDONLY | openFlags));
  if (!fd) {
    if (errno == ENOENT) return {ReadEnd::Missing, ENOENT};
    return {ReadEnd::Failed, errno ? errno : EIO};
  }
  std::vector<char> buf(size_t{64} * 1024);
  for (;;) {
    const ssize_t n = ReadFull(fd.get(), buf.data(), buf.size());
    if (n < 0) return {ReadEnd::Failed, errno ? errno : EIO};
    if (n > 0) sink(std::string_view(buf.data(), static_cast<size_t>(n)));
    // ReadFull stops short only at the end of the file.
    if (static_cast<size_t>(n) < buf.size()) return {ReadEnd::Whole, 0};
  }
}

WholeRead ReadWholeFile(const std::string& path, std::string& out, int openFlags) {
  out.clear();
  const WholeRead r = ReadWholeFile(path, [&out](std::string_view piece) { out.append(piece); }, openFlags);
  if (r.outcome != ReadEnd::Whole) out.clear();
  return r;
}

}  // namespace plat
