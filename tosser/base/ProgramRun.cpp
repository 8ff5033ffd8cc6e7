/*
 * Finds configured programs and runs them with outside names kept as separate arguments.
 * CommandSplit takes a command line apart, ProgramLocate turns its program word into a full path,
 * and ProgramExecute builds the argument list and waits for the child in the given working
 * directory. The argument list holds the found path, then the parameter words, then each name
 * passed through ArgumentSafe. ProgramRunSession and ProgramRunChild only turn that result into a
 * return value and log lines, and ProgramRun picks one of them by the style. ProgramStartDetached
 * and the USESYSTEM branch of CommandRun go through a shell instead, with the names as its
 * positional parameters.
 */
#include "tosser/base/ProgramRun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/FtnText.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Terminal.h"
#include "tosser/base/Log.h"
#include "tosser/base/RunState.h"

namespace tosser::run {

namespace {

using plat::IsBlank;

// A non-empty regular file (executable for programs), resolved case-blind.
std::optional<std::string> UsableFile(const std::string& path, LocateKind kind) {
  // ResolveExisting gives the path as it is on disk. stat then follows a symbolic link to its
  // target, so a link to a non-empty regular file counts, while a directory, a device or an empty
  // file gives nothing.
  const auto found = plat::ResolveExisting(path);
  if (!found) return std::nullopt;
  struct stat st {};
  if (::stat(found->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
  // Only programs must be executable; access checks this for the real user and group IDs of the
  // process.
  if (kind == LocateKind::Program && ::access(found->c_str(), X_OK) != 0) return std::nullopt;
  return found;
}

// A directory of a search list or a relative path, taken from the BBS
// directory rather than from wherever the process happens to stand.
std::string FromBbs(const std::string& bbsDir, const std::string& path) {
  // A leading slash keeps the path as written; anything else is joined to the BBS directory, so
  // "bin/arc" with bbsDir "/bbs" becomes "/bbs/bin/arc".
  if (!path.empty() && path[0] == '/') return path;
  return plat::JoinPath(bbsDir, path);
}

std::vector<std::string> ListDirectories(const char* variable) {
  // An unset variable gives an empty list, so a missing APATH or DPATH simply adds no directories.
  const char* value = std::getenv(variable);
  return value ? plat::SplitSearchPath(value) : std::vector<std::string>{};
}

// Wraps the text in single quotes for the shell, where nothing inside is expanded. Each embedded
// quote closes the quoting, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Builds the log form of the arguments: the raw parameter text, then each name as it will be
// passed, separated by blanks. Parameters "-x" with the name "-q.zip" show as "-x ./-q.zip"; with
// an empty parameter text the first name comes first.
std::string ShownParameters(const CommandParts& parts, const std::vector<std::string>& names) {
  std::string shown = parts.parameters;
  for (const std::string& n : names) {
    if (!shown.empty()) shown += ' ';
    shown += ArgumentSafe(n);
  }
  return shown;
}

}  // namespace

std::string ProgramLocate(const std::string& bbsDir, std::string_view rawName, LocateKind kind) {
  const std::string name = plat::NormalizePath(rawName);
  // A name that normalizes to nothing is never searched for.
  if (name.empty()) return {};
  const bool hasDirectory = name.find('/') != std::string::npos;
  // A name with a slash is looked up only as a path and never in the search lists. A bare
  // data-file name first tries the BBS directory itself and, if it is not usable there, falls
  // through to the places below.
  if (hasDirectory || kind == LocateKind::DataFile) {
    if (auto f = UsableFile(FromBbs(bbsDir, name), kind)) return *f;
    if (hasDirectory) return {};
  }
  for (const char* sub : {"System", "Mailer"})
    if (auto f = UsableFile(plat::JoinPath(plat::JoinPath(bbsDir, sub), name), kind)) return *f;
  // The search order is APATH, then DPATH, then PATH for programs only; the first usable file
  // wins, so an entry of an earlier list shadows a later one.
  std::vector<std::string> dirs = ListDirectories("APATH");
  for (std::string& d : ListDirectories("DPATH")) dirs.push_back(std::move(d));
  if (kind == LocateKind::Program)
    for (std::string& d : ListDirectories("PATH")) dirs.push_back(std::move(d));
  for (const std::string& dir : dirs) {
    // The working directory of a run is never searched.
    if (dir.empty() || dir == "." || dir == "./") continue;
    // Relative list entries such as "bin" are taken under the BBS directory, not under the current
    // one.
    if (auto f = UsableFile(plat::JoinPath(FromBbs(bbsDir, dir), name), kind)) return *f;
  }
  return {};
}

// Splits a line such as `  arc a "my file" x` into program "arc", parameters `a "my file" x` with
// the quotes kept, and words "a", "my file" and "x". The program word is cut at the first blank
// whatever the quotes say.
CommandParts CommandSplit(std::string_view line) {
  CommandParts parts;
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  const size_t progStart = i;
  while (i < line.size() && !IsBlank(line[i])) ++i;
  parts.program.assign(line.substr(progStart, i - progStart));
  while (i < line.size() && IsBlank(line[i])) ++i;
  parts.parameters.assign(line.substr(i));
  while (i < line.size()) {
    std::string word;
    bool quoted = false;
    // A double quote only toggles the quoted state and is dropped, so ab"c d"e gives the single
    // word "abc de"; an unclosed quote carries the word to the end of the line.
    while (i < line.size() && (quoted || !IsBlank(line[i]))) {
      if (line[i] == '"')
        quoted = !quoted;
      else
        word += line[i];
      ++i;
    }
    // A pair of quotes with nothing between them still gives one empty word.
    parts.words.push_back(std::move(word));
    while (i < line.size() && IsBlank(line[i])) ++i;
  }
  return parts;
}

std::string ArgumentSafe(std::string_view name) {
  // Only a leading dash matters: "-rf" becomes "./-rf", which names the same file but cannot be
  // read as an option, while "a-b" stays as it is.
  if (!name.empty() && name[0] == '-') return "./" + std::string(name);
  return std::string(name);
}

ProgramResult ProgramExecute(const std::string& bbsDir, std::string_view commandLine,
                             const std::vector<std::string>& names, const std::string& workDir) {
  const CommandParts parts = CommandSplit(commandLine);
  LogVerbose(1, "PgmName='%s'  Parms='%s'", parts.program.c_str(), ShownParameters(parts, names).c_str());
  ProgramResult result;
  // The program is always looked up as a Program, so the file must be executable. When it is not
  // found nothing is started, and the result is NotFound with ENOENT.
  const std::string path = ProgramLocate(bbsDir, parts.program);
  if (path.empty()) {
    result.kind = ProgramResult::NotFound;
    result.code = ENOENT;
    return result;
  }
  // argv[0] is the found full path, followed by the parameter words and then the names, so outside
  // names never mix with the configured text.
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), parts.words.begin(), parts.words.end());
  for (const std::string& n : names) argv.push_back(ArgumentSafe(n));
  plat::ProcessOptions opts;
  opts.workDir = workDir;
  const plat::ProcessResult r = plat::RunProcess(argv, opts);
  if (r.startError) {
    // A start that fails with ENOENT is reported as NotFound too, the same as a program missing
    // from the search.
    result.kind = r.startError == ENOENT ? ProgramResult::NotFound : ProgramResult::NotStarted;
    result.code = r.startError;
  } else if (r.exited) {
    result.kind = ProgramResult::Exited;
    result.code = r.exitCode;
  } else {
    result.kind = ProgramResult::Killed;
    result.code = r.signal;
  }
  return result;
}

// With kProgramSignalBase 256, a run ended by signal 9 returns 265, and a missing program returns
// -ENOENT. Start failures leave the switch and reach the logging below.
int ProgramRunSession(const std::string& bbsDir, std::string_view commandLine, const std::vector<std::string>& names,
                      const std::string& workDir) {
  const ProgramResult r = ProgramExecute(bbsDir, commandLine, names, workDir);
  switch (r.kind) {
    case ProgramResult::Exited: return r.code;
    case ProgramResult::Killed:
      // The command line is split again here only to name the program in the log.
      LogWrite("Program '%s' ended by signal %d", CommandSplit(commandLine).program.c_str(), r.code);
      return kProgramSignalBase + r.code;
    case ProgramResult::NotFound:
    case ProgramResult::NotStarted: break;
  }
  LogWrite("Error starting program: '%s' (%d)", CommandSplit(commandLine).program.c_str(), r.code);
  return -r.code;
}

int ProgramRunChild(const std::string& bbsDir, std::string_view commandLine, const std::vector<std::string>& names,
                    const std::string& workDir) {
  const ProgramResult r = ProgramExecute(bbsDir, commandLine, names, workDir);
  // Start failures are logged with the error as an unsigned number, and the terminal beeps. A
  // normal exit is neither logged nor returned, whatever its status.
  if (r.kind == ProgramResult::NotFound || r.kind == ProgramResult::NotStarted) {
    LogWrite("StartPgm Error=%u '%s'\n", static_cast<unsigned>(r.code), CommandSplit(commandLine).program.c_str());
    plat::Beep(50, 500);
  } else if (r.kind == ProgramResult::Killed) {
    LogWrite("Program '%s' ended by signal %d", CommandSplit(commandLine).program.c_str(), r.code);
  }
  return 0;
}

int ProgramStartDetached(const std::string& bbsDir, std::string_view commandLine,
                         const std::vector<std::string>& names) {
  // Finds the program the same way as ProgramExecute, but gives it no working directory and does
  // not wait for it.
  const CommandParts parts = CommandSplit(commandLine);
  LogVerbose(1, "PgmName='%s'  Parms='%s'", parts.program.c_str(), ShownParameters(parts, names).c_str());
  const std::string path = ProgramLocate(bbsDir, parts.program);
  if (path.empty()) {
    LogWrite("Error starting program: '%s' (%d)", parts.program.c_str(), ENOENT);
    return ENOENT;
  }
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), parts.words.begin(), parts.words.end());
  for (const std::string& n : names) argv.push_back(ArgumentSafe(n));
  // A shell that only puts the program into the background and ends: the
  // program goes on by itself and nobody has to wait for it. Everything
  // it is given stays a positional parameter.
  const plat::ProcessResult r =
      plat::RunShellCommand("\"$@\" </dev/null >/dev/null 2>&1 &", argv, plat::ProcessOptions{});
  // Only a start error of the shell command is checked; its exit status is never looked at.
  if (r.startError) {
    LogWrite("Error starting program: '%s' (%d)", parts.program.c_str(), r.startError);
    return r.startError;
  }
  return 0;
}

