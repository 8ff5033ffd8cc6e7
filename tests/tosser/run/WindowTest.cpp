// The windowed build's status window on a private Xvfb display.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "TosserFixture.h"
#include "platform/Clock.h"
#include "platform/NamedSem.h"
#include "platform/UniqueFd.h"
#include "tosser/base/Status.h"
#include "tosser/base/Version.h"
#include "tosser/run/window/StatusWindow.h"

using namespace tosser::run;

namespace {

// Starts Xvfb on a free display number (Xvfb picks it and tells it through
// -displayfd) and points DISPLAY at it once the display's socket answers. A
// start that fails (another server took the number meanwhile, a busy
// machine) is ended and tried again.
class XvfbDisplay : public ::testing::Environment {
 public:
  void SetUp() override {
    for (int attempt = 0; attempt < kAttempts && pid_ <= 0; ++attempt) TryStart();
    ASSERT_GT(pid_, 0) << "Xvfb did not start";
    setenv("DISPLAY", display_.c_str(), 1);
  }
  void TearDown() override { Stop(); }

 private:
  static constexpr int kAttempts = 5;
  static constexpr int kStartMs = 20000;

  void TryStart() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = dup(fds[1]);  // without close-on-exec, for Xvfb
      std::string fd = std::to_string(out);
      // -noreset: the server would otherwise reset when its last client
      // (the socket probe below) goes, refusing the window's connection
      // for that moment.
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp",
             "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      return;
    }
    pid_ = pid;
    const std::string number = ReadLine(fds[0]);
    close(fds[0]);
    if (!number.empty() && SocketAnswers(number)) {
      display_ = ":" + number;
      return;
    }
    Stop();
  }

  // The display number Xvfb writes once it listens, up to its newline.
  static std::string ReadLine(int fd) {
    std::string text;
    const uint32_t deadline = plat::MsCount() + kStartMs;
    for (;;) {
      const uint32_t left = plat::MsLeft(plat::MsCount(), deadline);
      if (left == 0) return "";
      pollfd p{fd, POLLIN, 0};
      const int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return "";
      char buf[16];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return "";
      text.append(buf, static_cast<size_t>(n));
      const size_t end = text.find('\n');
      if (end != std::string::npos) {
        text.resize(end);
        return text.find_first_not_of("0123456789") == std::string::npos ? text : "";
      }
    }
  }

  static bool SocketAnswers(const std::string& number) {
    const std::string path = "/tmp/.X11-unix/X" + number;
    return WaitUntil(
        [&] {
          plat::UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
          if (!s) return false;
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
          return connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        },
        kStartMs);
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
};

const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new XvfbDisplay);

TEST(StatusWindow, LinesChangeMinimiseHidesAndCloseKeepsTheWorkerRunning) {
  int argc = 1;
  char arg0[] = "tollmr";
  char* argvStore[] = {arg0, nullptr};
  char** argv = argvStore;
  ASSERT_TRUE(StatusWindowInitToolkit(&argc, &argv));

  std::atomic<bool> workerFinished{false};
  std::string top, packet, afterChange, scanning;
  bool shown = false, hiddenWhenMinimised = false, shownWhenRestored = false, hiddenAfterClose = false;
  ASSERT_EQ(StatusWindowOpen([&] {
              StatusShow(kStatusTop, " ** Loading Message Areas ** ");
              StatusShow(kStatusPacket, "%s", "00A1B2C3.PKT");
              StatusShow(kStatusScanning, "%s", "LOCAL.CHAT");
              // Posted lines arrive in order; a round trip through the
              // window's thread shows them applied.
              shown = WaitUntil([] { return StatusWindowIsShown(); }, 60000);
              top = StatusWindowLineText(kStatusTop);
              packet = StatusWindowLineText(kStatusPacket);
              scanning = StatusWindowLineText(kStatusScanning);
              StatusShow(kStatusTop, "Runtime: %lu mins %lu secs", 1ul, 5ul);
              afterChange = StatusWindowLineText(kStatusTop);

              // The window's thread applies these as it gets to them; a busy
              // machine may take a moment.
              StatusWindowSetMinimised(true);
              hiddenWhenMinimised = WaitUntil([] { return !StatusWindowControlsShown(); }, 60000);
              StatusWindowSetMinimised(false);
              shownWhenRestored = WaitUntil([] { return StatusWindowControlsShown(); }, 60000);

              // The user closes the window mid-run: the run goes on.
              StatusWindowRequestClose();
              hiddenAfterClose = WaitUntil([] { return !StatusWindowIsShown(); }, 60000);
              StatusShow(kStatusArea, "still running");
              plat::SleepMs(50);
              workerFinished = true;
              StatusWindowPostQuit();
            }),
            0);
  StatusWindowRun();
  StatusWindowClose();
  EXPECT_TRUE(workerFinished);
  EXPECT_TRUE(shown);
  EXPECT_EQ(top, " ** Loading Message Areas ** ");
  EXPECT_EQ(packet, "00A1B2C3.PKT");
  EXPECT_EQ(scanning, "LOCAL.CHAT");
  EXPECT_EQ(afterChange, "Runtime: 1 mins 5 secs");
  EXPECT_TRUE(hiddenWhenMinimised);
  EXPECT_TRUE(shownWhenRestored);
  EXPECT_TRUE(hiddenAfterClose);
}

