/*
 * Moves the new user files into the live names and keeps the old ones as backups. RealFileOps
 * sends index files through the Kelvak calls and other files through platform unlink and
 * no-replace rename, naming each step to the hook first. SwapUserFiles first clears the backup
 * names, then makes four renames in a fixed order. When a rename fails it undoes the earlier ones
 * in reverse. Under killBackups it then deletes the set-aside old files.
 */
#include "userbase/StelligSwap.h"

#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <utility>

#include "kelvak/Kelvak.h"
#include "platform/Errors.h"
#include "platform/Path.h"
#include "userbase/UserPack.h"

namespace userbase {

int RealFileOps::Remove(const std::string& name, bool isIndex) {
  PackStep(onStep_, "remove");
  if (isIndex) return KelvakRemoveIndexFile(name.c_str());
  auto path = plat::ResolveExisting(name);
  // A name that does not resolve gives ENOENT, which the swap reads as nothing to delete.
  if (!path) return ENOENT;
  return ::unlink(path->c_str()) == 0 ? 0 : errno;
}

int RealFileOps::Rename(const std::string& from, const std::string& to, bool isIndex) {
  PackStep(onStep_, "rename");
  if (isIndex) return KelvakRenameIndexFile(from.c_str(), to.c_str());
  // The target must not exist, so the swap clears the backup names before renaming into them.
  return plat::RenameNoReplace(from, to);
}

namespace {

int OsError(int err) { return static_cast<int>(plat::ErrnoToApiRet(err)); }

struct Step {
  const std::string* from;
  const std::string* to;
  bool isIndex;
  const std::string* reportName;
};

}  // namespace

bool SwapUserFiles(const SwapNames& n, FileOps& ops, std::FILE* out) {
  // Under killBackups the old files step aside under the aside names, so the real backups are
  // never touched.
  const std::string& backUsers = n.killBackups ? n.asideUsers : n.oldUsers;
  const std::string& backIndex = n.killBackups ? n.asideIndex : n.oldIndex;

  // Both backup targets are cleared first, because Rename never replaces; ENOENT only means the
  // name was already free.
  for (auto [name, isIndex] : {std::pair{&backUsers, false}, std::pair{&backIndex, true}}) {
    int rc = ops.Remove(*name, isIndex);
    if (rc != 0 && rc != ENOENT) {
      std::fprintf(out, "Error %d deleting \"%s\"\n", OsError(rc), name->c_str());
      return false;
    }
  }

  // The live files go to the backup names first, which frees the live names for the new files.
  const Step steps[] = {
      {&n.users, &backUsers, false, &n.users},
      {&n.index, &backIndex, true, &n.index},
      {&n.newUsers, &n.users, false, &n.newUsers},
      {&n.newIndex, &n.index, true, &n.newIndex},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    int rc = ops.Rename(*steps[i].from, *steps[i].to, steps[i].isIndex);
    if (rc == 0) continue;
    std::fprintf(out, "Error %d renaming \"%s\"\n", OsError(rc), steps[i].reportName->c_str());
    // Undo the steps taken, last first: the old files return to their names.
    for (size_t j = i; j-- > 0;) {
      // For example, if step 2 (Users.New to Users) fails, j runs 1 and then 0, and the index and
      // Users return to their live names.
      int back = ops.Rename(*steps[j].to, *steps[j].from, steps[j].isIndex);
      if (back != 0)
        std::fprintf(out, "Error %d putting back \"%s\" as \"%s\"\n", OsError(back), steps[j].to->c_str(),
                     steps[j].from->c_str());
    }
    return false;
  }

  if (n.killBackups) {
    // Here the new files are already in place, so a failed removal is only reported and the swap
    // still returns true.
    int rc = ops.Remove(backUsers, false);
    if (rc != 0) {
      std::fprintf(out, "Error %d deleting \"%s\"\n", OsError(rc), n.users.c_str());
    } else if ((rc = ops.Remove(backIndex, true)) != 0) {
      std::fprintf(out, "Error %d deleting \"%s\"\n", OsError(rc), n.index.c_str());
    }
  }
  return true;
}

}  // namespace userbase
