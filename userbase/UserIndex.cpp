/*
 * All index lookups share one state, a function-local static. Closing it releases the Users
 * descriptor, the index and the tree, and resets the fields so a later open starts clean.
 */
#include "userbase/UserIndex.h"

#include "platform/UniqueFd.h"

namespace userbase {

UserIndexState& UserIndexGlobals() {
  static UserIndexState state;
  return state;
}

int UserIndexClose(UserIndexState& state) {
  int result = 0;
  plat::CloseHeldFd(state.usersFd);
  if (state.tree != nullptr) {
    // The index is closed before its tree is released. A failure gives -1 but does not stop the
    // cleanup.
    if (state.index != nullptr && CLOSEINDEX(state.tree, state.index) != 1) result = -1;
    if (DEINITBPLUS(state.tree) != 1) result = -1;
  }
  state.index = nullptr;
  state.tree = nullptr;
  // A zero version never matches in a lookup, so the cached last answer is dropped.
  state.lastVersion = 0;
  return result;
}

int UserIndexClose() { return UserIndexClose(UserIndexGlobals()); }

}  // namespace userbase
