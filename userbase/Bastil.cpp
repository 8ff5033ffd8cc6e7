// The user record server library.
#include "userbase/Bastil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include "kelvak/Kelvak.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/NamedSem.h"
#include "platform/Clock.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "platform/TimedMutex.h"
#include "platform/UniqueFd.h"
#include "userbase/UserBaseLock.h"
#include "userbase/UserPack.h"
#include "userbase/UserRecord.h"

namespace {

using userbase::UserIndexKey;

// What the library keeps beside the public fields: where the files are and
// which files the handle has open, so a write can tell that a tool has put
// new ones in their place (see UserBaseLock.h).
struct HandleImpl : UserHandle {
  std::string usersPath;
  std::string indexPath;
  std::string dir;
  dev_t usersDev = 0;
  ino_t usersIno = 0;
  // Taken shared by every call that uses fd or index, exclusive while they
  // are changed for the new files.
  std::shared_mutex state;
  // Files left behind by a reopen: another thread may still be reading
  // through them, so they are closed with the handle.
  std::vector<int> oldFds;
  std::vector<KelvakIndex*> oldIndexes;
  // Threads of one handle share its descriptor and so its lock: the first
  // takes the user base lock, the last lets it go.
  std::mutex holdMu;
  int holders = 0;
  // Moves each time "Users" is opened again for a new file; offsets a
  // thread learnt under an older one are refused (StaleForThread).
  std::atomic<uint64_t> generation{0};
  uint64_t serial = 0;

