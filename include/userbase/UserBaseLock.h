// The user base lock: the one rule between the programs that write "Users"
// and "User.Name.Index" record by record (libbastil.so) and the tools that
// read the whole base and replace a file of it (the index rebuild and the
// packer).
//
// The lock is a byte-range lock on one byte of "Users" far past any record
// (kUserBaseLockOffset), so it never meets the record locks; the byte after
// it is the way in, which a tool takes first and keeps, and a writer passes
// on its way (so writers taking turns never keep a waiting tool out).
//
//  - A writer (every USERSAVE, USERWRITERECORD and USERCHANGE) holds it
//    shared for the length of that one write, waiting at most the 2000 ms it
//    already waits for the library mutex; a write that does not get it in
//    time fails (-1 or 0) and changes nothing. Under the lock the writer
//    checks that "Users" and "User.Name.Index" are still the files its
//    handle has open; when a tool put new ones in place it opens them again
//    first. When "Users" itself was replaced (a pack moves records), a
//    rewrite or key change at an offset taken before is refused, since that
//    offset may now belong to another user; appends go on into the new file.
//  - A tool holds it exclusive for the whole of its read and replace: the
//    index rebuild from before it deletes the index until the new one is
//    written; the packer from before it reads the first record until the new
//    files are in place and the last-read files renumbered (it holds it on
//    both the old and the new "Users"). While a writer holds it the tool
//    says so on its output and waits (kToolWaitMs at most, then gives up
//    without changing anything).
//
// So a writer never gets success for a change that a tool then drops: the
// change is either in the files the tool reads, or made after the tool is
// done, in the files it left.
#pragma once
#include <cstdint>
#include <cstdio>

#include "platform/FileLock.h"

namespace userbase {

inline constexpr uint64_t kUserBaseLockOffset = uint64_t{1} << 62;
// How long a writer waits for the lock (the library mutex's wait).
inline constexpr uint32_t kWriterWaitMs = 2000;
// How long a tool waits for the writers to let go.
inline constexpr uint32_t kToolWaitMs = 60000;

// Takes the lock on the open "Users" for the given time. 0 or an ApiRet.
[[nodiscard]] plat::ApiRet LockUserBase(int usersFd, plat::LockKind kind, uint32_t timeoutMs);
void UnlockUserBase(int usersFd);

// The tools' exclusive lock: one try, then "Waiting for the user base ..." on
// `out` and up to waitMs more. False (with a line saying so) when the
// writers kept it.
[[nodiscard]] bool LockUserBaseForTool(int usersFd, std::FILE* out, uint32_t waitMs = kToolWaitMs);

}  // namespace userbase
