#include "chat/ombrel/Presence.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"

namespace ombrel {

namespace {
constexpr std::string_view kPresenceText = "He's on Ombrel.";
}

int PresenceFolder::OpenFolder() const {
  const auto dir = plat::ResolveExisting(plat::NormalizePath(folder_));
  if (!dir) return -1;
  return open(dir->c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC);
}

PresenceFolder::Made PresenceFolder::Create(std::string_view name, PresenceFile* made) {
  if (!plat::IsPlainComponent(name)) return Made::Failed;
  plat::UniqueFd dir(OpenFolder());
  if (!dir) return Made::Failed;
  const std::string file(name);
  // Only a file this call makes is ours: one already there (another
  // program's, or a link) is neither written nor, later, deleted.
  plat::UniqueFd fd(openat(dir.get(), file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return errno == EEXIST ? Made::Exists : Made::Failed;
  // Others may read it while it is written, but not write it; a reader that
  // holds on past the second does not keep the caller out of the folder.
  const bool locked = plat::LockRange(fd.get(), 0, kPresenceText.size(), plat::LockKind::Exclusive, 1000) == 0;
  // A file left without its text still is ours, and goes with the user.
  (void)plat::WriteAllAt(fd.get(), kPresenceText.data(), kPresenceText.size(), 0);
  if (locked) (void)plat::UnlockRange(fd.get(), 0, kPresenceText.size());
  made->fd = std::move(fd);
  return Made::Yes;
}

bool PresenceFolder::Remove(std::string_view name, const PresenceFile& made) {
  if (!plat::IsPlainComponent(name)) return false;
  plat::UniqueFd dir(OpenFolder());
  if (!dir) return false;
  const std::string file(name);
  struct stat there {}, ours {};
  if (!made.fd || fstat(made.fd.get(), &ours) != 0) return false;
  if (fstatat(dir.get(), file.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (there.st_dev != ours.st_dev || there.st_ino != ours.st_ino) return false;  // replaced: not ours now
  return unlinkat(dir.get(), file.c_str(), 0) == 0;
}

}  // namespace ombrel
