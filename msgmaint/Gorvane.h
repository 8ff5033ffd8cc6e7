// Gorvane: hands one incoming internet mail to the BBS. The mail system's
// pipe delivery starts it per mail with the mail on standard input and the
// recipient as the second argument; it stores the mail without its first
// line (the envelope's "From " line) as "IMail\VN<ms>.<thread>.<recipient>"
// below VANTRI (or the current directory), lines ending CR LF, and posts the
// BBS's event "\SEM32\VantriSMTP.SEM" when the BBS listens.
//
// The file is written under a hidden name, flushed and renamed into place,
// never over another file: the BBS sees whole mails only, and two deliveries
// in the same millisecond get two names. The hidden file (".incoming.*") is
// locked while its delivery runs; each delivery first removes those that
// killed or failed deliveries left (the ones nobody holds).
#pragma once
#include <cstdio>
#include <string>
#include <vector>

namespace gorvane {

// Exit codes: what the mail system reads as the outcome of the delivery.
inline constexpr int kDelivered = 0;
// Fewer than two arguments, a recipient that is no plain file name, or an
// empty mail: refused.
inline constexpr int kRefused = 1;
// The mail could not be stored (no folder, a full disk): the mail system
// keeps it and tries again later (EX_TEMPFAIL).
inline constexpr int kTryLater = 75;

inline constexpr const char* kEventName = "\\SEM32\\VantriSMTP.SEM";

// The whole program over its arguments (without the program name), the mail
// read from `inFd`; the exit code.
int GorvaneRun(const std::vector<std::string>& args, int inFd, std::FILE* out);

}  // namespace gorvane
