#include "msgbase/MsgArea.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <ctime>
#include <thread>
#include <utility>

#include "platform/Clock.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"

namespace msgbase {
namespace {

// Attempts at finding a file's end before an append gives up.
constexpr int kSeekAttempts = 50;
// Attempts at opening a file the BBS holds, kOpenRetryMs apart.
constexpr int kOpenAttempts = 120;
constexpr uint32_t kOpenRetryMs = 32;
// Pause between attempts at reading ".Data" back (milliseconds).
constexpr uint32_t kReadRetryMs = 100;
// Looks at the ends when an area is opened, and the pause between them, before
// a half-written append is taken for one that died (milliseconds).
constexpr int kOrphanRounds = 4;
constexpr uint32_t kOrphanSettleMs = 250;
// Times an append opens its area again when a file went from the folder or
// was replaced (each time a pack swapped the area's files while the append
// waited for it).
constexpr int kReopenAttempts = 20;
// The furthest offset a lock can reach: a held end lock runs from the end to
// here, so no other writer's end lock fits behind it.
constexpr uint64_t kLockReach = static_cast<uint64_t>(INT64_MAX);

uint64_t HeldLength(off_t from) { return kLockReach - static_cast<uint64_t>(from); }

// Opens an existing file for reading and writing, or creates it when it
// does not exist; an existing file is never truncated.
plat::UniqueFd OpenOrCreate(const std::string& path) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    plat::UniqueFd fd(plat::OpenFile(path, O_RDWR | O_CREAT, 0644));
    if (fd) return fd;
    if (errno != EBUSY && errno != ETXTBSY) return {};
    plat::SleepMs(kOpenRetryMs);
  }
  return {};
}

// True when `st` (an open file's status) is the file that `path` names now.
bool IsFileAtPath(const struct stat& st, const std::string& path) {
  struct stat named;
  if (st.st_nlink == 0 || ::stat(path.c_str(), &named) != 0) return false;
  return named.st_ino == st.st_ino && named.st_dev == st.st_dev;
}

// A locked range at the end of one file, let go when it goes out of scope.
class EndLock {
 public:
  EndLock() = default;
  EndLock(const EndLock&) = delete;
  EndLock& operator=(const EndLock&) = delete;
  ~EndLock() { Release(); }

  // EndUnknown: a call that tells where the file ends failed (errno kept);
  // the end is not guessed at, the reservation ends.
  enum class Result { Ok, SeekFailed, LockFailed, Unlinked, EndUnknown };

  // Finds the end, locks at least `partLength` and more than `bytes` there,
  // and makes sure the end did not move meanwhile (another writer appended);
  // when it moved, starts again at the new end. `expectedEnd` (when not
  // negative) is where the end is likely to be, the end our own last append
  // left: it is locked straight away, and the check after the lock tells
  // whether it was right, so the usual append looks for the end once.
  // With `checkPath` the check under the lock also tells whether the file is
  // still the one of that name: Unlinked (nothing locked) when it was deleted
  // or replaced (a pack renames its new files over the old ones and keeps the
  // old ones as backups, so a replaced file may well still have a name). A
  // file just opened by its name is checked too: the pack may have swapped
  // the files between the open and the lock.
  // With `toReach` the lock runs from the end as far as a lock can reach
  // (a held end, see MsgArea::HoldEnds).
  Result Reserve(int fd, uint64_t partLength, uint64_t bytes, off_t expectedEnd = -1,
                 const std::string* checkPath = nullptr, bool toReach = false) {
    Release();
    off_t end = expectedEnd;
    for (;;) {
      for (int attempt = 0; attempt < kSeekAttempts && end < 0; ++attempt)
        if ((end = ::lseek(fd, 0, SEEK_END)) < 0) std::this_thread::yield();
      if (end < 0) return Result::SeekFailed;
      const uint64_t length = toReach ? HeldLength(end) : std::max(partLength, bytes + 1);
      if (plat::LockRange(fd, static_cast<uint64_t>(end), length, plat::LockKind::Exclusive, kEndLockTimeoutMs) !=
          plat::kNoError)
        return Result::LockFailed;
      off_t now = -1;
      if (checkPath) {
        struct stat st;
        if (::fstat(fd, &st) == 0) {
          if (!IsFileAtPath(st, *checkPath)) {
            plat::UnlockRange(fd, static_cast<uint64_t>(end), length);
            return Result::Unlinked;
          }
          now = st.st_size;
        }
      } else {
        now = ::lseek(fd, 0, SEEK_END);
      }
      if (now < 0) {
        const int err = errno;
        plat::UnlockRange(fd, static_cast<uint64_t>(end), length);
        errno = err;
        return Result::EndUnknown;
      }
      if (now == end) {
        fd_ = fd;
        offset_ = end;
        length_ = length;
        return Result::Ok;
      }
      plat::UnlockRange(fd, static_cast<uint64_t>(end), length);
      end = now;
    }
  }
  off_t Offset() const { return offset_; }
  // Cuts the file back to where the reserved end was (the lock is still held,
  // so nobody has appended behind it); 0, or errno.
  int CutBack() {
    if (fd_ >= 0 && ::ftruncate(fd_, offset_) != 0) return errno;
    return 0;
  }
  void Release() {
    if (fd_ >= 0) plat::UnlockRange(fd_, static_cast<uint64_t>(offset_), length_);
    fd_ = -1;
  }
  // Keeps the lock past this object's life (a held end): forgets it.
  void Keep() { fd_ = -1; }

