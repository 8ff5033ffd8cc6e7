/*
 * Helpers for the file base tools. OptionLetters and PathKey read the command line and compare
 * paths case-blind, and FileDateOf and FileDateMidnight convert between packed file dates and
 * local time. BulkBase collects records in File.Data layout, together with their three index key
 * lists, and Write puts them out through LoadIndexes. The staging folder is used in order:
 * PrepareStaging empties it, the caller fills it, MarkStagingReady makes it durable and drops the
 * marker, and SwapInStaging leaves the swap to ZARNOPEN. The directory-descriptor helpers find
 * names case-blind, copy without leaving a partial file under the target name, and move across
 * filesystems.
 */
#include "filebase/FbTools.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "filebase/BaseFiles.h"
#include "filebase/DescriptionLink.h"
#include "filebase/KillPoint.h"
#include "filebase/WorkFolder.h"
#include "filebase/Zarn.h"
#include "filebase/ZarnKeys.h"
#include "kelvak/Kelvak.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "platform/TextCase.h"

namespace fbtools {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Each argument of two or more characters that starts with '-' or '/' gives its uppercased second
// character and the rest, so "/dC:" gives ('D', "C:"). A lone "-" and plain words are skipped.
std::vector<std::pair<char, std::string_view>> OptionLetters(int argc, const char* const* argv) {
  std::vector<std::pair<char, std::string_view>> out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a.size() >= 2 && (a[0] == '-' || a[0] == '/')) out.emplace_back(plat::AsciiUpper(a[1]), a.substr(2));
  }
  return out;
}

