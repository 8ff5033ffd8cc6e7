// What a killed program left in a base, finished or undone by the next open
// (see BaseFiles.h): the re-indexer's new set of indexes, the swap of a
// whole new base, the description swap of the re-indexer's prune, and the
// index entries of records a handle was changing when it died.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "filebase/BaseFiles.h"
#include "filebase/DescriptionLink.h"
#include "filebase/IndexSwap.h"
#include "filebase/KillPoint.h"
#include "filebase/WorkFolder.h"
#include "filebase/Zarn.h"
#include "filebase/ZarnHandle.h"
#include "filebase/ZarnKeys.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"

namespace zarn {

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// An index file's companion lock file goes with it.
void RemoveLockCompanion(const std::string& index) { unlink((index + "-lock").c_str()); }

// Flushes the folder after renames in it; a failure is noted in the handle
// (the renames stand). False when it failed.
bool SyncFolder(FileBaseHandle* h, const std::string& dir) {
  const int err = SyncDirectory(dir);
  if (err == 0) return true;
  if (h->lastErrno == 0) {
    h->lastErrno = err;
    h->lastErrorFile = dir;
  }
  return false;
}

// The start of a small file; nothing when it cannot be opened or read.
std::optional<std::string> ReadSmallFile(const std::string& path) {
  plat::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[64];
  const ssize_t n = plat::ReadFull(fd.get(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Moves each file of a ready "New" in place, then removes the marker and
// the folder. Every step can be redone: a file still in "New" has not been
// moved, and an old file beside it has not been set aside. A step that
// fails (not a kill: a rename the file system refuses) takes the swap back,
// so the old base stays whole, and "New" loses its marker; when even that
// fails the marker stays and the next open goes on with the swap. A flush
// of the folder that fails after the renames is noted in the handle, and
// the swap's clean-up (the marker, the old files, "New") is left to a later
// open.
void FinishBaseSwap(FileBaseHandle* h, const std::string& dir) {
  const std::string staging = plat::JoinPath(dir, kStagingFolder);
  const std::string marker = plat::JoinPath(staging, kSwapReady);
  if (!Exists(marker)) return;
  // A marker that cannot be read keeps the old files.
  const std::optional<std::string> mode = ReadSmallFile(marker);
  const bool keepOld = !mode || mode->rfind("DELETE", 0) != 0;
  auto fresh = [&](int i) { return plat::JoinPath(staging, kBaseFiles[i]); };
  auto target = [&](int i) { return plat::JoinPath(dir, kBaseFiles[i]); };
  int failed = -1;
  for (int i = 0; i < kBaseFileCount && failed < 0; ++i) {
    if (!Exists(fresh(i))) continue;
    if (Exists(target(i))) {
      filebase::KillPoint();
      // The old file replaces a backup of an earlier swap.
      if (rename(target(i).c_str(), (target(i) + ".Old").c_str()) != 0) {
        failed = i;
        break;
      }
      if (IsIndexFile(i)) RemoveLockCompanion(target(i));
    }
    filebase::KillPoint();
    if (rename(fresh(i).c_str(), target(i).c_str()) != 0) failed = i;
    else if (IsIndexFile(i)) RemoveLockCompanion(fresh(i));
  }
  if (failed >= 0) {
    bool undone = true;
    for (int i = failed; i >= 0; --i) {
      if (!Exists(fresh(i)) && Exists(target(i)) && rename(target(i).c_str(), fresh(i).c_str()) != 0) undone = false;
      if (!Exists(target(i)) && Exists(target(i) + ".Old") &&
          rename((target(i) + ".Old").c_str(), target(i).c_str()) != 0)
        undone = false;
    }
    // A swap that could not be taken back keeps its marker: the next open
    // finishes it, as after a kill.
    static_cast<void>(SyncFolder(h, dir));
    if (undone) {
      unlink(marker.c_str());
      static_cast<void>(SyncFolder(h, dir));
    }
    return;
  }
  if (!SyncFolder(h, dir)) return;
  // A ready set of new indexes still waiting was made from the old base;
  // the new base brought its own.
  // A mark that is there but cannot be read marks such a set too.
  int markError = 0;
  // (A folder that cannot be removed has lost its mark first: the next
  // re-indexer removes it.)
  if (reindex::ReadMarkChecked(dir, &markError) || markError != 0) static_cast<void>(reindex::DropFolder(dir));
  // Entries that handles of the old base left refer to its records.
  unlink(plat::JoinPath(dir, kRecordJournal).c_str());
  if (!keepOld)
    for (const char* f : kBaseFiles) unlink((plat::JoinPath(dir, f) + ".Old").c_str());
  filebase::KillPoint();
  unlink(marker.c_str());
  // A "New" that cannot be removed is a build without its marker: the
  // tool that asked for the swap removes it, or says it could not.
  static_cast<void>(RemoveWorkFolder(staging));
  static_cast<void>(SyncFolder(h, dir));
}

// The re-indexer's prune, killed: finishes its two renames, or drops
// File.New when they had not begun.
void FinishDescriptionSwap(FileBaseHandle* h, const std::string& dir, bool* relink) {
  const std::string journal = plat::JoinPath(dir, kRelinkJournal);
  if (!Exists(journal)) return;
  const std::string current = plat::JoinPath(dir, "File.Descriptions");
  const std::string pruned = plat::JoinPath(dir, kPrunedDescriptions);
  const std::string old = plat::JoinPath(dir, kOldDescriptions);
  if (!Exists(current)) {
    const std::string& from = Exists(pruned) ? pruned : old;
    if (rename(from.c_str(), current.c_str()) != 0) return;
    static_cast<void>(SyncFolder(h, dir));
    *relink = true;
  } else if (Exists(pruned)) {
    // The records still point into File.Descriptions as it is.
    unlink(pruned.c_str());
    unlink(journal.c_str());
    static_cast<void>(SyncFolder(h, dir));
  } else {
    *relink = true;
  }
}

off_t SlotAt(int64_t slot) { return static_cast<off_t>(static_cast<uint64_t>(slot) * kSlotSize); }

bool WriteEntry(FileBaseHandle* h, size_t i) {
  if (h->journalSlot < 0) return true;
  return plat::WriteAllAt(h->journal.get(), &h->pending[i], sizeof h->pending[i],
                          SlotAt(h->journalSlot) + static_cast<off_t>(i * sizeof(PendingRecord)));
}

// Puts the entries of one record a dead handle left in step with the
// record: the entries it was deleting go (only those that lead to this
// record), and a live record gets its own entries, as an add would. False
// when an index could not be written (the note must stay).
bool Repair(FileBaseHandle* h, const PendingRecord& p) {
  FileRecord rec {};
  const ssize_t got = plat::ReadFullAt(h->data.get(), &rec, sizeof rec, static_cast<off_t>(p.offset));
  // A record that cannot be read keeps its note; one that was never
  // written (File.Data ends before it) has no entries to add.
  if (got < 0) return false;
  const bool read = got == static_cast<ssize_t>(sizeof rec);
  const bool live = read && rec.name[0] != '\0';
  const std::string oldName(p.oldName, strnlen(p.oldName, sizeof p.oldName));
  bool ok = true;
  auto remove = [h, &p, &ok](KelvakIndex* index, const std::string& key) {
    SETRECORDOFFSET(h->key, p.offset);
    if (SETKEY(h->key, key.c_str()) != 1) return;
    const int rc = DELETEKEY(h->tree, h->key, index);
    if (rc < 0 || (rc == 1 && BUFFERFLUSH(h->tree, index) != 1)) ok = false;
  };
  if (p.hasOld) {
    remove(h->datedIndex, DatedKey(p.oldArea, p.oldDate));
    remove(h->areaNameIndex, AreaNameKey(p.oldArea, oldName));
    remove(h->nameIndex, NameKey(oldName));
  }
  if (!live) return ok;
  std::memset(h->indexName, 0, sizeof h->indexName);
  std::memcpy(h->indexName, rec.name, strnlen(rec.name, sizeof rec.name - 1));
  h->indexOffset = static_cast<int32_t>(p.offset);
  h->indexArea = rec.area;
  h->indexDate = rec.date;
  const uint32_t added = AddEntriesLocked(h);
  // A key another record holds is no write failure: nothing a later open
  // could mend.
  return ok && (added == ZARN_OK || added == ZARN_ADD_AREA_NAME);
}

}  // namespace

int SyncDirectory(const std::string& path) {
  plat::UniqueFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  if (fsync(dir.get()) != 0) return errno;
  return 0;
}

uint32_t FinishSwaps(FileBaseHandle* h, const std::string& dir, bool locked, bool* relink) {
  *relink = false;
  int markError = 0;
  const auto set = reindex::ReadMarkChecked(dir, &markError);
  if (markError != 0) {
    // A mark that cannot be read may name a set half traded: the base does
    // not open on a set of some old and some new indexes.
    errno = markError;
    return ZARN_READ_ERROR;
  }
  if (set) {
    // Without the mutex another program may be trading the same pair:
    // trading it again would trade it back.
    if (!locked) return ZARN_MUTEX_TIMEOUT;
    const reindex::SwapResult r = reindex::SwapIn(dir, *set);
    // An index whose trade could neither be done nor taken back leaves a
    // set of some old and some new indexes: it does not open until a later
    // open finishes the set.
    if (r.outcome == reindex::SwapResult::kLeft && r.failedIndex >= 0) {
      constexpr uint32_t kOpenCode[] = {ZARN_OPEN_AREA_NAME_INDEX, ZARN_OPEN_DATED_INDEX, ZARN_OPEN_NAME_INDEX};
      static_assert(std::size(kOpenCode) == reindex::kSetSize);
      return kOpenCode[r.failedIndex];
    }
  }
  FinishBaseSwap(h, dir);
  FinishDescriptionSwap(h, dir, relink);
  return ZARN_OK;
}

void FinishRelink(FileBaseHandle* h, const std::string& dir) {
  // A pass that could not write every record, or whose records are not on
  // disk, leaves the journal: the next open links again.
  if (zarnlink::LinkAll(h, nullptr).failed) return;
  if (fdatasync(h->data.get()) != 0) {
    if (h->lastErrno == 0) {
      h->lastErrno = errno;
      h->lastErrorFile = "File.Data";
    }
    return;
  }
  filebase::KillPoint();
  unlink(plat::JoinPath(dir, kRelinkJournal).c_str());
  static_cast<void>(SyncFolder(h, dir));
  ZARNSETREADDESCFLAG(h, 1);
  ZARNRESETFILEPTR(h);
  ZARNRESETDESCFILEPTR(h);
}

void OpenRecordJournal(FileBaseHandle* h, const std::string& dir) {
  h->journal.reset(plat::OpenFile(plat::JoinPath(dir, kRecordJournal), O_RDWR | O_CREAT, 0644));
  if (!h->journal) return;
  const int fd = h->journal.get();
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  const int64_t slots = static_cast<int64_t>((static_cast<uint64_t>(st.st_size) + kSlotSize - 1) / kSlotSize);
  SaveLock lock(kSaveWaitMs);
  for (int64_t s = 0; s < slots + 64 && (s < slots || h->journalSlot < 0); ++s) {
    // A slot whose lock is taken belongs to a live handle.
    if (plat::LockRange(fd, static_cast<uint64_t>(SlotAt(s)), kSlotSize, plat::LockKind::Exclusive, 0) != 0) continue;
    if (s < slots) {
      std::array<PendingRecord, kSlotEntries> left {};
      const ssize_t n = plat::ReadFullAt(fd, left.data(), sizeof left, SlotAt(s));
      // A slot that cannot be read may hold notes of a dead handle: it is
      // left for a later open, and is not this handle's.
      if (n < 0) {
        plat::UnlockRange(fd, static_cast<uint64_t>(SlotAt(s)), kSlotSize);
        continue;
      }
      bool any = false, repaired = true;
      for (size_t i = 0; n > 0 && i < kSlotEntries && (i + 1) * sizeof(PendingRecord) <= static_cast<size_t>(n); ++i)
        if (left[i].used == kPendingUsed) {
          repaired = Repair(h, left[i]) && repaired;
          any = true;
        }
      // A slot whose repair could not be written stays as it is for the
      // next open, and is not this handle's.
      const std::array<PendingRecord, kSlotEntries> empty {};
      if (any && (!repaired || !plat::WriteAllAt(fd, empty.data(), sizeof empty, SlotAt(s)))) {
        plat::UnlockRange(fd, static_cast<uint64_t>(SlotAt(s)), kSlotSize);
        continue;
      }
    }
    if (h->journalSlot < 0)
      h->journalSlot = s;
    else
      plat::UnlockRange(fd, static_cast<uint64_t>(SlotAt(s)), kSlotSize);
  }
  // The repairs used the index-entry fields; the handle starts clean.
  std::memset(h->indexName, 0, sizeof h->indexName);
  h->indexOffset = 0;
  h->indexArea = 0;
  h->indexDate = 0;
}

bool NotePending(FileBaseHandle* h, uint32_t offset, bool withOldKeys) {
  if (h->journalSlot < 0) return true;
  size_t at = kSlotEntries;
  for (size_t i = 0; i < kSlotEntries; ++i) {
    if (h->pending[i].used == kPendingUsed && h->pending[i].offset == offset) {
      // The first note of a record has the entries the index holds.
      if (h->pending[i].hasOld || !withOldKeys) return true;
      at = i;
      break;
    }
    if (at == kSlotEntries && h->pending[i].used != kPendingUsed) at = i;
  }
  for (size_t tries = 0; at == kSlotEntries && tries < kSlotEntries; ++tries) {
    // Every entry in use: the oldest makes room, unless a failed write
    // keeps it.
    if (!h->pendingKept[h->pendingNext]) at = h->pendingNext;
    h->pendingNext = (h->pendingNext + 1) % kSlotEntries;
  }
  if (at == kSlotEntries) {
    errno = ENOSPC;
    return false;
  }
  const PendingRecord before = h->pending[at];
  PendingRecord& p = h->pending[at];
  p = PendingRecord{};
  p.used = kPendingUsed;
  p.offset = offset;
  if (withOldKeys) {
    p.hasOld = 1;
    p.oldArea = h->indexArea;
    p.oldDate = h->indexDate;
    std::memcpy(p.oldName, h->indexName, strnlen(h->indexName, sizeof p.oldName - 1));
  }
  if (WriteEntry(h, at)) return true;
  // The slot holds what it held: so does the handle.
  const int err = errno;
  h->pending[at] = before;
  errno = err;
  return false;
}

void KeepPending(FileBaseHandle* h, uint32_t offset) {
  if (h->journalSlot < 0) return;
  // Noted with the entries that may be left (a note with old entries stays
  // as it is).
  static_cast<void>(NotePending(h, offset, true));
  for (size_t i = 0; i < kSlotEntries; ++i)
    if (h->pending[i].used == kPendingUsed && h->pending[i].offset == offset) h->pendingKept[i] = true;
}

void SettlePending(FileBaseHandle* h, uint32_t offset) {
  for (size_t i = 0; i < kSlotEntries; ++i) {
    const PendingRecord& p = h->pending[i];
    if (!h->pendingKept[i] || p.used != kPendingUsed || p.offset != offset || !p.hasOld) continue;
    const std::string name(h->indexName, strnlen(h->indexName, sizeof p.oldName - 1));
    if (p.oldArea == h->indexArea && p.oldDate == h->indexDate &&
        std::string(p.oldName, strnlen(p.oldName, sizeof p.oldName)) == name)
      h->pendingKept[i] = false;
  }
}

void ClearPending(FileBaseHandle* h, uint32_t offset) {
  if (h->journalSlot < 0) return;
  for (size_t i = 0; i < kSlotEntries; ++i)
    if (h->pending[i].used == kPendingUsed && h->pending[i].offset == offset && !h->pendingKept[i]) {
      h->pending[i] = PendingRecord{};
      h->pendingKept[i] = false;
      // A clear that is not written leaves the note: the next open repairs
      // a record that is in step, which changes nothing.
      static_cast<void>(WriteEntry(h, i));
    }
}

void ReleaseJournal(FileBaseHandle* h) {
  if (h->journalSlot < 0) return;
  bool any = false;
  std::array<PendingRecord, kSlotEntries> left {};
  for (size_t i = 0; i < kSlotEntries; ++i) {
    any = any || h->pending[i].used == kPendingUsed;
    // What a failed index write left stays for the next open to repair.
    if (h->pendingKept[i]) left[i] = h->pending[i];
  }
  if (any) {
    // A slot that stays filled is repaired again by the next open: no harm.
    static_cast<void>(plat::WriteAllAt(h->journal.get(), left.data(), sizeof left, SlotAt(h->journalSlot)));
  }
  h->journal.close();
  h->journalSlot = -1;
}

}  // namespace zarn