 private:
  int fd_ = -1;
  off_t offset_ = 0;
  uint64_t length_ = 0;
};

// What a writer that died in the middle of an append leaves at the ends: a
// header cut short (".Data" not a whole number of records), an index record
// cut short, or index records behind the last header (an append writes its
// index record before its header). The next append would put its records
// one off; they are cut first. A tail of ".Text" that no header points at
// is harmless and stays.
//
// Another program appending at the same moment may be between its index
// record and its header: an orphan is cut only when it is still there,
// unchanged, a while later.
// The lengths of ".Data" and ".Index" (-1: no index) that leave no such
// leftovers: whole headers, and no more whole index records than headers.
std::pair<off_t, off_t> EndsWithoutOrphans(off_t data, off_t index) {
  const off_t headers = data / static_cast<off_t>(kMsgHeaderSize);
  const off_t records = index < 0 ? 0 : std::min(index / static_cast<off_t>(kMsgIndexRecordSize), headers);
  return {headers * static_cast<off_t>(kMsgHeaderSize), index < 0 ? index : records * static_cast<off_t>(kMsgIndexRecordSize)};
}

void CutOrphans(int dataFd, int indexFd) {
  struct Ends {
    off_t data = -1, index = -1;
    bool operator==(const Ends&) const = default;
  } seen;
  for (int round = 0; round < kOrphanRounds; ++round) {
    // The ends are locked in the order an append locks them, so the two
    // never wait for each other.
    EndLock indexLock, dataLock;
    if (indexFd >= 0 && indexLock.Reserve(indexFd, kIndexLockLength, kMsgIndexRecordSize) != EndLock::Result::Ok)
      return;
    if (dataLock.Reserve(dataFd, kDataLockLength, kMsgHeaderSize) != EndLock::Result::Ok) return;
    const Ends now{dataLock.Offset(), indexFd >= 0 ? indexLock.Offset() : -1};
    const auto [dataKeep, indexKeep] = EndsWithoutOrphans(now.data, now.index);
    if (dataKeep == now.data && indexKeep == now.index) return;
    if (now == seen) {
      if (dataKeep != now.data && ::ftruncate(dataFd, dataKeep) != 0) return;
      if (indexFd >= 0 && indexKeep != now.index && ::ftruncate(indexFd, indexKeep) != 0) return;
      return;
    }
    seen = now;
    dataLock.Release();
    indexLock.Release();
    plat::SleepMs(kOrphanSettleMs);
  }
}

}  // namespace

bool MsgArea::Open(const std::string& base, bool indexes) {
  Close();
  base_ = base;
  fresh_ = true;
  // The names as they stand in the folder (found case-blind), for the check
  // under each end lock that the file is still the one of its name.
  textPath_ = plat::ResolveForCreate(base + ".Text");
  dataPath_ = plat::ResolveForCreate(base + ".Data");
  indexPath_ = indexes ? plat::ResolveForCreate(base + ".Index") : std::string();
  text_ = OpenOrCreate(textPath_);
  if (text_) data_ = OpenOrCreate(dataPath_);
  if (data_ && indexes) index_ = OpenOrCreate(indexPath_);
  if (!text_ || !data_ || (indexes && !index_)) {
    Close();
    return false;
  }
  // The ends are looked at by the first append, under its locks: it cuts
  // what a writer that died left there before it writes.
  return true;
}

