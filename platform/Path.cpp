#include "platform/Path.h"

#include "platform/FdIo.h"
#include "platform/TextCase.h"
#include "platform/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace plat {

namespace {

std::vector<std::string_view> SplitComponents(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    if (j > i) parts.push_back(p.substr(i, j - i));
    i = j;
  }
  return parts;
}

bool EntryExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

std::string Append(const std::string& base, std::string_view comp) {
  if (base.empty()) return std::string(comp);
  if (base.back() == '/') return base + std::string(comp);
  return base + "/" + std::string(comp);
}

std::string FoldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = AsciiLower(c);
  return folded;
}

// The entry of `dir` whose name equals `name` without regard to case; of
// several, the first in byte order, so every program picks the same one.
std::optional<std::string> ScanDirectory(const std::string& dir, std::string_view name) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> best;
  (void)MatchNoCase(d, name, &best);
  closedir(d);
  return best;
}

// The case-folded listings of the folders looked into while a
// FolderListingScope is alive. A folder is known by its device and inode
// (the path may be relative and the program may change directory); its
// modification time tells when it changed behind our back, and then it is
// read again. Our own creates are added as they happen, so a program that
// fills a folder with new files reads it once.
struct Listing {
  timespec mtime{};
  // Folded name -> the entry to use (the first in byte order).
  std::unordered_map<std::string, std::string> names;
};

struct ListingCache {
  std::mutex lock;
  int scopes = 0;
  std::map<std::pair<dev_t, ino_t>, Listing> folders;
};

// Folders kept at once; more are dropped all together (a run touches few).
constexpr size_t kListingFoldersMax = 256;

ListingCache& Listings() {
  static ListingCache cache;
  return cache;
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

void ListingAdd(Listing& listing, std::string_view entry) {
  auto [it, added] = listing.names.try_emplace(FoldName(entry), entry);
  if (!added && entry < it->second) it->second = std::string(entry);
}

bool ListingRead(const std::string& dir, Listing& listing) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  listing.names.clear();
  while (dirent* e = readdir(d)) {
    const std::string_view entry(e->d_name);
    if (entry == "." || entry == "..") continue;
    ListingAdd(listing, entry);
  }
  closedir(d);
  return true;
}

// `known`: the folder's stat(2), when the caller has it already.
std::optional<std::string> MatchInDirectory(const std::string& dir, std::string_view name,
                                            const struct stat* known = nullptr) {
  ListingCache& cache = Listings();
  std::unique_lock guard(cache.lock);
  if (cache.scopes == 0) {
    guard.unlock();
    return ScanDirectory(dir, name);
  }
  struct stat st;
  if (known) {
    st = *known;
  } else if (stat(dir.empty() ? "." : dir.c_str(), &st) != 0) {
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  auto it = cache.folders.find(key);
  if (it == cache.folders.end() || !SameTime(it->second.mtime, st.st_mtim)) {
    if (it == cache.folders.end() && cache.folders.size() >= kListingFoldersMax) cache.folders.clear();
    Listing& listing = cache.folders[key];
    listing.mtime = st.st_mtim;
    if (!ListingRead(dir, listing)) {
      cache.folders.erase(key);
      return std::nullopt;
    }
    it = cache.folders.find(key);
  }
  const std::string folded = FoldName(name);
  auto found = it->second.names.find(folded);
  if (found == it->second.names.end()) return std::nullopt;
  // A name we saw may have gone since (removed or renamed by us within the
  // same tick of the folder's clock): then the folder is read again.
  struct stat entry;
  if (lstat(Append(dir, found->second).c_str(), &entry) != 0) {
    if (!ListingRead(dir, it->second)) {
      cache.folders.erase(it);
      return std::nullopt;
    }
    found = it->second.names.find(folded);
    if (found == it->second.names.end()) return std::nullopt;
  }
  return found->second;
}

// Walks the components of a normalised path. Existing directories are taken
// as they are on disk; with `forCreate` the walk goes on past the first
// missing directory with the names as written, else it gives up there.
// `nameMissing`: the name is known not to be there as written (a look at it
// or an open of it just said so).
std::optional<std::string> Walk(const std::string& norm, bool forCreate, bool nameMissing) {
  if (norm.empty()) return std::nullopt;
  const auto parts = SplitComponents(norm);
  // Where the folder is there as written (the common case), only the name
  // in it is looked up: no look at every folder on the way.
  if (parts.size() >= 2 && parts.back() != "." && parts.back() != "..") {
    const std::string parent = DirName(norm);
    struct stat st;
    if (stat(parent.c_str(), &st) == 0) {
      if (!nameMissing && EntryExists(norm)) return norm;
      if (auto match = MatchInDirectory(parent, parts.back(), &st)) return Append(parent, *match);
      if (!forCreate) return std::nullopt;
      return norm;
    }
  }
  std::string out = norm[0] == '/' ? "/" : "";
  bool missing = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view comp = parts[i];
    if (missing || comp == "." || comp == "..") {
      out = Append(out, comp);
      continue;
    }
    const std::string exact = Append(out, comp);
    if (EntryExists(exact)) {
      out = exact;
      continue;
    }
    if (errno != ENOENT && !forCreate) return std::nullopt;
    if (auto match = MatchInDirectory(out, comp)) {
      out = Append(out, *match);
      continue;
    }
    if (!forCreate) return std::nullopt;
    missing = true;
    out = exact;
  }
  if (out.empty()) out = ".";
  return out;
}


