/*
 * Implements HOB's string and DOS-style file helpers on POSIX calls. The string helpers work in
 * place on NUL-terminated buffers and return the buffer or a pointer into it; a blank is only a
 * space or a tab, and a letter is only an ASCII letter. DOSREADLINE reads a chunk, lets
 * StoredLineEnd find where the line stops, then seeks the handle back so the next call starts on
 * the following line. The path helpers turn errno values into API return codes through plat.
 * DOSFATNAME applies the 8.3 rewrite only where statfs reports FAT, and DOSUNIQUENAME probes
 * numbered names with DOSPATHEXISTS.
 */
#include "filebase/Hob.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "filebase/HobDetail.h"
#include "filebase/StoredLine.h"
#include "platform/Errors.h"
#include "platform/Path.h"
#include "platform/TextCase.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

unsigned char Lower(unsigned char c) { return static_cast<unsigned char>(plat::AsciiLower(static_cast<char>(c))); }
unsigned char Upper(unsigned char c) { return static_cast<unsigned char>(plat::AsciiUpper(static_cast<char>(c))); }
bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The NUL check is needed because strchr finds the set's own terminator; without it the end of the
// text would count as a member and the strip loops would run past it.
bool InSet(const char* set, char c) { return c != '\0' && std::strchr(set, c) != nullptr; }

// Sunday search: the shift for the byte just behind the window is the
// pattern length + 1 for bytes not in the pattern, else the distance from
// the byte's last occurrence to the end of the pattern.
char* SundaySearch(const char* text, const char* pattern, bool noCase) {
  if (!text || !pattern) return nullptr;
  const size_t m = std::strlen(pattern);
  // An empty pattern matches at the start of the text.
  if (m == 0) return const_cast<char*>(text);
  const size_t n = std::strlen(text);
  if (m > n) return nullptr;
  size_t shift[256];
  for (size_t& s : shift) s = m + 1;
  for (size_t i = 0; i < m; ++i) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    // Later occurrences overwrite earlier ones, so the last one sets the shift: for "abca" the
    // shifts are 'a' 1, 'b' 3, 'c' 2, and 5 for any other byte.
    shift[c] = m - i;
    // With noCase both cases of a pattern byte share its shift, so a text byte of either case
    // lines the window up.
    if (noCase) {
      shift[Lower(c)] = m - i;
      shift[Upper(c)] = m - i;
    }
  }
  const auto* t = reinterpret_cast<const unsigned char*>(text);
  const auto* p = reinterpret_cast<const unsigned char*>(pattern);
  auto eq = [noCase](unsigned char a, unsigned char b) { return noCase ? Lower(a) == Lower(b) : a == b; };
  for (size_t pos = 0; pos + m <= n;) {
    if (eq(t[pos], p[0])) {
      size_t k = 1;
      while (k < m && eq(t[pos + k], p[k])) ++k;
      if (k == m) return const_cast<char*>(text + pos);
    }
    // t[pos + m] is at most the terminating NUL, never beyond it.
    pos += shift[t[pos + m]];
  }
  return nullptr;
}

bool IsFat(const char* path) {
  struct statfs fs {};
  // A failing statfs counts as not FAT.
  return statfs(path, &fs) == 0 && fs.f_type == MSDOS_SUPER_MAGIC;
}

// Is the file system holding the path (its deepest existing part) FAT?
bool OnFat(std::string path) {
  while (!path.empty()) {
    // Walks up one component at a time until a part resolves, so a path whose tail does not exist
    // yet is judged by the directory that would hold it.
    if (const auto resolved = plat::ResolveExisting(path)) return IsFat(resolved->c_str());
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) break;
    // A path cut down to its leading slash checks the root; one with no slash left falls back to
    // the current directory.
    if (slash == 0) return IsFat("/");
    path.resize(slash);
  }
  return IsFat(".");
}

