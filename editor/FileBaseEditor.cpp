/*
 * Runs the interactive file base editor. FileBaseEditor opens the "Files" base, offering to create
 * it, and a FileEditor drives a letter menu whose actions add, edit, delete, redate, move and
 * search file records through the ZARN calls. Most actions first make a record current with
 * ZARNFINDEXACT and then change that current record, removing its index entries before the change
 * and adding them back after ZARNSETFILERECORD. Moves may also carry the disk file to the
 * destination area's directory from the EditorConfig file area list; disk failures go to
 * Kandrel.Log through FileLog. The caller's FileEditorMemory holds the upload or download choice
 * moves use.
 */
#include "editor/FileBaseEditor.h"
#include "platform/TextCase.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "editor/DateText.h"
#include "editor/FieldInput.h"
#include "editor/TextUtil.h"
#include "filebase/Zarn.h"
#include "platform/Path.h"

namespace kandrel {

using namespace fieldclass;

namespace {

// The log "Kandrel.Log": opened at its first line, closed when the editor
// is left.
class FileLog {
 public:
  ~FileLog() { Close(); }
  void Line(const std::string& name, int kind, int error) {
    // The log is opened on its first line only; tried_ keeps a failed open from being retried on
    // every line until Close.
    if (!f_ && !tried_) {
      tried_ = true;
      f_ = std::fopen("Kandrel.Log", "a");
      if (f_) {
        const time_t now = time(nullptr);
        char stamp[64];
        tm t{};
        localtime_r(&now, &t);
        std::strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", &t);
        std::fprintf(f_, "Kandrel Log File - %s\n\n", stamp);
      }
    }
    const std::string quoted = "\"" + name + "\"";
    // Kind 3 is a failed copy or move and 6 a copy that could not be flushed; every other kind,
    // such as the 5 from MoveCurrent, reads as a failed delete.
    const char* text = kind == 3   ? "could not be copied to new directory"
                       : kind == 6 ? "was copied to new directory, which could not be flushed to disk"
                                   : "could not be deleted from old directory";
    char line[256];
    // The quoted name is padded or cut to 32 characters so messages line up; each line goes to the
    // log when it is open and always to stderr.
    std::snprintf(line, sizeof line, "%-32.32s %s. Error %d\n", quoted.c_str(), text, error);
    if (f_) {
      std::fputs(line, f_);
      std::fflush(f_);
    }
    std::fputs(line, stderr);
  }
  void Close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
    tried_ = false;
  }

 private:
  std::FILE* f_ = nullptr;
  bool tried_ = false;
};

}  // namespace

void ZarnErrorReport(Console& con, const std::string& name, uint32_t error) {
  switch (error) {
    case 92: std::fprintf(stderr, "File system timeout\n"); break;
    case 150: std::fprintf(stderr, "Error seeking into file - '%s'\n", name.c_str()); break;
    case 151: std::fprintf(stderr, "Error writing to file - '%s'\n", name.c_str()); break;
    case 190: std::fprintf(stderr, "Error deleting dated entry - '%s'\n", name.c_str()); break;
    case 191: std::fprintf(stderr, "Error deleting area/name entry - '%s'\n", name.c_str()); break;
    case 192: std::fprintf(stderr, "Error deleting name entry - '%s'\n", name.c_str()); break;
    case 200: std::fprintf(stderr, "Error adding file area/date - '%s'\n", name.c_str()); break;
    case 201: std::fprintf(stderr, "Error adding file area/name - '%s'\n", name.c_str()); break;
    case 202: std::fprintf(stderr, "Error adding file name - '%s'\n", name.c_str()); break;
    default: std::fprintf(stderr, "Unknown Error %u - '%s'\n", error, name.c_str()); break;
  }
  // The pause keeps the message on screen before the caller goes on.
  con.Pause(2500);
}

namespace {

std::string NameOf(FileBaseHandle* h) { return ZarnFileName(h); }

// What a search that found no record says: a base that could not be read
// is no missing file.
const char* NotFoundText(uint32_t rc) {
  return rc == ZARN_READ_ERROR ? "could not be read from the file base" : "not found";
}

// The stored file on disk, as a Linux path (not yet resolved case-blind).
std::string DiskPathOf(FileBaseHandle* h) { return plat::JoinPath(plat::NormalizePath(ZarnDirectory(h)), NameOf(h)); }

class FileEditor {
 public:
  FileEditor(Console& con, const EditorConfig& config, FileEditorMemory& memory, FileBaseHandle* h)
      : con_(con), s_(con.screen), config_(config), memory_(memory), h_(h) {}

