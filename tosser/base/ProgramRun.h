// Finding and starting the programs the tosser runs: archivers, the packet
// sorter, the PRIORTOROUTE command and the programs of TONAME ... PROG.
//
// A command line comes from the sysop's configuration: the program is the
// text up to the first blank, its parameters the rest. Names that come from
// outside (bundle names, anything from a packet) are never put into that
// text: they are handed over as arguments of their own, one each, after the
// parameters, and a name that would be taken for an option ("-x") gets "./"
// in front. Programs are looked for only in the configured places (System
// and Mailer of the BBS directory, APATH, DPATH) and along the system PATH,
// never in the directory a program works in.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tosser::run {

enum class LocateKind {
  Program,   // an executable file
  DataFile,  // a file the tosser reads (Archivers): also the BBS directory itself
};

// The path of an existing non-empty file for the name: a path as written
// (an absolute one, or one relative to the BBS directory); for a bare name
// the BBS directory only for data files; then "System/<name>" and
// "Mailer/<name>" of the BBS directory; then the directories of APATH and
// DPATH; for programs finally the system PATH. Relative directories of the
// lists count from the BBS directory; "." and empty entries are skipped.
// "" when nothing is found. `bbsDir` is the BBS directory (BbsDirectory of
// the run); every runner below takes it too, to find its program.
std::string ProgramLocate(const std::string& bbsDir, std::string_view name, LocateKind kind = LocateKind::Program);

// A configured command line taken apart: the program (up to the first blank
// or tab), its parameter text, and the parameters as words (blanks and tabs
// separate them; double quotes keep a word with blanks together).
struct CommandParts {
  std::string program;
  std::string parameters;
  std::vector<std::string> words;
};
CommandParts CommandSplit(std::string_view commandLine);

// An outside name as one argument: "-rf" -> "./-rf"; others unchanged.
std::string ArgumentSafe(std::string_view name);

// How a program run ended.
struct ProgramResult {
  enum Kind {
    Exited,      // code = its exit status
    NotFound,    // the program is in none of the places looked in (code = ENOENT)
    NotStarted,  // found, but could not be started (code = errno)
    Killed,      // ended by a signal (code = the signal)
  };
  Kind kind = NotFound;
  int code = 0;
};

// Runs a command line with the names appended as arguments, in `workDir`
// (the child's working directory; "" keeps ours), and waits for it. Logs
// "PgmName='%s'  Parms='%s'" at verbose level 1.
ProgramResult ProgramExecute(const std::string& bbsDir, std::string_view commandLine,
                             const std::vector<std::string>& names = {}, const std::string& workDir = {});

// The program's exit status; a program that could not be started gives
// minus its error number ("Error starting program" is logged), one ended by
// a signal 256 plus the signal.
inline constexpr int kProgramSignalBase = 256;
int ProgramRunSession(const std::string& bbsDir, std::string_view commandLine,
                      const std::vector<std::string>& names = {}, const std::string& workDir = {});
// The runner with CHILDPROCESS: the same run; always 0 ("StartPgm Error" is
// logged and the terminal beeps when the program could not be started).
int ProgramRunChild(const std::string& bbsDir, std::string_view commandLine, const std::vector<std::string>& names = {},
                    const std::string& workDir = {});
// Starts the program without waiting for it: 0, or the error number when it
// could not be started.
int ProgramStartDetached(const std::string& bbsDir, std::string_view commandLine,
                         const std::vector<std::string>& names = {});

// How the configuration says programs are run: CHILDPROCESS, USESYSTEM.
struct ProgramStyle {
  bool childProcess = false;
  bool useSystem = false;
};

// The configured program runner: ProgramRunChild with CHILDPROCESS, else
// ProgramRunSession.
int ProgramRun(const std::string& bbsDir, ProgramStyle style, const std::string& commandLine,
               const std::vector<std::string>& names = {}, const std::string& workDir = {});

// A configured archive or sorter command: with USESYSTEM through the command
// processor (/bin/sh -c, the names as "$@" behind the command text; the
// program word is replaced by where it was found), else through
// ProgramRun. The result of the run (the shell's exit status with
// USESYSTEM).
int CommandRun(const std::string& bbsDir, ProgramStyle style, const std::string& commandLine,
               const std::vector<std::string>& names = {}, const std::string& workDir = {});

}  // namespace tosser::run
