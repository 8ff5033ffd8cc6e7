// The file base utility's run control: its command words, the fixed order
// of the commands, the log and the library error texts.
#include "filebase/Brell.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "filebase/FbTools.h"
#include "filebase/Zarn.h"
#include "platform/Clock.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "userbase/FatalExit.h"

namespace brell {

namespace {

// The run's fatal texts, handed to userbase::FatalMessage: RunBrell passes code 3 when the base
// will not open and code 7 when the area list cannot be loaded.
const char* const kBrellErrors[] = {
    "Complete, No Errors",
    "Config File Not Specified On Command Line",
    "Unable To Open Config File",
    "Unable To Open File System",
    "Unable To Create 'File.Paths'",
    "Reached End of Config File Before Phase 2",
    "Error opening 'File_List' directory",
    "Error reading 'File_Areas'",
    "Error creating index",
    "",
};

// Every command word, matched case-blind by IsWord. ParseCommandLine uses it so that ADDFILE takes
// a following argument as its description file only when that argument is not itself a command
// word.
constexpr const char* kWords[] = {"DELAREA",   "MOVEAREA",   "MOVEFILESTOUL", "MOVEFILESTODL", "MOVEAFILE",
                                  "TOUCHFILE", "TOUCHDATE",  "USEFILEDATE",   "PRUNE",         "DELETEFILES",
                                  "DELBACKUPS", "REBUILDDESC", "ADDAFILE",     "ADDFILE",       "DELFILE",
                                  "DELFILESBYDAYS"};


bool IsWord(std::string_view arg) {
  return std::any_of(std::begin(kWords), std::end(kWords), [&](const char* w) { return plat::SameTextNoCase(arg, w); });
}

void Usage(std::FILE* out) {
  std::fprintf(out,
               "\nUsage:  Brell <command> [<command> ...]\n\n"
               "The commands run in this order, whatever their order on the line:\n"
               "DELAREA <list>                 delete every file record of the areas (list: 5,3-1)\n"
               "MOVEAREA <from-to,...>         move every file record of area from to area to\n"
               "MOVEAFILE <name> <from> <to>   move one file record to another area\n"
               "PRUNE                          rebuild the base without blank records and dead descriptions\n"
               "ADDFILE <file> <area> [<description file>]\n"
               "                               add a file from disk to an area\n"
               "DELFILE <name> <area>          delete one file record (the file on disk stays)\n"
               "TOUCHFILE <name> <area>        give one file record a new date and its size on disk\n"
               "ADDAFILE                       add files, asking for each\n"
               "DELFILESBYDAYS DIR|DEL <days> <area>\n"
               "                               list or delete the files of an area older than <days>\n\n"
               "MOVEFILESTOUL, MOVEFILESTODL   the moves also move the files to the upload or download path\n"
               "DELETEFILES                    DELAREA also deletes the files on disk\n"
               "DELBACKUPS                     PRUNE deletes the old base files instead of keeping them as .Old\n"
               "TOUCHDATE <yy-m-d>             the date TOUCHFILE gives, the year from 1900 (98-2-28)\n"
               "USEFILEDATE                    TOUCHFILE gives the date of the file on disk\n"
               "REBUILDDESC                    accepted; no effect\n\n");
}

// The largest day count of DELFILESBYDAYS: far past any file's age.
constexpr int32_t kDaysMax = 1000000;

}  // namespace

// Only digits pass, so a sign, a blank or empty text is refused. The ten-digit limit keeps the
// 64-bit sum from overflowing (9,999,999,999 fits) before it is compared with max. Example: "0042"
// with max 100 gives 42, while "12345678901" is refused for its length.
std::optional<int32_t> ParseNumber(std::string_view text, int32_t max) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > max) return std::nullopt;
  return static_cast<int32_t>(v);
}

// Splits on commas, then each item at its first dash; an item without a dash is a single area (b
// is a). Empty items, as in "5,,7", are skipped silently. "-4" or "4-" leave one side with no
// number and go into *complaint, and the rest of the list is still read.
std::vector<int32_t> ParseAreaList(std::string_view list, std::string* complaint) {
  std::vector<int32_t> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    const size_t dash = item.find('-');
    const auto a = ParseNumber(item.substr(0, dash), kAreaNumberMax);
    const auto b = dash == std::string_view::npos ? a : ParseNumber(item.substr(dash + 1), kAreaNumberMax);
    if (!a || !b) {
      if (complaint) *complaint += "Invalid area '" + std::string(item) + "'\n";
      continue;
    }
    // A range is pushed low to high whatever its order: "3-1" adds 1, 2, 3, so "5,3-1" gives 5, 1,
    // 2, 3. Duplicates are kept. The size check cuts the list at kAreaNumberMax entries, even for
    // a range as wide as "0-10240".
    for (int32_t n = std::min(*a, *b); n <= std::max(*a, *b) && out.size() < kAreaNumberMax; ++n) out.push_back(n);
  }
  return out;
}

