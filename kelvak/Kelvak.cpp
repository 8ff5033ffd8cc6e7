// Kelvak over LMDB: one LMDB environment per index file (MDB_NOSUBDIR), the
// entries in its main database, duplicates as MDB_DUPSORT with the 32-bit
// data as sorted integer duplicates.
//
// LMDB must not have the same file open twice in one process (its POSIX
// locks on the lock file are per process: closing one environment would drop
// the other's), so every handle of this process on one file shares one
// environment through a registry keyed by device and inode.
#include "kelvak/Kelvak.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Path.h"

namespace {

// Address space reserved per index; the file itself grows only as needed.
constexpr size_t kMapSize = size_t{1} << 30;
constexpr unsigned kMaxReaders = 254;
// Pending changes committed on their own once this many have piled up, so a
// caller that never flushes cannot hold an unbounded transaction.
constexpr uint32_t kAutoCommitChanges = 262144;
constexpr unsigned kDupFlags = MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP;
// LMDB's lock file for kMaxReaders readers: two cache lines of header and
// 64 bytes a reader slot beyond the first.
constexpr off_t kLockFileBytes = 192 + (kMaxReaders - 1) * 64;

uint32_t Read32(const MDB_val& v) {
  uint32_t x = 0;
  if (v.mv_size >= sizeof x) std::memcpy(&x, v.mv_data, sizeof x);
  return x;
}

bool KeyEquals(const MDB_val& v, const std::string& key) {
  return v.mv_size == key.size() && std::memcmp(v.mv_data, key.data(), key.size()) == 0;
}

struct Env;
int OpenMdb(const std::string& path, bool create, bool dups, Env* into);

struct Env {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  bool dups = false;
  std::string path;  // as opened, to open the same file again (Recover)
  dev_t dev = 0;
  ino_t ino = 0;
  pid_t pid = 0;
  int refs = 0;  // guarded by gRegistryMutex

  // The pending write transaction belongs to `owner`; only that thread
  // touches wtxn and pendingChanges. LMDB's writer lock orders hand-overs.
  std::atomic<std::thread::id> owner{};
  MDB_txn* wtxn = nullptr;
  uint32_t pendingChanges = 0;

  std::mutex mu;  // guards readPool and lostBy
  std::vector<MDB_txn*> readPool;
  std::vector<std::thread::id> lostBy;  // threads whose pending changes were lost

  // Commits are written without a flush (MDB_NOSYNC); BUFFERFLUSH and
  // CLOSEINDEX flush what this process committed. A flush that fails is
  // remembered for as long as the file is open here: the kernel may have
  // dropped the pages it could not write and a second flush would then
  // find nothing to write and succeed, so every later flush and close
  // through this file reports the failure too.
  std::mutex syncMu;  // guards unsynced and syncError; held across the flush
  bool unsynced = false;  // a commit of this process not yet flushed
  int syncError = 0;      // the first flush that failed (sticky)

  // Held shared by every transaction of this process on `env` (a read for
  // the length of its call, a write from its first change to its commit)
  // and exclusively while Recover puts a fresh environment in its place.
  std::shared_mutex gate;

  bool MineIsPending() const { return owner.load(std::memory_order_acquire) == std::this_thread::get_id(); }

  int WriteTxn(MDB_txn** out) {
    if (MineIsPending()) {
      *out = wtxn;
      return 0;
    }
    gate.lock_shared();
    MDB_txn* t = nullptr;
    // (no environment: Recover could not open the file again)
    int rc = env == nullptr ? MDB_PANIC : mdb_txn_begin(env, nullptr, 0, &t);  // waits for other writers
    if (rc != 0) {
      gate.unlock_shared();
      return rc;
    }
    wtxn = t;
    pendingChanges = 0;
    owner.store(std::this_thread::get_id(), std::memory_order_release);
    *out = t;
    return 0;
  }

  // The owner gives up the transaction before LMDB's writer lock is released,
  // so the next writer's claim is never overwritten.
  MDB_txn* TakeMine() {
    MDB_txn* t = wtxn;
    wtxn = nullptr;
    pendingChanges = 0;
    owner.store(std::thread::id(), std::memory_order_release);
    return t;
  }

