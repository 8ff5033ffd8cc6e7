/*
 * A switch from errno to the platform's result codes; some errno values share one code, as ENOTDIR
 * and ELOOP both give kPathNotFound.
 */
#include "platform/Errors.h"

#include <cerrno>

namespace plat {

ApiRet ErrnoToApiRet(int err) {
  // Folding the sign first makes -EXDEV and EXDEV both give kNotSameDevice.
  if (err < 0) err = -err;
  switch (err) {
    case 0: return kNoError;
    case ENOENT: return kFileNotFound;
    case ENOTDIR:
    case ELOOP: return kPathNotFound;
    case EMFILE:
    case ENFILE: return kTooManyOpenFiles;
    case EXDEV: return kNotSameDevice;
    case EEXIST: return kFileExists;
    case ENOSPC:
    case EDQUOT: return kDiskFull;
    case EACCES:
    case EPERM:
    case EROFS: return kAccessDenied;
    case EBADF: return kInvalidHandle;
    case ENOMEM: return kNotEnoughMemory;
    case EAGAIN:
    case EBUSY: return kSharingViolation;
    case EINVAL: return kInvalidParameter;
    case ENAMETOOLONG: return kInvalidName;
    case ETIMEDOUT: return kTimeout;
    default: return kAccessDenied;
  }
}

}  // namespace plat
