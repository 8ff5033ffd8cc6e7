#include "userbase/UserIndex.h"

#include <unistd.h>

namespace userbase {

UserIndexState& UserIndexGlobals() {
  static UserIndexState state;
  return state;
}

int UserIndexClose(UserIndexState& state) {
  int result = 0;
  if (state.usersFd >= 0) ::close(state.usersFd);
  state.usersFd = -1;
  if (state.tree != nullptr) {
    if (state.index != nullptr && CLOSEINDEX(state.tree, state.index) != 1) result = -1;
    if (DEINITBPLUS(state.tree) != 1) result = -1;
  }
  state.index = nullptr;
  state.tree = nullptr;
  return result;
}

int UserIndexClose() { return UserIndexClose(UserIndexGlobals()); }

}  // namespace userbase