  void Run() {
    for (;;) {
      s_.Clear();
      s_.Write("\033[1mFile System Editor\033[0m\r\n\r\n");
      static const char* const items[] = {"Add a single file",
                                          "Delete all files in an area",
                                          "Delete a single file",
                                          "Adjust a files date",
                                          "Move a file from one area to another",
                                          "Move all files from one area to another",
                                          "Search file list for a filename",
                                          "Edit a file record"};
      for (int i = 0; i < 8; ++i) s_.Printf("[\033[1m%c\033[0m] %s\r\n", 'A' + i, items[i]);
      s_.Write("\r\nPress \033[1mESC\033[0m or \033[0m[\033[1mX\033[0m] to exit file editor\r");
      s_.Flush();
      const int key = UpperKey(con_.GetKey());
      switch (key) {
        case 'X':
        case kKeyEscape: return;
        case 'A':
          // The current record is zeroed so the record editor starts from an empty record for the
          // new file.
          ZARNZEROFILERECORD(h_);
          FileRecordEditor(con_, h_);
          break;
        case 'B': DeleteAreas(); break;
        case 'C': DeleteOne(); break;
        case 'D': Touch(); break;
        case 'E': MoveOne(); break;
        case 'F': MoveAreas(); break;
        case 'G': Search(); break;
        case 'H': Edit(); break;
        default: break;
      }
    }
  }

 private:
  // A prompt of two lines at `row`, the field on the second.
  bool AskName(int row, int column, const char* text, std::string& name) {
    s_.Goto(row, 1);
    s_.Write(text);
    name.clear();
    // Escape or an empty name cancels the action.
    return FieldInput(con_, row + 1, column, 30, name, 30, kFileName) && !name.empty();
  }
  bool AskArea(int row, int column, const std::string& text, uint32_t& area) {
    s_.Goto(row, 1);
    s_.Write(text);
    std::string v;
    if (!FieldInput(con_, row + 1, column, 9, v, 9, kDigits) || v.empty()) return false;
    // The field takes at most 9 digits, so the largest value, 999999999, fits in uint32_t.
    area = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    return true;
  }
  // "<before>'name'<after>": the prompts that name the file.
  static std::string Named(const char* before, const std::string& name, const char* after) {
    return std::string(before) + "'" + name + "'" + after;
  }

  bool YesKey() {
    s_.Flush();
    return UpperKey(con_.GetKey()) == 'Y';
  }

  void Edit() {
    std::string name;
    uint32_t area = 0;
    if (!AskName(17, 17, "Please enter the file you wish to edit\033[K\r\nFile Name: \r\n", name)) return;
    if (!AskArea(19, 17, Named("Please enter the number of the file area ", name, " is in\033[K\r\nFile Area: \r\n"), area)) return;
    // A name not found in the area returns to the menu without a message.
    if (ZARNFINDEXACT(h_, name.c_str(), area) == 0) FileRecordEditor(con_, h_);
  }

  // Removes the current record from the base (and its file from disk when
  // asked).
  void DeleteCurrent(bool fromDisk) {
    // Name and disk path are taken before the record is zeroed below, which would lose them.
    const std::string name = NameOf(h_);
    const std::string path = DiskPathOf(h_);
    // The disk file is unlinked only when a file resolves at that path.
    if (fromDisk)
      if (auto found = plat::ResolveExisting(path)) ::unlink(found->c_str());
    // A failure to drop the index entries is reported, but the record is still cleared and written
    // zeroed.
    if (const uint32_t rc = ZARNDELETEINDEXENTRIES(h_)) ZarnErrorReport(con_, name, rc);
    ZARNSETFILEDESCRIPTION(h_, nullptr);
    ZARNZEROFILERECORD(h_);
    ZARNSETFILERECORD(h_);
  }

