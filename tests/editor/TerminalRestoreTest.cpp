// The terminal comes back as it was: kandrel on a pseudo-terminal, ended by
// its own exit key and by a signal; the line settings read afterwards from
// the master side.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "EditorFixture.h"
#include "platform/UniqueFd.h"

namespace {

using namespace edtest;

class PtyKandrel {
 public:
  explicit PtyKandrel(const BbsDir& bbs) {
    int master = -1;
    winsize ws{};
    ws.ws_row = 25;
    ws.ws_col = 80;
    pid_ = forkpty(&master, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (chdir(bbs.path().c_str()) != 0) _exit(126);
      ::setenv("VIPC", (bbs / "IPC").c_str(), 1);
      ::setenv("LANG", "C", 1);
      execl(KANDREL_PATH, "kandrel", static_cast<char*>(nullptr));
      _exit(127);
    }
    master_.reset(master);
  }
  ~PtyKandrel() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Reads the output until it holds the text (up to 10 s).
  bool WaitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (seen_.find(text) != std::string::npos) return true;
      Drain(50);
    }
    return false;
  }
  // Takes what the program wrote within ms, so it never blocks on output.
  void Drain(int ms) {
    pollfd p{master_.get(), POLLIN, 0};
    if (poll(&p, 1, ms) > 0) {
      char buf[4096];
      const ssize_t n = read(master_.get(), buf, sizeof buf);
      if (n > 0) seen_.append(buf, static_cast<size_t>(n));
    }
  }
  void Send(const std::string& s) { ASSERT_EQ(write(master_.get(), s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  bool Raw() {
    termios t{};
    tcgetattr(master_.get(), &t);
    return (t.c_lflag & (ICANON | ECHO)) == 0;
  }
  // The exit status, or -1 when it did not end within 10 s.
  int Wait() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      Drain(20);
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
    }
    return -1;
  }
  int master() const { return master_.get(); }
  void Signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  plat::UniqueFd master_;
  std::string seen_;
};

bool Cooked(int master) {
  termios t{};
  tcgetattr(master, &t);
  return (t.c_lflag & (ICANON | ECHO)) == (ICANON | ECHO);
}

TEST(TerminalRestore, AfterExitKeyAndAfterSignal) {
  BbsDir bbs;
  {
    // Ctrl-C is a key of the editors, not a signal; X then ends the program.
    PtyKandrel k(bbs);
    ASSERT_TRUE(k.WaitFor("to exit editor"));
    EXPECT_TRUE(k.Raw());
    k.Send("\x03");
    k.Send("x");
    const int status = k.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(Cooked(k.master()));
  }
  {
    PtyKandrel k(bbs);
    ASSERT_TRUE(k.WaitFor("to exit editor"));
    EXPECT_TRUE(k.Raw());
    k.Signal(SIGTERM);
    const int status = k.Wait();
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(Cooked(k.master()));
  }
}

}  // namespace
