// A small full file system for a test: a child process mounts a tmpfs of its
// own on a folder (in a private mount namespace, as root or in a user
// namespace) and runs the case there. Where no mount can be had the child
// runs under a file-size limit instead (SIGXFSZ ignored, so writes past it
// fail with EFBIG as they would on a full disk).
#pragma once
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace smalldisk {

inline bool WriteText(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

inline bool MountTmpfs(const std::string& dir, const std::string& size) {
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    WriteText("/proc/self/setgroups", "deny");
    if (!WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("smalldisk", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

// Fills the file system of `dir` until only about `leaveBytes` are free
// (rounded to pages): a file "filler" takes the rest.
inline void FillLeaving(const std::string& dir, long leaveBytes) {
  const int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) _exit(90);
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  while (write(fd, block.data(), 1) > 0) {
  }
  if (leaveBytes > 0) {
    const off_t size = lseek(fd, 0, SEEK_END);
    if (ftruncate(fd, size > leaveBytes ? size - leaveBytes : 0) != 0) _exit(91);
  }
  close(fd);
}

// How a case ended: its exit code, or 100 + the signal that killed it.
inline int Status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status); }

// A file-size limit for the calling process while the object lives, with
// SIGXFSZ ignored, so a write past `bytes` fails with EFBIG as on a full
// disk; the old limit and handler come back at the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t oldHandler_ = SIG_DFL;
};

// Runs `body(mounted)` in a child on a tmpfs of `size` mounted on `dir`
// (true), or under a file-size limit of `limitBytes` (false). The child's
// end as Status() gives it.
template <typename F>
int InChild(const std::string& dir, const std::string& size, long limitBytes, F body) {
  const pid_t pid = fork();
  if (pid == 0) {
    bool mounted = MountTmpfs(dir, size);
    if (!mounted) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim {};
      lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(limitBytes);
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(92);
    }
    _exit(body(mounted));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return Status(status);
}

}  // namespace smalldisk