bool MsgArea::StillLinked() const {
  for (const plat::UniqueFd* fd : {&text_, &data_, &index_}) {
    struct stat st;
    if (fd->valid() && (::fstat(fd->get(), &st) != 0 || st.st_nlink == 0)) return false;
  }
  return true;
}

void MsgArea::Close() {
  // What is kept is written while the ends are still held. A caller that
  // defers flushes first and reads the outcome there (the toss's batch
  // does); what is left here goes the same way, and a failed write leaves
  // the files cut back to where the kept bytes were to go.
  if (HasDeferred()) (void)FlushDeferred();
  // Closing the files lets go of any held end lock.
  held_ = false;
  heldFrom_ = Ends{};
  lastFrom_ = Ends{};
  ends_ = Ends{};
  text_.reset();
  data_.reset();
  index_.reset();
}

void StampImportDate(MsgHeader& header) {
  // Worked out once a second: a toss stamps many messages in one.
  thread_local std::time_t last = -1;
  thread_local std::tm local{};
  const std::time_t now = std::time(nullptr);
  if (now != last) {
    localtime_r(&now, &local);
    last = now;
  }
  MsgImportDateSet(header, MsgDate{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday});
}

void MsgArea::HoldEnds(bool hold) {
  if (!hold) ReleaseEnds();
  hold_ = hold;
}

void MsgArea::ReleaseEnds() {
  // As in Close: the caller that deferred has flushed and read the outcome.
  if (HasDeferred()) (void)FlushDeferred();
  lastFrom_ = Ends{};
  if (!held_) return;
  if (text_) plat::UnlockRange(text_.get(), static_cast<uint64_t>(heldFrom_.text), HeldLength(heldFrom_.text));
  if (index_) plat::UnlockRange(index_.get(), static_cast<uint64_t>(heldFrom_.index), HeldLength(heldFrom_.index));
  if (data_) plat::UnlockRange(data_.get(), static_cast<uint64_t>(heldFrom_.data), HeldLength(heldFrom_.data));
  held_ = false;
  heldFrom_ = Ends{};
}

bool MsgArea::HeldEndsInPlace() const {
  if (trustHeld_) return true;
  // Kept bytes are not in the files yet: the files end where they begin.
  const Ends& written = HasDeferred() ? deferred_.from : ends_;
  const std::pair<const plat::UniqueFd*, off_t> files[] = {{&text_, written.text}, {&index_, written.index},
                                                           {&data_, written.data}};
  for (const auto& [fd, end] : files) {
    if (!fd->valid()) continue;
    struct stat st;
    if (::fstat(fd->get(), &st) != 0 || st.st_nlink == 0 || st.st_size != end) return false;
  }
  return true;
}

bool MsgArea::TakeBackIfAstray() {
  if (!held_ || lastFrom_.data < 0 || StillLinked()) return false;
  const std::pair<const plat::UniqueFd*, off_t> files[] = {{&text_, lastFrom_.text}, {&index_, lastFrom_.index},
                                                           {&data_, lastFrom_.data}};
  for (const auto& [fd, end] : files) {
    struct stat st;
    if (fd->valid() && end >= 0 && ::fstat(fd->get(), &st) == 0 && st.st_nlink > 0 && st.st_size > end) {
      // Should the cut fail, a record stays that points at a text nobody
      // has: a harmless leftover, the message itself goes in again.
      const int cut = ::ftruncate(fd->get(), end);
      (void)cut;
    }
  }
  ReleaseEnds();
  ends_ = Ends{};
  return true;
}

namespace {
size_t PiecesSize(std::span<const std::string_view> pieces) {
  size_t n = 0;
  for (const std::string_view piece : pieces) n += piece.size();
  return n;
}
}  // namespace

