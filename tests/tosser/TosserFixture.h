// A temporary BBS folder for running the tosser programs, with VIPC pointing
// into it, and helpers to run them and read what they wrote.
#pragma once
#include "support/TempDir.h"
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"

class TempBbs {
 public:
  TempBbs();
  ~TempBbs();
  const std::string& Dir() const { return dir_; }
  std::string PathOf(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& text) const;
  std::string Read(const std::string& name) const;
  bool Exists(const std::string& name) const;
  // A control file with a log and the given extra lines.
  void WriteControlFile(const std::string& extra = "", const std::string& name = "TOLLMR.CTL") const;

 private:
  plattest::TempDir scratch_;
  std::string dir_;
};

// One run of a tosser program, in the background, collecting its output.
class TosserProcess {
 public:
  TosserProcess(const std::string& program, const TempBbs& bbs, std::vector<std::string> args);
  ~TosserProcess();
  // Waits for the end; false when it did not end within timeoutMs.
  bool Wait(int timeoutMs = 20000);
  // Waits until the output holds the text; false after timeoutMs.
  bool WaitForOutput(const std::string& text, int timeoutMs = 10000);
  std::string Output();
  const plat::ProcessResult& Result() const { return result_; }

 private:
  std::thread thread_;
  std::mutex lock_;
  std::string output_;
  plat::ProcessResult result_;
  std::atomic<bool> done_{false};
};

// Milliseconds-precise polling for a condition, bounded.
bool WaitUntil(const std::function<bool()>& cond, int timeoutMs);
