// Inside the file base library: the open base and the pieces its two source
// files share.
#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "filebase/DescriptionStore.h"
#include "filebase/FileRecord.h"
#include "filebase/SaveSem.h"
#include "kelvak/Kelvak.h"
#include "platform/UniqueFd.h"

namespace zarn {

// One record whose index entries a handle is changing, as kept in
// File.Journal: written before the change starts (an append, or a delete of
// its entries) and cleared when the entries are added (or the record is
// written blank). `oldName`, `oldArea` and `oldDate` are the entries that
// were being deleted (when hasOld is 1). 48 bytes.
#pragma pack(push, 1)
struct PendingRecord {
  uint32_t used = 0;  // kPendingUsed when the entry is in use
  uint32_t offset = 0;
  uint32_t oldArea = 0;
  uint16_t oldDate = 0;
  uint16_t hasOld = 0;
  char oldName[32] = {};
};
#pragma pack(pop)
static_assert(sizeof(PendingRecord) == 48);
inline constexpr uint32_t kPendingUsed = 0x4A4E5241;  // "ARNJ"
// Each open handle owns one slot of File.Journal (an exclusive lock on its
// byte range for as long as the handle is open; a dead process drops it).
inline constexpr size_t kSlotEntries = 16;
inline constexpr uint64_t kSlotSize = 1024;

}  // namespace zarn

struct FileBaseHandle {
  KelvakTree* tree = nullptr;
  KelvakIndex* nameIndex = nullptr;
  KelvakIndex* datedIndex = nullptr;
  KelvakIndex* areaNameIndex = nullptr;
  plat::UniqueFd data;
  plat::UniqueFd descriptions;
  plat::UniqueFd paths;

  // The index-entry fields: what the next add or delete of index entries
  // uses. Set from every record read.
  char indexName[512] = {};
  int32_t indexOffset = 0;  // -1: the next record write appends
  uint16_t indexDate = 0;
  uint32_t indexArea = 0;

  KelvakKey* key = nullptr;
  KelvakKey* probe = nullptr;  // for checks that must not move the walks of `key`

  // The listing in progress: its index (null before the first) and direction.
  KelvakIndex* listIndex = nullptr;
  bool listBackwards = false;

  bool readDescription = true;
  FileRecord record = {};
  // The directory path of the record read last: path record `pathIndexRead`,
  // fetched from File.Paths when first asked for (a search that only looks
  // at names never pays for it). -1: the text is pathText as it stands.
  int64_t pathIndexRead = -1;
  char pathText[512] = {};
  char descriptionText[4096] = {};

  // Sequential positions in File.Data and File.Descriptions.
  uint64_t dataPos = 0;
  uint64_t descPos = 0;

  // This handle's slot of File.Journal (-1: none, the journal could not be
  // opened) and what it holds.
  plat::UniqueFd journal;
  int64_t journalSlot = -1;
  std::array<zarn::PendingRecord, zarn::kSlotEntries> pending = {};
  // Entries whose index entries a failed write left out of step: they stay
  // in the slot until the record is in step again, through the handle's
  // close, so the next open repairs them.
  std::array<bool, zarn::kSlotEntries> pendingKept = {};
  size_t pendingNext = 0;  // where the next entry goes when all are in use

  // What the last failure met (ZARNLASTERROR): the errno of a read that
  // failed, or of a flush to disk of the work the open finished (0: none),
  // and the name of the file or folder.
  int lastErrno = 0;
  std::string lastErrorFile;
};

namespace zarn {

// Serialises index changes and description writes between all programs:
// "\SEM32\ZarnSaveSem", requested for at most `timeoutMs`. A holder that died
// leaves it to the next requester, which goes on.
class SaveLock {
 public:
  explicit SaveLock(uint32_t timeoutMs);
  ~SaveLock();
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;
  bool held() const { return held_; }
  // The mutex is open in this process but was not had in time.
  bool timedOut() const { return timedOut_; }

