/*
 * Marks the messages of one board as deleted (purging by age, trimming, killing junk) or clears
 * their tag bits, rewriting the headers in place in the board's .Data file. Headers go through in
 * blocks of 1024, and each block is locked, read, changed and written back before the next one.
 * When a deleting pass selected any message not marked KEEP, the board is then packed with
 * MessageBasePack. A failure at any step stops the marking and skips the pack. Day counts for ages
 * and case-blind matching for the junk criteria are worked out by the helpers.
 */
#include "msgmaint/MarkPasses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "msgbase/MsgArea.h"
#include "msgmaint/BoardFiles.h"
#include "platform/FileLock.h"
#include "platform/FdIo.h"
#include "platform/TextCase.h"
#include "platform/UniqueFd.h"

namespace msgbase {}
using namespace msgbase;

namespace msgmaint {
namespace {

template <size_t N>
std::string_view Field(const char (&f)[N]) {
  // strnlen stops at N, so a field that fills its whole array without a NUL gives all N bytes.
  return std::string_view(f, strnlen(f, N));
}

}  // namespace

// Counts 365 days for each year after 1987, with no leap days, then adds the full months before
// d.month and the day. For example, 1990-03-05 gives 3·365 + 31 + 28 + 5 = 1159. A month above 12
// adds all twelve months.
int32_t CalendarDays(const Date& d) {
  static const int kMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int32_t days = d.year > 1987 ? 365 * (d.year - 1987) : 0;
  for (int m = 1; m < d.month && m <= 12; ++m) days += kMonth[m - 1];
  return days + d.day;
}

// The result is negative when importDate lies after today.
int32_t MessageAgeDays(const Date& importDate, const Date& today) { return CalendarDays(today) - CalendarDays(importDate); }

Date ImportDateOf(const MsgHeader& h) {
  const MsgDate d = MsgImportDate(h);
  return Date{d.year, d.month, d.day};
}

Date Today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0.
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::string_view::size_type SubstringFindNoCase(std::string_view text, std::string_view pattern) {
  // Each start offset is tried in turn, comparing a window the length of the pattern case-blind;
  // the first matching offset is returned.
  if (pattern.size() > text.size()) return std::string_view::npos;
  for (size_t i = 0; i + pattern.size() <= text.size(); ++i)
    if (plat::SameTextNoCase(text.substr(i, pattern.size()), pattern)) return i;
  return std::string_view::npos;
}

bool IsJunk(const MsgHeader& h, const JunkCriteria& j) {
  // Each non-empty criterion counts as one match or one mismatch. With `any` a single match is
  // enough; otherwise every given criterion must match. For example, with `from` matching and
  // `subject` not, `any` gives true and the default gives false.
  int match = 0, mismatch = 0;
  auto count = [&](bool m) { m ? ++match : ++mismatch; };
  if (!j.from.empty()) count(plat::SameTextNoCase(Field(h.from), j.from));
  if (!j.to.empty()) count(plat::SameTextNoCase(Field(h.to), j.to));
  if (!j.subject.empty())
    count(j.partialSubject ? SubstringFindNoCase(Field(h.subject), j.subject) != std::string_view::npos
                           : plat::SameTextNoCase(Field(h.subject), j.subject));
  if (match + mismatch == 0) return false;  // no criteria: nothing is junk
  return j.any ? match > 0 : mismatch == 0;
}

MarkReport MarkPassRun(const std::string& dir, const std::string& name, int32_t board, const MarkRequest& q,
                       const PackOptions& packOptions, const PackStreams& s) {
  MarkReport r;
  const unsigned ub = static_cast<unsigned>(board);
  const std::string data = BoardFile(dir, name, ".Data");
  struct stat st {};
  // Only a missing file counts as an empty board; any other stat error falls through to open,
  // which reports it.
  if (::stat(data.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      std::fprintf(s.out, "\r\033[KNo messages in board #%u.\n", ub);
      return r;
    }
  }
  // A ".Data" that is there and cannot be opened is a board left undone.
  plat::UniqueFd fd(::open(data.c_str(), O_RDWR | O_CLOEXEC));
  // The size is taken again from the open descriptor, so the record count fits the file being
  // changed.
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    std::fprintf(s.err, "\n\033[0;1;31m **Unable to open message base '%s': %s; board #%u left as it was.\033[0;2;37m\n",
                 data.c_str(), std::strerror(errno), ub);
    r.failed = true;
    return r;
  }
  const uint32_t records = static_cast<uint32_t>(MsgRecordCount(static_cast<uint64_t>(st.st_size)));
  r.found = true;
  // Trim visits only the records before the last q.count. When q.count covers every record there
  // is nothing to mark, and the board is left as it is.
  if (q.pass == MarkPass::Trim && q.count >= records) {
    std::fprintf(s.out, "\r\033[K%u message(s) in board #%u...trimming unnecessary.\n", records, ub);
    return r;
  }
  static const char* const kTitle[] = {"Purging...", "Trimming...", "Killing junk...", "Untagging..."};
  std::fprintf(s.out, "\r\033[K%s", kTitle[static_cast<int>(q.pass)]);
  // For example, 1500 records with a count of 1000 visit the first 500.
  const uint32_t visit = q.pass == MarkPass::Trim ? records - q.count : records;
  // A zero year in q.today means no date was given, so the local clock is read.
  const Date today = q.today.year ? q.today : Today();

