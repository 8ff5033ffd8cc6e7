// One message area's files, held open for appending while the BBS may
// append to the same files.
//
// Writers keep apart through exclusive byte-range locks on the ends of the
// files: an append finds the end (trying first where its own last append
// left it), locks the range there (at least 65535
// bytes of ".Text", 22 of ".Index", 295 of ".Data", and always more than it
// is going to write), checks that the end has not moved, writes, and lets
// go only when the whole message is in. A message is appended as a whole or
// not at all: when a write fails, the files are cut back to where they were.
// The header goes in last, so a writer killed half-way leaves at most a tail
// that no header points at, which the next Open cuts.
//
// A writer appending many messages in a burst (the toss) may hold the ends
// between appends: its first append locks from the end of each file to as far
// as a file can reach, and the locks stay when it is through, so the next
// append writes straight away. Every other writer waits at its own end lock
// meanwhile, as it would behind one long append; ReleaseEnds lets them in.
//
// A tool that rewrites an area's files (the message base utility's pack)
// keeps to one rule with the writers, so that no append it was told Ok for
// is lost when the new files take the old ones' place:
// - The tool takes an AreaRewriteLock (below): an exclusive lock over the
//   whole of ".Text", then ".Index", then ".Data" (the order appends take
//   their ends), waiting as long as an append waits for an end lock. It
//   holds them from before it reads the files until its new files are in
//   place and the last-read file is renumbered; its new files are locked
//   the same way before they are renamed in, so the file of each name is
//   locked at every moment of the swap.
// - An append takes all three end locks before it writes anything and
//   checks under each lock that its open file is still the file of that
//   name (a replaced file still has a name: the pack keeps the old files
//   as backups). A replaced file makes it open the area again and start
//   over; so it waits while the tool works (at most kEndLockTimeoutMs a
//   lock, then it fails, and the caller is told so) and then appends to
//   the new files.
// Header records rewritten in place take the lock of their 295 bytes, which
// the tool's lock covers too.
//
// What goes into the text (compressed or not, kept SEEN-BY and PATH lines)
// and what the header says is the caller's business; this handle only keeps
// the three files in step. One thread at a time.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/MsgHeader.h"
#include "platform/UniqueFd.h"

namespace msgbase {

// Lock lengths at the end of each file, as the BBS takes them.
inline constexpr uint64_t kTextLockLength = 65535;
inline constexpr uint64_t kIndexLockLength = kMsgIndexRecordSize;
inline constexpr uint64_t kDataLockLength = kMsgHeaderSize;
// How long an append waits for each end lock (milliseconds).
inline constexpr uint32_t kEndLockTimeoutMs = 10000;

enum class AppendResult {
  Ok,
  TextOrIndexNotReserved,  // the end of ".Text" or ".Index" could not be found or locked
  DataLockFailed,          // the end of ".Data" could not be locked
  DataSeekFailed,          // the end of ".Data" could not be found
  WriteFailed,             // a write failed; the files were cut back
  EndUnknown,              // where a file ends could not be looked at (a call on it failed); nothing written
};

// What an append or a flush did; dropping it would lose a failed write.
struct [[nodiscard]] AppendOutcome {
  AppendResult result = AppendResult::Ok;
  // errno of each file that could not be cut back after a failed write.
  std::vector<int> cutBackErrors;
  // errno of the call that failed (EndUnknown).
  int error = 0;
};

class MsgArea {
 public:
  MsgArea() = default;
  MsgArea(const MsgArea&) = delete;
  MsgArea& operator=(const MsgArea&) = delete;
  MsgArea(MsgArea&&) noexcept = default;
  MsgArea& operator=(MsgArea&&) noexcept = default;

  // Opens "<base>.Text", "<base>.Data" and, with `indexes`, "<base>.Index"
  // ("Message_Bases/Fido_News" -> "Message_Bases/Fido_News.Text" ...).
  // Existing files are never truncated; missing ones are created. The first
  // append after an open cuts off what an append that died half-way left
  // behind (a header or index record cut short, index records behind the
  // last header), so that it lines up. False when one of them does not
  // open; then none is open.
  bool Open(const std::string& base, bool indexes);

  // Where the last append left the files' ends (-1: not known). A caller
  // that closes an area and opens it again later may hand them back to the
  // new open: the first append locks there straight away and checks them
  // under its locks, as it does behind its own appends.
  struct Ends {
    off_t text = -1, index = -1, data = -1;
  };
  Ends KnownEnds() const { return ends_; }
  void ExpectEnds(const Ends& ends) { ends_ = ends; }
  void Close();
  bool IsOpen() const { return text_.valid(); }
  // False when one of the open files is no longer in its folder (deleted, or
  // replaced by another file of its name): appends would go nowhere.
  bool StillLinked() const;
  bool HasIndex() const { return index_.valid(); }

  // Called once the text and index record are in, before the header is
  // written: the header as it will be written (text offset, length and
  // import date set) and its message number (record number in ".Data",
  // from 1). The caller may still change the header here.
  using BeforeHeader = std::function<void(MsgHeader& header, uint32_t messageNumber)>;

  // Appends one message: `stored` to ".Text" (the bytes as they are to
  // stand, NULs included), an index record built from the header and
  // `indexText` (the plain text, or the stored form of a compressed text),
  // and the header. On Ok the header holds what was written. A file that
  // went from its folder since the area was opened is opened again (or made)
  // first; when that fails the area is closed (IsOpen false).
  [[nodiscard]] AppendOutcome Append(std::span<const char> stored, std::string_view indexText, MsgHeader& header,
                                     const BeforeHeader& beforeHeader = {});
  // The same with the bytes of ".Text" given in pieces, one after another.
  [[nodiscard]] AppendOutcome Append(std::span<const std::string_view> stored, std::string_view indexText,
                                     MsgHeader& header, const BeforeHeader& beforeHeader = {});

