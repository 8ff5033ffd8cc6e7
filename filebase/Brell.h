// Brell, the file base utility: batch maintenance of the base in "Files"
// through libzarn, driven by command words that run in a fixed order
// whatever their order on the command line, with a log "Brell.Log".
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filebase/AreaList.h"
#include "platform/Errors.h"
#include "platform/UniqueFd.h"

typedef struct FileBaseHandle FileBaseHandle;

namespace brell {

// The command words, as read from the command line.
struct Options {
  std::vector<int32_t> delAreas;                       // DELAREA, sorted ascending
  std::vector<std::pair<int32_t, int32_t>> moveAreas;  // MOVEAREA, in the order given
  bool moveToUpload = false;                           // MOVEFILESTOUL
  bool moveToDownload = false;                         // MOVEFILESTODL
  bool moveAFile = false;                              // MOVEAFILE name from to
  std::string moveName;
  int32_t moveFrom = 0, moveTo = 0;
  std::optional<time_t> touchDate;                     // TOUCHDATE yy-m-d (year from 1900)
  bool useFileDate = false;                            // USEFILEDATE
  bool prune = false, deleteFiles = false, delBackups = false, rebuildDesc = false, addAFile = false;
  // ADDFILE, DELFILE and TOUCHFILE share the name and area of the last of
  // them; ADDFILE runs when given, else DELFILE, else TOUCHFILE.
  bool addFile = false, delFile = false, touchFile = false;
  std::string fileName;  // ADDFILE: the path of the file on disk
  int32_t fileArea = 0;
  std::string descFile;  // ADDFILE's optional description file
  bool byDays = false;   // DELFILESBYDAYS DIR|DEL days area
  bool byDaysDelete = false;
  int32_t days = 0, byDaysArea = 0;
  // Values that were refused (a number that is not all digits or out of
  // range, a missing value), one message each naming the word: with any of
  // them nothing runs and the run ends with 1.
  std::vector<std::string> complaints;
  // Words that are no command word: ignored, each named in a line.
  std::vector<std::string> ignored;
  // "/?" (or "-?"): the usage is shown and nothing runs.
  bool usage = false;
};

Options ParseCommandLine(int argc, const char* const* argv);

// A number of the command line: all digits (no sign, no blank), at most
// `max`. "30" -> 30; "3O", "-3", "+3", "" and 10241 with max 10240 -> none.
std::optional<int32_t> ParseNumber(std::string_view text, int32_t max);

// A list of areas: comma-separated numbers and ranges a-b (either order),
// each from 0 to 10240. "5,3-1" -> 5,3,2,1. Items that are not such
// numbers are refused into *complaint. At most 10240 entries.
std::vector<int32_t> ParseAreaList(std::string_view list, std::string* complaint);

// 1234567 -> "1,234,567"; -1234 -> "-1,234".
std::string Thousands(long long value);

// "Brell.Log" in the current directory, opened at its first entry.
class Log {
 public:
  explicit Log(std::string path = "Brell.Log") : path_(std::move(path)) {}
  ~Log() { Close(); }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  // Kinds 1 no file area, 2 no description, 3 not copied, 4 base not
  // opened, 5 old file not deleted; `name` is the file's name.
  void Entry(int kind, std::string_view name, long error);
  void Close();

 private:
  std::string path_;
  std::FILE* f_ = nullptr;
};

// The one file command step in progress: a record moved, deleted or added
// with its file on disk. Kept in "Files\Brell.Journal" from before the
// first change until the record, its index entries, its description and
// its file are all in place, so the next run finishes a move or a delete
// and undoes an add (whose copied file it removes) before anything else.
struct Step {
  enum Kind { kMove = 'M', kDelete = 'D', kAdd = 'A' };
  char kind = kMove;
  std::string name;
  int32_t from = 0;  // the record's area (a move's old area)
  int32_t to = 0;    // a move's new area
  // Move: the file's directory and where it goes (empty: it stays).
  // Delete: the directory whose file goes with the record (empty: it stays).
  // Add: the download directory.
  std::string sourceDir, targetDir;
  bool copied = false;      // add: the file is a copy made by the step
  std::string description;  // move: the text the record keeps
};

class Journal {
 public:
  // Opens (creating) the journal; without it the steps run unjournalled.
  [[nodiscard]] bool Open(const std::string& path);
  // False when the step could not be noted (nothing of it may start) or
  // the note could not be cleared (the next run does the step again).
  [[nodiscard]] bool Begin(const Step& step);
  [[nodiscard]] bool End();
  // Locks the journal for the whole run (one run of the utility at a time):
  // 0; plat::kLockViolation while another run holds it; another code when
  // the lock could not be asked for. 0 without a journal.
  [[nodiscard]] plat::ApiRet LockRun();
  // The step a killed run left, if any, in *step. False (errno set) when
  // the journal could not be read: its step must not be taken for none.
  [[nodiscard]] bool Pending(std::optional<Step>* step) const;

