// Quellin: rebuilds "User.Name.Index" from "Users" in the current directory.
#pragma once
#include <cstdio>

namespace userbase {

// Runs the rebuild, writing its progress to `out`. The new index is made
// beside the old one ("User.Name.Index.New") and replaces it whole once
// complete, all under the user base lock (UserBaseLock.h); a pack that a
// kill interrupted is finished first. The exit code: 0 after a
// run; 1 when the B+tree handle cannot be started, 2 when "Users" cannot be
// opened or writers kept the user base busy (the old index is then kept),
// 8 when "Users" cannot be read to its end or the new index cannot be made,
// written or flushed to disk (the old index is kept; the message names the
// file and the error), 9 when the new index is in place but the sync of the
// folder after its rename failed.
int RunQuellin(std::FILE* out);

}  // namespace userbase
