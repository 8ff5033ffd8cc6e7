// File helpers of area control: the replacement of a file that keeps its
// former content as "<file>.Old" and the whole content of a small file.
#pragma once
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tosser::areactl {

// Where ReplaceKeepingOld failed.
// kReplaceSync: the new file is in place, but its folder could not be
// flushed to disk: the change may not survive a crash (the caller says so,
// and must not make the same change a second time in the new file).
enum ReplaceStage : int { kReplaceDone = 0, kReplaceWrite = 1, kReplaceOld = 2, kReplaceRename = 3, kReplaceSync = 4 };

// Writes the data to "<target>.New" and flushes it, makes "<target>.Old" a
// copy of the target (a former ".Old" goes), then renames the new file over
// the target in one step: at every moment the target exists whole, old or
// new. The new file keeps the target's permissions. Returns the stage that
// failed (the ".New" file then removed and the target untouched) with
// *error set to its errno, or kReplaceDone. `resolved` gets the path used.
int ReplaceKeepingOld(const std::string& target, std::string_view data, int* error, std::string* resolved = nullptr);

// The whole content of a file (resolved case-blind); nothing when it
// cannot be opened or read (errno kept). *error (when given) is 0, ENOENT
// when the file is not there, or the errno of an open or read that failed
// on a file that is there: a read that fails is never the end of the file.
std::optional<std::string> FileRead(const std::string& path, int* error = nullptr);

}  // namespace tosser::areactl
