// Dates as the sysop types them (MM/DD/YY) and as the screens show them.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace kandrel {

struct TypedDate {
  int year = 0;  // full year
  int month = 0, day = 0;
};

// A year as typed: four digits as they stand; two digits in the hundred
// years around `currentYear` (the last 50 and the next 49), so "26" typed or
// left unchanged in 2026 is 2026 and "98" is 1998; other values count from
// 1900 as the BBS always stored them.
int FullYear(int typed, int currentYear);

// "%d/%d/%d" (month, day, year), or nothing when the text does not give
// three numbers or names no real day.
std::optional<TypedDate> ParseDate(const std::string& text, int currentYear);

// The running year in local time.
int CurrentYear();

// Local midnight at the start of the day, as the 32-bit time the records
// keep; nothing when it does not fit.
std::optional<uint32_t> LocalMidnight(const TypedDate& date);

// "%D" (MM/DD/YY) of a stored time in local time.
std::string DateMmDdYy(uint32_t time);

}  // namespace kandrel
