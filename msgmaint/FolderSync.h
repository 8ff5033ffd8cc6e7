// Flushing a folder's entries (names made, renamed or removed in it) to
// disk, with the error said. A folder that cannot be flushed is a failure:
// what was renamed stays renamed, but the change may be lost with the power,
// and the run must say so and end non-zero; it is never tried again until
// it succeeds.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Path.h"

namespace msgmaint {

// 0, or the errno of the open or the fsync that failed.
[[nodiscard]] inline int FolderSync(const std::string& dir) { return plat::SyncFolder(dir); }

// Failed folder flushes of this process so far (FolderSyncReported).
inline uint64_t& FolderSyncFailures() {
  static uint64_t failures = 0;
  return failures;
}

// FolderSync after a change that stands whatever the flush gives: a failure
// is said on `err`, counted, and the result is false.
inline bool FolderSyncReported(const std::string& dir, std::FILE* err) {
  const int rc = FolderSync(dir);
  if (rc == 0) return true;
  ++FolderSyncFailures();
  std::fprintf(err, "\n **Can't flush the folder '%s' to disk (%s): the change made in it may not be on disk.\n",
               dir.empty() ? "." : dir.c_str(), std::strerror(rc));
  return false;
}

}  // namespace msgmaint