  int CommitMine() {
    if (!MineIsPending()) return 0;
    const int rc = mdb_txn_commit(TakeMine());
    gate.unlock_shared();
    if (rc != 0) {
      Recover();
    } else {
      std::lock_guard<std::mutex> lock(syncMu);
      unsynced = true;
    }
    return rc;
  }

  // Writes this process's commits to disk. 0, or the error of this flush or
  // of an earlier one through the same open file.
  int Flush() {
    std::lock_guard<std::mutex> lock(syncMu);
    if (unsynced) {
      unsynced = false;
      std::shared_lock<std::shared_mutex> g(gate);
      const int rc = env == nullptr ? MDB_PANIC : mdb_env_sync(env, 1);
      if (rc != 0 && syncError == 0) syncError = rc;
    }
    return syncError;
  }

  void AbortMine() {
    if (!MineIsPending()) return;
    mdb_txn_abort(TakeMine());
    gate.unlock_shared();
  }

  // LMDB gives up an environment whose commit failed while it wrote the
  // meta page (a full or failing disk): every later transaction of this
  // process, reads included, is refused, though the file holds the last
  // whole commit. The file is opened afresh in its place, so this process
  // reads the index as it was committed and writes again once the disk
  // takes writes. A file whose name now leads elsewhere (replaced by
  // another program) stays refused until it is closed.
  void Recover() {
    std::unique_lock<std::shared_mutex> lock(gate);
    if (env != nullptr) {
      MDB_txn* probe = nullptr;
      const int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &probe);
      if (rc == 0) mdb_txn_abort(probe);
      if (rc != MDB_PANIC) return;  // usable, or already opened afresh
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return;
    {
      std::lock_guard<std::mutex> poolLock(mu);
      for (MDB_txn* t : readPool) mdb_txn_abort(t);
      readPool.clear();
    }
    if (env != nullptr) mdb_env_close(env);
    env = nullptr;
    OpenMdb(path, false, dups, this);
  }

  void MarkLost() {
    std::lock_guard<std::mutex> lock(mu);
    lostBy.push_back(std::this_thread::get_id());
  }

  bool TakeLost() {
    std::lock_guard<std::mutex> lock(mu);
    auto it = std::find(lostBy.begin(), lostBy.end(), std::this_thread::get_id());
    if (it == lostBy.end()) return false;
    lostBy.erase(it);
    return true;
  }

  // A failed change ends the thread's transaction; earlier pending changes
  // go with it and the next flush reports them lost.
  void FailMine() {
    if (!MineIsPending()) return;
    bool hadChanges = pendingChanges > 0;
    AbortMine();
    if (hadChanges) MarkLost();
  }

  // After a change that did nothing: give the writer lock back at once
  // unless earlier changes are still pending.
  void ReleaseIfIdle() {
    if (MineIsPending() && pendingChanges == 0) AbortMine();
  }

  // A change went in: commit on our own when too many have piled up.
  int Changed() {
    if (++pendingChanges < kAutoCommitChanges) return 0;
    int rc = CommitMine();
    if (rc != 0) MarkLost();
    return rc;
  }

  int BeginRead(MDB_txn** out, bool* pooled) {
    if (MineIsPending()) {
      *out = wtxn;  // the thread reads its own pending changes
      *pooled = false;
      return 0;
    }
    gate.lock_shared();
    if (env == nullptr) {  // Recover could not open the file again
      gate.unlock_shared();
      return MDB_PANIC;
    }
    MDB_txn* t = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!readPool.empty()) {
        t = readPool.back();
        readPool.pop_back();
      }
    }
    int rc;
    if (t != nullptr) {
      rc = mdb_txn_renew(t);
      if (rc != 0) {
        mdb_txn_abort(t);
        t = nullptr;
      }
    }
    if (t == nullptr) rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &t);
    if (rc != 0) {
      gate.unlock_shared();
      return rc;
    }
    *out = t;
    *pooled = true;
    return 0;
  }

  void EndRead(MDB_txn* t, bool pooled) {
    if (!pooled) return;
    mdb_txn_reset(t);
    {
      std::lock_guard<std::mutex> lock(mu);
      readPool.push_back(t);
    }
    gate.unlock_shared();
  }

  // Every caller flushed before it let go of the file; what another
  // thread may have committed since is flushed here. 0 or the flush error.
  int Close() {
    const int rc = Flush();
    for (MDB_txn* t : readPool) mdb_txn_abort(t);
    readPool.clear();
    if (env == nullptr) return rc;
    mdb_env_close(env);
    env = nullptr;
    return rc;
  }
};

