// The file base utility's commands. A record's file on disk is the plain
// name of the record inside the directory of its path record, reached
// through a directory descriptor; links are never followed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "filebase/BaseFiles.h"
#include "filebase/Brell.h"
#include "filebase/DescriptionStore.h"
#include "filebase/FbTools.h"
#include "filebase/KillPoint.h"
#include "filebase/Zarn.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"

namespace brell {

namespace {


std::string Name(FileBaseHandle* h) {
  char buf[31];
  return ZARNGETFILENAME(h, buf);
}

std::string Description(FileBaseHandle* h) {
  std::vector<char> buf(ZARN_DESCRIPTION_SIZE);
  ZARNGETFILEDESCRIPTION(h, buf.data());
  return buf.data();
}

// The current record's directory in *path. False when File.Paths could
// not be read (the run stops).
bool PathOf(Context& ctx, std::string* path) {
  char buf[ZARN_PATH_SIZE];
  if (ZARNGETPATHNAME(ctx.h, buf) != ZARN_OK) return ReadFailed(ctx, "for the folder of \"" + Name(ctx.h) + "\"");
  *path = buf;
  return true;
}

// The names of an area's records in index order, taken before a command
// changes the area, so the walk does not depend on the entries it changes.
// False when a record could not be read (the run stops): a walk cut short
// is not the area.
bool AreaNames(Context& ctx, int32_t area, uint32_t flags, std::vector<std::string>* names) {
  FileBaseHandle* h = ctx.h;
  const auto a = static_cast<uint32_t>(area);
  for (uint32_t rc = ZARNLISTFIRST(h, a, flags, 0, nullptr);; rc = ZARNLISTNEXT(h)) {
    if (rc == ZARN_OK) {
      if (ZARNGETFILEAREA(h) != a) break;
      names->push_back(Name(h));
    } else if (rc == ZARN_READ_ERROR) {
      return ReadFailed(ctx, "listing area #" + std::to_string(area));
    } else if (rc != ZARN_DATA_READ) {
      break;  // the end of the index; an entry of no record is passed over
    }
  }
  return true;
}

// A library call that failed: its error text, then the run stops. False.
bool LibraryFailed(Context& ctx, uint32_t rc, const std::string& name) {
  if (rc == ZARN_READ_ERROR) return ReadFailed(ctx, "for \"" + name + "\"");
  ShowLibraryError(ctx.out, rc, name);
  return Fail(ctx, "The file base could not be written");
}

// Finds the record `name` of `area`: 1 found (the current record), 0 not
// there, -1 a read failed (the run stops).
int FindRecord(Context& ctx, const std::string& name, int32_t area) {
  const uint32_t rc = ZARNFINDEXACT(ctx.h, name.c_str(), static_cast<uint32_t>(area));
  if (rc == ZARN_OK) return 1;
  if (rc == ZARN_READ_ERROR) {
    ReadFailed(ctx, "looking for \"" + name + "\" in area #" + std::to_string(area));
    return -1;
  }
  return 0;
}

// A folder that cannot be opened or read, or a file in it that cannot be
// looked at: the run stops. False.
bool DiskFailed(Context& ctx, int err, const std::string& what) {
  return Fail(ctx, "Error " + std::to_string(err) + " (" + std::strerror(err) + ") " + what);
}

// The folder `dir` and the regular file `name` in it: *dirFd open (invalid
// when the folder is not there) and *entry set when the file is there.
// False when the folder or the file cannot be looked at (the run stops):
// an error is never "not there".
bool LookAtFile(Context& ctx, const std::string& dir, const std::string& name, plat::UniqueFd* dirFd,
                std::optional<std::string>* entry, struct stat* st) {
  entry->reset();
  dirFd->reset();
  if (dir.empty()) return true;
  if (const int err = OpenFolder(dir, dirFd); err != 0) {
    if (err == ENOENT) return true;
    return DiskFailed(ctx, err, "opening the folder '" + dir + "'");
  }
  std::string found;
  const int err = FindFile(dirFd->get(), name, &found, st);
  if (err == 0) *entry = found;
  if (err == 0 || err == ENOENT) return true;
  return DiskFailed(ctx, err, "looking for '" + name + "' in '" + dir + "'");
}

// Replaces the current record's description (ZARNSETFILEDESCRIPTION).
bool SetDescription(Context& ctx, const char* text, const std::string& name) {
  const uint32_t rc = ZARNSETFILEDESCRIPTION(ctx.h, text);
  if (rc == ZARN_OK) return true;
  return LibraryFailed(ctx, rc == ZARN_DESC_MUTEX_TIMEOUT ? ZARN_MUTEX_TIMEOUT : rc, name);
}

// Blanks the current record: index entries, description, the record.
// False when a write failed (the run stops).
bool Blank(Context& ctx) {
  const std::string name = Name(ctx.h);
  if (const uint32_t rc = ZARNDELETEINDEXENTRIES(ctx.h); rc != ZARN_OK) return LibraryFailed(ctx, rc, name);
  filebase::KillPoint();
  if (!SetDescription(ctx, nullptr, name)) return false;
  filebase::KillPoint();
  ZARNZEROFILERECORD(ctx.h);
  if (const uint32_t rc = ZARNSETFILERECORD(ctx.h); rc != ZARN_OK) return LibraryFailed(ctx, rc, name);
  return true;
}

// Whether another record of area `area` holds the area-and-name key that
// `name` would have there (the key keeps 20 characters of the name): 1
// yes, 0 no, -1 a read failed (the run stops). The current record changes.
int AreaKeyTaken(Context& ctx, const std::string& name, int32_t area) {
  FileBaseHandle* h = ctx.h;
  const auto a = static_cast<uint32_t>(area);
  const uint32_t rc = ZARNLISTFIRST(h, a, ZARN_LIST_BY_NAME, 0, name.c_str());
  if (rc == ZARN_READ_ERROR) {
    ReadFailed(ctx, "looking for \"" + name + "\" in area #" + std::to_string(area));
    return -1;
  }
  if (rc != ZARN_OK || ZARNGETFILEAREA(h) != a) return 0;
  auto key = [](const std::string& n) { return plat::AsciiUpper(std::string_view(n).substr(0, 20)); };
  return key(Name(h)) == key(name) ? 1 : 0;
}

// Puts the current record (whose index entries are still those of area
// `from`) into area `to`: entries out, area and description header changed,
// record written, entries in. When the entries cannot go in under the new
// area (a file of that name is there already) the record stays in `from`
// (with a new path index, which stays with a moved file). False when a
// write failed (the run stops).
bool ChangeArea(Context& ctx, int32_t from, int32_t to, const std::string& text) {
  FileBaseHandle* h = ctx.h;
  const std::string name = Name(h);
  if (from != to) {
    const int32_t offset = ZARNGETINDEXRECORDOFFSET(h);
    const uint32_t pathIndex = ZARNGETPATHINDEX(h);
    const int taken = AreaKeyTaken(ctx, name, to);
    if (taken < 0) return false;
    // The record again, as it is in the base, with the path index a move
    // gave it.
    const int found = FindRecord(ctx, name, from);
    if (found < 0) return false;
    if (found == 0 || ZARNGETINDEXRECORDOFFSET(h) != offset) return LibraryFailed(ctx, ZARN_DATA_READ, name);
    ZARNSETPATHINDEX(h, pathIndex);
    if (taken == 1) {
      ShowLibraryError(ctx.out, ZARN_ADD_AREA_NAME, name);
      Refuse(ctx, "File \"%s\" stays in area #%d\n", name.c_str(), from);
      if (const uint32_t rc = ZARNSETFILERECORD(h); rc != ZARN_OK) return LibraryFailed(ctx, rc, name);
      return true;
    }
  }
  if (const uint32_t rc = ZARNDELETEINDEXENTRIES(h); rc != ZARN_OK) return LibraryFailed(ctx, rc, name);
  if (ZARNGETFILEAREA(h) != static_cast<uint32_t>(to)) {
    ZARNSETFILEAREA(h, static_cast<uint32_t>(to));
    ZARNSETINDEXAREANUMBER(h, static_cast<uint32_t>(to));
    if (!SetDescription(ctx, text.c_str(), name)) return false;
  }
  filebase::KillPoint();
  if (const uint32_t rc = ZARNSETFILERECORD(h); rc != ZARN_OK) return LibraryFailed(ctx, rc, name);
  filebase::KillPoint();
  if (const uint32_t rc = ZARNADDINDEXENTRIES(h); rc != ZARN_OK) return LibraryFailed(ctx, rc, name);
  return true;
}

// The directory files of area `to` move into: with MOVEFILESTOUL its upload
// path when set, else its download path; empty when there is none.
std::string TargetDirectory(const Context& ctx, int32_t to) {
  const FileAreaRecord* area = ctx.Area(to);
  if (!area || (!ctx.options.moveToUpload && !ctx.options.moveToDownload)) return {};
  if (ctx.options.moveToUpload && !area->uploadPath.empty()) return area->uploadPath;
  return area->downloadPath;
}

// Moves the current record's file into `target`, updating its path index.
// False when something failed (logged).
bool MoveFileOnDisk(Context& ctx, const std::string& target, int targetFd) {
  FileBaseHandle* h = ctx.h;
  const std::string name = Name(h);
  std::string dir;
  if (!PathOf(ctx, &dir)) return false;
  plat::UniqueFd from;
  std::optional<std::string> entry;
  struct stat st {};
  if (!LookAtFile(ctx, dir, name, &from, &entry, &st)) return false;
  if (!entry) return true;  // nothing on disk to move
  if (targetFd < 0) {
    ctx.log.Entry(3, name, ENOENT);
    Refuse(ctx, "\"%s\" stays where it is: the folder '%s' is not there\n", name.c_str(), target.c_str());
    return false;
  }
  // Areas may share a directory: the file is where it has to be already.
  struct stat fromDir {}, toDir {};
  const bool sameDir = fstat(from.get(), &fromDir) == 0 && fstat(targetFd, &toDir) == 0 &&
                       fromDir.st_dev == toDir.st_dev && fromDir.st_ino == toDir.st_ino;
  const fbtools::MoveResult r = sameDir ? fbtools::MoveResult{} : fbtools::MoveRegularFile(from.get(), name, targetFd);
  if (r.copyError != 0) {
    ctx.log.Entry(3, name, r.copyError);
    // Another file of that name in the target stops this move only.
    if (r.copyError == EEXIST) {
      Refuse(ctx, "\"%s\" stays where it is: '%s' holds another file of that name\n", name.c_str(), target.c_str());
      return false;
    }
    return Fail(ctx, "Error " + std::to_string(r.copyError) + " moving '" + name + "' to '" + target + "'");
  }
  if (r.deleteError != 0) {
    ctx.log.Entry(5, name, r.deleteError);
    return Fail(ctx, "Error " + std::to_string(r.deleteError) + " deleting '" + name + "' after its copy");
  }
  filebase::KillPoint();
  const int32_t index = FindOrAddPath(h, target + "\\", ctx.out);
  if (index == kPathReadFailed) return ReadFailed(ctx, "for the folder '" + target + "'");
  if (index < 0) return Fail(ctx, "Error writing 'File.Paths'");
  ZARNSETPATHINDEX(h, static_cast<uint32_t>(index));
  return true;
}

}  // namespace

namespace {

bool BeginStep(Context& ctx, const Step& step) {
  if (ctx.journal.Begin(step)) return true;
  return Fail(ctx, "Error " + std::to_string(errno) + " writing 'Brell.Journal'; \"" + step.name + "\" is left as it is");
}

bool EndStep(Context& ctx) {
  if (ctx.journal.End()) return true;
  return Fail(ctx, "Error " + std::to_string(errno) + " clearing 'Brell.Journal'");
}

// Deletes the file a deleted record leaves in `dir` (none there is fine; a
// folder or file that cannot be looked at is not).
bool DeleteLeftFile(Context& ctx, const std::string& dir, const std::string& name) {
  plat::UniqueFd d;
  std::optional<std::string> entry;
  struct stat st {};
  if (!LookAtFile(ctx, dir, name, &d, &entry, &st)) return false;
  if (!entry) return true;
  if (unlinkat(d.get(), entry->c_str(), 0) == 0 || errno == ENOENT) return true;
  const int err = errno;
  ctx.log.Entry(5, name, err);
  return Fail(ctx, "Error " + std::to_string(err) + " deleting '" + name + "' in '" + dir + "'");
}

// Blanks the current record, journalled; with `dir` its file there goes
// too, after the record. The file is looked at first: a folder or file
// that cannot be looked at stops the run before the record goes, so no
// record is deleted whose file stays. False when something failed (the run
// stops).
bool DeleteJournalled(Context& ctx, const std::string& name, int32_t area, const std::string& dir) {
  {
    plat::UniqueFd d;
    std::optional<std::string> entry;
    struct stat st {};
    if (!LookAtFile(ctx, dir, name, &d, &entry, &st)) return false;
  }
  Step step;
  step.kind = Step::kDelete;
  step.name = name;
  step.from = area;
  step.sourceDir = dir;
  if (!BeginStep(ctx, step)) return false;
  filebase::KillPoint();
  if (!Blank(ctx)) return false;
  if (!dir.empty()) {
    filebase::KillPoint();
    if (!DeleteLeftFile(ctx, dir, name)) return false;
  }
  return EndStep(ctx);
}

// Moves the current record (and, with a target directory, its file) from
// one area to another, journalled.
void MoveJournalled(Context& ctx, int32_t from, int32_t to, const std::string& target, int targetFd) {
  Step step;
  step.kind = Step::kMove;
  step.name = Name(ctx.h);
  step.from = from;
  step.to = to;
  if (!PathOf(ctx, &step.sourceDir)) return;
  step.targetDir = target;
  step.description = Description(ctx.h);
  if (!BeginStep(ctx, step)) return;
  filebase::KillPoint();
  if (!target.empty() && !MoveFileOnDisk(ctx, target, targetFd)) {
    if (ctx.failed) return;
  } else if (!ChangeArea(ctx, from, to, step.description)) {
    return;
  }
  EndStep(ctx);
}

}  // namespace

void DelArea(Context& ctx, int32_t area) {
  std::fprintf(ctx.out, "Deleting files in area %d...\n", area);
  std::vector<std::string> names;
  if (!AreaNames(ctx, area, 0, &names)) return;
  for (const std::string& name : names) {
    const int found = FindRecord(ctx, name, area);
    if (found < 0) return;
    if (found == 0) continue;
    std::string dir;
    if (ctx.options.deleteFiles && !PathOf(ctx, &dir)) return;
    if (!DeleteJournalled(ctx, name, area, dir)) return;
  }
}

namespace {

// The folder files move into, opened: *fd invalid when it is not there.
// False when it is there and cannot be opened (the run stops).
bool OpenTarget(Context& ctx, const std::string& target, plat::UniqueFd* fd) {
  if (target.empty()) return true;
  const int err = OpenFolder(target, fd);
  if (err == 0 || err == ENOENT) return true;
  return DiskFailed(ctx, err, "opening the folder '" + target + "'");
}

}  // namespace

void MoveArea(Context& ctx, int32_t from, int32_t to) {
  std::fprintf(ctx.out, "Moving files from area %d to area %d...\n", from, to);
  const std::string target = TargetDirectory(ctx, to);
  plat::UniqueFd targetFd;
  if (!target.empty()) std::fprintf(ctx.out, "Moving files to '%s'\n", target.c_str());
  if (!OpenTarget(ctx, target, &targetFd)) return;
  std::vector<std::string> names;
  if (!AreaNames(ctx, from, 0, &names)) return;
  for (const std::string& name : names) {
    const int found = FindRecord(ctx, name, from);
    if (found < 0) return;
    if (found == 0) continue;
    MoveJournalled(ctx, from, to, target, targetFd.get());
    if (ctx.failed) return;
  }
}

void MoveAFile(Context& ctx, const std::string& name, int32_t from, int32_t to) {
  const int found = FindRecord(ctx, name, from);
  if (found < 0) return;
  if (found == 0) {
    if (ctx.Finished(Step::kMove, name, from, to))
      std::fprintf(ctx.out, "File \"%s\" was moved to area #%d by finishing the earlier run\n", name.c_str(), to);
    else
      Refuse(ctx, "File \"%s\" in area #%d not found!  Move Failed!\n", name.c_str(), from);
    return;
  }
  std::string target;
  plat::UniqueFd targetFd;
  if ((ctx.options.moveToUpload || ctx.options.moveToDownload) && ctx.Area(to)) {
    std::string path;
    if (!PathOf(ctx, &path)) return;
    plat::UniqueFd dir;
    std::optional<std::string> entry;
    struct stat st {};
    if (!LookAtFile(ctx, path, name, &dir, &entry, &st)) return;
    if (entry) {
      target = TargetDirectory(ctx, to);
      if (target.empty()) {
        ctx.log.Entry(3, name, 999);
        Refuse(ctx, "Area #%d has no folder to move \"%s\" into!  Move Failed!\n", to, name.c_str());
        return;
      }
      if (!OpenTarget(ctx, target, &targetFd)) return;
    }
  }
  MoveJournalled(ctx, from, to, target, targetFd ? targetFd.get() : -1);
}

void TouchFile(Context& ctx, const std::string& name, int32_t area) {
  FileBaseHandle* h = ctx.h;
  const int found = FindRecord(ctx, name, area);
  if (found < 0) return;
  if (found == 0) {
    Refuse(ctx, "File \"%s\" in area #%d not found!  Touch Failed!\n", name.c_str(), area);
    return;
  }
  // The file is looked at before anything changes: a folder that cannot be
  // read leaves the record as it is.
  std::string path;
  if (!PathOf(ctx, &path)) return;
  plat::UniqueFd dir;
  std::optional<std::string> entry;
  struct stat st {};
  if (!LookAtFile(ctx, path, Name(h), &dir, &entry, &st)) return;
  if (const uint32_t rc = ZARNDELETEINDEXENTRIES(h); rc != ZARN_OK) {
    LibraryFailed(ctx, rc, name);
    return;
  }
  std::optional<time_t> when = ctx.options.touchDate;
  if (entry) {
    ZARNSETFILESIZE(h, static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), UINT32_MAX)));
    if (ctx.options.useFileDate) when = st.st_mtime;
  }
  const uint16_t date = fbtools::FileDateOf(when.value_or(time(nullptr)));
  ZARNSETFILEDATE(h, &date);
  ZARNSETINDEXENTRYDATE(h, &date);
  if (const uint32_t rc = ZARNSETFILERECORD(h); rc != ZARN_OK) {
    LibraryFailed(ctx, rc, name);
    return;
  }
  if (const uint32_t rc = ZARNADDINDEXENTRIES(h); rc != ZARN_OK) LibraryFailed(ctx, rc, name);
}

