#include "tosser/areactl/AreaFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"
#include "tosser/base/Utility.h"

namespace tosser::areactl {

int ReplaceKeepingOld(const std::string& target, std::string_view data, int* error, std::string* resolved) {
  *error = 0;
  const auto existing = plat::ResolveExisting(target);
  const std::string dst = existing ? *existing : plat::ResolveForCreate(target);
  if (resolved) *resolved = dst;
  struct stat st {};
  const bool hadTarget = existing && ::stat(dst.c_str(), &st) == 0;
  const std::string newPath = dst + ".New", oldPath = dst + ".Old";
  auto fail = [&](int stage, int err) {
    *error = err;
    ::unlink(newPath.c_str());
    return stage;
  };
  {
    ::unlink(newPath.c_str());
    plat::UniqueFd fd(::open(newPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                             hadTarget ? (st.st_mode & 07777) : 0644));
    if (!fd) return fail(kReplaceWrite, errno);
    if (hadTarget && ::fchmod(fd.get(), st.st_mode & 07777) != 0) return fail(kReplaceWrite, errno);
    if (!plat::WriteAll(fd.get(), data.data(), data.size())) return fail(kReplaceWrite, errno ? errno : EIO);
    if (::fsync(fd.get()) != 0) return fail(kReplaceWrite, errno);
    if (fd.close() != 0) return fail(kReplaceWrite, errno);
  }
  if (hadTarget) {
    if (::unlink(oldPath.c_str()) != 0 && errno != ENOENT) return fail(kReplaceOld, errno);
    // A second name of the same file where the file system has them, else a copy.
    if (::link(dst.c_str(), oldPath.c_str()) != 0) {
      const int rc = plat::CopyFile(dst, oldPath, true);
      if (rc != 0) return fail(kReplaceOld, rc);
    }
  }
  if (const int rc = plat::CommitReplacement(newPath, dst); plat::FolderNotSynced(rc)) {
    // The new file is in place; only its folder's flush failed.
    *error = plat::ErrnoOf(rc);
    return kReplaceSync;
  } else if (rc != 0) {
    return fail(kReplaceRename, rc);
  }
  if (const int rc = run::FolderSync(dst); rc != 0) {
    *error = rc;
    return kReplaceSync;
  }
  return kReplaceDone;
}

std::optional<std::string> FileRead(const std::string& path, int* error) {
  if (error) *error = 0;
  plat::UniqueFd fd(plat::OpenFile(path, O_RDONLY));
  if (!fd) {
    if (error) *error = errno ? errno : EIO;
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = errno ? errno : EIO;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace tosser::areactl
