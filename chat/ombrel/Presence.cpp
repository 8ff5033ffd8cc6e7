#include "chat/ombrel/Presence.h"

#include <fcntl.h>
#include <unistd.h>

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

bool PresenceFolder::Create(std::string_view name) {
  if (!plat::IsPlainComponent(name)) return false;
  plat::UniqueFd dir(OpenFolder());
  if (!dir) return false;
  const std::string file(name);
  plat::UniqueFd fd(openat(dir.get(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return false;
  // Others may read it while it is written, but not write it; a reader that
  // holds on past the second does not keep the caller out of the folder.
  (void)plat::LockRange(fd.get(), 0, kPresenceText.size(), plat::LockKind::Exclusive, 1000);
  return plat::WriteAllAt(fd.get(), kPresenceText.data(), kPresenceText.size(), 0);
}

bool PresenceFolder::Remove(std::string_view name) {
  if (!plat::IsPlainComponent(name)) return false;
  plat::UniqueFd dir(OpenFolder());
  if (!dir) return false;
  const std::string file(name);
  return unlinkat(dir.get(), file.c_str(), 0) == 0;
}

}  // namespace ombrel