AppendOutcome MsgArea::AppendHeld(std::span<const std::string_view> stored, const MsgIndexRecord& record,
                                  MsgHeader& header, const BeforeHeader& beforeHeader) {
  AppendOutcome outcome;
  const Ends at = ends_;
  const size_t storedSize = PiecesSize(stored);
  MsgHeader h = header;
  h.textOffset = static_cast<uint32_t>(at.text);
  if (defer_) {
    if (!HasDeferred()) {
      deferred_.from = at;
      deferred_.text.reserve(keptText_);
      if (index_) deferred_.index.reserve(keptIndex_);
      deferred_.data.reserve(keptData_);
    }
    for (const std::string_view piece : stored) deferred_.text.append(piece);
    if (index_) deferred_.index.append(reinterpret_cast<const char*>(&record), sizeof record);
    StampImportDate(h);
    if (beforeHeader) beforeHeader(h, static_cast<uint32_t>(at.data / static_cast<off_t>(kMsgHeaderSize)) + 1);
    deferred_.data.append(reinterpret_cast<const char*>(&h), sizeof h);
  } else {
    bool written = plat::WriteAllAtV(text_.get(), stored, at.text);
    if (written && index_) written = plat::WriteAllAt(index_.get(), &record, sizeof record, at.index);
    if (written) {
      StampImportDate(h);
      if (beforeHeader) beforeHeader(h, static_cast<uint32_t>(at.data / static_cast<off_t>(kMsgHeaderSize)) + 1);
      written = plat::WriteAllAt(data_.get(), &h, sizeof h, at.data);
    }
    if (!written) {
      // The held locks keep everybody else out: the files are cut back to
      // where this append found them.
      outcome.result = AppendResult::WriteFailed;
      outcome.cutBackErrors = CutFilesTo(at);
      return outcome;
    }
  }
  header = h;
  lastFrom_ = at;
  ends_.text = at.text + static_cast<off_t>(storedSize);
  if (index_) ends_.index = at.index + static_cast<off_t>(kMsgIndexRecordSize);
  ends_.data = at.data + static_cast<off_t>(kMsgHeaderSize);
  return outcome;
}

AppendOutcome MsgArea::FlushDeferred() {
  AppendOutcome outcome;
  if (!HasDeferred()) return outcome;
  const Ends at = deferred_.from;
  bool written = plat::WriteAllAt(text_.get(), deferred_.text.data(), deferred_.text.size(), at.text);
  if (written && index_) written = plat::WriteAllAt(index_.get(), deferred_.index.data(), deferred_.index.size(), at.index);
  if (written) written = plat::WriteAllAt(data_.get(), deferred_.data.data(), deferred_.data.size(), at.data);
  if (!written) {
    outcome.result = AppendResult::WriteFailed;
    outcome.cutBackErrors = CutFilesTo(at);
    ends_ = at;
    lastFrom_ = Ends{};
  } else {
    lastFrom_ = at;
  }
  KeptForget();
  return outcome;
}

void MsgArea::DropDeferred() {
  if (!HasDeferred()) return;
  ends_ = deferred_.from;
  lastFrom_ = Ends{};
  KeptForget();
}

void MsgArea::KeptForget() {
  constexpr size_t kMost = size_t{1} << 20;
  keptText_ = std::min(deferred_.text.size(), kMost);
  keptIndex_ = std::min(deferred_.index.size(), kMost);
  keptData_ = std::min(deferred_.data.size(), kMost);
  deferred_ = DeferredBytes{};
}

std::vector<int> MsgArea::CutFilesTo(const Ends& to) {
  std::vector<int> errors;
  const std::pair<const plat::UniqueFd*, off_t> files[] = {{&text_, to.text}, {&index_, to.index}, {&data_, to.data}};
  for (const auto& [fd, end] : files)
    if (fd->valid() && end >= 0 && ::ftruncate(fd->get(), end) != 0) errors.push_back(errno);
  return errors;
}

bool MsgArea::CutBack(const Ends& to) {
  if (!held_ || HasDeferred()) return false;
  const bool cut = CutFilesTo(to).empty();
  ends_ = to;
  lastFrom_ = Ends{};
  return cut;
}

AppendOutcome MsgArea::AppendRecord(std::span<const char> stored, const MsgIndexRecord& record, MsgHeader& header) {
  const std::string_view whole(stored.data(), stored.size());
  return AppendWith({&whole, 1}, record, header, {});
}

AppendOutcome MsgArea::Append(std::span<const char> stored, std::string_view indexText, MsgHeader& header,
                              const BeforeHeader& beforeHeader) {
  const std::string_view whole(stored.data(), stored.size());
  return Append({&whole, 1}, indexText, header, beforeHeader);
}

AppendOutcome MsgArea::Append(std::span<const std::string_view> stored, std::string_view indexText,
                              MsgHeader& header, const BeforeHeader& beforeHeader) {
  // The index record depends on the header's names, status and length and
  // on the text, not on where the message goes.
  MsgIndexRecord record{};
  if (index_) {
    MsgHeader h = header;
    MsgIndexBuild(h, record, indexText);
  }
  return AppendWith(stored, record, header, beforeHeader);
}