// Walks argv once. Each word takes its values from the arguments right after it, through value and
// number, which advance i. A value is taken as it stands even when it is a command word, so
// "MOVEAFILE PRUNE 1 2" names the file PRUNE. A word's refused values gather in complaint and
// become one entry of o.complaints.
Options ParseCommandLine(int argc, const char* const* argv) {
  Options o;
  int i = 1;
  // The next argument as a value of `word`; a missing one is a complaint.
  auto value = [&](const char* word, std::string* v) {
    if (i >= argc) {
      o.complaints.push_back(std::string("Missing value for ") + word + "\n");
      return false;
    }
    *v = argv[i++];
    return true;
  };
  // Leaves *n unchanged on failure. A bad value is reported with the range it had to fit;
  // DELFILESBYDAYS passes kDaysMax as the limit for its day count.
  auto number = [&](const char* word, int32_t* n, int32_t max = kAreaNumberMax) {
    std::string v;
    if (!value(word, &v)) return false;
    const auto parsed = ParseNumber(v, max);
    if (!parsed) {
      o.complaints.push_back("Invalid number '" + v + "' for " + word + " (0 to " + std::to_string(max) + ")\n");
      return false;
    }
    *n = *parsed;
    return true;
  };
  while (i < argc) {
    const std::string arg = argv[i++];
    std::string v, complaint;
    // DELAREA may be given more than once: the lists are merged, sorted and cut back to
    // kAreaNumberMax entries.
    if (plat::SameTextNoCase(arg, "DELAREA")) {
      if (value("DELAREA", &v)) {
        const auto areas = ParseAreaList(v, &complaint);
        o.delAreas.insert(o.delAreas.end(), areas.begin(), areas.end());
        std::sort(o.delAreas.begin(), o.delAreas.end());
        if (o.delAreas.size() > static_cast<size_t>(kAreaNumberMax)) o.delAreas.resize(kAreaNumberMax);
      }
    } else if (plat::SameTextNoCase(arg, "MOVEAREA")) {
      // Split like ParseAreaList, but each item is kept as a from-to pair in the order given:
      // "4-7,9" adds the pair (4,7) and refuses "9".
      if (value("MOVEAREA", &v)) {
        std::string_view rest(v);
        while (!rest.empty()) {
          const size_t comma = rest.find(',');
          const std::string_view item = rest.substr(0, comma);
          rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
          if (item.empty()) continue;
          const size_t dash = item.find('-');
          const auto a = ParseNumber(item.substr(0, dash), kAreaNumberMax);
          const auto b = dash == std::string_view::npos ? a : ParseNumber(item.substr(dash + 1), kAreaNumberMax);
          // Each item is a pair a-b: an area alone names no target.
          if (!a || !b || dash == std::string_view::npos)
            complaint += "Invalid area pair '" + std::string(item) + "' for MOVEAREA (from-to, as 4-7)\n";
          else
            o.moveAreas.emplace_back(*a, *b);
        }
      }
    } else if (plat::SameTextNoCase(arg, "MOVEFILESTOUL")) {
      o.moveToUpload = true;
    } else if (plat::SameTextNoCase(arg, "MOVEFILESTODL")) {
      o.moveToDownload = true;
    } else if (plat::SameTextNoCase(arg, "MOVEAFILE")) {
      // The three values are read in turn and the chain stops at the first missing or refused one,
      // so moveAFile is true only when all three were read.
      o.moveAFile = value("MOVEAFILE", &o.moveName) && number("MOVEAFILE", &o.moveFrom) && number("MOVEAFILE", &o.moveTo);
    } else if (plat::SameTextNoCase(arg, "TOUCHFILE") || plat::SameTextNoCase(arg, "DELFILE") || plat::SameTextNoCase(arg, "ADDFILE")) {
      const std::string word = arg;
      // Cleared for each of these words, so only an ADDFILE that is the last of them keeps a
      // description file. The name and area also come from the last of them, while each word sets
      // only its own flag.
      o.descFile.clear();
      const bool ok = value(word.c_str(), &o.fileName) && number(word.c_str(), &o.fileArea);
      // "ADDFILE a.zip 3 PRUNE" has no description file, and PRUNE is read as the next word.
      if (ok && plat::SameTextNoCase(word, "ADDFILE") && i < argc && !IsWord(argv[i])) o.descFile = argv[i++];
      bool& given = plat::SameTextNoCase(word, "ADDFILE") ? o.addFile : plat::SameTextNoCase(word, "DELFILE") ? o.delFile : o.touchFile;
      given = ok;
    } else if (plat::SameTextNoCase(arg, "TOUCHDATE")) {
      if (value("TOUCHDATE", &v)) {
        // Year (from 1900), month and day, each all digits: "98-2-28".
        const size_t first = v.find('-'), second = first == std::string::npos ? first : v.find('-', first + 1);
        const std::string_view text(v);
        // The year is capped at 999 and counted from 1900, so "98" is 1998 and "123" is 2023. With
        // no dash, first is npos: the year takes the whole text and the month and day are none.
        const auto y = ParseNumber(text.substr(0, first), 999);
        const auto m = second == std::string::npos ? std::nullopt : ParseNumber(text.substr(first + 1, second - first - 1), 12);
        const auto d = second == std::string::npos ? std::nullopt : ParseNumber(text.substr(second + 1), 31);
        struct tm t {};
        if (y && m && d) {
          t.tm_year = *y;
          t.tm_mon = *m - 1;
          t.tm_mday = *d;
          // -1 lets mktime work out daylight saving for that day itself.
          t.tm_isdst = -1;
        }
        // mktime normalizes out-of-range fields in t, which the check after it relies on.
        // "98-2-30" comes back as 2 March 1998 (tm_mon 2, not 1) and is refused; a month or day of
        // 0 is refused the same way.
        const time_t when = y && m && d ? mktime(&t) : -1;
        // A day the month does not have (2-30) comes back as another one.
        if (when != -1 && t.tm_year == *y && t.tm_mon == *m - 1 && t.tm_mday == *d)
          o.touchDate = when;
        else
          complaint += "Invalid date '" + v + "' for TOUCHDATE (year from 1900-month-day, 98-2-28)\n";
      }
    } else if (plat::SameTextNoCase(arg, "USEFILEDATE")) {
      o.useFileDate = true;
    } else if (plat::SameTextNoCase(arg, "PRUNE")) {
      o.prune = true;
    } else if (plat::SameTextNoCase(arg, "DELETEFILES")) {
      o.deleteFiles = true;
    } else if (plat::SameTextNoCase(arg, "DELBACKUPS")) {
      o.delBackups = true;
    } else if (plat::SameTextNoCase(arg, "REBUILDDESC")) {
      o.rebuildDesc = true;
    } else if (plat::SameTextNoCase(arg, "ADDAFILE")) {
      o.addAFile = true;
    } else if (arg == "/?" || arg == "-?") {
      o.usage = true;
    } else if (plat::SameTextNoCase(arg, "DELFILESBYDAYS")) {
      // Reset first, so a later DELFILESBYDAYS with bad values cancels an earlier good one.
      o.byDays = false;
      if (value("DELFILESBYDAYS", &v)) {
        // Any word other than "DEL" (case-blind), "DIR" included, only lists.
        o.byDaysDelete = plat::SameTextNoCase(v, "DEL");
        // A day count that is no number would select every file.
        o.byDays = number("DELFILESBYDAYS", &o.days, kDaysMax) && number("DELFILESBYDAYS", &o.byDaysArea);
      }
    } else {
      // Not a complaint, so the run still goes ahead. Arguments meant as its values are then read
      // as words of their own.
      o.ignored.push_back("Unknown command word '" + arg + "' ignored");
    }
    // One complaint entry per word, holding every problem found in its values.
    if (!complaint.empty()) o.complaints.push_back(complaint);
  }
  return o;
}

