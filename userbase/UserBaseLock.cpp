#include "userbase/UserBaseLock.h"

#include "platform/Clock.h"

namespace userbase {

namespace {

// The byte a tool takes first: writers pass it on their way in, so a
// waiting tool is not kept out for good by writers taking turns.
constexpr uint64_t kEntryOffset = kUserBaseLockOffset + 1;

}  // namespace

plat::ApiRet LockUserBase(int usersFd, plat::LockKind kind, uint32_t timeoutMs) {
  const uint32_t start = plat::MsCount();
  plat::ApiRet rc = plat::LockRange(usersFd, kEntryOffset, 1, kind, timeoutMs);
  if (rc != plat::kNoError) return rc;
  const uint32_t spent = plat::MsCount() - start;
  rc = plat::LockRange(usersFd, kUserBaseLockOffset, 1, kind, spent < timeoutMs ? timeoutMs - spent : 0);
  // A writer keeps only the lock itself; a tool keeps the way in as well.
  if (rc != plat::kNoError || kind == plat::LockKind::Shared) plat::UnlockRange(usersFd, kEntryOffset, 1);
  return rc;
}

void UnlockUserBase(int usersFd) { plat::UnlockRange(usersFd, kUserBaseLockOffset, 2); }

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
