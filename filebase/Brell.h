// Brell, the file base utility: batch maintenance of the base in "Files"
// through libzarn, driven by command words that run in a fixed order
// whatever their order on the command line, with a log "Brell.Log".
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "filebase/AreaList.h"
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
  // Values that were refused, one message each; the command they belong to
  // does not run.
  std::vector<std::string> complaints;
};

Options ParseCommandLine(int argc, const char* const* argv);

// A list of areas: comma-separated numbers and ranges a-b (either order).
// "5,3-1" -> 5,3,2,1. Items that are not numbers are refused into
// *complaint. At most 10240 entries.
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
  // The step a killed run left, if any.
  std::optional<Step> Pending() const;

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
  // Set by Fail: a write of the base or of a file failed. Nothing more is
  // changed; the run ends non-zero and leaves its notes (this journal and
  // the library's File.Journal) for the next run, which finishes the step.
  bool failed = false;
  const FileAreaRecord* Area(int32_t number) const;
};

// Says what failed and stops the run (ctx.failed). Returns false, for
// `return Fail(...)`.
bool Fail(Context& ctx, const std::string& what);

// The library's error text for a code, with the file's name.
void ShowLibraryError(std::FILE* out, uint32_t code, std::string_view name);

// The number of the path record of a directory in the base's File.Paths,
// appended when none names it (paths compared whole); -1 when it cannot be
// written.
int32_t FindOrAddPath(FileBaseHandle* h, const std::string& path, std::FILE* out);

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
// and false is returned. "Files/New" is removed after a swap.
[[nodiscard]] bool SwapInNewBase(Context& ctx);

// The whole run in the current directory; the exit code.
int RunBrell(const Options& options, std::FILE* out, std::FILE* in);

}  // namespace brell