// Works on the magnitude as unsigned; 0 minus the value also handles the smallest long long, whose
// negation does not fit a long long. A comma goes before each digit followed by a multiple of
// three digits. For "1234567" (7 digits) that is before index 1 and index 4, giving "1,234,567".
std::string Thousands(long long value) {
  const bool negative = value < 0;
  unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return negative ? "-" + out : out;
}

// Opens the log at the first entry, in append mode, with a heading holding the time. When the open
// fails the entry is dropped and the next entry tries again. The quoted name is padded or cut to
// 32 characters. Kind 4 shows no name, and an unknown kind writes nothing.
void Log::Entry(int kind, std::string_view name, long error) {
  if (!f_) {
    f_ = std::fopen(path_.c_str(), "a");
    if (!f_) return;
    const time_t now = time(nullptr);
    char when[32];
    struct tm local {};
    localtime_r(&now, &local);
    // A stamp laid out like ctime's, without its newline.
    std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
    std::fprintf(f_, "Brell Log File - %.24s\n\n", when);
  }
  const std::string quoted = "\"" + std::string(name) + "\"";
  switch (kind) {
    case 1: std::fprintf(f_, "%-32.32s belongs to no file area. Error %ld\n", quoted.c_str(), error); break;
    case 2: std::fprintf(f_, "%-32.32s has no description. Error %ld\n", quoted.c_str(), error); break;
    case 3: std::fprintf(f_, "%-32.32s could not be copied to new directory. Error %ld\n", quoted.c_str(), error); break;
    case 4: std::fprintf(f_, "File system could not be opened. Error %ld\n", error); break;
    case 5: std::fprintf(f_, "%-32.32s could not be deleted from old directory. Error %ld\n", quoted.c_str(), error); break;
    default: break;
  }
  // Flushed at each entry, so a run killed later keeps its entries.
  std::fflush(f_);
}