  bool HoldBase(uint32_t waitMs) {
    std::lock_guard<std::mutex> lock(holdMu);
    if (holders == 0 && userbase::LockUserBase(fd, plat::LockKind::Shared, waitMs) != plat::kNoError) return false;
    ++holders;
    return true;
  }
  void ReleaseBase() {
    std::lock_guard<std::mutex> lock(holdMu);
    if (--holders == 0) userbase::UnlockUserBase(fd);
  }
};

HandleImpl* Impl(UserHandle* h) { return static_cast<HandleImpl*>(h); }

std::atomic<uint64_t> gNextSerial{1};

// The generation of "Users" each thread last learnt offsets under, per
// handle (by serial, so a new handle at a freed address starts afresh).
thread_local std::vector<std::pair<uint64_t, uint64_t>> tSeen;

uint64_t& SeenBy(const HandleImpl* h) {
  for (auto& [serial, gen] : tSeen)
    if (serial == h->serial) return gen;
  if (tSeen.size() > 64) tSeen.erase(tSeen.begin());
  return tSeen.emplace_back(h->serial, 0).second;
}

// The calling thread now knows the offsets of the open "Users".
void NoteSeen(UserHandle* pub) {
  HandleImpl* h = Impl(pub);
  SeenBy(h) = h->generation.load();
}

// An offset the thread learnt before "Users" was replaced (by a pack) may
// be another user's now.
bool StaleForThread(UserHandle* pub) {
  HandleImpl* h = Impl(pub);
  return SeenBy(h) != h->generation.load();
}

// Serialises appends and key changes of this process.
plat::TimedMutex gLibraryMutex;  // a bounded wait the thread sanitizer follows
constexpr auto kLibraryMutexWait = std::chrono::milliseconds(2000);
constexpr uint32_t kRecordLockMs = 100;
// How often an append starts again when another writer holds or moved the end.
constexpr int kAppendAttempts = 100;
constexpr size_t kNameAndHandleBytes = 72;

// One process at a time works with the library: a lock on a file in the
// named-object directory, held while any handle is open.
std::mutex gLoadMutex;
int gOpenHandles = 0;
plat::UniqueFd gLoadLock;

bool TakeLibrary() {
  std::lock_guard<std::mutex> lock(gLoadMutex);
  if (gOpenHandles == 0) {
    auto path = plat::IpcPath("BASTIL.LOCK");
    if (!path) return false;
    plat::UniqueFd fd(plat::OpenFile(*path, O_RDWR | O_CREAT, 0600));
    if (!fd) return false;
    if (plat::LockRange(fd.get(), 0, 1, plat::LockKind::Exclusive, 0) != plat::kNoError) return false;
    gLoadLock = std::move(fd);
  }
  ++gOpenHandles;
  return true;
}

void GiveLibrary() {
  std::lock_guard<std::mutex> lock(gLoadMutex);
  if (--gOpenHandles == 0) gLoadLock.reset();
}

// The whole record at `offset`; false on an error or a short file.
bool ReadAll(int fd, void* data, size_t len, off_t offset) {
  return plat::ReadFullAt(fd, data, len, offset) == static_cast<ssize_t>(len);
}

enum class ReadResult { Whole, Short, Error };

// The same, telling a record past the end of the file (a key left by a
// record that was taken back) from a read that failed.
ReadResult ReadRecord(int fd, void* data, size_t len, off_t offset) {
  const ssize_t got = plat::ReadFullAt(fd, data, len, offset);
  if (got < 0) return ReadResult::Error;
  return got == static_cast<ssize_t>(len) ? ReadResult::Whole : ReadResult::Short;
}

std::string IndexPathBeside(const std::string& usersPath) {
  size_t slash = usersPath.rfind('/');
  if (slash == std::string::npos) return userbase::kUserIndexFileName;
  return plat::JoinPath(usersPath.substr(0, slash + 1), userbase::kUserIndexFileName);
}

std::string_view SlotText(const void* record, size_t at) {
  const char* p = static_cast<const char*>(record) + at;
  size_t len = 0;
  while (len < 36 && p[len] != '\0') ++len;
  return {p, len};
}

std::string_view NameOf(const void* record) { return SlotText(record, 0); }
std::string_view HandleOf(const void* record) { return SlotText(record, 36); }

// Cuts off a record that must not stay; false when even that failed (or
// the file's size could not be had).
bool TruncateBack(int fd, uint64_t offset) {
  const auto size = plat::OpenFileSize(fd);
  if (!size) return false;
  return *size <= offset || ::ftruncate(fd, static_cast<off_t>(offset)) == 0;
}

// Adds or deletes (text's key, offset) through the handle's key buffer.
int KeyAdd(UserHandle* h, std::string_view text, uint32_t offset) {
  SETKEY(h->key, UserIndexKey(text).data());
  SETRECORDOFFSET(h->key, offset);
  return ADDKEY(h->tree, h->key, h->index);
}

int KeyDelete(UserHandle* h, std::string_view text, uint32_t offset) {
  SETKEY(h->key, UserIndexKey(text).data());
  SETRECORDOFFSET(h->key, offset);
  return DELETEKEY(h->tree, h->key, h->index);
}

void CloseParts(UserHandle* h) {
  HandleImpl* impl = Impl(h);
  if (h->index != nullptr) CLOSEINDEX(h->tree, h->index);
  plat::CloseHeldFd(h->fd);
  for (int fd : impl->oldFds) ::close(fd);
  if (h->tree != nullptr) DEINITBPLUS(h->tree);  // frees the key buffer and the old indexes too
  delete impl;
  GiveLibrary();
}

// False when the file's numbers cannot be had: a write could then never
// tell whether a tool has put another file in its place.
bool NoteUsersFile(HandleImpl* h) {
  struct stat st {};
  if (::fstat(h->fd, &st) != 0) return false;
  h->usersDev = st.st_dev;
  h->usersIno = st.st_ino;
  return true;
}

// Whether the name (resolved case-blind, as the files were opened) still
// leads to the file with these numbers.
bool SameFile(const std::string& path, uint64_t dev, uint64_t ino) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    auto resolved = plat::ResolveExisting(path);
    if (!resolved || ::stat(resolved->c_str(), &st) != 0) return false;
  }
  return static_cast<uint64_t>(st.st_dev) == dev && static_cast<uint64_t>(st.st_ino) == ino;
}

