// What the three file base tools (the builder, the utility and the
// re-indexer) share: whole-path comparison, dates, the one header parser of
// File.Descriptions, the description link pass, and the file operations on
// download directories.
//
// File names in the base come from uploads and TIC files, so they are used
// on disk only as one plain name inside a directory opened as a descriptor:
// never joined into a path, never followed through a link.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "filebase/FileRecord.h"
#include "platform/UniqueFd.h"

typedef struct FileBaseHandle FileBaseHandle;

namespace fbtools {

// a to z upper-cased.
// Equal without regard to the case of a to z.
bool EqualNoCase(std::string_view a, std::string_view b);

// The options of a command line: each argument that begins with '-' or '/'
// and has a letter behind it, as (the letter upper-cased, what follows it).
// "/Cfoo" -> ('C', "foo"); other arguments are left out.
std::vector<std::pair<char, std::string_view>> OptionLetters(int argc, const char* const* argv);

// A directory path in comparable form: '\' as '/', no drive letter, no
// trailing separators, a to z upper-cased. "d:\Files\Games\" and
// "D:/FILES/games" give the same key; "D:\Files\Games\Old" does not.
std::string PathKey(std::string_view path);
// Two directory paths name the same directory: compared whole, case-blind,
// with trailing separators normalised; never one as a prefix of the other.
bool SamePath(std::string_view a, std::string_view b);

// The FileDate of a moment's local date.
uint16_t FileDateOf(time_t when);
// Local midnight of a FileDate.
time_t FileDateMidnight(uint16_t date);

// A file name that can stand in a record and name the file on disk: a plain
// component of at most 30 characters, without blanks or tabs at either end
// (the description headers could not give it back otherwise).
bool IsStorableName(std::string_view name);

// A description header ";NAME AREA": the name and the area. The area is the
// last word, so a name with blanks keeps its description; a header with one
// word names a file of area 0. False for a line that is no header.
//   ";README.TXT 12" -> "README.TXT", 12;  ";My File.zip 3" -> "My File.zip", 3
bool ParseDescriptionHeader(std::string_view line, std::string* name, uint32_t* area);

// The description link pass of the builder and the re-indexer: every
// record's description offset is set to 0, then every live header of
// File.Descriptions that names a record (same name case-blind, same area)
// gives it the offset behind the header; a record named by several headers
// keeps the last. Description loading is switched off. `progress` (may be
// null) gets "%d  \r" every 100 items and the re-indexer's two lines.
struct LinkCounts {
  int files = 0;         // records rewritten (blank ones included)
  int descriptions = 0;  // headers read
  int linked = 0;        // records that got an offset
  bool failed = false;   // a record could not be written: the pass stopped
};
LinkCounts LinkDescriptions(FileBaseHandle* h, std::FILE* progress);

// Index entries (key text, record offset) for LoadIndexes.
using IndexEntries = std::vector<std::pair<std::string, uint32_t>>;
// Sorts the entries and puts them into the three indexes of the base in
// `dir`, which hold nothing yet (with `make`, the indexes are made there
// first): one commit an index, flushed as each index closes. False when an
// index could not be opened, made or written.
bool LoadIndexes(const std::string& dir, IndexEntries& areaName, IndexEntries& dated, IndexEntries& name,
                 bool make = false);

// The records and index entries of a new base, gathered in memory and
// written in one go: 100,000 records take three index commits instead of
// 300,000. For the builder's scan and the utility's prune, each the only
// writer of the new base. The keys come from the library's own key
// builders, so the entries are those ZARNADDINDEXENTRIES makes.
class BulkBase {
 public:
  enum AddResult {
    Added,
    SameName,  // the area holds this name already (case-blind): not indexed
    KeyTaken,  // another name of the area has the same area-and-name key
  };
  // Indexes the record, and appends it unless it was refused and
  // `keepRefused` is false. A kept refused record is in no index, as it was
  // in the base it came from.
  AddResult Add(const FileRecord& record, bool keepRefused);
  size_t records() const { return data_.size() / sizeof(FileRecord); }
  // The indexed record of an area with this name (case-blind, whole name),
  // as ZARNFINDEXACT would find it; null when there is none. Valid until the
  // next Add.
  FileRecord* Find(uint32_t area, std::string_view name);
  // Writes File.Data and the three indexes of the base in `dir`, which the
  // library has just made with nothing in them. 0, 3 when File.Data cannot
  // be written, 8 when an index cannot.
  [[nodiscard]] int Write(const std::string& dir);

