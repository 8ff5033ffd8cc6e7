/*
 * Formats a time in local time as the text dates of messages. DayDate gives weekday, day, month,
 * two-digit year and hours:minutes; FtnDate gives day, month, two-digit year and the time with
 * seconds, cut to 19 characters.
 */
#include "tosser/ftn/MessageDate.h"

#include <cstdio>

#include "platform/DateNames.h"

namespace tosser::ftn {
namespace {

std::tm Local(std::time_t when) {
  std::tm t{};
  // localtime_r keeps the conversion re-entrant; t starts zeroed and stays so if the conversion
  // fails.
  localtime_r(&when, &t);
  return t;
}

}  // namespace

std::string DayDate(std::time_t when) {
  const std::tm t = Local(when);
  char buf[48];
  // The % 7 and % 12 keep the table indexes in range.
  std::snprintf(buf, sizeof buf, "%s %02d %s %02d %02d:%02d", plat::kDayNames[t.tm_wday % 7], t.tm_mday,
                plat::kMonthNames[t.tm_mon % 12], t.tm_year % 100, t.tm_hour, t.tm_min);
  return buf;
}

std::string FtnDate(std::time_t when) {
  const std::tm t = Local(when);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d %s %02d  %02d:%02d:%02d", t.tm_mday, plat::kMonthNames[t.tm_mon % 12],
                t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec);
  // With a three-letter month name, "dd mmm yy", two blanks and "hh:mm:ss" come to exactly 19
  // characters.
  return std::string(buf).substr(0, 19);
}

}  // namespace tosser::ftn