  void DeleteOne() {
    s_.Goto(17, 1);
    // The disk question comes first; the name prompt at row 17 then writes over it.
    s_.Write("When deleting a file, should I also delete the file from the disk (y/N)?\033[K\r\n");
    const bool fromDisk = YesKey();
    std::string name;
    uint32_t area = 0;
    if (!AskName(17, 12, "Please enter the file you wish to delete\033[K\r\nFile Name: \r\n", name)) return;
    if (!AskArea(19, 12, Named("Please enter the number of the area ", name, " is in\033[K\r\nFile Area: \r\n"), area)) return;
    s_.Goto(22, 1);
    if (const uint32_t rc = ZARNFINDEXACT(h_, name.c_str(), area); rc != 0) {
      s_.Printf("File \"%s\" in area #%u %s!  Delete Failed!\r\n", name.c_str(), area, NotFoundText(rc));
    } else {
      DeleteCurrent(fromDisk);
      s_.Printf("File \"%s\" Deleted!\r\n", name.c_str());
    }
    s_.Flush();
    con_.Pause(1500);
  }

  std::vector<std::string> AskList(const char* const* lines) {
    s_.Goto(17, 1);
    for (int i = 0; i < 4; ++i) s_.Write(lines[i]);
    std::string text;
    std::vector<std::string> items;
    if (!FieldInput(con_, 21, 1, 70, text, 70, kNumberList)) return items;
    size_t start = 0;
    // Splits on commas and drops empty items, so "2,,5," gives "2" and "5"; start passes size()
    // only after the last item, which ends the loop.
    while (start <= text.size()) {
      size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) items.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return items;
  }

  // The names of an area's files in name order, taken before a bulk
  // operation changes the index the listing walks.
  std::vector<std::string> NamesInArea(uint32_t area) {
    std::vector<std::string> names;
    // The listing goes on while records belong to areas up to this one, and only those of this
    // area are collected.
    for (uint32_t rc = ZARNLISTFIRST(h_, area, 0, 0, nullptr); rc == 0 && ZARNGETFILEAREA(h_) <= area;
         rc = ZARNLISTNEXT(h_))
      if (ZARNGETFILEAREA(h_) == area) names.push_back(NameOf(h_));
    return names;
  }