int ProgramRun(const std::string& bbsDir, ProgramStyle style, const std::string& commandLine,
               const std::vector<std::string>& names, const std::string& workDir) {
  if (style.childProcess) return ProgramRunChild(bbsDir, commandLine, names, workDir);
  return ProgramRunSession(bbsDir, commandLine, names, workDir);
}

int CommandRun(const std::string& bbsDir, ProgramStyle style, const std::string& commandLine,
               const std::vector<std::string>& names, const std::string& workDir) {
  // Without USESYSTEM the names go straight to ProgramRun.
  if (!style.useSystem) return ProgramRun(bbsDir, style, commandLine, names, workDir);
  const CommandParts parts = CommandSplit(commandLine);
  std::string text = commandLine;
  const std::string path = ProgramLocate(bbsDir, parts.program);
  // When the program is found, only the program word is replaced by its quoted full path, followed
  // by the raw parameters, which the shell still expands. When it is not found, the whole line
  // goes to the shell as written.
  if (!path.empty()) text = ShellQuote(path) + (parts.parameters.empty() ? "" : " " + parts.parameters);
  std::vector<std::string> args;
  args.reserve(names.size());
  for (const std::string& n : names) args.push_back(ArgumentSafe(n));
  // The log shows the configured line, not the text actually given to the shell.
  LogVerbose(2, "system(\"%s\")", (commandLine + (args.empty() ? "" : " ") + ShownParameters({}, names)).c_str());
  plat::ProcessOptions opts;
  opts.workDir = workDir;
  // The names become the shell's positional parameters, and the quoted "$@" expands them one word
  // each, so blanks or shell characters in a name are never interpreted.
  const plat::ProcessResult r = plat::RunShellCommand(text + " \"$@\"", args, opts);
  // The same mapping as ProgramRunSession, without its log lines: minus the start error, 256 plus
  // a signal, otherwise the shell's exit status.
  if (r.startError) return -r.startError;
  if (!r.exited) return kProgramSignalBase + r.signal;
  return r.exitCode;
}

}  // namespace tosser::run
