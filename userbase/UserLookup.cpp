#include "userbase/UserLookup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "userbase/UserIndex.h"

namespace userbase {

int UserIndexOpen() {
  UserIndexState& state = UserIndexGlobals();
  UserIndexClose(state);
  state.tree = INITBPLUS();
  if (!state.tree) return 1;
  state.usersFd = plat::OpenFile(kUsersFileName, O_RDONLY);
  if (state.usersFd < 0) {
    UserIndexClose(state);
    return 2;
  }
  state.index = OPENINDEX(state.tree, kUserIndexFileName, 0);
  if (!state.index) {
    UserIndexClose(state);
    return 3;
  }
  return 0;
}

int UserRecordRead(int64_t offset, UserRecord& record) {
  const UserIndexState& state = UserIndexGlobals();
  if (state.usersFd < 0) return EBADF;
  if (offset < 0) return EINVAL;
  const ssize_t got = plat::ReadFullAt(state.usersFd, &record, sizeof record, static_cast<off_t>(offset));
  if (got < 0) return errno;
  if (got != static_cast<ssize_t>(sizeof record)) return EIO;
  return 0;
}

int64_t UserIndexLookup(std::string_view name, UserRecord* record) {
  UserIndexState& state = UserIndexGlobals();
  if (!state.tree || !state.index) return -1;
  KelvakKey* key = INITKEY(state.tree);
  if (!key) return -1;
  int64_t offset = -1;
  const auto text = UserIndexKey(name);
  if (SETKEY(key, text.data()) == 1 && FINDKEY(state.tree, key, state.index) == 1)
    offset = GETRECORDOFFSET(key);
  DEINITKEY(state.tree, key);
  if (offset < 0) return -1;
  // The key is a checksum: another name may share it. Only the user whose
  // name or handle it is gets the mail.
  UserRecord found;
  if (UserRecordRead(offset, found) != 0 || !UserAnswersTo(found, name)) return -1;
  if (record) *record = found;
  return offset;
}

}  // namespace userbase