  // With `hold` on, an append keeps its end locks, reaching to the furthest
  // offset a file can have, when it is through (see above); later appends
  // write behind them without locking again. Turning it off lets go.
  void HoldEnds(bool hold);
  // Lets go of held end locks (the hold itself stays on for the next append).
  void ReleaseEnds();
  bool HoldingEnds() const { return held_; }
  // While ends are held, an append normally checks (one fstat per file) that
  // each file is still in its folder and ends where the last append left it.
  // A caller that watches the folders itself (and calls StillLinked when they
  // changed) may turn that check off.
  void TrustHeldEnds(bool trust) { trustHeld_ = trust; }
  // For such a caller, once it saw a change after an append behind held
  // ends: when one of the files has gone from its folder, the append's
  // records are taken out of the files that are still there (the ends are
  // still held, so nothing stands behind them), the ends are let go, and
  // true is returned: the message is not stored and is to be appended again.
  bool TakeBackIfAstray();

  // With deferring on, an append that holds the ends (behind held ends, or
  // the first of a hold once its locks are taken) writes nothing: it works
  // out where the message goes as it would (header, message number, text
  // offset) and keeps the bytes of the three files; FlushDeferred writes
  // them, one write a file. Nobody else writes behind held ends meanwhile,
  // so what it worked out stays true. Letting go of the ends or closing
  // writes what is kept first.
  void DeferWrites(bool defer) { defer_ = defer; }
  struct DeferredBytes {
    std::string text, index, data;
    Ends from;  // where they go: the ends before the first kept message
  };
  const DeferredBytes& Deferred() const { return deferred_; }
  bool HasDeferred() const { return !deferred_.data.empty(); }
  // Writes the kept bytes (text, index records, headers, in that order);
  // when a write fails the files are cut back to where the kept bytes were
  // to begin (the ends are still held) and WriteFailed is returned. Either
  // way nothing is kept afterwards.
  AppendOutcome FlushDeferred();
  // Forgets the kept bytes unwritten: the area ends where they were to go.
  void DropDeferred();
  // Cuts the files back to the ends given (where a batch's writes began),
  // while the ends are still held, so nobody has appended behind them. False
  // when the ends are not held or a file could not be cut.
  bool CutBack(const Ends& to);
  // Appends a message laid out already (its index record built), as Append
  // does; for a caller that completes writes another run kept.
  AppendOutcome AppendRecord(std::span<const char> stored, const MsgIndexRecord& record, MsgHeader& header);
  const std::string& Base() const { return base_; }

 private:
  bool HeldEndsInPlace() const;
  // Cuts each open file to its end in `to` (one below 0 is left); the errno
  // of each cut that failed.
  std::vector<int> CutFilesTo(const Ends& to);
  AppendOutcome AppendWith(std::span<const std::string_view> stored, const MsgIndexRecord& record, MsgHeader& header,
                           const BeforeHeader& beforeHeader);
  AppendOutcome AppendHeld(std::span<const std::string_view> stored, const MsgIndexRecord& record, MsgHeader& header,
                           const BeforeHeader& beforeHeader);

  plat::UniqueFd text_, data_, index_;
  std::string base_;  // what Open was given
  std::string textPath_, dataPath_, indexPath_;  // the files' names as found
  bool fresh_ = false;  // opened by name since the last append
  // Where our last append left the ends (-1: not known); only a first guess
  // for the next append, which checks it under its locks.
  Ends ends_;
  bool hold_ = false;       // HoldEnds(true)
  bool held_ = false;       // the end locks below are held
  bool trustHeld_ = false;  // TrustHeldEnds(true)
  Ends heldFrom_;           // where each held lock starts
  Ends lastFrom_;           // where the last append behind held ends began
  bool defer_ = false;      // DeferWrites(true)
  DeferredBytes deferred_;
  // How much the last kept bytes came to (each at most 1 MB): room reserved
  // when the area starts keeping again, so the bytes are not copied over
  // and over while they grow.
  size_t keptText_ = 0, keptIndex_ = 0, keptData_ = 0;
  void KeptForget();
};

// The lock a tool that rewrites an area holds against its writers (see the
// rule above). One thread at a time; let go on Release or destruction.
class AreaRewriteLock {
 public:
  AreaRewriteLock() = default;
  AreaRewriteLock(const AreaRewriteLock&) = delete;
  AreaRewriteLock& operator=(const AreaRewriteLock&) = delete;
  ~AreaRewriteLock() { Release(); }

  enum class Result { Ok, Busy, Error };
  // Locks the whole of each of the files named (in the order given; the
  // ones that are not there are passed over). When a file is locked by
  // another, `waiting` is called once and the lock waited for, at most
  // `waitMs` in all; Busy when a writer kept it that long (nothing is held
  // then), Error when a file that is there cannot be opened (errno kept).
  Result Take(const std::vector<std::string>& paths, uint32_t waitMs, const std::function<void()>& waiting = {});
  // Locks one more file (a new file before it is renamed in); it is not
  // waited for. False (errno kept) when it cannot be opened or locked.
  bool Add(const std::string& path);
  void Release();

 private:
  std::vector<plat::UniqueFd> files_;
};

// Sets the import date of a header to today (local time).
void StampImportDate(MsgHeader& header);

// The index of the newest header record with the export scan's mark
// (kMsgStatusScanned), searching back from the last; 0 when none of the
// records from 1 on has it (record 0 is never looked at); nothing when the
// file's size or a record could not be read (errno says why). `dataFd` is
// an open ".Data" file (a stream's fileno will do; its position is not used).
[[nodiscard]] std::optional<uint32_t> LastScannedFind(int dataFd);

}  // namespace msgbase