std::mutex gRegistryMutex;
std::vector<Env*> gEnvs;

// A read transaction for the length of one call.
class ReadScope {
 public:
  explicit ReadScope(Env* e) : env_(e) { rc_ = e->BeginRead(&txn_, &pooled_); }
  ~ReadScope() {
    if (rc_ == 0) env_->EndRead(txn_, pooled_);
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
  int rc() const { return rc_; }
  MDB_txn* txn() const { return txn_; }

 private:
  Env* env_;
  MDB_txn* txn_ = nullptr;
  bool pooled_ = false;
  int rc_ = 0;
};

class CursorScope {
 public:
  CursorScope(MDB_txn* t, MDB_dbi dbi) { rc_ = mdb_cursor_open(t, dbi, &cur_); }
  ~CursorScope() {
    if (rc_ == 0) mdb_cursor_close(cur_);
  }
  CursorScope(const CursorScope&) = delete;
  CursorScope& operator=(const CursorScope&) = delete;
  int rc() const { return rc_; }
  MDB_cursor* get() const { return cur_; }

 private:
  MDB_cursor* cur_ = nullptr;
  int rc_ = 0;
};

bool StatFile(const std::string& path, dev_t* dev, ino_t* ino) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *dev = st.st_dev;
  *ino = st.st_ino;
  return true;
}

std::string LockCompanion(const std::string& path) { return path + "-lock"; }

