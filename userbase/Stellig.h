// Stellig: packs "Users" in the current directory into a new file with a new
// name index, drops deleted, invalid and inactive users, and moves the
// last-read entries of every message area with the users they belong to.
#pragma once
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "userbase/UserPack.h"
#include "userbase/UserRecord.h"

namespace userbase {

struct StelligOptions {
  int maxDays = 0;       // /Dxx; 0 = not given
  int maxMonths = 0;     // /Mxx; 0 = not given
  int exemptLevel = 0;   // /Exx; 0 = not given
  bool quiet = false;    // /Q
  bool killBackups = false;  // /K
  bool renumber = false;     // /R
  bool usage = false;        // /?
  // A word of the command line that was refused, and why ("" = none): the
  // run then prints it with the usage and changes nothing.
  std::string error;
  // Tests: told of each step that changes a file once the new files are
  // complete (see PackStepHook); never set from the command line.
  PackStepHook onPackStep = nullptr;
};

// Options are the arguments that begin with '-' or '/'; the letter after the
// prefix is matched case-blind and a value is the decimal number right after
// it ("/d50" -> 50 days). A value must be all digits and in its range (days
// 1 to 99999, months 1 to 9999, level 1 to 2147483647); a value that is
// missing ("/E", "/E 100"), has anything else in it ("/D45O", "/D-5", "/D+5")
// or lies outside the range sets `error`, naming the word. Other arguments
// and unknown letters are ignored.
StelligOptions ParseStelligOptions(int argc, const char* const* argv);

// The packer's calendar: 365 days for every year from 1980 up to the year
// before, the month lengths of a year without leap days before the month,
// and the day of the month. 1980-01-01 -> 1; years before 1980 add nothing.
int32_t PackerDayNumber(int year, int month, int day);
// Days and months from the last call to `now`, both taken as local dates.
int32_t DaysSinceCall(uint32_t lastCall, std::time_t now);
int32_t MonthsSinceCall(uint32_t lastCall, std::time_t now);

// A name or handle that the packer cannot keep: first byte below 'A' (the
// empty text included), a byte below 0x20 before the NUL, or no NUL in the
// 36 bytes. Bytes from 0x80 up count as letters.
bool PackerTextInvalid(const char (&field)[36]);

// Whether the packer removes the record: an invalid name; else kept when
// never-remove is set; removed when deleted; kept when exempt by level;
// else removed when the last call lies more than D days (or, without D,
// more than M months) back.
bool PackerRemoves(const UserRecord& rec, const StelligOptions& opts, std::time_t now);

// Runs the pack with the parsed options at the time `now`, writing to
// `out`. Options with an error print it and the usage and end with 6,
// nothing changed. A pack that a kill interrupted (its journal, UserPack.h) is
// finished first. The run holds the user base lock (UserBaseLock.h) from
// before its first read until the pack is in place. The exit code: 0 after
// a run, -1 after the usage, 1 when the indexes cannot be started, opened
// or made, 2 when "Users" cannot be opened or "Users.New" made (a
// "Users.New" beside a missing "Users" is never deleted), 3 when the new
// files could not be written or put in place (the old "Users" and
// "User.Name.Index" then stay, or the journal stays for the next run to
// finish the swap), 4 when a last-read file could not be renumbered or the
// journal or an unused index lock companion not removed (the next run
// removes it), and also when a message base folder that is there could not
// be listed (then nothing is packed),
// 5 when writers kept the user base busy
// or another packer is at work, 6 for a refused option (nothing done), 7
// when the pack is in place but a folder sync after its renames failed (the
// journal stays, so the next run checks it again). A read of "Users" that
// fails ends the run with 2 (before "Users.New" was begun) or 3, the old
// files in place.
int RunStellig(const StelligOptions& opts, std::FILE* out, std::time_t now);

}  // namespace userbase