void DelFile(Context& ctx, const std::string& name, int32_t area) {
  const int found = FindRecord(ctx, name, area);
  if (found < 0) return;
  if (found == 0) {
    if (ctx.Finished(Step::kDelete, name, area))
      std::fprintf(ctx.out, "File \"%s\" in area #%d was deleted by finishing the earlier run\n", name.c_str(), area);
    else
      Refuse(ctx, "File \"%s\" in area #%d not found!  Delete Failed!\n", name.c_str(), area);
    return;
  }
  if (!DeleteJournalled(ctx, name, area, std::string())) return;
  std::fprintf(ctx.out, "File \"%s\" in area #%d Deleted from FileBase!\n", name.c_str(), area);
}

namespace {

// Makes the record of a file that is in `dirPath` under `name`, with the
// attributes of its area. 0, or the code of the write that failed: the run
// stops there, and the next open of the base indexes a record that was
// written (the library noted it) or leaves out one that was not.
uint32_t CreateRecord(Context& ctx, const FileAreaRecord& area, const std::string& dirPath, const std::string& name,
                      const struct stat& st, const std::string& description) {
  FileBaseHandle* h = ctx.h;
  const int32_t pathIndex = FindOrAddPath(h, dirPath + "\\", ctx.out);
  if (pathIndex == kPathReadFailed) return ZARN_READ_ERROR;
  if (pathIndex < 0) return ZARN_PATH_WRITE;
  ZARNSETINDEXRECORDOFFSET(h, -1);
  ZARNZEROFILERECORD(h);
  ZARNSETFILENAME(h, name.c_str());
  ZARNSETINDEXFILENAME(h, name.c_str());
  ZARNSETFILEAREA(h, static_cast<uint32_t>(area.number));
  ZARNSETINDEXAREANUMBER(h, static_cast<uint32_t>(area.number));
  ZARNSETFILESIZE(h, static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), UINT32_MAX)));
  const uint16_t date = fbtools::FileDateOf(st.st_mtime != 0 ? st.st_mtime : time(nullptr));
  ZARNSETFILEDATE(h, &date);
  ZARNSETINDEXENTRYDATE(h, &date);
  ZARNSETAGE(h, static_cast<uint16_t>(area.age));
  ZARNSETSECLEVEL(h, static_cast<uint32_t>(area.readSecurity1));
  ZARNSETLISTABLE(h, !(area.flags & kFileAreaNotListable));
  ZARNSETDLABLE(h, !(area.flags & kFileAreaNotDownloadable));
  ZARNSETCOPYFILE(h, (area.flags & kFileAreaCopyBeforeDownload) != 0);
  ZARNSETFREEFILE(h, (area.flags & kFileAreaFree) != 0);
  ZARNSETFREEBYTES(h, (area.flags & kFileAreaBytesFree) != 0);
  ZARNSETPATHINDEX(h, static_cast<uint32_t>(pathIndex));
  // The description goes first, so the record is whole from its first
  // write; the library notes the new record until its entries are in.
  if (!description.empty()) {
    if (const uint32_t rc = ZARNSETFILEDESCRIPTION(h, description.c_str()); rc != ZARN_OK)
      return rc == ZARN_DESC_MUTEX_TIMEOUT ? ZARN_MUTEX_TIMEOUT : rc;
  }
  filebase::KillPoint();
  if (const uint32_t rc = ZARNSETFILERECORD(h); rc != ZARN_OK) return rc;
  filebase::KillPoint();
  return ZARNADDINDEXENTRIES(h);
}

}  // namespace

