// The two date forms of a message header's date field, in the local time
// with English names.
#pragma once
#include <ctime>
#include <string>

namespace tosser::ftn {

// "%a %d %b %y %H:%M": "Sat 12 Dec 26 21:03" (the notices, area control's
// queue lines and the area file's edit mark).
std::string DayDate(std::time_t when);
// "%d %b %y  %H:%M:%S": "12 Dec 26  21:03:07" (area control's replies).
std::string FtnDate(std::time_t when);

}  // namespace tosser::ftn
