/*
 * Loads message area lists in two dialects. Both loaders read the file whole, split it into lines
 * up to a ^Z, and pass the lines to AreaBlocksRead, which turns AREABEGIN…AREAEND blocks into
 * MsgAreaRecord values. Each loader supplies its own keyword table, line length and field
 * callback, and CommonField fills the fields that both dialects treat the same way. A bad_alloc
 * while loading stops the read and keeps the areas gathered so far.
 */
#include "msgmaint/IndexAreas.h"

#include <cstring>
#include <new>
#include <optional>

#include "filebase/AreaList.h"
#include "msgmaint/CheckedRead.h"
#include "platform/Clock.h"

namespace msgmaint {
namespace {

// The personal mail indexer's table: codes 1 to 26 and 28 to 30.
constexpr AreaKeyword kVarnockKeywordTable[] = {
    {"", 0},           {"AREABEGIN", 1}, {"AREAEND ", 2}, {"NAME    ", 3}, {"AGE     ", 4},
    {"RSEC1   ", 5},   {"RSEC2   ", 6},  {"RFLAGS1 ", 7}, {"RFLAGS2 ", 8}, {"WSEC1   ", 9},
    {"WSEC2   ", 10},  {"WFLAGS1 ", 11}, {"WFLAGS2 ", 12}, {"SSEC1   ", 13}, {"SSEC2   ", 14},
    {"SFLAGS1 ", 15},  {"SFLAGS2 ", 16}, {"FLAGS   ", 17}, {"ADDRESS ", 18}, {"NUMBER  ", 19},
    {"DESC    ", 20},  {"PASSWORD", 21}, {"FORCETO ", 22}, {"COSTPERK", 23}, {"ULPATH  ", 24},
    {"DLPATH  ", 25},  {"LIBPATH ", 26}, {"ECHO    ", 28}, {"GROUP   ", 29}, {"TAG     ", 30},
    {nullptr, 0}};

// FORCETO values are cut to this many characters by substr.
constexpr size_t kForceToMax = 35;

// Fields both loaders fill the same way; false for a keyword of no field.
bool CommonField(MsgAreaRecord& a, const AreaLine& line) {
  // AGE, the security and flag fields, FLAGS and FORCETO are filled here. The range test assumes
  // the codes from RSEC1 to SFLAGS2 are consecutive, and AreaSecurityField gives the member that
  // belongs to a code.
  if (line.code == kAreaKwAge) {
    a.age = AreaNumber(line.value);
  } else if (line.code >= kAreaKwRsec1 && line.code <= kAreaKwSflags2) {
    AreaSecurityField(a, line.code) = AreaNumber(line.value);
  } else if (line.code == kAreaKwFlags) {
    a.flags = AreaNumber(line.value);
  } else if (line.code == kAreaKwForceTo) {
    a.forceTo = line.value.substr(0, kForceToMax);
  } else {
    // Both callbacks ignore this result, so a keyword with no field is simply skipped.
    return false;
  }
  return true;
}

// Reads the blocks of an area list into `areas`. `field` fills one keyword
// line into the area (a line after AREAEND still changes the area just
// appended) and returns false to drop the area and ignore every line up to
// the next AREABEGIN.
template <typename Field>
void AreaBlocksRead(const std::vector<std::string>& lines, size_t maxChars, const AreaKeyword* table,
                    std::vector<MsgAreaRecord>& areas, Field field) {
  // `current` is the block being built, and `appended` is set once AREAEND has pushed it, so later
  // lines edit areas.back(). `skipping` discards lines up to the next AREABEGIN.
  std::optional<MsgAreaRecord> current;
  bool appended = false, skipping = false;
  for (const std::string& raw : lines) {
    const AreaLine line = AreaLineSplit(raw, maxChars, table);
    // An AREABEGIN inside a block that has not ended replaces that block, which is lost without
    // being appended.
    if (line.code == kAreaKwBegin) {
      current.emplace();
      appended = skipping = false;
      continue;
    }
    // Lines before the first AREABEGIN and lines of a refused block are ignored.
    if (!current || skipping) continue;
    if (line.code == kAreaKwEnd) {
      // A second AREAEND does not append the block again.
      if (!appended) areas.push_back(*current);
      appended = true;
      continue;
    }
    if (!field(appended ? areas.back() : *current, line)) {
      // A refused field also removes an area already appended, for example a bad NUMBER that
      // follows AREAEND.
      if (appended) areas.pop_back();
      current.reset();
      skipping = true;
    }
  }
}

}  // namespace

std::vector<MsgAreaRecord> IndexAreasLoad(const std::string& file, const std::string& messageDir, int* error) {
  std::vector<MsgAreaRecord> areas;
  std::string bytes;
  const int rc = WholeFileRead(file, bytes);
  if (error) *error = rc;
  if (rc != 0) return areas;
  try {
    // Lines of up to 255 characters, read with the full keyword table.
    AreaBlocksRead(TextLines(bytes, true), 255, kAllAreaKeywordTable, areas, [&](MsgAreaRecord& a, const AreaLine& line) {
      if (line.code == kAreaKwName) {
        a.name = line.value;
        // strchr also matches the terminating NUL, so an embedded NUL byte in a name becomes '_'
        // too.
        for (char& c : a.name)
          if (std::strchr("\\/^*?|", c)) c = '_';
      } else if (line.code == kAreaKwPath) {
        // An empty PATH value falls back to messageDir.
        a.path = line.value.empty() ? messageDir : line.value;
      } else if (line.code == kAreaKwUsenet) {
        a.newsGroup = line.value;
        a.hasNewsGroup = true;
      } else if (line.code == kAreaKwNumber) {
        a.number = AreaNumber(line.value);
      } else {
        // This callback returns true for every line, so this loader never drops a block.
        CommonField(a, line);
      }
      return true;
    });
  } catch (const std::bad_alloc&) {
    // The list holds what was loaded.
  }
  // After a bad_alloc the partial list is returned, and `error` still reads 0.
  return areas;
}

std::vector<MsgAreaRecord> VarnockAreasLoad(const std::string& file, std::FILE* out, int* error) {
  std::vector<MsgAreaRecord> areas;
  std::string bytes;
  const int rc = WholeFileRead(file, bytes);
  if (error) *error = rc;
  if (rc != 0) {
    std::fprintf(out, "Unable to Open \"%s\" (%s)\n", file.c_str(), std::strerror(rc));
    return areas;
  }
  try {
    // Lines of up to 99 characters, read with the indexer's shorter keyword table.
    AreaBlocksRead(TextLines(bytes, true), 99, kVarnockKeywordTable, areas, [&](MsgAreaRecord& a, const AreaLine& line) {
      if (line.code == kAreaKwName) {
        a.name = line.value;
      } else if (line.code == kAreaKwNumber) {
        a.number = AreaNumber(line.value);
        // Only numbers above the maximum are reported; 0 and negative numbers drop the block
        // silently.
        if (a.number > kAreaNumberMax) std::fprintf(out, "Invalid Msg Area #%d\n", static_cast<int>(a.number));
        // Returning false drops the block, and a NUMBER after AREAEND pops the area that was
        // already appended.
        return a.number > 0 && a.number <= kAreaNumberMax;
      } else {
        CommonField(a, line);
      }
      return true;
    });
  } catch (const std::bad_alloc&) {
    // The message has no newline and is followed by a one-second pause; the partial list is still
    // returned.
    std::fprintf(out, "Not enough memory to load all message areas");
    plat::SleepMs(1000);
  }
  return areas;
}

}  // namespace msgmaint
