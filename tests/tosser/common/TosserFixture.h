// The sample BBS for running the tosser programs, with VIPC pointing into
// it, and helpers to run them and read what they wrote.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SampleBbs.h"
#include "platform/Process.h"

class TempBbs : public SampleBbs {
 public:
  TempBbs();
  // A control file with a log and the given extra lines.
  void WriteControlFile(const std::string& extra = "", const std::string& name = "TOLLMR.CTL") const;
};

// One run of a tosser program, in the background, collecting its output.
class TosserProcess {
 public:
  TosserProcess(const std::string& program, const TempBbs& bbs, std::vector<std::string> args);
  ~TosserProcess();
  // Waits for the end; false when it did not end within timeoutMs. The
  // bounds are wide: a loaded machine and a sanitizer build are slow.
  bool Wait(int timeoutMs = 150000);
  // Waits until the output holds the text; false after timeoutMs.
  bool WaitForOutput(const std::string& text, int timeoutMs = 60000);
  std::string Output();
  const plat::ProcessResult& Result() const { return result_; }

 private:
  std::thread thread_;
  std::mutex lock_;
  std::string output_;
  plat::ProcessResult result_;
  std::atomic<bool> done_{false};
};

// One run of a tosser program in the BBS with its kill point
// TOLLMR_FAULT_AT set to killAt (0: none, -1: the points are only counted);
// the setting goes to the child alone, so runs may go side by side. Its
// output lines go into *output when asked for.
plat::ProcessResult RunWithKillPoint(const std::string& program, const TempBbs& bbs, long killAt,
                                     const std::vector<std::string>& commands, std::string* output = nullptr);

// One run of a tosser program in the BBS under strace, with the system
// calls `calls` ("write,pwrite64") on the file `path` (relative to the BBS)
// failing with `error` ("ENOSPC", "EIO") from their first on: a disk that
// fills up or fails under that one file. strace knows the file by the name
// the program gives it and by its full path.
plat::ProcessResult RunFailing(const std::string& program, const TempBbs& bbs, const std::string& path,
                               const std::string& calls, const std::string& error,
                               const std::vector<std::string>& commands, std::string* output = nullptr);

// The same with several files (each relative to the BBS) and several
// strace injections, each "calls:error=E[:when=N]" ("link:error=EIO",
// "rename:error=EIO:when=2+"): calls on any of the files count and fail as
// the injections say.
plat::ProcessResult RunInjecting(const std::string& program, const TempBbs& bbs, const std::vector<std::string>& paths,
                                 const std::vector<std::string>& injections, const std::vector<std::string>& commands,
                                 std::string* output = nullptr);

// Milliseconds-precise polling for a condition, bounded.
bool WaitUntil(const std::function<bool()>& cond, int timeoutMs);
