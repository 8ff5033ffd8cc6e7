// The file base library: opening the base, records, searches, listings,
// index entries and the record's fields. Descriptions and paths are in
// ZarnText.cpp.
#include "filebase/Zarn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "filebase/KillPoint.h"
#include "filebase/ZarnHandle.h"
#include "filebase/ZarnKeys.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/NamedSem.h"
#include "platform/Path.h"
#include "platform/TextCase.h"

namespace zarn {

namespace {

std::mutex gInitMutex;
int gInitCount = 0;                    // guarded by gInitMutex
plat::NamedMutex gSaveSem;

// The append lock: one byte at 2^62, far past any record the base holds.
constexpr uint64_t kAppendLockOffset = uint64_t{1} << 62;
constexpr uint32_t kAppendLockWaitMs = 10000;

}  // namespace

SaveLock::SaveLock(uint32_t timeoutMs) {
  if (!gSaveSem.IsOpen()) return;
  const plat::ApiRet rc = gSaveSem.Request(timeoutMs);
  held_ = rc == plat::kNoError || rc == plat::kSemOwnerDied;
  timedOut_ = !held_;
}

SaveLock::~SaveLock() {
  if (held_) gSaveSem.Release();
}

bool AppendRecord(int fd, const void* record, size_t size, uint64_t* where, FileBaseHandle* journalFor) {
  if (plat::LockRange(fd, kAppendLockOffset, 1, plat::LockKind::Exclusive, kAppendLockWaitMs) != 0) return false;
  bool ok = false;
  struct stat st {};
  if (fstat(fd, &st) == 0) {
    uint64_t end = static_cast<uint64_t>(st.st_size);
    end = (end + size - 1) / size * size;
    // No record goes in without its note: a kill or a failed index write
    // after it would leave the next open nothing to repair.
    const bool noted = !journalFor || end > UINT32_MAX || NotePending(journalFor, static_cast<uint32_t>(end), false);
    filebase::KillPoint();
    if (noted && plat::WriteAllAt(fd, record, size, static_cast<off_t>(end))) {
      *where = end;
      ok = true;
    }
  }
  plat::UnlockRange(fd, kAppendLockOffset, 1);
  return ok;
}

}  // namespace zarn

namespace {

using zarn::StoredDescription;

std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size - 1)); }

void CopyField(char* field, size_t size, const char* text) {
  std::memset(field, 0, size);
  if (text) std::memcpy(field, text, strnlen(text, size - 1));
}

char* CopyOut(const char* field, size_t size, char* buffer) {
  if (!buffer) return nullptr;
  const size_t n = strnlen(field, size - 1);
  std::memcpy(buffer, field, n);
  buffer[n] = '\0';
  return buffer;
}

// The record read becomes the current one, with its description when
// descriptions are read. ZARN_OK, or ZARN_READ_ERROR when the description
// could not be read: the current record then stays as it was.
uint32_t MakeCurrent(FileBaseHandle* h, const FileRecord& rec, uint64_t offset) {
  char text[ZARN_DESCRIPTION_SIZE];
  text[0] = '\0';
  if (h->readDescription) {
    if (const uint32_t rc = zarn::LoadDescription(h, rec.descOffset, text); rc != ZARN_OK) return rc;
  }
  h->record = rec;
  h->indexOffset = static_cast<int32_t>(offset);
  std::memset(h->indexName, 0, sizeof h->indexName);
  std::memcpy(h->indexName, rec.name, strnlen(rec.name, sizeof rec.name - 1));
  h->indexDate = rec.date;
  h->indexArea = rec.area;
  h->pathIndexRead = rec.pathIndex;
  std::memcpy(h->descriptionText, text, std::strlen(text) + 1);
  return ZARN_OK;
}

// The record at `offset`: ZARN_OK; ZARN_DATA_READ when File.Data holds no
// whole record there (its end); ZARN_READ_ERROR when the read failed.
uint32_t ReadRecord(FileBaseHandle* h, uint64_t offset, FileRecord* rec) {
  const ssize_t got = plat::ReadFullAt(h->data.get(), rec, sizeof *rec, static_cast<off_t>(offset));
  if (got == static_cast<ssize_t>(sizeof *rec)) return ZARN_OK;
  if (got < 0) return zarn::ReadFailed(h, "File.Data", errno);
  return ZARN_DATA_READ;
}

