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
  // Mail mostly goes to the same few names ("All"): the index's answer for
  // the last name is kept while the index has not changed since.
  int64_t offset = -1;
  const uint64_t version = KelvakIndexVersion(state.index);
  if (version != 0 && version == state.lastVersion && name == state.lastName) {
    offset = state.lastOffset;
  } else {
    KelvakKey* key = INITKEY(state.tree);
    if (!key) return kUserLookupError;
    const auto text = UserIndexKey(name);
    int found = -1;
    if (SETKEY(key, text.data()) == 1) found = FINDKEY(state.tree, key, state.index);
    if (found == 1) offset = GETRECORDOFFSET(key);
    DEINITKEY(state.tree, key);
    if (found < 0) return kUserLookupError;
    // Only a clear answer of the index is kept.
    state.lastVersion = found == 0 || found == 1 ? version : 0;
    state.lastName.assign(name);
    state.lastOffset = offset;
  }
  if (offset < 0) return -1;
  // The key is a checksum: another name may share it. Only the user whose
  // name or handle it is gets the mail.
  UserRecord found;
  const ssize_t got = plat::ReadFullAt(state.usersFd, &found, sizeof found, static_cast<off_t>(offset));
  if (got < 0) return kUserLookupError;
  // A key whose record is not (or no longer) there names nobody.
  if (got != static_cast<ssize_t>(sizeof found) || !UserAnswersTo(found, name)) return -1;
  if (record) *record = found;
  return offset;
}

}  // namespace userbase
