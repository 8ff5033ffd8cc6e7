// A tool run with one of its system calls failed by strace: the call is
// picked by what it works on (the file its descriptor or path names, as
// `strace -y` shows it) from a first run that only counts, so a test names
// "the read of File_Areas" rather than a number that moves with the code.
#pragma once
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/TracedChild.h"

namespace tooltest {

// The calls of one system call a run makes, each as strace shows it.
inline std::vector<std::string> TracedCalls(const std::string& log, const std::string& syscall) {
  std::vector<std::string> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(syscall + "(", 0) == 0) calls.push_back(line);
  return calls;
}

// Which call a fault hits: the nth (from 1; 0 the last, -1 the one before
// it, and so on) of those whose line holds `match` (and `also`, when
// given).
struct FaultPoint {
  FaultPoint(std::string call, std::string on, int which = 1, std::string and_ = {})
      : syscall(std::move(call)), match(std::move(on)), nth(which), also(std::move(and_)) {}
  std::string syscall;  // "read", "pread64", "openat", "fsync", "getdents64"
  std::string match;
  int nth;
  std::string also;
  // That call and every later one of the system call fail (a disk that
  // stays unreadable), not that call alone.
  bool always = false;
};

inline FaultPoint FromThenOn(FaultPoint point) {
  point.always = true;
  return point;
}

// Every regular file under `dir` by its path inside it, with its bytes.
inline std::map<std::string, std::string> TreeFiles(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[std::filesystem::relative(e.path(), dir).string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return files;
}

// The files of the base itself among TreeFiles of its folder: its data
// files and indexes, not its reports, journal or work folders.
inline std::map<std::string, std::string> BaseFilesOf(const std::map<std::string, std::string>& tree) {
  std::map<std::string, std::string> base;
  for (const auto& [name, bytes] : tree)
    if (name.rfind("File.", 0) == 0 && name != "File.Journal" && name.find('-') == std::string::npos)
      base.emplace(name, bytes);
  return base;
}

// Puts `dir` back as TreeFiles gave it.
inline void RestoreTree(const std::string& dir, const std::map<std::string, std::string>& files) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : files) {
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
}

// Runs `program args` through `run` (a tool fixture's Run) once under
// strace to find the call `point` names, calls `reset` to put the state
// back, and runs it again with that call failed. The second run's exit
// code (its output in *out); -1 when the first run made no such call.
template <typename RunFn, typename ResetFn>
int RunWithFault(RunFn run, ResetFn reset, const std::string& scratch, const std::string& program,
                 const std::vector<std::string>& args, const FaultPoint& point, std::string* out) {
  const std::string log = scratch + "/strace.log";
  std::vector<std::string> count{plattest::TracedChildAsanOptions(), "/usr/bin/strace", "-qq", "-y", "-e",
                                 "trace=" + point.syscall, "-o", log, program};
  count.insert(count.end(), args.begin(), args.end());
  run("/usr/bin/env", count, out);
  const std::vector<std::string> calls = TracedCalls(log, point.syscall);
  std::filesystem::remove(log);
  std::vector<int> matching;  // call numbers, from 1
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i].find(point.match) != std::string::npos &&
        (point.also.empty() || calls[i].find(point.also) != std::string::npos))
      matching.push_back(static_cast<int>(i) + 1);
  const int found = static_cast<int>(matching.size());
  const int at = point.nth > 0 ? point.nth - 1 : found - 1 + point.nth;
  const int n = at >= 0 && at < found ? matching[static_cast<size_t>(at)] : 0;
  if (n == 0) {
    std::ostringstream why;
    why << "no " << point.syscall << " call on '" << point.match << "' among " << calls.size() << ":\n";
    for (const std::string& c : calls) why << c << "\n";
    *out = why.str();
    return -1;
  }
  reset();
  std::vector<std::string> fail{plattest::TracedChildAsanOptions(), "/usr/bin/strace", "-qq", "-o", "/dev/null", "-e",
                                "trace=" + point.syscall, "-e",
                                "inject=" + point.syscall + ":error=EIO:when=" +
                                    std::to_string(n) + (point.always ? "+" : ""),
                                program};
  fail.insert(fail.end(), args.begin(), args.end());
  return run("/usr/bin/env", fail, out);
}

}  // namespace tooltest
