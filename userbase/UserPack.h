// The packer's journal: what a pack still has to do once its new files are
// complete, kept in "Users.Journal" beside "Users" from before the first
// rename until the last last-read file is renumbered. A pack killed on the
// way is finished by the next packer run, or by the next USEROPEN of
// libbastil.so, from the journal alone:
//
//  - each pair of live and new file ("Users" / "Users.New", "User.Name.Index"
//    / "User.New.Name.Index") is moved on: while both are there the live one
//    becomes the backup (or the /K aside name) and the new one takes its
//    place; a new file alone takes the live name; a live file alone is done;
//  - with /K the set-aside old files are deleted;
//  - the offline tags of the removed users are deleted;
//  - every last-read file named in the journal whose file is still the one
//    the pack saw (same device and inode; a renumbered file was written
//    beside and renamed over it, so it is another) is renumbered with the
//    old-to-new table of the journal;
//  - the journal goes last.
//
// The journal's owner holds an exclusive lock on it while it works, so a
// second program never finishes a pack that is still running.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace userbase {

inline constexpr const char* kPackJournalName = "Users.Journal";

// Called with the step's name before each step that changes a file once the
// new files are complete ("journal", "remove", "rename", "lastread", "end"),
// for tests that stop a pack at an exact point; the programs pass none.
using PackStepHook = void (*)(const char* step);
inline void PackStep(PackStepHook onStep, const char* step) {
  if (onStep != nullptr) onStep(step);
}

struct PackJournal {
  bool killBackups = false;
  uint32_t oldCount = 0;
  uint32_t newCount = 0;
  // Old record number (from 0) -> new one, or -1; empty when the pack had
  // no table (the last-read files are then left alone).
  std::vector<int32_t> remap;
  struct LastRead {
    std::string path;  // absolute
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  std::vector<LastRead> lastReads;
  std::vector<std::string> offlineTags;  // names under "System/Offline_Tags"
};

// The journal as bytes and back (a CRC-32 at the end guards it).
std::string EncodePackJournal(const PackJournal& journal);
bool DecodePackJournal(const std::string& bytes, PackJournal* journal);

// Flushes the folder `dir` ("" = the current folder) to disk, so the
// renames and removals in it are there after a power cut. 0, or the errno of
// the open or the fsync; a failed fsync is never tried again (the folder's
// changes may be gone from the cache): the caller reports it.
[[nodiscard]] int SyncFolder(const std::string& dir);

// `name` in the BBS folder `dir` ("" = the current folder).
std::string InBbsDir(const std::string& dir, const std::string& name);

// Writes the journal durably into `dir` (beside, flushed, renamed, folder
// flushed) and returns its descriptor, holding the exclusive lock; -1 with
// errno on failure (nothing is then left).
[[nodiscard]] int WritePackJournal(const std::string& dir, const PackJournal& journal, PackStepHook onStep = nullptr);

// How the steps after the swap ended.
enum class PackEnd {
  Done,        // every step done and on disk; the journal is gone
  Unfinished,  // a last-read file not renumbered, or the /K aside files, the offline
               // tags or the journal not removed: the journal (if still there)
               // lets the next run finish it
  NotOnDisk,   // every step done, but a folder sync after its renames failed:
               // the changes may not be on disk (the journal stays when it
               // can, so the next run goes through the steps again)
};

// The steps after the new files are in place (the /K deletions, the offline
// tags, the last-read files, each renumbered file's folder synced), then the
// BBS folder is synced and the journal removed. Messages on `out` (may be
// null).
[[nodiscard]] PackEnd CompletePackAfterSwap(const std::string& dir, const PackJournal& journal, std::FILE* out,
                                            PackStepHook onStep = nullptr);

// Moves every pair of the swap on as the journal's rules say (the folder is
// synced by CompletePackAfterSwap). False on a failed step (reported on
// `out`).
[[nodiscard]] bool FinishPackSwap(const std::string& dir, const PackJournal& journal, std::FILE* out);

// Removes the lock companion ("<index>-lock") that the index library leaves
// beside an index it had open, when no process has the index open now (every
// opener holds a lock on the companion's first byte). For the tools' ends:
// a run that did not replace the index, or one killed, leaves it otherwise.
// 0, or the errno of a removal that failed (reported on `out`).
int RemoveUnusedIndexLock(const std::string& indexPath, std::FILE* out);

enum class PackRecovery {
  None,        // no journal: nothing was interrupted
  Finished,    // an interrupted pack was finished
  Busy,        // a packer is at work (its journal stayed locked for waitMs)
  Failed,      // the journal cannot be read or is damaged, or the new files
               // could not be put in place: the live names may not hold a
               // matching pair (the journal stays)
  Unfinished,  // the new files are in place, but a later step failed or a
               // folder sync did not work (the journal stays when it can)
};

// Finishes a pack that a kill interrupted, if "Users.Journal" is in `dir`.
PackRecovery FinishInterruptedPack(const std::string& dir, std::FILE* out, uint32_t waitMs);

}  // namespace userbase
