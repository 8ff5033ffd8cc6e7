// Archiver definitions ("Archivers"), recognising the archiver of a bundle
// by its signature, and unpacking a bundle safely.
//
// The tosser never packs or unpacks archives itself. The definition file
// (found like a program: the BBS directory, System, Mailer, APATH, DPATH)
// starts with the number of lines of one definition (22 when empty), then
// holds the definitions one after another; by position:
//   1 name   2 extension   3 signature offset (negative: from the end)
//   4 command   5 extract command   6, 7 commands (empty: none)
//   8-13 commands   14 signature   15, 16 texts   17-21 numbers
//   22 one character
// Lines 1-13 are cut at ';' and stripped; lines 4-14 have their escapes
// expanded (see EscapesExpand). Line 14 is only stripped of its line end, so
// it may hold blanks and ';'. The tosser uses lines 3, 5 and 14 and keeps
// the others for the programs of the BBS that share the file.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tosser/config/Config.h"
#include "tosser/base/ProgramRun.h"

namespace tosser::outbound {

struct ArchiverDef {
  std::string name;
  std::string extension;
  int32_t signatureOffset = 0;
  std::string command;         // line 4
  std::string extractCommand;  // line 5
  std::array<std::string, 2> optionalCommands;  // lines 6, 7 (empty: none)
  std::array<std::string, 6> commands;          // lines 8-13
  std::string signature;       // line 14, up to its first NUL byte
  std::array<std::string, 2> texts;             // lines 15, 16
  std::array<int32_t, 5> numbers{};             // lines 17-21
  char character = '\0';       // line 22
};

// The archiver definitions of one run: the worker reads them once at its
// start and hands them to the stages that unpack bundles; a test makes its
// own.
class Archivers {
 public:
  // Reads "Archivers" into the list (replacing it). 0, or -1 when the file
  // cannot be found or opened, its first line cannot be read, or no
  // complete definition was read (a definition cut off by the end of the
  // file is dropped). The file is looked for as ProgramLocate does from
  // the BBS directory `bbsDir`.
  int Load(const std::string& bbsDir);
  // The definitions, in file order.
  const std::vector<ArchiverDef>& Definitions() const { return defs_; }
  bool Empty() const { return defs_.empty(); }
  // What Identify found: `def`, the first definition in list order whose
  // signature stands in the file at its offset (a signature of at most 79
  // bytes, compared with regard to case; an empty signature fits every
  // file), null when none does (an offset before the start of the file or
  // a short read match nothing; so does a path that is no regular file);
  // or `error`, the errno of an open, a look or a read of the file that
  // failed: then nothing is known of it.
  struct Identification {
    const ArchiverDef* def = nullptr;
    int error = 0;
  };
  [[nodiscard]] Identification Identify(const std::string& path) const;

 private:
  std::vector<ArchiverDef> defs_;
};

// Expands a definition line: "/*" ... "*/" comments (nested) are removed;
// after a backslash 'a' 'b' 'n' 'r' 't' give 7 8 10 13 9, '"' '\'' '\\'
// themselves, "x" one or two hexadecimal digits ("\x" without a digit
// drops the 'x'), one to three decimal digits their decimal value ("\026"
// is 26); a backslash at the end is dropped, before any other character
// both go. The text ends at the first NUL byte it produces.
// "PK\x03\x04" -> 'P' 'K' 3 4.
std::string EscapesExpand(std::string_view text);
// The same in place; null in, null out.
char* EscapesExpandInPlace(char* text);

// The days a bundle's extension starts with, Monday first.
inline constexpr const char* const kBundleDays[7] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

// True for a bundle name as the mailer gives them: a plain file name whose
// extension is a day (kBundleDays, any case) and one more digit or letter
// ("0000fff3.we1").
bool BundleNameIsValid(std::string_view name);

// True for the names a packet may have: "*.PKT" and "*.?UT", any case.
bool PacketFileName(std::string_view name);

// What unpacking a bundle left.
struct BundleUnpackResult {
  // 0 the extractor ran and succeeded; -1 not run (bad name, no command, no
  // folder, no watch on it, the program could not be started) or its folder
  // could not be listed: the bundle stays as it is for the next run; -2 it
  // failed (an exit status but 0, a signal), its packets are larger than
  // the limit, it wrote two members of one name into one file, or the
  // bundle is no archive (the definitions are loaded, none matches it, and
  // there is no UNARCHIVE): nothing of it is to be tossed.
  int result = -1;
  int programResult = 0;           // the extractor's exit status (see ExtractorRun)
  uint64_t limit = 0;              // the unpacked size allowed
  // With result -2: the failure is one that room on the disk cures, not a
  // damaged bundle (the extractor reported a write error or a full disk,
  // was held to less than the bundle may unpack to because of the free
  // space or a file-size limit, or the disk was full when it failed); the
  // bundle is to be tried again by a later run.
  bool wantsSpace = false;
  std::string folder;              // the private folder (inside the inbound directory)
  std::vector<std::string> files;  // the plain regular files in it, full paths, sorted
  std::vector<std::string> refused;  // members that were not taken (paths, links, odd names)
};

// Unpacks the bundle `name` of `inboundDir` into a fresh private folder
// inside that directory: the name is checked against the bundle pattern
// before anything runs; the extract command is the identified archiver's
// (when `archivers` holds definitions), else UNARCHIVE; it runs with the
// folder as its working directory and the bundle as one argument of its
// own. The extractor's files are each held to the unpacked size allowed (64
// times the bundle's size, at least 8 MiB, at most half the free space),
// and so is their sum. A name the extractor writes twice (two members of
// one name, the second unpacked over the first) fails the bundle. Only
// regular files with plain packet names ("*.PKT", "*.?UT") directly in the
// folder are handed back; everything else is refused, logged and removed. With PKTSORTER set the sorter runs in the
// folder afterwards. The caller tosses the files and then removes the
// folder with UnpackFolderRemove (also after a failure).
// Group bundles ("<tag>.<extension>" in GROUPIN) need only be plain names.
enum class BundleNames { Mail, Group };
// `bbsDir` is the BBS directory: a relative inbound counts from it, and the
// extractor and the sorter are looked for from it.
BundleUnpackResult BundleUnpack(const config::TosserConfig& cfg, const std::string& bbsDir, const Archivers& archivers,
                                const std::string& inboundDir, const std::string& name,
                                BundleNames names = BundleNames::Mail);

// Removes an unpack folder and whatever is left in it (links are removed,
// never followed).
void UnpackFolderRemove(const std::string& folder);

}  // namespace tosser::outbound
