// The description link pass, shared by the library (which finishes a
// re-link a killed re-indexer left) and the tools (the re-indexer's /D and
// /P): every record's description offset is set to 0, then every live
// header of File.Descriptions that names a record (same name case-blind,
// same area) gives it the offset behind the header; a record named by
// several headers keeps the last. Description loading is switched off.
// Only the ZARN calls are used, so the pass can run again from the start
// at any time and give the same base.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "filebase/Zarn.h"

namespace zarnlink {

// A description header ";NAME AREA": the name and the area. The area is the
// last word, so a name with blanks keeps its description; a header with one
// word names a file of area 0. False for a line that is no header.
//   ";README.TXT 12" -> "README.TXT", 12;  ";My File.zip 3" -> "My File.zip", 3
inline bool ParseHeader(std::string_view line, std::string* name, uint32_t* area) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto trim = [&](std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
  };
  if (line.empty() || line[0] != ';') return false;
  std::string_view rest = trim(line.substr(1));
  const size_t lastBlank = rest.find_last_of(" \t");
  *area = 0;
  if (lastBlank != std::string_view::npos) {
    const std::string_view digits = rest.substr(lastBlank + 1);
    const bool number = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    if (number) {
      uint64_t v = 0;
      for (char c : digits) v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), UINT32_MAX);
      *area = static_cast<uint32_t>(v);
      rest = trim(rest.substr(0, lastBlank));
    }
  }
  *name = std::string(rest);
  return true;
}

struct Counts {
  int files = 0;         // records read (blank ones included)
  int descriptions = 0;  // headers read
  int linked = 0;        // records that got an offset
  bool failed = false;   // a record could not be read or written: the pass stopped there
};

// `progress` (may be null) gets "%d  \r" every 100 items and the
// re-indexer's two lines.
inline Counts LinkAll(FileBaseHandle* h, std::FILE* progress) {
  Counts counts;
  ZARNSETREADDESCFLAG(h, 0);
  if (progress) std::fprintf(progress, "\nNuking prior description offsets\n");
  ZARNRESETFILEPTR(h);
  uint32_t rc;
  while ((rc = ZARNRAWREADFILERECORD(h)) == ZARN_OK) {
    // A record without an offset is written as it is: no need to.
    if (ZARNGETDESCOFFSET(h) != 0) {
      ZARNSETDESCOFFSET(h, 0);
      if (ZARNSETFILERECORD(h) != ZARN_OK) {
        counts.failed = true;
        return counts;
      }
    }
    if (++counts.files % 100 == 0 && progress) std::fprintf(progress, "%d  \r", counts.files);
  }
  // A read that failed is not the end of File.Data.
  if (rc != ZARN_DATA_READ) {
    counts.failed = true;
    return counts;
  }
  if (progress) std::fprintf(progress, "Setting new file description offsets\n");
  ZARNRESETDESCFILEPTR(h);
  char line[ZARN_LINE_SIZE];
  std::string name;
  uint32_t area = 0;
  for (uint32_t behind; (behind = ZARNREADDESCRIPTIONLINE(h, line)) != 0;) {
    if (!ParseHeader(line, &name, &area)) continue;
    if (++counts.descriptions % 100 == 0 && progress) std::fprintf(progress, "%d  \r", counts.descriptions);
    // ZARNFINDEXACT confirms the whole name (case-blind) and the area.
    if (name.empty()) continue;
    if (const uint32_t found = ZARNFINDEXACT(h, name.c_str(), area); found != ZARN_OK) {
      if (found == ZARN_NO_RECORD || found == ZARN_DATA_READ) continue;
      counts.failed = true;
      return counts;
    }
    ZARNSETDESCOFFSET(h, behind);
    if (ZARNSETFILERECORD(h) != ZARN_OK) {
      counts.failed = true;
      return counts;
    }
    ++counts.linked;
  }
  // A 0 with an error behind it is no end of File.Descriptions.
  if (ZARNLASTERROR(h, nullptr) != 0) counts.failed = true;
  if (progress) std::fprintf(progress, "\n");
  return counts;
}

}  // namespace zarnlink
