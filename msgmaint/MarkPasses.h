// The passes that mark messages in a board's ".Data" in place: purge by
// age, trim to a count, kill junk and untag. The first three then pack the
// board (unless told not to); the keep bit protects a message from them.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "msgbase/MsgHeader.h"
#include "msgmaint/MsgPack.h"

namespace msgmaint {

struct Date {
  int year, month, day;
};

// Days since 1 January 1987 on a calendar of 365-day years (every
// February has 28 days); years before 1987 count nothing.
int32_t CalendarDays(const Date& d);
// The age in days of an import date on `today`; negative for a date after today.
int32_t MessageAgeDays(const Date& importDate, const Date& today);
// The import date of a header (year byte + 1989, month, day).
Date ImportDateOf(const msgbase::MsgHeader& h);
// Today's local date.
Date Today();

// Position of the first case-blind (a to z) occurrence of pattern in text.
std::string_view::size_type SubstringFindNoCase(std::string_view text, std::string_view pattern);

struct JunkCriteria {
  std::string from, to, subject;  // empty = not given
  bool partialSubject = false;    // P
  bool any = false;               // A
  bool Given() const { return !from.empty() || !to.empty() || !subject.empty(); }
};
bool IsJunk(const msgbase::MsgHeader& h, const JunkCriteria& junk);

enum class MarkPass { Purge, Trim, KillJunk, Untag };

struct MarkRequest {
  MarkPass pass = MarkPass::Untag;
  uint32_t days = 0;   // purge
  uint32_t count = 0;  // trim
  JunkCriteria junk;   // kill junk
  bool dontPack = false;
  bool verbose = false;
  Date today{};        // the purge's today (Today() when year is 0)
};

struct MarkReport {
  bool found = false;     // the board's ".Data" existed and was opened
  bool changed = false;   // something was selected (a pack follows unless D)
  uint32_t marked = 0;    // records whose deleted bit was newly set (or tag cleared)
  bool packed = false;
  // A header could not be locked, read or written back, or the marks not
  // flushed: the board is not packed (the next run marks it again).
  bool failed = false;
  PackReport pack;
};

// Runs one pass over "<dir>/<name>.Data"; packs with `pack` options when
// the pass changed the board (not for untag, not with dontPack).
MarkReport MarkPassRun(const std::string& dir, const std::string& name, int32_t board, const MarkRequest& request,
                       const PackOptions& pack, const PackStreams& streams = {});

}  // namespace msgmaint
