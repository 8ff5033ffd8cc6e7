/*
 * Exercises plat::RunProcess, RunShellCommand, FindProgram and SplitSearchPath by running real
 * programs such as sh, printf, pwd and grep as children. Each test gathers the child's output
 * lines through the onOutputLine callback that Capture installs, then checks the result fields
 * (startError, exited, exitCode, signal, timedOut) against what the child was told to do. Some
 * tests change process-wide state around one call (the current folder, the signal mask, the
 * SIGPIPE handler) and put it back right after the call, before any assertion that could end the
 * test early.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "support/TempDir.h"
#include "platform/Process.h"

namespace {

using namespace std::chrono_literals;
using plattest::TempDir;
using plattest::WriteFile;
using V = std::vector<std::string>;

// The returned options keep only the pointer, so `lines` must outlive every call made with them;
// each output line is appended in the order it arrives.
plat::ProcessOptions Capture(V* lines) {
  plat::ProcessOptions o;
  o.onOutputLine = [lines](std::string_view l) { lines->emplace_back(l); };
  return o;
}

TEST(Process, ExitStatusComesBack) {
  const auto ok = plat::RunProcess({"true"});
  EXPECT_TRUE(ok.Ok());
  const auto r = plat::RunProcess({"sh", "-c", "exit 3"});
  EXPECT_EQ(r.startError, 0);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_FALSE(r.Ok());
  // The shell sends SIGTERM to itself, so the result must show no normal exit and name the signal
  // instead.
  const auto k = plat::RunProcess({"sh", "-c", "kill -TERM $$"});
  EXPECT_FALSE(k.exited);
  EXPECT_EQ(k.signal, SIGTERM);
}

TEST(Process, OutsideTextIsOneArgumentAndNeverReachesAShell) {
  TempDir dir;
  // Each string goes in as one argv element; had any reached a shell, the $(...) or "; touch"
  // would create a pwned file. The empty string must survive as an argument of its own and print
  // "[]".
  const std::string hostile[] = {"two words", "$(touch " + (dir / "pwned") + ")", "; touch " + (dir / "pwned2"),
                                 "`id`", "*", "'quoted\"", ""};
  // printf reuses its format for every remaining argument, so exactly one bracketed line comes
  // back per hostile string.
  V argv{"printf", "[%s]\\n"};
  argv.insert(argv.end(), std::begin(hostile), std::end(hostile));
  V lines;
  const auto r = plat::RunProcess(argv, Capture(&lines));
  EXPECT_TRUE(r.Ok());
  V want;
  for (const auto& h : hostile) want.push_back("[" + h + "]");
  EXPECT_EQ(lines, want);
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned2"));
}

TEST(Process, ShellCommandsTakeOutsideNamesAsPositionalParameters) {
  TempDir dir;
  V lines;
  const std::string evil = "x; touch " + (dir / "pwned");
  // The script names only "$1" and "$2", so the evil text is expanded as data and the single line
  // is "x; touch <dir>/pwned|IN.PKT".
  const auto r = plat::RunShellCommand("printf '%s|%s\\n' \"$1\" \"$2\"", {evil, "IN.PKT"}, Capture(&lines));
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(lines, V{evil + "|IN.PKT"});
  EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
}

TEST(Process, WorkingFolderIsTheChildsOnly) {
  TempDir dir;
  std::filesystem::create_directory(dir / "Inbound");
  const auto before = std::filesystem::current_path();
  V lines;
  plat::ProcessOptions o = Capture(&lines);
  o.workDir = dir / "INBOUND";  // resolved case-blind
  EXPECT_TRUE(plat::RunProcess({"pwd"}, o).Ok());
  // pwd prints the folder as it is spelled on disk, so "Inbound" shows that the case-blind lookup
  // found the real folder.
  EXPECT_EQ(lines, V{dir / "Inbound"});
  // The child's change of folder must leave the test process's current folder as it was.
  EXPECT_EQ(std::filesystem::current_path(), before);

  o.workDir = dir / "missing";
  // A work folder that does not exist fails before any program runs, reported as a start error.
  EXPECT_NE(plat::RunProcess({"pwd"}, o).startError, 0);
}

TEST(Process, ARelativeProgramPathIsOursNotTheChilds) {
  TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "work");
  WriteFile(dir / "bin/Tool.sh", "#!/bin/sh\necho tool ran\n");
  ASSERT_EQ(chmod((dir / "bin/Tool.sh").c_str(), 0755), 0);
  const auto before = std::filesystem::current_path();
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  V lines;
  plat::ProcessOptions o = Capture(&lines);
  o.workDir = "work";
  // The relative, backslashed, differently cased path resolves against the test's current folder
  // (dir), not against the child's "work" folder, which has no bin in it.
  const auto r = plat::RunProcess({"BIN\\tool.sh"}, o);
  // The folder is restored before any expectation, so a failure cannot leave later tests running
  // inside dir.
  ASSERT_EQ(chdir(before.c_str()), 0);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(lines, V{"tool ran"});
}

TEST(Process, OutputLinesLoseTheirEndsAndTheLastPartialLineCounts) {
  V lines;
  // Output on stdout and stderr both reaches the callback; "\r\n" and "\n" ends are dropped, the
  // empty line stays as "", and "last" without a line end still counts.
  EXPECT_TRUE(plat::RunProcess({"sh", "-c", "printf 'a\\r\\nb\\n\\n'; printf 'err\\n' >&2; printf last"}, Capture(&lines)).Ok());
  EXPECT_EQ(lines, (V{"a", "b", "", "err", "last"}));
}

TEST(Process, StandardInputIsEmptyUnlessAskedOtherwise) {
  V lines;
  const auto t0 = std::chrono::steady_clock::now();
  // wc -c reads standard input to its end, so it would hang on an inherited terminal; finishing
  // well inside 5 s shows the child's input is empty.
  EXPECT_TRUE(plat::RunProcess({"sh", "-c", "wc -c"}, Capture(&lines)).Ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_EQ(lines.size(), 1u);
  // wc may pad its count with spaces; the first non-space character has to be the '0' of a zero
  // count.
  EXPECT_EQ(lines[0].find_first_not_of(' '), lines[0].find('0'));
}

TEST(Process, AStartFailureIsReportedNotRun) {
  // A missing program gives ENOENT, an empty argv EINVAL, and a file without an execute bit
  // EACCES, each without running anything.
  const auto r = plat::RunProcess({"no-such-program-vantri"});
  EXPECT_EQ(r.startError, ENOENT);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(plat::RunProcess({}).startError, EINVAL);
  TempDir dir;
  WriteFile(dir / "notexec", "#!/bin/sh\n");
  EXPECT_EQ(plat::RunProcess({dir / "notexec"}).startError, EACCES);
}

TEST(Process, TimeOutKillsTheChildAndWhatItStarted) {
  V lines;
  plat::ProcessOptions o = Capture(&lines);
  // The time-out leaves the shell ample time to start and say "started" on
  // a loaded machine: what it wrote before the kill has to come back.
  o.timeoutMs = 5000;
  const auto t0 = std::chrono::steady_clock::now();
  // The grandchild keeps the output pipe open; it has to die with the child
  // (the call would last its 600 s otherwise).
  const auto r = plat::RunProcess({"sh", "-c", "sleep 600 & echo started; wait"}, o);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_GE(took, 5000ms);
  // Far below the grandchild's 600 s, so the kill reached it too and the call did not wait on the
  // open pipe.
  EXPECT_LT(took, 120s);
  EXPECT_EQ(lines, V{"started"});

  plat::ProcessOptions quiet;
  quiet.timeoutMs = 100;
  // Options without an output callback still apply the time-out.
  const auto q = plat::RunProcess({"sleep", "30"}, quiet);
  EXPECT_TRUE(q.timedOut);
}

TEST(Process, ABackgroundLeftoverDoesNotHoldUpTheCaller) {
  V lines;
  const auto t0 = std::chrono::steady_clock::now();
  // The leftover would hold the output pipe for 600 s; it is ended here.
  const auto r = plat::RunProcess({"sh", "-c", "sleep 600 & echo $!; echo done"}, Capture(&lines));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 120s);
  EXPECT_TRUE(r.Ok());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "done");
  const pid_t leftover = static_cast<pid_t>(std::stol(lines[0]));
  ASSERT_GT(leftover, 1);
  kill(leftover, SIGKILL);  // if it is still there
}

// Finds the "key:" line of /proc/self/status output and reads the rest as hex (stoull skips the
// tab), e.g. "SigBlk:\t0000000000000000" gives 0. A missing line adds a failure and returns all
// bits set, so the mask checks fail too.
uint64_t MaskOf(const V& status, const std::string& key) {
  for (const auto& l : status)
    if (l.rfind(key + ":", 0) == 0) return std::stoull(l.substr(key.size() + 1), nullptr, 16);
  ADD_FAILURE() << "no " << key;
  return ~uint64_t{0};
}

TEST(Process, ChildrenStartWithDefaultSignalHandling) {
  struct sigaction old {};
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  // The parent ignores SIGPIPE and blocks SIGUSR1; grep reads its own status, so its SigIgn and
  // SigBlk show what the child was started with.
  sigaction(SIGPIPE, &ign, &old);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  V status;
  const auto r = plat::RunProcess({"grep", "^Sig", "/proc/self/status"}, Capture(&status));
  // Mask and handler are restored before ASSERT_TRUE can leave the test.
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(r.Ok());
  // Signal n sits at bit n-1 of the mask, e.g. SIGPIPE 13 at bit 12.
  EXPECT_EQ(MaskOf(status, "SigIgn") & (uint64_t{1} << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(MaskOf(status, "SigBlk"), 0u);
}

TEST(Process, FindProgramLooksCaseBlindForAnExecutableFile) {
  TempDir dir;
  std::filesystem::create_directory(dir / "Util");
  WriteFile(dir / "Util/PkZip", "#!/bin/sh\n");
  ASSERT_EQ(chmod((dir / "Util/PkZip").c_str(), 0755), 0);
  WriteFile(dir / "Util/Archivers", "data");
  // A missing folder and an empty entry come first; both must be passed over without hiding the
  // match in UTIL.
  const V dirs{dir / "missing", "", dir / "UTIL"};
  EXPECT_EQ(plat::FindProgram("pkzip", dirs), dir / "Util/PkZip");
  EXPECT_FALSE(plat::FindProgram("Archivers", dirs));  // not executable
  // A name with a path part is refused, even when it would lead to an executable file.
  EXPECT_FALSE(plat::FindProgram("../Util/PkZip", {dir / "Util"}));
  EXPECT_FALSE(plat::FindProgram("Util", {dir.path()}));  // a folder
}

TEST(Process, SearchListsSplitOnSemicolonsOrColons) {
  struct Case {
    const char* list;
    V dirs;
  };
  // A drive letter is dropped, backslashes become slashes, spaces around an entry are trimmed and
  // empty entries vanish, so "C:\\UTIL;D:\\BIN;" gives "/UTIL" and "/BIN".
  const Case cases[] = {
      {"C:\\UTIL;D:\\BIN;", {"/UTIL", "/BIN"}},
      {"/usr/bin:/bin", {"/usr/bin", "/bin"}},
      {"Mailer ; .\\System;;", {"Mailer", "./System"}},
      {"", {}},
      {"single", {"single"}},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::SplitSearchPath(c.list), c.dirs) << c.list;
}

}  // namespace