// LMDB sizes its lock file with ftruncate and then writes into it through a
// shared map: on a full file system the first store into a page that has no
// block behind it kills the process with SIGBUS. The blocks are taken here
// first, so a full disk is an error return instead. A file system that
// cannot reserve blocks leaves the sizing to LMDB, as before.
bool ReserveLockFile(const std::string& path) {
  int fd = ::open(LockCompanion(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct stat st {};
  off_t want = kLockFileBytes;
  if (::fstat(fd, &st) == 0 && st.st_size > want) want = st.st_size;
  int rc = ::fallocate(fd, 0, 0, want) == 0 ? 0 : errno;
  ::close(fd);
  if (rc == EOPNOTSUPP || rc == ENOSYS) return true;
  return rc == 0;
}

// Opens (or, with create, makes) the LMDB environment of a resolved path and
// its database into `into` (env, dbi, dev, ino). 0, or non-zero with `into`
// untouched.
int OpenMdb(const std::string& path, bool create, bool dups, Env* into) {
  if (!ReserveLockFile(path)) return -1;
  MDB_env* menv = nullptr;
  if (mdb_env_create(&menv) != 0) return -1;
  auto fail = [&]() {
    mdb_env_close(menv);
    return -1;
  };
  if (mdb_env_set_mapsize(menv, kMapSize) != 0 || mdb_env_set_maxreaders(menv, kMaxReaders) != 0)
    return fail();
  if (mdb_env_open(menv, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOSYNC, 0644) != 0) return fail();

  MDB_txn* t = nullptr;
  if (mdb_txn_begin(menv, nullptr, create ? 0 : MDB_RDONLY, &t) != 0) return fail();
  // The entries live in the main database: a named one would be looked up
  // again by every short transaction. Its flags are kept in the file; an
  // existing index is opened with none, so the stored ones stand.
  MDB_dbi dbi = 0;
  int rc = mdb_dbi_open(t, nullptr, create && dups ? kDupFlags : 0u, &dbi);
  unsigned flags = 0;
  if (rc == 0) rc = mdb_dbi_flags(t, dbi, &flags);
  if (rc == 0 && ((flags & MDB_DUPSORT) != 0) != dups) rc = MDB_INCOMPATIBLE;
  if (rc != 0) {
    mdb_txn_abort(t);
    return fail();
  }
  if (mdb_txn_commit(t) != 0) return fail();
  // A new index is on disk before anyone is told it was made.
  if (create && mdb_env_sync(menv, 1) != 0) return fail();

  int fd = -1;
  struct stat st {};
  if (mdb_env_get_fd(menv, &fd) != 0 || ::fstat(fd, &st) != 0) return fail();
  into->env = menv;
  into->dbi = dbi;
  into->dev = st.st_dev;
  into->ino = st.st_ino;
  return 0;
}

// Opens (or, with create, makes) the environment of a resolved path and its
// database. Called with gRegistryMutex held.
Env* OpenEnv(const std::string& path, bool create, bool dups) {
  Env* e = new (std::nothrow) Env;
  if (e == nullptr) return nullptr;
  if (OpenMdb(path, create, dups, e) != 0) {
    delete e;
    return nullptr;
  }
  e->dups = dups;
  e->path = path;
  e->pid = ::getpid();
  e->refs = 1;
  gEnvs.push_back(e);
  return e;
}

Env* FindEnv(dev_t dev, ino_t ino) {
  pid_t me = ::getpid();
  for (Env* e : gEnvs)
    if (e->dev == dev && e->ino == ino && e->pid == me && e->env != nullptr) return e;
  return nullptr;
}

// 0, or the error of the last flush when this was the last handle.
int ReleaseEnv(Env* e) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  if (--e->refs > 0) return 0;
  // Another thread's uncommitted transaction cannot be ended from here;
  // the environment then stays open for the rest of the process.
  if (e->owner.load() != std::thread::id()) return 0;
  const int rc = e->Close();
  gEnvs.erase(std::remove(gEnvs.begin(), gEnvs.end(), e), gEnvs.end());
  delete e;
  return rc;
}

// Commits the calling thread's pending changes and flushes the file:
// 1, or -1 when changes were lost or could not be written to disk.
int CommitAndFlush(Env* e) {
  int result = 1;
  if (e->CommitMine() != 0) result = -1;
  if (e->TakeLost()) result = -1;
  if (e->Flush() != 0) result = -1;
  return result;
}

std::atomic<uint64_t> gNextSerial{1};

}  // namespace

struct KelvakTree {
  std::mutex mu;
  std::vector<KelvakIndex*> indexes;
  std::vector<KelvakKey*> keys;
};

struct KelvakIndex {
  KelvakTree* tree = nullptr;
  Env* env = nullptr;
  uint64_t serial = 0;
};

namespace {

// Where a key buffer stands in one index: on the pair (key, data), or just
// before it when `before` is set (a search that found nothing).
struct Position {
  uint64_t serial = 0;
  std::string key;
  uint32_t data = 0;
  bool before = false;
};

}  // namespace

struct KelvakKey {
  KelvakTree* tree = nullptr;
  std::string text;
  bool hasText = false;
  uint32_t data = 0;
  std::vector<Position> positions;

  Position* PositionIn(const KelvakIndex* index) {
    for (Position& p : positions)
      if (p.serial == index->serial) return &p;
    return nullptr;
  }

  void SetPosition(const KelvakIndex* index, std::string key, uint32_t d, bool before) {
    Position* p = PositionIn(index);
    if (p == nullptr) {
      positions.emplace_back();
      p = &positions.back();
      p->serial = index->serial;
    }
    p->key = std::move(key);
    p->data = d;
    p->before = before;
  }

  // The buffer now stands on a real entry: it takes the entry's text and data.
  void LandOn(const KelvakIndex* index, const MDB_val& k, const MDB_val& d) {
    std::string key(static_cast<const char*>(k.mv_data), k.mv_size);
    data = Read32(d);
    text = key;
    hasText = true;
    SetPosition(index, std::move(key), data, false);
  }
};