int AddFile(Context& ctx, const std::string& path, int32_t areaNumber, const std::string& descFile) {
  const FileAreaRecord* area = ctx.Area(areaNumber);
  if (path.empty() || areaNumber == 0 || !area) {
    Refuse(ctx, "ADDFILE: no file or no such area #%d\n", areaNumber);
    return 1;
  }
  const size_t slash = path.find_last_of("\\/");
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto resolved = plat::ResolveExisting(path);
  plat::UniqueFd src(resolved ? open(resolved->c_str(), O_RDONLY | O_CLOEXEC) : -1);
  if (resolved && !src) {
    const int err = errno;
    Refuse(ctx, "ADDFILE: error %d (%s) opening '%s'\n", err, std::strerror(err), path.c_str());
    return 1;
  }
  struct stat st {};
  if (!src || fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    Refuse(ctx, "ADDFILE: '%s' is no file to add\n", path.c_str());
    return 1;
  }
  if (!fbtools::IsStorableName(name)) {
    Refuse(ctx, "ADDFILE: the name '%s' does not fit the file base\n", name.c_str());
    return 1;
  }
  const int found = FindRecord(ctx, name, areaNumber);
  if (found < 0) return 1;
  if (found == 1) {
    // The add of the run that stopped, finished by this one.
    if (ctx.Finished(Step::kAdd, name, areaNumber)) {
      std::fprintf(ctx.out, "ADDFILE: \"%s\" is in area #%d: the earlier run added it\n", name.c_str(), areaNumber);
      return 0;
    }
    Refuse(ctx, "ADDFILE: \"%s\" is already in area #%d\n", name.c_str(), areaNumber);
    return 1;
  }
  const int taken = AreaKeyTaken(ctx, name, areaNumber);
  if (taken < 0) return 1;
  if (taken == 1) {
    ShowLibraryError(ctx.out, ZARN_ADD_AREA_NAME, name);
    ctx.refused = true;
    return 1;
  }
  plat::UniqueFd dlDir;
  if (const int err = area->downloadPath.empty() ? ENOENT : OpenFolder(area->downloadPath, &dlDir); err != 0) {
    if (err == ENOENT)
      Refuse(ctx, "ADDFILE: the download path of area #%d does not exist\n", areaNumber);
    else
      DiskFailed(ctx, err, "opening the download path '" + area->downloadPath + "'");
    return 1;
  }
  // The description file is read whole before anything changes: one that
  // is there and cannot be read refuses the add.
  std::string description;
  if (!descFile.empty()) {
    const auto d = plat::ResolveExisting(descFile);
    plat::UniqueFd fd(d ? open(d->c_str(), O_RDONLY | O_CLOEXEC) : -1);
    char buf[ZARN_DESCRIPTION_SIZE];
    const ssize_t n = fd ? plat::ReadFull(fd.get(), buf, ZARN_DESCRIPTION_SIZE - 1) : 0;
    if ((d && !fd) || n < 0) {
      const int err = errno;
      Refuse(ctx, "ADDFILE: error %d (%s) reading the description file '%s'\n", err, std::strerror(err),
             descFile.c_str());
      return 1;
    }
    if (!d) std::fprintf(ctx.out, "ADDFILE: no description file '%s'; \"%s\" goes in without one\n", descFile.c_str(),
                         name.c_str());
    if (n > 0) description.assign(buf, static_cast<size_t>(n));
  }
  // A file already in the download directory is added as it is; another of
  // that name there is never replaced.
  std::string there;
  struct stat thereSt {};
  const int look = FindFile(dlDir.get(), name, &there, &thereSt);
  if (look != 0 && look != ENOENT) {
    DiskFailed(ctx, look, "looking for '" + name + "' in '" + area->downloadPath + "'");
    return 1;
  }
  bool copied = false;
  Step step;
  step.kind = Step::kAdd;
  step.name = name;
  step.from = areaNumber;
  step.sourceDir = area->downloadPath;
  if (look == 0) {
    if (thereSt.st_dev != st.st_dev || thereSt.st_ino != st.st_ino) {
      Refuse(ctx, "ADDFILE: '%s' already exists in '%s'; not replaced\n", name.c_str(), area->downloadPath.c_str());
      return 1;
    }
  } else if (fbtools::FindEntry(dlDir.get(), name)) {
    Refuse(ctx, "ADDFILE: '%s' in '%s' is no plain file\n", name.c_str(), area->downloadPath.c_str());
    return 1;
  } else {
    // The copy is noted before it is made: a kill before the record is in
    // leaves the next run to remove it.
    step.copied = true;
    if (!BeginStep(ctx, step)) return 1;
    if (const int err = fbtools::CopyIntoDirectory(src.get(), dlDir.get(), name); err != 0) {
      // The journal stays: the next run removes what the copy left.
      Fail(ctx, "ADDFILE: error " + std::to_string(err) + " copying '" + path + "' to '" + area->downloadPath + "'");
      return 1;
    }
    copied = true;
  }
  if (!copied && !BeginStep(ctx, step)) return 1;
  filebase::KillPoint();
  if (const uint32_t rc = CreateRecord(ctx, *area, area->downloadPath, name, st, description); rc != ZARN_OK) {
    // The journal stays: the next run keeps a record that went in whole and
    // takes back one that did not, with its copy.
    LibraryFailed(ctx, rc, name);
    return 1;
  }
  return EndStep(ctx) ? 0 : 1;
}

