#include "tosser/tic/Tic.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "filebase/Zarn.h"
#include "filebase/ZarnKeys.h"
#include "platform/Crc.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/FtnText.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "platform/UniqueFd.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/NodeLists.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/base/Log.h"
#include "tosser/base/Status.h"
#include "tosser/base/FaultPoint.h"
#include "tosser/base/Utility.h"
#include "tosser/tic/TicJournal.h"

namespace tosser::tic {
using ftn::FtnAddress;
using run::LogText;
using run::LogVerbose;
using run::LogWrite;
using run::SafeText;

namespace {

// A directory of the configuration as a path of this system, resolved
// case-blind where it exists.
std::string DirOf(const std::string& directory) {
  const std::string dir = plat::NormalizePath(directory);
  return plat::ResolveExisting(dir).value_or(dir);
}

std::string Stem(const std::string& name) {
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string DirPart(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

// An existing directory entry of any kind, links included, found case-blind.
bool EntryExists(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) return true;
  const auto found = plat::ResolveExisting(path);
  return found && lstat(found->c_str(), &st) == 0;
}

// Whether what a look found is a regular file (a link is not taken).
bool RegularFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Paths compared as the file base stores them: case-blind, '/' and '\'
// alike, trailing separators left out.
std::string PathKey(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
    c = plat::AsciiUpper(c);
  }
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// Results of a copy as the TIC processing reports them.
enum CopyResult : uint32_t { kCopyOk = 0, kCopyNoSource = 2, kCopyNoTarget = 3 };

void CopyResultLog(uint32_t result, const std::string& source, const std::string& target) {
  switch (result) {
    case kCopyOk: LogWrite("Moved file '%s' to '%s'", SafeText(source).c_str(), SafeText(target).c_str()); break;
    case kCopyNoSource: LogWrite("File '%s' not found", SafeText(source).c_str()); break;
    case kCopyNoTarget: LogWrite("Path '%s' not found", SafeText(target).c_str()); break;
    default:
      LogWrite("Error %u when copying '%s' to '%s'", result, SafeText(source).c_str(), SafeText(target).c_str());
      break;
  }
}

// The copy, logged; a copy in place whose folder could not be flushed is
// logged with the failed flush.
plat::PlaceResult CopyLogged(const std::string& source, const std::string& target, bool replace) {
  const plat::PlaceResult put = plat::CopyFile(source, target, replace);
  switch (put.outcome) {
    case plat::Placed::Done: CopyResultLog(kCopyOk, source, target); break;
    case plat::Placed::NotFlushed:
      CopyResultLog(kCopyOk, source, target);
      run::FolderNotSyncedLog(target, put.error);
      break;
    case plat::Placed::NotDone:
      if (put.error == ENOENT)
        CopyResultLog(plat::FileExists(source) ? kCopyNoTarget : kCopyNoSource, source, target);
      else
        CopyResultLog(static_cast<uint32_t>(put.error), source, target);
      break;
  }
  return put;
}

char Flavour(uint8_t flags) {
  if (flags & kTicNodeHold) return 'H';
  if (flags & kTicNodeCrash) return 'C';
  if (flags & kTicNodeDirect) return 'D';
  // N (or M), and a node without a flavour letter: a normal flow file.
  return 'N';
}

// The whole content of a file into `text`. 0, or the errno of the open or
// of a read that failed (ENOENT: not there); a failed read is never the end.
int WholeFile(const std::string& path, std::string& text) {
  return plat::ReadWholeFile(path, text, O_NOFOLLOW).error;
}

// Moves a file to where it is stored: a rename where both are on one file
// system (Done: the caller flushes the folder), else a copy (through a
// temporary file beside the target, its folder flushed) and the source
// removed. `replace` lets it take the place of a file of that name. A copy
// in place whose folder could not be flushed is NotFlushed, its source
// removed as after any move: the file is stored, and not stored again.
plat::PlaceResult MoveInto(const std::string& source, const std::string& target, bool replace) {
  if (!replace) {
    if (const int err = plat::RenameNoReplace(source, target)) return {plat::Placed::NotDone, err};
    return {plat::Placed::Done, 0};
  }
  if (::rename(source.c_str(), target.c_str()) == 0) return {plat::Placed::Done, 0};
  if (errno != EXDEV) return {plat::Placed::NotDone, errno};
  const plat::PlaceResult put = plat::CopyFile(source, target, true);
  if (put.outcome == plat::Placed::NotDone) return put;
  if (::unlink(source.c_str()) != 0 && errno != ENOENT) return {plat::Placed::NotDone, errno};
  return put;
}

// A failure of the store that room on the disk cures.
bool WantsRoom(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }
// A store refused for what the TIC asks (with its file there): the area's
// folder is not there, or its file system takes no such name. Any other
// failure (the disk, a permission, no descriptor left) is not the TIC's.
bool StoreRefused(int err) {
  return err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == EINVAL || err == EILSEQ;
}

// A temporary copy a killed or failed copy left beside its target:
// ".<name>.XXXXXX", the name the copy makes for it.
bool TemporaryCopyName(const std::string& entry) {
  if (entry.size() < 9 || entry[0] != '.' || entry[entry.size() - 7] != '.') return false;
  return std::all_of(entry.end() - 6, entry.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The temporary copies of `name` left beside the target.
void StaleCopiesRemove(const std::string& directory, const std::string& name) {
  for (const std::string& entry : plat::FindFiles(directory, "." + name + ".*")) {
    if (entry.size() != name.size() + 8 || !TemporaryCopyName(entry)) continue;
    ::unlink(plat::JoinPath(directory, entry).c_str());
  }
}

// A line "^<work>" in a flow file: the outbound TIC went into it. False
// too when the flow file is not there; *err is the errno of a flow file
// that is there and cannot be read (and the answer then means nothing).
bool FlowHasWork(const std::string& flow, const std::string& work, int* err) {
  std::string text;
  *err = WholeFile(flow, text);
  if (*err == ENOENT) *err = 0;
  if (*err != 0) return false;
  const std::string* content = &text;
  const std::string line = "^" + work;
  size_t at = 0;
  while ((at = content->find(line, at)) != std::string::npos) {
    const size_t end = at + line.size();
    if ((at == 0 || (*content)[at - 1] == '\n') && (end == content->size() || (*content)[end] == '\r' ||
                                                    (*content)[end] == '\n'))
      return true;
    at = end;
  }
  return false;
}

std::string NodeKey(const FtnAddress& a) { return ftn::Ftn4DText(a) + "@" + a.domain; }

// The size of what the path names, resolved case-blind and links followed;
// -1 when it is not there.
int64_t ResolvedPathSize(const std::string& path) {
  const std::optional<uint64_t> size = plat::PathSize(plat::ResolveExisting(path).value_or(path));
  return size ? static_cast<int64_t>(*size) : -1;
}

// Makes the record at `offset` of File.Data current (read in order from
// the start: only a run taking up a killed one needs it). False when no
// record is there, and when File.Data could not be read (*failed set: no
// answer then).
bool RecordAt(FileBaseHandle* h, int32_t offset, bool* failed) {
  ZARNSETREADDESCFLAG(h, 0);
  ZARNRESETFILEPTR(h);
  bool found = false;
  uint32_t rc = ZARN_OK;
  while ((rc = ZARNRAWREADFILERECORD(h)) == ZARN_OK) {
    if (ZARNGETINDEXRECORDOFFSET(h) == offset) {
      found = true;
      break;
    }
  }
  *failed = !found && rc != ZARN_DATA_READ;
  ZARNSETREADDESCFLAG(h, 1);
  return found;
}

// The first record at or behind `from` (a byte offset of File.Data) that
// holds the file `name` of the area; -1 when none does, and when File.Data
// could not be read (*failed set).
int32_t RecordFind(FileBaseHandle* h, int64_t from, const std::string& name, uint32_t area, bool* failed) {
  ZARNSETREADDESCFLAG(h, 0);
  ZARNRESETFILEPTR(h);
  int32_t found = -1;
  char text[FILE_NAME_MAX + 1] = {};
  uint32_t rc = ZARN_OK;
  while ((rc = ZARNRAWREADFILERECORD(h)) == ZARN_OK) {
    const int32_t offset = ZARNGETINDEXRECORDOFFSET(h);
    if (offset < from || ZARNGETFILEAREA(h) != area) continue;
    if (plat::SameTextNoCase(ZARNGETFILENAME(h, text), name)) {
      found = offset;
      break;
    }
  }
  *failed = found < 0 && rc != ZARN_DATA_READ;
  ZARNSETREADDESCFLAG(h, 1);
  return found;
}

// The name of the current record.
std::string CurrentName(FileBaseHandle* h) {
  char text[FILE_NAME_MAX + 1] = {};
  return ZARNGETFILENAME(h, text);
}

// The File.Paths record of a directory, written when none holds it yet.
// ZARN result (ZARN_READ_ERROR: the list could not be read, and nothing
// was written: a failed read is no end of the list).
uint32_t PathIndexOf(FileBaseHandle* h, const std::string& dir, int32_t* index) {
  const std::string key = PathKey(dir);
  for (int32_t n = 0;; ++n) {
    char text[ZARN_PATH_SIZE] = {};
    if (const uint32_t rc = ZARNREADFILEPATH(h, n, text); rc != ZARN_OK) return rc;
    if (text[0] == '\0') {
      *index = n;
      return ZARNWRITEFILEPATH(h, n, dir.c_str());
    }
    if (PathKey(text) == key) {
      *index = n;
      return ZARN_OK;
    }
  }
}

// Sets the fields of a new entry in the current record (cleared first).
void EntryFieldsSet(FileBaseHandle* h, const std::string& name, uint32_t size, int32_t pathIndex,
                    const FileAreaRecord& area) {
  ZARNZEROFILERECORD(h);
  ZARNSETFILENAME(h, name.c_str());
  ZARNSETFILESIZE(h, size);
  const std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  const uint16_t date = FileDateMake(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                     static_cast<unsigned>(local.tm_mday));
  ZARNSETFILEDATE(h, &date);
  ZARNSETPATHINDEX(h, static_cast<uint32_t>(pathIndex));
  ZARNSETFILEAREA(h, static_cast<uint32_t>(area.number));
  ZARNSETAGE(h, static_cast<uint16_t>(area.age));
  ZARNSETSECLEVEL(h, static_cast<uint32_t>(area.readSecurity1));
  ZARNSETCOPYFILE(h, (area.flags & kFileAreaCopyBeforeDownload) ? 1 : 0);
}

// The index-entry fields from the current record.
void IndexFieldsSet(FileBaseHandle* h) {
  char name[FILE_NAME_MAX + 1] = {};
  ZARNGETFILENAME(h, name);
  ZARNSETINDEXFILENAME(h, name);
  ZARNSETINDEXAREANUMBER(h, ZARNGETFILEAREA(h));
  uint16_t date = 0;
  ZARNGETFILEDATE(h, &date);
  ZARNSETINDEXENTRYDATE(h, &date);
}

// The file replaces the one of its name in the base, whose entry stays.
constexpr int kModeKeepEntry = 4;

// One TIC's way through the checks and the store. Every change it makes
// follows the journal (TicJournal.h): a TIC a killed run left is finished
// by Resume from the step it reached.
class TicJob {
 public:
  TicJob(const run::RunContext& ctx, const TicSetup& setup, FileBaseHandle* handle, const std::string& dir,
         uint32_t& counter, std::vector<TicNewArea>& newAreas)
      : ctx_(ctx), cfg_(ctx.cfg), setup_(setup), h_(handle), dir_(dir), counter_(counter), newAreas_(newAreas) {}

  void Run(const std::string& ticName);
  // Takes up the TIC of a journal a killed run left. False when it has to
  // wait (the file base it needs is not open): the journal then stays.
  bool Resume(const TicJournal& journal);
  // A step failed for the disk's sake (no room, an I/O error): the TIC
  // stopped where it was, its journal kept, and the next run finishes it
  // as it finishes one a kill stopped. No further TIC is taken this run.
  bool Halted() const { return halted_; }

 private:
  void MakeBad();
  bool UnknownArea();
  // What happens to the file: j_ filled in. False when the TIC is done
  // with for this run (set aside, or left for a later run).
  bool Decide(const TicArea& area, const FileAreaRecord* fa);
  // The steps from the journal on.
  void Carry(const TicArea& area, const TicNode* sender, const FileAreaRecord* fa);
  bool OldFileMove();
  bool HoldCopy(int* err);
  bool Store();
  bool StoredSynced();
  // The stored file's folder could not be flushed: logged, Halt. False.
  bool StoreNotSynced(int err);
  void StoreFailed(int err);
  bool OldEntry();
  bool NewEntry(const FileAreaRecord& fa);
  void EntryFailed(uint32_t rc);
  bool AreaNameKeyTaken(bool* failed);
  // File.Data could not be read: the TIC stops where it is (Halt). False.
  bool DataReadFailed();
  void NewEntryFailed(uint32_t rc);
  bool FilesBbs();
  bool DupeLog(const TicArea& area);
  bool SendOn(const TicArea& area, const TicNode* sender);
  bool TicWrite(const TicNode& node, const TicArea& area);
  bool WorkFailed(const std::string& work, int err);
  bool LookFailed(const std::string& path, int err);
  void LookWaits(const std::string& path, int err);
  bool Note(const std::string& key, const std::string& value);
  void Step(const std::string& step);
  // Stops the TIC for the disk's sake (see Halted).
  void Halt(int err);

  const run::RunContext& ctx_;
  const config::TosserConfig& cfg_;
  const TicSetup& setup_;
  FileBaseHandle* h_;
  const std::string& dir_;
  uint32_t& counter_;
  std::vector<TicNewArea>& newAreas_;

  std::string ticName_, ticPath_;
  TicRecord rec_;
  int readResult_ = 0;
  std::string inbound_;   // the file in the inbound directory
  std::string sendPath_;  // the file the downlinks get
  TicJournal j_;
  bool resuming_ = false;
  bool halted_ = false;
};

bool TicJob::Note(const std::string& key, const std::string& value) {
  if (TicJournalNote(key, value)) return true;
  const int err = errno;
  LogWrite("Couldn't write %s (errno %d)", kTicJournalName, err);
  // The journal must tell what was done: nothing more is done without it.
  Halt(err ? err : EIO);
  return false;
}

void TicJob::Halt(int err) {
  if (!halted_)
    LogWrite("Stopped at \"%s\" (error %d); it and the TICs after it wait for the next run", SafeText(ticName_).c_str(),
             err);
  halted_ = true;
}

bool TicJob::DataReadFailed() {
  const char* file = nullptr;
  const int err = ZARNLASTERROR(h_, &file);
  LogWrite("Couldn't read \"%s\" of the file base: %s", SafeText(file ? file : "File.Data").c_str(),
           std::strerror(err ? err : EIO));
  Halt(err ? err : EIO);
  return false;
}

void TicJob::Step(const std::string& step) {
  j_.steps.insert(step);
  Note("STEP", step);
  run::FaultPoint();
}

void TicJob::MakeBad() {
  std::string bad = Stem(ticName_) + ".BAD";
  if (EntryExists(plat::JoinPath(dir_, bad))) bad = TicFreeName(dir_, bad).value_or(bad);
  run::FileRename(ticPath_, plat::JoinPath(dir_, bad));
}

// An area we do not carry: left where it is; with UPDATEFILECONTROL noted
// for the control file, but only for a sender the configuration knows with
// its packet password. True when the TIC is done with.
bool TicJob::UnknownArea() {
  const std::string tag = SafeText(rec_.area);
  if (!cfg_.updateFileControl) {
    LogWrite("Unknown file control area '%s' found in %s. Skipping File.", tag.c_str(), SafeText(ticName_).c_str());
    return true;
  }
  const std::string* known = ctx_.nodes.PktPasswordFind(rec_.from);
  const bool trusted = readResult_ == kTicReadOk && known && !known->empty() &&
                       plat::SameTextNoCase(*known, rec_.password);
  if (!trusted) {
    LogWrite("Unknown file control area '%s' found in %s from %s, which has no matching password. Skipping File.",
             tag.c_str(), SafeText(ticName_).c_str(), ftn::Ftn4DText(rec_.from).c_str());
    return true;
  }
  LogVerbose(2, "Unknown file control area '%s' found in %s. Adding Area.", tag.c_str(), SafeText(ticName_).c_str());
  int again = 0;
  for (const TicNewArea& n : newAreas_) {
    LogVerbose(2, "Does '%s' = '%s'?", SafeText(n.tag).c_str(), tag.c_str());
    if (plat::SameTextNoCase(n.tag, rec_.area)) again = 1;
  }
  LogVerbose(2, "FOUNDNEWAREAAGAIN==%d", again);
  if (again) return true;
  TicNewArea area{rec_.area, rec_.password, rec_.from};
  if (!TicNewAreaWritable(area)) {
    LogWrite("Unknown file control area '%s' found in %s cannot be added to the file area control file",
             tag.c_str(), SafeText(ticName_).c_str());
    return true;
  }
  LogVerbose(2, "Maybe I'll add '%s' from '%s'!?", tag.c_str(), ftn::Ftn4DText(rec_.from).c_str());
  LogVerbose(2, "-> %s <-", tag.c_str());
  LogVerbose(2, "Adding %s to list", tag.c_str());
  newAreas_.push_back(std::move(area));
  return true;
}

bool TicJob::Decide(const TicArea& area, const FileAreaRecord* fa) {
  j_ = TicJournal{};
  j_.ticPath = ticPath_;
  j_.directory = dir_;
  j_.inbound = inbound_;
  j_.storeName = rec_.file;
  if (area.number == 0 || !fa || !h_) {
    j_.store = TicStore::Hold;
    j_.target = plat::JoinPath(setup_.hold, rec_.file);
    return true;
  }
  j_.store = TicStore::Area;
  j_.areaNumber = area.number;
  // The record holds FILE_NAME_MAX characters: a longer name would give an
  // entry for a file that is not there.
  if (rec_.file.size() > FILE_NAME_MAX) {
    LogWrite("File name \"%s\" is too long for the file base. Skipping \"%s\"", SafeText(rec_.file).c_str(),
             SafeText(ticName_).c_str());
    MakeBad();
    return false;
  }
  // The upload folder, or the download folder with DLDIR; an area with no
  // upload folder takes its files into its download folder, where the BBS
  // offers them. The record names the folder the file is in: with no
  // folder at all the TIC waits for the area list to name one.
  const bool toDownload = (area.options & kTicAreaDlDir) || fa->uploadPath.empty();
  const std::string& folder = toDownload ? fa->downloadPath : fa->uploadPath;
  if (folder.empty()) {
    LogWrite("File area %d names no %s for its files; \"%s\" waits for the next run", area.number,
             (area.options & kTicAreaDlDir) ? "DLPATH" : "ULPATH or DLPATH", SafeText(ticName_).c_str());
    return false;
  }
  const std::string targetDir = DirOf(folder);
  const uint32_t number = static_cast<uint32_t>(area.number);
  const uint32_t findResult = ZARNFINDEXACT(h_, rec_.file.c_str(), number);
  if (findResult == ZARN_READ_ERROR) {
    // An entry that could not be read is no "not there": storing the file
    // as new would give it a second record. The TIC waits for the next run.
    LogWrite("Couldn't read the file base's entry of \"%s\"", SafeText(rec_.file).c_str());
    Halt(EIO);
    return false;
  }
  const bool found = findResult == ZARN_OK;
  int mode = found ? cfg_.fileCollision : 0;
  j_.target = plat::JoinPath(targetDir, rec_.file);
  if (found && (mode == 1 || mode == 3)) j_.oldOffset = ZARNGETINDEXRECORDOFFSET(h_);
  if (found && mode == 3) {
    // The old file moves to a free name first; only once it is there does
    // its entry follow, so the old content is never overwritten.
    char pathText[ZARN_PATH_SIZE] = {};
    ZARNGETPATHNAME(h_, pathText);
    const std::string oldDir = DirOf(pathText);
    const std::string oldName = CurrentName(h_);
    const std::string oldPath = plat::JoinPath(oldDir, oldName);
    const std::optional<std::string> freeName = TicFreeName(oldDir, oldName);
    if (!freeName) {
      LogWrite("Error renaming \"%s\" as \"%s\"", SafeText(oldPath).c_str(), SafeText(oldPath).c_str());
      return false;
    }
    j_.oldPath = plat::ResolveExisting(oldPath).value_or(oldPath);
    j_.oldNewName = *freeName;
  }
  // A file of that name that is not this area's own entry (another area
  // sharing the directory, or a stray file) is never replaced: the new
  // file gets a free name, as with "renamenew".
  const run::Look existing = mode != 2 && !found ? run::LookFor(j_.target) : run::Look{};
  if (existing.found == run::Found::Unknown) {
    LookWaits(j_.target, existing.error);
    return false;
  }
  if (existing.found == run::Found::There) {
    LogWrite("File '%s' in '%s' is not this area's; the new one gets a free name", SafeText(rec_.file).c_str(),
             SafeText(targetDir).c_str());
    mode = 2;
  }
  if (mode == 2) {
    const std::optional<std::string> freeName = TicFreeName(targetDir, rec_.file);
    if (!freeName) {
      LogWrite("No free name for '%s' in '%s'", SafeText(rec_.file).c_str(), SafeText(targetDir).c_str());
      return false;
    }
    j_.storeName = *freeName;
    j_.target = plat::JoinPath(targetDir, *freeName);
    j_.holdCopy = plat::JoinPath(setup_.hold, rec_.file);
  }
  // FILECOLLISION none with the file in the base already: the file is
  // replaced and its entry stays the one there.
  j_.mode = found && mode == 0 ? kModeKeepEntry : mode;
  return true;
}

bool TicJob::OldFileMove() {
  if (j_.mode != 3 || j_.Done("oldmoved")) return true;
  const std::string newPath = plat::JoinPath(DirPart(j_.oldPath), j_.oldNewName);
  const int moved = EntryExists(newPath) && !EntryExists(j_.oldPath) ? 0 : plat::RenameNoReplace(j_.oldPath, newPath);
  if (moved != 0 && moved != ENOENT) {
    LogWrite("Error renaming \"%s\" as \"%s\"", SafeText(j_.oldPath).c_str(), SafeText(newPath).c_str());
    return false;
  }
  run::FaultPoint();
  Step("oldmoved");
  return true;
}

bool TicJob::HoldCopy(int* err) {
  if (j_.holdCopy.empty() || j_.Done("held")) return true;
  const std::string source = plat::FileExists(inbound_) ? inbound_ : j_.target;
  const plat::PlaceResult put = CopyLogged(source, j_.holdCopy, true);
  switch (put.outcome) {
    case plat::Placed::NotDone: *err = put.error; return false;
    case plat::Placed::NotFlushed:
      // The copy is made (and not made again); the failed flush stops here.
      Step("held");
      Halt(put.error);
      return true;
    case plat::Placed::Done: break;
  }
  run::FaultPoint();
  Step("held");
  return true;
}

// The file into its place. Taken up after a kill, a target that is there
// while the inbound file is not was moved by the killed run.
bool TicJob::Store() {
  if (j_.Done("stored")) return true;
  const std::string targetDir = DirPart(j_.target);
  if (resuming_) StaleCopiesRemove(targetDir.empty() ? "." : targetDir, j_.storeName);
  const run::Look in = run::LookFor(inbound_);
  if (in.found == run::Found::Unknown) return LookFailed(inbound_, in.error);
  if (in.found == run::Found::Missing) {
    const run::Look stored = resuming_ ? run::LookFor(j_.target) : run::Look{};
    if (stored.found == run::Found::Unknown) return LookFailed(j_.target, stored.error);
    if (stored.found == run::Found::There) {
      if (!StoredSynced()) return false;
      Step("stored");
      return true;
    }
    LogWrite("File '%s' not found", SafeText(inbound_).c_str());
    StoreFailed(ENOENT);
    return false;
  }
  // The name is ours from the journal on: a resumed store may replace what
  // the killed run put there.
  const bool replace = resuming_ || j_.mode != 2;
  const plat::PlaceResult put = MoveInto(inbound_, j_.target, replace);
  switch (put.outcome) {
    case plat::Placed::NotDone: {
      uint32_t result = static_cast<uint32_t>(put.error);
      if (put.error == ENOENT) result = plat::FileExists(inbound_) ? kCopyNoTarget : kCopyNoSource;
      CopyResultLog(result, inbound_, j_.target);
      StoreFailed(put.error);
      return false;
    }
    case plat::Placed::NotFlushed:
      // Moved, its folder's flush failed: as a move whose flush below fails.
      CopyResultLog(kCopyOk, inbound_, j_.target);
      return StoreNotSynced(put.error);
    case plat::Placed::Done: CopyResultLog(kCopyOk, inbound_, j_.target); break;
  }
  run::FaultPoint();
  if (!StoredSynced()) return false;
  Step("stored");
  return true;
}

// A look for a file of a TIC not yet begun failed: the TIC waits as it came.
void TicJob::LookWaits(const std::string& path, int err) {
  LogWrite("Couldn't look for \"%s\": %s; \"%s\" waits for the next run", SafeText(path).c_str(), std::strerror(err),
           SafeText(ticName_).c_str());
}

// A look for a file of the TIC failed: whether it is there cannot be told,
// so nothing is decided on it. The TIC stops where it is. False.
bool TicJob::LookFailed(const std::string& path, int err) {
  LogWrite("Couldn't look for \"%s\": %s", SafeText(path).c_str(), std::strerror(err));
  Halt(err);
  return false;
}

// The stored file's name flushed to disk with its folder before the store
// counts as done: a sync that fails stops the TICs here, and the next run
// takes this one up again from its journal.
bool TicJob::StoredSynced() {
  if (const int err = plat::SyncFolderOf(j_.target); err != 0) return StoreNotSynced(err);
  return true;
}

bool TicJob::StoreNotSynced(int err) {
  run::FolderNotSyncedLog(j_.target, err);
  Halt(err);
  return false;
}

// Nothing of the TIC stays done: the old file back under its name, the
// HOLD copy gone; the TIC waits for a run with room, or is set aside.
void TicJob::StoreFailed(int err) {
  if (j_.mode == 3 && j_.Done("oldmoved")) {
    const std::string moved = plat::JoinPath(DirPart(j_.oldPath), j_.oldNewName);
    if (const int rc = plat::RenameNoReplace(moved, j_.oldPath); rc != 0)
      LogWrite("Error %d renaming '%s' back to '%s'", rc, SafeText(moved).c_str(), SafeText(j_.oldPath).c_str());
  }
  if (!j_.holdCopy.empty() && j_.Done("held")) run::FileDelete(j_.holdCopy);
  const std::string shownTic = SafeText(ticName_);
  // Set aside only for its own fault, with its file there to go with it;
  // whatever else failed, it waits as it came.
  const run::Found in = run::LookFor(inbound_).found;
  if (in == run::Found::Unknown || (in == run::Found::There && !StoreRefused(err))) {
    LogWrite("%s \"%s\" (error %d); \"%s\" waits for the next run", WantsRoom(err) ? "No room to store" : "Couldn't store",
             SafeText(inbound_).c_str(), err, shownTic.c_str());
  } else {
    LogWrite("Couldn't store \"%s\" as \"%s\" (error %d). Setting \"%s\" aside", SafeText(inbound_).c_str(),
             SafeText(j_.target).c_str(), err, shownTic.c_str());
    MakeBad();
  }
  TicJournalDrop();
}

// The entry already in the base under the file's name: with "replace" it
// is dropped, with "renameold" it follows its file to the free name.
bool TicJob::OldEntry() {
  if ((j_.mode != 1 && j_.mode != 3) || j_.oldOffset < 0 || j_.Done("oldentry")) return true;
  // A fresh TIC still has the record its look-up found.
  bool failed = false;
  if (resuming_ && !RecordAt(h_, j_.oldOffset, &failed)) {
    if (failed) return DataReadFailed();
    Step("oldentry");
    return true;
  }
  const std::string name = CurrentName(h_);
  const bool untouched = plat::SameTextNoCase(name, rec_.file) &&
                         ZARNGETFILEAREA(h_) == static_cast<uint32_t>(j_.areaNumber);
  // Entries already gone (a run stopped after taking them out) are no
  // failure; entries the file base could not begin to take out (its journal
  // refused the note) keep the record as it is, for the next run.
  auto entriesStay = [this] {
    errno = 0;
    if (ZARNDELETEINDEXENTRIES(h_) == ZARN_OK) return false;
    const int err = errno;
    // An entry that cannot be read counts as still there: the record stays.
    const uint32_t found = ZARNFINDEXACT(h_, rec_.file.c_str(), static_cast<uint32_t>(j_.areaNumber));
    const bool stay = found == ZARN_READ_ERROR || (found == ZARN_OK && ZARNGETINDEXRECORDOFFSET(h_) == j_.oldOffset);
    if (stay) {
      LogWrite("Error removing the entry of the former \"%s\"", SafeText(rec_.file).c_str());
      Halt(err ? err : EIO);
    }
    return stay;
  };
  if (j_.mode == 1) {
    if (untouched) {
      errno = 0;
      uint32_t rc = ZARNSETFILEDESCRIPTION(h_, "");
      if (rc == ZARN_OK && entriesStay()) return false;
      ZARNZEROFILERECORD(h_);
      if (rc == ZARN_OK) rc = ZARNSETFILERECORD(h_);
      if (rc != ZARN_OK) {
        LogWrite("Error %d removing the entry of the former \"%s\"", static_cast<int>(rc), SafeText(rec_.file).c_str());
        Halt(errno ? errno : EIO);
        return false;
      }
    }
  } else {
    const std::string newPath = plat::JoinPath(DirPart(j_.oldPath), j_.oldNewName);
    if (untouched) {
      if (entriesStay()) return false;
      ZARNSETFILENAME(h_, j_.oldNewName.c_str());
      IndexFieldsSet(h_);
      if (ZARNSETFILERECORD(h_) != ZARN_OK || ZARNADDINDEXENTRIES(h_) != ZARN_OK)
        LogWrite("Error renaming \"%s\" as \"%s\"", SafeText(j_.oldPath).c_str(), SafeText(newPath).c_str());
    } else if (plat::SameTextNoCase(name, j_.oldNewName)) {
      // Renamed by the killed run: its index entries made whole.
      ZARNDELETEINDEXENTRIES(h_);
      if (ZARNADDINDEXENTRIES(h_) != ZARN_OK)
        LogWrite("Error renaming \"%s\" as \"%s\"", SafeText(j_.oldPath).c_str(), SafeText(newPath).c_str());
    }
  }
  run::FaultPoint();
  Step("oldentry");
  return true;
}

// The record of the stored file with its index entries and description.
// The record goes in once: the journal keeps where File.Data ended before
// it and then where it went, so a run taking up a killed one writes that
// record again in place.
bool TicJob::NewEntry(const FileAreaRecord& fa) {
  if (j_.Done("entry")) return true;
  const uint32_t number = static_cast<uint32_t>(fa.number);
  int32_t pathIndex = 0;
  errno = 0;
  if (const uint32_t rc = PathIndexOf(h_, DirPart(j_.target), &pathIndex); rc == ZARN_READ_ERROR) {
    return DataReadFailed();
  } else if (rc != ZARN_OK) {
    EntryFailed(rc);
    return false;
  }
  int32_t offset = j_.record;
  bool failed = false;
  if (offset < 0 && j_.dataSize >= 0) offset = RecordFind(h_, j_.dataSize, j_.storeName, number, &failed);
  if (failed) return DataReadFailed();
  uint32_t descOffset = 0;
  const bool there = offset >= 0 && RecordAt(h_, offset, &failed);
  if (failed) return DataReadFailed();
  if (there && plat::SameTextNoCase(CurrentName(h_), j_.storeName)) {
    // What the killed run added goes; its description block is replaced.
    ZARNDELETEINDEXENTRIES(h_);
    descOffset = ZARNGETDESCOFFSET(h_);
  } else if (offset >= 0) {
    // That record is no longer the file's: it is never written over.
    offset = -1;
    j_.record = -1;
  }
  if (offset < 0 && j_.dataSize < 0) {
    j_.dataSize = std::max<int64_t>(0, ResolvedPathSize(plat::JoinPath("Files", "File.Data")));
    if (!Note("DATA", std::to_string(j_.dataSize))) return false;
  }
  const int64_t size = ResolvedPathSize(j_.target);
  EntryFieldsSet(h_, j_.storeName, size < 0 ? 0 : static_cast<uint32_t>(size), pathIndex, fa);
  ZARNSETDESCOFFSET(h_, descOffset);
  IndexFieldsSet(h_);
  ZARNSETINDEXRECORDOFFSET(h_, offset);
  errno = 0;
  uint32_t rc = ZARNSETFILERECORD(h_);
  if (rc == ZARN_OK && offset < 0) {
    run::FaultPoint();
    j_.record = ZARNGETINDEXRECORDOFFSET(h_);
    if (!Note("RECORD", std::to_string(j_.record))) return false;
  }
  run::FaultPoint();
  if (rc == ZARN_OK) {
    errno = 0;
    rc = ZARNADDINDEXENTRIES(h_);
  }
  if (rc != ZARN_OK) {
    EntryFailed(rc);
    return false;
  }
  run::FaultPoint();
  // A record never stays without the description its TIC gave.
  if (!rec_.description.empty()) {
    errno = 0;
    rc = ZARNSETFILEDESCRIPTION(h_, rec_.description.c_str());
    if (rc == ZARN_OK) rc = ZARNSETFILERECORD(h_);
    if (rc != ZARN_OK) {
      LogWrite("Error %d writing the description of '%s'", static_cast<int>(rc), SafeText(j_.storeName).c_str());
      Halt(errno ? errno : EIO);
      return false;
    }
  }
  run::FaultPoint();
  Step("entry");
  return !halted_;
}

// A failure of the file base itself (its mutex, a write, no room, no
// descriptor) stops the TIC for the next run, which tries the entry again;
// one of the entry (its area-and-name key held by another file) sets it
// aside.
void TicJob::EntryFailed(uint32_t rc) {
  const int err = errno;
  bool readFailed = false;
  const bool keyTaken = rc == ZARN_ADD_AREA_NAME && AreaNameKeyTaken(&readFailed);
  if (readFailed) {
    DataReadFailed();
    return;
  }
  if (keyTaken) {
    NewEntryFailed(rc);
    return;
  }
  LogWrite("Error %d Adding Entry For '%s'", static_cast<int>(rc), SafeText(j_.storeName).c_str());
  Halt(err ? err : EIO);
}

// Another live record of the area holds the area-and-name key the new
// entry needs (the index keeps a name's first characters only).
bool TicJob::AreaNameKeyTaken(bool* failed) {
  const uint32_t area = static_cast<uint32_t>(j_.areaNumber);
  const std::string key = zarn::AreaNameKey(area, j_.storeName);
  ZARNSETREADDESCFLAG(h_, 0);
  ZARNRESETFILEPTR(h_);
  bool taken = false;
  uint32_t rc = ZARN_OK;
  while (!taken && (rc = ZARNRAWREADFILERECORD(h_)) == ZARN_OK) {
    if (ZARNGETINDEXRECORDOFFSET(h_) == j_.record || ZARNGETFILEAREA(h_) != area) continue;
    const std::string name = CurrentName(h_);
    taken = !name.empty() && zarn::AreaNameKey(area, name) == key;
  }
  ZARNSETREADDESCFLAG(h_, 1);
  // A walk a failed read cut short proves nothing: the key counts as free,
  // and the entry is tried again on the next run.
  if (!taken && rc != ZARN_DATA_READ) *failed = true;
  return taken;
}

// No entry could be made: no record is left behind (a blank one where it
// went), the file goes back into the inbound and the TIC is set aside.
void TicJob::NewEntryFailed(uint32_t rc) {
  LogWrite("Error %d Adding Entry For '%s'", static_cast<int>(rc), SafeText(j_.storeName).c_str());
  const int32_t offset = j_.record >= 0 ? j_.record : ZARNGETINDEXRECORDOFFSET(h_);
  bool failed = false;
  const bool there = offset >= 0 && RecordAt(h_, offset, &failed);
  if (failed) {
    // Whether a record of the file is left cannot be told: the TIC waits.
    DataReadFailed();
    return;
  }
  if (there && plat::SameTextNoCase(CurrentName(h_), j_.storeName)) {
    ZARNZEROFILERECORD(h_);
    ZARNSETFILERECORD(h_);
  }
  if (!j_.holdCopy.empty()) run::FileDelete(j_.holdCopy);
  if (MoveInto(j_.target, inbound_, false).outcome == plat::Placed::NotDone)
    LogWrite("\"%s\" stays in \"%s\"", SafeText(j_.storeName).c_str(), SafeText(DirPart(j_.target)).c_str());
  LogWrite("Setting \"%s\" aside", SafeText(ticName_).c_str());
  MakeBad();
  TicJournalDrop();
}

// The entry into the area's Files.BBS, once: the journal keeps the file's
// size before it, so a run taking up a killed one finds it there.
bool TicJob::FilesBbs() {
  if (!cfg_.tic2FilesBbs || j_.Done("filesbbs")) return true;
  const std::string dir = DirPart(j_.target).empty() ? "." : DirPart(j_.target);
  const std::string path = plat::JoinPath(dir, "Files.BBS");
  const std::string entry = FilesBbsEntry(j_.storeName, rec_.description, cfg_.tic2FilesBbsValues);
  bool there = false;
  if (j_.filesBbsSize >= 0) {
    std::string content;
    if (const int err = WholeFile(path, content); err == 0) {
      there = content.size() > static_cast<size_t>(j_.filesBbsSize) &&
              content.find(entry, static_cast<size_t>(j_.filesBbsSize)) != std::string::npos;
    } else if (err != ENOENT) {
      LogWrite("Couldn't read \"%s\": %s", SafeText(path).c_str(), std::strerror(err));
      Halt(err);
      return false;
    }
  } else {
    j_.filesBbsSize = std::max<int64_t>(0, ResolvedPathSize(path));
    if (!Note("FILESBBS", std::to_string(j_.filesBbsSize))) return false;
  }
  if (!there) {
    if (const int err = FilesBbsAppend(dir, j_.storeName, rec_.description, cfg_.tic2FilesBbsValues)) {
      LogWrite("Couldn't write \"%s\": %s", SafeText(path).c_str(), std::strerror(err));
      Halt(err);
      return false;
    }
  }
  run::FaultPoint();
  Step("filesbbs");
  return !halted_;
}

// The file goes into the area's dupe log once it is stored (a TIC set
// aside was never received).
bool TicJob::DupeLog(const TicArea& area) {
  if (!(area.options & kTicAreaCheckDupes) || j_.Done("dupe")) return true;
  const int logged = resuming_ ? TicDupeFind(setup_.hold, rec_, area) : 0;
  if (logged < 0) {
    LogWrite("Couldn't read the dupe log of '%s': %s", SafeText(area.tag).c_str(), std::strerror(errno));
    Halt(errno ? errno : EIO);
    return false;
  }
  // A tag that can name no file has no dupe log to write (the log says so).
  if (logged != 2 && plat::IsPlainComponent(area.tag + ".Dupes")) {
    errno = 0;
    if (TicDupeLog(setup_.hold, area.tag, rec_.file, area.number, rec_.crc, ctx_.run.Now()) != 0) {
      Halt(errno ? errno : EIO);
      return false;
    }
  }
  run::FaultPoint();
  Step("dupe");
  return !halted_;
}

bool TicJob::TicWrite(const TicNode& node, const TicArea& area) {
  const std::string key = NodeKey(node.address);
  const char flavour = Flavour(node.flags);
  const std::string flow = outbound::OutboundPacketPath(cfg_, flavour, node.address);
  const std::time_t now = ctx_.run.Now();
  std::string work;
  plat::UniqueFd fd;
  const auto known = j_.work.find(key);
  if (known != j_.work.end()) {
    // Named by the killed run: done when the flow file has it, else it is
    // ours to write again.
    work = known->second;
    int readErr = 0;
    if (!flow.empty() && FlowHasWork(flow, work, &readErr)) {
      j_.sent.insert(key);
      Note("SENT", key);
      return true;
    }
    if (readErr != 0) {
      // Not knowing whether the line is there, none is written twice.
      LogWrite("Couldn't read \"%s\": %s", SafeText(flow).c_str(), std::strerror(readErr));
      Halt(readErr);
      return false;
    }
    fd.reset(plat::OpenFile(work, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
  } else {
    // The work name is taken exclusively: a TIC still waiting in HOLD for
    // the mailer is never overwritten. It goes into the journal first, so
    // a kill leaves no outbound TIC nobody knows of.
    for (int tries = 0; tries < 10000 && !fd; ++tries) {
      std::string digits = std::to_string(static_cast<unsigned long long>(now) + counter_++);
      std::reverse(digits.begin(), digits.end());
      work = plat::JoinPath(setup_.hold, "TM" + digits.substr(0, 6) + ".TIC");
      if (EntryExists(work)) continue;
      j_.work[key] = work;
      if (!Note("WORK", key + " " + work)) return false;
      fd.reset(plat::OpenFile(work, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644));
      if (!fd && errno != EEXIST) break;
    }
  }
  // Neither the TIC nor its flow line goes out short, whatever failed: the
  // TIC stops here with its journal, and the next run writes both.
  if (!fd) return WorkFailed(work, errno);
  LogVerbose(2, "Sending TIC to above address..");
  LogVerbose(2, "TIC WorkName='%s'", SafeText(work).c_str());
  {
    TicOutbound out;
    config::NodeEntry* own = ftn::AkaChoose(&node.address, ctx_.nodes.own.Head());
    out.ourAddress = own;
    out.downlinkPassword = node.password;
    out.securePassword = (node.flags & kTicNodeSecure) != 0;
    for (const TicNode& n : area.nodes)
      if (!(n.flags & kTicNodeRead)) out.areaSeenby.push_back(n.address);
    out.noTicCrc = cfg_.noTicCrc;
    out.now = now;
    const std::string text = TicFormat(rec_, out);
    bool written = plat::WriteAll(fd.get(), text.data(), text.size());
    int err = written ? 0 : errno;
    if (fd.close() != 0 && written) {
      written = false;
      err = errno;
    }
    if (!written) {
      run::FileDelete(work);
      return WorkFailed(work, err);
    }
  }
  run::FaultPoint();
  if (flow.empty()) {
    // An address whose domain can name no flow file: this downlink can never
    // get a line, which waiting would not change.
    LogWrite("Error opening \"%s\" for TIC-style file attach", SafeText(flow).c_str());
    run::FileDelete(work);
    return false;
  }
  // The flow line is the downlink's file: whatever keeps it from being
  // written (the disk, a permission, no descriptor left) is not the TIC's
  // doing, and the TIC stops here with its journal for the next run.
  const plat::UniqueFd flowFd(plat::OpenFile(flow, O_WRONLY | O_CREAT | O_APPEND, 0644));
  if (!flowFd) {
    const int err = errno ? errno : EIO;
    LogWrite("Error opening \"%s\" for TIC-style file attach: %s", SafeText(flow).c_str(), std::strerror(err));
    Halt(err);
    return false;
  }
  // File and TIC in one write: a kill leaves both lines or neither, and a
  // failed write takes back what it wrote.
  const std::string lines = sendPath_ + "\r\n^" + work + "\r\n";
  if (const int err = AppendWhole(flowFd.get(), lines)) {
    LogWrite("Error writing \"%s\" for TIC-style file attach: %s", SafeText(flow).c_str(), std::strerror(err));
    Halt(err);
    return false;
  }
  run::FaultPoint();
  j_.sent.insert(key);
  if (!Note("SENT", key)) return false;
  run::FaultPoint();
  const FtnAddress& a = node.address;
  LogWrite("Sent %c to %u:%u/%u.%u@%s files %s and %s", flavour, a.zone, a.net, a.node, a.point, a.domain.c_str(),
           SafeText(sendPath_).c_str(), SafeText(work).c_str());
  return true;
}

// The outbound TIC for a downlink could not be made or written. False.
bool TicJob::WorkFailed(const std::string& work, int err) {
  LogWrite("*** Error creating outbound TIC file '%s': %s", SafeText(work).c_str(), std::strerror(err ? err : EIO));
  LogWrite("*** Please check your Tollmoor setup!");
  Halt(err ? err : EIO);
  return false;
}

bool TicJob::SendOn(const TicArea& area, const TicNode* sender) {
  LogVerbose(2, "Writing out TICs to downstream addresses..");
  int sent = 0;
  for (const TicNode& node : area.nodes) {
    if (&node == sender || (node.flags & kTicNodeRead)) continue;
    const FtnAddress& a = node.address;
    LogVerbose(2, "Address %u:%u/%u.%u", a.zone, a.net, a.node, a.point);
    if (TicSeenByHas(rec_.seenby, node)) {
      LogVerbose(2, "Address appears in seen-by list!");
      continue;
    }
    if (j_.sent.count(NodeKey(a)) || TicWrite(node, area)) ++sent;
    if (halted_) return false;
  }
  if (sent == 0 && area.number == 0 && j_.store == TicStore::Hold && plat::FileExists(sendPath_)) {
    LogWrite("Nothing to send out.. deleting file");
    run::FileDelete(sendPath_);
  }
  return true;
}

void TicJob::Carry(const TicArea& area, const TicNode* sender, const FileAreaRecord* fa) {
  inbound_ = j_.inbound;
  sendPath_ = j_.holdCopy.empty() ? j_.target : j_.holdCopy;
  // A step that halts keeps the journal: the next run goes on from there.
  if (!OldFileMove()) {
    TicJournalDrop();
    return;
  }
  int err = 0;
  if (halted_) return;
  if (!HoldCopy(&err)) {
    StoreFailed(err);
    return;
  }
  if (halted_ || !Store() || halted_) return;
  if (j_.store == TicStore::Area) {
    if (!OldEntry() || halted_) return;
    if (j_.mode != kModeKeepEntry && !NewEntry(*fa)) return;
    if (!FilesBbs()) return;
  }
  if (!DupeLog(area) || !SendOn(area, sender)) return;
  run::FaultPoint();
  LogVerbose(2, "Deleting our copy of TIC..");
  // A TIC that stays would be taken afresh: the journal, whose steps are
  // all done, stays with it and the next run deletes it.
  if (run::FileDelete(ticPath_) != 0) {
    Halt(EIO);
    return;
  }
  run::FaultPoint();
  TicJournalDrop();
}

void TicJob::Run(const std::string& ticName) {
  ticName_ = ticName;
  ticPath_ = plat::JoinPath(dir_, ticName);
  readResult_ = TicRead(ticPath_, rec_, ctx_.nodes.own.Head());
  const std::string shownTic = SafeText(ticName_);
  // A TIC that cannot be read now (no descriptor, an I/O error) is not a
  // bad one: it waits for the next run.
  if (readResult_ == kTicReadCannotOpen || readResult_ == kTicReadError) {
    const int err = errno;
    LogWrite("Couldn't read \"%s\": %s; it waits for the next run", SafeText(ticPath_).c_str(), std::strerror(err));
    return;
  }

  // The file a TIC names can only be a plain file of this inbound
  // directory; so can the file it replaces. Nor can it pass for one of our
  // own files in HOLD or the inbound: a TIC or a dupe log.
  const bool fileSafe = plat::IsPlainComponent(rec_.file) && !plat::WildcardMatch("*.TIC", rec_.file) &&
                        !plat::WildcardMatch("*.Dupes", rec_.file);
  if (!fileSafe || (!rec_.replaces.empty() && !plat::IsPlainComponent(rec_.replaces))) {
    LogWrite("Unsafe file name \"%s\" in \"%s\". Skipping both!", SafeText(fileSafe ? rec_.replaces : rec_.file).c_str(),
             shownTic.c_str());
    MakeBad();
    return;
  }
  const std::string named = plat::JoinPath(dir_, rec_.file);
  LogVerbose(2, "File associated w/ TIC is '%s'", SafeText(named).c_str());
  // Found case-blind: a mailer may have stored "FOO.ZIP" as "foo.zip".
  const run::Look file = run::LookFor(named);
  if (file.found == run::Found::Unknown) {
    LookWaits(named, file.error);
    return;
  }
  if (file.found == run::Found::Missing || !RegularFile(file.path)) {
    LogWrite("Can't find file \"%s\".  Skipping \"%s\"", SafeText(named).c_str(), shownTic.c_str());
    return;
  }
  inbound_ = file.path;
  sendPath_ = inbound_;

  if (!cfg_.noTicCrc && rec_.hasCrc) {
    const std::optional<uint32_t> crc = TicFileCrc(inbound_);
    if (!crc) {
      // The file could not be read, which says nothing of its content.
      const int err = errno;
      LogWrite("Couldn't read \"%s\": %s; \"%s\" waits for the next run", SafeText(inbound_).c_str(),
               std::strerror(err), shownTic.c_str());
      return;
    }
    if (*crc != rec_.crc) {
      LogWrite("CRC-32 mismatch on file \"%s\". Skipping \"%s\"", SafeText(named).c_str(), shownTic.c_str());
      MakeBad();
      return;
    }
    LogVerbose(2, "So far TIC appears good...");
  }

  const TicArea* area = TicAreaByTag(*setup_.areas, rec_.area);
  if (!area) {
    UnknownArea();
    return;
  }
  LogVerbose(2, "Found TIC Area in our known list...");
  const bool noCrc = cfg_.noTicCrc || (area->options & kTicAreaNoTicCrc);
  if (!rec_.hasCrc && !noCrc) {
    LogWrite("No CRC-32 for file \"%s\". Skipping \"%s\"", SafeText(named).c_str(), shownTic.c_str());
    MakeBad();
    return;
  }

  const TicNode* sender = nullptr;
  for (const TicNode& n : area->nodes) {
    if ((n.flags & kTicNodeRead) && TicNodeMatch(n, rec_.from)) {
      sender = &n;
      break;
    }
  }
  if (!sender) {
    LogWrite("Insecure file \"%s\". Skipping \"%s\".  Skipping Both!", SafeText(named).c_str(), shownTic.c_str());
    MakeBad();
    return;
  }
  if (!TicPasswordGood(*sender, rec_.password)) {
    // Neither password is shown: the log is read by more people than the sysop.
    LogWrite("Invalid %spassword from %s", (sender->flags & kTicNodeSecure) ? "secure " : "",
             ftn::Ftn4DText(rec_.from).c_str());
    LogWrite("Skipping both \"%s\" and \"%s\"!!", SafeText(named).c_str(), shownTic.c_str());
    LogVerbose(2, "Bad TIC skipping...renaming from *.TIC to *.BAD");
    MakeBad();
    return;
  }
  LogVerbose(2, "TIC is from valid address..checking for dupe");

  const int dupe = (area->options & kTicAreaCheckDupes) && !noCrc ? TicDupeFind(setup_.hold, rec_, *area) : 0;
  if (dupe < 0) {
    LogWrite("Couldn't read the dupe log of '%s': %s; \"%s\" waits for the next run", SafeText(area->tag).c_str(),
             std::strerror(errno), shownTic.c_str());
    return;
  }
  if (dupe == 2) {
    LogVerbose(2, "Blatant TIC Dupe...");
    LogWrite("Duplicate file \"%s\". Skipping \"%s\"", SafeText(named).c_str(), shownTic.c_str());
    MakeBad();
    return;
  }
  LogVerbose(2, "TIC is not a dupe... things are looking up..");

  const FileAreaRecord* fa = nullptr;
  for (const FileAreaRecord& r : *setup_.fileAreas)
    if (r.number == area->number) {
      fa = &r;
      break;
    }
  const std::string holdShown = SafeText(setup_.hold);
  if (area->number != 0 && fa && !h_ && setup_.baseWaits) {
    LogWrite("\"%s\" waits for the file base to open", shownTic.c_str());
    return;
  }
  if (area->number != 0 && fa && !h_) {
    LogWrite("*** TIC Error");
    LogWrite("*** Vantri file system failed to open. Please check your Vantri setup");
    LogWrite("*** File moved to \"%s\"", holdShown.c_str());
  } else if (area->number != 0 && !fa) {
    LogWrite("*** TIC Setup Error!");
    LogWrite("*** Vantri file area number %d not found!", area->number);
    LogWrite("*** If this file area is a passthru, use area number 0");
    LogWrite("*** File moved to \"%s\"", holdShown.c_str());
  }
  if (!Decide(*area, fa)) return;
  if (!TicJournalBegin(j_)) {
    LogWrite("Couldn't write %s (errno %d); \"%s\" waits for the next run", kTicJournalName, errno, shownTic.c_str());
    TicJournalDrop();
    return;
  }
  run::FaultPoint();
  Carry(*area, sender, fa);
}

bool TicJob::Resume(const TicJournal& journal) {
  j_ = journal;
  resuming_ = true;
  ticPath_ = journal.ticPath;
  ticName_ = journal.ticPath.substr(journal.ticPath.find_last_of('/') + 1);
  const run::Look tic = run::LookFor(ticPath_);
  if (tic.found == run::Found::Unknown) {
    // Not knowing whether the TIC went, its journal stays.
    LookFailed(ticPath_, tic.error);
    return false;
  }
  if (tic.found == run::Found::Missing) {
    // Killed after its TIC went: nothing was left to do.
    TicJournalDrop();
    return true;
  }
  readResult_ = TicRead(ticPath_, rec_, ctx_.nodes.own.Head());
  if (readResult_ == kTicReadCannotOpen || readResult_ == kTicReadError) {
    // Finished from a part of its TIC it would go to the wrong place, or
    // be set aside: it and its journal wait.
    const int err = errno ? errno : EIO;
    LogWrite("Couldn't read \"%s\", which a stopped run left half done: %s", SafeText(ticPath_).c_str(),
             std::strerror(err));
    Halt(err);
    return false;
  }
  LogWrite("Finishing \"%s\", which a stopped run left half done", SafeText(ticPath_).c_str());
  const TicArea* area = TicAreaByTag(*setup_.areas, rec_.area);
  const FileAreaRecord* fa = nullptr;
  for (const FileAreaRecord& r : *setup_.fileAreas)
    if (area && r.number == j_.areaNumber) {
      fa = &r;
      break;
    }
  if (!area || (j_.store == TicStore::Area && (!fa || area->number != j_.areaNumber))) {
    LogWrite("The file area of \"%s\" is gone from the configuration. Setting it aside", SafeText(ticName_).c_str());
    MakeBad();
    TicJournalDrop();
    return true;
  }
  if (j_.store == TicStore::Area && !h_) {
    LogWrite("\"%s\" waits for the file base to open", SafeText(ticName_).c_str());
    return false;
  }
  const TicNode* sender = nullptr;
  for (const TicNode& n : area->nodes)
    if ((n.flags & kTicNodeRead) && TicNodeMatch(n, rec_.from)) {
      sender = &n;
      break;
    }
  Carry(*area, sender, fa);
  return true;
}

void Wrap(std::string& out, std::string line, size_t room, size_t furtherRoom, const std::string& indent,
          bool& first) {
  for (;;) {
    const size_t r = first ? room : furtherRoom;
    if (!first) out += indent;
    first = false;
    if (r == 0 || line.size() <= r) {
      out += line + "\r\n";
      return;
    }
    size_t cut = line.find_last_of(" \t", r);
    std::string rest;
    if (cut == std::string::npos) {
      cut = r;
      rest = line.substr(r);
    } else {
      rest = line.substr(cut + 1);
    }
    out += line.substr(0, cut) + "\r\n";
    line = std::move(rest);
  }
}

}  // namespace

std::optional<uint32_t> TicFileCrc(const std::string& path) {
  LogText("Checking CRC-32 on file '%s'...", SafeText(path).c_str());
  const plat::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == 0) errno = EIO;
    return std::nullopt;
  }
  uint32_t crc = 0xFFFFFFFFu;
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = plat::ReadFull(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == 0) errno = EIO;
      return std::nullopt;
    }
    crc = plat::Crc32Update(crc, buf.data(), static_cast<size_t>(n));
    if (static_cast<size_t>(n) < buf.size()) break;
  }
  LogText("Complete..\n");
  return ~crc;
}

namespace {
std::string DupeLogPath(const std::string& hold, const std::string& tag) {
  return plat::JoinPath(hold, tag + ".Dupes");
}
}  // namespace

int TicDupeFind(const std::string& hold, const TicRecord& record, const TicArea& area) {
  if (!plat::IsPlainComponent(area.tag + ".Dupes")) return 0;
  std::string text;
  if (const int err = TicTextRead(DupeLogPath(hold, area.tag), text); err != 0) {
    if (err == ENOENT) return 0;
    errno = err;
    return -1;
  }
  int result = 0;
  std::string line;
  size_t pos = 0;
  for (std::string_view piece; TicTextLine(text, pos, piece);) {
    line = piece;
    char name[512] = {};
    int number = 0;
    unsigned crc = 0;
    if (line.size() >= sizeof name) continue;
    if (std::sscanf(line.c_str(), "%511s %d %x", name, &number, &crc) < 2) continue;
    if (number != area.number || !plat::SameTextNoCase(name, record.file)) continue;
    if (crc == record.crc) return 2;
    result = 1;
  }
  return result;
}

int TicDupeLog(const std::string& hold, const std::string& tag, const std::string& name, int32_t number,
               uint32_t crc, std::time_t now) {
  const std::string path = DupeLogPath(hold, tag);
  if (!plat::IsPlainComponent(tag + ".Dupes")) {
    LogWrite("Error opening \"%s\" for TIC dupe checking", SafeText(path).c_str());
    return -1;
  }
  const plat::UniqueFd fd(plat::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644));
  char line[600];
  std::snprintf(line, sizeof line, "%s %d %08X %08X\r\n", name.c_str(), static_cast<int>(number), crc,
                static_cast<uint32_t>(now));
  const int err = !fd ? (errno ? errno : EIO) : AppendWhole(fd.get(), line);
  if (err != 0) {
    LogWrite("Error opening \"%s\" for TIC dupe checking", SafeText(path).c_str());
    errno = err;
    return -1;
  }
  return 0;
}

bool TicNodeMatch(const TicNode& node, const FtnAddress& from) {
  const FtnAddress& a = node.address;
  if (a.zone != from.zone || a.net != from.net || a.node != from.node || a.point != from.point) return false;
  if ((node.flags & kTicNodeDomain) && !a.domain.empty() && !from.domain.empty())
    return plat::SameTextNoCase(a.domain, from.domain);
  return true;
}

bool TicSeenByHas(const std::vector<FtnAddress>& seenby, const TicNode& node) {
  return std::any_of(seenby.begin(), seenby.end(), [&](const FtnAddress& a) { return TicNodeMatch(node, a); });
}

bool TicPasswordGood(const TicNode& node, const std::string& ticPassword) {
  if (node.flags & kTicNodeSecure) {
    char want[16];
    std::snprintf(want, sizeof want, "%08X", TicSecurePassword(node.password));
    return plat::SameTextNoCase(ticPassword, want);
  }
  return plat::SameTextNoCase(ticPassword, node.password);
}

std::optional<std::string> TicFreeName(const std::string& directory, const std::string& name) {
  const size_t dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  for (unsigned n = 1; n < 100000; ++n) {
    const std::string digits = std::to_string(n);
    const std::string newExt =
        digits.size() < ext.size() ? ext.substr(0, ext.size() - digits.size()) + digits : digits;
    const std::string candidate = stem + "." + newExt;
    if (!EntryExists(plat::JoinPath(directory, candidate))) return candidate;
  }
  return std::nullopt;
}

uint32_t FileIndexAdd(FileBaseHandle* h, bool asNew) {
  if (asNew) ZARNSETINDEXRECORDOFFSET(h, -1);
  IndexFieldsSet(h);
  if (const uint32_t rc = ZARNSETFILERECORD(h)) return rc;
  return ZARNADDINDEXENTRIES(h);
}

uint32_t FileEntryAdd(FileBaseHandle* h, const std::string& description, const std::string& path,
                      const std::string& name, const FileAreaRecord& area) {
  const int64_t size = ResolvedPathSize(plat::NormalizePath(path));
  // The directory goes into File.Paths before a record can point at it.
  int32_t index = 0;
  if (PathIndexOf(h, DirPart(path), &index) != ZARN_OK) {
    LogWrite("Error %d Adding Entry For '%s'", ZARN_PATH_WRITE, SafeText(name).c_str());
    return ZARN_PATH_WRITE;
  }
  EntryFieldsSet(h, name, size < 0 ? 0 : static_cast<uint32_t>(size), index, area);
  if (const uint32_t rc = FileIndexAdd(h, true)) {
    LogWrite("Error %d Adding Entry For '%s'", static_cast<int>(rc), SafeText(name).c_str());
    // No record is left that the indexes do not know.
    if (ZARNGETINDEXRECORDOFFSET(h) >= 0) {
      ZARNZEROFILERECORD(h);
      ZARNSETFILERECORD(h);
    }
    return rc;
  }
  if (!description.empty() && ZARNSETFILEDESCRIPTION(h, description.c_str()) == ZARN_OK) ZARNSETFILERECORD(h);
  return ZARN_OK;
}

std::string FilesBbsEntry(const std::string& name, const std::string& description,
                          const std::array<int32_t, 3>& widths) {
  char head[32];
  std::snprintf(head, sizeof head, "%-12.12s ", name.c_str());
  std::string out = head;
  const size_t room = widths[0] > 15 ? static_cast<size_t>(widths[0] - 15) : 0;
  const size_t furtherRoom = widths[1] > widths[2] ? static_cast<size_t>(widths[1] - widths[2]) : 0;
  const std::string indent(widths[2] > 1 ? static_cast<size_t>(widths[2] - 1) : 0, ' ');
  bool first = true;
  size_t p = 0;
  while (p < description.size()) {
    size_t nl = description.find('\n', p);
    if (nl == std::string::npos) nl = description.size();
    Wrap(out, description.substr(p, nl - p), room, furtherRoom, indent, first);
    p = nl + 1;
  }
  if (first) out += "\r\n";
  return out;
}

int FilesBbsAppend(const std::string& directory, const std::string& name, const std::string& description,
                   const std::array<int32_t, 3>& widths) {
  const plat::UniqueFd fd(plat::OpenFile(plat::JoinPath(directory, "Files.BBS"), O_WRONLY | O_CREAT | O_APPEND, 0644));
  if (!fd) return errno ? errno : EIO;
  return AppendWhole(fd.get(), FilesBbsEntry(name, description, widths));
}

int TicDirProcess(const run::RunContext& ctx, const TicSetup& setup, FileBaseHandle* handle,
                  const std::string& directory, bool* haltedOut) {
  const std::string dir = DirOf(directory);
  bool halted = false;
  uint32_t counter = 1;
  std::vector<TicNewArea> newAreas;
  for (const std::string& name : plat::FindFiles(dir, "*.TIC")) {
    if (plat::JoinPath(dir, name) == setup.waiting) continue;
    TicJob job(ctx, setup, handle, dir, counter, newAreas);
    job.Run(name);
    if (job.Halted()) {
      halted = true;
      break;
    }
  }
  if (ctx.cfg.updateFileControl && !newAreas.empty()) {
    if (const int err = TicNewAreasAppend(setup.controlFile, newAreas, ctx.cfg.defaultTicArea, ctx.run.Now())) {
      LogWrite("Can't open File.Control.New File <%d>", err);
      return -1;
    }
  }
  if (haltedOut) *haltedOut = halted;
  return 0;
}

int TicProcess(const run::RunContext& ctx) {
  const config::TosserConfig& cfg = ctx.cfg;
  LogText("Searching for, and acting on TIC files...\n");
  run::StatusShow(run::kStatusTop, "Searching for, and acting on TIC files...");
  const std::string hold = DirOf(cfg.hold);
  if (cfg.hold.empty() || !plat::DirectoryExists(hold)) {
    LogWrite(" ");
    LogWrite("*** HOLDPATH '%s' does not exist! This is a severe error!", SafeText(cfg.hold).c_str());
    LogWrite("*** Please check your Tollmr.Ctl HOLD keyword!");
    LogWrite("*** No TIC processing will occur until this is fixed!");
    LogWrite(" ");
    return -1;
  }
  std::vector<TicArea> areas;
  const std::string controlFile = cfg.fileArea.empty() ? std::string() : plat::NormalizePath(cfg.fileArea);
  if (!controlFile.empty()) {
    const int loaded = TicAreasLoad(controlFile, ctx.nodes.own.Head(), areas, cfg.debug);
    if (loaded == -2) {
      // Part of the areas would make the TICs of the rest unknown (or new
      // areas): every TIC waits for a run that can read the whole file.
      LogWrite("Couldn't read the file area control file \"%s\": %s; the TICs wait for the next run",
               SafeText(controlFile).c_str(), std::strerror(errno));
      return -1;
    }
    if (loaded != 0)
      LogWrite("Couldn't open the file area control file \"%s\" named by FILEAREA", SafeText(cfg.fileArea).c_str());
  }
  TicSetup setup;
  setup.areas = &areas;
  setup.fileAreas = &cfg.areaLists.FileAreas();
  setup.hold = hold;
  setup.controlFile = controlFile;

  tzset();
  FileBaseHandle* handle = nullptr;
  if (ZARNOPEN("Files", &handle, 0) != ZARN_OK) {
    handle = nullptr;
    LogText("Unable to open Welka Plax/2 file system. Please check your Vantri setup\n");
    // A base that is there and did not open failed for the disk's sake:
    // its TICs wait for it rather than pass through HOLD.
    setup.baseWaits = plat::FileExists(plat::JoinPath("Files", "File.Data"));
  }
  // Whole copies a stopped or failed copy left in HOLD go.
  for (const std::string& entry : plat::FindFiles(hold, ".*"))
    if (TemporaryCopyName(entry)) ::unlink(plat::JoinPath(hold, entry).c_str());
  // A TIC a stopped run left half done is finished first.
  bool halted = false;
  int journalError = 0;
  if (const std::optional<TicJournal> journal = TicJournalLoad(&journalError)) {
    uint32_t counter = 1;
    std::vector<TicNewArea> none;
    TicJob job(ctx, setup, handle, journal->directory, counter, none);
    if (!job.Resume(*journal)) setup.waiting = journal->ticPath;
    halted = job.Halted();
  } else if (journalError != 0) {
    // The TIC a stopped run left is finished before any other is taken.
    LogWrite("Couldn't read %s: %s; the TICs wait for the next run", kTicJournalName, std::strerror(journalError));
    halted = true;
  } else {
    TicJournalDrop();
  }
  for (const std::string& inbound : cfg.inbound) {
    if (halted) break;
    TicDirProcess(ctx, setup, handle, inbound, &halted);
  }
  // The close writes out what the file base still holds: a failure there
  // is said, not taken for a clean end.
  if (handle)
    if (const uint32_t rc = ZARNCLOSE(handle); rc != ZARN_OK) {
      LogWrite("Error %u closing the file base: its last changes may not be on disk", static_cast<unsigned>(rc));
      return -1;
    }
  return 0;
}

}  // namespace tosser::tic