namespace {

bool Valid(const KelvakTree* tree, const KelvakKey* key, const KelvakIndex* index) {
  return tree != nullptr && key != nullptr && index != nullptr && index->tree == tree && index->env != nullptr;
}

// Positions the cursor on the first pair not less than (key, data), or
// greater than it with `strict`. 0 or an LMDB code (MDB_NOTFOUND: none).
int SeekFrom(MDB_cursor* c, bool dups, const std::string& key, uint32_t data, bool strict, MDB_val* k, MDB_val* d) {
  if (key.empty()) return mdb_cursor_get(c, k, d, MDB_FIRST);  // no entry has an empty key
  *k = MDB_val{key.size(), const_cast<char*>(key.data())};
  if (dups) {
    uint32_t want = data;
    *d = MDB_val{sizeof want, &want};
    int rc = mdb_cursor_get(c, k, d, MDB_GET_BOTH_RANGE);
    if (rc == 0) {
      if (strict && Read32(*d) == data) rc = mdb_cursor_get(c, k, d, MDB_NEXT);
      return rc;
    }
    if (rc != MDB_NOTFOUND) return rc;
    *k = MDB_val{key.size(), const_cast<char*>(key.data())};
    rc = mdb_cursor_get(c, k, d, MDB_SET_RANGE);
    if (rc == 0 && KeyEquals(*k, key)) rc = mdb_cursor_get(c, k, d, MDB_NEXT_NODUP);
    return rc;
  }
  int rc = mdb_cursor_get(c, k, d, MDB_SET_RANGE);
  if (rc == 0 && KeyEquals(*k, key)) {
    uint32_t have = Read32(*d);
    if (have < data || (strict && have == data)) rc = mdb_cursor_get(c, k, d, MDB_NEXT);
  }
  return rc;
}

// Positions the cursor on the last pair less than (key, data).
int SeekBefore(MDB_cursor* c, bool dups, const std::string& key, uint32_t data, MDB_val* k, MDB_val* d) {
  if (key.empty()) return MDB_NOTFOUND;  // nothing lies before the start
  int rc = SeekFrom(c, dups, key, data, false, k, d);
  if (rc == 0) return mdb_cursor_get(c, k, d, MDB_PREV);
  if (rc == MDB_NOTFOUND) return mdb_cursor_get(c, k, d, MDB_LAST);
  return rc;
}

enum class Step { Next, Prev };

int Walk(KelvakTree* tree, KelvakKey* key, KelvakIndex* index, Step step) {
  if (!Valid(tree, key, index)) return -1;
  Position* pos = key->PositionIn(index);
  if (pos == nullptr) return -1;
  Env* e = index->env;
  ReadScope rs(e);
  if (rs.rc() != 0) return -1;
  CursorScope cs(rs.txn(), e->dbi);
  if (cs.rc() != 0) return -1;
  MDB_val k{}, d{};
  int rc = step == Step::Next ? SeekFrom(cs.get(), e->dups, pos->key, pos->data, !pos->before, &k, &d)
                              : SeekBefore(cs.get(), e->dups, pos->key, pos->data, &k, &d);
  if (rc != 0) return -1;
  key->LandOn(index, k, d);
  return 1;
}

}  // namespace

