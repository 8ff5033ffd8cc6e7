// Byte-range locks shared between processes: open-file-description locks,
// so closing another descriptor of the same file never drops them.
#pragma once
#include <cstdint>
#include <string>
#include "platform/Errors.h"

namespace plat {

enum class LockKind { Shared, Exclusive };

// Takes a lock on [offset, offset + length), polling until it is granted or
// timeoutMs has passed (0: one try; kWaitForever: blocks until granted).
// The range may lie beyond the end of the file. A lock taken again through
// the same descriptor replaces the old one (shared <-> exclusive).
// Returns 0; kLockViolation when another holder kept it past the time-out;
// kInvalidHandle for fd < 0; kInvalidParameter for length 0 or a range past
// 2^63; another code on a failed call.
[[nodiscard]] ApiRet LockRange(int fd, uint64_t offset, uint64_t length, LockKind kind, uint32_t timeoutMs);
// For tests: when set, called on the waiting thread once per LockRange call
// that finds the range taken and starts to wait (a time-out other than 0),
// so a test that holds a lock lets go only once the other side waits.
// nullptr (the default) turns it off.
using LockWaitObserver = void (*)(int fd, uint64_t offset, uint64_t length);
void SetLockWaitObserver(LockWaitObserver observer);
// Unlocking a range that is not locked is no error. Same codes as above.
ApiRet UnlockRange(int fd, uint64_t offset, uint64_t length);

// True when another open file description holds a lock conflicting with the
// given kind on the range.
bool RangeIsLocked(int fd, uint64_t offset, uint64_t length, LockKind kind);

// open(2) of the path resolved case-blind (ResolveForCreate when O_CREAT is
// given), always with O_CLOEXEC. A name that is there as written is opened
// straight away (without O_EXCL), with no look-up first. Returns the
// descriptor or -1 with errno set.
[[nodiscard]] int OpenFile(const std::string& path, int flags, unsigned mode = 0644);

}  // namespace plat