namespace {

// Separates the fields on the first line of a journal note.
constexpr char kField = '\x1F';

// The handle of a run that failed, open until the process ends.
FileBaseHandle* gKeptOpen = nullptr;
// Ends every note; a note that does not end with it was cut short.
constexpr std::string_view kJournalEnd = "\x1E" "END\n";

// A journal's text as a step; nothing for a note cut short or no note.
std::optional<Step> ParseStep(std::string text);

}  // namespace

// Opens or creates the journal read-write. A failed open leaves fd_ empty, and Begin, End, LockRun
// and Pending then act as if there were no journal.
bool Journal::Open(const std::string& path) {
  fd_.reset(plat::OpenFile(path, O_RDWR | O_CREAT, 0644));
  return static_cast<bool>(fd_);
}

// One write of the whole step (a kill cannot cut a write in two), its end
// marked, so a step is either there whole or not at all.
bool Journal::Begin(const Step& step) {
  // Without a journal, the step runs unnoted.
  if (!fd_) return true;
  // The note is "BRELL1", then kind, name, from, to, sourceDir, targetDir and copied, each after a
  // kField. Then come a newline, the description (which may span lines) and the end mark.
  // ParseStep reads back exactly these eight fields.
  std::string text = "BRELL1";
  for (const std::string& f : {std::string(1, step.kind), step.name, std::to_string(step.from), std::to_string(step.to),
                               step.sourceDir, step.targetDir, std::string(step.copied ? "1" : "0")})
    (text += kField) += f;
  text += '\n';
  text += step.description;
  text += kJournalEnd;
  // A note cut short has no end mark: it is no step.
  return ftruncate(fd_.get(), 0) == 0 && plat::WriteAllAt(fd_.get(), text.data(), text.size(), 0);
}

// Emptying the file clears the step: an empty journal parses as no step.
bool Journal::End() { return !fd_ || ftruncate(fd_.get(), 0) == 0; }

plat::ApiRet Journal::LockRun() {
  // Locks the journal's first byte exclusively. With no journal open there is nothing to lock, and
  // kNoError lets the run go on.
  return fd_ ? plat::LockRange(fd_.get(), 0, 1, plat::LockKind::Exclusive, 0) : plat::kNoError;
}

// Reads the whole file from offset 0 in 8 KiB pieces, until a read gives 0 bytes. A read error
// returns false with *step already reset, so the caller can tell an unreadable journal from an
// empty one.
bool Journal::Pending(std::optional<Step>* step) const {
  step->reset();
  if (!fd_) return true;
  std::string text;
  char buf[8192];
  for (off_t pos = 0;;) {
    const ssize_t n = plat::ReadFullAt(fd_.get(), buf, sizeof buf, pos);
    if (n < 0) return false;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    pos += n;
  }
  *step = ParseStep(text);
  return true;
}

