#include "userbase/UserBaseLock.h"

namespace userbase {

plat::ApiRet LockUserBase(int usersFd, plat::LockKind kind, uint32_t timeoutMs) {
  return plat::LockRange(usersFd, kUserBaseLockOffset, 1, kind, timeoutMs);
}

void UnlockUserBase(int usersFd) { plat::UnlockRange(usersFd, kUserBaseLockOffset, 1); }

bool LockUserBaseForTool(int usersFd, std::FILE* out, uint32_t waitMs) {
  if (LockUserBase(usersFd, plat::LockKind::Exclusive, 0) == plat::kNoError) return true;
  if (out != nullptr) {
    std::fputs("Waiting for the user base: another program is writing to it...\n", out);
    std::fflush(out);
  }
  if (LockUserBase(usersFd, plat::LockKind::Exclusive, waitMs) == plat::kNoError) return true;
  if (out != nullptr) std::fputs("The user base stayed busy; nothing was changed\n", out);
  return false;
}

}  // namespace userbase
