#include "platform/NamedSem.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "platform/NamedObject.h"
#include "platform/Path.h"
#include "platform/TextCase.h"

namespace plat {

namespace {

constexpr uint32_t kMagic = 0x4D455356;  // "VSEM"
constexpr uint32_t kLayoutVersion = 1;
enum : uint32_t { kKindMutex = 1, kKindEvent = 2 };

constexpr uint32_t kMaxRecursion = 0xFFFF;
constexpr uint32_t kMaxPosts = 0xFFFF;

}  // namespace

// The layout of the mapped file. Every program of the installation is built
// from the same source, so the natural layout is shared by all of them.
struct SharedSemState {
  uint32_t magic;
  uint32_t version;
  uint32_t kind;
  uint32_t reserved;
  // Mutex: a robust, process-shared, error-checking pthread mutex; the
  // recursion count and the owner are kept beside it and written only by
  // the thread that holds it.
  pthread_mutex_t mutex;
  std::atomic<uint32_t> ownerPid;
  std::atomic<uint32_t> ownerTid;
  std::atomic<uint32_t> depth;
  // Event: the post count, and a sequence word that every post bumps and
  // waiters sleep on (a shared futex), so a waiter that dies leaves nothing
  // behind that others need.
  std::atomic<uint32_t> postCount;
  std::atomic<uint32_t> postSeq;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared counters must be address-free");

struct SharedSemFile {
  UniqueFd fd;  // its shared lock on the handle byte keeps the name alive
  SharedSemState* state = nullptr;
};

namespace {

uint32_t SelfPid() { return static_cast<uint32_t>(getpid()); }
uint32_t SelfTid() { return static_cast<uint32_t>(gettid()); }

bool HeldBySelf(const SharedSemState* s) {
  return s->ownerTid.load() == SelfTid() && s->ownerPid.load() == SelfPid();
}

SharedSemState* MapState(int fd) {
  void* p = mmap(nullptr, sizeof(SharedSemState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<SharedSemState*>(p);
}

void InitMutex(SharedSemState* s) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(&s->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

// Creates the object's file afresh. With `owned` (a mutex) the calling
// thread holds the mutex before the name can be opened by anyone: the gate
// is opened only once it is held, so no other program can request it in
// between.
ApiRet CreateObject(std::string_view name, uint32_t kind, bool owned, SharedSemFile** out) {
  UniqueFd fd;
  if (const ApiRet rc = detail::OpenGatedObject(name, true, &fd)) return rc;
  if (detail::OthersHoldObject(fd.get())) return kDuplicateName;
  // Nobody has the name open: whatever the file held belongs to programs
  // that are gone, and it is laid out afresh.
  if (ftruncate(fd.get(), sizeof(SharedSemState)) != 0) return ErrnoToApiRet(errno);
  if (const int err = detail::ReserveObjectSpace(fd.get(), sizeof(SharedSemState))) return ErrnoToApiRet(err);
  SharedSemState* s = MapState(fd.get());
  if (!s) return ErrnoToApiRet(errno);
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->magic = kMagic;
  s->version = kLayoutVersion;
  s->kind = kind;
  s->reserved = 0;
  InitMutex(s);
  new (&s->ownerPid) std::atomic<uint32_t>(0);
  new (&s->ownerTid) std::atomic<uint32_t>(0);
  new (&s->depth) std::atomic<uint32_t>(0);
  new (&s->postCount) std::atomic<uint32_t>(0);
  new (&s->postSeq) std::atomic<uint32_t>(0);
  if (owned) {
    // A mutex nobody could reach yet: the lock cannot be refused.
    if (const int rc = pthread_mutex_trylock(&s->mutex); rc != 0) {
      munmap(s, sizeof *s);
      return ErrnoToApiRet(rc);
    }
    s->ownerPid.store(SelfPid());
    s->ownerTid.store(SelfTid());
    s->depth.store(1);
  }
  detail::BecomeObjectHolder(fd.get());
  *out = new (std::nothrow) SharedSemFile{std::move(fd), s};
  if (!*out) {
    if (owned) pthread_mutex_unlock(&s->mutex);
    munmap(s, sizeof *s);
    return kNotEnoughMemory;
  }
  return kNoError;
}

ApiRet OpenObject(std::string_view name, uint32_t kind, SharedSemFile** out) {
  UniqueFd fd;
  if (const ApiRet rc = detail::OpenGatedObject(name, false, &fd)) return rc;
  // A file that no live program holds is what a dead creator left behind.
  struct stat st;
  if (!detail::OthersHoldObject(fd.get()) || fstat(fd.get(), &st) != 0 ||
      st.st_size < static_cast<off_t>(sizeof(SharedSemState))) {
    return kSemNotFound;
  }
  SharedSemState* s = MapState(fd.get());
  if (!s) return ErrnoToApiRet(errno);
  if (s->magic != kMagic || s->version != kLayoutVersion || s->kind != kind) {
    munmap(s, sizeof *s);
    return kInvalidHandle;
  }
  detail::BecomeObjectHolder(fd.get());
  *out = new (std::nothrow) SharedSemFile{std::move(fd), s};
  if (!*out) {
    munmap(s, sizeof *s);
    return kNotEnoughMemory;
  }
  return kNoError;
}

void CloseObject(SharedSemFile* f, bool keepMapping) {
  if (!f) return;
  if (!keepMapping) munmap(f->state, sizeof(SharedSemState));
  delete f;  // closing its descriptor drops the handle lock
}

timespec MonotonicDeadline(uint32_t timeoutMs) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += timeoutMs / 1000;
  ts.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

std::string IpcDirectory() {
  // The BBS directory is where the program started: a program that changes
  // directory later (the tosser does, around archiver runs) must still meet
  // the others' objects in the same place.
  static const std::string startDir = [] {
    char cwd[PATH_MAX];
    return std::string(getcwd(cwd, sizeof cwd) ? cwd : ".");
  }();
  const char* env = std::getenv("VIPC");
  std::string dir = ResolveForCreate((env && *env) ? std::string_view(env) : std::string_view("IPC"));
  if (!dir.empty() && dir[0] != '/') dir = ResolveForCreate(JoinPath(startDir, dir));
  // A folder that cannot be made shows as the object's own create or open
  // failing, which its caller reports.
  (void)MakeDirectories(dir, 0700);
  return dir;
}

std::optional<std::string> IpcPath(std::string_view objectName) {
  std::string rel;
  rel.reserve(objectName.size());
  for (const char ch : objectName) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    if (ch == '\\' || ch == '/') {
      if (!rel.empty() && rel.back() != '/') rel += '/';
      continue;
    }
    rel += AsciiUpper(ch);
  }
  if (!rel.empty() && rel.back() == '/') rel.pop_back();
  if (rel.empty() || rel.find("..") != std::string::npos) return std::nullopt;
  // No component may be "." either: the name must stay inside the directory.
  if (rel == "." || rel.rfind("./", 0) == 0 || rel.find("/./") != std::string::npos ||
      (rel.size() >= 2 && rel.compare(rel.size() - 2, 2, "/.") == 0))
    return std::nullopt;
  return JoinPath(IpcDirectory(), rel);
}

// ---- NamedMutex ----

NamedMutex::~NamedMutex() { Close(); }

ApiRet NamedMutex::Create(std::string_view name, bool owned) {
  Close();
  return CreateObject(name, kKindMutex, owned, &sem_);
}

ApiRet NamedMutex::Open(std::string_view name) {
  Close();
  return OpenObject(name, kKindMutex, &sem_);
}

ApiRet NamedMutex::Request(uint32_t timeoutMs) {
  if (!sem_) return kInvalidHandle;
  SharedSemState* s = sem_->state;
  if (HeldBySelf(s)) {
    if (s->depth.load() >= kMaxRecursion) return kTooManySemRequests;
    s->depth.fetch_add(1);
    return kNoError;
  }
  int rc;
  if (timeoutMs == kWaitForever) {
    rc = pthread_mutex_lock(&s->mutex);
  } else if (timeoutMs == 0) {
    rc = pthread_mutex_trylock(&s->mutex);
  } else {
    const timespec until = MonotonicDeadline(timeoutMs);
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer of our compiler follows neither
    // pthread_mutex_clocklock nor an owner-died pthread_mutex_timedlock (it
    // would take the later unlock for the unlock of a free mutex): its
    // builds try the lock every 2 ms until the deadline.
    while ((rc = pthread_mutex_trylock(&s->mutex)) == EBUSY) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec > until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec >= until.tv_nsec)) break;
      usleep(2000);
    }
#else
    rc = pthread_mutex_clocklock(&s->mutex, CLOCK_MONOTONIC, &until);
#endif
  }
  ApiRet result = kNoError;
  switch (rc) {
    case 0: break;
    case EOWNERDEAD:
      pthread_mutex_consistent(&s->mutex);
      result = kSemOwnerDied;
      break;
    case EBUSY:
    case ETIMEDOUT: return kTimeout;
    case EDEADLK:
      // Held by this thread although the owner record says otherwise (it
      // can only be this thread's own); count the request.
      s->depth.fetch_add(1);
      return kNoError;
    default: return ErrnoToApiRet(rc);
  }
  s->ownerPid.store(SelfPid());
  s->ownerTid.store(SelfTid());
  s->depth.store(1);
  return result;
}

ApiRet NamedMutex::Release() {
  if (!sem_) return kInvalidHandle;
  SharedSemState* s = sem_->state;
  if (!HeldBySelf(s) || s->depth.load() == 0) return kNotOwner;
  if (s->depth.fetch_sub(1) > 1) return kNoError;
  s->ownerTid.store(0);
  s->ownerPid.store(0);
  return pthread_mutex_unlock(&s->mutex) == 0 ? kNoError : kNotOwner;
}

void NamedMutex::Close() {
  if (!sem_) return;
  SharedSemState* s = sem_->state;
  if (HeldBySelf(s)) {
    s->depth.store(0);
    s->ownerTid.store(0);
    s->ownerPid.store(0);
    pthread_mutex_unlock(&s->mutex);
  }
  // While another thread of this process holds the mutex, its robust-list
  // entry points into the mapping: leave it mapped so the kernel can still
  // mark the mutex when that thread ends without releasing it.
  const bool heldHere = s->ownerPid.load() == SelfPid();
  CloseObject(sem_, heldHere);
  sem_ = nullptr;
}

// ---- NamedEvent ----

NamedEvent::~NamedEvent() { Close(); }

ApiRet NamedEvent::Create(std::string_view name, bool posted) {
  Close();
  if (const ApiRet rc = CreateObject(name, kKindEvent, false, &sem_)) return rc;
  if (posted) sem_->state->postCount.store(1);
  return kNoError;
}

ApiRet NamedEvent::Open(std::string_view name) {
  Close();
  return OpenObject(name, kKindEvent, &sem_);
}

ApiRet NamedEvent::Post() {
  if (!sem_) return kInvalidHandle;
  SharedSemState* s = sem_->state;
  uint32_t old = s->postCount.load();
  do {
    if (old >= kMaxPosts) return kTooManyPosts;
  } while (!s->postCount.compare_exchange_weak(old, old + 1));
  s->postSeq.fetch_add(1);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&s->postSeq), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
  return old > 0 ? kAlreadyPosted : kNoError;
}

ApiRet NamedEvent::Reset(uint32_t* oldCount) {
  if (!sem_) return kInvalidHandle;
  const uint32_t old = sem_->state->postCount.exchange(0);
  if (oldCount) *oldCount = old;
  return old == 0 ? kAlreadyReset : kNoError;
}

ApiRet NamedEvent::Query(uint32_t* count) {
  if (!sem_) return kInvalidHandle;
  if (!count) return kInvalidParameter;
  *count = sem_->state->postCount.load();
  return kNoError;
}

ApiRet NamedEvent::Wait(uint32_t timeoutMs) {
  if (!sem_) return kInvalidHandle;
  SharedSemState* s = sem_->state;
  const timespec until = MonotonicDeadline(timeoutMs == kWaitForever ? 0 : timeoutMs);
  for (;;) {
    // The sequence word is read before the count: a post that lands between
    // the two changes the word, and the futex wait below returns at once.
    const uint32_t seq = s->postSeq.load();
    if (s->postCount.load() > 0) return kNoError;
    if (timeoutMs == 0) return kTimeout;
    // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC deadline.
    const long rc = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&s->postSeq), FUTEX_WAIT_BITSET, seq,
                            timeoutMs == kWaitForever ? nullptr : &until, nullptr, FUTEX_BITSET_MATCH_ANY);
    if (rc != 0 && errno == ETIMEDOUT) return s->postCount.load() > 0 ? kNoError : kTimeout;
  }
}

void NamedEvent::Close() {
  if (!sem_) return;
  CloseObject(sem_, false);
  sem_ = nullptr;
}

}  // namespace plat