void AddAFile(Context& ctx) {
  std::fprintf(ctx.out, "The files you wish to add should be in either the Upload or Download\n");
  std::fprintf(ctx.out, "path for the file area you specify!\n");
  int lineNo = 0;
  // The end of the answers ends the command; an answer that cannot be read
  // is no end of them: it fails the run.
  auto ask = [&](std::string* answer) {
    char buf[512];
    errno = 0;
    if (!std::fgets(buf, sizeof buf, ctx.in)) {
      if (std::ferror(ctx.in)) {
        const int err = errno != 0 ? errno : EIO;
        Fail(ctx, "Error " + std::to_string(err) + " (" + std::strerror(err) + ") reading the answers of ADDAFILE");
      }
      return false;
    }
    *answer = buf;
    while (!answer->empty() && (answer->back() == '\n' || answer->back() == '\r')) answer->pop_back();
    return true;
  };
  for (;;) {
    std::string name, areaText;
    for (;;) {
      std::fprintf(ctx.out, "Input Filename To Add ([ENTER] Quits): ");
      if (!ask(&name) || name.empty()) return;
      if (name.find_first_of(":;,=+\"[]<>| \t") == std::string::npos && fbtools::IsStorableName(name)) break;
      std::fprintf(ctx.out, "A file name may not hold any of  : ; , = + \" [ ] < > |  blanks or tabs\n");
    }
    int32_t areaNumber = 0;
    while (areaNumber == 0) {
      std::fprintf(ctx.out, "Input File Area Number In Which To Add '%s' ([ENTER] Quits): ", name.c_str());
      if (!ask(&areaText) || areaText.empty()) return;
      // A number with a typo is asked again, never read as its first digits.
      areaNumber = ParseNumber(areaText, kAreaNumberMax).value_or(0);
    }
    std::fprintf(ctx.out, "Please enter a description for '%s':\n", name.c_str());
    std::fprintf(ctx.out, "Press [ENTER] on a blank line to end description\n\n");
    std::string description, line;
    while (description.size() < 4000) {
      std::fprintf(ctx.out, "%02d: ", ++lineNo);
      if (!ask(&line) || line.empty()) break;
      description += line + "\n";
    }
    if (ctx.failed) return;
    // The file must already lie in the area's download or upload directory;
    // it is added where it is.
    const FileAreaRecord* area = ctx.Area(areaNumber);
    if (!area) {
      std::fprintf(ctx.out, "There is no file area #%d\n", areaNumber);
      continue;
    }
    bool added = false;
    for (const std::string& dirPath : {area->downloadPath, area->uploadPath}) {
      plat::UniqueFd dir;
      std::optional<std::string> entry;
      struct stat st {};
      if (!LookAtFile(ctx, dirPath, name, &dir, &entry, &st)) return;
      if (!entry) continue;
      const int found = FindRecord(ctx, *entry, areaNumber);
      const int taken = found == 0 ? AreaKeyTaken(ctx, *entry, areaNumber) : 0;
      if (found < 0 || taken < 0) return;
      if (found == 1) {
        std::fprintf(ctx.out, "\"%s\" is already in area #%d\n", entry->c_str(), areaNumber);
      } else if (taken == 1) {
        ShowLibraryError(ctx.out, ZARN_ADD_AREA_NAME, *entry);
      } else if (const uint32_t rc = CreateRecord(ctx, *area, dirPath, *entry, st, description); rc != ZARN_OK) {
        LibraryFailed(ctx, rc, *entry);
        return;
      } else {
        std::fprintf(ctx.out, "\"%s\" added to area #%d\n", entry->c_str(), areaNumber);
      }
      added = true;
      break;
    }
    if (!added) std::fprintf(ctx.out, "'%s' is in neither path of area #%d\n", name.c_str(), areaNumber);
  }
}