AppendOutcome MsgArea::AppendWith(std::span<const std::string_view> stored, const MsgIndexRecord& record,
                                  MsgHeader& header, const BeforeHeader& beforeHeader) {
  // Held ends are written behind straight away, unless a file went from its
  // folder or its end moved (a writer that does not lock): then the locks go
  // and the append starts over as any other.
  if (held_) {
    if (HeldEndsInPlace()) return AppendHeld(stored, record, header, beforeHeader);
    ReleaseEnds();
  }
  AppendOutcome outcome;
  const bool indexes = index_.valid();
  // Reserve the three ends before anything is written, so a conflict leaves
  // nothing behind and a failed write can be cut back. A file that went from
  // its folder since it was opened (deleted, or replaced by another file of
  // its name) is found under its lock: the area is opened again (or made)
  // and the reservation starts over, so no message goes into a file nobody
  // will find.
  EndLock textLock, indexLock, dataLock;
  bool orphansLooked = false;
  for (int attempt = 0;; ++attempt) {
    // The ends are known again only once this append is through.
    const Ends expected = ends_;
    ends_ = Ends{};
    // Every file is checked under its lock to be the one of its name: files
    // kept open since an earlier append, and files just opened, may have been
    // replaced by a pack meanwhile (see the header).
    const bool justOpened = fresh_;
    fresh_ = false;
    EndLock::Result textReserved =
        textLock.Reserve(text_.get(), kTextLockLength, PiecesSize(stored), expected.text, &textPath_, hold_);
    EndLock::Result indexReserved = EndLock::Result::Ok;
    EndLock::Result dataReserved = EndLock::Result::Ok;
    if (textReserved == EndLock::Result::Ok && indexes)
      indexReserved = indexLock.Reserve(index_.get(), kIndexLockLength, kMsgIndexRecordSize, expected.index,
                                        &indexPath_, hold_);
    if (textReserved == EndLock::Result::Ok && indexReserved == EndLock::Result::Ok)
      dataReserved = dataLock.Reserve(data_.get(), kDataLockLength, kMsgHeaderSize, expected.data, &dataPath_, hold_);
    const bool unlinked = textReserved == EndLock::Result::Unlinked || indexReserved == EndLock::Result::Unlinked ||
                          dataReserved == EndLock::Result::Unlinked;
    if (unlinked && attempt < kReopenAttempts && !base_.empty()) {
      textLock.Release();
      indexLock.Release();
      dataLock.Release();
      const std::string base = base_;
      if (Open(base, indexes)) continue;
    }
    if (textReserved == EndLock::Result::EndUnknown || indexReserved == EndLock::Result::EndUnknown ||
        dataReserved == EndLock::Result::EndUnknown) {
      outcome.result = AppendResult::EndUnknown;
      outcome.error = errno;
      return outcome;
    }
    if (textReserved != EndLock::Result::Ok || indexReserved != EndLock::Result::Ok) {
      outcome.result = AppendResult::TextOrIndexNotReserved;
      return outcome;
    }
    if (dataReserved != EndLock::Result::Ok) {
      outcome.result =
          dataReserved == EndLock::Result::SeekFailed ? AppendResult::DataSeekFailed : AppendResult::DataLockFailed;
      return outcome;
    }
    // The first append behind files just opened finds what a writer that
    // died in the middle of an append left at their ends (a header cut
    // short, index records behind the last header); they are cut, with the
    // care another writer still at work there needs, and the ends found again.
    if (justOpened && !orphansLooked) {
      const off_t index = indexes ? indexLock.Offset() : -1;
      if (EndsWithoutOrphans(dataLock.Offset(), index) != std::pair{dataLock.Offset(), index}) {
        orphansLooked = true;
        textLock.Release();
        indexLock.Release();
        dataLock.Release();
        CutOrphans(data_.get(), indexes ? index_.get() : -1);
        fresh_ = true;
        continue;
      }
    }
    break;
  }
  if (hold_ && defer_) {
    // The first append of a hold that keeps its bytes: the ends are taken
    // and held, and the message laid out behind them like any other.
    heldFrom_ = Ends{textLock.Offset(), indexes ? indexLock.Offset() : -1, dataLock.Offset()};
    textLock.Keep();
    indexLock.Keep();
    dataLock.Keep();
    held_ = true;
    ends_ = heldFrom_;
    return AppendHeld(stored, record, header, beforeHeader);
  }
  auto fail = [&]() {
    outcome.result = AppendResult::WriteFailed;
    for (EndLock* lock : {&textLock, indexes ? &indexLock : nullptr, &dataLock})
      if (lock)
        if (const int err = lock->CutBack(); err != 0) outcome.cutBackErrors.push_back(err);
    return outcome;
  };

  MsgHeader h = header;
  h.textOffset = static_cast<uint32_t>(textLock.Offset());
  if (!plat::WriteAllAtV(text_.get(), stored, textLock.Offset())) return fail();

  if (indexes && !plat::WriteAllAt(index_.get(), &record, sizeof record, indexLock.Offset())) return fail();

  StampImportDate(h);
  const uint32_t messageNumber = static_cast<uint32_t>(dataLock.Offset() / static_cast<off_t>(kMsgHeaderSize)) + 1;
  if (beforeHeader) beforeHeader(h, messageNumber);
  if (!plat::WriteAllAt(data_.get(), &h, sizeof h, dataLock.Offset())) return fail();
  header = h;
  ends_.text = textLock.Offset() + static_cast<off_t>(PiecesSize(stored));
  ends_.index = indexes ? indexLock.Offset() + static_cast<off_t>(kMsgIndexRecordSize) : -1;
  ends_.data = dataLock.Offset() + static_cast<off_t>(kMsgHeaderSize);
  if (hold_) {
    heldFrom_ = Ends{textLock.Offset(), indexes ? indexLock.Offset() : -1, dataLock.Offset()};
    lastFrom_ = heldFrom_;
    textLock.Keep();
    indexLock.Keep();
    dataLock.Keep();
    held_ = true;
  }
  return outcome;
}

