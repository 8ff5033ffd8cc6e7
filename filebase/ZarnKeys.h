// The index keys of the file base, built in one place for the library, its
// tests and the tools' tests that look into the indexes.
//
//   File.Area.Name.Index   AreaNameKey(7, "readme.txt")  -> "00007README.TXT"
//   File.Area.Dated.Index  DatedKey(7, 2026-05-17)       -> "000071260517"
//   File.Name.Index        NameKey("a_rather_long_file_name.zip") -> "A_RATHER_LONG_FILE_N"
//
// Areas always take five digits, so no key of area 1000 looks like one of
// area 10000 ("01000..." against "10000..."). The date part carries the year
// less 1900 in three digits (080 for 1980, 100 for 2000, 128 for 2028), so
// dates sort in calendar order across 2000 and across the wrap of the
// FileDate year field; the word 0 (never dated) gives "0000000".
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "filebase/FileRecord.h"
#include "platform/TextCase.h"

namespace zarn {

inline constexpr size_t kNameKeyLength = 20;      // name characters in every key
inline constexpr size_t kAreaDigits = 5;
inline constexpr size_t kAreaNameKeyLength = kAreaDigits + kNameKeyLength;
inline constexpr size_t kSearchPrefixMax = 29;    // characters of a name search text

inline std::string AreaPrefix(uint32_t area) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05u", static_cast<unsigned>(area));
  return buf;
}

// The date part of a dated key: year less 1900, month and day.
inline std::string DatePart(int yearSince1900, unsigned month, unsigned day) {
  if (yearSince1900 < 0) yearSince1900 = 0;
  if (yearSince1900 > 999) yearSince1900 = 999;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03d%02u%02u", yearSince1900, month % 100, day % 100);
  return buf;
}

inline std::string AreaNameKey(uint32_t area, std::string_view name) {
  return (AreaPrefix(area) + plat::AsciiUpper(name)).substr(0, kAreaNameKeyLength);
}

inline std::string DatedKey(uint32_t area, uint16_t date) {
  if (date == 0) return AreaPrefix(area) + "0000000";
  return AreaPrefix(area) + DatePart(FileDateYear(date) - 1900, FileDateMonth(date), FileDateDay(date));
}

inline std::string NameKey(std::string_view name) { return plat::AsciiUpper(name.substr(0, kNameKeyLength)); }

// The text a name search starts from: the pattern's part before its first
// '*' or '?', at most 29 characters, upper-cased. "read*.t?t" -> "READ".
inline std::string SearchPrefix(std::string_view pattern) {
  const size_t wild = pattern.find_first_of("*?");
  std::string_view fixed = pattern.substr(0, wild);
  return plat::AsciiUpper(fixed.substr(0, kSearchPrefixMax));
}

}  // namespace zarn