void DelFilesByDays(Context& ctx, bool remove, int32_t days, int32_t areaNumber) {
  const FileAreaRecord* area = ctx.Area(areaNumber);
  if (!area) {
    Refuse(ctx, "DELFILESBYDAYS: there is no file area #%d\n", areaNumber);
    return;
  }
  std::fprintf(ctx.out, "\n%s %i day files from area #%i <%s>\n\n", remove ? "Deleting" : "Listing", days, areaNumber,
               area->name.c_str());
  ZARNSETREADDESCFLAG(ctx.h, 0);
  const time_t now = time(nullptr);
  long long examined = 0, selected = 0, bytes = 0;
  std::vector<std::string> names;
  if (!AreaNames(ctx, areaNumber, ZARN_LIST_BY_NAME | 1, &names)) return;
  for (const std::string& name : names) {
    const int found = FindRecord(ctx, name, areaNumber);
    if (found < 0) return;
    if (found == 0) continue;
    ++examined;
    uint16_t date = 0;
    ZARNGETFILEDATE(ctx.h, &date);
    const long long age = (static_cast<long long>(now) - static_cast<long long>(fbtools::FileDateMidnight(date))) / 86400;
    if (age <= days) continue;
    ++selected;
    bytes += ZARNGETFILESIZE(ctx.h);
    if (!remove) {
      std::fprintf(ctx.out, "%-32s <%i days>\n", name.c_str(), static_cast<int>(age));
      continue;
    }
    // Its description goes with it.
    std::string dir;
    if (!PathOf(ctx, &dir) || !DeleteJournalled(ctx, name, areaNumber, dir)) return;
  }
  ZARNSETREADDESCFLAG(ctx.h, 1);
  std::fprintf(ctx.out, "\nTotal files %s, %s %s files in %s bytes\n", Thousands(examined).c_str(),
               remove ? "deleted" : "listed", Thousands(selected).c_str(), Thousands(bytes).c_str());
}

