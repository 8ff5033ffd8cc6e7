/*
 * Reads a message area's header and text files while the BBS may be writing them, and writes the
 * export's changes back into header records. Reads are retried while a range is held. HeaderRuns
 * serves a forward walk from cached runs of records, but rereads a record alone before it is acted
 * on. LastScannedRecord searches backwards for the newest scan mark, which tells the next walk
 * where to begin. ExportMarkWrite rereads and rewrites one record under an exclusive range lock.
 * DeferredMarks holds back the marks of records that needed no export until Flush. MessageTextRead
 * and MsgIdKey turn a record's text into what the exports send and key.
 */
#include "tosser/export/MessageBaseScan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "msgbase/MsgArea.h"
#include "msgbase/MsgCompress.h"
#include "platform/Clock.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/FtnText.h"
#include "platform/Path.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/Config.h"
#include "tosser/ftn/HeaderAddress.h"

namespace tosser::exporting {
using namespace msgbase;

namespace {

// How long ExportMarkWrite waits for the exclusive lock on one record.
constexpr uint32_t kHeaderLockMs = 10000;
// The search for the newest mark retries a held record as the message base does.
constexpr int kFindAttempts = 50;
constexpr uint32_t kFindPauseMs = 100;

enum class ReadAt { Whole, Short, Failed };

// Reads exactly len bytes at offset, retrying while the range is held. A
// failing disk (EIO) is no held range: trying again only stalls the run.
ReadAt ReadAtRetrying(int fd, void* out, size_t len, off_t offset, int attempts, uint32_t pauseMs) {
  // Only a held range (EAGAIN, EACCES) or an interrupt is retried; 50 attempts 100 ms apart pause
  // at most 49 times, about 4.9 seconds.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const ssize_t got = plat::ReadFullAt(fd, out, len, offset);
    if (got == static_cast<ssize_t>(len)) return ReadAt::Whole;
    // A short count means end of file, which no later attempt changes.
    if (got >= 0) return ReadAt::Short;  // the file is shorter: no retry helps
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) return ReadAt::Failed;
    if (attempt + 1 < attempts) plat::SleepMs(pauseMs);
  }
  return ReadAt::Failed;
}

bool ReadRetrying(int fd, void* out, size_t len, off_t offset, int attempts, uint32_t pauseMs) {
  return ReadAtRetrying(fd, out, len, offset, attempts, pauseMs) == ReadAt::Whole;
}

