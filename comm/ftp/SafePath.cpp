#include "comm/ftp/SafePath.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "ftp/Welkaftp.h"

namespace welkaftp {

namespace {

// Links followed in one walk before it gives up (the kernel's own limit).
constexpr int kMaxLinks = 40;

// The parts of `path` in order ("", "." dropped; ".." kept when `keepDots`,
// else taken back lexically, never above the start).
void AddParts(std::vector<std::string>& parts, std::string_view path, bool keepDots) {
  size_t i = 0;
  while (i <= path.size()) {
    const size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    if (part == ".." && !keepDots) {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
}

std::vector<std::string> Parts(std::string_view cwd, std::string_view argument) {
  std::vector<std::string> parts;
  if (argument.empty() || argument[0] != '/') AddParts(parts, cwd, false);
  AddParts(parts, argument, false);
  return parts;
}

std::string JoinParts(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

bool Inside(std::string_view real, std::string_view root) {
  return real == root || (real.size() > root.size() && real.compare(0, root.size(), root) == 0 &&
                          (root == "/" || real[root.size()] == '/'));
}

std::string Under(const std::string& root, const std::string& rest) {
  if (rest.empty()) return root;
  return root == "/" ? "/" + rest : root + "/" + rest;
}

// The served folders resolved in this process: a transfer beneath one of
// them is opened from it.
std::mutex rootsMutex;
std::vector<std::string> roots;

void RememberRoot(const std::string& realRoot) {
  std::lock_guard<std::mutex> lock(rootsMutex);
  if (std::find(roots.begin(), roots.end(), realRoot) == roots.end()) roots.push_back(realRoot);
}

// The innermost remembered root that holds `path`; empty when none does.
std::string RootOf(std::string_view path) {
  std::lock_guard<std::mutex> lock(rootsMutex);
  std::string best;
  for (const std::string& r : roots) {
    if (Inside(path, r) && r.size() > best.size()) best = r;
  }
  return best;
}

// What the link `name` in `dirFd` says; false with errno set.
bool ReadLinkAt(int dirFd, const std::string& name, std::string& target) {
  char buf[PATH_MAX];
  const ssize_t n = readlinkat(dirFd, name.c_str(), buf, sizeof buf);
  if (n < 0) return false;
  if (static_cast<size_t>(n) >= sizeof buf) {
    errno = ENAMETOOLONG;
    return false;
  }
  target.assign(buf, static_cast<size_t>(n));
  return true;
}

// Walks `parts` from the root one folder descriptor at a time, never
// through a link by the kernel's hand: a link is read and its target walked
// in its place (a relative one from the folder that holds it, an absolute
// one from the root when it names a place inside), so ".." in a target
// climbs the folders actually walked and stops at the root as leading out.
int Walk(int rootFd, const std::string& realRoot, const std::vector<std::string>& parts, WalkMode mode,
         std::string& out) {
  // The next part last. (Plain loops in place of reverse iterators: those
  // would put a library symbol among the exports.)
  std::vector<std::string> todo;
  for (size_t i = parts.size(); i > 0; --i) todo.push_back(parts[i - 1]);
  std::vector<plat::UniqueFd> folders;  // below the root, each opened from the one before
  std::vector<std::string> names;       // their names
  size_t ownTail = todo.size();         // how many parts of `todo` are the client's own (its front)
  int links = 0;
  auto here = [&] { return folders.empty() ? rootFd : folders.back().get(); };
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    const bool fromLink = todo.size() >= ownTail;
    if (part == "..") {
      if (folders.empty()) return EXDEV;
      folders.pop_back();
      names.pop_back();
      continue;
    }
    struct stat st {};
    if (fstatat(here(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return errno;
      if (fromLink) return ELOOP;  // a link that leads nowhere: a create would follow it
      // Nothing below a missing part exists; the open that follows fails.
      names.push_back(part);
      for (size_t i = todo.size(); i > 0; --i) names.push_back(todo[i - 1]);
      out = Under(realRoot, JoinParts(names));
      return 0;
    }
    if (S_ISLNK(st.st_mode)) {
      if (mode == WalkMode::kNoLinks || ++links > kMaxLinks) return ELOOP;
      std::string target;
      if (!ReadLinkAt(here(), part, target)) return errno;
      std::vector<std::string> next;
      if (!target.empty() && target[0] == '/') {
        // Absolute: taken when it names a place inside the root, walked
        // again from the root by descriptors.
        char real[PATH_MAX];
        if (!realpath(target.c_str(), real)) {
          if (errno != ENOENT && errno != ENOTDIR) return errno;
          return Inside(target, realRoot) ? ELOOP : EXDEV;
        }
        if (!Inside(real, realRoot)) return EXDEV;
        folders.clear();
        names.clear();
        AddParts(next, std::string_view(real).substr(realRoot.size()), true);
      } else {
        AddParts(next, target, true);
      }
      ownTail = std::min(ownTail, todo.size());
      for (size_t i = next.size(); i > 0; --i) todo.push_back(std::move(next[i - 1]));
      continue;
    }
    if (todo.empty()) {
      names.push_back(part);
      out = Under(realRoot, JoinParts(names));
      return 0;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    plat::UniqueFd next(openat(here(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return errno;  // swapped for a link or a file under our feet
    folders.push_back(std::move(next));
    names.push_back(part);
  }
  out = Under(realRoot, JoinParts(names));
  return 0;
}

std::string RandomSuffix() {
  unsigned char bytes[8];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<unsigned> counter{0};
    const unsigned v = counter.fetch_add(1) ^ static_cast<unsigned>(getpid());
    std::memcpy(bytes, &v, sizeof v);
  }
  char hex[2 * sizeof bytes + 1];
  for (size_t i = 0; i < sizeof bytes; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  return hex;
}

}  // namespace

std::string JoinVirtual(std::string_view cwd, std::string_view argument) {
  return "/" + JoinParts(Parts(cwd, argument));
}

int ResolveBeneath(const char* root, std::string_view cwd, std::string_view argument, std::string& out,
                   WalkMode mode) {
  if (!root || !*root) return EINVAL;
  char realRootBuf[PATH_MAX];
  if (!realpath(root, realRootBuf)) return errno;
  const std::string realRoot = realRootBuf;
  plat::UniqueFd rootFd(open(realRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return errno;
  RememberRoot(realRoot);
  return Walk(rootFd.get(), realRoot, Parts(cwd, argument), mode, out);
}

int OpenTransferParent(const char* path, plat::UniqueFd& parent, std::string& name) {
  if (!path || !*path) return EINVAL;
  const std::string_view whole(path);
  const std::string root = RootOf(whole);
  if (root.empty()) {
    // Not beneath a folder the resolver has seen: the host's own path.
    const size_t slash = whole.rfind('/');
    const std::string dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(whole.substr(0, slash));
    name = slash == std::string_view::npos ? std::string(whole) : std::string(whole.substr(slash + 1));
    if (name.empty() || name == "." || name == "..") return EISDIR;
    parent.reset(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return parent ? 0 : errno;
  }
  std::vector<std::string> parts;
  AddParts(parts, whole.substr(root.size()), true);
  if (std::find(parts.begin(), parts.end(), "..") != parts.end()) return EXDEV;
  if (parts.empty()) return EISDIR;  // the served folder itself
  plat::UniqueFd dir(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    plat::UniqueFd next(openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      const int err = errno;
      struct stat st {};
      // O_NOFOLLOW with O_DIRECTORY refuses a link as "not a folder".
      if (fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
      return err;
    }
    dir = std::move(next);
  }
  parent = std::move(dir);
  name = parts.back();
  return 0;
}

int OpenTransferFile(const char* path, uint64_t& size) {
  plat::UniqueFd parent;
  std::string name;
  if (const int rc = OpenTransferParent(path, parent, name); rc != 0) {
    errno = rc;
    return -1;
  }
  // O_NONBLOCK: opening a FIFO must not wait for a peer that never comes.
  plat::UniqueFd fd(openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return -1;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  const int fl = fcntl(fd.get(), F_GETFL);
  if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return -1;
  size = static_cast<uint64_t>(st.st_size);
  return fd.release();
}

int UploadFile::Begin(const char* path) {
  Discard();
  if (const int rc = OpenTransferParent(path, parent_, name_); rc != 0) return rc;
  mode_t mode = 0644;
  struct stat st {};
  if (fstatat(parent_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return ELOOP;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    mode = st.st_mode & 0777;  // a replaced file keeps its permissions (never set-id ones)
  } else if (errno != ENOENT) {
    return errno;
  }
  // Unnamed until whole where the file system allows; else a hidden name
  // that no other file has (never one that replaces anything).
  file_.reset(openat(parent_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  if (!file_) {
    if (const int rc = NameTemporary(); rc != 0) return rc;
  }
  if (mode != 0644 && fchmod(file_.get(), mode) != 0) return errno;
  return 0;
}

int UploadFile::NameTemporary() {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string candidate = ".welkaftp-" + RandomSuffix();
    file_.reset(openat(parent_.get(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file_) {
      temporary_ = candidate;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int UploadFile::Commit() {
  if (!file_ || !parent_) return EBADF;
  if (temporary_.empty()) {
    // An unnamed file gets a hidden name first: a link can never replace.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", file_.get());
    int rc = EEXIST;
    for (int attempt = 0; attempt < 16 && rc == EEXIST; ++attempt) {
      const std::string candidate = ".welkaftp-" + RandomSuffix();
      if (linkat(AT_FDCWD, proc, parent_.get(), candidate.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
          (errno == ENOENT && linkat(file_.get(), "", parent_.get(), candidate.c_str(), AT_EMPTY_PATH) == 0)) {
        temporary_ = candidate;
        rc = 0;
      } else {
        rc = errno;
      }
    }
    if (rc != 0) {
      Discard();
      return rc;
    }
  }
  if (file_.close() != 0 || renameat(parent_.get(), temporary_.c_str(), parent_.get(), name_.c_str()) != 0) {
    const int rc = errno;
    Discard();
    return rc;
  }
  temporary_.clear();
  parent_.reset();
  return 0;
}

void UploadFile::Discard() {
  file_.reset();
  if (!temporary_.empty() && parent_) (void)unlinkat(parent_.get(), temporary_.c_str(), 0);
  temporary_.clear();
  parent_.reset();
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