namespace {

// Takes only text ending in the end mark. The first line must split into exactly eight fields, the
// first "BRELL1" and the second one character. Everything after the first newline is the
// description. from and to go through strtol, so a field without digits reads as 0. A kind other
// than move, delete or add is no step.
std::optional<Step> ParseStep(std::string text) {
  if (text.size() < kJournalEnd.size() || text.compare(text.size() - kJournalEnd.size(), kJournalEnd.size(), kJournalEnd) != 0)
    return std::nullopt;
  text.resize(text.size() - kJournalEnd.size());
  const size_t eol = text.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  std::vector<std::string> f;
  // A kField right before the newline still yields an empty last field: the loop runs once more
  // with pos at the newline. So an empty directory field counts as one of the eight.
  for (size_t pos = 0; pos <= eol;) {
    size_t end = text.find(kField, pos);
    if (end == std::string::npos || end > eol) end = eol;
    f.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  if (f.size() != 8 || f[0] != "BRELL1" || f[1].size() != 1) return std::nullopt;
  Step s;
  s.kind = f[1][0];
  s.name = f[2];
  s.from = static_cast<int32_t>(std::strtol(f[3].c_str(), nullptr, 10));
  s.to = static_cast<int32_t>(std::strtol(f[4].c_str(), nullptr, 10));
  s.sourceDir = f[5];
  s.targetDir = f[6];
  s.copied = f[7] == "1";
  s.description = text.substr(eol + 1);
  if (s.kind != Step::kMove && s.kind != Step::kDelete && s.kind != Step::kAdd) return std::nullopt;
  return s;
}

}  // namespace

// After Close, the next Entry reopens the file and writes a new heading.
void Log::Close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

// True only when this run finished a journal step of the same kind for the same area and name
// (compared case-blind); to has to match only for moves. Example: a finished move of "a.zip" from
// 3 to 5 matches MOVEAFILE A.ZIP 3 5 but not 3 6.
bool Context::Finished(char kind, const std::string& name, int32_t from, int32_t to) const {
  return finished && finished->kind == kind && plat::SameTextNoCase(finished->name, name) && finished->from == from &&
         (kind != Step::kMove || finished->to == to);
}

// Linear search: the first record with that number, or null when no area has it.
const FileAreaRecord* Context::Area(int32_t number) const {
  for (const FileAreaRecord& a : areas)
    if (a.number == number) return &a;
  return nullptr;
}

bool Fail(Context& ctx, const std::string& what) {
  // Tells the user the next run finishes the change; ctx.failed stops the commands that follow.
  std::fprintf(ctx.out, "%s; the run stops here and the next run finishes the change\n", what.c_str());
  ctx.failed = true;
  return false;
}

// ZARNLASTERROR gives an error code, shown with strerror, and the file it concerns. With no file
// name, the text says "the file base".
bool ReadFailed(Context& ctx, const std::string& what) {
  const char* file = nullptr;
  const int err = ZARNLASTERROR(ctx.h, &file);
  return Fail(ctx, "Error " + std::to_string(err) + " (" + std::strerror(err) + ") reading '" +
                       std::string(file && *file ? file : "the file base") + "' " + what);
}

// The format must bring its own newline. Unlike Fail, this only decides the exit code; the run
// goes on.
void Refuse(Context& ctx, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(ctx.out, format, args);
  va_end(args);
  ctx.refused = true;
}

// A code without its own text is shown as a number.
void ShowLibraryError(std::FILE* out, uint32_t code, std::string_view name) {
  const std::string n(name);
  switch (code) {
    case ZARN_MUTEX_TIMEOUT: std::fprintf(out, "File system timeout\n"); break;
    case ZARN_DATA_SEEK: std::fprintf(out, "Error seeking into file - '%s'\n", n.c_str()); break;
    case ZARN_DATA_WRITE: std::fprintf(out, "Error writing to file - '%s'\n", n.c_str()); break;
    case ZARN_DELETE_DATED: std::fprintf(out, "Error deleting dated entry - '%s'\n", n.c_str()); break;
    case ZARN_DELETE_AREA_NAME: std::fprintf(out, "Error deleting area/name entry - '%s'\n", n.c_str()); break;
    case ZARN_DELETE_NAME: std::fprintf(out, "Error deleting name entry - '%s'\n", n.c_str()); break;
    case ZARN_ADD_DATED: std::fprintf(out, "Error adding file area/date - '%s'\n", n.c_str()); break;
    case ZARN_ADD_AREA_NAME: std::fprintf(out, "Error adding file area/name - '%s'\n", n.c_str()); break;
    case ZARN_ADD_NAME: std::fprintf(out, "Error adding file name - '%s'\n", n.c_str()); break;
    case ZARN_PATH_WRITE: std::fprintf(out, "Error writing to 'File.Paths' - '%s'\n", n.c_str()); break;
    case ZARN_DESC_WRITE: std::fprintf(out, "Error writing to 'File.Descriptions' - '%s'\n", n.c_str()); break;
    case ZARN_READ_ERROR: std::fprintf(out, "Error reading the file base - '%s'\n", n.c_str()); break;
    case ZARN_INDEX_FLUSH: std::fprintf(out, "Error writing an index to disk - '%s'\n", n.c_str()); break;
    default: std::fprintf(out, "Unknown error %u - '%s'\n", code, n.c_str()); break;
  }
}

// Reads records from 0 until one is empty and returns the first that fbtools::SamePath matches.
// Otherwise the path is appended (index -1) and given number n, the count of records read. With
// records 0 to 2 filled and 3 empty, the new path is number 3.
int32_t FindOrAddPath(FileBaseHandle* h, const std::string& path, std::FILE* out) {
  char text[ZARN_PATH_SIZE];
  int32_t n = 0;
  for (;; ++n) {
    // A read that fails is no end of the list: the path might be further on.
    if (ZARNREADFILEPATH(h, n, text) != ZARN_OK) return kPathReadFailed;
    if (text[0] == '\0') break;
    if (fbtools::SamePath(text, path)) return n;
  }
  std::fprintf(out, "Adding new path '%s' to paths list\n", path.c_str());
  return ZARNWRITEFILEPATH(h, -1, path.c_str()) == ZARN_OK ? n : kPathWriteFailed;
}

namespace {

// The entry of the folder that `name` names: exactly, else case-blind (the
// first in byte order). 0 with *entry; ENOENT when none; else the errno of
// the look or the listing that failed.
int LookUp(int dirFd, std::string_view name, std::string* entry) {
  // A name that plat::IsPlainComponent rejects is reported as not there.
  if (!plat::IsPlainComponent(name)) return ENOENT;
  const std::string exact(name);
  struct stat st {};
  // An exact name wins whatever kind of entry it is; links are not followed.
  if (fstatat(dirFd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    *entry = exact;
    return 0;
  }
  // Only "no such entry" falls through to the case-blind search; any other error is returned as it
  // is.
  if (errno != ENOENT) return errno;
  // fdopendir takes over the descriptor it gets, and closedir closes it. The duplicate keeps dirFd
  // open for the caller.
  const int dupFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return errno;
  DIR* d = fdopendir(dupFd);
  if (!d) {
    const int err = errno;
    // When fdopendir fails the duplicate is still ours: owner closes it on leaving scope.
    plat::UniqueFd owner(dupFd);
    return err;
  }
  // The duplicate shares its read position with dirFd, so the listing is rewound to start at the
  // first entry.
  rewinddir(d);
  std::optional<std::string> best;
  const int err = plat::MatchNoCase(d, name, &best);
  closedir(d);
  if (err != 0) return err;
  if (!best) return ENOENT;
  *entry = *best;
  return 0;
}

}  // namespace

// Tries the normalized path in one open. Only when that says "not there" does it walk from the
// root or the current directory, resolving each component with LookUp, so "FILES/dl" can open
// "Files/DL". Empty and "." components are skipped, and ".." is opened as it is.
int OpenFolder(std::string_view path, plat::UniqueFd* out) {
  const std::string norm = plat::NormalizePath(path);
  if (norm.empty()) return ENOENT;
  // Written as it is on disk (the common case): one open.
  plat::UniqueFd fd(open(norm.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) {
    *out = std::move(fd);
    return 0;
  }
  if (errno != ENOENT) return errno;
  plat::UniqueFd cur(open(norm[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return errno;
  std::string_view rest(norm);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view comp = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (comp.empty() || comp == ".") continue;
    std::string entry(comp);
    if (comp != "..") {
      if (const int err = LookUp(cur.get(), comp, &entry); err != 0) return err;
    }
    // When the entry found is not a folder, O_DIRECTORY makes the open fail, and that errno is
    // returned.
    plat::UniqueFd next(openat(cur.get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next) return errno;
    cur = std::move(next);
  }
  *out = std::move(cur);
  return 0;
}

// After LookUp, fstatat fills *st without following links. Anything but a regular file, links and
// folders included, is reported as ENOENT.
int FindFile(int dirFd, std::string_view name, std::string* entry, struct stat* st) {
  if (const int err = LookUp(dirFd, name, entry); err != 0) return err;
  if (fstatat(dirFd, entry->c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return S_ISREG(st->st_mode) ? 0 : ENOENT;
}

namespace {

// The areas the commands must find in the area list: the targets of the
// moves, and the areas of DELFILESBYDAYS and ADDFILE. One line for each
// that is not there; false when any is missing.
bool TargetAreasKnown(const Context& ctx, std::FILE* out) {
  const Options& o = ctx.options;
  bool known = true;
  // Reports every missing area rather than stopping at the first, so one run lists them all.
  auto need = [&](int32_t area, const char* word) {
    if (ctx.Area(area)) return;
    std::fprintf(out, "%s: there is no file area #%d in '%s'\n", word, area, kFileAreasFile);
    known = false;
  };
  for (const auto& [from, to] : o.moveAreas)
    if (from != 0 && to != 0) need(to, "MOVEAREA");
  if (o.moveAFile) need(o.moveTo, "MOVEAFILE");
  if (o.byDays) need(o.byDaysArea, "DELFILESBYDAYS");
  if (o.addFile) need(o.fileArea, "ADDFILE");
  return known;
}

// Opens the utility's journal in the base folder. False (a message said
// why) when a journal that is there cannot be opened: the step it may hold
// must not be lost. One that cannot be made leaves the steps unjournalled.
bool OpenJournal(Context& ctx) {
  // The journal goes in the base folder as ResolveExisting gives it, else in "Files".
  const std::string path = plat::JoinPath(plat::ResolveExisting("Files").value_or("Files"), "Brell.Journal");
  if (ctx.journal.Open(path)) return true;
  // Saved before lstat can change errno.
  const int err = errno;
  struct stat st {};
  // Only when no journal file exists may the run go on without one. A journal that exists but will
  // not open may hold a step, and it stops the run.
  if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    std::fprintf(ctx.out, "Error %d opening 'Brell.Journal'; commands run without it\n", err);
    return true;
  }
  return Fail(ctx, "Error " + std::to_string(err) + " (" + std::strerror(err) + ") opening 'Brell.Journal'");
}

}  // namespace

// Checks the command line, takes the journal lock, opens the base and finishes any pending step.
// It then runs DELAREA, MOVEAREA, MOVEAFILE, PRUNE, one of ADDFILE/DELFILE/TOUCHFILE, ADDAFILE and
// DELFILESBYDAYS, in that order. Exit 0 only when nothing failed, was refused or may be off disk.
int RunBrell(const Options& options, std::FILE* out, std::FILE* in) {
  std::fprintf(out, "Brell 0.98b -- File System Utility Program\n");
  std::fprintf(out, "Batch maintenance of the file base\n");
  std::fprintf(out, "Areas, files, descriptions and the prune\n");
  // The usage ends the run before any lock or open of the base.
  if (options.usage) {
    Usage(out);
    return 0;
  }
  for (const std::string& word : options.ignored) std::fprintf(out, "%s\n", word.c_str());
  // A command line with a refused value runs nothing: a command that ran
  // without its bad part would do what the sysop did not ask for.
  if (!options.complaints.empty()) {
    for (const std::string& c : options.complaints) std::fprintf(out, "%s", c.c_str());
    std::fprintf(out, "Nothing was run: the command line has values that were refused\n");
    return 1;
  }
  const uint32_t start = plat::MsCount();
  Context ctx;
  ctx.options = options;
  ctx.out = out;
  ctx.in = in;
  // One run at a time: two would build their prunes in the same folder and
  // take each other's journal steps for those of a killed run. The run
  // holds its journal locked; a second run ends without touching the base.
  // (Without a base folder the open below fails and says so.)
  if (plat::DirectoryExists("Files")) {
    if (!OpenJournal(ctx)) {
      std::fprintf(out, "\r\nThe file base was not changed as asked: see above\r\n");
      return 1;
    }
    if (const plat::ApiRet locked = ctx.journal.LockRun(); locked != plat::kNoError) {
      if (locked == plat::kLockViolation)
        std::fprintf(out, "The file base is in use: another run of Brell holds 'Files\\Brell.Journal'. Nothing was run\n");
      else
        std::fprintf(out, "Error %u locking 'Files\\Brell.Journal'. Nothing was run\n", static_cast<unsigned>(locked));
      return 1;
    }
  }
  ZARNINIT();
  // An open that fails is logged as kind 4 with the library's code and ends the run with text 3.
  if (const uint32_t rc = ZARNOPEN("Files", &ctx.h, 0); rc != ZARN_OK) {
    ctx.log.Entry(4, "", static_cast<long>(rc));
    ctx.log.Close();
    ZARNDEINIT();
    return userbase::FatalMessage(kBrellErrors, 3, out);
  }
  // An open that finished a swap a stopped run left, whose folder could
  // not be flushed: the swap stands, but may not be on disk.
  bool notOnDisk = false;
  auto openedWhole = [&] {
    const char* what = nullptr;
    if (const int err = ZARNLASTERROR(ctx.h, &what); err != 0) {
      std::fprintf(out, "Error %d (%s) flushing '%s' after finishing an earlier change: it may not be on disk\n", err,
                   std::strerror(err), what);
      notOnDisk = true;
    }
  };
  // Called again after the prune's reopen; either call can mark the run to end with 1.
  openedWhole();
  auto fatal = [&](int code) {
    if (ctx.h) ZARNCLOSE(ctx.h);
    ctx.log.Close();
    ZARNDEINIT();
    return userbase::FatalMessage(kBrellErrors, code, out);
  };
  // Text 7 is "Error reading 'File_Areas'".
  if (FileAreaListLoad(kFileAreasFile, ctx.areas) != 0) return fatal(7);
  // Checked before any change, so a wrong area number stops the run with the base untouched.
  if (!TargetAreasKnown(ctx, out)) {
    ZARNCLOSE(ctx.h);
    ZARNDEINIT();
    std::fprintf(out, "Nothing was run: a command names an area that is not in the area list\n");
    return 1;
  }
  // A run that failed keeps its handle's notes in File.Journal for the
  // next open, as a killed run does: closing the handle would clear them,
  // so it stays open until the process ends.
  auto failed = [&] {
    // The handle is parked in gKeptOpen and never closed, while ZARNDEINIT still runs.
    gKeptOpen = ctx.h;
    ctx.log.Close();
    ZARNDEINIT();
    std::fprintf(out, "\r\nThe file base was not changed as asked: see above\r\n");
    return 1;
  };
  // Runs before every command, so a step left by a killed run is finished (or an add undone)
  // before new changes. ctx.finished is then there for the commands to consult.
  FinishPendingStep(ctx);
  if (ctx.failed) return failed();

  if (!options.delAreas.empty()) std::fprintf(out, "Deleting %d areas\n", static_cast<int>(options.delAreas.size()));
  // Area 0 is never deleted or moved; the loops start nothing more once a command has failed.
  for (int32_t a : options.delAreas)
    if (a != 0 && !ctx.failed) DelArea(ctx, a);
  for (const auto& [from, to] : options.moveAreas)
    if (from != 0 && to != 0 && !ctx.failed) MoveArea(ctx, from, to);
  if (options.moveAFile && !ctx.failed) MoveAFile(ctx, options.moveName, options.moveFrom, options.moveTo);
  if (ctx.failed) return failed();
  // A prune that fails leaves the old base whole: the commands after it
  // run on it, and the run ends non-zero.
  bool pruneFailed = false, closeFailed = false;
  if (options.prune) {
    // The base is closed after the build because SwapInNewBase needs the old base closed. A close
    // failure is recorded, but the swap still goes ahead.
    const bool built = PruneIntoNew(ctx);
    if (ZARNCLOSE(ctx.h) != ZARN_OK) {
      std::fprintf(out, "Error writing the indexes of the file base to disk: the changes before the prune may not be on disk\n");
      closeFailed = true;
    }
    ctx.h = nullptr;
    pruneFailed = !built;
    // SwapInNewBase prints its own messages for kNotOnDisk and kFolderLeft. Every outcome but
    // kInPlace only sets the exit code, and the later commands still run.
    if (built) {
      switch (SwapInNewBase(ctx)) {
        case SwapOutcome::kInPlace: break;
        case SwapOutcome::kOldKept:
          std::fprintf(out, "The pruned base could not be put in place; the old base is kept\n");
          pruneFailed = true;
          break;
        case SwapOutcome::kNotOnDisk:
        case SwapOutcome::kFolderLeft: pruneFailed = true; break;
      }
    }
    // Reopened for the commands that follow; this open also finishes a swap that was left half
    // done.
    if (ZARNOPEN("Files", &ctx.h, 0) != ZARN_OK) {
      ctx.h = nullptr;
      return fatal(3);
    }
    openedWhole();
  }
  // Only one of the three runs, preferring ADDFILE, then DELFILE.
  if (options.addFile)
    AddFile(ctx, options.fileName, options.fileArea, options.descFile);
  else if (options.delFile)
    DelFile(ctx, options.fileName, options.fileArea);
  else if (options.touchFile)
    TouchFile(ctx, options.fileName, options.fileArea);
  if (options.addAFile && !ctx.failed) AddAFile(ctx);
  if (options.byDays && !ctx.failed) DelFilesByDays(ctx, options.byDaysDelete, options.days, options.byDaysArea);
  if (ctx.failed) return failed();

  ctx.log.Close();
  // Unsigned subtraction keeps the elapsed milliseconds right even when the counter wraps during
  // the run.
  std::fprintf(out, "\r\nTime used: %d seconds..\r\n", static_cast<int>((plat::MsCount() - start) / 1000));
  const uint32_t rc = ZARNCLOSE(ctx.h);
  ZARNDEINIT();
  if (rc != ZARN_OK) {
    std::fprintf(out, "Error writing the indexes of the file base to disk: the changes may not be on disk\n");
    closeFailed = true;
  }
  // A failed prune or close, a flush after an open, or a refused command each give 1, even though
  // the run went to its end.
  return pruneFailed || closeFailed || notOnDisk || ctx.refused ? 1 : 0;
}

}  // namespace brell
