// Area list files: "System\File_Areas" and "System\Message_Areas", the BBS's
// definitions of its file and message areas, read by the file base tools,
// the tosser, the message base utility, the personal mail indexer and the
// system editor.
//
// Each line holds a keyword, blanks and a value; a block from AREABEGIN to
// AREAEND defines one area, in file order:
//
//   AREABEGIN
//   NAME     Uploads
//   NUMBER   12
//   DLPATH   D:\Files\Uploads
//   AREAEND
//
// Keywords may be abbreviated to any prefix ("NUM" is NUMBER); the first
// keyword of the program's table that begins with the word wins. Area
// numbers run from 1 to 10240.
//
// Everything here is header-only: the tosser carries it compiled in beside
// the file base tools, each with its own keyword table.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "platform/FileLock.h"
#include "platform/TextFile.h"
#include "platform/UniqueFd.h"

// Keyword codes, the same in every program.
enum AreaKeywordCode : int {
  kAreaKwNone = 0,
  kAreaKwBegin = 1,      // AREABEGIN
  kAreaKwEnd = 2,        // AREAEND
  kAreaKwName = 3,       // NAME
  kAreaKwAge = 4,        // AGE
  kAreaKwRsec1 = 5,      // RSEC1, RSEC2, RFLAGS1, RFLAGS2, WSEC1, WSEC2,
  kAreaKwSflags2 = 16,   // WFLAGS1, WFLAGS2, SSEC1, SSEC2, SFLAGS1, SFLAGS2
  kAreaKwFlags = 17,     // FLAGS
  kAreaKwAddress = 18,   // ADDRESS
  kAreaKwNumber = 19,    // NUMBER
  kAreaKwDesc = 20,      // DESC
  kAreaKwPassword = 21,  // PASSWORD
  kAreaKwForceTo = 22,   // FORCETO
  kAreaKwCostPerK = 23,  // COSTPERK
  kAreaKwUlPath = 24,    // ULPATH
  kAreaKwDlPath = 25,    // DLPATH
  kAreaKwLibPath = 26,   // LIBPATH
  kAreaKwList = 27,      // LIST
  kAreaKwEcho = 28,      // ECHO
  kAreaKwGroup = 29,     // GROUP
  kAreaKwTag = 30,       // TAG
  kAreaKwOrigin = 31,    // ORIGIN
  kAreaKwPath = 32,      // PATH
  kAreaKwTimeBack = 33,  // TIMEBACK
  kAreaKwUsenet = 34,    // USENET
};

// One pair of a program's keyword table. A table begins with an empty
// keyword of code 0 and ends with a pair whose keyword is null. Keywords of
// fewer than eight letters are padded with blanks to eight ("NAME    ").
struct AreaKeyword {
  const char* keyword;
  int code;
};

// A program's table, searched by AreaKeywordLookup.
using AreaKeywordTable = const AreaKeyword*;

// The two lists, relative to the BBS directory.
inline constexpr const char* kFileAreasFile = "System\\File_Areas";
inline constexpr const char* kMessageAreasFile = "System\\Message_Areas";

// The table of the file base builder and the file base utility: codes 1 to
// 26 in code order.
inline constexpr AreaKeyword kFileAreaKeywordTable[] = {
    {"", 0},           {"AREABEGIN", 1}, {"AREAEND ", 2}, {"NAME    ", 3}, {"AGE     ", 4},
    {"RSEC1   ", 5},   {"RSEC2   ", 6},  {"RFLAGS1 ", 7}, {"RFLAGS2 ", 8}, {"WSEC1   ", 9},
    {"WSEC2   ", 10},  {"WFLAGS1 ", 11}, {"WFLAGS2 ", 12}, {"SSEC1   ", 13}, {"SSEC2   ", 14},
    {"SFLAGS1 ", 15},  {"SFLAGS2 ", 16}, {"FLAGS   ", 17}, {"ADDRESS ", 18}, {"NUMBER  ", 19},
    {"DESC    ", 20},  {"PASSWORD", 21}, {"FORCETO ", 22}, {"COSTPERK", 23}, {"ULPATH  ", 24},
    {"DLPATH  ", 25},  {"LIBPATH ", 26}, {nullptr, 0}};

