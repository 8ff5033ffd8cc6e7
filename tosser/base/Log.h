// The tosser's log file and its line format.
//
// Every line is "* %-15.15s TLMR " (the local time as "Mon dd hh:mm:ss",
// English month names whatever the locale, always 23 characters) followed by
// the text and CR LF. The first line of a process (and the first after
// LogClose) is preceded by a banner of two lines of 56 asterisks and
// "Begin, Tollmoor - [KRN32] Build v3.05.00".
//
// Outside text (names, subjects, tags from packets) is only ever passed as an
// argument, never as the format; control bytes inside a line (CR, LF, ESC ...)
// are written as '?', so nothing can forge a log line. Newlines at the end of
// a text are kept and leave empty lines, as the system's own texts expect.
//
// All calls are serialised by one lock: the start-up threads log while the
// worker builds the dupe cache.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

namespace tosser::run {

#define TOLLMR_PRINTF(fmtIndex, firstArg) __attribute__((format(printf, fmtIndex, firstArg)))

// Opens (or creates) the log file for appending; a log already open is closed
// first. False when the file cannot be opened (no log is written then).
bool LogOpen(const std::string& path);

// Closes the log. A log that holds nothing is removed when this process
// created it, or when deleteWhenEmpty says the run owns the tosser's shared
// state (it held the run mutex). Used once at exit; the next line after it
// starts with the banner again.
void LogClose(bool deleteWhenEmpty);

bool LogIsOpen();

// The VERBOSE and DEBUG settings as the log sees them (DEBUG flushes every line).
void LogSetVerbose(int level);
int LogVerboseLevel();
void LogSetDebug(bool on);

// Whether LogText also prints on standard output (the text-mode build: on,
// the default; the windowed build turns it off).
void LogSetEchoText(bool on);

// One log line; returns 0 and does nothing when no log is open, else the
// number of bytes written.
int LogWrite(const char* fmt, ...) TOLLMR_PRINTF(1, 2);

// A line with every newline removed; written when something is left. The
// text-mode build also prints the text (newlines included) on standard output
// (see LogSetEchoText).
void LogText(const char* fmt, ...) TOLLMR_PRINTF(1, 2);

// While one is alive, log lines (of any thread) are gathered and written
// together when the last one ends (or every 64 KB): for runs of many lines,
// such as a packet's area counts.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;
};

// A line written only when level <= VERBOSE and the text is not empty.
void LogVerbose(int level, const char* fmt, ...) TOLLMR_PRINTF(2, 3);

// The line prefix for a broken-down local time: "* Dec 09 14:03:07 TLMR ".
std::string LogPrefix(const struct tm& local);

// The text with control bytes (other than tab, and LF when keepNewlines)
// replaced by '?', for outside text shown anywhere a line could be forged.
std::string SafeText(std::string_view text, bool keepNewlines = false);

}  // namespace tosser::run
