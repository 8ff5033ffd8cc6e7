// Removing a work folder of the base ("New", "Reindex") with the files in
// it, every step checked (header-only, so the library and the tools remove
// them the same way).
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/Path.h"

namespace zarn {

// Removes the folder and the regular files in it. 0 when it is gone (or
// was never there); else the errno of the look at it, its listing, an
// unlink or the rmdir that failed: the folder is then still there, with
// what could not be removed in it (a listing that failed part way leaves
// the names it did not give).
[[nodiscard]] inline int RemoveWorkFolder(const std::string& folder) {
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  int listError = 0;
  const std::vector<std::string> names = plat::FindFiles(folder, "*", plat::FindKind::Files, &listError);
  for (const std::string& f : names)
    if (unlink(plat::JoinPath(folder, f).c_str()) != 0 && errno != ENOENT) return errno;
  if (listError != 0) return listError;
  if (rmdir(folder.c_str()) != 0 && errno != ENOENT) return errno;
  return 0;
}

}  // namespace zarn
