/*
 * Appends imported messages to an area's message base of ".Text", ".Data" and, unless indexes are
 * off, ".Index", keeping one area open at a time in a shared writer. MessageImport picks the area
 * from the echo, the group or the netmail setting, opens it when it differs from the open one,
 * builds the stored text, then locks the end of every file before writing text, index record and
 * header in that order. A failed write cuts each file back to its reserved end. LastScannedFind
 * walks a ".Data" file backwards to the newest header marked scanned.
 */
#include "tosser/MessageBase.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "tosser/AreaLists.h"
#include "tosser/Log.h"
#include "tosser/MsgCompress.h"
#include "tosser/PersonalMail.h"
#include "tosser/RunState.h"
#include "tosser/Status.h"

namespace {

// Lock lengths at the end of each file, as the BBS takes them.
constexpr uint64_t kTextLockLength = 65535;
constexpr uint64_t kIndexLockLength = kMsgIndexRecordSize;
constexpr uint64_t kDataLockLength = kMsgHeaderSize;
constexpr uint32_t kLockTimeoutMs = 10000;
// Open retries pause 32 ms each, so 120 attempts wait about 3.8 s at most.
constexpr int kSeekAttempts = 50;
constexpr int kOpenAttempts = 120;
constexpr uint32_t kOpenRetryMs = 32;

// Descriptors of the open area's files, -1 when closed; area 0 means no area is open.
struct Writer {
  int text = -1, data = -1, index = -1;
  int32_t area = 0;
};

Writer& State() {
  static Writer w;
  return w;
}

MessageImportTotals gTotals;

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Opens an existing file for reading and writing, or creates it when it
// does not exist; an existing file is never truncated, even when another
// process creates it between the two tries.
int OpenOrCreate(const std::string& path) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = plat::OpenFile(path, O_RDWR);
    if (fd >= 0) return fd;
    // The O_EXCL create makes a file that appears between the two tries fail with EEXIST instead
    // of being truncated, and the loop then opens it as existing.
    if (errno == ENOENT) {
      fd = plat::OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0644);
      if (fd >= 0) return fd;
      if (errno == EEXIST) continue;  // created by someone else meanwhile: open it
    }
    // Only a busy file is waited for; any other error ends at once.
    if (errno != EBUSY && errno != ETXTBSY) return -1;
    plat::SleepMs(kOpenRetryMs);
  }
  return -1;
}

