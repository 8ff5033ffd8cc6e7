/*
 * Converts between dates typed as month/day/year and the 32-bit local times the records store, and
 * formats stored times back as MM/DD/YY.
 */
#include "editor/DateText.h"

#include <cstdio>
#include <ctime>

namespace kandrel {

int FullYear(int typed, int currentYear) {
  if (typed >= 1900) return typed;
  if (typed >= 0 && typed < 100) {
    // The typed value is placed in the current century, then moved by a hundred years into the
    // window: in 2026, 98 gives 2098, which is above 2075, so it becomes 1998.
    int year = currentYear / 100 * 100 + typed;
    if (year > currentYear + 49) year -= 100;
    if (year < currentYear - 50) year += 100;
    return year;
  }
  // Values from 100 to 1899 count from 1900, so 126 is 2026.
  return 1900 + typed;
}

std::optional<TypedDate> ParseDate(const std::string& text, int currentYear) {
  int m = 0, d = 0, y = 0;
  if (std::sscanf(text.c_str(), "%d/%d/%d", &m, &d, &y) != 3) return std::nullopt;
  if (m < 1 || m > 12 || d < 1 || d > 31 || y < 0) return std::nullopt;
  return TypedDate{FullYear(y, currentYear), m, d};
}

int CurrentYear() {
  const time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  return t.tm_year + 1900;
}

std::optional<uint32_t> LocalMidnight(const TypedDate& date) {
  tm t{};
  t.tm_year = date.year - 1900;
  t.tm_mon = date.month - 1;
  t.tm_mday = date.day;
  // -1 lets mktime decide daylight saving itself; mktime also rolls an out-of-range day forward,
  // so 2/31 lands in March.
  t.tm_isdst = -1;
  const time_t v = mktime(&t);
  // mktime's error value -1 and times before 1970 both fall under v < 0.
  if (v < 0 || v > static_cast<time_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<uint32_t>(v);
}

std::string DateMmDdYy(uint32_t time) {
  const time_t v = time;
  tm t{};
  localtime_r(&v, &t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d", t.tm_mon + 1, t.tm_mday, t.tm_year % 100);
  return buf;
}

}  // namespace kandrel
