// A read-only view of the user base: "Users" and its name index
// "User.Name.Index", opened so that messages to users of the BBS can be
// noted in their personal mail (the tosser), and by the message base
// utility and the personal mail indexer.
//
// The state lives in userbase::UserIndexGlobals(); userbase::UserIndexClose()
// ends it.
#pragma once
#include <cstdint>
#include <string_view>

#include "userbase/UserRecord.h"

namespace userbase {

// Opens the user base in the current (BBS) directory: 0 open; 1 the B+tree
// library could not start; 2 "Users" does not open; 3 "User.Name.Index" does
// not open (then nothing stays open). A user base already open is closed
// first.
[[nodiscard]] int UserIndexOpen();

// UserIndexLookup's answer when the index or "Users" could not be read:
// whether the user is there is not known.
inline constexpr int64_t kUserLookupError = -2;

// The byte offset in "Users" of the user whose name or handle is `name`
// (letters compared without regard to case), or -1: not found, no user base
// open, or the record found under the name's key answers to another name
// (the key is only a 32-bit checksum). kUserLookupError when the index or
// the record could not be read (a caller that only tests for a negative
// result takes it as not found). With `record` the user's record is
// copied there. The index's answer for the last name stays with the state
// while the index is unchanged (the record is read each time): one thread
// at a time.
int64_t UserIndexLookup(std::string_view name, UserRecord* record = nullptr);

// Reads the record at a byte offset of "Users"; 0, or an errno value (EIO
// for a short record, EBADF when no user base is open).
int UserRecordRead(int64_t offset, UserRecord& record);

}  // namespace userbase
