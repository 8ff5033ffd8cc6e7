/*
 * Reports a file system's free space by calling statvfs on the path, resolved case-blind.
 */
#include "platform/DiskSpace.h"

#include <sys/statvfs.h>

#include <string>

#include "platform/Path.h"

namespace plat {

std::optional<uint64_t> FreeDiskBytes(std::string_view path) {
  std::string where;
  if (path.empty()) {
    where = ".";
  } else if (auto found = ResolveExisting(path)) {
    where = std::move(*found);
  } else {
    return std::nullopt;
  }
  struct statvfs vfs {};
  if (statvfs(where.c_str(), &vfs) != 0) return std::nullopt;
  // f_bavail counts blocks free to non-root writers, in units of f_frsize.
  return static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
}

}  // namespace plat
