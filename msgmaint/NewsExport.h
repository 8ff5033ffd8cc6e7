// The news export: every message of a news area (Squish layout, FLAGS
// 0x2000 and 0x8000) that carries an attribute and has not been scanned is
// written as one article file into "Internet\NNTPOut" for the news poster,
// then marked scanned (0x00010000) in the ".SQD" file.
//
// Article file (little-endian, texts without NUL):
//   u16 0, u32 time of writing (seconds since 1970),
//   u16 + from name (blanks made dots), u16 + subject (blanks trimmed),
//   u16 + news group, u16 + message id, u16 + organization "<Harrowin>",
//   u16 + text (CR made LF; at most 65535 bytes, the rest is cut).
//
// Article names and message ids carry a number that never repeats: the
// clock in microseconds, raised above the last one used in this run, so that
// a second run never meets the names of the first even when the poster has
// taken them away already.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "msgmaint/IndexAreas.h"

namespace msgmaint {

inline constexpr const char* kNewsOutDir = "Internet\\NNTPOut";
inline constexpr const char* kNewsOrganization = "<Harrowin>";
inline constexpr const char* kNewsIdDomain = "news.vantri.invalid";

// The bytes of one article file.
std::string NewsArticleEncode(uint32_t now, std::string_view from, std::string_view subject,
                              std::string_view newsGroup, std::string_view messageId, std::string_view text);

struct NewsExportState {
  std::string outDir = kNewsOutDir;  // the poster's folder
  uint64_t lastNumber = 0;           // the last article number given out
  uint32_t written = 0;
  std::FILE* out = stdout;
};

// Writes one article (to a hidden name, flushed, renamed into the poster's
// folder, never over another file). 0 written; 1 it could not be written
// (nothing of it is left behind).
int NewsArticleWrite(NewsExportState& state, std::string_view from, std::string_view subject,
                     std::string_view newsGroup, std::string_view text);

// The export over the areas of the list, the Squish files in `messageDir`.
// 0, or -1 when an article or a mark could not be written (the message then
// stays unmarked and goes out on the next run).
int NewsExportSquish(const std::vector<MsgAreaRecord>& areas, const std::string& messageDir, NewsExportState& state);

// The -W pass: the area list, the user base (1 to 3 when it does not open),
// the export. 0, or 4 when something could not be written.
int NewsExportRun(const std::string& messageDir);

}  // namespace msgmaint