void FinishPendingStep(Context& ctx) {
  std::optional<Step> step;
  if (!ctx.journal.Pending(&step)) {
    const int err = errno;
    DiskFailed(ctx, err, "reading 'Brell.Journal'");
    return;
  }
  if (!step) return;
  FileBaseHandle* h = ctx.h;
  const std::string& name = step->name;
  const int foundFrom = FindRecord(ctx, name, step->from);
  if (foundFrom < 0) return;
  const bool found = foundFrom == 1;
  switch (step->kind) {
    case Step::kDelete:
      std::fprintf(ctx.out, "Finishing the deletion of \"%s\" in area #%d\n", name.c_str(), step->from);
      if (found && !Blank(ctx)) return;
      if (!step->sourceDir.empty() && !DeleteLeftFile(ctx, step->sourceDir, name)) return;
      break;
    case Step::kAdd: {
      // The record went in whole or not at all; without it, the copy goes.
      plat::UniqueFd d;
      if (const int err = OpenFolder(step->sourceDir, &d); err != 0 && err != ENOENT)
        return static_cast<void>(DiskFailed(ctx, err, "opening the folder '" + step->sourceDir + "'"));
      if (d) {
        fbtools::RemoveCopyLeftovers(d.get(), name);
        if (found) {
          ctx.finished = *step;
          break;
        }
        std::fprintf(ctx.out, "Taking back the addition of \"%s\" to area #%d\n", name.c_str(), step->from);
        if (step->copied && !DeleteLeftFile(ctx, step->sourceDir, name)) return;
      }
      break;
    }
    case Step::kMove: {
      std::fprintf(ctx.out, "Finishing the move of \"%s\" from area #%d to area #%d\n", name.c_str(), step->from,
                   step->to);
      // The file first: moved if it has not been, the old copy of a move
      // across file systems removed. When the move cannot be done (another
      // file of that name is in the way) the record stays, as the command
      // leaves it.
      bool inTarget = false, proceed = true;
      if (!step->targetDir.empty()) {
        plat::UniqueFd from, to;
        struct stat src {}, dst {};
        std::optional<std::string> srcName, dstName;
        if (!LookAtFile(ctx, step->sourceDir, name, &from, &srcName, &src)) return;
        if (const int err = OpenFolder(step->targetDir, &to); err != 0 && err != ENOENT)
          return static_cast<void>(DiskFailed(ctx, err, "opening the folder '" + step->targetDir + "'"));
        if (to) fbtools::RemoveCopyLeftovers(to.get(), name);
        if (!LookAtFile(ctx, step->targetDir, name, &to, &dstName, &dst)) return;
        inTarget = dstName.has_value();
        const bool sameFile = srcName && dstName && src.st_dev == dst.st_dev && src.st_ino == dst.st_ino;
        if (srcName && !dstName) {
          const fbtools::MoveResult r = to ? fbtools::MoveRegularFile(from.get(), name, to.get())
                                           : fbtools::MoveResult{ENOENT, 0};
          inTarget = r.copyError == 0;
          proceed = r.copyError == 0 && r.deleteError == 0;
          // Another file of that name in the way stops the move, as the
          // command; anything else is a failure.
          if (r.copyError != 0 && r.copyError != EEXIST && r.copyError != ENOENT)
            return static_cast<void>(Fail(ctx, "Error " + std::to_string(r.copyError) + " moving '" + name + "'"));
          if (r.deleteError != 0)
            return static_cast<void>(Fail(ctx, "Error " + std::to_string(r.deleteError) + " deleting '" + name + "'"));
        } else if (srcName && dstName && !sameFile) {
          // The copy of a move across file systems is whole when it is
          // there: the old file goes. Another file of that name stops it.
          proceed = fbtools::SameContent(from.get(), *srcName, to.get(), *dstName);
          if (proceed && !DeleteLeftFile(ctx, step->sourceDir, name)) return;
        }
      }
      auto placePath = [&] {
        if (!inTarget) return true;
        const int32_t index = FindOrAddPath(h, step->targetDir + "\\", ctx.out);
        if (index == kPathReadFailed) return ReadFailed(ctx, "for the folder '" + step->targetDir + "'");
        if (index < 0) return Fail(ctx, "Error writing 'File.Paths'");
        ZARNSETPATHINDEX(h, static_cast<uint32_t>(index));
        return true;
      };
      const int foundTo = found ? 0 : FindRecord(ctx, name, step->to);
      if (foundTo < 0) return;
      if (found) {
        if (proceed && (!placePath() || !ChangeArea(ctx, step->from, step->to, step->description))) return;
      } else if (foundTo == 1) {
        if (!placePath()) return;
        // A kill between the new description and the record's write left
        // the record without it.
        if (Description(h).empty() && !step->description.empty() &&
            !SetDescription(ctx, step->description.c_str(), name))
          return;
        if (const uint32_t rc = ZARNSETFILERECORD(h); rc != ZARN_OK) return static_cast<void>(LibraryFailed(ctx, rc, name));
      }
      break;
    }
    default: break;
  }
  if (step->kind != Step::kAdd) ctx.finished = *step;
  EndStep(ctx);
}

