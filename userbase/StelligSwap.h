// The packer's last step: the new "Users" and "User.Name.Index" take the
// place of the old ones, which become the backups (or, with /K, are deleted).
// Every rename is undone when a later one fails, so the live names always
// hold either both old files or both new ones.
#pragma once
#include <cstdio>
#include <string>

#include "userbase/UserPack.h"

namespace userbase {

struct SwapNames {
  std::string users = "Users";
  std::string index = "User.Name.Index";
  std::string newUsers = "Users.New";
  std::string newIndex = "User.New.Name.Index";
  std::string oldUsers = "Users.Old";
  std::string oldIndex = "User.Old.Name.Index";
  // With /K the old files step aside under these names until the new ones
  // are in place, then go; the backups above stay untouched.
  std::string asideUsers = "Users.Kill";
  std::string asideIndex = "User.Kill.Name.Index";
  bool killBackups = false;
};

// File operations of the swap; errno values, 0 for success.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Deleting a name that is not there gives ENOENT.
  virtual int Remove(const std::string& name, bool isIndex) = 0;
  // Never replaces an existing target.
  virtual int Rename(const std::string& from, const std::string& to, bool isIndex) = 0;
};

// The files themselves; `onStep` (tests) is told of each step before it.
class RealFileOps : public FileOps {
 public:
  explicit RealFileOps(PackStepHook onStep = nullptr) : onStep_(onStep) {}
  int Remove(const std::string& name, bool isIndex) override;
  int Rename(const std::string& from, const std::string& to, bool isIndex) override;

 private:
  PackStepHook onStep_;
};

// Puts the new files in place, reporting each failure on `out` ("Error %d
// renaming \"Users\"" ...). True when the new files are in place (a failed
// deletion of the old files under /K is reported but does not undo that).
[[nodiscard]] bool SwapUserFiles(const SwapNames& names, FileOps& ops, std::FILE* out);

}  // namespace userbase
