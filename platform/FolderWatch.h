// Tells a writer that keeps files open whether names in their folders were
// removed or replaced meanwhile (deleted, renamed away, or another file
// renamed onto them), at the cost of one read that finds nothing when
// nothing happened: a look per write instead of a stat per open file.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/UniqueFd.h"

namespace plat {

class FolderWatch {
 public:
  FolderWatch() = default;
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Watches a folder (an existing path, as the file system has it); true
  // when it is watched (already, or now). False when the watch cannot be
  // set up (no watches left): the caller checks its files itself then.
  bool Add(const std::string& folder);
  // Reads what happened since the last look. True when a name for which
  // `matters` says true was removed or replaced, or when the kernel dropped
  // events (then nothing can be ruled out).
  bool Changed(const std::function<bool(std::string_view name)>& matters);
  // Stops watching every folder.
  void Clear();

 private:
  UniqueFd fd_;
  bool failed_ = false;  // the watch descriptor could not be made
  std::unordered_set<std::string> folders_;
  std::unordered_map<int, std::string> byWatch_;
};

}  // namespace plat