std::optional<uint32_t> LastScannedFind(int dataFd) {
  // A failed look at the file is no answer: a mark passed over would send
  // everything behind an older mark a second time.
  const off_t size = ::lseek(dataFd, 0, SEEK_END);
  if (size < 0) return std::nullopt;
  if (size < static_cast<off_t>(kMsgHeaderSize)) return 0;
  uint32_t n = static_cast<uint32_t>(size / static_cast<off_t>(kMsgHeaderSize)) - 1;
  for (; n != 0; --n) {
    MsgHeader h;
    ssize_t got;
    do {
      got = ::pread(dataFd, &h, sizeof h, static_cast<off_t>(n) * static_cast<off_t>(kMsgHeaderSize));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::nullopt;
    // A record cut short at the end of the file is passed over.
    if (got == static_cast<ssize_t>(sizeof h) && (h.status & kMsgStatusScanned)) break;
  }
  return n;
}

}  // namespace msgbase

namespace msgbase {

AreaRewriteLock::Result AreaRewriteLock::Take(const std::vector<std::string>& paths, uint32_t waitMs,
                                               const std::function<void()>& waiting) {
  Release();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  bool told = false;
  for (const std::string& path : paths) {
    plat::UniqueFd fd(plat::OpenFile(path, O_RDWR));
    if (!fd) {
      if (errno == ENOENT) continue;
      const int err = errno;
      Release();
      errno = err;
      return Result::Error;
    }
    for (;;) {
      const auto now = Clock::now();
      const auto left = now >= deadline ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      const plat::ApiRet rc = plat::LockRange(fd.get(), 0, kLockReach, plat::LockKind::Exclusive, told ? static_cast<uint32_t>(left) : 0);
      if (rc == plat::kNoError) break;
      if (rc != plat::kLockViolation || (told && left == 0)) {
        Release();
        if (rc != plat::kLockViolation) return Result::Error;
        return Result::Busy;
      }
      if (!told && waiting) waiting();
      told = true;
    }
    files_.push_back(std::move(fd));
  }
  return Result::Ok;
}

bool AreaRewriteLock::Add(const std::string& path) {
  plat::UniqueFd fd(plat::OpenFile(path, O_RDWR));
  if (!fd) return false;
  if (plat::LockRange(fd.get(), 0, kLockReach, plat::LockKind::Exclusive, 0) != plat::kNoError) {
    errno = EAGAIN;
    return false;
  }
  files_.push_back(std::move(fd));
  return true;
}

void AreaRewriteLock::Release() {
  // Closing a descriptor lets go of its locks.
  files_.clear();
}

}  // namespace msgbase