extern "C" {

KelvakTree* INITBPLUS(void) { return new (std::nothrow) KelvakTree; }

int DEINITBPLUS(KelvakTree* tree) {
  if (tree == nullptr) return -1;
  std::vector<KelvakIndex*> indexes;
  std::vector<KelvakKey*> keys;
  {
    std::lock_guard<std::mutex> lock(tree->mu);
    indexes.swap(tree->indexes);
    keys.swap(tree->keys);
  }
  int result = 1;
  for (KelvakIndex* index : indexes) {
    Env* e = index->env;
    if (CommitAndFlush(e) != 1) result = -1;
    if (ReleaseEnv(e) != 0) result = -1;
    delete index;
  }
  for (KelvakKey* key : keys) delete key;
  delete tree;
  return result;
}

static KelvakIndex* Register(KelvakTree* tree, Env* e) {
  KelvakIndex* index = new (std::nothrow) KelvakIndex;
  if (index == nullptr) {
    ReleaseEnv(e);
    return nullptr;
  }
  index->tree = tree;
  index->env = e;
  index->serial = gNextSerial.fetch_add(1);
  std::lock_guard<std::mutex> lock(tree->mu);
  tree->indexes.push_back(index);
  return index;
}

KelvakIndex* MAKEINDEX(KelvakTree* tree, const char* fileName, int duplicates) {
  if (tree == nullptr || fileName == nullptr || *fileName == '\0') return nullptr;
  std::string path = plat::ResolveForCreate(plat::NormalizePath(fileName));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return nullptr;
    // The old file goes with its lock companion: a process still holding it
    // keeps both, and the new index starts a lock file of its own.
    if (::unlink(path.c_str()) != 0) return nullptr;
  }
  ::unlink(LockCompanion(path).c_str());
  Env* e;
  {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    e = OpenEnv(path, true, duplicates != 0);
  }
  // The new file's name is on disk before the index is handed out (its
  // first commit was flushed when it was made).
  int syncErr = 0;
  if (e != nullptr && (syncErr = plat::SyncFolderOf(path)) != 0) {
    (void)ReleaseEnv(e);
    e = nullptr;
    errno = syncErr;
  }
  if (e == nullptr) {
    // Nothing half-made stays behind (a full disk, for one).
    int err = errno;
    ::unlink(path.c_str());
    ::unlink(LockCompanion(path).c_str());
    errno = err;
    return nullptr;
  }
  return Register(tree, e);
}

KelvakIndex* OPENINDEX(KelvakTree* tree, const char* fileName, int duplicates) {
  if (tree == nullptr || fileName == nullptr || *fileName == '\0') return nullptr;
  auto resolved = plat::ResolveExisting(plat::NormalizePath(fileName));
  if (!resolved) return nullptr;
  dev_t dev;
  ino_t ino;
  if (!StatFile(*resolved, &dev, &ino)) return nullptr;
  Env* e;
  {
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    e = FindEnv(dev, ino);
    if (e != nullptr) {
      if (e->dups != (duplicates != 0)) return nullptr;
      ++e->refs;
    } else {
      e = OpenEnv(*resolved, false, duplicates != 0);
    }
  }
  if (e == nullptr) return nullptr;
  return Register(tree, e);
}

int CLOSEINDEX(KelvakTree* tree, KelvakIndex* index) {
  if (tree == nullptr || index == nullptr || index->tree != tree) return -1;
  {
    std::lock_guard<std::mutex> lock(tree->mu);
    auto it = std::find(tree->indexes.begin(), tree->indexes.end(), index);
    if (it == tree->indexes.end()) return -1;
    tree->indexes.erase(it);
  }
  Env* e = index->env;
  int result = CommitAndFlush(e);
  if (ReleaseEnv(e) != 0) result = -1;
  delete index;
  return result;
}

KelvakKey* INITKEY(KelvakTree* tree) {
  if (tree == nullptr) return nullptr;
  KelvakKey* key = new (std::nothrow) KelvakKey;
  if (key == nullptr) return nullptr;
  key->tree = tree;
  std::lock_guard<std::mutex> lock(tree->mu);
  tree->keys.push_back(key);
  return key;
}

int DEINITKEY(KelvakTree* tree, KelvakKey* key) {
  if (tree == nullptr || key == nullptr || key->tree != tree) return -1;
  {
    std::lock_guard<std::mutex> lock(tree->mu);
    auto it = std::find(tree->keys.begin(), tree->keys.end(), key);
    if (it == tree->keys.end()) return -1;
    tree->keys.erase(it);
  }
  delete key;
  return 1;
}

int SETKEY(KelvakKey* key, const char* text) {
  if (key == nullptr) return -1;
  size_t len = text == nullptr ? 0 : ::strnlen(text, KELVAK_MAX_KEY + 1);
  if (text == nullptr || len > KELVAK_MAX_KEY) {
    key->text.clear();
    key->hasText = false;
    return -1;
  }
  key->text.assign(text, len);
  key->hasText = true;
  return 1;
}

void SETRECORDOFFSET(KelvakKey* key, uint32_t data) {
  if (key != nullptr) key->data = data;
}

uint32_t GETRECORDOFFSET(const KelvakKey* key) { return key == nullptr ? 0 : key->data; }

