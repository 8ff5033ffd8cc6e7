// Byte-range locks shared between processes: open-file-description locks,
// so closing another descriptor of the same file never drops them.
#pragma once
#include <cstdint>
#include <string>
#include "platform/Errors.h"

namespace plat {

enum class LockKind { Shared, Exclusive };

// Takes a lock on [offset, offset + length), polling until it is granted or
// timeoutMs has passed (0: one try). Returns 0, kLockViolation when another
// holder kept it past the time-out, or another code on a failed call.
ApiRet LockRange(int fd, uint64_t offset, uint64_t length, LockKind kind, uint32_t timeoutMs);
ApiRet UnlockRange(int fd, uint64_t offset, uint64_t length);

// True when another open file description holds a lock conflicting with the
// given kind on the range.
bool RangeIsLocked(int fd, uint64_t offset, uint64_t length, LockKind kind);

// open(2) of the path resolved case-blind (ResolveForCreate when O_CREAT is
// given), always with O_CLOEXEC. Returns the descriptor or -1 with errno set.
int OpenFile(const std::string& path, int flags, unsigned mode = 0644);

}  // namespace plat
