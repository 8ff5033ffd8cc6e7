// Ombrel.Log: one line per event, "MM/DD/YY HH:MM:SS -<thread>- <text>\r\n",
// appended by every thread of the server. Each line goes to the file in one
// write under one lock, so lines of threads that log at once never mix or
// get lost. With the screen off (DEBUG) each line also goes to the console.
#pragma once
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace ombrel {

// The text of a name or message as it may reach the screen or the log:
// control bytes (below 0x20, and 0x7F) are dropped, so nothing a client
// sends can move the cursor, clear the screen or forge a log line.
std::string Printable(std::string_view text);

class OmbrelLog {
 public:
  // The formatted text of one line is cut to this many bytes.
  static constexpr size_t kLineBuffer = 3072;

  // The file is opened (created when missing) for appending. False when it
  // cannot be: lines are then lost, as the server goes on without its log.
  [[nodiscard]] bool Open(const std::string& path);
  void SetVerbose(bool on) { verbose_ = on; }
  bool verbose() const { return verbose_; }
  // Where console copies go (the screen-off mode); unset: none.
  void SetConsole(std::function<void(std::string_view)> console) { console_ = std::move(console); }

  // Always written. The format is the server's own; outside text goes in
  // through %s only, already made Printable by the caller.
  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Written only in verbose mode.
  void Verbose(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  void Line(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  std::mutex mu_;
  plat::UniqueFd fd_;
  bool verbose_ = false;
  std::function<void(std::string_view)> console_;
};

}  // namespace ombrel
