// One owner for a file descriptor: closed when the owner goes, never twice.
// Every descriptor the system opens is held by one of these, so no early
// return can leak it and no path closes it by hand.
#pragma once
#include <fcntl.h>

#include <utility>

namespace plat {

class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is held (if anything) and takes `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and reports close(2)'s result: 0, or -1 with errno set (a
  // write-back error on some file systems shows only here).
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Closes a descriptor kept where a UniqueFd cannot sit (a field of a C
// interface's record), through a UniqueFd, and leaves -1 there. close(2)'s
// result, as UniqueFd::close; 0 when nothing was open.
inline int CloseHeldFd(int& fd) noexcept { return UniqueFd(std::exchange(fd, -1)).close(); }

// A pipe with both ends owned (pipe2 with `flags`: O_CLOEXEC, O_NONBLOCK).
// False with errno set, both ends left empty, when none could be made.
bool MakePipe(UniqueFd& readEnd, UniqueFd& writeEnd, int flags = O_CLOEXEC);

}  // namespace plat