// Copies `src` into a fresh hidden temporary file in the target's directory,
// with the source's mode and times, flushed to disk. 0 or errno; on success
// *tempPath names the copy, which the caller renames into place.
int CopyToTemporary(const std::string& src, const std::string& target, std::string* tempPath) {
  const UniqueFd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return errno;
  struct stat st;
  int statErr = fstat(in.get(), &st) != 0 ? errno : 0;
  if (statErr == 0 && !S_ISREG(st.st_mode)) statErr = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  if (statErr != 0) return statErr;
  std::string tmpl = Append(DirName(target), "." + BaseName(target) + ".XXXXXX");
  UniqueFd out(mkostemp(tmpl.data(), O_CLOEXEC));
  if (!out) return errno;
  int err = 0;
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    if (!WriteAll(out.get(), buf.data(), static_cast<size_t>(n))) {
      err = errno;
      break;
    }
  }
  if (err == 0 && fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
  if (err == 0) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(out.get(), times) != 0) err = errno;
  }
  if (err == 0 && fsync(out.get()) != 0) err = errno;
  if (out.close() != 0 && err == 0) err = errno;
  if (err != 0) {
    unlink(tmpl.c_str());
    return err;
  }
  *tempPath = tmpl;
  return 0;
}

// rename(2) that never replaces: renameat2 where the file system has it,
// else a hard link and an unlink (the link fails on an existing name).
int RenameExclusive(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS) return err;
  struct stat st;
  if (lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return err;
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  if (unlink(from.c_str()) != 0) {
    const int uerr = errno;
    unlink(to.c_str());
    return uerr;
  }
  return 0;
}

}  // namespace

FolderListingScope::FolderListingScope() {
  ListingCache& cache = Listings();
  const std::lock_guard guard(cache.lock);
  ++cache.scopes;
}

FolderListingScope::~FolderListingScope() {
  ListingCache& cache = Listings();
  const std::lock_guard guard(cache.lock);
  if (--cache.scopes == 0) cache.folders.clear();
}

void FolderListingAdd(const std::string& path) {
  ListingCache& cache = Listings();
  const std::lock_guard guard(cache.lock);
  if (cache.scopes == 0 || cache.folders.empty()) return;
  const std::string dir = DirName(path);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return;
  const auto it = cache.folders.find({st.st_dev, st.st_ino});
  if (it == cache.folders.end()) return;
  ListingAdd(it->second, BaseName(path));
  it->second.mtime = st.st_mtim;
}

std::string NormalizePath(std::string_view raw, bool* droppedDrive) {
  bool dropped = false;
  if (raw.size() >= 2 && raw[1] == ':' && ((raw[0] >= 'A' && raw[0] <= 'Z') || (raw[0] >= 'a' && raw[0] <= 'z'))) {
    raw.remove_prefix(2);
    dropped = true;
  }
  if (droppedDrive) *droppedDrive = dropped;
  std::string out(raw);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

int MatchNoCase(DIR* dir, std::string_view name, std::optional<std::string>* entry) {
  entry->reset();
  // A listing read to its end leaves errno as it found it: callers of the
  // resolver read the errno of the look that sent them here.
  const int before = errno;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(dir);
    if (!e) {
      const int err = errno;
      if (err == 0) errno = before;
      return err;
    }
    const std::string_view found(e->d_name);
    if (found == "." || found == "..") continue;
    if (SameTextNoCase(found, name) && (!*entry || found < **entry)) *entry = std::string(found);
  }
}