// One path component in 8.3 form (see FatNameRewrite).
std::string FatComponent(const std::string& comp) {
  // "." and ".." pass unchanged so relative paths keep their meaning.
  if (comp.empty() || comp == "." || comp == "..") return comp;
  std::string flat = comp;
  const size_t lastDot = comp.rfind('.');
  for (char& c : flat)
    if (c == '.') c = '_';
  // Without a dot, the last underscore marks the extension, but only in names longer than eight:
  // "long_file_name" has its marker at 9, giving "long_fil" plus "nam".
  const size_t marker = lastDot != std::string::npos ? lastDot : flat.rfind('_');
  const bool needsExtension = lastDot != std::string::npos || flat.size() > 8;
  // No marker, or a short name without a dot: the name is only cut to eight characters, so
  // "averylongname" becomes "averylon".
  if (marker == std::string::npos || !needsExtension) return flat.substr(0, 8);
  std::string out = flat.substr(0, std::min<size_t>(marker, 8));
  const std::string ext = flat.substr(marker + 1, 3);
  // A marker at the very end leaves no extension and no dot: "name." becomes "name".
  if (!ext.empty()) out += '.' + ext;
  return out;
}

}  // namespace

namespace hob {

void FatNameRewrite(char* path) {
  if (!path) return;
  std::string in(path);
  std::string out;
  size_t start = 0;
  // A drive prefix keeps its colon.
  if (in.size() >= 2 && in[1] == ':' && IsLetter(static_cast<unsigned char>(in[0]))) {
    out = in.substr(0, 2);
    start = 2;
  }
  const size_t prefix = out.size();
  // The <= also rewrites the part after the last separator; each separator is copied as it stood,
  // slash or backslash.
  while (start <= in.size()) {
    size_t sep = in.find_first_of("/\\", start);
    if (sep == std::string::npos) sep = in.size();
    out += FatComponent(in.substr(start, sep - start));
    if (sep < in.size()) out += in[sep];
    start = sep + 1;
  }
  // Characters a FAT name cannot hold become underscores, counting from behind the drive prefix.
  for (size_t i = prefix; i < out.size(); ++i)
    if (std::strchr(":;,=+\"[]<>| \t", out[i]) && out[i] != '\0') out[i] = '_';
  // 8.3 names are never longer than the names they came from.
  std::memcpy(path, out.c_str(), out.size() + 1);
}

}  // namespace hob

uint32_t DOSREADLINE(int handle, char* buffer, uint32_t size, uint32_t* count) {
  // count is cleared first so that every failure reports zero bytes; a size below 2 leaves no room
  // for one byte and the NUL.
  if (count) *count = 0;
  if (!buffer || !count || size < 2) {
    if (buffer && size > 0) buffer[0] = '\0';
    return plat::kInvalidParameter;
  }
  buffer[0] = '\0';
  // The start offset is kept because the read may take in more than one line; the handle is set
  // back to start plus the bytes the line used.
  const off_t start = lseek(handle, 0, SEEK_CUR);
  if (start < 0) return plat::ErrnoToApiRet(errno);
  ssize_t got;
  // At most size - 1 bytes are read so that the NUL always fits; an interrupted read is retried.
  do got = read(handle, buffer, size - 1);
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    buffer[0] = '\0';
    return plat::ErrnoToApiRet(errno);
  }
  // End of file returns 0 with count 0 and an empty buffer.
  if (got == 0) return 0;
  const size_t n = static_cast<size_t>(got);
  buffer[n] = '\0';
  size_t i = 0;
  bool crLast = false;
  // StoredLineEnd sets i to where the line's text ends and crLast when a CR was the last byte
  // read; its result, the bytes the line takes up, is where the next call begins.
  size_t consumed = filebase::StoredLineEnd(buffer, n, &i, &crLast);
  if (crLast) {
    // The CR was the last byte read: its LF may be the next one in the
    // file, and must not come back as an empty line of its own.
    char next;
    ssize_t more;
    // pread peeks at the byte after the chunk without moving the file offset.
    do more = pread(handle, &next, 1, start + static_cast<off_t>(n));
    while (more < 0 && errno == EINTR);
    if (more == 1 && next == '\n') ++consumed;
  }
  // Cutting at i drops the line ending from the returned text.
  buffer[i] = '\0';
  if (lseek(handle, start + static_cast<off_t>(consumed), SEEK_SET) < 0) return plat::ErrnoToApiRet(errno);
  *count = static_cast<uint32_t>(consumed);
  return 0;
}

char* STRSKIPWORD(char* text) {
  if (!text) return nullptr;
  while (*text && !IsBlank(*text)) ++text;
  return text;
}

char* STRSKIPBLANKS(char* text) {
  if (!text) return nullptr;
  while (IsBlank(*text)) ++text;
  return text;
}

