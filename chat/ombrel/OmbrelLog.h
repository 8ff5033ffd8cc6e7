// Ombrel.Log: one line per event, "MM/DD/YY HH:MM:SS -<thread>- <text>\r\n",
// appended by every thread of the server. Each line goes to the file in one
// write under one lock, so lines of threads that log at once never mix or
// get lost. With the screen off (DEBUG) each line also goes to the console.
#pragma once
#include <cstdarg>
#include <cstdint>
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
  // What one connection's thread may add to the log in a second: lines
  // past either figure are counted, not written, and one line then tells
  // how many were left out, so a caller that floods the server cannot
  // flood the disk (about kBudgetBytes plus one line a second at most).
  static constexpr uint32_t kBudgetLines = 64;
  static constexpr size_t kBudgetBytes = 16384;

  // The log budget of one connection, for the thread serving it while the
  // object lives. Lines the thread logs count against it.
  class ThreadBudget {
   public:
    explicit ThreadBudget(OmbrelLog& log);
    ~ThreadBudget();  // tells what was left out, if anything
    ThreadBudget(const ThreadBudget&) = delete;
    ThreadBudget& operator=(const ThreadBudget&) = delete;

   private:
    friend class OmbrelLog;
    OmbrelLog& log_;
    ThreadBudget* outer_;
    uint32_t windowStart_ = 0;  // ms
    uint32_t lines_ = 0;
    size_t bytes_ = 0;
    uint64_t skipped_ = 0;
  };

  // The file is opened (created when missing) for appending. False when it
  // cannot be: lines are then lost, as the server goes on without its log.
  [[nodiscard]] bool Open(const std::string& path);
  void SetVerbose(bool on) { verbose_ = on; }
  bool verbose() const { return verbose_; }
  // Where console copies go (the screen-off mode); unset: none. May be
  // changed while threads log.
  void SetConsole(std::function<void(std::string_view)> console) {
    std::lock_guard lock(mu_);
    console_ = std::move(console);
  }

  // Always written. The format is the server's own; outside text goes in
  // through %s only, already made Printable by the caller.
  void Write(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Always written, outside the budget of the connection whose thread
  // writes it (a line about another user, one per user at most).
  void Notice(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Written only in verbose mode.
  void Verbose(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Verbose lines the calling connection would have written, counted as
  // left out of its budget without being made (nothing outside verbose
  // mode, or on a thread without a budget).
  void Skip(uint64_t lines);

 private:
  void Line(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // True when a line may go out under the thread's budget (none: always);
  // false counts it as left out. Charge takes an admitted line's bytes.
  bool Admit();
  void Charge(size_t bytes);
  std::mutex mu_;
  plat::UniqueFd fd_;
  bool verbose_ = false;
  std::function<void(std::string_view)> console_;
};

}  // namespace ombrel
