#include "chat/ombrel/OmbrelLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/FdIo.h"
#include "platform/FileLock.h"

namespace ombrel {

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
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

void OmbrelLog::Verbose(const char* format, ...) {
  if (!verbose_) return;
  va_list args;
  va_start(args, format);
  Line(format, args);
  va_end(args);
}

void OmbrelLog::Line(const char* format, va_list args) {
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
  const size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
  std::lock_guard lock(mu_);
  if (fd_) (void)plat::WriteAll(fd_.get(), line, len);  // a log that cannot be written has no one to tell
  if (console_) console_(std::string_view(line, len));
}

}  // namespace ombrel
