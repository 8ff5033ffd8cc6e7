/*
 * Collects small file and text helpers for the tosser: a reader that hands out long lines in
 * fixed-size pieces, stripping of line ends and blanks, path and extension helpers, case-blind and
 * skip-table text search, byte-range locks, and rename and delete calls that retry while a file is
 * busy. LookFor resolves, one folder at a time, a path whose parts may differ in case from the
 * names on disk. FileRename and FileDelete use LookFor to tell a missing file from one they could
 * not reach. SetAside builds a free name with SetAsideName and then moves the file there through
 * FileRename.
 */
#include "tosser/base/Utility.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "filebase/Hob.h"
#include "platform/Clock.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "tosser/base/Log.h"

namespace tosser::run {

namespace {

// Counts tries, not retries: the first try plus up to 121 more while the error stays busy.
constexpr int kFileOpAttempts = 122;

// What counts as the file being held by another program here. Renames and
// deletions on Linux are not refused for open files, so only a busy device
// or a running program's text is worth waiting for; a permission error
// would not go away by itself.
bool IsBusy(int err) { return err == EBUSY || err == ETXTBSY; }

void PauseBeforeRetry(int attempt, uint32_t pauseMs) {
  // The first retry follows at once, the later ones after a pause.
  if (attempt > 1) plat::SleepMs(pauseMs);
}

// Names "<stem>.<ext>" and "<stem>.<ext>.1" up to this many in all.
constexpr int kSetAsideNames = 1000;

}  // namespace

// Reopening drops any piece left over from the previous file, so Next never mixes lines of two
// files.
bool LinePieces::Open(const std::string& path) {
  Close();
  return reader_.Open(path);
}

// Hands out each line in pieces of at most piece_ characters. With piece_ 3, "abcdefg" comes out
// as "abc", "def" and "g", and "abcdef" as "abc" and "def". An empty line still gives one empty
// piece; the result is false only when no rest is pending and the reader has no line left.
bool LinePieces::Next(std::string& line) {
  if (!haveRest_) {
    if (!reader_.ReadLine(rest_)) return false;
    haveRest_ = true;
  }
  if (rest_.size() <= piece_) {
    line = std::move(rest_);
    rest_.clear();
    haveRest_ = false;
    return true;
  }
  line = rest_.substr(0, piece_);
  rest_.erase(0, piece_);
  return true;
}

void LinePieces::Close() {
  reader_.Close();
  rest_.clear();
  haveRest_ = false;
}

char* StripCrLf(char* text) { return STRSTRIPCRLF(text); }
char* StripLeading(char* text) { return STRSTRIPLEFT(text); }
char* StripTrailing(char* text) { return STRSTRIPRIGHT(text); }

// Removes every trailing CR and LF, not only one pair: "ab\r\n\r" becomes "ab", and a text of
// nothing but line ends becomes empty.
std::string& StripCrLf(std::string& text) {
  const size_t end = text.find_last_not_of("\r\n");
  text.resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

// Only blanks and tabs count here; a text made of nothing else becomes empty.
std::string& StripLeading(std::string& text) {
  const size_t start = text.find_first_not_of(" \t");
  text.erase(0, start == std::string::npos ? text.size() : start);
  return text;
}

std::string& StripTrailing(std::string& text) {
  const size_t end = text.find_last_not_of(" \t");
  text.resize(end == std::string::npos ? 0 : end + 1);
  return text;
}

char* PathNormalize(char* path) {
  if (!path) return nullptr;
  STRCONVERTCHAR(path, '/', '\\');
  size_t len = std::strlen(path);
  while (len > 0 && path[len - 1] == '\\') path[--len] = '\0';
  return path;
}

// Turns every slash into a backslash and drops trailing backslashes: "a/b/" gives "a\b", and "/"
// gives "".
std::string PathNormalize(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '/') c = '\\';
  while (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

// Tries each start position in turn and compares ASCII letters without regard to case. The p[k]
// test stops a comparison at the end of the text, so it never reads past the terminator. An empty
// pattern matches at once and returns text; "HeLLo" with "ll" returns a pointer to index 2.
const char* TextFindNoCase(const char* text, const char* pattern) {
  if (!text || !pattern) return nullptr;
  const size_t m = std::strlen(pattern);
  for (const char* p = text;; ++p) {
    size_t k = 0;
    while (k < m && p[k] && plat::AsciiLower(p[k]) == plat::AsciiLower(pattern[k]))
      ++k;
    if (k == m) return p;
    if (!*p) return nullptr;
  }
}

const char* TextSearch(const char* text, const char* pattern, bool noCase) {
  return noCase ? STRSEARCHNOCASE(text, pattern) : STRSEARCH(text, pattern);
}

// Every byte starts with a skip of the full length, and each byte of the pattern gets its distance
// from the last position, a later occurrence overriding an earlier one. For "abc" the skips are a
// 2, b 1, c 0 and 3 for all other bytes; only the pattern's last byte gets 0.
BmhPattern::BmhPattern(std::string_view pattern) : pattern_(pattern) {
  const auto len = static_cast<uint32_t>(pattern_.size());
  for (uint32_t& s : skip_) s = len;
  for (uint32_t i = 0; i < len; ++i) skip_[static_cast<unsigned char>(pattern_[i])] = len - 1 - i;
}

// Keeps i on the text byte under the pattern's last position and jumps by that byte's skip until
// it reaches a byte with skip 0, then compares the whole window. Finding "abc" in "xxabc": i=2
// sees a and jumps to 4, sees c, compares from 2 and returns text+2. An empty pattern, a null text
// or a pattern longer than n finds nothing.
const char* BmhPattern::Find(const char* text, size_t n) const {
  const size_t len = pattern_.size();
  if (!text || len == 0 || len > n) return nullptr;
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  size_t i = len - 1;
  while (i < n) {
    while (i < n && skip_[t[i]] != 0) i += skip_[t[i]];
    if (i >= n) return nullptr;
    const size_t start = i + 1 - len;
    if (std::memcmp(text + start, pattern_.data(), len) == 0) return text + start;
    // After a mismatch the window moves on by one byte only.
    ++i;
  }
  return nullptr;
}

// Operation 1 takes an exclusive lock and 3 a shared one, waiting up to timeoutMs; 2 and 4 both
// unlock. Any other value gives -1 without touching the file.
int FileLockRange(int fd, int operation, uint64_t offset, uint64_t length, uint32_t timeoutMs) {
  switch (operation) {
    case 1: return static_cast<int>(plat::LockRange(fd, offset, length, plat::LockKind::Exclusive, timeoutMs));
    case 3: return static_cast<int>(plat::LockRange(fd, offset, length, plat::LockKind::Shared, timeoutMs));
    case 2:
    case 4: return static_cast<int>(plat::UnlockRange(fd, offset, length));
    default: return -1;
  }
}

int FileLockAtEnd(int fd, int operation, uint64_t length) {
  if (operation != 1 && operation != 2) return -1;
  // The range begins at the current file position, so the caller must seek first. Only operations
  // 1 and 2 are allowed here, with a fixed 10000 ms wait for the lock.
  const off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return static_cast<int>(plat::ErrnoToApiRet(errno));
  return FileLockRange(fd, operation, static_cast<uint64_t>(pos), length, 10000);
}

int FileLockAtEnd(std::FILE* stream, int operation, uint64_t length) {
  if (operation != 1 && operation != 2) return -1;
  // A null stream gives the platform's invalid-handle code.
  if (!stream) return static_cast<int>(plat::kInvalidHandle);
  const off_t pos = ftello(stream);
  if (pos < 0) return static_cast<int>(plat::ErrnoToApiRet(errno));
  return FileLockRange(fileno(stream), operation, static_cast<uint64_t>(pos), length, 10000);
}

int FileRename(const std::string& oldPath, const std::string& newPath, uint32_t retryPauseMs) {
  for (int attempt = 1;; ++attempt) {
    const int err = plat::RenameNoReplace(oldPath, newPath);
    if (err == 0) return 0;
    // Only a source that is gone means there is nothing left to do; a
    // missing target directory leaves the file where it was.
    if (err == ENOENT && LookFor(oldPath).found == Found::Missing) return 0;
    // Every error other than a busy one is logged with its number and ends the attempts at once.
    if (!IsBusy(err)) {
      LogWrite("Couldn't rename %s to %s -- RetCode = %u", oldPath.c_str(), newPath.c_str(),
               static_cast<unsigned>(err));
      return -1;
    }
    // After kFileOpAttempts busy failures the rename gives up with a different log line.
    if (attempt >= kFileOpAttempts) {
      LogWrite("Failed to rename \"%s\" to \"%s\"", oldPath.c_str(), newPath.c_str());
      return -1;
    }
    PauseBeforeRetry(attempt, retryPauseMs);
  }
}

namespace {

// The entry of the folder whose name equals `name` without regard to case
// (of several, the first in byte order, as the resolver picks it).
Look MatchInFolder(const std::string& folder, const std::string& name) {
  // An empty folder means the current directory.
  DIR* d = opendir(folder.empty() ? "." : folder.c_str());
  if (!d) {
    const int err = errno;
    // Not a folder, or gone since it was found: nothing can be in it.
    if (err == ENOENT || err == ENOTDIR) return {};
    return {Found::Unknown, "", err ? err : EIO};
  }
  std::optional<std::string> best;
  const int err = plat::MatchNoCase(d, name, &best);
  closedir(d);
  // A listing a failed read cut short may miss the very entry.
  if (err != 0) return {Found::Unknown, "", err};
  if (!best) return {};
  // The matched entry is joined to the folder as given, so a folder already resolved keeps its
  // on-disk case.
  return {Found::There, plat::JoinPath(folder, *best), 0};
}

}  // namespace

// Works by recursion on the folder: for "/Data/OUT/a.pkt" with "/data/out/A.PKT" on disk, the
// exact lstat fails and the parent resolves to "/data/out". The exact name fails there too, and
// the folder listing then gives "/data/out/A.PKT". lstat does not follow a final symbolic link, so
// a link counts as there even when its target is gone.
Look LookFor(const std::string& path) {
  const std::string norm = plat::NormalizePath(path);
  // An empty path, or one with an embedded NUL byte, is treated as not there, since the C calls
  // could not see the whole name.
  if (norm.empty() || norm.find('\0') != std::string::npos) return {};
  struct stat st {};
  if (::lstat(norm.c_str(), &st) == 0) return {Found::There, norm, 0};
  // Other errors, such as a denied permission, give Unknown with a nonzero error, EIO when errno
  // is 0.
  if (errno != ENOENT && errno != ENOTDIR) return {Found::Unknown, "", errno ? errno : EIO};
  // Not there as written: its folder (looked for the same way) may hold it
  // under another case.
  std::string dir = norm;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const size_t slash = dir.rfind('/');
  const std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return {};
  // A bare name is looked for in the current folder and stays bare.
  std::string folder;
  if (slash != std::string::npos) {
    // A parent that is missing or unknown decides the result for the whole path; "/x" takes "/" as
    // its parent.
    const Look parent = LookFor(slash == 0 ? "/" : dir.substr(0, slash));
    if (parent.found != Found::There) return parent;
    folder = parent.path;
    // The folder as it is on disk may hold the name as written.
    const std::string exact = plat::JoinPath(folder, name);
    if (::lstat(exact.c_str(), &st) == 0) return {Found::There, exact, 0};
    if (errno != ENOENT && errno != ENOTDIR) return {Found::Unknown, "", errno ? errno : EIO};
  }
  return MatchInFolder(folder, name);
}

// Tries the name as written first, and only on ENOENT or ENOTDIR resolves it case-blind and
// unlinks the on-disk name. A file that is not there in any case counts as deleted and returns 0.
// Busy errors are retried the same way as in FileRename.
int FileDelete(const std::string& path, uint32_t retryPauseMs) {
  const std::string norm = plat::NormalizePath(path);
  for (int attempt = 1;; ++attempt) {
    // The name as written first: no look is needed for it.
    int err = ::unlink(norm.c_str()) == 0 ? 0 : errno;
    if (err == ENOENT || err == ENOTDIR) {
      const Look look = LookFor(norm);
      if (look.found == Found::Missing) return 0;
      if (look.found == Found::Unknown) err = look.error;
      else err = ::unlink(look.path.c_str()) == 0 ? 0 : errno;
      // Gone since it was found: nothing is left to do.
      if (err == ENOENT) return 0;
    }
    if (err == 0) return 0;
    if (!IsBusy(err)) {
      // The log names the path as the caller gave it, not the normalized or resolved one.
      LogWrite("Couldn't unlink %s -- errno = %u", path.c_str(), static_cast<unsigned>(err));
      return -1;
    }
    if (attempt >= kFileOpAttempts) {
      LogWrite("Couldn't unlink \"%s\"; please exterminate", path.c_str());
      return -1;
    }
    PauseBeforeRetry(attempt, retryPauseMs);
  }
}

int FilesDelete(const std::string& pattern) {
  if (pattern.empty()) return -1;
  const std::string norm = plat::NormalizePath(pattern);
  const size_t slash = norm.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : norm.substr(0, slash == 0 ? 1 : slash);
  const std::string mask = slash == std::string::npos ? norm : norm.substr(slash + 1);
  for (const std::string& name : plat::FindFiles(dir, mask))
    FileDelete(dir.empty() ? name : plat::JoinPath(dir, name));
  return 0;
}


// Sets close-on-exec and keeps the other descriptor flags, so the descriptor is closed in programs
// this process starts through exec. The errno of a failed fcntl is logged and returned; success
// gives 0.
int NoInherit(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0) {
    const int err = errno;
    LogWrite("QueryFS Error %i", err);
    return err;
  }
  if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    const int err = errno;
    LogWrite("SetFS Error %i", err);
    return err;
  }
  return 0;
}

// Returns 1 when the path resolves to a non-empty regular file, and 0 otherwise, including when
// nothing matches. With * or ? in the last part, the first name FindFiles returns for that mask is
// checked instead; wildcards in folder parts are not expanded.
int FileHasData(const std::string& path) {
  const std::string norm = plat::NormalizePath(path);
  std::optional<std::string> file;
  const size_t slash = norm.rfind('/');
  const std::string last = slash == std::string::npos ? norm : norm.substr(slash + 1);
  if (last.find_first_of("*?") != std::string::npos) {
    const std::string dir = slash == std::string::npos ? "" : norm.substr(0, slash == 0 ? 1 : slash);
    const auto names = plat::FindFiles(dir, last);
    if (names.empty()) return 0;
    file = plat::ResolveExisting(dir.empty() ? names.front() : plat::JoinPath(dir, names.front()));
  } else {
    file = plat::ResolveExisting(norm);
  }
  struct stat st {};
  return file && ::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? 1 : 0;
}

void FolderNotSyncedLog(const std::string& path, int err) {
  LogWrite("Couldn't sync the folder of \"%s\" (error %d): the file may not be on disk", SafeText(path).c_str(), err);
}

// Replaces the extension of the last component, or appends one when it has none: "in/a.pkt" with
// "bad" gives "in/a.bad", and "x.d/file" gives "x.d/file.bad" because that dot lies in a folder. A
// taken name moves on to ".1", ".2" and so on; when ".999" is taken too, after 1000 names, the
// result is "".
std::string SetAsideName(const std::string& path, std::string_view extension) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string first = (hasExtension ? path.substr(0, dot) : path) + "." + std::string(extension);
  std::string name = first;
  for (int n = 1; plat::ResolveExisting(name); ++n) {
    if (n >= kSetAsideNames) return {};
    name = first + "." + std::to_string(n);
  }
  return name;
}