// After a walk step: the record of the entry the key buffer stands on.
uint32_t ReadPositioned(FileBaseHandle* h, int step) {
  if (step != 1) return ZARN_NO_RECORD;
  const uint32_t offset = GETRECORDOFFSET(h->key);
  FileRecord rec;
  if (const uint32_t rc = ReadRecord(h, offset, &rec); rc != ZARN_OK) return rc;
  return MakeCurrent(h, rec, offset);
}

bool SetKey(FileBaseHandle* h, const std::string& text) { return SETKEY(h->key, text.c_str()) == 1; }

// Adds one entry; *added tells whether this call put it there (an equal
// pair already in an index that allows equal keys counts as success).
bool AddEntry(FileBaseHandle* h, KelvakIndex* index, const std::string& key, bool duplicates, bool* added) {
  *added = false;
  if (!SetKey(h, key)) return false;
  const int rc = ADDKEY(h->tree, h->key, index);
  if (rc == 0 && !duplicates && h->probe) {
    // The unique key is there: fine when it leads to this very record (an
    // add done again after a kill), through a buffer of its own so no walk
    // of the handle moves.
    if (SETKEY(h->probe, key.c_str()) != 1 || FINDKEY(h->tree, h->probe, index) != 1) return false;
    return GETRECORDOFFSET(h->probe) == static_cast<uint32_t>(h->indexOffset);
  }
  if (rc == 0) return duplicates;
  if (rc != 1) return false;
  *added = true;
  return BUFFERFLUSH(h->tree, index) == 1;
}

// Removes one entry: 1 removed, 0 not there, -1 the index could not be
// written (the entry may still be there).
int DeleteEntry(FileBaseHandle* h, KelvakIndex* index, const std::string& key) {
  if (!SetKey(h, key)) return 0;
  const int rc = DELETEKEY(h->tree, h->key, index);
  if (rc != 1) return rc < 0 ? -1 : 0;
  return BUFFERFLUSH(h->tree, index) == 1 ? 1 : -1;
}

struct EntryKeys {
  std::string areaName, dated, name;
};

// The keys of the index-entry fields, with the key buffer's data set to the
// index-entry record offset for the adds or deletes that follow.
EntryKeys PrepareEntry(FileBaseHandle* h) {
  SETRECORDOFFSET(h->key, static_cast<uint32_t>(h->indexOffset));
  const std::string name = FieldText(h->indexName, sizeof h->indexName);
  return {zarn::AreaNameKey(h->indexArea, name), zarn::DatedKey(h->indexArea, h->indexDate), zarn::NameKey(name)};
}

// Closes everything and frees the handle. False when an index could not
// be written to disk as it closed.
bool CloseParts(FileBaseHandle* h) {
  zarn::ReleaseJournal(h);
  bool flushed = true;
  if (h->tree) {
    for (KelvakIndex* index : {h->nameIndex, h->datedIndex, h->areaNameIndex})
      if (index && CLOSEINDEX(h->tree, index) != 1) flushed = false;
    if (h->key) DEINITKEY(h->tree, h->key);
    if (h->probe) DEINITKEY(h->tree, h->probe);
    if (DEINITBPLUS(h->tree) != 1) flushed = false;
  }
  delete h;
  return flushed;
}

int OpenDataFile(const std::string& dir, const char* name, bool create) {
  return plat::OpenFile(plat::JoinPath(dir, name), O_RDWR | (create ? O_CREAT : 0), 0644);
}

int Flag(uint8_t byte, unsigned bit) { return (byte & bit) ? 1 : 0; }
void SetFlag(uint8_t* byte, unsigned bit, bool on) {
  *byte = static_cast<uint8_t>(on ? (*byte | bit) : (*byte & ~bit));
}

}  // namespace

// ---- Lifecycle and records ----

