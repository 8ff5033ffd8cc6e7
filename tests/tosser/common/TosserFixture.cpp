/*
 * Runs the tosser as a child process in a TempBbs folder. TempBbs makes its IPC folder, points
 * VIPC at it and writes control files with CRLF lines. TosserProcess runs the program on a
 * background thread and collects output lines under a lock for Output and WaitForOutput; Wait
 * joins the thread once done_ is set. RunWithKillPoint and RunInjecting run the program to
 * completion, the latter under strace with errors injected into calls on chosen paths.
 */
#include "TosserFixture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "support/TracedChild.h"

TempBbs::TempBbs() {
  mkdir(PathOf("IPC").c_str(), 0700);
  // setenv with overwrite 1 changes this test process's own environment to the BBS's IPC folder.
  setenv("VIPC", PathOf("IPC").c_str(), 1);
}

void TempBbs::WriteControlFile(const std::string& extra, const std::string& name) const {
  // The extra text is appended as given, so its lines need their own CRLF endings.
  Write(name,
        "; test BBS\r\n"
        "LOGFILE TollMr.Log\r\n"
        "ADDRESS 2:5047/13@fidonet\r\n"
        "NETAREA 1\r\n"
        "INBOUND Inbound\r\n" +
            extra);
}

TosserProcess::TosserProcess(const std::string& program, const TempBbs& bbs, std::vector<std::string> args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string dir = bbs.Dir();
  // The thread captures this, so the object must outlive it, which the destructor's join ensures;
  // result_ is stored before done_ is set.
  thread_ = std::thread([this, argv, dir] {
    plat::ProcessOptions opts;
    opts.workDir = dir;
    opts.timeoutMs = 120000;
    opts.onOutputLine = [this](std::string_view line) {
      // Lines arrive on the runner thread while the test reads Output, hence the lock.
      std::lock_guard<std::mutex> g(lock_);
      output_.append(line);
      output_ += '\n';
    };
    result_ = plat::RunProcess(argv, opts);
    done_ = true;
  });
}

namespace {

// Runs the command line in the BBS, its output lines into *output.
plat::ProcessResult RunInBbs(const TempBbs& bbs, const std::vector<std::string>& argv, std::string* output) {
  plat::ProcessOptions opts;
  opts.workDir = bbs.Dir();
  opts.timeoutMs = 60000;
  std::string out;
  opts.onOutputLine = [&](std::string_view line) { out.append(line).append("\n"); };
  const plat::ProcessResult r = plat::RunProcess(argv, opts);
  // The output is copied only when a pointer is given; the result comes back either way.
  if (output) *output = out;
  return r;
}

}  // namespace

plat::ProcessResult RunWithKillPoint(const std::string& program, const TempBbs& bbs, long killAt,
                                     const std::vector<std::string>& commands, std::string* output) {
  // /usr/bin/env sets TOLLMR_FAULT_AT and VIPC for the child only; the control file name comes
  // before the commands.
  std::vector<std::string> argv{"/usr/bin/env", "TOLLMR_FAULT_AT=" + std::to_string(killAt),
                                "VIPC=" + bbs.PathOf("IPC"), program, "TOLLMR.CTL"};
  argv.insert(argv.end(), commands.begin(), commands.end());
  return RunInBbs(bbs, argv, output);
}

plat::ProcessResult RunFailing(const std::string& program, const TempBbs& bbs, const std::string& path,
                               const std::string& calls, const std::string& error,
                               const std::vector<std::string>& commands, std::string* output) {
  // Calls "write" with error "ENOSPC" become the single injection "write:error=ENOSPC" limited to
  // that path.
  return RunInjecting(program, bbs, {path}, {calls + ":error=" + error}, commands, output);
}

plat::ProcessResult RunInjecting(const std::string& program, const TempBbs& bbs, const std::vector<std::string>& paths,
                                 const std::vector<std::string>& injections, const std::vector<std::string>& commands,
                                 std::string* output) {
  std::vector<std::string> argv{"strace", "-f", "-qq", "-o", "/dev/null"};
  // -P limits tracing to calls on the path as written or on its absolute form inside the BBS.
  for (const std::string& path : paths) argv.insert(argv.end(), {"-P", path, "-P", bbs.PathOf(path)});
  std::string calls;
  for (const std::string& injection : injections) {
    // The call set before the first ':' of each injection joins the trace list, e.g.
    // "write:error=ENOSPC" and "fsync:error=EIO" give trace=write,fsync.
    const std::string set = injection.substr(0, injection.find(':'));
    calls += (calls.empty() ? "" : ",") + set;
    argv.insert(argv.end(), {"-e", "inject=" + injection});
  }
  argv.insert(argv.end(), {"-e", "trace=" + calls, "--", "/usr/bin/env", "VIPC=" + bbs.PathOf("IPC"),
                           plattest::TracedChildAsanOptions(), program, "TOLLMR.CTL"});
  argv.insert(argv.end(), commands.begin(), commands.end());
  return RunInBbs(bbs, argv, output);
}

TosserProcess::~TosserProcess() {
  if (thread_.joinable()) thread_.join();
}

bool TosserProcess::Wait(int timeoutMs) {
  // The thread is joined only after done_ is seen, so a timed-out Wait leaves it to the
  // destructor.
  if (!WaitUntil([this] { return done_.load(); }, timeoutMs)) return false;
  if (thread_.joinable()) thread_.join();
  return true;
}

bool TosserProcess::WaitForOutput(const std::string& text, int timeoutMs) {
  // Each check copies the whole output under the lock.
  return WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeoutMs);
}

std::string TosserProcess::Output() {
  std::lock_guard<std::mutex> g(lock_);
  return output_;
}

bool WaitUntil(const std::function<bool()>& cond, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tested before the deadline, so one already true returns true even with a zero
  // timeout; otherwise it polls every 10 ms and gives up once past the deadline.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