// Opens the files now under the handle's names (a pack that a kill left
// half done is finished first). Called with the state held exclusive.
// The generation moves when "Users" itself is another file now.
bool Reopen(HandleImpl* h, uint32_t waitMs) {
  if (!plat::ResolveExisting(h->usersPath) &&
      userbase::FinishInterruptedPack(h->dir, nullptr, waitMs) == userbase::PackRecovery::Failed)
    return false;
  if (!SameFile(h->usersPath, h->usersDev, h->usersIno)) {
    int fd = plat::OpenFile(h->usersPath, O_RDWR);
    if (fd < 0) return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return false;
    }
    h->oldFds.push_back(h->fd);
    h->fd = fd;
    h->usersDev = st.st_dev;
    h->usersIno = st.st_ino;
    h->generation.fetch_add(1);
  }
  uint64_t dev = 0, ino = 0;
  if (h->index == nullptr || KelvakIndexFileId(h->index, &dev, &ino) != 1 || !SameFile(h->indexPath, dev, ino)) {
    KelvakIndex* index = OPENINDEX(h->tree, h->indexPath.c_str(), 0);
    if (index == nullptr) return false;
    if (h->index != nullptr) h->oldIndexes.push_back(h->index);
    h->index = index;
  }
  return true;
}

// One write under the user base lock (UserBaseLock.h): the lock shared on
// "Users", the handle's files checked to be the ones under the names (and
// opened again when not), then `write`(). -1 when the lock was
// not had in time or the files could not be opened.
template <typename F>
auto UnderBaseLock(UserHandle* pub, F write) -> decltype(write()) {
  using Result = decltype(write());
  HandleImpl* h = Impl(pub);
  const uint32_t start = plat::MsCount();
  for (;;) {
    const uint32_t spent = plat::MsCount() - start;
    if (spent > userbase::kWriterWaitMs) return Result(-1);
    {
      std::shared_lock<std::shared_mutex> state(h->state);
      if (h->fd < 0) return Result(-1);
      if (!h->HoldBase(userbase::kWriterWaitMs - spent)) return Result(-1);
      uint64_t dev = 0, ino = 0;
      bool current = SameFile(h->usersPath, h->usersDev, h->usersIno) && h->index != nullptr &&
                     KelvakIndexFileId(h->index, &dev, &ino) == 1 && SameFile(h->indexPath, dev, ino);
      if (current) {
        Result r = write();
        h->ReleaseBase();
        return r;
      }
      h->ReleaseBase();
    }
    std::unique_lock<std::shared_mutex> state(h->state);
    if (!Reopen(h, userbase::kWriterWaitMs)) return Result(-1);
  }
}


