// Tests play the other programs of the installation in forked children.
#pragma once
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/UniqueFd.h"

namespace plattest {

// A second program of the installation: runs `body` in a forked child and
// gives back its exit code. `ready` lets the parent wait until the child has
// done its first step (the child writes one byte to it).
class Child {
 public:
  template <typename F>
  explicit Child(F body) {
    plat::UniqueFd readyOut;
    if (!plat::MakePipe(readyIn_, readyOut)) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      readyIn_.reset();
      _exit(body(readyOut.get()));
    }
  }
  ~Child() {
    if (pid_ > 0 && !joined_) Join();
  }
  // Waits (at most 60 s: a loaded machine, a sanitizer build) for the child's sign.
  bool WaitReady() {
    char c;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(readyIn_.get(), &set);
    timeval tv{60, 0};
    return select(readyIn_.get() + 1, &set, nullptr, nullptr, &tv) == 1 && read(readyIn_.get(), &c, 1) == 1;
  }
  void Kill(int sig) { kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  int Join() {
    int status = 0;
    waitpid(pid_, &status, 0);
    joined_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
  }
  static void Signal(int fd) {
    const char c = 1;
    if (write(fd, &c, 1) != 1) _exit(99);
  }

 private:
  plat::UniqueFd readyIn_;  // the child's sign arrives here
  pid_t pid_ = -1;
  bool joined_ = false;
};

}  // namespace plattest