std::optional<std::string> ResolveExisting(std::string_view raw) {
  const std::string norm = NormalizePath(raw);
  if (norm.empty() || norm.find('\0') != std::string::npos) return std::nullopt;
  // Most names are written as they are on disk: no directory scans then.
  if (EntryExists(norm)) return norm;
  return Walk(norm, false, true);
}

std::optional<std::string> ResolveMissing(const std::string& norm, bool forCreate) {
  if (norm.empty() || norm.find('\0') != std::string::npos) return std::nullopt;
  return Walk(norm, forCreate, true);
}

std::string ResolveForCreate(std::string_view raw) {
  const std::string norm = NormalizePath(raw);
  if (norm.empty() || norm.find('\0') != std::string::npos) return norm;
  if (EntryExists(norm)) return norm;
  return Walk(norm, true, true).value_or(norm);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  while (!name.empty() && (name.front() == '/' || name.front() == '\\')) name.remove_prefix(1);
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  while (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
  if (name.empty()) return out;
  if (out != "/") out += '/';
  out.append(name);
  return out;
}

bool IsPlainComponent(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

namespace {

bool GlobMatch(std::string_view pat, std::string_view name) {
  // Greedy match with one back-track point: linear in practice, and never
  // exponential on patterns like "*a*a*a*b" from outside input.
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pat.size() && (pat[p] == '?' || AsciiLower(pat[p]) == AsciiLower(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  if (GlobMatch(pattern, name)) return true;
  // As on the system's own file systems, a trailing ".*" also matches a
  // name without an extension: "*.*" is every file, "README.*" finds README.
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*" &&
      name.find('.') == std::string_view::npos)
    return GlobMatch(pattern.substr(0, pattern.size() - 2), name);
  return false;
}

std::vector<std::string> FindFiles(std::string_view dir, std::string_view pattern, FindKind kind, int* listError) {
  std::vector<std::string> names;
  if (listError) *listError = 0;
  if (pattern.empty()) return names;
  const std::string base = dir.empty() ? std::string(".") : ResolveExisting(dir).value_or("");
  if (base.empty()) {
    if (listError) *listError = ENOENT;
    return names;
  }
  DIR* d = opendir(base.c_str());
  if (!d) {
    if (listError) *listError = errno;
    return names;
  }
  const int dfd = dirfd(d);
  for (;;) {
    errno = 0;
    dirent* e = readdir(d);
    if (!e) {
      if (errno != 0 && listError) *listError = errno;
      break;
    }
    const std::string_view entry(e->d_name);
    if (entry == "." || entry == "..") continue;
    if (!WildcardMatch(pattern, entry)) continue;
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A name gone since it was listed is no error; one that cannot be
      // looked at may be a file the caller needs, so the listing is not whole.
      if (errno != ENOENT && listError && *listError == 0) *listError = errno;
      continue;
    }
    const bool isFile = S_ISREG(st.st_mode);
    const bool isDir = S_ISDIR(st.st_mode);
    if ((isFile && kind != FindKind::Directories) || (isDir && kind != FindKind::Files))
      names.emplace_back(entry);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool FileExists(std::string_view path) {
  const auto p = ResolveExisting(path);
  struct stat st;
  return p && stat(p->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(std::string_view path) {
  const auto p = ResolveExisting(path);
  struct stat st;
  return p && stat(p->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int MakeDirectories(std::string_view path, unsigned mode) {
  const std::string target = ResolveForCreate(path);
  if (target.empty()) return ENOENT;
  const auto parts = SplitComponents(target);
  std::string cur = target[0] == '/' ? "/" : "";
  for (const auto comp : parts) {
    cur = Append(cur, comp);
    if (comp == "." || comp == "..") continue;
    if (mkdir(cur.c_str(), mode) == 0) {
      FolderListingAdd(cur);
      continue;
    }
    if (errno != EEXIST) return errno;
    struct stat st;
    if (stat(cur.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  }
  return 0;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  const auto src = ResolveExisting(from);
  if (!src) return ENOENT;
  std::string dst = ResolveForCreate(to);
  if (dst.empty()) return ENOENT;
  struct stat sst, dstSt;
  if (lstat(src->c_str(), &sst) != 0) return errno;
  if (lstat(dst.c_str(), &dstSt) == 0) {
    if (sst.st_dev != dstSt.st_dev || sst.st_ino != dstSt.st_ino) return EEXIST;
    // The target is the source itself, found case-blind: a change of case
    // only ("in.pkt" -> "IN.PKT"), or no change at all.
    const std::string asWritten = JoinPath(DirName(dst), BaseName(NormalizePath(to)));
    if (asWritten == *src) return 0;
    if (EntryExists(asWritten)) return EEXIST;
    dst = asWritten;
  }
  const int rc = RenameExclusive(*src, dst);
  if (rc == 0) FolderListingAdd(dst);
  if (rc != EXDEV) return rc;
  if (!S_ISREG(sst.st_mode)) return EXDEV;
  std::string temp;
  if (const int err = CopyToTemporary(*src, dst, &temp)) return err;
  if (const int err = RenameExclusive(temp, dst)) {
    unlink(temp.c_str());
    return err;
  }
  // The source goes only once the copy's name is on disk. When the folder
  // cannot be flushed or the source cannot be removed, the move is taken
  // back: the copy goes and the source stays, so the caller sees a move
  // that was not made (nothing is lost either way).
  int err = SyncFolderOf(dst);
  if (err == 0 && unlink(src->c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(dst.c_str());
    return err;
  }
  FolderListingAdd(dst);
  return 0;
}

namespace {

PlaceResult NotDone(int err) { return {Placed::NotDone, err ? err : EIO}; }

// The target's folder flushed after a file was put in place under its name.
PlaceResult FlushedInPlace(const std::string& target) {
  FolderListingAdd(target);
  if (const int err = SyncFolderOf(target)) return {Placed::NotFlushed, err};
  return {Placed::Done, 0};
}

}  // namespace

PlaceResult CopyFile(const std::string& from, const std::string& to, bool replace) {
  const auto src = ResolveExisting(from);
  if (!src) return NotDone(ENOENT);
  const std::string dst = ResolveForCreate(to);
  if (dst.empty()) return NotDone(ENOENT);
  struct stat sst, dstSt;
  if (stat(src->c_str(), &sst) != 0) return NotDone(errno);
  if (stat(dst.c_str(), &dstSt) == 0) {
    if (!replace) return NotDone(EEXIST);
    if (sst.st_dev == dstSt.st_dev && sst.st_ino == dstSt.st_ino) return {Placed::Done, 0};
  }
  std::string temp;
  if (const int err = CopyToTemporary(*src, dst, &temp)) return NotDone(err);
  int err = 0;
  if (replace) {
    if (rename(temp.c_str(), dst.c_str()) != 0) err = errno;
  } else {
    err = RenameExclusive(temp, dst);
  }
  if (err != 0) {
    unlink(temp.c_str());
    return NotDone(err);
  }
  return FlushedInPlace(dst);
}

PlaceResult WriteFileReplacing(const std::string& target, std::string_view data) {
  const std::string dst = ResolveForCreate(target);
  if (dst.empty()) return NotDone(ENOENT);
  const std::string newPath = dst + ".New";
  struct stat st;
  const bool hadTarget = stat(dst.c_str(), &st) == 0;
  UniqueFd fd(open(newPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return NotDone(errno);
  int err = 0;
  if (!WriteAll(fd.get(), data.data(), data.size())) err = errno ? errno : EIO;
  // The new file keeps the permissions of the one it replaces.
  if (err == 0 && hadTarget && fchmod(fd.get(), st.st_mode & 07777) != 0) err = errno;
  if (fd.close() != 0 && err == 0) err = errno;
  const PlaceResult put = err == 0 ? CommitReplacement(newPath, dst) : NotDone(err);
  if (put.outcome == Placed::NotDone) unlink(newPath.c_str());  // not renamed: the new file goes
  return put;
}

PlaceResult CommitReplacement(const std::string& newPath, const std::string& target) {
  const auto src = ResolveExisting(newPath);
  if (!src) return NotDone(ENOENT);
  UniqueFd fd(open(src->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return NotDone(errno);
  const int syncErr = fsync(fd.get()) == 0 ? 0 : errno;
  fd.reset();
  if (syncErr != 0) return NotDone(syncErr);
  const std::string dst = ResolveForCreate(target);
  if (dst.empty()) return NotDone(ENOENT);
  if (rename(src->c_str(), dst.c_str()) != 0) return NotDone(errno);
  return FlushedInPlace(dst);
}

int SyncFolder(const std::string& dir) {
  const UniqueFd dfd(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd) return errno ? errno : EIO;
  return fsync(dfd.get()) == 0 ? 0 : (errno ? errno : EIO);
}

int SyncFolderOf(const std::string& path) { return SyncFolder(DirName(path)); }

// The directory part of a path ("." for a bare name, "/" for "/x").
std::string DirName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<uint64_t> RegularFileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<uint64_t> PathSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<uint64_t> OpenFileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace plat