// Appends under the library mutex: claims the end of the file with a lock on
// the new record's range, adds the keys (pending), writes the record and only
// then commits the keys, so no other reader finds a key without its record.
int32_t Append(UserHandle* h, const void* record, uint32_t size) {
  std::string_view name = NameOf(record);
  uint64_t offset = 0;
  // The lock on the record after the end claims it. A writer that cannot
  // take it in time (another holds it, its record not written yet) or finds
  // the end moved tries again, and in the end gives up rather than write
  // over the other's record.
  // A size that cannot be had is never taken for an empty file (the new
  // record would go over the first one).
  for (int attempt = 0;; ++attempt) {
    if (attempt >= kAppendAttempts) return -1;
    const auto before = plat::OpenFileSize(h->fd);
    if (!before) return -1;
    uint64_t count = *before / size;
    offset = count * size;
    if (plat::LockRange(h->fd, offset, size, plat::LockKind::Exclusive, kRecordLockMs) != plat::kNoError) continue;
    const auto after = plat::OpenFileSize(h->fd);
    if (after && *after / size == count) break;
    plat::UnlockRange(h->fd, offset, size);  // another writer moved the end
    if (!after) return -1;
  }
  auto unlock = [&] { plat::UnlockRange(h->fd, offset, size); };
  if (offset + size > static_cast<uint64_t>(INT32_MAX)) {
    unlock();
    return -1;
  }
  auto off32 = static_cast<uint32_t>(offset);

  int rc = KeyAdd(h, name, off32);
  if (rc != 1) {
    unlock();
    return rc == 0 ? 0 : -1;
  }
  bool handleAdded = false;
  std::string_view handle = HandleOf(record);
  if (!handle.empty() && !plat::SameTextNoCase(handle, name)) handleAdded = KeyAdd(h, handle, off32) == 1;

  // Takes the keys back. The append has failed whatever this gives: keys
  // that stay (their commit went through, only its sync failed) lead to a
  // record that is taken back too, and a search checks the record it finds.
  auto dropKeys = [&] {
    KeyDelete(h, name, off32);
    if (handleAdded) KeyDelete(h, handle, off32);
    (void)BUFFERFLUSH(h->tree, h->index);
  };
  if (!plat::WriteAllAt(h->fd, record, size, static_cast<off_t>(offset))) {
    dropKeys();
    (void)TruncateBack(h->fd, offset);
    unlock();
    return -1;
  }
  if (BUFFERFLUSH(h->tree, h->index) != 1) {
    // The keys did not reach the index, or not the disk: the append fails
    // and its record is taken back.
    dropKeys();
    (void)TruncateBack(h->fd, offset);
    unlock();
    return -1;
  }
  unlock();
  return static_cast<int32_t>(off32);
}

int ChangeKey(UserHandle* handle, const char* oldName, const char* newName, int32_t offset);

}  // namespace

