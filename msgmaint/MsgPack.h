// Packing one board's message base: the messages that are to go (deleted,
// in received mode the received ones, damaged header records) leave, texts
// may be compressed or expanded on the way, removed messages may be
// appended to the board's archive, the index is rebuilt and the board's
// last-read file renumbered.
//
// The live files are never touched until the new ones are complete: the new
// ".Data", ".Text" and ".Index" are written as "<file>.New" and flushed to
// disk, the old files are kept as ".Data.Backup" and ".Text.Backup", a
// journal "<name>.Packing" is written with the old-to-new numbering, the
// new files take the old ones' names (".Data" leaves first and comes back
// last, so the headers of one base are never seen with the texts of the
// other), the last-read file is renumbered and the journal removed. A pack
// killed anywhere after the journal is written is finished by the next run
// (PackRecover); one killed before leaves the old base as it was.
//
// The pack holds the board against the BBS's writers from before it reads
// the files until the journal is gone (the rule in msgbase/MsgArea.h):
// they wait meanwhile, and what they append afterwards goes into the new
// base.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/MsgHeader.h"

namespace msgmaint {

// Boards above this keep their last-read files as they are.
inline constexpr int32_t kLastReadBoardLimit = 1024;
// How long a pack waits for a writer to let go of the board (milliseconds):
// as long as a writer waits for the pack.
inline constexpr uint32_t kPackLockWaitMs = 10000;
// Texts longer than this are damaged (unless the record has the keep bit).
inline constexpr uint32_t kMaxTextLength = 131072;

struct PackOptions {
  bool received = false;       // R: pack out received messages
  bool privateOnly = false;    // R PRIVATE: only received private ones
  bool archive = false;        // E: append removed messages to "Archive.<board>"
  bool deleteBackups = false;  // B
  bool noVerify = false;       // V
  bool noIndex = false;        // X: write no ".Index"
  bool presize = false;        // Z: give the new files their final size at once
  bool uncompress = false;     // U
  uint16_t compressThreshold = 0;  // C<n>: 0 = no compression
};

enum class PackResult {
  Packed,            // the new base stands (possibly deleted as empty)
  NoMessages,        // ".Data" missing or empty
  NothingToRemove,   // the verify found nothing
  InsufficientSpace,
  BackupsOnly,       // the live ".Data" is missing while backups exist: left alone
  Busy,              // a writer held the board longer than kPackLockWaitMs: left alone
  Failed,            // an open, read or write failed: the old base is whole
  OutOfMemory,       // no memory for a text or the renumbering: the run ends with exitCode
};

struct PackReport {
  PackResult result = PackResult::Failed;
  uint32_t oldCount = 0;
  uint32_t newCount = 0;
  uint32_t grunged = 0;
  uint32_t archived = 0;
  uint64_t savedBytes = 0;
  bool lastReadRemapped = false;
  // Packed, but the last-read file could not be renumbered, the backups that
  // were to go could not be deleted (the journal stays and the next run
  // finishes it), or the removed messages' pending file stayed behind the
  // archive (the next run deletes it).
  bool lastReadPending = false;
  // With OutOfMemory: the code the run ends with (2 for a text, 3 for the
  // renumbering table).
  int exitCode = 0;
  // Old message number (from 1) of each kept message, in new order.
  std::vector<uint32_t> renumber;
};

// Where a pack writes its messages: progress to `out`, complaints to `err`.
struct PackStreams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Packs the board whose files are "<dir>/<name>.Data" and its siblings (the
// names are found case-blind). `board` is the area number (archive name,
// last-read limit, messages).
PackReport MessageBasePack(const std::string& dir, const std::string& name, int32_t board,
                           const PackOptions& options, const PackStreams& streams = {});

// Finishes what a killed pack of the board left (the swap of its files, the
// renumbering of its last-read file). False when that cannot be done now;
// the board is then not packed again until it is. Every pack calls it
// first; the run calls it for every board before its first command. With
// `deleteBackups` (the command's B) the backups of a pack it finished go,
// as that pack would have removed them.
bool PackRecover(const std::string& dir, const std::string& name, int32_t board, const PackStreams& streams = {},
                 bool deleteBackups = false);

// True when the board has something a pack would remove (deleted records,
// in received mode received ones), false when it has not; nothing (said on
// `streams.err`) when the file cannot be opened or read.
std::optional<bool> PackVerify(const std::string& dataPath, const PackOptions& options, const PackStreams& streams);

// One last-read value after a pack: 0 stays 0; with no messages left it is
// 0; a value above the old count becomes the new count; otherwise the
// highest new number whose old number is not above it (0 when none).
uint32_t LastReadRemapValue(uint32_t value, uint32_t oldCount, std::span<const uint32_t> renumber);

// The archive's entry for one removed message (plain text, CR LF lines).
std::string ArchiveEntry(int32_t board, uint32_t oldNumber, const msgbase::MsgHeader& header, std::string_view text);

// Cuts the next line of at most `width` characters from the text at
// `cursor` (kludge lines, LF and soft CR left out) into `line`. False at
// the end of the text.
bool ArchiveLineWrap(std::string& line, std::string_view text, size_t& cursor, size_t width);

}  // namespace msgmaint