  void DeleteAreas() {
    s_.Goto(17, 1);
    s_.Write("When deleting an area, should I also delete the files from the disk (y/N)?\033[K\r\n");
    const bool fromDisk = YesKey();
    static const char* const lines[] = {
        "Please enter the file AREAS you wish to delete. To specify a range of areas,\033[K\r\n",
        "use the format From-To. For example to delete areas 4 thru 6 type: 4-6\033[K\r\n",
        "Multiple areas can be separated by commas, like so: 2,5,7-9\033[K\r\n", "Press [ENTER] alone to quit.\033[K\r\n"};
    std::vector<uint32_t> areas;
    for (const std::string& item : AskList(lines)) {
      const size_t dash = item.find('-');
      if (dash == std::string::npos) {
        // An item without a dash is one area. strtoul stops at the dash, so "7-9" gives 7, the
        // part after it gives 9, and 7, 8 and 9 are added; "9-7" is swapped to the same range.
        areas.push_back(static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 10)));
        continue;
      }
      uint32_t a = static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 10));
      uint32_t b = static_cast<uint32_t>(std::strtoul(item.c_str() + dash + 1, nullptr, 10));
      if (a > b) std::swap(a, b);
      // At most 10240 areas are gathered in all, so a range like 1-4000000000 stops early.
      for (uint32_t n = a; n <= b && areas.size() < 10240; ++n) areas.push_back(n);
    }
    if (areas.size() > 10240) areas.resize(10240);
    if (areas.empty()) return;
    s_.Clear();
    for (uint32_t area : areas) {
      // Area 0, which is also what text without digits gives, is skipped.
      if (area == 0) continue;
      s_.Printf("\033[0mDeleting files in area \033[1m%u\033[0m...\r\n", area);
      s_.Flush();
      for (const std::string& name : NamesInArea(area))
        if (ZARNFINDEXACT(h_, name.c_str(), area) == 0) DeleteCurrent(fromDisk);
    }
    con_.Pause(2000);
  }

  void Touch() {
    std::string name;
    uint32_t area = 0;
    if (!AskName(17, 12, "Please enter the file you wish to touch\033[K\r\nFile Name: \r\n", name)) return;
    if (!AskArea(19, 12, Named("Please enter the number of the area ", name, " is in\033[K\r\nFile Area: \r\n"), area)) return;
    s_.Goto(21, 1);
    s_.Write("Please enter the date in the format MM/DD/YY. Enter 'FILE' to use files date.\033[K\r\n");
    s_.Write("Pressing enter with no input uses todays date.\033[K\r\nFile Date: \r\n");
    std::string text;
    // Up to 8 characters of any kind; upper-casing lets "file" work too.
    if (!FieldInput(con_, 23, 17, 8, text, 8, 0)) return;
    text = plat::AsciiUpper(text);
    s_.Goto(24, 1);
    if (const uint32_t rc = ZARNFINDEXACT(h_, name.c_str(), area); rc != 0) {
      s_.Printf("\r\nFile \"%s\" in area #%u %s!  Touch Failed!\r\n", name.c_str(), area, NotFoundText(rc));
      s_.Flush();
      con_.Pause(1500);
      return;
    }
    // Today's local date is the default: it is kept for FILE without a file on disk and for text
    // ParseDate rejects.
    time_t when = time(nullptr);
    const auto onDisk = plat::ResolveExisting(DiskPathOf(h_));
    struct stat st {};
    const bool exists = onDisk && stat(onDisk->c_str(), &st) == 0;
    TypedDate date{};
    tm t{};
    localtime_r(&when, &t);
    date = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
    if (text == "FILE") {
      if (exists) {
        localtime_r(&st.st_mtime, &t);
        date = {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday};
      }
    } else if (!text.empty()) {
      // A text that gives no date keeps today's.
      if (auto d = ParseDate(text, CurrentYear())) date = *d;
    }
    // Index entries are removed before the date changes and added back after the record is
    // written, so the index holds the new date.
    if (const uint32_t rc = ZARNDELETEINDEXENTRIES(h_)) ZarnErrorReport(con_, name, rc);
    // The size is refreshed from disk whenever the file exists, whichever date source was chosen.
    if (exists) ZARNSETFILESIZE(h_, static_cast<uint32_t>(st.st_size));
    const uint16_t word = FileDateMake(date.year, static_cast<unsigned>(date.month), static_cast<unsigned>(date.day));
    ZARNSETFILEDATE(h_, &word);
    ZARNSETINDEXENTRYDATE(h_, &word);
    uint32_t rc = ZARNSETFILERECORD(h_);
    if (rc == 0) rc = ZARNADDINDEXENTRIES(h_);
    if (rc != 0) {
      ZarnErrorReport(con_, name, rc);
      return;
    }
    // The year is shown counted from 1900, so 2026 shows as 126.
    s_.Printf("\r\nFile '%s' successfully touched with date of %d-%d-%d\r\n", name.c_str(), date.month, date.day,
              date.year - 1900);
    s_.Flush();
    con_.Pause(1500);
  }

  // The directory moves put files in: the destination area's upload or
  // download path; empty when moves touch only the file base.
  std::string Destination(uint32_t to) const {
    // Unset until MoveAreas has asked once; an area missing from the list gives no directory
    // either.
    if (memory_.destination == FileEditorMemory::Destination::Unset) return {};
    const FileAreaRecord* a = config_.FileArea(static_cast<int32_t>(to));
    if (!a) return {};
    // An upload choice falls back to the download path when the area has no upload path.
    if (memory_.destination == FileEditorMemory::Destination::Upload && !a->uploadPath.empty()) return a->uploadPath;
    return a->downloadPath;
  }

  uint32_t PathIndexFor(const std::string& dir) {
    char buf[ZARN_PATH_SIZE];
    int32_t i = 0;
    // Path entries are read from index 0 until an empty one, and the first whose text starts with
    // dir, ignoring case, is reused. Otherwise dir is written with index -1 and gets the index
    // after the last entry: with 3 entries, 3.
    for (;; ++i) {
      std::memset(buf, 0, sizeof buf);
      ZARNREADFILEPATH(h_, i, buf);
      if (buf[0] == '\0') break;
      if (plat::StartsWithNoCase(buf, dir)) return static_cast<uint32_t>(i);
    }
    std::printf("Adding new path '%s' to paths list\n", dir.c_str());
    ZARNWRITEFILEPATH(h_, -1, dir.c_str());
    return static_cast<uint32_t>(i);
  }

  // Moves the current record into another area: refused before anything
  // changes when that area already holds a file of the name.
  bool MoveCurrent(uint32_t to, const std::string& dir, bool copyAcross) {
    const std::string name = NameOf(h_);
    const uint32_t from = ZARNGETFILEAREA(h_);
    const int32_t offset = ZARNGETINDEXRECORDOFFSET(h_);
    // The target search changes the current record, so each branch below finds the moved file
    // again by its own area before returning or going on.
    if (from != to) {
      const uint32_t inTarget = ZARNFINDEXACT(h_, name.c_str(), to);
      if (inTarget == ZARN_READ_ERROR) {
        // Whether the target holds the name is unknown: no move that could
        // give the area two records of one file.
        ZARNFINDEXACT(h_, name.c_str(), from);
        s_.Printf("The file base could not be read for area #%u!  Move Failed!\r\n", to);
        return false;
      }
      if (inTarget == 0) {
        // The duplicate check made the other file current; the one being
        // moved comes back before anything is reported.
        ZARNFINDEXACT(h_, name.c_str(), from);
        s_.Printf("File \"%s\" already exists in area #%u!  Move Failed!\r\n", name.c_str(), to);
        return false;
      }
      // The offset shows whether the target search left another record current.
      if (ZARNGETINDEXRECORDOFFSET(h_) != offset) ZARNFINDEXACT(h_, name.c_str(), from);
    }
    const auto onDisk = plat::ResolveExisting(DiskPathOf(h_));
    // The disk file moves only when a destination directory is known and the file exists;
    // otherwise only the base record changes.
    if (!dir.empty() && onDisk) {
      const std::string target =
          plat::JoinPath(plat::ResolveExisting(plat::NormalizePath(dir)).value_or(plat::NormalizePath(dir)), name);
      // The rename never overwrites a file already in the target. When it fails and copyAcross is
      // set, as for bulk moves, the file is copied instead and the original removed.
      int rc = plat::RenameNoReplace(*onDisk, target);
      if (rc != 0 && copyAcross) {
        const plat::PlaceResult put = plat::CopyFile(*onDisk, target, false);
        rc = put.outcome == plat::Placed::NotDone ? put.error : 0;
        switch (put.outcome) {
          case plat::Placed::NotDone: break;
          // The copy is made: the file is moved all the same.
          case plat::Placed::NotFlushed: log_.Line(name, 6, put.error); [[fallthrough]];
          case plat::Placed::Done:
            // An original that cannot be removed is logged as kind 5, but the move still counts.
            if (::unlink(onDisk->c_str()) != 0) log_.Line(name, 5, errno);
            break;
        }
      }
      // The base is left unchanged when the file could not be placed.
      if (rc != 0) {
        log_.Line(name, 3, rc);
        return false;
      }
      std::string stored = dir;
      if (stored.back() != '\\' && stored.back() != '/') stored += '\\';
      ZARNSETPATHINDEX(h_, PathIndexFor(stored));
    }
    // The index entries go while the record still holds its old area and path; they are added back
    // after ZARNSETFILERECORD below.
    if (const uint32_t rc = ZARNDELETEINDEXENTRIES(h_)) {
      ZarnErrorReport(con_, name, rc);
      return false;
    }
    if (from != to) {
      ZARNSETFILEAREA(h_, to);
      ZARNSETINDEXAREANUMBER(h_, ZARNGETFILEAREA(h_));
      // Written again so that its header names the new area.
      std::vector<char> desc(ZARN_DESCRIPTION_SIZE, '\0');
      ZARNGETFILEDESCRIPTION(h_, desc.data());
      if (desc[0] != '\0') ZARNSETFILEDESCRIPTION(h_, desc.data());
    }
    uint32_t rc = ZARNSETFILERECORD(h_);
    if (rc == 0) rc = ZARNADDINDEXENTRIES(h_);
    if (rc != 0) {
      ZarnErrorReport(con_, name, rc);
      return false;
    }
    return true;
  }

  void MoveOne() {
    std::string name;
    uint32_t from = 0, to = 0;
    if (!AskName(17, 17, "Please enter the file you wish to move\033[K\r\nFile Name: \r\n", name)) return;
    if (!AskArea(19, 17, Named("Please enter the number of the area ", name, " is in now\033[K\r\nFile Area From: \r\n"), from)) return;
    if (!AskArea(21, 17, Named("Please enter the number of the area to put ", name, " in\033[K\r\nFile Area To: \r\n"), to)) return;
    s_.Goto(23, 1);
    // A move to the same area is refused before any lookup.
    if (from == to) {
      s_.Write("File can't be moved to the same area, silly!\033[K\r");
    } else if (const uint32_t rc = ZARNFINDEXACT(h_, name.c_str(), from); rc != 0) {
      s_.Printf("File \"%s\" in area #%u %s!  Move Failed!\r\n", name.c_str(), from, NotFoundText(rc));
    } else {
      const std::string dir = Destination(to);
      // When a destination is chosen and the area is known but both its paths are empty, a file on
      // disk cannot follow the record; the move is logged with error 999 as a copy failure and not
      // done.
      if (memory_.destination != FileEditorMemory::Destination::Unset && config_.FileArea(static_cast<int32_t>(to)) &&
          dir.empty() && plat::ResolveExisting(DiskPathOf(h_))) {
        log_.Line(name, 3, 999);
      } else if (MoveCurrent(to, dir, false)) {
        s_.Printf("File '%s' successfully moved from area #%u to #%u\r\n", name.c_str(), from, to);
      }
    }
    s_.Flush();
    con_.Pause(1500);
  }

  void MoveAreas() {
    s_.Goto(17, 1);
    s_.Write("When the files are moved, should they be put in the upload path,\033[K\r\n");
    s_.Write("or the download path of the new file area? Default=Download  (D/u)? \033[K");
    s_.Flush();
    // Any key but U chooses download; the choice stays in memory_ and also steers later
    // single-file moves.
    memory_.destination = UpperKey(con_.GetKey()) == 'U' ? FileEditorMemory::Destination::Upload
                                                          : FileEditorMemory::Destination::Download;
    static const char* const lines[] = {"Please enter the file areas you wish to move in the format From-To\033[K\r\n",
                                        "If you wish to move all files from area 4 to area 6 type: 4-6\033[K\r\n",
                                        "Multiple moves can be separated by commas, like so: 4-3,5-4\033[K\r\n",
                                        "Press [ENTER] alone to quit.\033[K\r\n"};
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (const std::string& item : AskList(lines)) {
      const size_t dash = item.find('-');
      // Items without a dash are ignored; "4-3" moves area 4 into area 3.
      if (dash == std::string::npos) continue;
      pairs.emplace_back(static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 10)),
                         static_cast<uint32_t>(std::strtoul(item.c_str() + dash + 1, nullptr, 10)));
    }
    if (pairs.empty()) return;
    s_.Clear();
    for (const auto& [from, to] : pairs) {
      // Pairs that name area 0 are skipped.
      if (from == 0 || to == 0) continue;
      s_.Printf("\033[0mMoving files from area \033[1m%u\033[0m to area \033[1m%u\033[0m...\r\n", from, to);
      const std::string dir = Destination(to);
      if (!dir.empty()) s_.Printf("  Moving files to '\033[1m%s\033[0m'\r\n", dir.c_str());
      for (const std::string& name : NamesInArea(from))
        if (ZARNFINDEXACT(h_, name.c_str(), from) == 0) MoveCurrent(to, dir, true);
      s_.Flush();
    }
    con_.Pause(2000);
  }

  void Search() {
    s_.Goto(20, 1);
    s_.Write("Filename: \033[K");
    std::string pattern;
    if (!FieldInput(con_, 20, 11, 35, pattern, 30, kFilePattern) || pattern.empty()) return;
    auto title = [&] {
      s_.Printf("\033[2J\033[1;1H\033[0mSearching for files that match '\033[1m%.35s\033[0m'\r\n", pattern.c_str());
    };
    title();
    // Only the part before the first wildcard starts the name search: "AB*.ZIP" starts at AB, and
    // "*.TXT" has an empty prefix, so every name is walked.
    const size_t wild = pattern.find_first_of("*?");
    const std::string prefix = plat::AsciiUpper(pattern.substr(0, wild));
    int matches = 0, onPage = 0;
    for (uint32_t rc = ZARNFINDFIRSTNAME(h_, prefix.c_str()); rc == 0; rc = ZARNFINDNEXTNAME(h_)) {
      const std::string name = NameOf(h_);
      // The walk stops at the first name that no longer begins with the prefix.
      if (plat::AsciiUpper(name).compare(0, prefix.size(), prefix) != 0) break;
      // Without wildcards the whole name must equal the pattern, ignoring case.
      const bool hit = wild != std::string::npos ? WildMatch(pattern, name) : plat::SameTextNoCase(pattern, name);
      if (!hit) continue;
      if (matches++ == 0) {
        s_.Write("Area  File Name                       Partial Description\r\n");
        s_.Write("----  --------------------            -------------------------\r\n");
      }
      std::vector<char> desc(ZARN_DESCRIPTION_SIZE, '\0');
      ZARNGETFILEDESCRIPTION(h_, desc.data());
      std::string first(desc.data());
      // Only the description's first line, cut to 40 characters, is shown.
      first = first.substr(0, first.find_first_of("\r\n")).substr(0, 40);
      if (first.empty()) first = "<No Description>";
      s_.Printf("%-5u %-33.33s %-39.39s\r\n", ZARNGETFILEAREA(h_), name.c_str(), first.c_str());
      // After 21 matches the user may stop with N; any other key clears the screen, and the list
      // goes on under the title.
      if (++onPage == 21) {
        s_.Write("\033[0mMore (\033[1mY\033[0m/n)? ");
        s_.Flush();
        if (UpperKey(con_.GetKey()) == 'N') break;
        onPage = 0;
        title();
      }
    }
    if (matches > 0) {
      s_.Write("Press any key to continue\r\n");
      s_.Flush();
      con_.GetKey();
    } else {
      s_.Write("No matching files found!\r\n");
      s_.Flush();
    }
  }

  Console& con_;
  Screen& s_;
  const EditorConfig& config_;
  FileEditorMemory& memory_;
  FileBaseHandle* h_;
  FileLog log_;
};