uint32_t ZARNINIT(void) {
  std::lock_guard<std::mutex> lock(zarn::gInitMutex);
  if (zarn::gInitCount > 0) {
    ++zarn::gInitCount;
    return 0;
  }
  plat::ApiRet rc = plat::kSemNotFound;
  // Between a failed create and the open the other holder may have closed
  // it; then creating works again.
  for (int attempt = 0; attempt < 10 && rc == plat::kSemNotFound; ++attempt) {
    rc = zarn::gSaveSem.Create(zarn::kSaveSemName, false);
    if (rc == plat::kDuplicateName) rc = zarn::gSaveSem.Open(zarn::kSaveSemName);
  }
  if (rc == 0) zarn::gInitCount = 1;
  return rc;
}

void ZARNDEINIT(void) {
  std::lock_guard<std::mutex> lock(zarn::gInitMutex);
  if (zarn::gInitCount == 0) return;
  if (--zarn::gInitCount == 0) zarn::gSaveSem.Close();
}

uint32_t ZARNOPEN(const char* directory, FileBaseHandle** handle, int create) {
  if (!directory || !handle) return ZARN_BAD_ARGUMENT;
  auto* h = new (std::nothrow) FileBaseHandle;
  if (!h) return ZARN_NO_MEMORY;
  uint32_t rc = ZARN_OK;
  const std::string dir = plat::NormalizePath(directory);
  // What a killed program left half done is finished (or undone) before
  // anything of the base is opened, so the base opened is whole.
  bool relink = false;
  {
    zarn::SaveLock lock(zarn::kSaveWaitMs);
    rc = zarn::FinishSwaps(h, dir, !lock.timedOut(), &relink);
  }
  if (rc != ZARN_OK) {
    CloseParts(h);
    return rc;
  }
  // The link pass needs the indexes as they are: before new, empty ones
  // are made, an open of the base as it stands runs it. When that open
  // fails too, the journal stays for the first open after the new indexes.
  if (relink && create != 0) {
    FileBaseHandle* first = nullptr;
    if (ZARNOPEN(directory, &first, 0) == ZARN_OK) {
      if (first->lastErrno != 0 && h->lastErrno == 0) {
        h->lastErrno = first->lastErrno;
        h->lastErrorFile = first->lastErrorFile;
      }
      ZARNCLOSE(first);
    }
    relink = false;
  }
  const bool make = create != 0;
  auto indexPath = [&dir](const char* name) { return plat::JoinPath(dir, name); };
  auto openIndex = [&](const char* name, int dups) {
    return make ? MAKEINDEX(h->tree, indexPath(name).c_str(), dups) : OPENINDEX(h->tree, indexPath(name).c_str(), dups);
  };
  if (!(h->tree = INITBPLUS()))
    rc = ZARN_BPLUS_FAILED;
  else if (!(h->key = INITKEY(h->tree)) || !(h->probe = INITKEY(h->tree)))
    rc = ZARN_KEY_BUFFER;
  else if (h->data.reset(OpenDataFile(dir, "File.Data", make)), !h->data)
    rc = ZARN_OPEN_DATA;
  else if (!(h->nameIndex = openIndex("File.Name.Index", 1)))
    rc = ZARN_OPEN_NAME_INDEX;
  else if (!(h->datedIndex = openIndex("File.Area.Dated.Index", 1)))
    rc = ZARN_OPEN_DATED_INDEX;
  else if (!(h->areaNameIndex = openIndex("File.Area.Name.Index", 0)))
    rc = ZARN_OPEN_AREA_NAME_INDEX;
  else if (h->descriptions.reset(OpenDataFile(dir, "File.Descriptions", make)), !h->descriptions)
    rc = ZARN_OPEN_DESCRIPTIONS;
  else if (h->paths.reset(OpenDataFile(dir, "File.Paths", make)), !h->paths)
    rc = ZARN_OPEN_PATHS;
  if (rc != ZARN_OK) {
    CloseParts(h);
    return rc;
  }
  zarn::OpenRecordJournal(h, dir);
  if (relink) zarn::FinishRelink(h, dir);
  *handle = h;
  return ZARN_OK;
}

