#include "userbase/UserPack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "platform/Crc.h"
#include "platform/Errors.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/LittleEndian.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "platform/UniqueFd.h"
#include "userbase/LastReadTable.h"
#include "userbase/StelligSwap.h"

namespace userbase {

namespace {

// Last-read entries are little-endian u32, copied as they stand.
static_assert(std::endian::native == std::endian::little);

constexpr char kMagic[8] = {'V', 'U', 'P', 'A', 'C', 'K', '0', '1'};
constexpr uint32_t kHasRemap = 1;
constexpr uint32_t kKillBackups = 2;
constexpr const char* kOfflineTags = "System/Offline_Tags";

int OsError(int err) { return static_cast<int>(plat::ErrnoToApiRet(err)); }

__attribute__((format(printf, 2, 3))) void Say(std::FILE* out, const char* format, ...) {
  if (out == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
}

// A failed sync of the BBS folder after the journal's renames is said on
// `out`; false then.
bool SyncDir(const std::string& dir, std::FILE* out) {
  const int err = SyncFolder(dir);
  if (err == 0) return true;
  Say(out, "\nError %d syncing the folder \"%s\": the renamed files may not be on disk\n", OsError(err),
      dir.empty() ? "." : dir.c_str());
  return false;
}

SwapNames NamesIn(const std::string& dir, bool killBackups) {
  SwapNames n;
  for (std::string* s : {&n.users, &n.index, &n.newUsers, &n.newIndex, &n.oldUsers, &n.oldIndex, &n.asideUsers,
                         &n.asideIndex})
    *s = InBbsDir(dir, *s);
  n.killBackups = killBackups;
  return n;
}

bool Exists(const std::string& path) { return plat::ResolveExisting(path).has_value(); }

enum class LastReadOutcome {
  Done,       // renumbered (or gone, or renumbered before) and on disk
  NotSynced,  // renumbered, but its folder may not hold the new file on disk
  Failed,     // not renumbered: the old file stays
};

// Puts `data` in place of the file at `path` (written beside, flushed,
// renamed over it, the folder flushed), keeping its permissions. 0, or the
// errno of the failed step; *renamed tells whether the rename was made (a
// failed folder sync after it leaves the new file in place).
int ReplaceFileDurably(const std::string& path, const std::string& data, int mode, bool* renamed) {
  *renamed = false;
  const std::string temp = path + ".New";
  plat::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return errno;
  int err = 0;
  if (!plat::WriteAllFile(fd.get(), data.data(), data.size()) || ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0 ||
      ::fsync(fd.get()) != 0)
    err = errno != 0 ? errno : EIO;
  if (fd.close() != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return err;
  }
  *renamed = true;
  return SyncFolder(plat::DirName(path));
}

LastReadOutcome RenumberLastRead(const PackJournal::LastRead& lr, const PackJournal& j, std::FILE* out) {
  std::string shown = plat::BaseName(lr.path);
  if (out != nullptr) std::fprintf(out, "\r%s\033[K", shown.c_str());
  const plat::UniqueFd fd(plat::OpenFile(lr.path, O_RDWR));
  if (!fd) {
    if (errno == ENOENT) {
      Say(out, "\n\"%s\" is gone; its last-read pointers are not renumbered\n", lr.path.c_str());
      return LastReadOutcome::Done;
    }
    if (out != nullptr) std::fprintf(out, "\nError %d opening \"%s\"\n", OsError(errno), lr.path.c_str());
    return LastReadOutcome::Failed;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    if (out != nullptr) std::fprintf(out, "\nError %d reading \"%s\"\n", OsError(errno), lr.path.c_str());
    return LastReadOutcome::Failed;
  }
  // Another file under the name: this one was renumbered already.
  if (static_cast<uint64_t>(st.st_dev) != lr.device || static_cast<uint64_t>(st.st_ino) != lr.inode)
    return LastReadOutcome::Done;
  // Held (and locked) until the renumbered file has replaced it.
  if (plat::LockRange(fd.get(), 0, uint64_t{1} << 62, plat::LockKind::Exclusive, 0) != plat::kNoError) {
    Say(out, "\n\"%s\" is in use; its last-read pointers are not renumbered yet\n", lr.path.c_str());
    return LastReadOutcome::Failed;
  }
  uint64_t entries = static_cast<uint64_t>(st.st_size) / 4;
  if (entries == 0) return LastReadOutcome::Done;
  size_t want = entries < j.oldCount ? static_cast<size_t>(entries) : j.oldCount;
  std::string raw(want * 4, '\0');
  const ssize_t got = plat::ReadFullAt(fd.get(), raw.data(), raw.size(), 0);
  if (got != static_cast<ssize_t>(raw.size())) {
    // The file is locked against the BBS: a short read is an error too.
    if (out != nullptr)
      std::fprintf(out, "\nError %d reading \"%s\"\n", OsError(got < 0 ? errno : EIO), lr.path.c_str());
    return LastReadOutcome::Failed;
  }
  std::vector<uint32_t> old(want);
  if (!raw.empty()) std::memcpy(old.data(), raw.data(), raw.size());  // little-endian, as the file
  LastReadTable table = RemapLastRead(old, j.remap, j.newCount);
  std::string data(table.size() * 4, '\0');
  if (!data.empty()) std::memcpy(data.data(), table.data(), data.size());
  // Written beside and renamed into place: a failure leaves the old file.
  bool renamed = false;
  if (int rc = ReplaceFileDurably(lr.path, data, static_cast<int>(st.st_mode & 07777), &renamed); rc != 0) {
    if (renamed) {
      Say(out, "\nError %d syncing the folder of \"%s\": the renumbered file may not be on disk\n", OsError(rc),
          lr.path.c_str());
      return LastReadOutcome::NotSynced;
    }
    if (out != nullptr) std::fprintf(out, "\nError %d writing \"%s\"\n", OsError(rc), lr.path.c_str());
    return LastReadOutcome::Failed;
  }
  return LastReadOutcome::Done;
}

// Only a plain file name under the tags folder, never a link; the folder is
// listed once and the names matched case-blind. False (said on `out`) when
// the folder cannot be listed or a tag cannot be deleted.
bool DeleteOfflineTags(const std::string& dir, const std::vector<std::string>& names, std::FILE* out) {
  if (names.empty()) return true;
  auto folder = plat::ResolveExisting(InBbsDir(dir, kOfflineTags));
  if (!folder) return true;
  int listError = 0;
  const std::vector<std::string> files = plat::FindFiles(*folder, "*", plat::FindKind::Files, &listError);
  if (listError != 0) {
    Say(out, "\nError %d listing \"%s\": the removed users' offline tags stay\n", OsError(listError),
        folder->c_str());
    return false;
  }
  std::unordered_map<std::string, std::vector<std::string>> present;  // folded -> names on disk
  for (const std::string& file : files) present[plat::AsciiUpper(file)].push_back(file);
  bool ok = true;
  for (const std::string& name : names) {
    if (!plat::IsPlainComponent(name) || name == "." || name == "..") continue;
    auto it = present.find(plat::AsciiUpper(name));
    if (it == present.end()) continue;
    // The name as written first, else the first that matches case-blind.
    const std::vector<std::string>& onDisk = it->second;
    auto exact = std::find(onDisk.begin(), onDisk.end(), name);
    std::string path = plat::JoinPath(*folder, exact != onDisk.end() ? *exact : onDisk.front());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
    } else if (!S_ISREG(st.st_mode) || ::unlink(path.c_str()) == 0 || errno == ENOENT) {
      continue;
    }
    Say(out, "\nError %d deleting \"%s\"\n", OsError(errno), path.c_str());
    ok = false;
  }
  return ok;
}

}  // namespace

int SyncFolder(const std::string& dir) {
  plat::UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return errno;
  return ::fsync(d.get()) == 0 ? 0 : errno;
}

std::string InBbsDir(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : plat::JoinPath(dir, name);
}

std::string EncodePackJournal(const PackJournal& j) {
  std::string out(kMagic, sizeof kMagic);
  plat::AppendLe32(out, (j.remap.empty() ? 0 : kHasRemap) | (j.killBackups ? kKillBackups : 0));
  plat::AppendLe32(out, j.oldCount);
  plat::AppendLe32(out, j.newCount);
  if (!j.remap.empty())
    for (int32_t r : j.remap) plat::AppendLe32(out, static_cast<uint32_t>(r));
  plat::AppendLe32(out, static_cast<uint32_t>(j.lastReads.size()));
  for (const auto& lr : j.lastReads) {
    plat::AppendLe64(out, lr.device);
    plat::AppendLe64(out, lr.inode);
    plat::AppendText32(out, lr.path.c_str());
  }
  plat::AppendLe32(out, static_cast<uint32_t>(j.offlineTags.size()));
  for (const std::string& t : j.offlineTags) plat::AppendText32(out, t);
  plat::AppendLe32(out, plat::Crc32Update(0xFFFFFFFFu, out.data(), out.size()));
  return out;
}

bool DecodePackJournal(const std::string& bytes, PackJournal* j) {
  if (bytes.size() < sizeof kMagic + 4 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return false;
  std::string_view body(bytes.data(), bytes.size() - 4);
  if (plat::GetLe32(bytes.data() + body.size()) != plat::Crc32Update(0xFFFFFFFFu, body.data(), body.size()))
    return false;
  plat::LeReader r(body.substr(sizeof kMagic));
  PackJournal out;
  const uint32_t flags = r.Le32();
  out.oldCount = r.Le32();
  out.newCount = r.Le32();
  if (!r.Ok()) return false;
  out.killBackups = (flags & kKillBackups) != 0;
  if (flags & kHasRemap) {
    if (body.size() / 4 < out.oldCount) return false;
    out.remap.resize(out.oldCount);
    for (int32_t& v : out.remap) v = static_cast<int32_t>(r.Le32());
    if (!r.Ok()) return false;
  }
  uint32_t n = r.Le32();
  if (!r.Ok() || n > body.size()) return false;
  out.lastReads.resize(n);
  for (auto& lr : out.lastReads) {
    lr.device = r.Le64();
    lr.inode = r.Le64();
    lr.path = r.Text32();
    if (!r.Ok()) return false;
  }
  n = r.Le32();
  if (!r.Ok() || n > body.size()) return false;
  out.offlineTags.resize(n);
  for (std::string& t : out.offlineTags) {
    t = r.Text32();
    if (!r.Ok()) return false;
  }
  if (!r.AtEnd()) return false;
  *j = std::move(out);
  return true;
}

int WritePackJournal(const std::string& dir, const PackJournal& journal, PackStepHook onStep) {
  PackStep(onStep, "journal");
  const std::string path = InBbsDir(dir, kPackJournalName);
  const std::string temp = path + ".New";
  plat::UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return -1;
  std::string bytes = EncodePackJournal(journal);
  int err = 0;
  if (plat::LockRange(fd.get(), 0, 1, plat::LockKind::Exclusive, 0) != plat::kNoError)
    err = EAGAIN;
  else if (!plat::WriteAllFile(fd.get(), bytes.data(), bytes.size()) || ::fsync(fd.get()) != 0 ||
           ::rename(temp.c_str(), path.c_str()) != 0)
    err = errno != 0 ? errno : EIO;
  if (err != 0) {
    ::unlink(temp.c_str());
    errno = err;
    return -1;
  }
  // A journal that may not be on disk cannot guard the swap: it goes again
  // (before the new files do, so it never outlives them) and nothing is
  // swapped.
  if (const int syncErr = SyncFolder(dir); syncErr != 0) {
    ::unlink(path.c_str());
    errno = syncErr;
    return -1;
  }
  return fd.release();
}

bool FinishPackSwap(const std::string& dir, const PackJournal& journal, std::FILE* out) {
  SwapNames n = NamesIn(dir, journal.killBackups);
  RealFileOps ops;
  struct PairNames {
    const std::string& live;
    const std::string& fresh;
    const std::string& back;
    bool isIndex;
  };
  const PairNames pairs[] = {
      {n.users, n.newUsers, journal.killBackups ? n.asideUsers : n.oldUsers, false},
      {n.index, n.newIndex, journal.killBackups ? n.asideIndex : n.oldIndex, true},
  };
  for (const PairNames& p : pairs) {
    bool fresh = Exists(p.fresh);
    bool live = Exists(p.live.c_str());
    if (!fresh && live) continue;  // moved already
    if (!fresh) {
      Say(out, "Neither \"%s\" nor its new file is there\n", p.live.c_str());
      return false;
    }
    if (live) {
      int rc = ops.Remove(p.back, p.isIndex);
      if (rc == 0 || rc == ENOENT) rc = ops.Rename(p.live, p.back, p.isIndex);
      if (rc != 0) {
        if (out != nullptr) std::fprintf(out, "Error %d renaming \"%s\"\n", OsError(rc), p.live.c_str());
        return false;
      }
    }
    if (int rc = ops.Rename(p.fresh, p.live, p.isIndex); rc != 0) {
      if (out != nullptr) std::fprintf(out, "Error %d renaming \"%s\"\n", OsError(rc), p.fresh.c_str());
      return false;
    }
  }
  return true;
}

PackEnd CompletePackAfterSwap(const std::string& dir, const PackJournal& journal, std::FILE* out,
                              PackStepHook onStep) {
  SwapNames n = NamesIn(dir, journal.killBackups);
  RealFileOps ops(onStep);
  // The old files set aside under /K that cannot go stay for the next run
  // (the journal stays with them).
  bool ok = true;
  if (journal.killBackups) {
    int rc = ops.Remove(n.asideUsers, false);
    if (rc != 0 && rc != ENOENT) {
      if (out != nullptr) std::fprintf(out, "Error %d deleting \"Users\"\n", OsError(rc));
      ok = false;
    } else if ((rc = ops.Remove(n.asideIndex, true)) != 0 && rc != ENOENT) {
      if (out != nullptr) std::fprintf(out, "Error %d deleting \"User.Name.Index\"\n", OsError(rc));
      ok = false;
    }
  }
  if (!DeleteOfflineTags(dir, journal.offlineTags, out)) ok = false;
  bool synced = true;
  if (!journal.remap.empty()) {
    for (const auto& lr : journal.lastReads) {
      PackStep(onStep, "lastread");
      switch (RenumberLastRead(lr, journal, out)) {
        case LastReadOutcome::Done: break;
        case LastReadOutcome::NotSynced: synced = false; break;
        case LastReadOutcome::Failed: ok = false; break;
      }
    }
  }
  if (!ok) {
    Say(out, "\n\"%s\" stays: the next run finishes the steps that are left\n", kPackJournalName);
    return PackEnd::Unfinished;
  }
  // The swap's renames and removals go to disk while the journal is still
  // there: the journal's removal itself needs no sync (a journal that comes
  // back after a power cut only makes the next run check the pack again).
  if (synced) synced = SyncDir(dir, out);
  if (!synced) {
    // Every step is done, but some may not be on disk: the journal stays,
    // so the next run goes through them again (each finds its work done).
    Say(out, "\n\"%s\" stays: the next run checks the pack once more\n", kPackJournalName);
    return PackEnd::NotOnDisk;
  }
  PackStep(onStep, "end");
  // A journal that cannot be removed stays: the next run goes through its
  // steps again, each of which finds its work done, and removes it.
  const std::string journalPath = InBbsDir(dir, kPackJournalName);
  if (::unlink(journalPath.c_str()) != 0 && errno != ENOENT) {
    if (out != nullptr) std::fprintf(out, "\nError %d deleting \"%s\"\n", OsError(errno), journalPath.c_str());
    return PackEnd::Unfinished;
  }
  return PackEnd::Done;
}

int RemoveUnusedIndexLock(const std::string& indexPath, std::FILE* out) {
  const auto index = plat::ResolveExisting(indexPath);
  const std::string companion = (index ? *index : indexPath) + "-lock";
  plat::UniqueFd fd(::open(companion.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return 0;
  // Classic record locks are what the openers hold; our own process holds
  // none once its indexes are closed.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 1;
  if (::fcntl(fd.get(), F_GETLK, &probe) != 0 || probe.l_type != F_UNLCK) return 0;
  if (::unlink(companion.c_str()) == 0 || errno == ENOENT) return 0;
  const int err = errno;
  Say(out, "Error %d deleting \"%s\"\n", OsError(err), companion.c_str());
  return err;
}

PackRecovery FinishInterruptedPack(const std::string& dir, std::FILE* out, uint32_t waitMs) {
  const std::string path = InBbsDir(dir, kPackJournalName);
  plat::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return PackRecovery::None;
    Say(out, "Error %d opening \"%s\": the interrupted pack is not finished\n", OsError(errno), path.c_str());
    return PackRecovery::Failed;
  }
  if (plat::LockRange(fd.get(), 0, 1, plat::LockKind::Exclusive, waitMs) != plat::kNoError) return PackRecovery::Busy;
  // The packer that held it may have finished and removed it meanwhile.
  struct stat mine {}, now {};
  if (::fstat(fd.get(), &mine) != 0) {
    Say(out, "Error %d reading \"%s\": the interrupted pack is not finished\n", OsError(errno), path.c_str());
    return PackRecovery::Failed;
  }
  const int statErr = ::stat(path.c_str(), &now) == 0 ? 0 : errno;
  if (statErr != 0 && statErr != ENOENT) {
    Say(out, "Error %d looking at \"%s\": the interrupted pack is not finished\n", OsError(statErr), path.c_str());
    return PackRecovery::Failed;
  }
  if (statErr == ENOENT || mine.st_ino != now.st_ino || mine.st_dev != now.st_dev) return PackRecovery::None;
  std::string bytes(static_cast<size_t>(mine.st_size), '\0');
  PackJournal journal;
  const ssize_t got = plat::ReadFullAt(fd.get(), bytes.data(), bytes.size(), 0);
  if (got < 0) {
    Say(out, "Error %d reading \"%s\": the interrupted pack is not finished\n", OsError(errno), path.c_str());
    return PackRecovery::Failed;
  }
  if (got != static_cast<ssize_t>(bytes.size()) || !DecodePackJournal(bytes, &journal)) {
    Say(out, "\"%s\" is damaged: the interrupted pack is not finished\n", path.c_str());
    return PackRecovery::Failed;
  }
  Say(out, "%s", "Finishing the pack that was interrupted...\n");
  if (!FinishPackSwap(dir, journal, out)) return PackRecovery::Failed;
  return CompletePackAfterSwap(dir, journal, out) == PackEnd::Done ? PackRecovery::Finished : PackRecovery::Unfinished;
}

}  // namespace userbase