 private:
  plat::UniqueFd fd_;
};

// What a run works with: the open base, the areas, the options and where
// its messages go.
struct Context {
  Journal journal;
  FileBaseHandle* h = nullptr;
  std::vector<FileAreaRecord> areas;
  Options options;
  Log log;
  std::FILE* out = stdout;
  std::FILE* in = stdin;
  // Set by Fail: a read or a write of the base or of a file failed. Nothing
  // more is changed; the run ends non-zero and leaves its notes (this
  // journal and the library's File.Journal) for the next run, which
  // finishes the step.
  bool failed = false;
  // Set by Refuse: a command was refused (a file or area not found, a file
  // that cannot be added). The run goes on; it ends with 1.
  bool refused = false;
  // The step of an earlier run that this run finished (an add found whole
  // and kept): the same MOVEAFILE, DELFILE or ADDFILE again is then done,
  // not refused for a file no longer (or already) there.
  std::optional<Step> finished;
  bool Finished(char kind, const std::string& name, int32_t from, int32_t to = 0) const;
  const FileAreaRecord* Area(int32_t number) const;
};

// Says what failed and stops the run (ctx.failed). Returns false, for
// `return Fail(...)`.
bool Fail(Context& ctx, const std::string& what);
// A read of the base that failed (a ZARN call gave ZARN_READ_ERROR): names
// the file and the error (ZARNLASTERROR) and stops the run. False.
bool ReadFailed(Context& ctx, const std::string& what);
// Says why a command was refused (a line of its own) and marks the run to
// end with 1; the run goes on.
void Refuse(Context& ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The library's error text for a code, with the file's name.
void ShowLibraryError(std::FILE* out, uint32_t code, std::string_view name);

// The number of the path record of a directory in the base's File.Paths,
// appended when none names it (paths compared whole); kPathWriteFailed when
// it cannot be written, kPathReadFailed when File.Paths cannot be read
// (ZARNLASTERROR tells why): a list read in part is never taken for all
// of it.
inline constexpr int32_t kPathWriteFailed = -1;
inline constexpr int32_t kPathReadFailed = -2;
int32_t FindOrAddPath(FileBaseHandle* h, const std::string& path, std::FILE* out);

// Folders and files on disk, where an error is never "not there".
// The folder a stored path names (DOS form, any case), each component
// exactly or else case-blind (the first match in byte order): 0 with *out
// open; ENOENT when it is not there; another errno when it, or a folder on
// the way, cannot be opened or read.
int OpenFolder(std::string_view path, plat::UniqueFd* out);
// The regular file a name of the base names in an open folder: exactly,
// else case-blind; links are no files of the base. 0 with *entry (its name
// on disk) and *st; ENOENT when there is none; another errno when the
// folder cannot be read.
int FindFile(int dirFd, std::string_view name, std::string* entry, struct stat* st);

// Finishes (or undoes) the step a killed or failed run left in the journal.
void FinishPendingStep(Context& ctx);

// The commands; each reports on ctx.out and in the log.
void DelArea(Context& ctx, int32_t area);
void MoveArea(Context& ctx, int32_t from, int32_t to);
void MoveAFile(Context& ctx, const std::string& name, int32_t from, int32_t to);
void TouchFile(Context& ctx, const std::string& name, int32_t area);
void DelFile(Context& ctx, const std::string& name, int32_t area);
// 0 when the file was added.
int AddFile(Context& ctx, const std::string& path, int32_t area, const std::string& descFile);
void AddAFile(Context& ctx);
void DelFilesByDays(Context& ctx, bool remove, int32_t days, int32_t area);
// Builds the pruned base in "Files/New" (a stale one emptied first). True
// when every record went in; false leaves the old base as it is.
bool PruneIntoNew(Context& ctx);
// With the old base closed: puts the six files of "Files/New" in place of
// the old ones, keeping those as ".Old" (deleted afterwards with
// DELBACKUPS). Every step is checked; on a failure what was done is undone
// (kOldKept). "Files/New" is removed after a swap. kNotOnDisk: the new
// base is in place but the flush of its folder failed (said on ctx.out).
// kFolderLeft: the new base is in place but "Files/New" could not be
// removed (said on ctx.out; the next prune or build removes it).
enum class SwapOutcome { kInPlace, kOldKept, kNotOnDisk, kFolderLeft };
[[nodiscard]] SwapOutcome SwapInNewBase(Context& ctx);

// The whole run in the current directory; the exit code.
int RunBrell(const Options& options, std::FILE* out, std::FILE* in);

}  // namespace brell