uint32_t ZARNCLOSE(FileBaseHandle* handle) {
  if (!handle) return ZARN_BAD_HANDLE;
  return CloseParts(handle) ? ZARN_OK : ZARN_INDEX_FLUSH;
}

int ZARNLASTERROR(FileBaseHandle* handle, const char** file) {
  if (file) *file = handle ? handle->lastErrorFile.c_str() : "";
  return handle ? handle->lastErrno : 0;
}

uint32_t zarn::ReadFailed(FileBaseHandle* h, const char* file, int err) {
  h->lastErrno = err != 0 ? err : EIO;
  h->lastErrorFile = file;
  return ZARN_READ_ERROR;
}

void ZARNRESETFILEPTR(FileBaseHandle* handle) {
  if (handle) handle->dataPos = 0;
}

uint32_t ZARNRAWREADFILERECORD(FileBaseHandle* handle) {
  if (!handle) return ZARN_BAD_HANDLE;
  FileRecord rec;
  if (const uint32_t rc = ReadRecord(handle, handle->dataPos, &rec); rc != ZARN_OK) return rc;
  if (const uint32_t rc = MakeCurrent(handle, rec, handle->dataPos); rc != ZARN_OK) return rc;
  handle->dataPos += sizeof rec;
  return ZARN_OK;
}

uint32_t ZARNSETFILERECORD(FileBaseHandle* handle) {
  if (!handle) return ZARN_BAD_HANDLE;
  const bool blank = handle->record.name[0] == '\0';
  if (handle->indexOffset == -1) {
    uint64_t where = 0;
    // A new record is noted before it is written: until its entries are
    // added, a kill leaves it to the next open to index.
    if (!zarn::AppendRecord(handle->data.get(), &handle->record, sizeof handle->record, &where,
                            blank ? nullptr : handle))
      return ZARN_DATA_WRITE;
    handle->indexOffset = static_cast<int32_t>(where);
    return ZARN_OK;
  }
  if (handle->indexOffset < -1) return ZARN_DATA_SEEK;
  filebase::KillPoint();
  if (!plat::WriteAllAt(handle->data.get(), &handle->record, sizeof handle->record, handle->indexOffset))
    return ZARN_DATA_WRITE;
  // A record written blank has no entries left to add.
  if (blank) zarn::ClearPending(handle, static_cast<uint32_t>(handle->indexOffset));
  return ZARN_OK;
}

void ZARNZEROFILERECORD(FileBaseHandle* handle) {
  if (!handle) return;
  handle->record = FileRecord{};
  handle->descriptionText[0] = '\0';
}

void ZARNSETREADDESCFLAG(FileBaseHandle* handle, int on) {
  if (handle) handle->readDescription = on != 0;
}

// ---- Searches and listings ----

uint32_t ZARNFINDEXACT(FileBaseHandle* handle, const char* name, uint32_t area) {
  if (!handle) return ZARN_BAD_HANDLE;
  if (!name || !*name) return ZARN_NO_RECORD;
  if (!SetKey(handle, zarn::AreaNameKey(area, name))) return ZARN_NO_RECORD;
  const int found = FINDKEY(handle->tree, handle->key, handle->areaNameIndex);
  if (found < 0) return zarn::ReadFailed(handle, "File.Area.Name.Index", EIO);
  if (found != 1) return ZARN_NO_RECORD;
  const uint32_t offset = GETRECORDOFFSET(handle->key);
  FileRecord rec;
  if (const uint32_t rc = ReadRecord(handle, offset, &rec); rc != ZARN_OK) return rc;
  // The key holds only 20 characters of the name: the record must be this
  // very file.
  if (rec.area != area || !plat::SameTextNoCase(FieldText(rec.name, sizeof rec.name), name)) return ZARN_NO_RECORD;
  return MakeCurrent(handle, rec, offset);
}

uint32_t ZARNFIRSTNAME(FileBaseHandle* handle) {
  if (!handle) return ZARN_BAD_HANDLE;
  return ReadPositioned(handle, FIRSTKEY(handle->tree, handle->key, handle->nameIndex));
}