extern "C" {

int USEROPEN(const char* fileName, UserHandle** handle) {
  if (fileName == nullptr || *fileName == '\0' || handle == nullptr) return USER_OPEN_FILE_FAILED;
  if (!TakeLibrary()) return USER_OPEN_FILE_FAILED;
  HandleImpl* h = new (std::nothrow) HandleImpl{};
  if (h == nullptr) {
    GiveLibrary();
    return USER_NO_MEMORY;
  }
  h->serial = gNextSerial.fetch_add(1);
  h->fd = -1;
  h->tree = INITBPLUS();
  if (h->tree == nullptr) {
    CloseParts(h);
    return USER_INIT_FAILED;
  }
  h->key = INITKEY(h->tree);
  if (h->key == nullptr) {
    CloseParts(h);
    return USER_KEY_FAILED;
  }

  std::string path = plat::NormalizePath(fileName);
  std::string indexPath = IndexPathBeside(path);
  h->usersPath = path;
  h->indexPath = indexPath;
  size_t slash = path.rfind('/');
  h->dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // A pack that a kill left half done is finished before anything is
  // opened (or a missing "Users" made new); a packer at work is waited for.
  // One that cannot be put in place (its journal unreadable, a rename
  // refused) may have left "Users" and the index out of step: not opened.
  switch (userbase::FinishInterruptedPack(h->dir, nullptr, userbase::kWriterWaitMs)) {
    case userbase::PackRecovery::None:
    case userbase::PackRecovery::Finished:
    case userbase::PackRecovery::Unfinished:
      break;
    case userbase::PackRecovery::Busy:
    case userbase::PackRecovery::Failed:
      CloseParts(h);
      return USER_OPEN_FILE_FAILED;
  }
  h->fd = plat::OpenFile(path, O_RDWR);
  if (h->fd < 0 && errno == ENOENT && plat::ResolveExisting(path + ".New")) {
    // A new user file waits beside the missing one: a pack was cut short
    // without its journal. Nothing is made that would hide it.
    CloseParts(h);
    return USER_OPEN_FILE_FAILED;
  }
  if (h->fd < 0 && errno == ENOENT) {
    // Only a file that is not there is made; one that appeared meanwhile is
    // opened as it is, never truncated.
    std::string createPath = plat::ResolveForCreate(path);
    h->fd = plat::OpenFile(createPath, O_RDWR | O_CREAT | O_EXCL, 0644);
    if (h->fd < 0 && errno == EEXIST) {
      h->fd = plat::OpenFile(path, O_RDWR);
    } else if (h->fd >= 0) {
      auto dropNewFile = [&] {
        plat::CloseHeldFd(h->fd);
        ::unlink(createPath.c_str());
        CloseParts(h);
        return USER_MAKE_INDEX_FAILED;
      };
      if (plat::ResolveExisting(indexPath)) {
        // An index without its user file is kept for the sysop to look at;
        // only an empty one is taken on.
        h->index = OPENINDEX(h->tree, indexPath.c_str(), 0);
        if (h->index == nullptr || FIRSTKEY(h->tree, h->key, h->index) != -1) return dropNewFile();
      } else {
        h->index = MAKEINDEX(h->tree, indexPath.c_str(), 0);
        if (h->index == nullptr) return dropNewFile();
      }
      if (!NoteUsersFile(h)) return dropNewFile();
      *handle = h;
      return USER_OK;
    }
  }
  if (h->fd < 0) {
    CloseParts(h);
    return USER_OPEN_FILE_FAILED;
  }
  h->index = OPENINDEX(h->tree, indexPath.c_str(), 0);
  if (h->index == nullptr) {
    CloseParts(h);
    return USER_OPEN_INDEX_FAILED;
  }
  if (!NoteUsersFile(h)) {
    CloseParts(h);
    return USER_OPEN_FILE_FAILED;
  }
  *handle = h;
  return USER_OK;
}

int USERCLOSE(UserHandle* handle) {
  if (handle == nullptr) return -1;
  HandleImpl* impl = Impl(handle);
  int result = -1;
  // Every change was flushed when it was made; a close that still fails to
  // write the index is reported all the same.
  const bool indexWritten = handle->index == nullptr || CLOSEINDEX(handle->tree, handle->index) == 1;
  handle->index = nullptr;
  if (handle->fd >= 0) result = plat::CloseHeldFd(handle->fd);
  for (int fd : impl->oldFds) ::close(fd);
  const bool treeClosed = handle->tree == nullptr || DEINITBPLUS(handle->tree) == 1;
  if (!indexWritten || !treeClosed) result = -1;
  delete impl;
  GiveLibrary();
  return result;
}

int32_t USERSEARCH(UserHandle* handle, const char* name, void* record, uint32_t recordSize) {
  if (handle == nullptr || name == nullptr) return -1;
  std::shared_lock<std::shared_mutex> state(Impl(handle)->state);
  if (handle->index == nullptr || handle->fd < 0) return -1;
  NoteSeen(handle);
  // A key buffer of its own: searches run beside appends without the mutex.
  KelvakKey* k = INITKEY(handle->tree);
  if (k == nullptr) return USER_SEARCH_ERROR;
  SETKEY(k, UserIndexKey(name).data());
  int rc = FINDKEY(handle->tree, k, handle->index);
  uint32_t offset = GETRECORDOFFSET(k);
  DEINITKEY(handle->tree, k);
  if (rc < 0) return USER_SEARCH_ERROR;
  if (rc != 1 || offset > static_cast<uint32_t>(INT32_MAX)) return -1;

  char head[kNameAndHandleBytes];
  switch (ReadRecord(handle->fd, head, sizeof head, offset)) {
    case ReadResult::Whole: break;
    case ReadResult::Short: return -1;  // a key whose record is not there
    case ReadResult::Error: return USER_SEARCH_ERROR;
  }
  if (!userbase::UserBytesAnswerTo(head, name)) return -1;
  if (record != nullptr) {
    switch (ReadRecord(handle->fd, record, recordSize, offset)) {
      case ReadResult::Whole: break;
      case ReadResult::Short: return -1;
      case ReadResult::Error: return USER_SEARCH_ERROR;
    }
  }
  return static_cast<int32_t>(offset);
}

int32_t USERSAVE(UserHandle* handle, const void* record, int32_t offset, uint32_t recordSize) {
  if (handle == nullptr || record == nullptr || handle->fd < 0 || recordSize < kNameAndHandleBytes) return -1;
  if (offset == -1) {
    if (NameOf(record).empty()) return 0;
    std::unique_lock<plat::TimedMutex> lock(gLibraryMutex, std::defer_lock);
    if (!lock.try_lock_for(kLibraryMutexWait)) return -1;
    return UnderBaseLock(handle, [&] { return Append(handle, record, recordSize); });
  }
  if (offset < 0) return -1;
  return USERWRITERECORD(handle, offset, record, recordSize) == 0 ? offset : -1;
}

uint32_t USERCOUNT(UserHandle* handle, uint32_t recordSize) {
  if (handle == nullptr || recordSize == 0) return 0;
  std::shared_lock<std::shared_mutex> state(Impl(handle)->state);
  if (handle->fd < 0) return 0;
  NoteSeen(handle);
  return static_cast<uint32_t>(plat::OpenFileSize(handle->fd).value_or(0) / recordSize);
}

int USERCHANGE(UserHandle* handle, const char* oldName, const char* newName, int32_t offset) {
  if (handle == nullptr || newName == nullptr || offset < 0 || handle->index == nullptr) return 0;
  std::unique_lock<plat::TimedMutex> lock(gLibraryMutex, std::defer_lock);
  if (!lock.try_lock_for(kLibraryMutexWait)) return 0;
  int rc = UnderBaseLock(handle, [&] { return StaleForThread(handle) ? 0 : ChangeKey(handle, oldName, newName, offset); });
  return rc == 1 ? 1 : 0;
}

int USERWRITERECORD(UserHandle* handle, int32_t offset, const void* record, uint32_t recordSize) {
  if (handle == nullptr || record == nullptr || handle->fd < 0 || offset < 0) return -1;
  return UnderBaseLock(handle, [&] {
    if (StaleForThread(handle)) return -1;  // the offset was learnt before a pack
    auto off = static_cast<uint64_t>(offset);
    // Another writer holding the record past the wait is in the middle of
    // its own change: the write is refused, never made over it.
    if (plat::LockRange(handle->fd, off, recordSize, plat::LockKind::Exclusive, kRecordLockMs) != plat::kNoError)
      return -1;
    bool ok = plat::WriteAllAt(handle->fd, record, recordSize, static_cast<off_t>(offset));
    plat::UnlockRange(handle->fd, off, recordSize);
    return ok ? 0 : -1;
  });
}

}  // extern "C"