// All 34 keywords in code order (the system editor, the message base utility).
inline constexpr AreaKeyword kAllAreaKeywordTable[] = {
    {"", 0},           {"AREABEGIN", 1}, {"AREAEND ", 2}, {"NAME    ", 3}, {"AGE     ", 4},
    {"RSEC1   ", 5},   {"RSEC2   ", 6},  {"RFLAGS1 ", 7}, {"RFLAGS2 ", 8}, {"WSEC1   ", 9},
    {"WSEC2   ", 10},  {"WFLAGS1 ", 11}, {"WFLAGS2 ", 12}, {"SSEC1   ", 13}, {"SSEC2   ", 14},
    {"SFLAGS1 ", 15},  {"SFLAGS2 ", 16}, {"FLAGS   ", 17}, {"ADDRESS ", 18}, {"NUMBER  ", 19},
    {"DESC    ", 20},  {"PASSWORD", 21}, {"FORCETO ", 22}, {"COSTPERK", 23}, {"ULPATH  ", 24},
    {"DLPATH  ", 25},  {"LIBPATH ", 26}, {"LIST    ", 27}, {"ECHO    ", 28}, {"GROUP   ", 29},
    {"TAG     ", 30},  {"ORIGIN  ", 31}, {"PATH    ", 32}, {"TIMEBACK", 33}, {"USENET  ", 34},
    {nullptr, 0}};

// The code of a word: the first pair from the second on whose keyword
// begins with the word, letters compared without regard to case over the
// word's length. "" -> 0, "NUM" -> NUMBER, "a" -> AREABEGIN, "NAMEX" -> 0
// (a word longer than the keyword would have to match its padding blanks).
inline int AreaKeywordLookup(AreaKeywordTable table, std::string_view word) {
  if (word.empty() || !table || !table[0].keyword) return 0;
  for (const AreaKeyword* k = table + 1; k->keyword; ++k) {
    const std::string_view kw(k->keyword);
    if (word.size() > kw.size()) continue;
    size_t i = 0;
    while (i < word.size() && plat::AsciiUpper(word[i]) == plat::AsciiUpper(kw[i])) ++i;
    if (i == word.size()) return k->code;
  }
  return 0;
}

// One line of an area list, split.
struct AreaLine {
  std::string keyword;  // the line up to its first blank (a tab does not end it)
  std::string value;    // behind the first word and the blanks and tabs after it
  int code = 0;         // the keyword's code; 0 for a blank or unknown line
};

// Splits a line as the loaders see it: the text is cut at a NUL and to
// maxChars characters (the loader's line buffer), then leading blanks and
// tabs and trailing CR, LF, blanks and tabs are removed.
inline AreaLine AreaLineSplit(std::string_view raw, size_t maxChars, const AreaKeyword* table) {
  raw = raw.substr(0, raw.find('\0'));
  raw = raw.substr(0, maxChars);
  const size_t first = raw.find_first_not_of(" \t");
  raw = first == std::string_view::npos ? std::string_view() : raw.substr(first);
  while (!raw.empty() && (raw.back() == '\r' || raw.back() == '\n')) raw.remove_suffix(1);
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
  AreaLine line;
  line.keyword = std::string(raw.substr(0, raw.find(' ')));
  const size_t wordEnd = raw.find_first_of(" \t");
  if (wordEnd != std::string_view::npos) {
    const size_t valueStart = raw.find_first_not_of(" \t", wordEnd);
    if (valueStart != std::string_view::npos) line.value = std::string(raw.substr(valueStart));
  }
  line.code = AreaKeywordLookup(table, line.keyword);
  return line;
}