uint32_t ZARNFINDFIRSTNAME(FileBaseHandle* handle, const char* pattern) {
  if (!handle) return ZARN_BAD_HANDLE;
  // Compared over the characters the key holds, so a prefix longer than 20
  // still finds its files.
  const std::string prefix = zarn::SearchPrefix(pattern ? pattern : "").substr(0, zarn::kNameKeyLength);
  if (prefix.empty()) return ZARNFIRSTNAME(handle);
  if (!SetKey(handle, prefix)) return ZARN_NO_RECORD;
  return ReadPositioned(handle, LOCATEKEY(handle->tree, handle->key, handle->nameIndex));
}

uint32_t ZARNFINDNEXTNAME(FileBaseHandle* handle) {
  if (!handle) return ZARN_BAD_HANDLE;
  return ReadPositioned(handle, NEXTKEY(handle->tree, handle->key, handle->nameIndex));
}

uint32_t ZARNFINDPREVIOUSNAME(FileBaseHandle* handle) {
  if (!handle) return ZARN_BAD_HANDLE;
  return ReadPositioned(handle, PREVKEY(handle->tree, handle->key, handle->nameIndex));
}

uint32_t ZARNLISTFIRST(FileBaseHandle* handle, uint32_t area, uint32_t flags, int64_t date, const char* name) {
  if (!handle) return ZARN_BAD_HANDLE;
  const bool backwards = (flags & ZARN_LIST_BACKWARDS) != 0;
  KelvakIndex* index = (flags & ZARN_LIST_BY_DATE) ? handle->datedIndex : handle->areaNameIndex;
  std::string suffix;
  if (date != 0) {
    const time_t t = static_cast<time_t>(date);
    struct tm local {};
    if (!localtime_r(&t, &local)) return ZARN_NO_RECORD;
    suffix = zarn::DatePart(local.tm_year, static_cast<unsigned>(local.tm_mon + 1), static_cast<unsigned>(local.tm_mday));
  } else if ((flags & ZARN_LIST_BY_NAME) && name) {
    suffix = zarn::SearchPrefix(name);
    index = handle->areaNameIndex;
  } else if (backwards) {
    suffix = "\xFF\xFF\xFF";  // past every key of the area
  } else {
    suffix = index == handle->datedIndex ? "" : "!";
  }
  std::string key = zarn::AreaPrefix(area) + suffix;
  if (index == handle->areaNameIndex) key.resize(std::min(key.size(), zarn::kAreaNameKeyLength));
  handle->listIndex = index;
  handle->listBackwards = backwards;
  if (!SetKey(handle, key)) return ZARN_NO_RECORD;
  int step = LOCATEKEY(handle->tree, handle->key, index);
  // Backwards the listing starts at the last entry below the key; a locate
  // that found nothing leaves the buffer just before the key as well.
  if (backwards) step = PREVKEY(handle->tree, handle->key, index);
  return ReadPositioned(handle, step);
}

uint32_t ZARNLISTNEXT(FileBaseHandle* handle) {
  if (!handle) return ZARN_BAD_HANDLE;
  if (!handle->listIndex) return ZARN_NO_RECORD;
  const int step = handle->listBackwards ? PREVKEY(handle->tree, handle->key, handle->listIndex)
                                         : NEXTKEY(handle->tree, handle->key, handle->listIndex);
  return ReadPositioned(handle, step);
}

// ---- Index entries ----

void ZARNSETINDEXFILENAME(FileBaseHandle* handle, const char* name) {
  if (handle && name) CopyField(handle->indexName, sizeof handle->indexName, name);
}

char* ZARNGETINDEXFILENAME(FileBaseHandle* handle, char* buffer) {
  if (!handle) return nullptr;
  return CopyOut(handle->indexName, sizeof handle->indexName, buffer);
}

void ZARNSETINDEXRECORDOFFSET(FileBaseHandle* handle, int32_t offset) {
  if (handle) handle->indexOffset = offset;
}