namespace {

int ChangeKey(UserHandle* handle, const char* oldName, const char* newName, int32_t offset) {
  auto off32 = static_cast<uint32_t>(offset);
  auto newKey = UserIndexKey(newName);
  bool hasOld = oldName != nullptr && *oldName != '\0';
  if (hasOld && UserIndexKey(oldName) == newKey) {
    // Same key: the entry stays as it is, when it is this record's.
    SETKEY(handle->key, newKey.data());
    int found = FINDKEY(handle->tree, handle->key, handle->index);
    if (found == 1) return GETRECORDOFFSET(handle->key) == off32 ? 1 : 0;
    hasOld = false;
  }
  // The new key first: when it cannot be added the old one stays.
  if (KeyAdd(handle, newName, off32) != 1) return 0;
  if (hasOld) KeyDelete(handle, oldName, off32);
  return BUFFERFLUSH(handle->tree, handle->index) == 1 ? 1 : 0;
}

}  // namespace

extern "C" {

int USERREADRECORD(UserHandle* handle, int32_t offset, void* buffer, uint32_t recordSize) {
  if (handle == nullptr || buffer == nullptr || offset < 0) return -1;
  std::shared_lock<std::shared_mutex> state(Impl(handle)->state);
  if (handle->fd < 0) return -1;
  NoteSeen(handle);
  return ReadAll(handle->fd, buffer, recordSize, offset) ? 0 : -1;
}

}  // extern "C"