char* STRSKIPTONEXTWORD(char* text) { return STRSKIPBLANKS(STRSKIPWORD(text)); }

// The rest of the string moves down with its NUL, so the caller's buffer start stays the string
// start.
char* STRSTRIPLEFTCHARS(char* text, const char* set) {
  if (!text || !set) return text;
  size_t skip = 0;
  while (InSet(set, text[skip])) ++skip;
  if (skip) std::memmove(text, text + skip, std::strlen(text + skip) + 1);
  return text;
}

// A string made up only of set bytes becomes empty.
char* STRSTRIPRIGHTCHARS(char* text, const char* set) {
  if (!text || !set) return text;
  size_t len = std::strlen(text);
  while (len > 0 && InSet(set, text[len - 1])) --len;
  text[len] = '\0';
  return text;
}

char* STRSTRIPLEFT(char* text) { return STRSTRIPLEFTCHARS(text, " \t"); }
char* STRSTRIPRIGHT(char* text) { return STRSTRIPRIGHTCHARS(text, " \t"); }
char* STRSTRIPCRLF(char* text) { return STRSTRIPRIGHTCHARS(text, "\n\r"); }
char* STRSTRIPTRAILINGSLASH(char* path) { return STRSTRIPRIGHTCHARS(path, "/\\"); }

// One pass compacts the string; out never overtakes in, so the copy can work in place.
char* STRREMOVECHARS(char* text, const char* set) {
  if (!text || !set) return text;
  char* out = text;
  for (const char* in = text; *in; ++in)
    if (!InSet(set, *in)) *out++ = *in;
  *out = '\0';
  return text;
}

char* STRCONVERTCHAR(char* text, int from, int to) {
  // A from outside 0..255 changes nothing, and 0 never matches because the loop stops at the NUL.
  if (!text || from < 0 || from > 255) return text;
  for (char* p = text; *p; ++p)
    if (static_cast<unsigned char>(*p) == from) *p = static_cast<char>(to);
  return text;
}

// Each run of letters gets an upper-case first letter and lower-case rest, and any non-letter
// starts a new run: "o'neil-SMITH" becomes "O'Neil-Smith".
char* STRCAPNAME(char* text) {
  if (!text) return nullptr;
  bool inRun = false;
  for (char* p = text; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!IsLetter(c)) {
      inRun = false;
      continue;
    }
    *p = static_cast<char>(inRun ? Lower(c) : Upper(c));
    inRun = true;
  }
  return text;
}

char* STRADDTRAILINGBACKSLASH(char* path) {
  if (!path) return nullptr;
  const size_t len = std::strlen(path);
  // An empty path becomes a lone backslash; the buffer must hold one byte more than the string
  // takes now.
  if (len == 0 || (path[len - 1] != '\\' && path[len - 1] != '/')) {
    path[len] = '\\';
    path[len + 1] = '\0';
  }
  return path;
}

// Returns 0 on a match and 1 otherwise, ignoring case. A star matches up to the first later
// occurrence of the next pattern character; for example "*.txt" against "notes.TXT" reaches the
// dot at 5 and then matches "TXT".
int STRWILDCARDCOMP(const char* pattern, const char* name) {
  if (!pattern || !name) return 1;
  auto eq = [](char a, char b) {
    return Lower(static_cast<unsigned char>(a)) == Lower(static_cast<unsigned char>(b));
  };
  const char* p = pattern;
  const char* n = name;
  while (*p) {
    if (*p == '?') {
      if (!*n) return 1;
      ++p;
      ++n;
    } else if (*p == '*') {
      while (*p == '*') ++p;
      if (!*p) return 0;
      // A ? after the stars is handled by the next pass, which takes one name character for it.
      if (*p == '?') continue;
      while (*n && !eq(*n, *p)) ++n;
      if (!*n) return 1;
      ++n;
      ++p;
    } else {
      if (!*n || !eq(*p, *n)) return 1;
      ++p;
      ++n;
    }
  }
  // The pattern is used up, so it is a match only if the name is used up too.
  return *n ? 1 : 0;
}

char* STRFINDFIRSTOF(char* text, const char* set) {
  if (!text) return nullptr;
  // With no set no byte matches, so the result is the terminating NUL.
  if (!set) return text + std::strlen(text);
  while (*text && !InSet(set, *text)) ++text;
  return text;
}

