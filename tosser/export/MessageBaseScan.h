// Reading a message area's ".Data" and ".Text" for the exports and the
// rescan while the BBS may append to the same files, and writing back what
// the export changed in a header record.
//
// The BBS appends under byte-range locks and may hold a range for a moment,
// so seeks and reads are retried. A header is rewritten under a lock of its
// 295 bytes, and only after reading it again inside that lock: the export
// changes just the bits and fields it owns (ExportMark), so a change the BBS
// made to the record meanwhile (a reply link, a read mark) survives.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "msgbase/MsgHeader.h"
#include "platform/UniqueFd.h"
#include "tosser/ftn/Address.h"

namespace tosser::config {
struct MsgAreaRecord;
struct TosserConfig;
}  // namespace tosser::config

namespace tosser::exporting {
using msgbase::MsgHeader;

// "<PATH or MSGDIR>/<NAME>": the base of the area's ".Data" and ".Text".
std::string MessageBasePath(const config::TosserConfig& cfg, const config::MsgAreaRecord& area);

// The size of a file (resolved case-blind); -1 when it does not exist.
long long FileSizeOf(const std::string& path);

// A message area's ".Data" and ".Text", opened for reading and writing
// without keeping anyone else out (or for reading only).
struct BaseFiles {
  plat::UniqueFd data, text;
  // 0 opened; 1 ".Data" would not open; 2 ".Text" would not open.
  int Open(const std::string& base, bool writable);
  // Records in ".Data" (its size / 295); -1 when the size cannot be taken.
  long long Records() const;
};

// Reads header record `index` (0-based), retrying `attempts` times
// `pauseMs` apart. False when it could not be read whole.
bool HeaderRead(int dataFd, uint32_t index, MsgHeader& header, int attempts, uint32_t pauseMs);

// What a walk leaves for the next run is its newest marked record: the next
// walk starts one before it. Records that need no export are not marked as
// the walk passes them; the walk remembers the two newest and Flush marks
// them, unless a newer record was marked meanwhile, so the newest mark and
// the record below it come out as if every record had been marked.
class DeferredMarks {
 public:
  explicit DeferredMarks(int dataFd) : fd_(dataFd) {}
  // Record `index` needed no export: its mark may wait.
  void Passed(uint32_t index);
  // Record `index` was just marked by the walk itself.
  void Marked(uint32_t index);
  // Marks what waits. The indexes whose mark could not be written.
  std::vector<uint32_t> Flush();

 private:
  int fd_;
  std::optional<uint32_t> newest_, below_, marked_;
};

enum class WalkStep { Send, Skip, Failed };

// Header records read in runs for a walk forward through ".Data": one read
// brings up to kRun records; a run that cannot be read whole falls back to
// HeaderRead of the one record asked for (with its retries). A record is as
// it was when its run was read: act on one only after HeaderRead of it.
class HeaderRuns {
 public:
  static constexpr uint32_t kRun = 256;
  HeaderRuns(int dataFd, int attempts, uint32_t pauseMs) : fd_(dataFd), attempts_(attempts), pauseMs_(pauseMs) {}
  // Record `index`, reading no record at or past `end`. False when it could
  // not be read whole.
  bool Get(uint32_t index, uint32_t end, MsgHeader& header);
  // The walk's look at record `index` for messages of `kind` (a status
  // bit): Skip a marked record, or one that needs no export (left to
  // `deferred`); Send one to send, `header` read again on its own, as it is
  // now; Failed when it could not be read.
  WalkStep Next(uint32_t index, uint32_t end, uint16_t kind, DeferredMarks& deferred, MsgHeader& header);

 private:
  int fd_, attempts_;
  uint32_t pauseMs_;
  std::vector<MsgHeader> run_;
  uint32_t first_ = 0;
};

// The index of the newest header record with the export scan's mark
// (kMsgStatusScanned), searching back from the last in runs; 0 when none of
// the records from 1 on has it (record 0 is never looked at). A record cut
// short at the end is passed over; one that cannot be read gives nothing
// (errno says why): the area waits for the next run, since a scan from an
// older mark would send its messages a second time.
[[nodiscard]] std::optional<uint32_t> LastScannedRecord(int dataFd);

enum class TextRead {
  Ok,
  ReadFailed,   // the bytes could not be read (a lock held too long)
  Unusable,     // empty, beyond the end of ".Text", longer than the limit, or not expandable
};

// The message's text as the BBS stored it, expanded when compressed, up to
// its first NUL. The text length is bounded by what ".Text" holds behind
// the offset and by `limit` (bytes; 0: no limit), so a damaged header never
// makes a huge allocation.
TextRead MessageTextRead(int textFd, const MsgHeader& header, uint32_t limit, int attempts, uint32_t pauseMs,
                         std::string& text);

// What the export changes in a header record: bits set and cleared in the
// attribute and status words, and optionally the subject and the
// destination address.
struct ExportMark {
  uint16_t attrSet = 0, attrClear = 0, statusSet = 0;
  std::optional<std::string> subject;
  std::optional<MsgHeader> destFrom;  // take destZone..destPoint from here
};

// Applies the changes to record `index`: under a lock of its 295 bytes the
// record is read again, changed and written. 0, or -1 when the lock, the
// read or the write failed (the record is then as it was).
int ExportMarkWrite(int dataFd, uint32_t index, const ExportMark& mark);

// The header's 20-byte date as the exports write it: NULs among its first 19
// bytes made 'Q', the 20th byte NUL.
void ExportDateFix(MsgHeader& header);

// The MSGID key of a text that begins with the MSGID kludge: TextCrc32 of
// the upper-cased address and the hexadecimal serial (a serial beyond 32
// bits counts 0). Both 0 when the text does not begin with it.
void MsgIdKey(std::string_view text, uint32_t& crc, uint32_t& serial);

}  // namespace tosser::exporting
