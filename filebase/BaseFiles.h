// The files of a base and the names of the half-done work that the library
// finishes when it opens a base (header-only, so the library and the tools
// agree on them).
//
// A whole new base (the builder's, the utility's prune) is made in the
// folder "New" inside the base folder. When every file of it is written
// and flushed, the tool writes "New/Swap.Ready" (one line: "KEEP" keeps the
// old files as "<name>.Old", "DELETE" removes them) and opens the base:
// the open moves each file of "New" in place of the old one, in the order
// of kBaseFiles, then removes the marker and "New". A kill at any point of
// the swap leaves the marker, and the next open of the base (by any
// program) goes on from where it stopped. A "New" folder without the
// marker is a build that never finished; the base in place is whole.
//
// The re-indexer's new set of indexes is made in the folder "Reindex" and,
// once marked ready, put in place of the old set as a whole by the
// re-indexer or, after it stopped, by the next open (filebase/IndexSwap.h).
// A new base swapped in after it makes the waiting set stale: it goes.
//
// The re-indexer's prune of the descriptions writes "File.New", writes the
// journal "File.Relink", renames "File.Descriptions" to "File.Old" and
// "File.New" to "File.Descriptions" and links every record to its new
// description; the journal goes when the link pass is done. An open that
// finds the journal finishes the renames (or, when they had not begun,
// drops "File.New") and runs the link pass again.
//
// "File.Journal" holds, for every open handle, the records whose index
// entries it is changing (see ZarnHandle.h); a handle that died leaves
// them, and the next open makes their entries agree with the records.
#pragma once

namespace zarn {

inline constexpr const char* kBaseFiles[] = {"File.Data",             "File.Descriptions",    "File.Paths",
                                             "File.Area.Dated.Index", "File.Area.Name.Index", "File.Name.Index"};
inline constexpr int kBaseFileCount = 6;
inline constexpr bool IsIndexFile(int i) { return i >= 3; }

inline constexpr const char* kStagingFolder = "New";
inline constexpr const char* kSwapReady = "Swap.Ready";
inline constexpr const char* kRelinkJournal = "File.Relink";
inline constexpr const char* kRecordJournal = "File.Journal";
inline constexpr const char* kPrunedDescriptions = "File.New";
inline constexpr const char* kOldDescriptions = "File.Old";

}  // namespace zarn