bool PruneIntoNew(Context& ctx) {
  // A base left by an earlier prune that stopped half way is emptied first.
  const std::string files = plat::ResolveExisting("Files").value_or("Files");
  if (const int err = fbtools::PrepareStaging(files); err != 0) {
    std::fprintf(ctx.out, "Unable to create the new file base in 'Files\\New'. Error %d\n", err);
    return false;
  }
  FileBaseHandle* nh = nullptr;
  uint32_t rc = ZARNOPEN(plat::JoinPath(files, "New").c_str(), &nh, 1);
  if (rc != ZARN_OK) {
    std::fprintf(ctx.out, "Unable to create the new file base in 'Files\\New'. Error %u\n", rc);
    fbtools::DropStagingSaying(files, ctx.out);
    return false;
  }
  std::fprintf(ctx.out, "Pruning blank records and old descriptions from file system\n");
  FileBaseHandle* h = ctx.h;
  ZARNSETREADDESCFLAG(h, 1);
  ZARNRESETFILEPTR(h);
  // The records, their index entries and their descriptions go into the
  // new base in one go; the paths through the library as they come.
  fbtools::BulkBase bulk;
  std::string descriptions;                            // the new File.Descriptions
  std::unordered_map<std::string, int32_t> newPaths;  // PathKey of an old path -> new path record
  std::unordered_map<uint32_t, int32_t> byPathIndex;  // old path record -> new path record
  int32_t pathsAdded = 0;
  bool ok = true;
  int count = 0;
  // Says which file of the old base could not be read; the prune stops.
  auto unreadable = [&](const std::string& what) {
    const char* file = nullptr;
    const int err = ZARNLASTERROR(h, &file);
    std::fprintf(ctx.out, "Error %d (%s) reading '%s' %s\n", err, std::strerror(err), file, what.c_str());
    ok = false;
  };
  uint32_t readRc = ZARN_OK;
  while (ok && (readRc = ZARNRAWREADFILERECORD(h)) == ZARN_OK) {
    const std::string name = Name(h);
    if (name.empty()) continue;
    if (++count % 100 == 0) std::fprintf(ctx.out, "%d  \r", count);
    // The records of one directory share its path record: it is read once.
    auto known = byPathIndex.find(ZARNGETPATHINDEX(h));
    if (known == byPathIndex.end()) {
      // The new File.Paths holds only what this walk put there: a path is
      // looked up among those, not read back from the file.
      char pathText[ZARN_PATH_SIZE];
      if (ZARNGETPATHNAME(h, pathText) != ZARN_OK) {
        unreadable("for the folder of \"" + name + "\"");
        break;
      }
      const std::string path = pathText;
      const std::string key = fbtools::PathKey(path);
      auto byText = newPaths.find(key);
      if (byText == newPaths.end()) {
        std::fprintf(ctx.out, "Adding new path '%s' to paths list\n", path.c_str());
        const int32_t added = ZARNWRITEFILEPATH(nh, -1, path.c_str()) == ZARN_OK ? pathsAdded++ : -1;
        byText = newPaths.emplace(key, added).first;
      }
      known = byPathIndex.emplace(ZARNGETPATHINDEX(h), byText->second).first;
    }
    if (known->second < 0) {
      std::fprintf(ctx.out, "Error writing 'File.Paths' - '%s'\n", name.c_str());
      ok = false;
      break;
    }
    // The fields the prune keeps; the reserved byte and the builder's mark
    // start again at 0.
    FileRecord r;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name - 1));
    ZARNGETUPLOADER(h, r.uploader);
    ZARNGETPASSWORD(h, r.password);
    r.size = ZARNGETFILESIZE(h);
    ZARNGETFILEDATE(h, &r.date);
    r.area = ZARNGETFILEAREA(h);
    r.age = ZARNGETAGE(h);
    r.secLevel = ZARNGETSECLEVEL(h);
    r.timesDl = ZARNGETTIMESDL(h);
    r.cost = ZARNGETCOST(h);
    r.group = ZARNGETGROUP(h);
    r.pathIndex = static_cast<uint32_t>(known->second);
    const std::pair<int, uint8_t> flags1[] = {{ZARNGETCOPYFILE(h), FILE_FLAG1_COPY},
                                              {ZARNGETFREEFILE(h), FILE_FLAG1_FREE_FILE},
                                              {ZARNGETFREEBYTES(h), FILE_FLAG1_FREE_BYTES},
                                              {ZARNGETFREETIME(h), FILE_FLAG1_FREE_TIME}};
    for (const auto& [on, bit] : flags1)
      if (on) r.flags1 |= bit;
    if (!ZARNGETLISTABLE(h)) r.flags2 |= FILE_FLAG2_NOT_LISTABLE;
    if (!ZARNGETDLABLE(h)) r.flags2 |= FILE_FLAG2_NOT_DOWNLOADABLE;
    if (r.area == 0) ctx.log.Entry(1, name, 998);
    // Every description must reach the new base, or the old one stays.
    // It is stored as the library stores it: the header ";NAME AREA", then
    // its lines.
    const std::string description = Description(h);
    const zarn::StoredDescription stored = zarn::StoreDescription(description.c_str());
    r.descOffset = 0;
    if (!description.empty() && stored.count > 0) {
      char header[64];
      std::snprintf(header, sizeof header, ";%.*s %u\r\n", static_cast<int>(strnlen(r.name, FILE_NAME_MAX)), r.name,
                    static_cast<unsigned>(r.area));
      descriptions += header;
      if (descriptions.size() > UINT32_MAX) {
        ShowLibraryError(ctx.out, ZARN_DESC_WRITE, name);
        ok = false;
        break;
      }
      r.descOffset = static_cast<uint32_t>(descriptions.size());
      descriptions += stored.lines;
    }
    if (r.descOffset == 0) ctx.log.Entry(2, name, 997);
    // A record the old base could not index either is kept as it was.
    if (bulk.Add(r, true) != fbtools::BulkBase::Added) ShowLibraryError(ctx.out, ZARN_ADD_AREA_NAME, name);
  }
  // Only the end of File.Data ends the walk: a prune of the records read
  // before an error would lose the rest for good.
  if (ok && readRc != ZARN_DATA_READ) unreadable("after " + std::to_string(count) + " records");
  if (ok) {
    const std::string staging = plat::ResolveExisting("Files/New").value_or("Files/New");
    plat::UniqueFd desc(plat::OpenFile(plat::JoinPath(staging, "File.Descriptions"), O_WRONLY));
    if (!desc || !plat::WriteAllAt(desc.get(), descriptions.data(), descriptions.size(), 0) || desc.close() != 0) {
      std::fprintf(ctx.out, "Error %d writing the new file base in 'Files\\New'\n", errno);
      ok = false;
    } else if (const int written = bulk.Write(staging); written != 0) {
      std::fprintf(ctx.out, "Error writing the new file base in 'Files\\New'\n");
      ok = false;
    }
  }
  // A new base whose indexes did not reach the disk is not put in place.
  if (ZARNCLOSE(nh) != ZARN_OK && ok) {
    std::fprintf(ctx.out, "Error writing the indexes of the new file base in 'Files\\New' to disk\n");
    ok = false;
  }
  if (!ok) {
    std::fprintf(ctx.out, "The prune stopped; the old file base is kept\n");
    fbtools::DropStagingSaying(files, ctx.out);
  }
  return ok;
}