int FINDKEY(KelvakTree* tree, KelvakKey* key, KelvakIndex* index) {
  if (!Valid(tree, key, index) || !key->hasText) return -1;
  if (key->text.empty()) {
    key->SetPosition(index, std::string(), 0, true);
    return 0;
  }
  Env* e = index->env;
  ReadScope rs(e);
  if (rs.rc() != 0) return -1;
  MDB_val k{key->text.size(), key->text.data()};
  MDB_val d{};
  int rc = mdb_get(rs.txn(), e->dbi, &k, &d);  // the lowest data among equal keys
  if (rc == MDB_NOTFOUND) {
    key->SetPosition(index, key->text, 0, true);
    return 0;
  }
  if (rc != 0) return -1;
  key->data = Read32(d);
  key->SetPosition(index, key->text, key->data, false);
  return 1;
}

int LOCATEKEY(KelvakTree* tree, KelvakKey* key, KelvakIndex* index) {
  if (!Valid(tree, key, index) || !key->hasText) return -1;
  Env* e = index->env;
  ReadScope rs(e);
  if (rs.rc() != 0) return -1;
  CursorScope cs(rs.txn(), e->dbi);
  if (cs.rc() != 0) return -1;
  MDB_val k{}, d{};
  int rc = SeekFrom(cs.get(), e->dups, key->text, 0, false, &k, &d);
  if (rc != 0) {
    key->SetPosition(index, key->text, 0, true);
    return -1;
  }
  key->LandOn(index, k, d);
  return 1;
}

int FIRSTKEY(KelvakTree* tree, KelvakKey* key, KelvakIndex* index) {
  if (!Valid(tree, key, index)) return -1;
  Env* e = index->env;
  ReadScope rs(e);
  if (rs.rc() != 0) return -1;
  CursorScope cs(rs.txn(), e->dbi);
  if (cs.rc() != 0) return -1;
  MDB_val k{}, d{};
  if (mdb_cursor_get(cs.get(), &k, &d, MDB_FIRST) != 0) {
    key->SetPosition(index, std::string(), 0, true);
    return -1;
  }
  key->LandOn(index, k, d);
  return 1;
}

int NEXTKEY(KelvakTree* tree, KelvakKey* key, KelvakIndex* index) { return Walk(tree, key, index, Step::Next); }

int PREVKEY(KelvakTree* tree, KelvakKey* key, KelvakIndex* index) { return Walk(tree, key, index, Step::Prev); }

namespace {

// One entry in, with the put flags of the caller's kind of add; MDB_KEYEXIST
// (the key or pair exists, or is out of order for an append) adds nothing.
int PutKey(KelvakTree* tree, KelvakKey* key, KelvakIndex* index, bool append) {
  if (!Valid(tree, key, index) || !key->hasText || key->text.empty()) return -1;
  Env* e = index->env;
  MDB_txn* t = nullptr;
  if (e->WriteTxn(&t) != 0) return -1;
  uint32_t data = key->data;
  MDB_val k{key->text.size(), key->text.data()};
  MDB_val d{sizeof data, &data};
  unsigned flags = e->dups ? MDB_NODUPDATA : MDB_NOOVERWRITE;
  if (append) flags = MDB_APPEND;  // refused (MDB_KEYEXIST) unless past the last text
  int rc = mdb_put(t, e->dbi, &k, &d, flags);
  if (rc == MDB_KEYEXIST) {
    e->ReleaseIfIdle();
    return 0;
  }
  if (rc != 0) {
    e->FailMine();
    return -1;
  }
  return e->Changed() == 0 ? 1 : -1;
}

}  // namespace

int ADDKEY(KelvakTree* tree, KelvakKey* key, KelvakIndex* index) { return PutKey(tree, key, index, false); }

int KelvakAppendKey(KelvakTree* tree, KelvakKey* key, KelvakIndex* index) { return PutKey(tree, key, index, true); }

