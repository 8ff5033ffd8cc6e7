#include "comm/ftp/SafePath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ftp/Welkaftp.h"
#include "platform/UniqueFd.h"

namespace welkaftp {

namespace {

std::vector<std::string> Parts(std::string_view cwd, std::string_view argument) {
  std::vector<std::string> parts;
  auto add = [&parts](std::string_view path) {
    size_t i = 0;
    while (i <= path.size()) {
      const size_t j = std::min(path.find('/', i), path.size());
      const std::string_view part = path.substr(i, j - i);
      if (part == "..") {
        if (!parts.empty()) parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.emplace_back(part);
      }
      i = j + 1;
    }
  };
  if (argument.empty() || argument[0] != '/') add(cwd);
  add(argument);
  return parts;
}

std::string JoinParts(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

// openat2 beneath `dirFd`; -1 with errno (ENOSYS where the kernel lacks it).
int OpenBeneath(int dirFd, const std::string& path, uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how));
}

// Where an open descriptor really is; empty when /proc cannot tell.
std::string RealPathOf(int fd) {
  char link[64], target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0 || target[0] != '/') return {};
  return std::string(target, static_cast<size_t>(n));
}

bool Inside(const std::string& real, const std::string& root) {
  return real == root || (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                          (root == "/" || real[root.size()] == '/'));
}

std::string Under(const std::string& root, const std::string& rest) {
  if (rest.empty()) return root;
  return root == "/" ? "/" + rest : root + "/" + rest;
}

// The folders on the way, one at a time, none of them a link. 0 with the
// parent open in `parent` (its real path in `parentReal`), ENOENT with
// `missing` set when a folder on the way does not exist, or an errno.
int WalkNoLinks(int rootFd, const std::string& realRoot, const std::vector<std::string>& parts,
                plat::UniqueFd& parent, std::string& parentReal, bool& missing) {
  plat::UniqueFd dir(fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return errno;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    plat::UniqueFd next(openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT) {
        missing = true;
        return ENOENT;
      }
      struct stat st {};
      // O_NOFOLLOW with O_DIRECTORY refuses a link as "not a folder".
      if (fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
      return errno;
    }
    dir = std::move(next);
  }
  parent = std::move(dir);
  parentReal = Under(realRoot, JoinParts(parts, parts.size() - 1));
  return 0;
}

}  // namespace

std::string JoinVirtual(std::string_view cwd, std::string_view argument) {
  const std::vector<std::string> parts = Parts(cwd, argument);
  return "/" + JoinParts(parts, parts.size());
}

int ResolveBeneath(const char* root, std::string_view cwd, std::string_view argument, std::string& out,
                   WalkMode mode) {
  if (!root || !*root) return EINVAL;
  char realRootBuf[PATH_MAX];
  if (!realpath(root, realRootBuf)) return errno;
  const std::string realRoot = realRootBuf;
  plat::UniqueFd rootFd(open(realRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return errno;
  const std::vector<std::string> parts = Parts(cwd, argument);
  if (parts.empty()) {
    out = realRoot;
    return 0;
  }
  const std::string whole = JoinParts(parts, parts.size());
  const std::string& last = parts.back();

  bool kernel = mode != WalkMode::kNoLinks;
  plat::UniqueFd parent;
  std::string parentReal;
  if (kernel) {
    if (parts.size() == 1) {
      parent.reset(fcntl(rootFd.get(), F_DUPFD_CLOEXEC, 0));
      parentReal = realRoot;
    } else {
      parent.reset(OpenBeneath(rootFd.get(), JoinParts(parts, parts.size() - 1), O_PATH | O_DIRECTORY));
      if (parent) {
        parentReal = RealPathOf(parent.get());
        if (parentReal.empty()) kernel = false;  // no /proc: walk by hand
        else if (!Inside(parentReal, realRoot)) return EXDEV;
      } else if (errno == ENOSYS && mode == WalkMode::kAuto) {
        kernel = false;
      } else if (errno != ENOENT) {
        return errno;
      }
      // ENOENT: a folder on the way is missing, or a link on the way leads
      // nowhere; the walk below tells which.
    }
  }
  if (!kernel || !parent) {
    bool missing = false;
    const int rc = WalkNoLinks(rootFd.get(), realRoot, parts, parent, parentReal, missing);
    if (missing) {
      // Nothing below a missing folder exists; the open that follows fails.
      out = Under(realRoot, whole);
      return 0;
    }
    if (rc != 0) return rc;
    kernel = kernel && mode != WalkMode::kNoLinks;
  }

  struct stat st {};
  if (fstatat(parent.get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return errno;
    out = Under(parentReal, last);
    return 0;
  }
  if (!S_ISLNK(st.st_mode)) {
    out = Under(parentReal, last);
    return 0;
  }
  // A link in the last part: taken only where it leads to something that
  // exists inside; a dangling one would make a create land where it points.
  if (mode == WalkMode::kNoLinks || !kernel) return ELOOP;
  plat::UniqueFd target(OpenBeneath(rootFd.get(), whole, O_PATH));
  if (!target) return errno == ENOENT ? ELOOP : errno;
  const std::string real = RealPathOf(target.get());
  if (real.empty()) return ELOOP;
  if (!Inside(real, realRoot)) return EXDEV;
  out = real;
  return 0;
}

int OpenTransferFile(const char* path, bool write) {
  // O_NONBLOCK: opening a FIFO must not wait for a peer that never comes.
  const int flags = (write ? O_WRONLY | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  plat::UniqueFd fd(open(path, flags, 0644));
  if (!fd) return -1;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  const int fl = fcntl(fd.get(), F_GETFL);
  if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return -1;
  // Emptied only now that it is known to be a regular file.
  if (write && ftruncate(fd.get(), 0) != 0) return -1;
  return fd.release();
}

}  // namespace welkaftp

extern "C" int FtpResolvePath(const char* root, const char* cwd, const char* argument, char* out, uint32_t size) {
  if (!root || !out || size == 0) return EINVAL;
  std::string real;
  const int rc = welkaftp::ResolveBeneath(root, cwd ? cwd : "/", argument ? argument : "", real);
  if (rc != 0) return rc;
  if (real.size() >= size) return ENAMETOOLONG;
  std::memcpy(out, real.c_str(), real.size() + 1);
  return 0;
}