  constexpr uint32_t kBlock = 1024;
  std::vector<MsgHeader> block(kBlock);
  for (uint32_t first = 0; first < visit; first += kBlock) {
    // The last block is shorter: 1500 visited headers make blocks of 1024 and 476.
    const uint32_t count = std::min(kBlock, visit - first);
    const off_t at = static_cast<off_t>(MsgRecordOffset(first));
    // Headers rewritten in place are locked as the BBS locks them (see
    // msgbase/MsgArea.h), from the read to the write back.
    const uint64_t span = MsgRecordOffset(count);
    // A lock not granted within kEndLockTimeoutMs stops the pass as failed.
    if (plat::LockRange(fd.get(), static_cast<uint64_t>(at), span, plat::LockKind::Exclusive,
                        msgbase::kEndLockTimeoutMs) != plat::kNoError) {
      std::fprintf(s.err, "\a: headers of board #%u stayed locked by a writer\n", ub);
      r.failed = true;
      break;
    }
    // The guard unlocks the block on every way out of this iteration, the breaks below included.
    struct Unlock {
      int fd;
      uint64_t at, span;
      ~Unlock() { plat::UnlockRange(fd, at, span); }
    } unlock{fd.get(), static_cast<uint64_t>(at), span};
    const ssize_t n = plat::ReadFullAt(fd.get(), block.data(), count * sizeof(MsgHeader), at);
    // Anything less than the whole block is a failure; a short read has no errno, so it is named
    // as such.
    if (n != static_cast<ssize_t>(count * sizeof(MsgHeader))) {
      std::fprintf(s.err, "\a: '%s': %s\n", data.c_str(), n < 0 ? std::strerror(errno) : "short read");
      r.failed = true;
      break;
    }
    bool dirty = false;
    for (uint32_t k = 0; k < count; ++k) {
      MsgHeader& h = block[k];
      if (q.pass == MarkPass::Untag) {
        // Untag changes only the tag bit and never selects a message for deletion or packing.
        if (h.status & kMsgStatusTagged) {
          MsgStatusClear(h, kMsgStatusTagged);
          dirty = true;
          ++r.marked;
        }
        continue;
      }
      bool selected = false;
      switch (q.pass) {
        case MarkPass::Purge: {
          // A date after today (a wrong clock) is young, never ancient.
          const int32_t age = MessageAgeDays(ImportDateOf(h), today);
          // The age is cut to 16 bits before the comparison, so 70000 days becomes 4464. An age of
          // 0 or below is never selected.
          selected = age > 0 && static_cast<uint32_t>(static_cast<uint16_t>(age)) > q.days;
          break;
        }
        case MarkPass::Trim: selected = true; break;
        case MarkPass::KillJunk: selected = IsJunk(h, q.junk); break;
        case MarkPass::Untag: break;
      }
      if (!selected || (h.status & kMsgStatusKeep)) continue;
      // `changed` is set even for messages that were already deleted, so such a board is still
      // packed; `marked` counts only new marks.
      r.changed = true;
      if (h.status & kMsgStatusDeleted) continue;
      MsgStatusSet(h, kMsgStatusDeleted);
      dirty = true;
      ++r.marked;
      if (q.pass == MarkPass::KillJunk && q.verbose)
        std::fprintf(s.out, "\n Kill: #%u\nFrom: `%.60s'\nTo: `%.60s'\nSubj: `%.70s'", first + k + 1, h.from, h.to, h.subject);
    }
    // Only blocks with a change are written back, at the offset they were read from and while
    // still locked.
    if (dirty && !plat::WriteAllAt(fd.get(), block.data(), count * sizeof(MsgHeader), at)) {
      std::fprintf(s.err, "\a: %s\n", std::strerror(errno));
      r.failed = true;
      break;
    }
  }
  // The flush runs only when marks were made, and Untag skips it.
  if (!r.failed && r.marked && q.pass != MarkPass::Untag && ::fsync(fd.get()) != 0) {
    std::fprintf(s.err, "\a: %s\n", std::strerror(errno));
    r.failed = true;
  }
  fd.reset();
  if (r.failed) {
    // Packing what was marked so far would leave the board as no whole
    // pass leaves it; the marks made stay and the next run redoes the pass.
    std::fprintf(s.err, "\r\033[K **Board #%u: the pass could not mark its messages; not packed.\n", ub);
    return r;
  }
  if (q.pass == MarkPass::Untag) return r;
  // `dontPack` leaves the deletion marks on disk for a later pack.
  if (r.changed) {
    if (!q.dontPack) {
      r.pack = MessageBasePack(dir, name, board, packOptions, s);
      r.packed = r.pack.result == PackResult::Packed;
    }
  } else if (q.pass == MarkPass::Purge) {
    std::fprintf(s.out, "\r\033[KDidn't find any old ones...");
  } else if (q.pass == MarkPass::Trim) {
    std::fprintf(s.out, "\r\033[KMsgs marked KEEP circumvent trimming...");
  }
  return r;
}

}  // namespace msgmaint
