// Small routines every part of the tosser uses: in-place trimming, path
// normalising, searches, byte-range locks on message base files, renames and
// deletions that survive a file held open by the BBS or the mailer, the
// names of files set aside, and the purge of old group files.
// The string and file routines of HOB (filebase/Hob.h) are compiled in too.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/TextFile.h"

namespace tosser::run {

// In-place trimming of NUL-terminated texts; each returns the text.
char* StripCrLf(char* text);      // trailing CR and LF in any mix
char* StripLeading(char* text);   // leading blanks and tabs
char* StripTrailing(char* text);  // trailing blanks and tabs
// The same on std::string.
std::string& StripCrLf(std::string& text);
std::string& StripLeading(std::string& text);
std::string& StripTrailing(std::string& text);

// Reads a text file line by line the way a fixed buffer of `piece`
// characters did: a longer line comes back as several pieces, in order
// ("1023 x A, B" with piece 1023 gives the 1023 A's, then "B").
// The configuration files are read with kWholeLine: a line of any length
// comes back whole, so nothing cut from a line is ever read as a word.
inline constexpr size_t kWholeLine = static_cast<size_t>(-1);
class LinePieces {
 public:
  explicit LinePieces(size_t piece) : piece_(piece ? piece : 1) {}
  // Opens the file (resolved case-blind); false when it cannot be opened.
  bool Open(const std::string& path);
  // The next piece, without its line end; false at the end of the file.
  bool Next(std::string& line);
  // True while the line of the last piece has more pieces to come.
  bool MoreOfLine() const { return haveRest_; }
  // Whether a read failed (Next then ended before the end of the file), and
  // its errno.
  bool Failed() const { return reader_.Failed(); }
  int Error() const { return reader_.Error(); }
  void Close();

 private:
  plat::LineReader reader_;
  size_t piece_;
  std::string rest_;  // what is left of a long line
  bool haveRest_ = false;
};

// Every '/' becomes '\', then all trailing '\' go: "Mail/In//" -> "Mail\In".
char* PathNormalize(char* path);
std::string PathNormalize(std::string_view path);

// First position of the pattern in the text, letters compared without
// regard to case; an empty pattern is found at the start. Null when absent.
const char* TextFindNoCase(const char* text, const char* pattern);
// HOB's STRSEARCHNOCASE when noCase is set, else STRSEARCH.
const char* TextSearch(const char* text, const char* pattern, bool noCase);

// Boyer-Moore-Horspool search for kludges: a pattern prepared once and
// searched for by its owner. Find looks for it, with regard to case, inside
// the first n bytes of the text, which need not be NUL-terminated. Null
// when absent, and for an empty pattern.
class BmhPattern {
 public:
  explicit BmhPattern(std::string_view pattern);
  const char* Find(const char* text, size_t n) const;

 private:
  std::string pattern_;
  uint32_t skip_[256] = {};
};

// Byte-range locks on a message base file: operation 1 locks
// [offset, offset + length) exclusively, 2 unlocks it, 3 locks it shared,
// 4 unlocks a shared lock; the lock is waited for up to timeoutMs. Returns 0,
// the platform's code (33 when another holder kept it), or -1 for another
// operation.
int FileLockRange(int fd, int operation, uint64_t offset, uint64_t length, uint32_t timeoutMs);
// FileLockRange(1 or 2) from the current position, waiting up to 10000 ms.
// For a stream the position is the stream's own (buffered data counted).
int FileLockAtEnd(int fd, int operation, uint64_t length);
int FileLockAtEnd(std::FILE* stream, int operation, uint64_t length);

// Pause between the later retries of FileRename and FileDelete.
inline constexpr uint32_t kFileRetryPauseMs = 1000;

// Renames without replacing an existing target, retrying while the file
// is busy (the first retry at once, then one every retryPauseMs, 122
// attempts in all). A source that no longer exists is success (nothing left to do); a
// missing target directory, an existing target or a permission error is
// failure at once. 0, or -1 after a log line.
int FileRename(const std::string& oldPath, const std::string& newPath, uint32_t retryPauseMs = kFileRetryPauseMs);
// Deletes a file with the same retries; a missing file is success. A file
// that could not be looked for (a stat or a folder listing failed) is no
// missing file: that is a failure, logged like a failed unlink. 0 or -1.
int FileDelete(const std::string& path, uint32_t retryPauseMs = kFileRetryPauseMs);

// What a look for an entry (a file, a folder, a link) found, its name
// resolved case-blind as the platform's resolver does: the entry as it is
// on disk; no such entry; or no answer, because a look on the way (a stat,
// a folder listing) failed, which says nothing of whether it is there.
enum class Found { There, Missing, Unknown };
struct Look {
  Found found = Found::Missing;
  std::string path;  // There: the path as it is on disk
  int error = 0;     // Unknown: the errno of the look that failed
};
[[nodiscard]] Look LookFor(const std::string& path);
// Deletes every regular file matching the pattern ("Mailer\Out\*.TMP").
// 0, or -1 for an empty pattern.
int FilesDelete(const std::string& pattern);

// Makes the descriptor not inherited by programs the tosser starts. 0, or
// the errno of the call that failed after a "QueryFS Error" / "SetFS Error"
// log line.
int NoInherit(int fd);

// 1 when a regular file matching the path (wildcards allowed in its last
// component) exists and is not empty, else 0.
int FileHasData(const std::string& path);

// A free name for a file set aside (a packet that is not tossed again):
// the path with its extension replaced, then with ".1" ... ".999" behind
// that while the name is taken ("in/a.PKT", "BAD" -> "in/a.BAD", else
// "in/a.BAD.1" ...). Empty when every one of the 1,000 names is taken.
std::string SetAsideName(const std::string& path, std::string_view extension);

// Logs that the folder of `path` could not be flushed to disk after the
// file was put in place: the step stands (it is not made again), but it may
// not survive a crash.
void FolderNotSyncedLog(const std::string& path, int err);

// Renames the file to SetAsideName without replacing anything; the new
// path. Empty when no name is free or the rename failed: the file then keeps
// its name (and the reason is in the log).
std::string SetAside(const std::string& path, std::string_view extension);

// -1 when the extension (without its '.') is one of the 38 that never name
// a group bundle (ARC, ZIP, PKT, TXT, MSG, ...), compared without regard to
// case; else 0.
int OrdinaryExtension(const char* extension);

}  // namespace tosser::run
