/*
 * Shows one file base record on a full-screen form and edits it. FileRecordEditor builds a
 * RecordScreen on the handle's current record and runs its key loop until ESC. Security level,
 * cost, password, size and the six flags are set through the handle as soon as they are edited.
 * The name, area, upload date and description wait in the screen's members until $ runs Save.
 * Duplicate-name checks search the file base, and a search changes the current record, so Snapshot
 * and Restore surround every search to bring back the edited record with its unsaved fields.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "editor/DateText.h"
#include "editor/FieldInput.h"
#include "editor/TextUtil.h"
#include "editor/FileBaseEditor.h"
#include "filebase/Zarn.h"
#include "platform/Path.h"
#include "platform/TextCase.h"

namespace kandrel {

using namespace fieldclass;

namespace {

std::string Name(FileBaseHandle* h) { return ZarnFileName(h); }
std::string DirOf(FileBaseHandle* h) { return ZarnDirectory(h); }

// The buffer starts zero-filled, so the returned string ends at the first NUL the library leaves
// in it.
std::string Description(FileBaseHandle* h) {
  std::vector<char> buf(ZARN_DESCRIPTION_SIZE, '\0');
  ZARNGETFILEDESCRIPTION(h, buf.data());
  return buf.data();
}

// Turns a packed file date word into text such as "March 05, 1994" for month 3, day 5, year 1994,
// cut to 30 characters.
std::string LongDate(uint16_t word) {
  tm t{};
  t.tm_year = FileDateYear(word) - 1900;
  t.tm_mon = static_cast<int>(FileDateMonth(word)) - 1;
  t.tm_mday = static_cast<int>(FileDateDay(word));
  // A month field of 0 would give tm_mon -1, so it is clamped to January before strftime sees it.
  if (t.tm_mon < 0) t.tm_mon = 0;
  char buf[64];
  std::strftime(buf, sizeof buf, "%B %d, %Y", &t);
  return std::string(buf).substr(0, 30);
}

// Holds the pending edits of one record. name_, area_, date_ and edited_ differ from the record
// until Save writes them.
class RecordScreen {
 public:
  RecordScreen(Console& con, FileBaseHandle* h) : con_(con), s_(con.screen), h_(h) {
    name_ = Name(h);
    // An empty name on the current record means the screen creates a new entry rather than editing
    // an existing one.
    newFile_ = name_.empty();
    area_ = ZARNGETFILEAREA(h);
    ZARNGETFILEDATE(h, &date_);
    stored_ = Description(h);
    edited_ = stored_;
  }

  // Each pass redraws the three prompt lines, because field prompts and messages overwrite rows 20
  // to 22.
  void Run() {
    Draw();
    for (;;) {
      s_.Goto(1, 60);
      if (newFile_) s_.Write("\033[1;5m<New File>\033[0;1m\033[0m");
      s_.Write("\033[K\r");
      s_.Goto(20, 1);
      s_.Write("Press ESCape to exit file editor. R)edraw screen. or Letter of object to change\033[K\r");
      s_.Goto(21, 1);
      s_.Write("Press ! to delete file, $ to save file info\033[K\r");
      s_.Goto(22, 1);
      s_.Write("Press S to search for file.  Don't forget to ($) save information.\033[K\r");
      s_.Flush();
      const int key = UpperKey(con_.GetKey());
      if (ShowsEditKeys(key)) ShowEditKeys(s_);
      switch (key) {
        case kKeyEscape: return;
        case 'R': Draw(); break;
        case '!':
          s_.Goto(20, 1);
          s_.Write("Not fully implemented in this area. Please use the 'delete a file' option.\033[K");
          s_.Flush();
          con_.Pause(2000);
          break;
        case '$': Save(); break;
        case 'A': NewName(); break;
        case 'B': Size(); break;
        case 'C': {
          Prompt("The area may have 6 characters maximum. Range 0 to 2147483647");
          std::string v = std::to_string(area_);
          // The area is kept only in area_ here. Save moves the entry's index to the new area.
          if (FieldInput(con_, 4, 19, 10, v, 6, kDigits)) area_ = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
          Value(4, "(" + std::to_string(area_) + ")");
          break;
        }
        case 'D': Password(); break;
        case 'E': {
          Prompt("The file security level may have 10 characters maximum. Range 0 to 4294967295");
          std::string v = std::to_string(ZARNGETSECLEVEL(h_));
          // Up to 10 digits can exceed 32 bits, so the value is clamped. For example, 9999999999
          // is stored as 4294967295.
          if (FieldInput(con_, 6, 19, 11, v, 10, kDigits))
            ZARNSETSECLEVEL(h_, static_cast<uint32_t>(std::min<unsigned long long>(std::strtoull(v.c_str(), nullptr, 10), UINT32_MAX)));
          Value(6, std::to_string(ZARNGETSECLEVEL(h_)));
          break;
        }
        case 'F': UploadDate(); break;
        case 'G': {
          Prompt("The cost may have 6 characters maximum. Range -32768 to 32767");
          std::string v = std::to_string(ZARNGETCOST(h_));
          // Unlike the area, cost is set through the handle at once and needs no index change.
          if (FieldInput(con_, 8, 19, 10, v, 6, kDigits))
            ZARNSETCOST(h_, static_cast<int16_t>(std::strtol(v.c_str(), nullptr, 10)));
          Value(8, std::to_string(ZARNGETCOST(h_)));
          break;
        }
        // Each flag key flips the value through the handle and redraws all six Yes/No fields.
        case 'I': ZARNSETFREETIME(h_, !ZARNGETFREETIME(h_)); DrawFlags(); break;
        case 'J': ZARNSETFREEBYTES(h_, !ZARNGETFREEBYTES(h_)); DrawFlags(); break;
        case 'K': ZARNSETFREEFILE(h_, !ZARNGETFREEFILE(h_)); DrawFlags(); break;
        case 'L': ZARNSETCOPYFILE(h_, !ZARNGETCOPYFILE(h_)); DrawFlags(); break;
        case 'M': ZARNSETLISTABLE(h_, !ZARNGETLISTABLE(h_)); DrawFlags(); break;
        case 'N': ZARNSETDLABLE(h_, !ZARNGETDLABLE(h_)); DrawFlags(); break;
        // The description is read again before editing. TextEditor leaves edited_ unchanged on
        // abort, so Save sees no change in that case.
        case 'O':
          stored_ = Description(h_);
          edited_ = stored_;
          TextEditor(con_, name_, edited_);
          Draw();
          break;
        default: break;
      }
    }
  }

 private:
  void Prompt(const char* text) {
    s_.Goto(20, 1);
    s_.Printf("%s\033[K", text);
  }
  void Value(int row, const std::string& v) {
    s_.Goto(row, 19);
    s_.Printf("%s\033[K", v.c_str());
  }

  // Labels A to O sit on rows 2 to 16, with values in column 19. Rows 5 and 16 (password,
  // description) show no value.
  void Draw() {
    s_.Clear();
    s_.Write("\033[1mFile Record Editor\033[0m\033[K\r\n");
    static const char* const labels[] = {"File Name:",  "Size:",      "Area:",      "Change Password", "Sec. Level:",
                                         "Upload Date:", "Cost:",     "Path:",      "Free Time:",      "Free Bytes:",
                                         "Free File:",  "Copy File:", "Listable:",  "Downloadable:",   "Change Description"};
    for (int i = 0; i < 15; ++i) {
      s_.Goto(2 + i, 1);
      s_.Printf("[\033[1m%c\033[0m] %s", 'A' + i, labels[i]);
    }
    Value(2, name_);
    Value(3, std::to_string(ZARNGETFILESIZE(h_)));
    Value(4, "(" + std::to_string(area_) + ")");
    Value(6, std::to_string(ZARNGETSECLEVEL(h_)));
    Value(7, LongDate(date_));
    Value(8, std::to_string(ZARNGETCOST(h_)));
    char path[64];
    // The directory is right-aligned in a 55-character field and cut to 55 characters if longer.
    std::snprintf(path, sizeof path, "%55.55s", DirOf(h_).c_str());
    Value(9, path);
    DrawFlags();
  }

  void DrawFlags() {
    const int values[] = {ZARNGETFREETIME(h_), ZARNGETFREEBYTES(h_), ZARNGETFREEFILE(h_),
                          ZARNGETCOPYFILE(h_), ZARNGETLISTABLE(h_),  ZARNGETDLABLE(h_)};
    for (int i = 0; i < 6; ++i) Value(10 + i, values[i] ? "Yes" : "No");
  }

  // Accepts a new name only after checking that no other record in the record's current area
  // already has it. The file base itself is renamed only by Save.
  void NewName() {
    Prompt("The filename may have 30 characters maximum");
    std::string text = name_;
    if (!FieldInput(con_, 2, 19, 35, text, 30, kFileName)) return Value(2, Name(h_));
    text = TrimBlanks(text);
    // A name that differs from the current one only in case is treated as no change.
    if (text.empty() || plat::SameTextNoCase(text, name_)) return Value(2, Name(h_));
    // The duplicate check must leave the edited record current: what the
    // sysop changed so far is put back over whatever the search found.
    const int32_t offset = ZARNGETINDEXRECORDOFFSET(h_);
    Snapshot();
    // A search that finds the edited record itself, at the same index offset, does not count as a
    // duplicate. For a new file, any hit counts.
    const bool taken = ZARNFINDEXACT(h_, text.c_str(), ZARNGETFILEAREA(h_)) == 0 &&
                       (newFile_ || ZARNGETINDEXRECORDOFFSET(h_) != offset);
    Restore(offset);
    if (taken) {
      Prompt("That file name already exists in the same file area. Name not changed.");
      s_.Flush();
      con_.Pause(2000);
      return Value(2, Name(h_));
    }
    s_.Goto(21, 1);
    s_.Write("\033[0mRename file on disk (\033[1mY\033[0m/n)? \033[K");
    s_.Flush();
    // Any key except N means yes. Save reads renameOnDisk_: without a disk rename, Save drops the
    // name change.
    renameOnDisk_ = UpperKey(con_.GetKey()) != 'N';
    name_ = text;
    Value(2, Name(h_));
  }

  // The fields the screen may have changed, to put back after a search made
  // another record current.
  void Snapshot() {
    char pw[16] = {};
    ZARNGETPASSWORD(h_, pw);
    snapName_ = Name(h_);
    snapPw_ = pw;
    // The fields are kept in this order: 0 size, 1 security level, 2 cost, 3–8 the six flags, 9
    // area, 10 path index, 11 description offset. Cost goes through uint16_t so that a negative
    // cost survives, for example -5 to 65531 and back to -5.
    snap_ = {ZARNGETFILESIZE(h_), ZARNGETSECLEVEL(h_), static_cast<uint32_t>(static_cast<uint16_t>(ZARNGETCOST(h_))),
             static_cast<uint32_t>(ZARNGETFREETIME(h_)), static_cast<uint32_t>(ZARNGETFREEBYTES(h_)),
             static_cast<uint32_t>(ZARNGETFREEFILE(h_)), static_cast<uint32_t>(ZARNGETCOPYFILE(h_)),
             static_cast<uint32_t>(ZARNGETLISTABLE(h_)), static_cast<uint32_t>(ZARNGETDLABLE(h_)), ZARNGETFILEAREA(h_),
             ZARNGETPATHINDEX(h_), ZARNGETDESCOFFSET(h_)};
    ZARNGETFILEDATE(h_, &snapDate_);
  }
  // Puts back the record at offset together with the snapshot's values.
  void Restore(int32_t offset) {
    const int32_t now = ZARNGETINDEXRECORDOFFSET(h_);
    // The search left the same record current, so nothing needs to be restored.
    if (now == offset && Name(h_) == snapName_) return;
    // Back to the edited record first (it is the one at `offset`), then the
    // screen's unsaved changes over it.
    if (!newFile_) ZARNFINDEXACT(h_, snapName_.c_str(), snap_[9]);
    // A new file has no stored record, and a failed search leaves the wrong one current. In either
    // case an empty record is placed at the old offset before the fields are written back.
    if (newFile_ || ZARNGETINDEXRECORDOFFSET(h_) != offset) {
      ZARNZEROFILERECORD(h_);
      ZARNSETINDEXRECORDOFFSET(h_, offset);
    }
    ZARNSETFILENAME(h_, snapName_.c_str());
    ZARNSETPASSWORD(h_, snapPw_.c_str());
    ZARNSETFILESIZE(h_, snap_[0]);
    ZARNSETSECLEVEL(h_, snap_[1]);
    ZARNSETCOST(h_, static_cast<int16_t>(snap_[2]));
    ZARNSETFREETIME(h_, static_cast<int>(snap_[3]));
    ZARNSETFREEBYTES(h_, static_cast<int>(snap_[4]));
    ZARNSETFREEFILE(h_, static_cast<int>(snap_[5]));
    ZARNSETCOPYFILE(h_, static_cast<int>(snap_[6]));
    ZARNSETLISTABLE(h_, static_cast<int>(snap_[7]));
    ZARNSETDLABLE(h_, static_cast<int>(snap_[8]));
    ZARNSETFILEAREA(h_, snap_[9]);
    ZARNSETPATHINDEX(h_, snap_[10]);
    ZARNSETDESCOFFSET(h_, snap_[11]);
    ZARNSETFILEDATE(h_, &snapDate_);
  }

  // Reads the size from the file on disk at the record's directory and name. When the file cannot
  // be found or stat fails, the stored size stays.
  void Size() {
    const std::string path = plat::JoinPath(plat::NormalizePath(DirOf(h_)), Name(h_));
    const auto found = plat::ResolveExisting(path);
    struct stat st {};
    if (!found || stat(found->c_str(), &st) != 0) {
      Prompt("File not found in specified path!\033[K\r\n\033[K");
      s_.Flush();
      con_.Pause(2000);
    } else {
      ZARNSETFILESIZE(h_, static_cast<uint32_t>(st.st_size));
    }
    Value(3, std::to_string(ZARNGETFILESIZE(h_)));
  }

  void Password() {
    Prompt("Enter a new password. Your input will be hidden from view.");
    s_.Goto(21, 1);
    s_.Write("To abort press enter with no input\033[K");
    std::string a, b;
    // Cancelling, or pressing Enter with no input, at either prompt leaves the password unchanged.
    if (!FieldInput(con_, 5, 24, 15, a, 12, kAlnum | kHidden) || a.empty()) return;
    Prompt("\033[1;5mRe-Enter password to verify\033[0;1m\033[0m");
    if (!FieldInput(con_, 5, 24, 15, b, 12, kAlnum | kHidden) || b.empty()) return;
    // Both entries are upper-cased before they are compared. The match is therefore
    // case-insensitive, and the stored password is upper case.
    a = plat::AsciiUpper(a);
    b = plat::AsciiUpper(b);
    if (a == b) {
      Prompt("Password has been changed");
      ZARNSETPASSWORD(h_, a.c_str());
      s_.Flush();
      con_.Pause(2000);
    } else {
      Notice(con_, "Passwords did not match!");
    }
    s_.Goto(5, 24);
    s_.Write("\033[K");
  }

  void UploadDate() {
    Prompt("Input the upload date in the format MM/DD/YY");
    uint16_t storedDate = 0;
    ZARNGETFILEDATE(h_, &storedDate);
    char shown[40];
    // The field starts from the date stored in the record, with a two-digit year, for example
    // 03/05/94.
    std::snprintf(shown, sizeof shown, "%02u/%02u/%02d", FileDateMonth(storedDate), FileDateDay(storedDate),
                  FileDateYear(storedDate) % 100);
    std::string text = shown;
    // Only an accepted entry that differs from the shown text and parses as a date changes date_.
    // Save writes date_ to the record.
    if (FieldInput(con_, 7, 19, 8, text, 8, kDate) && text != shown)
      if (auto d = ParseDate(text, CurrentYear()))
        date_ = FileDateMake(d->year, static_cast<unsigned>(d->month), static_cast<unsigned>(d->day));
    Value(7, LongDate(date_));
  }

  void WriteDescription() {
    // When the library reports an error, stored_ is not updated, so a later Save tries the write
    // again.
    if (ZARNSETFILEDESCRIPTION(h_, edited_.c_str()) != 0) {
      s_.Write("Error while saving file description.\r\n");
      s_.Flush();
      con_.Pause(1500);
      return;
    }
    s_.Write("Saved new file description.\r\n");
    s_.Flush();
    // stored_ is read back from the record so that later comparisons with edited_ match what was
    // saved.
    stored_ = Description(h_);
  }

  // Writes the pending edits. A new file gets a fresh record and index entries. For an existing
  // record, a change of name, area or date removes its index entries and adds them again.
  void Save() {
    const std::string storedName = Name(h_);
    s_.Goto(20, 1);
    s_.Write("\033[K\r\n\033[K\r\n\033[K");
    s_.Goto(21, 1);
    s_.Printf("Saving  %s\033[K", storedName.c_str());
    s_.Goto(22, 1);
    uint16_t storedDate = 0;
    ZARNGETFILEDATE(h_, &storedDate);
    // Any difference between name_ and the stored name counts as a name change, including one of
    // case only.
    const bool nameChanged = !plat::SameTextNoCase(name_, storedName) || name_ != storedName;
    const bool changed = nameChanged || area_ != ZARNGETFILEAREA(h_) || date_ != storedDate;
    if (newFile_) {
      // A new file with no name is not written at all.
      if (name_.empty()) return;
      // The name must be free in its area before anything is written.
      if (Taken(name_, area_)) return;
      // Offset -1 marks the record as new before the first write.
      ZARNSETINDEXRECORDOFFSET(h_, -1);
      ZARNSETFILENAME(h_, name_.c_str());
      // The index gets the name as the record holds it after ZARNSETFILENAME, not the typed text.
      ZARNSETINDEXFILENAME(h_, Name(h_).c_str());
      ZARNSETFILEAREA(h_, area_);
      ZARNSETINDEXAREANUMBER(h_, area_);
      ZARNSETFILEDATE(h_, &date_);
      ZARNSETINDEXENTRYDATE(h_, &date_);
      if (uint32_t rc = ZARNSETFILERECORD(h_)) return ZarnErrorReport(con_, name_, rc);
      if (uint32_t rc = ZARNADDINDEXENTRIES(h_)) return ZarnErrorReport(con_, name_, rc);
      // The second record write follows the description write, so the record is saved again after
      // the description is stored.
      if (!edited_.empty() && edited_ != stored_) WriteDescription();
      if (uint32_t rc = ZARNSETFILERECORD(h_)) ZarnErrorReport(con_, name_, rc);
      newFile_ = false;
      ShowSaved();
      return;
    }
    if (changed) {
      // The name that will stand after the save: without a disk rename, the stored name is kept.
      std::string newName = storedName;
      if (nameChanged && renameOnDisk_) newName = name_;
      // Refused before anything changes when the target area already
      // holds a file of the (new) name.
      if ((newName != storedName || area_ != ZARNGETFILEAREA(h_)) && Taken(newName, area_)) return;
      // An error on deleting the index entries is only reported. The save goes on.
      if (uint32_t rc = ZARNDELETEINDEXENTRIES(h_)) ZarnErrorReport(con_, storedName, rc);
      if (nameChanged && renameOnDisk_) {
        const std::string dir = plat::NormalizePath(DirOf(h_));
        const std::string resolvedDir = plat::ResolveExisting(dir).value_or(dir);
        const auto from = plat::ResolveExisting(plat::JoinPath(dir, storedName));
        // The record is renamed only if the file exists and the rename succeeds without replacing
        // an existing file. Otherwise name_ goes back to the stored name.
        if (from && plat::RenameNoReplace(*from, plat::JoinPath(resolvedDir, name_)) == 0) {
          ZARNSETFILENAME(h_, name_.c_str());
          ZARNSETINDEXFILENAME(h_, Name(h_).c_str());
        } else {
          name_ = storedName;
        }
      } else if (nameChanged) {
        // A rename that was not carried out on disk is dropped, and the file base keeps the old
        // name.
        name_ = storedName;
      }
      if (area_ != ZARNGETFILEAREA(h_)) {
        ZARNSETFILEAREA(h_, area_);
        ZARNSETINDEXAREANUMBER(h_, area_);
      }
      if (date_ != storedDate) {
        ZARNSETFILEDATE(h_, &date_);
        ZARNSETINDEXENTRYDATE(h_, &date_);
      }
      // The index entries are added again for the record's final name, area and date.
      if (uint32_t rc = ZARNADDINDEXENTRIES(h_)) {
        ZarnErrorReport(con_, Name(h_), rc);
      } else {
        s_.Write("File Indexes were changed and updated.\r\n");
        s_.Flush();
        con_.Pause(1500);
      }
    }
    // When name, area or date changed, the description is written again even if its text is the
    // same.
    if (changed || edited_ != stored_) WriteDescription();
    if (uint32_t rc = ZARNSETFILERECORD(h_)) ZarnErrorReport(con_, Name(h_), rc);
    ShowSaved();
  }

  // The values a save may have changed; the save's messages stay readable.
  void ShowSaved() {
    // Only rows 2, 4 and 7 are redrawn, so the save messages on rows 20 to 22 stay visible.
    Value(2, name_);
    Value(4, "(" + std::to_string(area_) + ")");
    Value(7, LongDate(date_));
  }

  // True (and said on the screen) when another record of the area has the
  // name; the edited record stays current either way.
  bool Taken(const std::string& name, uint32_t area) {
    // Uses the same search-and-restore as NewName, but with the caller's name and area. It reports
    // a duplicate on the screen and pauses for 2 seconds.
    const int32_t offset = ZARNGETINDEXRECORDOFFSET(h_);
    Snapshot();
    const bool taken =
        ZARNFINDEXACT(h_, name.c_str(), area) == 0 && (newFile_ || ZARNGETINDEXRECORDOFFSET(h_) != offset);
    Restore(offset);
    if (taken) {
      s_.Goto(20, 1);
      s_.Printf("A file '%s' already exists in area %u. Nothing was changed.\033[K", name.c_str(), area);
      s_.Flush();
      con_.Pause(2000);
    }
    return taken;
  }

  Console& con_;
  Screen& s_;
  FileBaseHandle* h_;
  // The pending name. It can differ from the record's name between NewName and Save.
  std::string name_;
  bool newFile_ = false;
  // Starts true, so Save renames on disk unless N was answered after the last name change.
  bool renameOnDisk_ = true;
  uint32_t area_ = 0;
  uint16_t date_ = 0;
  // stored_ is the description as last read from the record. edited_ is the text Save writes when
  // it differs.
  std::string stored_, edited_;
  std::string snapName_, snapPw_;
  // Filled by Snapshot, in the index order given there.
  std::vector<uint32_t> snap_;
  uint16_t snapDate_ = 0;
};

}  // namespace

// Always returns 0, whether or not anything was saved.
int FileRecordEditor(Console& con, FileBaseHandle* handle) {
  RecordScreen screen(con, handle);
  screen.Run();
  return 0;
}

}  // namespace kandrel
