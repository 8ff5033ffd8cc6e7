/*
 * Keeps one process-wide StatusSink behind a mutex. StatusShow and MessageBoxShow copy the handler
 * under the lock and call it after releasing it, so a slow handler never blocks StatusSetSink;
 * without a handler they print to standard output or standard error.
 */
#include "tosser/base/Status.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace tosser::run {

namespace {
std::mutex gSinkLock;
StatusSink gSink;
}  // namespace

void StatusSetSink(StatusSink sink) {
  std::lock_guard<std::mutex> g(gSinkLock);
  gSink = std::move(sink);
}

int StatusShow(int id, const char* fmt, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, fmt);
  // The count returned is the untruncated length, which can exceed what the 2048-byte buffer kept;
  // a formatting error returns 0 and shows nothing.
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return 0;
  std::string text = SafeText(buf);
  std::function<void(int, std::string)> show;
  {
    std::lock_guard<std::mutex> g(gSinkLock);
    show = gSink.show;
  }
  if (show) {
    show(id, std::move(text));
  } else {
    text += '\n';
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  }
  return n;
}

void MessageBoxShow(const std::string& title, const std::string& text) {
  std::function<void(const std::string&, const std::string&)> box;
  {
    std::lock_guard<std::mutex> g(gSinkLock);
    box = gSink.messageBox;
  }
  if (box) {
    box(title, text);
  } else {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    std::fflush(stderr);
  }
}

}  // namespace tosser::run
