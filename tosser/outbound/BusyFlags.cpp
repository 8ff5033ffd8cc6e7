#include "tosser/outbound/BusyFlags.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/UniqueFd.h"
#include "platform/FdIo.h"
#include "platform/Clock.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "tosser/config/Config.h"
#include "tosser/base/RunState.h"

namespace tosser::outbound {
using namespace tosser::ftn;
using namespace tosser::config;
using namespace tosser::run;

namespace {

constexpr int kFlagAttempts = 50;
constexpr uint64_t kWholeFile = uint64_t{1} << 62;

// The flag files this process has marked, so that only those marks are
// taken away at the end. The set is the process's, not a run's: a mark in
// a flag file names the tosser, not one run of it, and whatever ends the
// process takes away every mark it made. Guarded, as more than one thread
// may mark flags.
std::mutex gOwnLock;
std::set<std::string> gOwnMarks;

// Holds the BBS's mutex for one flag operation; without it (the BBS is not
// running) the operation goes on unlocked.
class ScannerLock {
 public:
  explicit ScannerLock(BusyFlagsRun& flags) : mutex_(flags.scannerMutex) {
    if (!mutex_.IsOpen()) return;
    const plat::ApiRet rc = mutex_.Request(plat::kWaitForever);
    held_ = rc == plat::kNoError || rc == plat::kSemOwnerDied;
  }
  ~ScannerLock() {
    if (held_) mutex_.Release();
  }
  ScannerLock(const ScannerLock&) = delete;
  ScannerLock& operator=(const ScannerLock&) = delete;

 private:
  plat::NamedMutex& mutex_;
  bool held_ = false;
};

std::string FlagPath(const RunContext& ctx, const std::string& name) {
  std::string dir = ctx.cfg.flagsPath;
  if (dir.empty() || dir[0] != '/') dir = plat::JoinPath(BbsDirectory(ctx.run), dir);
  return plat::JoinPath(dir, name);
}

enum class OpenOutcome { Open, Missing, Failed };

// Opens a flag file exclusively: up to 50 attempts; a file held by another
// program counts as access denied and is waited for; a flag that cannot be
// made because its folder is missing fails at once. With pauseAlways every
// failure is followed by the pause.
OpenOutcome OpenFlag(uint32_t pauseMs, const std::string& path, int flags, plat::LockKind kind, bool missingIsAnswer,
                     bool pauseAlways, plat::UniqueFd* fdOut) {
  for (int attempt = 0; attempt < kFlagAttempts; ++attempt) {
    bool denied = false;
    plat::UniqueFd fd(plat::OpenFile(path, flags, 0644));
    if (!fd) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) {
        if (missingIsAnswer) return OpenOutcome::Missing;
        // A missing flags folder does not come by waiting.
        if (flags & O_CREAT) return OpenOutcome::Failed;
      }
      denied = err == EACCES || err == EPERM;
    } else if (plat::LockRange(fd.get(), 0, kWholeFile, kind, 0) == plat::kNoError) {
      *fdOut = std::move(fd);
      return OpenOutcome::Open;
    } else {
      denied = true;
    }
    if (denied || pauseAlways) plat::SleepMs(pauseMs);
  }
  return OpenOutcome::Failed;
}

bool ReadRecord(int fd, BusyFlagRecord& rec, ssize_t* got) {
  ssize_t n;
  do {
    n = ::pread(fd, &rec, sizeof rec, 0);
  } while (n < 0 && errno == EINTR);
  *got = n;
  return n >= 0;
}

bool WriteRecord(int fd, const BusyFlagRecord& rec) { return plat::WriteAllAt(fd, &rec, sizeof rec, 0); }

}  // namespace

int BusyFlagTest(const RunContext& ctx, const std::string& fileName) {
  if (fileName.empty() || !plat::IsPlainComponent(fileName)) return 0;
  ScannerLock lock(ctx.busyFlags);
  plat::UniqueFd fd;
  const std::string path = FlagPath(ctx, fileName);
  switch (OpenFlag(ctx.busyFlags.flagRetryPauseMs, path, O_RDONLY, plat::LockKind::Shared, true, false, &fd)) {
    case OpenOutcome::Missing: return 0;
    case OpenOutcome::Failed: return 1;
    case OpenOutcome::Open: break;
  }
  BusyFlagRecord rec{};
  ssize_t got = 0;
  const bool ok = ReadRecord(fd.get(), rec, &got);
  fd.reset();
  if (!ok) return 1;
  if (got < static_cast<ssize_t>(sizeof rec) || rec.word0 == 0 || rec.word1 == kBusyTosserMark) return 0;
  return 1;
}

int BusyFlagSet(const RunContext& ctx, const FtnAddress& node) {
  if (node.zone == 0) return 0;
  if (!DomainIsValid(node.domain)) return 1;
  const std::string path = FlagPath(ctx, FtnAddressFileName(node));
  ScannerLock lock(ctx.busyFlags);
  plat::UniqueFd fd;
  if (OpenFlag(ctx.busyFlags.flagRetryPauseMs, path, O_RDWR | O_CREAT, plat::LockKind::Exclusive, false, false, &fd) != OpenOutcome::Open) return 1;
  BusyFlagRecord rec{};
  ssize_t got = 0;
  if (!ReadRecord(fd.get(), rec, &got) || got != static_cast<ssize_t>(sizeof rec)) {
    // A new (or short) file starts as ten zero bytes.
    std::memset(&rec, 0, sizeof rec);
  }
  rec.word0 = kBusyTosserMark;
  rec.word1 = kBusyTosserMark;
  rec.word2 = 0x00FF;
  const bool written = WriteRecord(fd.get(), rec);
  fd.reset();
  if (written) {
    std::lock_guard<std::mutex> g(gOwnLock);
    gOwnMarks.insert(path);
  }
  return 0;
}

void BusyFlagsClear(const RunContext& ctx) {
  std::set<std::string> marks;
  {
    std::lock_guard<std::mutex> g(gOwnLock);
    marks.swap(gOwnMarks);
  }
  if (marks.empty()) return;
  ScannerLock lock(ctx.busyFlags);
  for (const std::string& path : marks) {
    plat::UniqueFd fd;
    if (OpenFlag(ctx.busyFlags.flagRetryPauseMs, path, O_RDWR, plat::LockKind::Exclusive, true, true, &fd) != OpenOutcome::Open) continue;
    BusyFlagRecord rec{};
    ssize_t got = 0;
    if (ReadRecord(fd.get(), rec, &got) && got == static_cast<ssize_t>(sizeof rec) && rec.word1 == kBusyTosserMark) {
      rec.word0 = rec.word1 = rec.word2 = 0;
      WriteRecord(fd.get(), rec);
    }
  }
}

}  // namespace tosser::outbound
