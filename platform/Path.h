// Paths and names: the system's paths come with '\' separators, drive
// letters and case-blind names; here they become Linux paths.
#pragma once
#include <dirent.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// '\' becomes '/', a leading drive letter ("C:") is dropped and reported
// through *droppedDrive. "C:\Mail\In" -> "/Mail/In"; "Mail\In" -> "Mail/In".
std::string NormalizePath(std::string_view raw, bool* droppedDrive = nullptr);

// Finds an existing file or directory: each component is tried exactly
// first and, when that misses, by a case-blind match in its directory (the
// first match in name order). Returns the path as it is on disk, or nothing.
std::optional<std::string> ResolveExisting(std::string_view raw);

// The entry of the open folder listing `dir` (read from where it stands to
// its end) whose name equals `name` without regard to case; of several, the
// first in byte order, as the resolver picks it. "." and ".." are never
// entries. 0 with *entry set (or left empty when none matches), or the
// errno of the read that cut the listing short (the entry may be among
// what was not read). A listing read to its end leaves errno as it was.
int MatchNoCase(DIR* dir, std::string_view name, std::optional<std::string>* entry);

// The path to use for creating or replacing a file: the directories are
// resolved as for ResolveExisting (where they exist); the last component is
// the existing entry that matches it case-blind, else the name as written.
std::string ResolveForCreate(std::string_view raw);

// The same two for a normalised name that is known not to be there as
// written (an open of it just failed with ENOENT): no look at the name as
// written first. Nothing when it is not found (and, with `forCreate`, the
// name to create).
std::optional<std::string> ResolveMissing(const std::string& norm, bool forCreate);

// While at least one FolderListingScope is alive, the case-blind look-ups
// above read each folder once into a case-folded listing and answer from
// it, so a look-up costs the same whatever the folder holds. A folder is
// read again when its modification time shows a change that did not come
// through this layer; the creates and renames of this layer (and of
// OpenFile with O_CREAT) are added to the listing as they happen. A
// program that creates many files in big folders (the tosser's run) holds
// one for the stretch of work; short-lived look-ups need none. The
// listings are dropped with the last scope. Any thread.
class FolderListingScope {
 public:
  FolderListingScope();
  ~FolderListingScope();
  FolderListingScope(const FolderListingScope&) = delete;
  FolderListingScope& operator=(const FolderListingScope&) = delete;
};

// Tells the listings that `path` (as on disk) was just created by us.
void FolderListingAdd(const std::string& path);

// Joins a directory and a name with one '/'.
std::string JoinPath(std::string_view dir, std::string_view name);

// True for a single plain file-name component built from outside input: not
// empty, at most 255 bytes, not "." or "..", and no '/', '\\', ':' (which
// would make a drive form), NUL or other control bytes.
bool IsPlainComponent(std::string_view name);

// Case-blind wildcard match of one name ('*' any run, '?' one character).
// A pattern ending in ".*" also matches a name without any '.', as the
// system's own file systems did: "*.*" matches "README", "ECHO.*" "ECHO".
bool WildcardMatch(std::string_view pattern, std::string_view name);

enum class FindKind { Files, Directories, Both };
// Names (not paths) in the directory that match the pattern case-blind,
// regular files only by default (never symlinks), sorted by name. With
// `listError`: 0 when the folder was read to its end, else the errno of
// the open, the listing or the look at a matching entry that failed
// (ENOENT for a folder that is not there); the names are then those read
// so far.
std::vector<std::string> FindFiles(std::string_view dir, std::string_view pattern,
                                   FindKind kind = FindKind::Files, int* listError = nullptr);

// The part of a path behind its last '/' (the whole path without one), and
// the part in front of it ("." for a bare name, "/" for "/x").
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);

// File sizes, each with its own rule; nothing when the file cannot be
// looked at. RegularFileSize: a regular file only, never through a symbolic
// link. PathSize: whatever the path names, links followed. OpenFileSize: an
// open descriptor. None of them resolves names case-blind: callers that need
// it pass ResolveExisting's result.
std::optional<uint64_t> RegularFileSize(const std::string& path);
std::optional<uint64_t> PathSize(const std::string& path);
std::optional<uint64_t> OpenFileSize(int fd);

bool FileExists(std::string_view path);       // resolved case-blind, regular file
bool DirectoryExists(std::string_view path);   // resolved case-blind, directory
// Creates the directory and its parents (mode 0755 unless given). 0 or errno.
[[nodiscard]] int MakeDirectories(std::string_view path, unsigned mode = 0755);

// Flushes the folder that holds `path` to disk: the names created, renamed
// or removed in it since its last flush are then kept by a crash. 0, or the
// errno of the open or the fsync that failed. Never retried: a failed flush
// stays a failure (the kernel may have dropped what it could not write, so
// a second one would succeed without writing it).
[[nodiscard]] int SyncFolderOf(const std::string& path);
// The same for the folder itself ("" is the current folder).
[[nodiscard]] int SyncFolder(const std::string& dir);

// What a call that puts a file in place and then flushes its folder did.
// Each caller tells the three apart (a switch over the outcome):
enum class Placed {
  // The file is in place and its folder flushed to disk.
  Done,
  // Nothing changed: the target is as it was (and, for a move, the source).
  NotDone,
  // The file is in place under the target name, but its folder could not
  // be flushed, so a crash may still undo it. The step is made: the caller
  // neither makes it again nor takes it back as if it had not been made,
  // and reports the failed flush ("may not be on disk").
  NotFlushed,
};

struct [[nodiscard]] PlaceResult {
  Placed outcome = Placed::Done;
  int error = 0;  // the errno of NotDone and NotFlushed; 0 with Done
  bool operator==(const PlaceResult&) const = default;
};

// Renames without ever replacing an existing target: 0 or an errno value
// (EEXIST when the target exists). A rename within a file system is
// rename(2) alone (no flush: the caller flushes with SyncFolderOf when it
// needs the new name on disk). Across file systems it copies to a
// temporary name beside the target, flushes it, renames it into place,
// flushes the target's folder and only then unlinks the source; when the
// folder cannot be flushed, or the source cannot be unlinked, the copy is
// taken away again and the errno returned (the source stays where it was,
// nothing is lost), so this one never returns a negative value.
[[nodiscard]] int RenameNoReplace(const std::string& from, const std::string& to);

// Copies a file through a flushed temporary file beside the target and a
// rename, then flushes the folder. With replace false an existing target is
// an error (NotDone, EEXIST). A target that is the source itself is Done.
PlaceResult CopyFile(const std::string& from, const std::string& to, bool replace);

// Writes data to target + ".New", flushes it to disk, renames it over the
// target and flushes the folder, so a crash leaves either the old or the
// new file. NotDone leaves no ".New" behind.
PlaceResult WriteFileReplacing(const std::string& target, std::string_view data);

// Flushes an already written file (`newPath`) to disk, renames it over
// `target` and flushes the folder. NotDone leaves `newPath` where it is.
PlaceResult CommitReplacement(const std::string& newPath, const std::string& target);

}  // namespace plat