int DELETEKEY(KelvakTree* tree, KelvakKey* key, KelvakIndex* index) {
  if (!Valid(tree, key, index) || !key->hasText) return -1;
  if (key->text.empty()) return 0;
  Env* e = index->env;
  MDB_txn* t = nullptr;
  if (e->WriteTxn(&t) != 0) return -1;
  uint32_t data = key->data;
  MDB_val k{key->text.size(), key->text.data()};
  int rc;
  if (e->dups) {
    MDB_val d{sizeof data, &data};
    rc = mdb_del(t, e->dbi, &k, &d);
  } else {
    // A unique index ignores the data on delete: check it first, so another
    // record's entry under the same text is never removed.
    MDB_val d{};
    rc = mdb_get(t, e->dbi, &k, &d);
    if (rc == 0 && Read32(d) != data) rc = MDB_NOTFOUND;
    if (rc == 0) rc = mdb_del(t, e->dbi, &k, nullptr);
  }
  if (rc == MDB_NOTFOUND) {
    e->ReleaseIfIdle();
    return 0;
  }
  if (rc != 0) {
    e->FailMine();
    return -1;
  }
  return e->Changed() == 0 ? 1 : -1;
}

int BUFFERFLUSH(KelvakTree* tree, KelvakIndex* index) {
  if (tree == nullptr || index == nullptr || index->tree != tree || index->env == nullptr) return -1;
  return CommitAndFlush(index->env);
}

uint64_t KelvakIndexVersion(KelvakIndex* index) {
  if (index == nullptr || index->env == nullptr) return 0;
  Env* e = index->env;
  if (e->MineIsPending()) return 0;
  std::shared_lock<std::shared_mutex> lock(e->gate);
  MDB_envinfo info;
  if (e->env == nullptr || mdb_env_info(e->env, &info) != 0) return 0;
  // The last committed transaction, shifted so that no version is 0.
  return static_cast<uint64_t>(info.me_last_txnid) + 1;
}

int KelvakIndexFileId(KelvakIndex* index, uint64_t* device, uint64_t* inode) {
  if (index == nullptr || index->env == nullptr || device == nullptr || inode == nullptr) return -1;
  *device = static_cast<uint64_t>(index->env->dev);
  *inode = static_cast<uint64_t>(index->env->ino);
  return 1;
}

int KelvakRemoveIndexFile(const char* fileName) {
  if (fileName == nullptr || *fileName == '\0') return EINVAL;
  auto resolved = plat::ResolveExisting(plat::NormalizePath(fileName));
  if (!resolved) return ENOENT;
  if (::unlink(resolved->c_str()) != 0) return errno;
  ::unlink(LockCompanion(*resolved).c_str());
  return 0;
}

KelvakReplaceResult KelvakReplaceIndexFile(const char* from, const char* to) {
  if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0') return {KELVAK_NOT_REPLACED, EINVAL};
  auto source = plat::ResolveExisting(plat::NormalizePath(from));
  if (!source) return {KELVAK_NOT_REPLACED, ENOENT};
  std::string target = plat::ResolveForCreate(plat::NormalizePath(to));
  if (::rename(source->c_str(), target.c_str()) != 0) return {KELVAK_NOT_REPLACED, errno};
  // A process that has the replaced index open keeps its lock file; the
  // next opener of the name starts a new one.
  ::unlink(LockCompanion(*source).c_str());
  ::unlink(LockCompanion(target).c_str());
  // The new index stands under the name whatever the flush of the folder
  // gives.
  if (const int err = plat::SyncFolderOf(target)) return {KELVAK_REPLACED_NOT_FLUSHED, err};
  return {KELVAK_REPLACED, 0};
}

int KelvakRenameIndexFile(const char* from, const char* to) {
  if (from == nullptr || to == nullptr || *from == '\0' || *to == '\0') return EINVAL;
  auto source = plat::ResolveExisting(plat::NormalizePath(from));
  if (!source) return ENOENT;
  std::string target = plat::ResolveForCreate(plat::NormalizePath(to));
  int rc = plat::RenameNoReplace(*source, target);
  if (rc != 0) return rc;
  ::unlink(LockCompanion(*source).c_str());
  ::unlink(LockCompanion(target).c_str());
  return 0;
}

}  // extern "C"