struct FileBaseCloser {
  FileBaseHandle* h;
  // The destructor closes and deinitialises even when Run is left by an exception such as
  // InputEnded.
  ~FileBaseCloser() {
    ZARNCLOSE(h);
    ZARNDEINIT();
  }
};

}  // namespace

std::string ZarnFileName(FileBaseHandle* h) {
  // The name is read into a zeroed 32-byte buffer and returned up to its first zero.
  char buf[32] = {};
  ZARNGETFILENAME(h, buf);
  return buf;
}

std::string ZarnDirectory(FileBaseHandle* h) {
  char dir[ZARN_PATH_SIZE] = {};
  ZARNGETPATHNAME(h, dir);
  return dir;
}

// Matches in DOS style: ? takes one character but never a dot, and * skips to the next dot in both
// pattern and name, then past it. "A*.T?T" matches ABC.TXT, but "A*" against ABC.TXT leaves n at 4
// of 7 and fails, since the whole name must be used.
bool WildMatch(const std::string& pattern, const std::string& name) {
  // An empty pattern or name never matches.
  if (pattern.empty() || name.empty()) return false;
  size_t p = 0, n = 0;
  while (p < pattern.size()) {
    const char c = pattern[p];
    if (c == '?') {
      if (n >= name.size() || name[n] == '.') return false;
      ++p, ++n;
    } else if (c == '*') {
      while (p < pattern.size() && pattern[p] != '.') ++p;
      while (n < name.size() && name[n] != '.') ++n;
      if (p < pattern.size()) ++p;
      if (n < name.size()) ++n;
    } else {
      if (n >= name.size() || plat::AsciiUpper(c) != plat::AsciiUpper(name[n])) return false;
      ++p, ++n;
    }
  }
  return n >= name.size();
}