// The real windowed program: its window appears (found by its title on the
// display) while it waits, and the process ends with 0 after the run.
TEST(StatusWindow, WindowedProgramShowsItsWindowAndExitsZero) {
  TempBbs bbs;
  bbs.WriteControlFile();
  plat::NamedMutex vmsg;
  ASSERT_EQ(vmsg.Create("\\SEM32\\VMSG.RUN", true), plat::kNoError);
  TosserProcess p(TOLLMR_PATH, bbs, {"TOLLMR.CTL", "S", "NE"});
  bool found = WaitUntil(
      [] {
        plat::ProcessOptions opts;
        opts.onOutputLine = [](std::string_view) {};
        return plat::RunProcess({"xdotool", "search", "--name", "^Toll Moor$"}, opts).Ok();
      },
      120000);  // under the thread sanitizer on a loaded machine it takes half a minute
  EXPECT_TRUE(found) << "no window titled \"Toll Moor\"";
  vmsg.Close();
  ASSERT_TRUE(p.Wait());
  EXPECT_TRUE(p.Result().exited);
  EXPECT_EQ(p.Result().exitCode, 0);
  EXPECT_NE(bbs.Read("TollMr.Log").find("Runtime, "), std::string::npos);
  // The windowed run prints nothing of the text-mode build.
  EXPECT_EQ(p.Output().find("non PM single thread mode"), std::string::npos);
}

TEST(StatusWindow, WithoutADisplayTheProgramRunsInItsNonWindowedMode) {
  TempBbs bbs;
  bbs.WriteControlFile();
  std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  TosserProcess p(TOLLMR_PATH, bbs, {"TOLLMR.CTL", "S", "NE"});
  ASSERT_TRUE(p.Wait());
  setenv("DISPLAY", saved.c_str(), 1);
  EXPECT_EQ(p.Result().exitCode, 0);
  const std::string begin = "Begin, " + std::string(kProductName) + " v" + std::string(kVersionText);
  EXPECT_NE(p.Output().find(begin), std::string::npos) << p.Output();
  EXPECT_NE(p.Output().find("Tollmr starting non PM single thread mode"), std::string::npos);
  EXPECT_NE(p.Output().find("Runtime: 0 mins"), std::string::npos);
}

// A run that fails ends the process with its exit code in both modes: here
// a message area list that cannot be read (a folder in its place).
TEST(StatusWindow, TheRunsExitCodeIsTheProcesss) {
  for (const bool windowed : {true, false}) {
    SCOPED_TRACE(windowed ? "windowed" : "without a display");
    TempBbs bbs;
    bbs.WriteControlFile();
    std::filesystem::remove(bbs.PathOf("System/Message_Areas"));
    std::filesystem::create_directories(bbs.PathOf("System/Message_Areas"));
    std::string saved = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    if (!windowed) unsetenv("DISPLAY");
    TosserProcess p(TOLLMR_PATH, bbs, {"TOLLMR.CTL", "S", "NE"});
    const bool ended = p.Wait();
    setenv("DISPLAY", saved.c_str(), 1);
    ASSERT_TRUE(ended);
    EXPECT_EQ(p.Result().exitCode, 3);
    EXPECT_NE(bbs.Read("TollMr.Log").find("'System\\Message_Areas' could not be read: Is a directory"),
              std::string::npos);
  }
}

}  // namespace
