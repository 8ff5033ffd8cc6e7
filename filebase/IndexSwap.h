// A new set of the three indexes put in place of the old set as a whole
// (header-only, so the re-indexer that makes the set and the library that
// finishes what a stopped re-indexer left do the very same steps).
//
// The re-indexer builds the new indexes in the folder "Reindex" inside the
// base folder while the old ones stay in place. Once all three are flushed
// it writes "Reindex/Ready" (one line, "READY <inode> <inode> <inode>" CR
// LF: the new indexes in the order of kSetFiles) and, from then on, each
// new index still in the folder trades places with its old one
// (RENAME_EXCHANGE), so the old ones wait in the folder until the set is
// whole; then the mark and the folder go. An index whose inode is the
// mark's is in place already, so a run stopped among the trades is finished
// by trading the rest. Everything here runs under the save mutex: two
// processes trading the same pair would trade it back.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "filebase/KillPoint.h"
#include "filebase/WorkFolder.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"

namespace zarn::reindex {

inline constexpr const char* kFolder = "Reindex";
inline constexpr const char* kReady = "Ready";
// In the order the mark gives their inodes and the trades go.
inline constexpr const char* kSetFiles[] = {"File.Area.Name.Index", "File.Area.Dated.Index", "File.Name.Index"};
inline constexpr size_t kSetSize = std::size(kSetFiles);

// Which file each new index is.
struct IndexSet {
  ino_t inode[kSetSize] = {};
};

inline std::string FolderOf(const std::string& base) { return plat::JoinPath(base, kFolder); }

inline bool SyncFolder(const std::string& path) {
  plat::UniqueFd dir(plat::OpenFile(path, O_RDONLY | O_DIRECTORY));
  return dir && fsync(dir.get()) == 0;
}

// Empties and removes the folder the new indexes are built in, its mark
// first (a folder that stays must not be taken for a ready set). 0, or the
// errno of the step that failed (see RemoveWorkFolder).
[[nodiscard]] inline int DropFolder(const std::string& base) {
  const std::string folder = FolderOf(base);
  if (unlink(plat::JoinPath(folder, kReady).c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return errno;
  return RemoveWorkFolder(folder);
}

inline std::optional<ino_t> InodeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// The mark of a ready folder. Nothing when there is none or it was cut
// short (then no trade had begun); nothing with `*error` set to the errno
// when a mark that is there cannot be opened or read (it may name a set
// half traded: the folder must stay).
inline std::optional<IndexSet> ReadMarkChecked(const std::string& base, int* error) {
  *error = 0;
  plat::UniqueFd fd(plat::OpenFile(plat::JoinPath(FolderOf(base), kReady), O_RDONLY));
  if (!fd) {
    if (errno != ENOENT) *error = errno;
    return std::nullopt;
  }
  char text[128] = {};
  const ssize_t got = plat::ReadFull(fd.get(), text, sizeof text - 1);
  if (got < 0) *error = errno;
  if (got <= 0) return std::nullopt;
  unsigned long long a = 0, b = 0, c = 0;
  if (std::sscanf(text, "READY %llu %llu %llu", &a, &b, &c) != 3 || !std::strstr(text, "\r\n")) return std::nullopt;
  IndexSet set;
  set.inode[0] = static_cast<ino_t>(a);
  set.inode[1] = static_cast<ino_t>(b);
  set.inode[2] = static_cast<ino_t>(c);
  return set;
}

// ReadMarkChecked for a caller that takes a mark it cannot read for none.
inline std::optional<IndexSet> ReadMark(const std::string& base) {
  int error = 0;
  return ReadMarkChecked(base, &error);
}

// Marks the folder ready: its three indexes are on disk. The set, or
// nothing (errno set; `*failedFile` names the file) when an index is
// missing or the mark could not be written and flushed.
inline std::optional<IndexSet> WriteMark(const std::string& base, const char** failedFile) {
  const std::string folder = FolderOf(base);
  IndexSet set;
  for (size_t i = 0; i < kSetSize; ++i) {
    const auto inode = InodeOf(plat::JoinPath(folder, kSetFiles[i]));
    if (!inode) {
      *failedFile = kSetFiles[i];
      return std::nullopt;
    }
    set.inode[i] = *inode;
  }
  char text[96];
  const int n = std::snprintf(text, sizeof text, "READY %llu %llu %llu\r\n",
                              static_cast<unsigned long long>(set.inode[0]),
                              static_cast<unsigned long long>(set.inode[1]),
                              static_cast<unsigned long long>(set.inode[2]));
  *failedFile = kReady;
  plat::UniqueFd mark(plat::OpenFile(plat::JoinPath(folder, kReady), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  const bool ok = mark && plat::WriteAll(mark.get(), text, static_cast<size_t>(n)) && fsync(mark.get()) == 0 &&
                  mark.close() == 0 && SyncFolder(folder);
  if (!ok) return std::nullopt;
  return set;
}

// What putting a ready set in place came to.
struct SwapResult {
  enum Outcome {
    kInPlace,    // the new set is in place, the folder gone
    kTakenBack,  // a trade failed: the old set is back in place, the folder gone
    kLeft,       // stopped with the mark kept: the next finisher goes on
  };
  Outcome outcome = kInPlace;
  // With kTakenBack or kLeft, the index whose trade failed (in kSetFiles),
  // or -1 when every trade was done (the new set is in place) but the base
  // folder was not flushed or, with `markKept`, the mark not removed.
  int failedIndex = -1;
  bool markKept = false;
  int error = 0;  // errno of the failed step
  // With kInPlace or kTakenBack, the errno of removing the folder (0: it
  // is gone). A folder left without its mark is no set: the next run of
  // the re-indexer removes it.
  int folderError = 0;
};

// Puts a ready set in place of the old one. Each new index still in the
// folder trades places with its old one, so a trade that fails is taken
// back by trading again; where no old index is there the new one is
// renamed in (never over a file that appeared meanwhile), and where the
// file system cannot trade names it replaces the old one. Only a set that
// was all in the folder when this call began can be taken back whole; when
// it cannot, the mark stays.
inline SwapResult SwapIn(const std::string& base, const IndexSet& set) {
  const std::string folder = FolderOf(base);
  std::vector<std::pair<std::string, std::string>> traded;
  SwapResult result;
  for (size_t i = 0; i < kSetSize; ++i) {
    const std::string name = plat::JoinPath(base, kSetFiles[i]);
    const std::string live = plat::ResolveExisting(name).value_or(name);
    if (InodeOf(live) == set.inode[i]) continue;
    const std::string fresh = plat::JoinPath(folder, kSetFiles[i]);
    const bool there = plat::FileExists(live);
    int rc = renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, live.c_str(), there ? RENAME_EXCHANGE : RENAME_NOREPLACE);
    if (rc == 0 && there)
      traded.emplace_back(fresh, live);
    else if (rc != 0 && errno == EINVAL)
      rc = renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, live.c_str(), 0);
    if (rc != 0) {
      result.failedIndex = static_cast<int>(i);
      result.error = errno;
      bool undone = traded.size() == i;
      for (auto it = traded.rbegin(); it != traded.rend() && undone; ++it)
        undone = renameat2(AT_FDCWD, it->first.c_str(), AT_FDCWD, it->second.c_str(), RENAME_EXCHANGE) == 0;
      if (!undone) {
        result.outcome = SwapResult::kLeft;
        return result;
      }
      result.outcome = SwapResult::kTakenBack;
      SyncFolder(base);
      result.folderError = DropFolder(base);
      return result;
    }
    filebase::KillPoint();
  }
  if (!SyncFolder(base)) {
    result.outcome = SwapResult::kLeft;
    result.error = errno;
    return result;
  }
  // A mark left behind names the indexes in place: the next finisher only
  // removes it and the old indexes beside it.
  if (unlink(plat::JoinPath(folder, kReady).c_str()) != 0 && errno != ENOENT) {
    result.outcome = SwapResult::kLeft;
    result.error = errno;
    result.markKept = true;
    return result;
  }
  result.folderError = DropFolder(base);
  return result;
}

}  // namespace zarn::reindex