// Reads hex digits up to the first other character: "1a2b" gives 6699, "1a2bz" too, and "z1" gives
// 0.
uint32_t HexSerial(std::string_view s) {
  uint64_t value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      break;
    value = value * 16 + static_cast<uint64_t>(d);
    // More than eight significant digits go past 32 bits, and the serial then counts 0.
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::string MessageBasePath(const config::TosserConfig& cfg, const config::MsgAreaRecord& area) {
  // An area with an empty path uses the configured message folder.
  return plat::JoinPath(plat::NormalizePath(area.path.empty() ? cfg.msgDir : area.path), area.name);
}

long long FileSizeOf(const std::string& path) {
  const auto resolved = plat::ResolveExisting(path);
  struct stat st;
  // -1 for a missing or non-regular file; an empty file gives 0, which the callers skip too.
  if (!resolved || ::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long long>(st.st_size);
}

int BaseFiles::Open(const std::string& base, bool writable) {
  const int mode = writable ? O_RDWR : O_RDONLY;
  data.reset(plat::OpenFile(base + ".Data", mode));
  if (!data) return 1;
  text.reset(plat::OpenFile(base + ".Text", mode));
  // The data file is closed again, so both files are open or neither is.
  if (!text) {
    data.reset();
    return 2;
  }
  return 0;
}

long long BaseFiles::Records() const {
  struct stat st;
  if (!data || ::fstat(data.get(), &st) != 0) return -1;
  return static_cast<long long>(MsgRecordCount(static_cast<uint64_t>(st.st_size)));
}

bool HeaderRead(int dataFd, uint32_t index, MsgHeader& header, int attempts, uint32_t pauseMs) {
  // Cleared first, so a failed read never leaves bytes of an earlier record in the header.
  std::memset(&header, 0, sizeof header);
  return ReadRetrying(dataFd, &header, sizeof header, static_cast<off_t>(MsgRecordOffset(index)),
                      attempts, pauseMs);
}

bool HeaderRuns::Get(uint32_t index, uint32_t end, MsgHeader& header) {
  // A record inside the cached run is answered without reading the file again.
  if (index >= first_ && index - first_ < run_.size()) {
    header = run_[index - first_];
    return true;
  }
  run_.clear();
  if (index < end) {
    // The run stops at end: index 300 with end 400 asks for 100 records, not 256.
    const uint32_t want = std::min<uint32_t>(kRun, end - index);
    run_.resize(want);
    const ssize_t got = plat::ReadFullAt(fd_, run_.data(), want * sizeof(MsgHeader),
                                         static_cast<off_t>(MsgRecordOffset(index)));
    // Only whole records are kept from a partial read; a failed read leaves the run empty.
    run_.resize(got > 0 ? static_cast<size_t>(got) / sizeof(MsgHeader) : 0);
    first_ = index;
    if (!run_.empty()) {
      header = run_.front();
      return true;
    }
  }
  // Reached when index is at or past end or nothing of the run could be read; the single read has
  // the retries.
  return HeaderRead(fd_, index, header, attempts_, pauseMs_);
}

WalkStep HeaderRuns::Next(uint32_t index, uint32_t end, uint16_t kind, DeferredMarks& deferred, MsgHeader& header) {
  if (!Get(index, end, header)) return WalkStep::Failed;
  // The cached copy may be stale, but the check is repeated on a fresh read before any send.
  if (header.status & kMsgStatusScanned) return WalkStep::Skip;
  if (!MsgLocalToSend(header, kind)) {
    deferred.Passed(index);
    return WalkStep::Skip;
  }
  // Reread alone, since another process may have marked or changed the record after the run was
  // read.
  if (!HeaderRead(fd_, index, header, attempts_, pauseMs_)) return WalkStep::Failed;
  return (header.status & kMsgStatusScanned) ? WalkStep::Skip : WalkStep::Send;
}

std::optional<uint32_t> LastScannedRecord(int dataFd) {
  struct stat st;
  if (::fstat(dataFd, &st) != 0) return msgbase::LastScannedFind(dataFd);
  const uint64_t records = MsgRecordCount(static_cast<uint64_t>(st.st_size));
  // With fewer than two records only record 0 exists, and record 0 is never searched.
  if (records < 2) return 0;
  std::vector<MsgHeader> run(HeaderRuns::kRun);
  uint32_t end = static_cast<uint32_t>(records);  // records [1, end) are left to look at
  while (end > 1) {
    // Runs go backwards: with 600 records they are [344, 600), [88, 344) and [1, 88).
    const uint32_t first = end > HeaderRuns::kRun ? std::max<uint32_t>(1, end - HeaderRuns::kRun) : 1;
    const size_t count = end - first;
    const ssize_t got = plat::ReadFullAt(dataFd, run.data(), count * sizeof(MsgHeader),
                                         static_cast<off_t>(MsgRecordOffset(first)));
    if (got != static_cast<ssize_t>(count * sizeof(MsgHeader))) {
      // A range held by the BBS or a file cut short: each record of the run
      // is looked at alone, with the retries; one that cannot be read at
      // all leaves the mark unknown.
      for (uint32_t n = end - 1; n >= first; --n) {
        MsgHeader h;
        switch (ReadAtRetrying(dataFd, &h, sizeof h, static_cast<off_t>(MsgRecordOffset(n)), kFindAttempts,
                               kFindPauseMs)) {
          case ReadAt::Whole:
            if (h.status & kMsgStatusScanned) return n;
            break;
          case ReadAt::Short:
            break;
          case ReadAt::Failed:
            return std::nullopt;
        }
      }
    } else {
      for (size_t i = count; i-- > 0;)
        if (run[i].status & kMsgStatusScanned) return first + static_cast<uint32_t>(i);
    }
    end = first;
  }
  return 0;
}

void DeferredMarks::Passed(uint32_t index) {
  // The two newest passed records are kept: passing 5 and then 6 leaves newest_ 6 and below_ 5.
  below_ = newest_;
  newest_ = index;
}

void DeferredMarks::Marked(uint32_t index) { marked_ = index; }

std::vector<uint32_t> DeferredMarks::Flush() {
  std::vector<uint32_t> failed;
  uint32_t top = 0;
  // top is the newest record the walk passed or marked; marked_ is kept across Flush.
  for (const auto& i : {newest_, marked_})
    if (i) top = std::max(top, *i);
  ExportMark mark;
  mark.statusSet = kMsgStatusScanned;
  // Only records at most one below top are written: passed 5 and 6 with nothing marked writes
  // both, and a later marked 7 writes only 6.
  for (const auto& i : {below_, newest_})
    if (i && *i + 1 >= top && ExportMarkWrite(fd_, *i, mark) != 0) failed.push_back(*i);
  newest_.reset();
  below_.reset();
  return failed;
}

TextRead MessageTextRead(int textFd, const MsgHeader& header, uint32_t limit, int attempts, uint32_t pauseMs,
                         std::string& text) {
  text.clear();
  struct stat st;
  if (::fstat(textFd, &st) != 0) return TextRead::ReadFailed;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Offset and length must fit inside the text file's current size, so a damaged header never
  // makes a huge allocation.
  if (!MsgTextReadable(header, size)) return TextRead::Unusable;
  const uint64_t length = header.textLength;
  if (limit != 0 && length > limit) return TextRead::Unusable;
  std::vector<char> stored(length);
  if (!ReadRetrying(textFd, stored.data(), stored.size(), static_cast<off_t>(header.textOffset), attempts, pauseMs))
    return TextRead::ReadFailed;
  if (header.status & kMsgStatusCompressed) {
    const std::vector<char> plain = MsgTextUncompress(stored);
    // An empty expansion counts as a failed expansion.
    if (plain.empty()) return TextRead::Unusable;
    if (limit != 0 && plain.size() > limit) return TextRead::Unusable;
    text = plat::UpToNul(std::string_view(plain.data(), plain.size()));
  } else {
    text = plat::UpToNul(std::string_view(stored.data(), stored.size()));
  }
  // A text that begins with NUL is treated as empty and is unusable.
  if (text.empty()) return TextRead::Unusable;
  return TextRead::Ok;
}

int ExportMarkWrite(int dataFd, uint32_t index, const ExportMark& mark) {
  const off_t offset = static_cast<off_t>(MsgRecordOffset(index));
  // Exclusive, so nobody rewrites the record between our read and write.
  if (plat::LockRange(dataFd, static_cast<uint64_t>(offset), kMsgHeaderSize, plat::LockKind::Exclusive,
                      kHeaderLockMs) != plat::kNoError)
    return -1;
  int rc = -1;
  MsgHeader h;
  if (plat::ReadFullAt(dataFd, &h, sizeof h, offset) == static_cast<ssize_t>(sizeof h)) {
    // Clearing comes before setting, so a bit named in both ends up set.
    MsgAttributeClear(h, mark.attrClear);
    MsgAttributeSet(h, mark.attrSet);
    MsgStatusSet(h, mark.statusSet);
    if (mark.subject) plat::SlotCopy(h.subject, *mark.subject);
    // Only the address fields are taken from destFrom: they are read into an FtnAddress and
    // written into the reread record.
    if (mark.destFrom) {
      ftn::FtnAddress dest;
      ftn::DestOfHeader(dest, *mark.destFrom);
      ftn::HeaderDest(h, dest);
    }
    if (plat::WriteAllAt(dataFd, &h, sizeof h, offset)) rc = 0;
  }
  plat::UnlockRange(dataFd, static_cast<uint64_t>(offset), kMsgHeaderSize);
  return rc;
}

void ExportDateFix(MsgHeader& header) {
  // Every byte but the last is checked, and the last is always NUL.
  for (size_t i = 0; i + 1 < sizeof header.date; ++i)
    if (header.date[i] == '\0') header.date[i] = 'Q';
  header.date[sizeof header.date - 1] = '\0';
}

void MsgIdKey(std::string_view text, uint32_t& crc, uint32_t& serial) {
  crc = serial = 0;
  constexpr std::string_view kPrefix = "\001MSGID: ";
  if (text.substr(0, kPrefix.size()) != kPrefix) return;
  // At most 89 bytes after the prefix are looked at, cut at the first CR.
  std::string_view value = text.substr(kPrefix.size(), 89);
  value = value.substr(0, value.find('\r'));
  while (!value.empty() && plat::IsBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && plat::IsBlank(value.back())) value.remove_suffix(1);
  // "\001MSGID: 2:5047/13 1a2b\r" gives the CRC of "2:5047/13" and serial 6699; a value with no
  // blank or tab leaves both 0.
  const size_t blank = value.find_first_of(" \t");
  if (blank == std::string_view::npos) return;
  std::string_view rest = value.substr(blank + 1);
  while (!rest.empty() && plat::IsBlank(rest.front())) rest.remove_prefix(1);
  crc = TextCrc32(value.substr(0, blank), false);
  serial = HexSerial(rest);
}

}  // namespace tosser::exporting