 private:
  bool held_ = false;
  bool timedOut_ = false;
};

// Appends a record of `size` bytes to a file of such records, at the end
// rounded up to a whole record, under the append lock (an exclusive lock on
// one byte far past any real data, which every appender of the base takes),
// so two writers never get the same offset. True with *where set. With
// `journalFor`, the record's offset is noted in that handle's journal slot
// before the record is written.
[[nodiscard]] bool AppendRecord(int fd, const void* record, size_t size, uint64_t* where, FileBaseHandle* journalFor = nullptr);

// ---- What a killed program left (ZarnRecovery.cpp) ----

// Before the base's files are opened: puts in place a ready set of new
// indexes that a stopped re-indexer left (only when `locked`: the save
// mutex is held or was never opened), finishes a base swap whose "New" is
// ready and the description swap of a killed prune. *relink tells that the
// link pass must run once the base is open. ZARN_OK; ZARN_MUTEX_TIMEOUT
// when a ready set waits and the mutex was not had; the open code of an
// index whose new one could neither be put in place nor taken back.
// A flush of the folder after the renames that fails is noted in the
// handle (ZARNLASTERROR): the renames stand, the swap's clean-up waits for
// a later open.
[[nodiscard]] uint32_t FinishSwaps(FileBaseHandle* h, const std::string& dir, bool locked, bool* relink);
// After the base is open: repairs the entries of records that dead handles
// left pending and takes a slot of File.Journal for this handle.
void OpenRecordJournal(FileBaseHandle* h, const std::string& dir);
// Runs the link pass that a killed prune left and removes its journal (a
// flush that fails is noted in the handle).
void FinishRelink(FileBaseHandle* h, const std::string& dir);
// Notes that the entries of the record at `offset` are about to change;
// with `withOldKeys`, the index-entry fields are the entries being deleted.
// False when the note could not be written: the change must not begin.
[[nodiscard]] bool NotePending(FileBaseHandle* h, uint32_t offset, bool withOldKeys);
// An index write failed while the entries of the record at `offset` changed
// (the index-entry fields are those entries): its note stays until the
// record is in step again, also when the handle closes.
void KeepPending(FileBaseHandle* h, uint32_t offset);
// The entries of the index-entry fields were deleted or added whole: a note
// kept for those very entries is an ordinary one again.
void SettlePending(FileBaseHandle* h, uint32_t offset);
// The record at `offset` is in step with the indexes again (a note kept
// for a failed write stays).
void ClearPending(FileBaseHandle* h, uint32_t offset);
// Empties this handle's slot (a handle that closes leaves nothing to repair).
void ReleaseJournal(FileBaseHandle* h);
// Adds the three entries of the index-entry fields (save mutex held); what
// ZARNADDINDEXENTRIES does under the mutex.
uint32_t AddEntriesLocked(FileBaseHandle* h);

// Notes for ZARNLASTERROR that a read of `file` failed with `err` (an
// errno). ZARN_READ_ERROR, for `return ReadFailed(...)`.
uint32_t ReadFailed(FileBaseHandle* h, const char* file, int err);

// Reads path record n (from 0) into out (512 bytes): the text up to its
// first NUL, at most FILE_PATH_MAX characters; empty past the end. ZARN_OK,
// or ZARN_READ_ERROR (noted; out empty) when the read failed.
uint32_t ReadPathRecord(FileBaseHandle* h, int64_t n, char* out);

// Loads the description whose first line is at `offset` into `text`
// (ZARN_DESCRIPTION_SIZE bytes; empty for offset 0). ZARN_OK, or
// ZARN_READ_ERROR (noted) when File.Descriptions could not be read: a
// description read in part is no description.
uint32_t LoadDescription(FileBaseHandle* h, uint32_t offset, char* text);

// Flushes a folder's entries to disk (after renames in it). 0 or the errno
// of the open or the fsync that failed.
int SyncDirectory(const std::string& path);

}  // namespace zarn
