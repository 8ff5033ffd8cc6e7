/*
 * Finds a user's record by name: a B+ tree index maps a key derived from the name to an offset,
 * and the fixed-size record read from the users file at that offset must answer to the name. The
 * open tree, index and users file live in shared global state. UserIndexOpen must succeed before
 * lookups, and reopening closes the earlier state first.
 */
#include "tosser/UserLookup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FileLock.h"
#include "userbase/UserIndex.h"

using userbase::UserIndexGlobals;
using userbase::UserIndexState;
using userbase::UserRecord;

// Returns 0, or 1, 2 or 3 for the tree, the users file or the index failing; each failure closes
// what was already opened.
int UserIndexOpen() {
  UserIndexState& state = UserIndexGlobals();
  userbase::UserIndexClose(state);
  state.tree = INITBPLUS();
  if (!state.tree) return 1;
  state.usersFd = plat::OpenFile(userbase::kUsersFileName, O_RDONLY);
  if (state.usersFd < 0) {
    userbase::UserIndexClose(state);
    return 2;
  }
  state.index = OPENINDEX(state.tree, userbase::kUserIndexFileName, 0);
  if (!state.index) {
    userbase::UserIndexClose(state);
    return 3;
  }
  return 0;
}

int UserRecordRead(int64_t offset, UserRecord& record) {
  const UserIndexState& state = UserIndexGlobals();
  if (state.usersFd < 0) return EBADF;
  if (offset < 0) return EINVAL;
  size_t got = 0;
  auto* p = reinterpret_cast<char*>(&record);
  // pread may return fewer bytes than asked, so this loops until the record is full, retrying on
  // EINTR; end of file first gives EIO.
  while (got < sizeof record) {
    const ssize_t n = ::pread(state.usersFd, p + got, sizeof record - got, static_cast<off_t>(offset) + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    got += static_cast<size_t>(n);
  }
  return 0;
}

int64_t UserIndexLookup(std::string_view name, UserRecord* record) {
  UserIndexState& state = UserIndexGlobals();
  if (!state.tree || !state.index) return -1;
  KelvakKey* key = INITKEY(state.tree);
  if (!key) return -1;
  int64_t offset = -1;
  const auto text = userbase::UserIndexKey(name);
  if (SETKEY(key, text.data()) == 1 && FINDKEY(state.tree, key, state.index) == 1)
    offset = GETRECORDOFFSET(key);
  DEINITKEY(state.tree, key);
  if (offset < 0) return -1;
  // The key is a checksum: another name may share it. Only the user whose
  // name or handle it is gets the mail.
  UserRecord found;
  if (UserRecordRead(offset, found) != 0 || !userbase::UserAnswersTo(found, name)) return -1;
  // A null record asks only for the offset.
  if (record) *record = found;
  return offset;
}
