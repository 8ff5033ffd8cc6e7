// The ombrel program itself: one copy at a time, the exit code of a failed
// listen, and the status screen in a terminal (tmux).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "ChatClient.h"
#include "platform/NamedSem.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"

using namespace std::chrono_literals;

namespace {

plat::ProcessResult RunOmbrel(const std::string& workDir, const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv{OMBREL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  plat::ProcessOptions o;
  o.workDir = workDir;
  o.timeoutMs = 30000;
  o.onOutputLine = [out](std::string_view line) { *out += std::string(line) + "\n"; };
  return plat::RunProcess(argv, o);
}

TEST(OmbrelProgram, ASecondCopyEndsWithMinusOne) {
  plattest::TempDir dir;
  plattest::ScopedIpcDir ipc;
  plat::NamedMutex first;
  ASSERT_EQ(first.Create("\\SEM32\\ChatServerOnline", true), 0u);
  std::string out;
  const auto r = RunOmbrel(dir.path(), {"-DEBUG", "-PORT=0"}, &out);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(out.find("Ombrel Already Running"), std::string::npos);
}

TEST(OmbrelProgram, APortInUseEndsWithAnError) {
  plattest::TempDir dir;
  plattest::ScopedIpcDir ipc;
  plat::UniqueFd busy(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(busy.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(busy.get(), 1), 0);
  socklen_t len = sizeof addr;
  getsockname(busy.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  std::string out;
  const auto r = RunOmbrel(dir.path(), {"-DEBUG", "-PORT=" + std::to_string(ntohs(addr.sin_port))}, &out);
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(plattest::ReadFile(dir / "Ombrel.Log").find("Cannot listen on TCP port"), std::string::npos);
}

// A mistyped port is named and stops the program, rather than it serving
// on another port.
TEST(OmbrelProgram, ABadPortIsAUsageError) {
  plattest::TempDir dir;
  plattest::ScopedIpcDir ipc;
  for (const std::string value : {"abc", "99999", "65536", "12x", "", "-1", " 5"}) {
    std::string out;
    const auto r = RunOmbrel(dir.path(), {"-DEBUG", "-PORT=" + value}, &out);
    ASSERT_TRUE(r.exited) << value;
    EXPECT_NE(r.exitCode, 0) << value;
    EXPECT_NE(out.find("bad port \"" + value + "\""), std::string::npos) << value << ": " << out;
    EXPECT_NE(out.find("Usage:"), std::string::npos) << value;
  }
}

// A child whose standard output is a pipe nobody reads.
class UndrainedOmbrel {
 public:
  // `env`: variables set for the child over ours; `descriptorLimit`: its
  // RLIMIT_NOFILE when not 0.
  UndrainedOmbrel(const std::string& workDir, const std::vector<std::string>& args,
                  const std::vector<std::string>& env = {}, rlim_t descriptorLimit = 0) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    fcntl(out[0], F_SETPIPE_SZ, 4096);  // full after a few rows
    // Made before the fork: the child only calls what is safe there.
    std::vector<char*> argv{const_cast<char*>(OMBREL_PATH)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      if (chdir(workDir.c_str()) != 0) _exit(126);
      if (descriptorLimit != 0) {
        const rlimit limit{descriptorLimit, descriptorLimit};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
      }
      execve(OMBREL_PATH, argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    pipe_.reset(out[0]);
  }
  ~UndrainedOmbrel() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status within the time; -1 when it is still running then.
  int WaitExit(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(20ms);
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  plat::UniqueFd pipe_;
};

uint16_t PortFromLog(const std::string& logPath, int ms = 20000) {
  std::smatch m;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    const std::string log = plattest::ReadFile(logPath);
    if (std::regex_search(log, m, std::regex("listening on TCP port ([0-9]+)"))) return static_cast<uint16_t>(std::stoi(m[1]));
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// A console that takes nothing loses screen frames; callers are served on,
// and SIGTERM ends the program as always.
TEST(OmbrelProgram, AStuckConsoleHoldsNothing) {
  plattest::TempDir dir;
  plattest::ScopedIpcDir ipc;
  mkdir((dir / "bbs").c_str(), 0755);
  mkdir((dir / "Temp").c_str(), 0755);
  UndrainedOmbrel ombrel(dir / "bbs", {"-PORT=0"});
  const uint16_t port = PortFromLog(dir / "bbs/Ombrel.Log");
  ASSERT_NE(port, 0);
  // Users on the nodes of the first page, each moving from area to area:
  // every move is a row to draw, far more than the pipe holds.
  std::vector<std::unique_ptr<chattest::ChatClient>> users;
  for (uint32_t n = 1; n <= 16; ++n) {
    users.push_back(std::make_unique<chattest::ChatClient>(port));
    ASSERT_TRUE(users.back()->connected());
    users.back()->Register("User" + std::to_string(n), n);
  }
  // Registered: each has its presence file (a server stuck on its screen
  // registers nobody past the rows the console took).
  for (uint32_t n = 1; n <= 16; ++n) {
    const std::string file = dir / ("Temp/User" + std::to_string(n));
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(file) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
  }
  for (int round = 0; round < 20; ++round)
    for (auto& u : users) u->Join("Area" + std::to_string(round));
  // Messages between them go while their rows are drawn.
  users[0]->Message(chat::kTypeNodeMsg, 2, "are you there");
  auto p = users[1]->Read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "are you there");
  users[15]->Message(chat::kTypeNodeMsg, 1, "still serving");
  p = users[0]->Read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "still serving");
  ASSERT_EQ(kill(ombrel.pid(), SIGTERM), 0);
  EXPECT_EQ(ombrel.WaitExit(20000), 0);
  EXPECT_NE(plattest::ReadFile(dir / "bbs/Ombrel.Log").find("Ombrel ends"), std::string::npos);
}

// A flood of callers from one address gets that address's places and no
// more: under a low descriptor limit, a pair calling from another address
// is served all the same, and the callers turned away are told in the log.
TEST(OmbrelProgram, AFloodFromOneAddressLeavesRoomForOthers) {
  plattest::TempDir dir;
  plattest::ScopedIpcDir ipc;
  mkdir((dir / "bbs").c_str(), 0755);
  mkdir((dir / "Temp").c_str(), 0755);
  // 256 descriptors serve (256 - 64) / 4 = 48 connections; the flood alone
  // would need several descriptors for each of its 150.
  UndrainedOmbrel ombrel(dir / "bbs", {"-PORT=0"}, {"OMBREL_PER_ADDRESS=20"}, 256);
  const uint16_t port = PortFromLog(dir / "bbs/Ombrel.Log");
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<chattest::ChatClient>> flood;
  for (uint32_t n = 0; n < 150; ++n) {
    flood.push_back(std::make_unique<chattest::ChatClient>(port, "127.0.0.1"));
    ASSERT_TRUE(flood.back()->connected()) << n;
    flood.back()->Register("Flood" + std::to_string(n), 100 + n);
  }
  chattest::ChatClient one(port, "127.0.0.2");
  chattest::ChatClient two(port, "127.0.0.2");
  ASSERT_TRUE(one.Register("One", 1));
  ASSERT_TRUE(two.Register("Two", 2));
  // Two's registration is had once a message to it arrives.
  std::optional<chat::ChatPacket> p;
  for (int tries = 0; tries < 100 && !p; ++tries) {
    one.Message(chat::kTypeNodeMsg, 2, "hello two");
    p = two.Read(200);
  }
  ASSERT_TRUE(p) << "the pair was not served";
  EXPECT_EQ(p->text, "hello two");
  two.Message(chat::kTypeNodeMsg, 1, "hello one");
  for (p = one.Read(); p && p->text != "hello one";) p = one.Read();
  ASSERT_TRUE(p);
  EXPECT_NE(plattest::ReadFile(dir / "bbs/Ombrel.Log").find("over the cap of connections from its address"),
            std::string::npos);
  ASSERT_EQ(kill(ombrel.pid(), SIGTERM), 0);
  EXPECT_EQ(ombrel.WaitExit(20000), 0);
}

// A mistyped cap in the environment is named and stops the program.
TEST(OmbrelProgram, ABadConnectionCapIsAUsageError) {
  plattest::TempDir dir;
  plattest::ScopedIpcDir ipc;
  setenv("OMBREL_CONNECTIONS", "200x", 1);
  std::string out;
  const auto r = RunOmbrel(dir.path(), {"-DEBUG", "-PORT=0"}, &out);
  unsetenv("OMBREL_CONNECTIONS");
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(out.find("bad number \"200x\" in OMBREL_CONNECTIONS"), std::string::npos) << out;
  EXPECT_NE(out.find("Usage:"), std::string::npos) << out;
}

// The program runs in a tmux pane of 80 by 25; the test reads the pane.
class OmbrelInTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(bbs.c_str(), 0755);
    mkdir((dir / "Temp").c_str(), 0755);
    const auto r = Tmux({"new-session", "-d", "-x", "80", "-y", "25", "-c", bbs, "-e", "VIPC=" + (dir / "ipc"),
                         "-e", "LANG=C.UTF-8", std::string(OMBREL_PATH) + " -PORT=0"});
    ASSERT_TRUE(r.Ok());
  }
  void TearDown() override { Tmux({"kill-server"}); }

  plat::ProcessResult Tmux(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {"tmux", "-S", dir / "tmux.sock"});
    plat::ProcessOptions o;
    o.timeoutMs = 5000;
    std::string sink;
    std::string* to = out ? out : &sink;
    o.onOutputLine = [to](std::string_view line) { *to += std::string(line) + "\n"; };
    return plat::RunProcess(args, o);
  }
  std::string Pane() {
    std::string out;
    Tmux({"capture-pane", "-p", "-t", "0"}, &out);
    return out;
  }
  std::string PaneLine(int n) {  // 1-based screen line
    std::istringstream pane(Pane());
    std::string line;
    for (int i = 0; i < n && std::getline(pane, line); ++i) {
    }
    return line;
  }
  bool PaneShows(const std::string& text, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (Pane().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  uint16_t Port() { return PortFromLog(bbs + "/Ombrel.Log"); }

  plattest::TempDir dir;
  std::string bbs = dir / "bbs";
};

TEST_F(OmbrelInTmux, StatusScreenShowsUsersPagesAndQuits) {
  ASSERT_TRUE(PaneShows("Welka Plax/2 Chat Server Version 8.00"));
  const uint16_t port = Port();
  ASSERT_NE(port, 0);
  EXPECT_NE(PaneLine(7).find("00"), std::string::npos);
  EXPECT_NE(PaneLine(23).find("16"), std::string::npos);
  EXPECT_NE(PaneLine(23).find("Waiting for User"), std::string::npos);

  chattest::ChatClient alice(port);
  alice.Register("Alice", 3);
  ASSERT_TRUE(PaneShows("Alice"));
  alice.Join("Lob\x1b[2Jby");  // control bytes never reach the screen
  ASSERT_TRUE(PaneShows("Lob[2Jby"));
  const std::string row = PaneLine(10);
  EXPECT_NE(row.find("03"), std::string::npos) << row;
  EXPECT_NE(row.find("Alice"), std::string::npos) << row;
  EXPECT_NE(row.find("Lob[2Jby"), std::string::npos) << row;

  chattest::ChatClient bob(port);
  bob.Register("Bob", 20);
  Tmux({"send-keys", "-t", "0", "N"});
  ASSERT_TRUE(PaneShows("Bob"));
  EXPECT_NE(PaneLine(7).find("17"), std::string::npos);
  EXPECT_NE(PaneLine(10).find("Bob"), std::string::npos) << PaneLine(10);
  EXPECT_EQ(Pane().find("Alice"), std::string::npos);

  alice.Close();
  // The program reads the next key after a pause of its own; the key waits
  // in the terminal until then.
  Tmux({"send-keys", "-t", "0", "P"});
  ASSERT_TRUE(PaneShows("00"));
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until && PaneLine(10).find("Waiting for User") == std::string::npos)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(PaneLine(10).find("Waiting for User"), std::string::npos) << PaneLine(10);
  EXPECT_EQ(Pane().find("Alice"), std::string::npos);

  Tmux({"send-keys", "-t", "0", "q"});
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end && Tmux({"has-session"}).Ok()) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Tmux({"has-session"}).Ok());
  EXPECT_NE(plattest::ReadFile(bbs + "/Ombrel.Log").find("Ombrel ends"), std::string::npos);
}

}  // namespace