int STRCOUNTCHAR(const char* text, int byte) {
  if (!text) return 0;
  int n = 0;
  for (; *text; ++text)
    if (static_cast<unsigned char>(*text) == byte) ++n;
  return n;
}

char* STRSEARCH(const char* text, const char* pattern) { return SundaySearch(text, pattern, false); }
char* STRSEARCHNOCASE(const char* text, const char* pattern) { return SundaySearch(text, pattern, true); }

uint32_t DOSPATHEXISTS(const char* path) {
  if (!path || !*path) return plat::kFileNotFound;
  // 0 when the path resolves; a name with no slash, or with only a leading one, always gets
  // file-not-found otherwise.
  if (plat::ResolveExisting(path)) return 0;
  // Tell a missing directory on the way from a missing last component.
  std::string norm = plat::NormalizePath(path);
  while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
  const size_t slash = norm.rfind('/');
  if (slash != std::string::npos && slash > 0 && !plat::DirectoryExists(norm.substr(0, slash)))
    return plat::kPathNotFound;
  return plat::kFileNotFound;
}

uint32_t DOSCREATEPATH(const char* path) {
  if (!path || !*path) return plat::kInvalidParameter;
  std::string dir = plat::NormalizePath(path);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto tryCreate = [](const std::string& d) -> int {
    return mkdir(plat::ResolveForCreate(d).c_str(), 0755) == 0 ? 0 : errno;
  };
  // The deepest directory is tried first; only when that fails is the parent created recursively
  // and the directory retried. For "a/b/c" with only "a" there, c fails, b is created, then c. A
  // permission error stops the climb at once.
  int err = tryCreate(dir);
  if (err == 0) return 0;
  if (err == EACCES || err == EPERM) return plat::ErrnoToApiRet(err);
  const size_t slash = dir.rfind('/');
  // An existing directory also comes out here as EEXIST's code, because each level up fails the
  // same way.
  if (slash == std::string::npos || slash == 0) return plat::ErrnoToApiRet(err);
  if (const uint32_t parent = DOSCREATEPATH(dir.substr(0, slash).c_str())) return parent;
  err = tryCreate(dir);
  return err == 0 ? 0 : plat::ErrnoToApiRet(err);
}

int DOSDRIVEFSTYPE(int) {
  struct statfs fs {};
  // The drive argument is not used: the current directory's file system decides, 1 for FAT and 2
  // otherwise or when statfs fails.
  return statfs(".", &fs) == 0 && fs.f_type == MSDOS_SUPER_MAGIC ? 1 : 2;
}

char* DOSFATNAME(char* path) {
  if (!path) return nullptr;
  // Elsewhere than on FAT the name is left exactly as given.
  if (OnFat(plat::NormalizePath(path))) hob::FatNameRewrite(path);
  return path;
}

uint32_t DOSUNIQUENAME(char* path) {
  if (!path) return 0;
  const char* lastSep = std::strrchr(path, '\\');
  const char* lastSlash = std::strrchr(path, '/');
  // The later of the last backslash and the last slash starts the final component, so either
  // separator works.
  const char* base = std::max(lastSep ? lastSep + 1 : path, lastSlash ? lastSlash + 1 : path);
  // The buffer needs room for the four added bytes.
  if (!std::strchr(base, '.')) std::strcat(path, ".001");
  const size_t len = std::strlen(path);
  // Three digits give 1000 names; when every one is taken the search stops
  // instead of going round for ever.
  for (int tries = 0; tries <= 1000; ++tries) {
    // The first name not found ends the search, and its not-found code is the result; 0 means the
    // path is too short or every name tried existed.
    const uint32_t rc = DOSPATHEXISTS(path);
    if (rc != 0) return rc;
    if (len < 3) return 0;
    // The last three characters are a decimal number (a non-digit counts
    // as 0) that goes up by one.
    int value = 0;
    for (size_t i = len - 3; i < len; ++i)
      value = value * 10 + ((path[i] >= '0' && path[i] <= '9') ? path[i] - '0' : 0);
    // 999 wraps to 000, and "report.txt" counts as 0, so when it is taken "report.001" comes next.
    value = (value + 1) % 1000;
    // The number is written back right to left with leading zeros: 41 becomes "041".
    for (size_t i = len; i-- > len - 3;) {
      path[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
  }
  return 0;
}
