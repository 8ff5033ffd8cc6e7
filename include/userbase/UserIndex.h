// The open user base of the small tools: "Users" and "User.Name.Index"
// opened read-side by a program's open step (the tosser's UserIndexOpen, the
// index rebuild) and closed by UserIndexClose.
#pragma once
#include <cstdint>
#include <string>

#include "kelvak/Kelvak.h"

namespace userbase {

struct UserIndexState {
  int usersFd = -1;              // "Users", or -1
  KelvakTree* tree = nullptr;    // the B+tree handle
  KelvakIndex* index = nullptr;  // "User.Name.Index"
  // The last name UserIndexLookup looked up and the record offset the index
  // gave it (-1: none), while the index's version (KelvakIndexVersion) is
  // still `lastVersion` (0: nothing kept).
  std::string lastName;
  uint64_t lastVersion = 0;
  int64_t lastOffset = -1;
};

// The process's one set, kept by the program's open step.
UserIndexState& UserIndexGlobals();

// Closes the user file, the index (CLOSEINDEX) and the B+tree handle
// (DEINITBPLUS) of the state, whichever are open, and clears them.
// 0, or -1 when the index could not be written.
int UserIndexClose(UserIndexState& state);
// The same for UserIndexGlobals().
int UserIndexClose();

}  // namespace userbase