int32_t ZARNGETINDEXRECORDOFFSET(FileBaseHandle* handle) { return handle ? handle->indexOffset : -1; }

void ZARNSETINDEXENTRYDATE(FileBaseHandle* handle, const uint16_t* date) {
  if (handle && date) handle->indexDate = *date;
}

uint16_t* ZARNGETINDEXENTRYDATE(FileBaseHandle* handle, uint16_t* date) {
  if (handle && date) *date = handle->indexDate;
  return date;
}

void ZARNSETINDEXAREANUMBER(FileBaseHandle* handle, uint32_t area) {
  if (handle) handle->indexArea = area;
}

uint32_t ZARNGETINDEXAREANUMBER(FileBaseHandle* handle) { return handle ? handle->indexArea : 0; }

uint32_t ZARNADDINDEXENTRIES(FileBaseHandle* handle) {
  if (!handle) return ZARN_BAD_HANDLE;
  zarn::SaveLock lock(zarn::kSaveWaitMs);
  if (!lock.held()) return ZARN_MUTEX_TIMEOUT;
  const uint32_t rc = zarn::AddEntriesLocked(handle);
  if (rc == ZARN_OK && handle->indexOffset >= 0) {
    zarn::SettlePending(handle, static_cast<uint32_t>(handle->indexOffset));
    zarn::ClearPending(handle, static_cast<uint32_t>(handle->indexOffset));
  }
  return rc;
}

uint32_t zarn::AddEntriesLocked(FileBaseHandle* h) {
  const EntryKeys keys = PrepareEntry(h);
  bool areaNameAdded = false, datedAdded = false, nameAdded = false;
  // A failed step takes back what this call added, so the three indexes
  // never disagree about the record; what cannot be taken back is left to
  // the next open.
  auto undo = [h, &keys, &areaNameAdded, &datedAdded] {
    bool failed = datedAdded && DeleteEntry(h, h->datedIndex, keys.dated) < 0;
    failed = (areaNameAdded && DeleteEntry(h, h->areaNameIndex, keys.areaName) < 0) || failed;
    if (failed && h->indexOffset >= 0) zarn::KeepPending(h, static_cast<uint32_t>(h->indexOffset));
  };
  if (!AddEntry(h, h->areaNameIndex, keys.areaName, false, &areaNameAdded)) return ZARN_ADD_AREA_NAME;
  filebase::KillPoint();
  if (!AddEntry(h, h->datedIndex, keys.dated, true, &datedAdded)) {
    undo();
    return ZARN_ADD_DATED;
  }
  if (!AddEntry(h, h->nameIndex, keys.name, true, &nameAdded)) {
    undo();
    return ZARN_ADD_NAME;
  }
  return ZARN_OK;
}

uint32_t ZARNDELETEINDEXENTRIES(FileBaseHandle* handle) {
  if (!handle) return ZARN_BAD_HANDLE;
  zarn::SaveLock lock(zarn::kSaveWaitMs);
  if (!lock.held()) return ZARN_MUTEX_TIMEOUT;
  FileBaseHandle* h = handle;
  const auto [areaNameKey, datedKey, nameKey] = PrepareEntry(h);
  // The entries being deleted are noted first: a kill before the record is
  // written again (or blanked) leaves the next open to put them in step.
  // Without the note nothing is deleted.
  if (h->indexOffset >= 0 && !zarn::NotePending(h, static_cast<uint32_t>(h->indexOffset), true))
    return ZARN_DELETE_DATED;
  uint32_t rc = ZARN_OK;
  bool writeFailed = false;
  auto note = [&](int result, uint32_t code) {
    if (result != 1 && rc == ZARN_OK) rc = code;
    writeFailed = writeFailed || result < 0;
  };
  note(DeleteEntry(h, h->datedIndex, datedKey), ZARN_DELETE_DATED);
  filebase::KillPoint();
  note(DeleteEntry(h, h->areaNameIndex, areaNameKey), ZARN_DELETE_AREA_NAME);
  note(DeleteEntry(h, h->nameIndex, nameKey), ZARN_DELETE_NAME);
  // An entry that may still be there keeps the note for the next open,
  // whatever becomes of the record meanwhile.
  if (h->indexOffset >= 0) {
    if (writeFailed)
      zarn::KeepPending(h, static_cast<uint32_t>(h->indexOffset));
    else
      zarn::SettlePending(h, static_cast<uint32_t>(h->indexOffset));
  }
  return rc;
}