// Returns the new name, or "" when no free name exists or the rename fails; in both cases the file
// keeps its old name.
std::string SetAside(const std::string& path, std::string_view extension) {
  const std::string target = SetAsideName(path, extension);
  if (target.empty()) {
    LogWrite("No free name to set %s aside as *.%s; it keeps its name", SafeText(path).c_str(),
             SafeText(extension).c_str());
    return {};
  }
  if (FileRename(path, target) != 0) return {};
  return target;
}

// Returns -1 when the extension matches one of the listed ones without regard to case, and 0
// otherwise, including for null. The static_assert keeps the count at 38 when the table is edited.
int OrdinaryExtension(const char* extension) {
  static const char* const kOrdinary[] = {
      "ARC", "ZIP", "FLE", "TIC", "PAK", "PKA", "LZH", "ZOO", "DWC", "PKT", "ARJ", "COM", "EXE",
      "BIN", "SYS", "TXT", "DOC", "LST", "DAT", "DBF", "IDX", "!",   "INI", "CTL", "CFG", "MAP",
      "INF", "HLP", "OVL", "MSG", "OUT", "HUT", "DUT", "NUT", "DB",  "C",   "ASM", "BAK"};
  static_assert(sizeof kOrdinary / sizeof kOrdinary[0] == 38);
  if (!extension) return 0;
  for (const char* ext : kOrdinary)
    if (plat::SameTextNoCase(ext, extension)) return -1;
  return 0;
}

}  // namespace tosser::run