SwapOutcome SwapInNewBase(Context& ctx) {
  // The library's open does the swap, and finishes it after a kill.
  const std::string files = plat::ResolveExisting("Files").value_or("Files");
  if (!fbtools::MarkStagingReady(files, !ctx.options.delBackups)) {
    // A new base that could not be flushed is never put in place.
    std::fprintf(ctx.out, "Error %d writing the new file base in 'Files\\New' to disk\n", errno);
    fbtools::DropStagingSaying(files, ctx.out);
    return SwapOutcome::kOldKept;
  }
  FileBaseHandle* h = nullptr;
  int syncError = 0;
  std::string syncWhat;
  if (ZARNOPEN(files.c_str(), &h, 0) == ZARN_OK) {
    const char* what = nullptr;
    syncError = ZARNLASTERROR(h, &what);
    syncWhat = what ? what : "";
    if (ZARNCLOSE(h) != ZARN_OK && syncError == 0) {
      syncError = EIO;
      syncWhat = "the indexes of the new base";
    }
  }
  // A file of the new base still in "New": the swap was taken back.
  const std::string staging = plat::JoinPath(files, zarn::kStagingFolder);
  for (const char* f : zarn::kBaseFiles)
    if (plat::FileExists(plat::JoinPath(staging, f))) {
      // Taken back whole: the new base goes (a swap left ready stays for
      // the next open).
      fbtools::DropStagingSaying(files, ctx.out);
      return SwapOutcome::kOldKept;
    }
  // The renames stand; a flush that failed is said, never tried again.
  if (syncError != 0) {
    std::fprintf(ctx.out, "Error %d (%s) flushing '%s': the pruned base is in place but may not be on disk\n",
                 syncError, std::strerror(syncError), syncWhat.c_str());
    return SwapOutcome::kNotOnDisk;
  }
  // The swap removes "New"; what it could not remove is removed here, or
  // said.
  if (!fbtools::DropStagingSaying(files, ctx.out)) return SwapOutcome::kFolderLeft;
  return SwapOutcome::kInPlace;
}

}  // namespace brell
