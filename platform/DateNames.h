// The English names of the months and week days, three letters each, as
// every date the system writes or reads spells them ("Jan".."Dec", indexed
// by tm_mon; "Sun".."Sat", indexed by tm_wday), whatever the locale.
#pragma once

namespace plat {

inline constexpr int kMonthCount = 12;
inline constexpr const char* const kMonthNames[kMonthCount] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
inline constexpr const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace plat
