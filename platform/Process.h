// The one process runner: programs are started with an argv array, never
// through a shell unless the caller runs a sysop-configured command with
// RunShellCommand, whose outside names are positional parameters.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

struct ProcessOptions {
  std::string workDir;        // the child's working directory ("" = ours)
  int32_t timeoutMs = -1;     // -1: wait without limit; on expiry the child is killed
  // Called with each line the child writes to standard output or error
  // (without its end); when unset, the child shares our output.
  std::function<void(std::string_view)> onOutputLine;
  bool stdinFromNull = true;  // the child reads /dev/null, never our keyboard
};

struct ProcessResult {
  int startError = 0;     // errno when the program could not be started (ENOENT ...)
  bool exited = false;    // ended by exit(); exitCode holds its status
  int exitCode = -1;
  int signal = 0;         // the signal that ended it, when it was killed
  bool timedOut = false;  // killed because timeoutMs passed
  bool Ok() const { return startError == 0 && exited && exitCode == 0; }
};

// Starts argv[0] (searched on PATH when it has no '/') with exactly these
// arguments and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// Runs a sysop-configured command with /bin/sh -c; `args` become $1, $2 ...
ProcessResult RunShellCommand(const std::string& command, const std::vector<std::string>& args,
                              const ProcessOptions& opts = {});

// The first directory of `dirs` that holds an executable file `program`
// (matched case-blind); the full path, or nothing.
std::optional<std::string> FindProgram(std::string_view program, const std::vector<std::string>& dirs);

// The directories of a ';' or ':' separated search list (APATH, DPATH, PATH).
std::vector<std::string> SplitSearchPath(std::string_view list);

}  // namespace plat