// Reads area list lines from a text file through the platform's line
// reader (CR LF or LF, ending at ^Z, a byte-order mark passed over). A
// line longer than the loader's buffer is cut: the rest of it is dropped,
// never read as a line of its own, so a long DESC can not smuggle in a
// keyword. A read that fails ends the lines too, but Failed()
// tells it from the end of the file.
class AreaLineReader {
 public:
  AreaLineReader(size_t maxChars, const AreaKeyword* table) : maxChars_(maxChars), table_(table) {}
  // Opens the file, resolved case-blind ("System\File_Areas" works). False
  // (Error() set) when it cannot be opened.
  [[nodiscard]] bool Open(const std::string& path) {
    Close();
    if (in_.Open(path)) return true;
    openError_ = errno;
    return false;
  }
  bool Next(AreaLine& line) {
    if (!in_.ReadLine(raw_)) return false;
    line = AreaLineSplit(raw_, maxChars_, table_);
    return true;
  }
  // A read failed: the lines given so far are not the whole list.
  bool Failed() const { return in_.Failed(); }
  // The errno of the failed open or read.
  int Error() const { return openError_ != 0 ? openError_ : in_.Error(); }
  void Close() {
    in_.Close();
    openError_ = 0;
  }

 private:
  plat::LineReader in_;
  int openError_ = 0;
  std::string raw_;
  size_t maxChars_;
  const AreaKeyword* table_;
};

