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
      const plat::PlaceResult kept = plat::CopyFile(dst, oldPath, true);
      switch (kept.outcome) {
        case plat::Placed::Done: break;
        // The copy stands, but the folder the new file goes into could not
        // be flushed: no replacement on a folder that failed a flush.
        case plat::Placed::NotFlushed:
        case plat::Placed::NotDone: return fail(kReplaceOld, kept.error);
      }
    }
  }
  // The commit flushes the folder (the ".Old" name with it).
  const plat::PlaceResult put = plat::CommitReplacement(newPath, dst);
  switch (put.outcome) {
    case plat::Placed::Done: break;
    case plat::Placed::NotFlushed:
      // The new file is in place; only its folder's flush failed.
      *error = put.error;
      return kReplaceSync;
    case plat::Placed::NotDone: return fail(kReplaceRename, put.error);
  }
  return kReplaceDone;
}

std::optional<std::string> FileRead(const std::string& path, int* error) {
  std::string out;
  const plat::WholeRead r = plat::ReadWholeFile(path, out);
  if (error) *error = r.error;
  if (r.outcome != plat::ReadEnd::Whole) {
    errno = r.error;
    return std::nullopt;
  }
  return out;
}

}  // namespace tosser::areactl
