// The journal of the TIC in hand, "TOLLMR.TI$" in the BBS directory
// (beside the toss's "TOLLMR.BA$" and "TOLLMR.DU$"). Before a TIC changes
// anything, what the run decided for it goes in (the TIC, its file, where
// the file goes and under which name, what happens to an entry of that
// name already in the base); each step that follows adds one line once it
// is on disk. The TIC is deleted last and the journal after it, so a run
// killed at any moment leaves either a TIC without a journal (nothing was
// changed yet) or one with a journal, which the next run's TIC phase takes
// up first and finishes from the step it reached, with the decisions it
// made then: the file keeps its name, its record is written once with its
// index entries, and every downlink gets its flow line once.
//
// The file is text, one "KEY value" line each, LF ended, appended and
// flushed line by line; a later line of a key replaces an earlier one. A
// journal whose decisions were not all written (no "READY" line) stands for
// nothing done; a last line without its LF was cut by the kill and counts
// as not written.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tosser::tic {

inline constexpr const char* kTicJournalName = "TOLLMR.TI$";

// Where a file goes.
enum class TicStore : int { Area = 1, Hold = 2 };

struct TicJournal {
  // The decisions, written before anything changes.
  std::string ticPath;    // the TIC in its inbound directory
  std::string directory;  // that inbound directory
  std::string inbound;    // the file beside the TIC
  TicStore store = TicStore::Hold;
  int32_t areaNumber = 0;  // the file area (file base areas only)
  int mode = 0;            // FILECOLLISION as applied: 0 none, 1 replace, 2 renamenew, 3 renameold,
                           // 4 the file replaced with its entry kept
  std::string storeName;   // the name the file takes
  std::string target;      // the path it takes
  std::string holdCopy;    // renamenew: the copy in HOLD the downlinks get
  int32_t oldOffset = -1;  // replace, renameold: the record of the file of that name
  std::string oldPath;     // renameold: the old file, and its new name
  std::string oldNewName;
  // The steps done, each flushed before the next begins.
  std::set<std::string> steps;
  int64_t dataSize = -1;        // File.Data's size before the new record went in
  int32_t record = -1;          // the new record
  int64_t filesBbsSize = -1;    // Files.BBS's size before the entry went in
  std::map<std::string, std::string> work;  // downlink -> its outbound TIC
  std::set<std::string> sent;               // downlinks whose flow line is written

  bool Done(const std::string& step) const { return steps.count(step) != 0; }
};

// The journal left by a killed run; nothing when there is none or when its
// decisions were never all written, and nothing with *error set to the
// errno when it is there and cannot be opened or read whole (it is then
// left as it is).
std::optional<TicJournal> TicJournalLoad(int* error = nullptr);

// Starts the journal of a TIC with its decisions (replacing any journal).
// False when it cannot be written whole.
bool TicJournalBegin(const TicJournal& journal);

// Adds one line ("STEP stored", "RECORD 1200", "SENT 2:5047/20.0@fidonet")
// and flushes it. False when it cannot be written.
bool TicJournalNote(const std::string& key, const std::string& value);

// The TIC is done with: the journal goes.
void TicJournalDrop();

// Appends the text to the open file whole or not at all: a write that
// fails (a full disk) takes back what it wrote. 0 or errno.
int AppendWhole(int fd, std::string_view text);

}  // namespace tosser::tic