// A signed decimal value as atol reads it into 32 bits: leading white space,
// a sign, digits up to the first other character; 0 without digits. Values
// beyond 32 bits stay at the largest (or smallest) one.
inline int32_t AreaNumber(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || (value[i] >= '\t' && value[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  int64_t v = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) v = std::min<int64_t>(v * 10 + (value[i] - '0'), int64_t{1} << 32);
  if (negative) v = -v;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

inline constexpr int32_t kAreaNumberMax = 10240;

// One file area of the file base builder, the file base utility and the
// tosser (TIC areas).
struct FileAreaRecord {
  std::string name;          // NAME
  std::string description;   // DESC
  int32_t age = 0;           // AGE: minimum age
  int32_t readSecurity1 = 0, readSecurity2 = 0, readFlags1 = 0, readFlags2 = 0;      // RSEC1 .. RFLAGS2
  int32_t writeSecurity1 = 0, writeSecurity2 = 0, writeFlags1 = 0, writeFlags2 = 0;  // WSEC1 .. WFLAGS2
  int32_t sysopSecurity1 = 0, sysopSecurity2 = 0, sysopFlags1 = 0, sysopFlags2 = 0;  // SSEC1 .. SFLAGS2
  int32_t flags = 0;         // FLAGS (kFileAreaFree ...)
  int32_t costPerK = 0;      // COSTPERK
  int32_t number = 0;        // NUMBER, 1 to 10240
  std::string uploadPath;    // ULPATH, at most 128 characters
  std::string downloadPath;  // DLPATH, at most 128 characters
  std::string password;      // PASSWORD, at most 35 characters
};

// FLAGS bits of file areas.
enum FileAreaFlags : int32_t {
  kFileAreaFree = 0x01,
  kFileAreaBytesFree = 0x08,
  kFileAreaNotListable = 0x80,
  kFileAreaNotDownloadable = 0x100,
  kFileAreaCopyBeforeDownload = 0x1000,
};

inline constexpr size_t kAreaPathMax = 128;
inline constexpr size_t kAreaPasswordMax = 35;

// The security and flag value a code from RSEC1 (5) to SFLAGS2 (16) sets.
template <typename Record>
int32_t& AreaSecurityField(Record& r, int code) {
  int32_t* const fields[] = {&r.readSecurity1,  &r.readSecurity2,  &r.readFlags1,     &r.readFlags2,
                             &r.writeSecurity1, &r.writeSecurity2, &r.writeFlags1,    &r.writeFlags2,
                             &r.sysopSecurity1, &r.sysopSecurity2, &r.sysopFlags1,    &r.sysopFlags2};
  return *fields[code - kAreaKwRsec1];
}

// How a file-area loader reports, and how long its lines may be.
struct FileAreaLoadOptions {
  // Line buffer: 99 characters for the file base tools, 255 for the tosser.
  size_t maxLineChars = 99;
  const AreaKeyword* table = kFileAreaKeywordTable;
  // Receives the complaints ("Invalid filearea Uploads", "Not enough memory
  // to load all file areas"); unset, they are printed on standard output.
  std::function<void(const std::string&)> report;
  // Called when the copy of an area's password cannot be made, before the
  // area is dropped; unset, the file base tools' two lines are printed.
  std::function<void(const std::string& areaName)> passwordLost;
  // Pause before giving up when memory runs out.
  uint32_t outOfMemoryPauseMs = 1000;
  // Told of each block that another AREABEGIN (atEnd false) or the end of
  // the list (atEnd true) cut short before its AREAEND: the area's name and
  // the line its block began on. The block is dropped either way; a caller
  // that must not lose an area in silence refuses the list.
  std::function<void(const std::string& areaName, size_t line, bool atEnd)> cutShort;
};

// Loads a file area list into `areas` (appended, in file order). Returns 0,
// or -1 when the file cannot be opened or read whole (reported with the
// error) or memory runs out (the areas read until then stay). A block with a NUMBER outside 1 to 10240 is reported
// ("Invalid filearea <name>") and skipped up to the next AREABEGIN; a block
// without NUMBER is kept with number 0; a block without AREAEND is dropped.
inline int FileAreaListLoad(const std::string& path, std::vector<FileAreaRecord>& areas,
                            const FileAreaLoadOptions& options = {}) {
  auto report = [&](const std::string& text) {
    if (options.report)
      options.report(text);
    else
      std::printf("%s\n", text.c_str());
  };
  auto passwordLost = [&](const std::string& name) {
    if (options.passwordLost)
      options.passwordLost(name);
    else
      std::printf("Allocation for password, msgarea %s, failed.\nRemoving area from memory for security.\n",
                  name.c_str());
  };
  AreaLineReader in(options.maxLineChars, options.table);
  if (!in.Open(path)) return -1;
  std::optional<FileAreaRecord> current;
  bool skipping = false;
  AreaLine line;
  size_t lineNo = 0, blockLine = 0;
  try {
    while (in.Next(line)) {
      ++lineNo;
      if (skipping && line.code != kAreaKwBegin) continue;
      switch (line.code) {
        case kAreaKwBegin:
          if (current && options.cutShort) options.cutShort(current->name, blockLine, false);
          blockLine = lineNo;
          current.emplace();
          skipping = false;
          break;
        case kAreaKwEnd:
          if (current) areas.push_back(std::move(*current));
          current.reset();
          break;
        default:
          if (!current) break;
          if (line.code == kAreaKwName) {
            current->name = line.value;
          } else if (line.code == kAreaKwDesc) {
            current->description = line.value;
          } else if (line.code == kAreaKwUlPath) {
            current->uploadPath = line.value.substr(0, kAreaPathMax);
          } else if (line.code == kAreaKwDlPath) {
            current->downloadPath = line.value.substr(0, kAreaPathMax);
          } else if (line.code == kAreaKwPassword) {
            try {
              current->password = line.value.substr(0, kAreaPasswordMax);
            } catch (const std::bad_alloc&) {
              passwordLost(current->name);
              report("Invalid filearea " + current->name);
              current.reset();
              skipping = true;
            }
          } else if (line.code == kAreaKwAge) {
            current->age = AreaNumber(line.value);
          } else if (line.code == kAreaKwCostPerK) {
            current->costPerK = AreaNumber(line.value);
          } else if (line.code >= kAreaKwRsec1 && line.code <= kAreaKwSflags2) {
            AreaSecurityField(*current, line.code) = AreaNumber(line.value);
          } else if (line.code == kAreaKwFlags) {
            current->flags = AreaNumber(line.value);
          } else if (line.code == kAreaKwNumber) {
            current->number = AreaNumber(line.value);
            if (current->number < 1 || current->number > kAreaNumberMax) {
              report("Invalid filearea " + current->name);
              current.reset();
              skipping = true;
            }
          }
          // ADDRESS, FORCETO, LIBPATH and the message-area keywords belong
          // to no field of a file area.
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    report("Not enough memory to load all file areas");
    plat::SleepMs(options.outOfMemoryPauseMs);
    in.Close();
    return -1;
  }
  if (in.Failed()) {
    report("Error " + std::to_string(in.Error()) + " reading the area list '" + path + "'");
    return -1;
  }
  if (current && options.cutShort) options.cutShort(current->name, blockLine, true);
  in.Close();
  return 0;
}
