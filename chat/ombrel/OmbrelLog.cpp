/*
 * Formats each log line with a date stamp and the thread id, then writes it under one lock to the
 * file and to the console copy. A ThreadBudget, made on a connection's thread, sets the calling
 * thread's current budget. Admit then limits that thread's lines and bytes in each one-second
 * window. Lines over the limit are only counted, and one summary line reports them when the next
 * window opens or when the budget ends.
 */
#include "chat/ombrel/OmbrelLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/Clock.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"

namespace ombrel {

namespace {
// The calling thread's current budget. Budgets nest: each one holds the one it replaced and puts
// it back when it is destroyed.
thread_local OmbrelLog::ThreadBudget* tBudget = nullptr;
constexpr uint32_t kBudgetWindowMs = 1000;

void TellSkipped(OmbrelLog& log, uint64_t skipped) {
  log.Write("%llu lines of this connection not logged (over %u lines or %zu bytes a second)",
            static_cast<unsigned long long>(skipped), OmbrelLog::kBudgetLines, OmbrelLog::kBudgetBytes);
}
}  // namespace

OmbrelLog::ThreadBudget::ThreadBudget(OmbrelLog& log) : log_(log), outer_(tBudget) {
  windowStart_ = plat::MsCount();
  tBudget = this;
}

OmbrelLog::ThreadBudget::~ThreadBudget() {
  tBudget = outer_;
  if (skipped_ != 0) TellSkipped(log_, skipped_);
}

bool OmbrelLog::Admit() {
  ThreadBudget* b = tBudget;
  // A thread without a budget, or whose budget belongs to another log, is never limited.
  if (!b || &b->log_ != this) return true;
  const uint32_t now = plat::MsCount();
  // The unsigned subtraction keeps this test right even when the millisecond count wraps around.
  if (now - b->windowStart_ >= kBudgetWindowMs) {
    const uint64_t skipped = std::exchange(b->skipped_, 0);
    b->windowStart_ = now;
    b->lines_ = 0;
    b->bytes_ = 0;
    if (skipped != 0) {
      // The summary counts against the new second, as any line.
      tBudget = nullptr;
      TellSkipped(*this, skipped);
      tBudget = b;
      ++b->lines_;
    }
  }
  // For example, after 64 lines in a window, the 65th is only counted in skipped_ until the window
  // turns over.
  if (b->lines_ >= kBudgetLines || b->bytes_ >= kBudgetBytes) {
    ++b->skipped_;
    return false;
  }
  return true;
}

void OmbrelLog::Charge(size_t bytes) {
  ThreadBudget* b = tBudget;
  if (!b || &b->log_ != this) return;
  ++b->lines_;
  b->bytes_ += bytes;
}

void OmbrelLog::Skip(uint64_t lines) {
  ThreadBudget* b = tBudget;
  // Outside verbose mode these lines would never be written, so they are not counted as left out.
  if (verbose_ && b && &b->log_ == this) b->skipped_ += lines;
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab, CR and LF are dropped too; bytes 0x80 and up pass, so code page 437 text keeps its
    // characters.
    if (c >= 0x20 && c != 0x7F) out += ch;
  }
  return out;
}

bool OmbrelLog::Open(const std::string& path) {
  const int fd = plat::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return false;
  fd_.reset(fd);
  return true;
}

void OmbrelLog::Write(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Line(format, args);
  va_end(args);
}

void OmbrelLog::Notice(const char* format, ...) {
  // The budget is hidden only for this call and then restored, so the thread's later lines still
  // count against it.
  ThreadBudget* const budget = std::exchange(tBudget, nullptr);
  va_list args;
  va_start(args, format);
  Line(format, args);
  va_end(args);
  tBudget = budget;
}

void OmbrelLog::Verbose(const char* format, ...) {
  if (!verbose_) return;
  va_list args;
  va_start(args, format);
  Line(format, args);
  va_end(args);
}

void OmbrelLog::Line(const char* format, va_list args) {
  // A line past the budget costs nothing: it is counted before it is made.
  if (!Admit()) return;
  char text[kLineBuffer];
  vsnprintf(text, sizeof text, format, args);  // longer texts are cut
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // The log's dates have two-digit years, as they always had.
  char stamp[32];
  snprintf(stamp, sizeof stamp, "%02d/%02d/%02d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday,
           local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
  char line[kLineBuffer + 64];
  const int n = snprintf(line, sizeof line, "%s -%u- %s\r\n", stamp, static_cast<unsigned>(gettid()), text);
  // snprintf returns the length it wanted, not what fit, so the length is clamped to what the
  // buffer holds.
  const size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
  // The charge is the whole line's length, including the stamp, the thread id and the CRLF.
  Charge(len);
  std::lock_guard lock(mu_);
  if (fd_) (void)plat::WriteAll(fd_.get(), line, len);  // a log that cannot be written has no one to tell
  if (console_) console_(std::string_view(line, len));
}

}  // namespace ombrel