 private:
  using Entries = IndexEntries;
  std::string data_;
  Entries areaName_, dated_, name_;
  struct Named {
    std::string upper;  // the whole name, upper-cased
    uint32_t offset;    // of its record in data_
  };
  std::unordered_map<std::string, Named> names_;  // area-and-name key -> its record
};

// ---- A whole new base beside the old one (see filebase/BaseFiles.h) ----

// "New" inside the base folder: an unfinished one (no ready marker) is
// removed and made again; one that is ready is first put in place by an
// open of the base. 0, or the errno of removing the old folder or making
// the new one (EEXIST: a ready "New" could not be put in place and must
// stay for the next open).
int PrepareStaging(const std::string& filesDir);
// Removes an unfinished "New" (after a build that failed, or what a swap
// left of it); one that is ready stays. 0 when none is left, else the errno
// of the step that failed (the next build removes it).
[[nodiscard]] int DropStaging(const std::string& filesDir);
// DropStaging, and a line on `out` naming the folder and the error when it
// fails. False then.
bool DropStagingSaying(const std::string& filesDir, std::FILE* out);
// Flushes the files of "New" and writes its ready marker; `keepOld` keeps
// the old files as "<name>.Old". False when something could not be written
// (then "New" stays unfinished and the old base in place).
bool MarkStagingReady(const std::string& filesDir, bool keepOld);
// Opens the base (no handle of it may be open in this process), which puts
// a ready "New" in place. True when the new base is in place; then
// `*syncError`, when given, is the errno of what failed on the way (a flush
// of the base's folder: the new base stands but may not survive a crash),
// else 0, and `*syncFile` the file or folder it failed on.
[[nodiscard]] bool SwapInStaging(const std::string& filesDir, int* syncError = nullptr,
                                 std::string* syncFile = nullptr);

// ---- Files in download directories ----

// The directory of a stored path (DOS form, any case), opened as a
// descriptor; invalid when it does not exist.
[[nodiscard]] plat::UniqueFd OpenDirectory(std::string_view path);

// The entry of the directory that a name from the base names: exactly, else
// case-blind (the first in byte order). Nothing when the name is not plain
// or no entry matches.
std::optional<std::string> FindEntry(int dirFd, std::string_view name);

// The regular file a name from the base names in the directory (links are
// not followed: a link is no file of the base). Fills *st and gives the
// entry's name on disk.
std::optional<std::string> FindRegularFile(int dirFd, std::string_view name, struct stat* st);

// Deletes the regular file a name names in the directory. 0, ENOENT (none),
// or the errno of the unlink.
int DeleteRegularFile(int dirFd, std::string_view name);

// Moves the regular file `name` from one directory into another under its
// name on disk, never replacing a file there (EEXIST). Across file systems
// it copies to a temporary name, renames that into place and then deletes
// the old file. copyError is the errno of the move or the copy (nothing
// moved); deleteError that of deleting the old file after a good copy (both
// copies then exist).
struct MoveResult {
  int copyError = 0;
  int deleteError = 0;
};
[[nodiscard]] MoveResult MoveRegularFile(int fromDirFd, std::string_view name, int toDirFd);

// Removes the named temporary copies of `name` a killed copy left in the
// directory (where the file system gives no unnamed files).
void RemoveCopyLeftovers(int dirFd, const std::string& name);

// Whether two regular files (each a name in its directory) hold the same
// bytes and the same last-write time: a copy this program made.
bool SameContent(int dirA, const std::string& nameA, int dirB, const std::string& nameB);

// Copies an open regular file into the directory as `name`, through a
// temporary name, never replacing an existing file (EEXIST). 0 or errno.
[[nodiscard]] int CopyIntoDirectory(int srcFd, int toDirFd, const std::string& name);

}  // namespace fbtools