// Trailing slashes are dropped, but a lone "/" stays. Uppercasing makes "/Files/" and "/FILES"
// give the same key.
std::string PathKey(std::string_view path) {
  std::string p = plat::NormalizePath(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  for (char& c : p) c = plat::AsciiUpper(c);
  return p;
}

bool SamePath(std::string_view a, std::string_view b) { return PathKey(a) == PathKey(b); }

uint16_t FileDateOf(time_t when) {
  struct tm local {};
  localtime_r(&when, &local);
  return FileDateMake(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                      static_cast<unsigned>(local.tm_mday));
}

// Fields left at zero give the local midnight of that date, and tm_isdst -1 lets mktime choose
// daylight saving. mktime's -1 on failure is passed through.
time_t FileDateMidnight(uint16_t date) {
  struct tm local {};
  local.tm_year = FileDateYear(date) - 1900;
  local.tm_mon = static_cast<int>(FileDateMonth(date)) - 1;
  local.tm_mday = static_cast<int>(FileDateDay(date));
  local.tm_isdst = -1;
  return mktime(&local);
}

// ParseHeader trims blanks at both ends of a header's name, so a name with edge blanks could never
// be matched by its description header.
bool IsStorableName(std::string_view name) {
  return plat::IsPlainComponent(name) && name.size() <= FILE_NAME_MAX && !IsBlank(name.front()) &&
         !IsBlank(name.back());
}

bool ParseDescriptionHeader(std::string_view line, std::string* name, uint32_t* area) {
  return zarnlink::ParseHeader(line, name, area);
}

LinkCounts LinkDescriptions(FileBaseHandle* h, std::FILE* progress) {
  const zarnlink::Counts c = zarnlink::LinkAll(h, progress);
  return {c.files, c.descriptions, c.linked, c.failed};
}

// Each record is appended at offset data_.size(), which is its position in File.Data. A new
// area/name key gives Added. An existing key with the same uppercased name gives SameName; with a
// different name it gives KeyTaken. A refused record is still appended when keepRefused is set,
// but it gets no index entries.
BulkBase::AddResult BulkBase::Add(const FileRecord& record, bool keepRefused) {
  // Reading at most sizeof-1 bytes stops at the array's end even when the name has no terminator.
  const std::string name(record.name, strnlen(record.name, sizeof record.name - 1));
  const std::string areaNameKey = zarn::AreaNameKey(record.area, name);
  std::string upper = plat::AsciiUpper(name);
  const auto offset = static_cast<uint32_t>(data_.size());
  const auto [it, fresh] = names_.try_emplace(areaNameKey, Named{upper, offset});
  const AddResult result = fresh ? Added : it->second.upper == upper ? SameName : KeyTaken;
  if (result != Added && !keepRefused) {
    return result;
  }
  data_.append(reinterpret_cast<const char*>(&record), sizeof record);
  if (result == Added) {
    areaName_.emplace_back(areaNameKey, offset);
    dated_.emplace_back(zarn::DatedKey(record.area, record.date), offset);
    name_.emplace_back(zarn::NameKey(name), offset);
  }
  return result;
}

// The uppercase check rejects a different name that shares the key. The pointer goes into data_,
// so the next Add may move the buffer and leave the pointer dangling.
FileRecord* BulkBase::Find(uint32_t area, std::string_view name) {
  const auto it = names_.find(zarn::AreaNameKey(area, name));
  if (it == names_.end() || it->second.upper != plat::AsciiUpper(name)) return nullptr;
  return reinterpret_cast<FileRecord*>(data_.data() + it->second.offset);
}

// Returns 3 when File.Data cannot be opened, written or closed, 8 when the indexes fail, and 0
// when both succeed. LoadIndexes is called with its default for make.
int BulkBase::Write(const std::string& dir) {
  plat::UniqueFd data(plat::OpenFile(plat::JoinPath(dir, "File.Data"), O_WRONLY));
  if (!data || !plat::WriteAllAt(data.get(), data_.data(), data_.size(), 0) || data.close() != 0) return 3;
  return LoadIndexes(dir, areaName_, dated_, name_) ? 0 : 8;
}

// One tree and one key serve all three indexes in turn. After the first failure the later indexes
// are not opened, but their entry lists are still sorted, and that sort changes the caller's
// vectors.
bool LoadIndexes(const std::string& dir, IndexEntries& areaName, IndexEntries& dated, IndexEntries& name, bool make) {
  KelvakTree* tree = INITBPLUS();
  KelvakKey* key = tree ? INITKEY(tree) : nullptr;
  bool ok = key != nullptr;
  // Sorted, the entries go into each index's pages in order.
  auto load = [&](const char* file, int duplicates, IndexEntries& entries) {
    std::sort(entries.begin(), entries.end());
    const std::string path = plat::JoinPath(dir, file);
    KelvakIndex* index = !ok ? nullptr
                         : make ? MAKEINDEX(tree, path.c_str(), duplicates)
                                : OPENINDEX(tree, path.c_str(), duplicates);
    ok = index != nullptr;
    for (size_t i = 0; ok && i < entries.size(); ++i) {
      ok = SETKEY(key, entries[i].first.c_str()) == 1;
      SETRECORDOFFSET(key, entries[i].second);
      // A failed SETKEY skips ADDKEY, so a bad key is never added under a stale offset.
      ok = ok && ADDKEY(tree, key, index) == 1;
    }
    if (index && CLOSEINDEX(tree, index) != 1) ok = false;
  };
  // File.Area.Name.Index is loaded with duplicates 0, and the two other indexes with 1.
  load("File.Area.Name.Index", 0, areaName);
  load("File.Area.Dated.Index", 1, dated);
  load("File.Name.Index", 1, name);
  if (key) DEINITKEY(tree, key);
  if (tree && DEINITBPLUS(tree) != 1) ok = false;
  return ok;
}

namespace {

// Directories need O_DIRECTORY to open. The result is false when either the open or the fsync
// fails.
bool SyncPath(const std::string& path, bool directory) {
  plat::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
  return fd && fsync(fd.get()) == 0;
}

}  // namespace

// Returns 0 or an errno value: EEXIST while a ready swap remains, otherwise the result of removing
// or creating the folder.
int PrepareStaging(const std::string& filesDir) {
  const std::string staging = plat::JoinPath(filesDir, zarn::kStagingFolder);
  const std::string marker = plat::JoinPath(staging, zarn::kSwapReady);
  // A ready "New" is put in place first; a swap that fails is taken back
  // whole (the old base stays), and this build then starts "New" over. A
  // swap that could neither finish nor be taken back keeps its marker and
  // its files, which the next open of the base needs: no build starts.
  if (plat::FileExists(marker)) {
    static_cast<void>(SwapInStaging(filesDir));
    if (plat::FileExists(marker)) return EEXIST;
  }
  // Leftovers of an earlier, unfinished build are removed, so each build starts in an empty
  // folder.
  if (const int err = zarn::RemoveWorkFolder(staging); err != 0) return err;
  return plat::MakeDirectories(staging);
}

int DropStaging(const std::string& filesDir) {
  const std::string staging = plat::JoinPath(filesDir, zarn::kStagingFolder);
  // A folder holding the marker is kept and counts as success, because the next open of the base
  // still needs its files.
  if (plat::FileExists(plat::JoinPath(staging, zarn::kSwapReady))) return 0;
  return zarn::RemoveWorkFolder(staging);
}

bool DropStagingSaying(const std::string& filesDir, std::FILE* out) {
  const int err = DropStaging(filesDir);
  if (err != 0)
    std::fprintf(out, "Error %d (%s) removing the folder 'Files\\New'; the next build of the file base removes it\n",
                 err, std::strerror(err));
  return err == 0;
}

// Every base file is flushed before the marker exists, so the marker never appears ahead of the
// data. The marker is written to a .tmp file, flushed, renamed and then sealed by a folder flush.
// Its text, KEEP or DELETE, carries keepOld.
bool MarkStagingReady(const std::string& filesDir, bool keepOld) {
  const std::string staging = plat::JoinPath(filesDir, zarn::kStagingFolder);
  for (const char* f : zarn::kBaseFiles)
    if (!SyncPath(plat::JoinPath(staging, f), false)) return false;
  const std::string marker = plat::JoinPath(staging, zarn::kSwapReady);
  const std::string temp = marker + ".tmp";
  plat::UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const std::string text = keepOld ? "KEEP\r\n" : "DELETE\r\n";
  bool ok = fd && plat::WriteAll(fd.get(), text.data(), text.size()) && fsync(fd.get()) == 0;
  // close runs first so it happens even after an earlier failure, and its own failure still
  // counts.
  ok = fd.close() == 0 && ok;
  if (ok) ok = rename(temp.c_str(), marker.c_str()) == 0 && SyncPath(staging, true);
  // On any failure the marker stays absent and no temporary is left behind.
  if (!ok) unlink(temp.c_str());
  return ok;
}

// The result is true only once both the marker and the staged File.Data are gone. syncError stays
// 0 when the open itself fails.
bool SwapInStaging(const std::string& filesDir, int* syncError, std::string* syncFile) {
  if (syncError) *syncError = 0;
  FileBaseHandle* h = nullptr;
  if (ZARNOPEN(filesDir.c_str(), &h, 0) == ZARN_OK) {
    // The open notes a folder flush of the swap that failed.
    const char* file = "";
    const int err = ZARNLASTERROR(h, &file);
    if (syncError) *syncError = err;
    if (syncFile) *syncFile = file;
    ZARNCLOSE(h);
  }
  return !plat::FileExists(plat::JoinPath(plat::JoinPath(filesDir, zarn::kStagingFolder), zarn::kSwapReady)) &&
         !plat::FileExists(plat::JoinPath(plat::JoinPath(filesDir, zarn::kStagingFolder), "File.Data"));
}

plat::UniqueFd OpenDirectory(std::string_view path) {
  const auto resolved = plat::ResolveExisting(path);
  if (!resolved) return plat::UniqueFd();
  return plat::UniqueFd(open(resolved->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The exact name is tried first. Otherwise the directory is scanned case-blind, and among several
// matches the bytewise smallest wins, so the choice does not depend on readdir order.
std::optional<std::string> FindEntry(int dirFd, std::string_view name) {
  if (dirFd < 0 || !plat::IsPlainComponent(name)) return std::nullopt;
  const std::string exact(name);
  struct stat st {};
  if (fstatat(dirFd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return exact;
  // fdopendir owns the descriptor it gets and closedir closes it, so a duplicate keeps the
  // caller's dirFd open.
  const int dupFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return std::nullopt;
  DIR* d = fdopendir(dupFd);
  if (!d) {
    plat::UniqueFd owner(dupFd);
    return std::nullopt;
  }
  // A duplicate shares the file offset with dirFd, and an earlier scan may have left that offset
  // at the end.
  rewinddir(d);
  std::optional<std::string> best;
  while (dirent* e = readdir(d)) {
    const std::string_view entry(e->d_name);
    if (plat::SameTextNoCase(entry, name) && (!best || entry < *best)) best = std::string(entry);
  }
  closedir(d);
  return best;
}

std::optional<std::string> FindRegularFile(int dirFd, std::string_view name, struct stat* st) {
  auto entry = FindEntry(dirFd, name);
  if (!entry || fstatat(dirFd, entry->c_str(), st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st->st_mode))
    return std::nullopt;
  return entry;
}

// ENOENT covers both a missing entry and one that is not a regular file, since symlinks and
// directories are refused.
int DeleteRegularFile(int dirFd, std::string_view name) {
  struct stat st {};
  const auto entry = FindRegularFile(dirFd, name, &st);
  if (!entry) return ENOENT;
  return unlinkat(dirFd, entry->c_str(), 0) == 0 ? 0 : errno;
}

namespace {

// A fresh temporary file in the directory, named after the target.
int CreateTemporary(int dirFd, const std::string& name, std::string* tempName) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", static_cast<unsigned>(rng()));
    *tempName = "." + name.substr(0, 200) + suffix;
    const int fd = openat(dirFd, tempName->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // O_EXCL makes a taken name try again; any other error is returned at once.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

namespace {

// Copies the whole of src into out (from its start), with its times, and
// flushes it. 0 or errno.
int CopyContent(int srcFd, int outFd, const struct stat& st) {
  std::array<char, 65536> buf;
  for (off_t pos = 0;;) {
    // Reads by position from 0, so the source's file offset neither matters nor changes.
    const ssize_t n = plat::ReadFullAt(srcFd, buf.data(), buf.size(), pos);
    if (n < 0) return errno;
    if (n == 0) break;
    // A failed write that left errno at 0 is reported as EIO.
    if (!plat::WriteAll(outFd, buf.data(), static_cast<size_t>(n))) return errno != 0 ? errno : EIO;
    pos += n;
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(outFd, times) != 0 || fsync(outFd) != 0) return errno;
  return 0;
}

}  // namespace

int CopyIntoDirectory(int srcFd, int toDirFd, const std::string& name) {
  struct stat st {};
  if (fstat(srcFd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  struct stat existing {};
  // An existing entry, even a symlink, is never replaced.
  if (fstatat(toDirFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  // A file without a name until it is whole: a kill or a full disk leaves
  // nothing behind in the directory.
  plat::UniqueFd unnamed(openat(toDirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
  if (unnamed) {
    if (const int err = CopyContent(srcFd, unnamed.get(), st); err != 0) return err;
    char self[64];
    // linkat with AT_SYMLINK_FOLLOW on the /proc link gives the unnamed file its name. If the
    // O_TMPFILE open fails, the named temporary below is used instead.
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", unnamed.get());
    filebase::KillPoint();
    if (linkat(AT_FDCWD, self, toDirFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return errno;  // ENOENT: no /proc here, a named temporary then
  }
  std::string temp;
  plat::UniqueFd out(CreateTemporary(toDirFd, name, &temp));
  if (!out) return errno;
  int err = CopyContent(srcFd, out.get(), st);
  if (out.close() != 0 && err == 0) err = errno;
  filebase::KillPoint();
  // RENAME_NOREPLACE gives EEXIST rather than overwriting a file that appeared during the copy.
  if (err == 0 && renameat2(toDirFd, temp.c_str(), toDirFd, name.c_str(), RENAME_NOREPLACE) != 0) err = errno;
  if (err != 0) unlinkat(toDirFd, temp.c_str(), 0);
  return err;
}

// Only names that are exactly the prefix plus 8 lowercase hex digits are removed. Errors are
// ignored.
void RemoveCopyLeftovers(int dirFd, const std::string& name) {
  const std::string prefix = "." + name.substr(0, 200) + ".";
  const int dupFd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* d = dupFd >= 0 ? fdopendir(dupFd) : nullptr;
  if (!d) {
    plat::UniqueFd owner(dupFd);
    return;
  }
  std::vector<std::string> found;
  while (dirent* e = readdir(d)) {
    const std::string_view entry(e->d_name);
    if (entry.size() != prefix.size() + 8 || entry.substr(0, prefix.size()) != prefix) continue;
    if (entry.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos)
      found.emplace_back(entry);
  }
  closedir(d);
  // Removal waits until the directory is closed, so it is not changed while being read.
  for (const std::string& f : found) unlinkat(dirFd, f.c_str(), 0);
}

bool SameContent(int dirA, const std::string& nameA, int dirB, const std::string& nameB) {
  plat::UniqueFd a(openat(dirA, nameA.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  plat::UniqueFd b(openat(dirB, nameB.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat sa {}, sb {};
  // Different sizes or modification seconds end the check before any read. O_NOFOLLOW makes a
  // symlink count as different.
  if (!a || !b || fstat(a.get(), &sa) != 0 || fstat(b.get(), &sb) != 0 || sa.st_size != sb.st_size ||
      sa.st_mtim.tv_sec != sb.st_mtim.tv_sec)
    return false;
  std::array<char, 65536> ba, bb;
  for (off_t pos = 0;;) {
    const ssize_t na = plat::ReadFullAt(a.get(), ba.data(), ba.size(), pos);
    const ssize_t nb = plat::ReadFullAt(b.get(), bb.data(), bb.size(), pos);
    if (na != nb || na < 0) return false;
    if (na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
    pos += na;
  }
}

// The entry keeps the case it was found under. A plain rename is tried first; on EXDEV the file is
// copied and the source removed. A copyError means the source is untouched. A deleteError means a
// whole copy exists but the source also remains.
MoveResult MoveRegularFile(int fromDirFd, std::string_view name, int toDirFd) {
  MoveResult r;
  struct stat st {};
  const auto entry = FindRegularFile(fromDirFd, name, &st);
  if (!entry) {
    r.copyError = ENOENT;
    return r;
  }
  if (renameat2(fromDirFd, entry->c_str(), toDirFd, entry->c_str(), RENAME_NOREPLACE) == 0) return r;
  if (errno != EXDEV) {
    r.copyError = errno;
    return r;
  }
  plat::UniqueFd src(openat(fromDirFd, entry->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!src) {
    r.copyError = errno;
    return r;
  }
  if ((r.copyError = CopyIntoDirectory(src.get(), toDirFd, *entry)) != 0) return r;
  filebase::KillPoint();
  if (unlinkat(fromDirFd, entry->c_str(), 0) != 0) r.deleteError = errno;
  return r;
}

}  // namespace fbtools