bool WriteAll(int fd, const char* data, size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero-byte write would otherwise loop forever.
    if (n == 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// A locked range at the end of one file, let go when it goes out of scope.
class EndLock {
 public:
  EndLock() = default;
  EndLock(const EndLock&) = delete;
  EndLock& operator=(const EndLock&) = delete;
  ~EndLock() { Release(); }

  enum class Result { Ok, SeekFailed, LockFailed };

  // Finds the end, locks at least `partLength` and more than `bytes` there,
  // and makes sure the end did not move meanwhile (another writer appended);
  // when it moved, starts again at the new end.
  Result Reserve(int fd, uint64_t partLength, uint64_t bytes) {
    Release();
    // A text of 100 bytes locks 65535 bytes; an index or header record locks its own size plus
    // one, so the lock always reaches past the bytes written.
    const uint64_t length = std::max(partLength, bytes + 1);
    for (;;) {
      off_t end = -1;
      for (int attempt = 0; attempt < kSeekAttempts && (end = ::lseek(fd, 0, SEEK_END)) < 0; ++attempt)
        std::this_thread::yield();
      if (end < 0) return Result::SeekFailed;
      if (plat::LockRange(fd, static_cast<uint64_t>(end), length, plat::LockKind::Exclusive, kLockTimeoutMs) !=
          plat::kNoError)
        return Result::LockFailed;
      // The end is checked again under the lock because another writer may have appended between
      // the seek and the lock; the unlock below then retries at the new end.
      if (::lseek(fd, 0, SEEK_END) == end) {
        fd_ = fd;
        offset_ = end;
        length_ = length;
        return Result::Ok;
      }
      plat::UnlockRange(fd, static_cast<uint64_t>(end), length);
    }
  }
  off_t Offset() const { return offset_; }
  // Cuts the file back to where the reserved end was (the lock is still held,
  // so nobody has appended behind it).
  void CutBack() {
    // The lock is still held, so the cut removes only what this writer appended.
    if (fd_ >= 0 && ::ftruncate(fd_, offset_) != 0) {
      LogWrite("Couldn't cut a message base file back after a failed write (errno %d)", errno);
    }
  }
  void Release() {
    if (fd_ >= 0) plat::UnlockRange(fd_, static_cast<uint64_t>(offset_), length_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  off_t offset_ = 0;
  uint64_t length_ = 0;
};

// True when nothing but kludge lines stands in the text.
bool OnlyKludges(std::string_view text) {
  // Skips whole lines starting with \001; "\001MSGID: x\rHello" stops at 'H' and gives false,
  // while an empty text gives true.
  size_t p = 0;
  while (p < text.size() && text[p] == '\001') {
    const size_t cr = text.find('\r', p);
    p = cr == std::string_view::npos ? text.size() : cr + 1;
  }
  return p >= text.size();
}

void StampImportDate(MsgHeader& header) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // The year is kept in one byte as an offset from the base year in the expression; the month runs
  // 1..12.
  header.importYear = static_cast<uint8_t>(local.tm_year + 1900 - 1989);
  header.importMonth = static_cast<uint8_t>(local.tm_mon + 1);
  header.importDay = static_cast<uint8_t>(local.tm_mday);
  header.importZero = 0;
}

void ShowImport(const EchoArea* echo, const GroupArea* group, uint32_t count) {
  const bool vio = TosserRunState().mode == RunMode::Vio;
  if (group) {
    // Counters are shown one higher because the import is not counted yet.
    const uint32_t n = group->counters[kGroupCounterImported] + 1;
    if (!vio) {
      StatusShow(kStatusArea, "Group \"%s\"  #%u (%u)", group->id.c_str(), count, n);
    } else if (Cfg().verbose != 0) {
      std::printf("Group \"%s\"  #%u (%u)   \r", SafeText(group->id).c_str(), count, n);
      std::fflush(stdout);
    }
  } else if (!vio) {
    if (echo)
      StatusShow(kStatusArea, "Echo \"%s\"  #%u (%u)   ", echo->tag.c_str(), count, echo->tossed + 1);
    else
      StatusShow(kStatusArea, "Netmail  #%u (%u)   ", count, gTotals.netmailImported + 1);
  }
}

}  // namespace

MessageImportTotals& MessageImportCounts() { return gTotals; }

int32_t MsgAreaCurrent() { return State().area; }

void MsgAreaClose() {
  Writer& w = State();
  CloseFd(w.text);
  CloseFd(w.data);
  CloseFd(w.index);
  w.area = 0;
}

int MsgAreaOpen(int32_t areaNumber) {
  // Any open area is closed first, so a failed open leaves no area open.
  MsgAreaClose();
  const MsgAreaRecord* area = MsgAreaByNumber(areaNumber);
  if (!area) {
    LogVerbose(2, "Area %d not found!\n", static_cast<int>(areaNumber));
    return 1;
  }
  const TosserConfig& cfg = Cfg();
  const std::string base =
      plat::JoinPath(plat::NormalizePath(area->path.empty() ? cfg.msgDir : area->path), area->name);
  const bool indexes = !(cfg.options & kOptNoIndexes);
  Writer& w = State();
  w.text = OpenOrCreate(base + ".Text");
  if (w.text >= 0) w.data = OpenOrCreate(base + ".Data");
  if (w.data >= 0 && indexes) w.index = OpenOrCreate(base + ".Index");
  // Either all needed files open or none stay open.
  if (w.text < 0 || w.data < 0 || (indexes && w.index < 0)) {
    MsgAreaClose();
    LogWrite("Can't open message base file(s)");
    return -1;
  }
  w.area = areaNumber;
  return 0;
}

int MessageImport(std::string_view text, MsgHeader& header, const EchoArea* echo, const GroupArea* group,
                  uint32_t count, const MsgTextBlocks& blocks) {
  // Text past the first NUL is ignored.
  text = text.substr(0, text.find('\0'));
  if (OnlyKludges(text)) return -1;

  const TosserConfig& cfg = Cfg();
  int32_t areaNumber;
  uint16_t kind;
  if (echo) {
    areaNumber = echo->areaNumber;
    kind = kMsgStatusEchomail;
  } else if (group) {
    areaNumber = group->areaNumber;
    kind = kMsgStatusEchomail;
  } else {
    areaNumber = cfg.netArea;
    kind = kMsgStatusNetmail;
  }
  // Area 0 marks a pass-through echo or no netmail area: the message is counted but not stored.
  if (areaNumber == 0) {
    ++gTotals.passThrough;
    return -1;
  }
  if (MsgAreaCurrent() != areaNumber && MsgAreaOpen(areaNumber) != 0) return -1;
  Writer& w = State();
  const bool indexes = w.index >= 0;

  // The bytes of ".Text": the stored form of a compressed text, or the text
  // with the kept blocks; two NULs behind either.
  MsgHeader h = header;
  h.status = static_cast<uint16_t>(h.status | kind);
  std::vector<char> stored;
  std::string_view indexText = text;
  const bool keepBlocks = (cfg.options & (kOptKeepPath | kOptKeepSeenBys)) != 0;
  // Compression is tried only when blocks are not kept, since the kept blocks would have to go
  // into the stored text.
  if (cfg.packSize > 0 && h.textLength > static_cast<uint32_t>(cfg.packSize) && !keepBlocks) {
    const size_t half = cfg.maxMsgSize / 2;
    const bool cut = text.size() > half;
    // With maxMsgSize 8000, a 5000-byte text is cut to 3999 bytes.
    if (cut) text = text.substr(0, half - 1);
    stored = MsgTextCompress(text, h);
    if (!stored.empty()) {
      h.status = static_cast<uint16_t>(h.status | kMsgStatusCompressed);
      indexText = std::string_view(stored.data(), stored.size());
    } else {
      // Kept plain: a cut text keeps the NUL at the cut inside its length.
      stored.assign(text.begin(), text.end());
      if (cut) stored.push_back('\0');
      h.textLength = static_cast<uint32_t>(stored.size());
    }
  } else {
    if ((cfg.options & kOptKeepPath) && !blocks.spth.empty()) {
      stored.insert(stored.end(), blocks.spth.begin(), blocks.spth.end());
      stored.push_back('\r');
    }
    stored.insert(stored.end(), text.begin(), text.end());
    if ((cfg.options & kOptKeepSeenBys) && !blocks.seenBy.empty()) {
      stored.push_back('\r');
      stored.insert(stored.end(), blocks.seenBy.begin(), blocks.seenBy.end());
    }
    if ((cfg.options & kOptKeepPath) && !blocks.path.empty()) {
      stored.push_back('\r');
      stored.insert(stored.end(), blocks.path.begin(), blocks.path.end());
    }
    // The length counts one of the two NULs appended below.
    h.textLength = static_cast<uint32_t>(stored.size() + 1);
  }
  // Two NULs end the stored bytes in every branch.
  stored.push_back('\0');
  stored.push_back('\0');

  // Reserve the three ends before anything is written, so a conflict leaves
  // nothing behind and a failed write can be cut back.
  EndLock textLock, indexLock, dataLock;
  // Text and index ends are reserved before the header's, and the EndLock destructors release any
  // lock taken on each return.
  if (textLock.Reserve(w.text, kTextLockLength, stored.size()) != EndLock::Result::Ok ||
      (indexes && indexLock.Reserve(w.index, kIndexLockLength, kMsgIndexRecordSize) != EndLock::Result::Ok)) {
    LogVerbose(1, "Locking conflict; can't import msg");
    return -1;
  }
  // The data end is reserved separately so that a seek failure is not logged as a locking
  // conflict.
  const EndLock::Result dataReserved = dataLock.Reserve(w.data, kDataLockLength, kMsgHeaderSize);
  if (dataReserved != EndLock::Result::Ok) {
    if (dataReserved == EndLock::Result::LockFailed) LogVerbose(1, "Locking conflict; can't import msg");
    return -1;
  }
  auto fail = [&]() {
    LogWrite("Couldn't write to the message base of area %d; message not imported", static_cast<int>(areaNumber));
    textLock.CutBack();
    if (indexes) indexLock.CutBack();
    dataLock.CutBack();
    return -1;
  };

  // The header records where its text begins, the reserved end of ".Text".
  h.textOffset = static_cast<uint32_t>(textLock.Offset());
  if (!WriteAll(w.text, stored.data(), stored.size(), textLock.Offset())) return fail();

  if (indexes) {
    MsgIndexRecord record{};
    // The index is built from the compressed bytes or the plain text without the kept blocks, and
    // before the import date is stamped.
    MsgIndexBuild(h, record, indexText);
    if (!WriteAll(w.index, reinterpret_cast<const char*>(&record), sizeof record, indexLock.Offset()))
      return fail();
  }

  StampImportDate(h);
  ShowImport(echo, group, count);
  if (group) {
    h.status = static_cast<uint16_t>(h.status & ~0x0441u);
    h.attribute = static_cast<uint16_t>((h.attribute & 0xFF31u) | kMsgAttrLocal);
  } else {
    h.attribute = static_cast<uint16_t>((h.attribute | kMsgAttrImported) & ~kMsgAttrLocal);
  }

  // The header's record number from 1: an end at 3 headers gives message 4.
  const uint32_t messageNumber = static_cast<uint32_t>(dataLock.Offset() / static_cast<off_t>(kMsgHeaderSize)) + 1;
  // The personal-mail result is ignored, so a failure there never stops the import.
  PersonalMailNotice(h, messageNumber, areaNumber);
  if (!WriteAll(w.data, reinterpret_cast<const char*>(&h), sizeof h, dataLock.Offset())) return fail();

  // The caller gets the header as stored.
  header = h;
  if (!echo && !group) ++gTotals.netmailImported;
  return 0;
}

uint32_t LastScannedFind(int dataFd) {
  off_t size = -1;
  for (int attempt = 0; attempt < kSeekAttempts && (size = ::lseek(dataFd, 0, SEEK_END)) < 0; ++attempt)
    plat::SleepMs(100);
  // A file shorter than one header gives 0.
  if (size < static_cast<off_t>(kMsgHeaderSize)) return 0;
  // n starts at the last record; records down to 1 are checked, record 0 never, and 0 comes back
  // when none is marked.
  uint32_t n = static_cast<uint32_t>(size / static_cast<off_t>(kMsgHeaderSize)) - 1;
  for (; n != 0; --n) {
    MsgHeader h;
    ssize_t got = -1;
    for (int attempt = 0; attempt < kSeekAttempts; ++attempt) {
      got = ::pread(dataFd, &h, sizeof h, static_cast<off_t>(n) * static_cast<off_t>(kMsgHeaderSize));
      // Only interrupted, would-block and I/O errors are retried, 100 ms apart.
      if (got >= 0 || (errno != EINTR && errno != EAGAIN && errno != EIO)) break;
      plat::SleepMs(100);
    }
    // A record that cannot be reached (a short file) is passed over.
    if (got == static_cast<ssize_t>(sizeof h) && (h.status & kMsgStatusScanned)) break;
  }
  return n;
}
