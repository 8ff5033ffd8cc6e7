// Result codes of the platform layer. The layer speaks the numbers the
// system's programs were written against, so callers can compare with the
// values they know (105 "owner died", 640 "time-out" ...).
#pragma once
#include <cstdint>

namespace plat {

using ApiRet = uint32_t;

inline constexpr ApiRet kNoError = 0;
inline constexpr ApiRet kFileNotFound = 2;
inline constexpr ApiRet kPathNotFound = 3;
inline constexpr ApiRet kTooManyOpenFiles = 4;
inline constexpr ApiRet kAccessDenied = 5;
inline constexpr ApiRet kInvalidHandle = 6;
inline constexpr ApiRet kNotEnoughMemory = 8;
inline constexpr ApiRet kNotSameDevice = 17;
inline constexpr ApiRet kSharingViolation = 32;
inline constexpr ApiRet kLockViolation = 33;
inline constexpr ApiRet kFileExists = 80;
inline constexpr ApiRet kInvalidParameter = 87;
inline constexpr ApiRet kDiskFull = 112;
inline constexpr ApiRet kTooManySemRequests = 103;
inline constexpr ApiRet kSemOwnerDied = 105;
inline constexpr ApiRet kInvalidName = 123;
inline constexpr ApiRet kAlreadyExists = 183;
inline constexpr ApiRet kSemNotFound = 187;
inline constexpr ApiRet kDuplicateName = 285;
inline constexpr ApiRet kNotOwner = 288;
inline constexpr ApiRet kTooManyPosts = 298;
inline constexpr ApiRet kAlreadyPosted = 299;
inline constexpr ApiRet kAlreadyReset = 300;
inline constexpr ApiRet kQueueDuplicate = 332;
inline constexpr ApiRet kQueueNoMemory = 334;
inline constexpr ApiRet kQueueInvalidHandle = 337;
inline constexpr ApiRet kQueueEmpty = 342;
inline constexpr ApiRet kQueueNameNotExist = 343;
inline constexpr ApiRet kTimeout = 640;

// Waits given this many milliseconds never end by time.
inline constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// Maps an errno value from a failed call onto the codes above
// (ENOENT -> kFileNotFound, EACCES/EPERM -> kAccessDenied, EEXIST ->
// kFileExists, ENOSPC -> kDiskFull, ...); an errno without a closer
// counterpart becomes kAccessDenied. A negative value (-errno, as the
// rename helpers of Path.h give for a change made whose folder was not
// flushed) maps as its errno.
ApiRet ErrnoToApiRet(int err);

}  // namespace plat