int FileBaseEditor(Console& con, const EditorConfig& config, FileEditorMemory& memory) {
  Screen& s = con.screen;
  ZARNINIT();
  FileBaseHandle* h = nullptr;
  // First opened with 0; after the user agrees and the folder is made, opened again with 1, which
  // the messages call creating.
  uint32_t rc = ZARNOPEN("Files", &h, 0);
  if (rc != 0) {
    s.Printf("\r\nUnable to open file system! Error code %u\033[K\r\n", rc);
    s.Write("Should I create a new file system [y/N]? \033[K");
    s.Flush();
    if (UpperKey(con.GetKey()) != 'Y') {
      ZARNDEINIT();
      return 0;
    }
    // A folder that cannot be made shows as the create below failing, with its code.
    (void)plat::MakeDirectories("Files");
    rc = ZARNOPEN("Files", &h, 1);
    if (rc != 0) {
      s.Printf("\r\nUnable to create file system! Error code %u\033[K\r\n", rc);
      s.Flush();
      con.Pause(2000);
      ZARNDEINIT();
      return 0;
    }
  }
  // From here on the closer ends the base however the editor is left.
  FileBaseCloser closer{h};
  FileEditor editor(con, config, memory, h);
  editor.Run();
  // Every way out returns 0.
  return 0;
}

}  // namespace kandrel
