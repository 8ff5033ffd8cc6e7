#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>

#include "platform/Path.h"
#include "platform/UniqueFd.h"

extern char** environ;

namespace plat {

namespace {

// Splits what the child wrote into lines for the caller; a CR before the
// LF goes with the line end.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(std::string_view)>& sink) : sink_(sink) {}
  void Feed(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (data[i] == '\n') {
        Emit();
      } else {
        pending_ += data[i];
      }
    }
  }
  void Finish() {
    if (!pending_.empty()) Emit();
  }

 private:
  void Emit() {
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    sink_(pending_);
    pending_.clear();
  }
  const std::function<void(std::string_view)>& sink_;
  std::string pending_;
};

// Reads what is waiting in the pipe; false once the pipe is closed (EOF or
// an error), true when it may still have more.
bool DrainPipe(int fd, LineSplitter& lines, bool wait) {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      lines.Feed(buf, static_cast<size_t>(n));
      if (wait) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN;
  }
}

void FillResult(int status, ProcessResult& r) {
  if (WIFEXITED(status)) {
    r.exited = true;
    r.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
}

// The program to hand to posix_spawn: a name without '/' is left to the
// PATH search; a path is resolved case-blind and made absolute, so that the
// child's own working directory does not change what it names.
std::string ProgramPath(const std::string& name) {
  std::string path = NormalizePath(name);
  if (path.find('/') == std::string::npos) return path;
  if (auto found = ResolveExisting(path)) path = *found;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) path = JoinPath(cwd, path);
  }
  return path;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  ProcessResult r;
  if (argv.empty() || argv[0].empty()) {
    r.startError = EINVAL;
    return r;
  }
  const std::string program = ProgramPath(argv[0]);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);

  std::string workDir;
  if (!opts.workDir.empty()) {
    workDir = ResolveExisting(opts.workDir).value_or(NormalizePath(opts.workDir));
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
  }
  if (opts.stdinFromNull) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  UniqueFd outRead, outWrite;  // the child's output, when it is wanted
  if (opts.onOutputLine) {
    if (!MakePipe(outRead, outWrite)) {
      r.startError = errno;
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      return r;
    }
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 2);
  }

  // The child starts with default signal handling and nothing blocked,
  // whatever this program ignores or blocks for itself (SIGPIPE ...).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // A child that may be killed for its time-out gets a process group of its
  // own, so that what it started goes with it. Only when it does not read
  // our terminal: a background group would be stopped by its first read.
  const bool ownGroup = opts.timeoutMs >= 0 && opts.stdinFromNull;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  const bool search = program.find('/') == std::string::npos;
  const int spawnErr = search ? posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), environ)
                              : posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  outWrite.reset();
  if (spawnErr != 0) {
    r.startError = spawnErr;
    return r;
  }

  std::optional<LineSplitter> lines;
  if (outRead) {
    lines.emplace(opts.onOutputLine);
    fcntl(outRead.get(), F_SETFL, fcntl(outRead.get(), F_GETFL) | O_NONBLOCK);
  }
  // A pidfd makes the child's end something poll() can wait for; without
  // one (old kernels) the loop looks every 20 ms.
  const UniqueFd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(opts.timeoutMs < 0 ? 0 : opts.timeoutMs);

  int status = 0;
  bool reaped = false;
  for (;;) {
    pid_t w;
    do {
      w = waitpid(pid, &status, WNOHANG);
    } while (w < 0 && errno == EINTR);
    if (w == pid || w < 0) {
      reaped = w == pid;
      break;
    }
    int waitMs = -1;
    if (opts.timeoutMs >= 0) {
      const auto now = Clock::now();
      if (now >= deadline) {
        if (ownGroup) kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        r.timedOut = true;
        break;
      }
      // Rounded up, so the poll never wakes just before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      waitMs = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    if (!pidFd && (waitMs < 0 || waitMs > 20)) waitMs = 20;
    pollfd fds[2];
    nfds_t n = 0;
    if (outRead) fds[n++] = {outRead.get(), POLLIN, 0};
    if (pidFd) fds[n++] = {pidFd.get(), POLLIN, 0};
    if (poll(fds, n, waitMs) > 0 && outRead && fds[0].revents != 0) {
      if (!DrainPipe(outRead.get(), *lines, true)) outRead.reset();
    }
  }
  if (!reaped) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // What the child wrote before it ended is still in the pipe; what anything
  // it left behind writes later is not waited for.
  if (outRead) DrainPipe(outRead.get(), *lines, false);
  if (lines) lines->Finish();
  outRead.reset();
  FillResult(status, r);
  return r;
}

ProcessResult RunShellCommand(const std::string& command, const std::vector<std::string>& args,
                              const ProcessOptions& opts) {
  std::vector<std::string> argv{"/bin/sh", "-c", command, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, opts);
}

std::optional<std::string> FindProgram(std::string_view program, const std::vector<std::string>& dirs) {
  if (!IsPlainComponent(program)) return std::nullopt;
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    const auto found = ResolveExisting(JoinPath(NormalizePath(dir), program));
    if (!found) continue;
    struct stat st;
    if (stat(found->c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(found->c_str(), X_OK) == 0) return found;
  }
  return std::nullopt;
}

std::vector<std::string> SplitSearchPath(std::string_view list) {
  // The system's lists are ';'-separated and may carry drive letters
  // ("C:\UTIL;D:\BIN"), so ':' separates only in a list without any ';'.
  const char sep = list.find(';') != std::string_view::npos ? ';' : ':';
  std::vector<std::string> dirs;
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(sep, i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view part = list.substr(i, j - i);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) {
      std::string dir = NormalizePath(part);
      if (!dir.empty()) dirs.push_back(std::move(dir));
    }
    i = j + 1;
  }
  return dirs;
}

}  // namespace plat
