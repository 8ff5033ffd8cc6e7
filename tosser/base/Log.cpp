#include "tosser/base/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/DateNames.h"
#include "platform/UniqueFd.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "tosser/base/Version.h"

namespace tosser::run {

namespace {

std::mutex gLogLock;
plat::UniqueFd gLog;  // appended to with one write per line
std::string gLogPath;
bool gLogCreated = false;  // this process created the file
bool gBannerWritten = false;
std::atomic<int> gVerbose{0};
std::atomic<bool> gDebug{false};
std::atomic<bool> gEchoText{true};
int gBatchDepth = 0;  // LogBatch scopes alive
std::string gBatch;   // their lines, not written yet

// Lines of a batch go out together once it holds this much.
constexpr size_t kBatchFlushBytes = 64 * 1024;

// Writes the batch's lines in one write; the caller holds gLogLock.
void BatchFlushLocked() {
  // A log that cannot be written has nobody left to tell: the lines go.
  if (!gBatch.empty() && gLog) (void)plat::WriteAllFile(gLog.get(), gBatch.data(), gBatch.size());
  gBatch.clear();
}

constexpr size_t kFormatBuffer = 2048;

std::string FormatV(const char* fmt, va_list ap) {
  char buf[kFormatBuffer];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (n < 0) return {};
  return std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// Writes one prefixed line; the caller holds gLogLock and has checked gLog.
int WriteLineLocked(std::string_view text) {
  if (!gBannerWritten) {
    gBannerWritten = true;
    const std::string stars(56, '*');
    WriteLineLocked(stars);
    WriteLineLocked(stars);
    WriteLineLocked("Begin, " + std::string(kProductName) + " v" + std::string(kVersionText));
  }
  // Trailing newlines are the system's own empty lines; anything else below
  // a blank is made visible so that outside text cannot start a new line.
  size_t body = text.size();
  while (body > 0 && (text[body - 1] == '\n' || text[body - 1] == '\r')) --body;
  size_t trailingNewlines = 0;
  for (size_t i = body; i < text.size(); ++i)
    if (text[i] == '\n') ++trailingNewlines;

  std::time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  std::string line = LogPrefix(local);
  line += SafeText(text.substr(0, body));
  line += "\r\n";
  for (size_t i = 0; i < trailingNewlines; ++i) line += "\r\n";
  // One write per line (or per batch of whole lines) on a descriptor opened
  // for appending: lines stay whole even when another process appends to
  // the same file.
  if (gBatchDepth > 0) {
    gBatch += line;
    if (gBatch.size() >= kBatchFlushBytes) BatchFlushLocked();
    return static_cast<int>(line.size());
  }
  return plat::WriteAllFile(gLog.get(), line.data(), line.size()) ? static_cast<int>(line.size()) : 0;
}

}  // namespace

std::string LogPrefix(const struct tm& local) {
  char timeText[32];
  int month = (local.tm_mon >= 0 && local.tm_mon < 12) ? local.tm_mon : 0;
  std::snprintf(timeText, sizeof timeText, "%s %02d %02d:%02d:%02d", plat::kMonthNames[month], local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "* %-15.15s TLMR ", timeText);
  return prefix;
}

std::string SafeText(std::string_view text, bool keepNewlines) {
  std::string out(text);
  for (char& c : out) {
    auto b = static_cast<unsigned char>(c);
    if (b == '\n' && keepNewlines) continue;
    if ((b < 0x20 && b != '\t') || b == 0x7F) c = '?';
  }
  return out;
}

bool LogOpen(const std::string& path) {
  const std::string wanted = plat::ResolveForCreate(plat::NormalizePath(path));
  plat::UniqueFd fd(plat::OpenFile(wanted, O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644));
  const bool created = fd.valid();
  if (!fd && errno == EEXIST) fd.reset(plat::OpenFile(wanted, O_WRONLY | O_APPEND, 0644));
  if (!fd) {
    // Said on standard error, and in the log already open (which stays).
    const int err = errno;
    std::fprintf(stderr, "Couldn't open the log file \"%s\": %s\n", wanted.c_str(), std::strerror(err));
    LogWrite("Couldn't open the log file \"%s\": %s", SafeText(wanted).c_str(), std::strerror(err));
    return false;
  }
  std::lock_guard<std::mutex> g(gLogLock);
  BatchFlushLocked();
  gLog = std::move(fd);
  gLogPath = wanted;
  gLogCreated = created;
  return true;
}

LogBatch::LogBatch() {
  std::lock_guard<std::mutex> g(gLogLock);
  ++gBatchDepth;
}

LogBatch::~LogBatch() {
  std::lock_guard<std::mutex> g(gLogLock);
  if (--gBatchDepth == 0) BatchFlushLocked();
}

void LogClose(bool deleteWhenEmpty) {
  std::lock_guard<std::mutex> g(gLogLock);
  BatchFlushLocked();
  gBannerWritten = false;
  if (!gLog) return;
  struct stat mine {}, named {};
  const bool empty = fstat(gLog.get(), &mine) == 0 && mine.st_size == 0;
  // An empty log is removed only by the process that made it, or by the
  // run that owns the tosser's shared state: a copy that ended at once must
  // not pull the log from under the running tosser.
  if (empty && (deleteWhenEmpty || gLogCreated) && ::stat(gLogPath.c_str(), &named) == 0 &&
      named.st_ino == mine.st_ino && named.st_dev == mine.st_dev && named.st_size == 0)
    ::unlink(gLogPath.c_str());
  gLog.reset();
}

bool LogIsOpen() {
  std::lock_guard<std::mutex> g(gLogLock);
  return gLog.valid();
}

void LogSetVerbose(int level) { gVerbose = level; }
int LogVerboseLevel() { return gVerbose; }
void LogSetDebug(bool on) { gDebug = on; }
void LogSetEchoText(bool on) { gEchoText = on; }

int LogWrite(const char* fmt, ...) {
  std::lock_guard<std::mutex> g(gLogLock);
  if (!gLog) return 0;
  va_list ap;
  va_start(ap, fmt);
  std::string text = FormatV(fmt, ap);
  va_end(ap);
  return WriteLineLocked(text);
}

void LogText(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = FormatV(fmt, ap);
  va_end(ap);
  if (gEchoText.load()) {
    std::fputs(SafeText(text, true).c_str(), stdout);
  }
  std::string oneLine;
  oneLine.reserve(text.size());
  for (char c : text)
    if (c != '\n') oneLine += c;
  if (oneLine.empty()) return;
  LogWrite("%s", oneLine.c_str());
}

void LogVerbose(int level, const char* fmt, ...) {
  if (level > gVerbose) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = FormatV(fmt, ap);
  va_end(ap);
  if (text.empty()) return;
  LogWrite("%s", text.c_str());
}

}  // namespace tosser::run