// ---- Fields of the current record ----

// Text fields: the getter copies into the caller's buffer (null: nothing),
// the setter clears the field and copies at most its size less one.
#define ZARN_TEXT_FIELD(NAME, field)                                                   \
  char* ZARNGET##NAME(FileBaseHandle* handle, char* buffer) {                          \
    return handle ? CopyOut(handle->record.field, sizeof handle->record.field, buffer) \
                  : nullptr;                                                           \
  }                                                                                    \
  void ZARNSET##NAME(FileBaseHandle* handle, const char* text) {                       \
    if (handle) CopyField(handle->record.field, sizeof handle->record.field, text);    \
  }
#define ZARN_VALUE_FIELD(NAME, type, field)                                           \
  type ZARNGET##NAME(FileBaseHandle* handle) { return handle ? handle->record.field : type{}; } \
  void ZARNSET##NAME(FileBaseHandle* handle, type value) {                            \
    if (handle) handle->record.field = value;                                         \
  }
// Flags: 0 or 1; `inverted` for the bits stored as "not".
#define ZARN_FLAG_FIELD(NAME, field, bit, inverted)                                          \
  int ZARNGET##NAME(FileBaseHandle* handle) {                                                \
    return handle ? (Flag(handle->record.field, bit) != 0) != (inverted) : 0;                \
  }                                                                                          \
  void ZARNSET##NAME(FileBaseHandle* handle, int on) {                                       \
    if (handle) SetFlag(&handle->record.field, bit, (on != 0) != (inverted));                \
  }

ZARN_TEXT_FIELD(FILENAME, name)
ZARN_TEXT_FIELD(UPLOADER, uploader)
ZARN_TEXT_FIELD(PASSWORD, password)
ZARN_VALUE_FIELD(FILESIZE, uint32_t, size)
ZARN_VALUE_FIELD(FILEAREA, uint32_t, area)
ZARN_VALUE_FIELD(SECLEVEL, uint32_t, secLevel)
ZARN_VALUE_FIELD(TIMESDL, uint32_t, timesDl)
ZARN_VALUE_FIELD(AGE, uint16_t, age)
ZARN_VALUE_FIELD(COST, int16_t, cost)
ZARN_VALUE_FIELD(GROUP, uint16_t, group)
ZARN_VALUE_FIELD(DESCOFFSET, uint32_t, descOffset)
ZARN_VALUE_FIELD(PATHINDEX, uint32_t, pathIndex)
ZARN_FLAG_FIELD(COPYFILE, flags1, FILE_FLAG1_COPY, false)
ZARN_FLAG_FIELD(FREEFILE, flags1, FILE_FLAG1_FREE_FILE, false)
ZARN_FLAG_FIELD(FREEBYTES, flags1, FILE_FLAG1_FREE_BYTES, false)
ZARN_FLAG_FIELD(FREETIME, flags1, FILE_FLAG1_FREE_TIME, false)
ZARN_FLAG_FIELD(LISTABLE, flags2, FILE_FLAG2_NOT_LISTABLE, true)
ZARN_FLAG_FIELD(DLABLE, flags2, FILE_FLAG2_NOT_DOWNLOADABLE, true)
ZARN_FLAG_FIELD(DESCMARK, flags4, FILE_FLAG4_DESC_MARK, false)

uint16_t* ZARNGETFILEDATE(FileBaseHandle* handle, uint16_t* date) {
  if (handle && date) *date = handle->record.date;
  return date;
}
void ZARNSETFILEDATE(FileBaseHandle* handle, const uint16_t* date) {
  if (handle && date) handle->record.date = *date;
}

int ZARNVERSION(void) { return 997; }
