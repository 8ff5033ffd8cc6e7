// The shared library's exports, and FTP() itself run as a host would run it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "FtpFixture.h"

extern char** environ;

namespace ftptest {
namespace {

std::set<std::string> DynamicSymbols(const std::string& library) {
  std::set<std::string> names;
  const std::string cmd = "nm -D --defined-only " + library;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char addr[64], kind[8], name[400];
    if (std::sscanf(line, "%63s %7s %399s", addr, kind, name) == 3) names.insert(name);
  }
  pclose(p);
  return names;
}

TEST(FtpExports, ExactlyFtpThePathHelperAndTheThreadClass) {
  std::set<std::string> got = DynamicSymbols(WELKAFTP_SO_PATH);
  // The sanitizer build adds markers of its own for exported data.
  for (auto it = got.begin(); it != got.end();) {
    it = it->rfind("__odr_asan", 0) == 0 || it->rfind("__asan", 0) == 0 ? got.erase(it) : std::next(it);
  }
  const std::set<std::string> want = {
      "FTP",
      "FtpResolvePath",
      "ThreadStarter",
      "_ZN6Thread19SetDefaultStackSizeEm",  // Thread::SetDefaultStackSize(unsigned long)
      "_ZN6ThreadC1Em",                     // Thread::Thread(unsigned long)
      "_ZN6ThreadC2Em",
      "_ZN6Thread5StartEv",
      "_ZN6Thread13SuspendThreadEv",
      "_ZN6Thread10KillThreadEv",
      "_ZN6Thread12ResumeThreadEv",
      "_ZN6Thread8ChangePREmm",
      "_ZN6Thread16DefaultStackSizeE",
      "_ZN6ThreadD0Ev",  // the virtual destructor a derived class's own calls
      "_ZN6ThreadD1Ev",
      "_ZN6ThreadD2Ev",
      "_ZTV6Thread",  // what a host's derived class needs of its base
      "_ZTI6Thread",
      "_ZTS6Thread",
  };
  EXPECT_EQ(got, want);
}

uint16_t FreePort() {
  plat::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

class FtpEntryTest : public ::testing::Test {
 protected:
  void TearDown() override { StopHost(SIGKILL); }
  // `environment`: the child's, in place of this process's (empty: ours).
  std::unique_ptr<FtpTestClient> StartHost(const std::vector<std::string>& environment = {});
  void StopHost(int signal);

  plattest::TempDir dir_;
  plattest::ScopedIpcDir ipc_;
  pid_t child_ = -1;
  uint16_t port_ = 0;
};

// CPU time (user and system) of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  const std::string stat = plattest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  unsigned long utime = 0, stime = 0;
  // Fields after the name: state (3) ... utime (14), stime (15).
  std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return static_cast<long>(utime + stime);
}

// Starts ftp_testhost serving dir_ (its standard error in stderr.log) and
// returns a client that has its greeting; null when none came.
std::unique_ptr<FtpTestClient> FtpEntryTest::StartHost(const std::vector<std::string>& environment) {
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::unique_ptr<FtpTestClient> c;
  // The port is free when chosen; another program may take it before the
  // server binds it, so a few tries.
  for (int attempt = 0; attempt < 5 && !c; ++attempt) {
    port_ = FreePort();
    const std::string portText = std::to_string(port_);
    const std::string root = dir_.path();
    const std::string errLog = dir_ / "stderr.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(FTP_TESTHOST_PATH), const_cast<char*>(root.c_str()),
                    const_cast<char*>(kUser), const_cast<char*>(kPassword), const_cast<char*>(portText.c_str()),
                    nullptr};
    const int rc =
        posix_spawn(&child_, FTP_TESTHOST_PATH, &fa, nullptr, argv, environment.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return nullptr;
    for (int i = 0; i < 100 && !c; ++i) {
      auto probe = std::make_unique<FtpTestClient>(port_);
      if (probe->Greeting().code == 220) c = std::move(probe);
      else std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    if (!c) StopHost(SIGKILL);
  }
  return c;
}

void FtpEntryTest::StopHost(int signal) {
  if (child_ <= 0) return;
  kill(child_, signal);
  waitpid(child_, nullptr, 0);
  child_ = -1;
}

TEST_F(FtpEntryTest, ServesThroughTheSharedLibraryAndHoldsTheInstallation) {
  plattest::WriteFile(dir_ / "hello.txt", "hello\n");
  std::unique_ptr<FtpTestClient> c = StartHost();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Login(kUser, kPassword));
  EXPECT_EQ(c->Command("TYPE I").code, 200);
  ASSERT_EQ(c->Port().code, 200);
  ASSERT_EQ(c->Command("RETR hello.txt").code, 150);
  ASSERT_TRUE(c->AcceptData());
  EXPECT_EQ(c->ReadData(), "hello\n");
  EXPECT_EQ(c->ReadReply().code, 226);

  // The running server holds this installation: a second FTP() refuses.
  TestHost host(dir_.path(), kUser, kPassword);
  EXPECT_EQ(FTP(FreePort(), host.Table()), 1);

  StopHost(SIGTERM);
  const std::string log = plattest::ReadFile(dir_ / "stderr.log");
  EXPECT_NE(log.find("FTP: Creating Base FTP Server\n\r"), std::string::npos) << log;
  EXPECT_NE(log.find("Got 0 from Connect\n\r"), std::string::npos) << log;
}

TEST_F(FtpEntryTest, PortInUseReturnsOne) {
  plat::UniqueFd busy(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(busy.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(busy.get(), 1), 0);
  socklen_t len = sizeof a;
  getsockname(busy.get(), reinterpret_cast<sockaddr*>(&a), &len);
  TestHost host(dir_.path(), kUser, kPassword);
  EXPECT_EQ(FTP(ntohs(a.sin_port), host.Table()), 1);
}

// At its descriptor limit the server neither spins nor floods its log: it
// says so once an episode, waits, and serves again once callers have gone.
TEST_F(FtpEntryTest, OutOfDescriptorsTheAcceptLoopWaits) {
  // The sanitizer build's own checks need descriptors of their own (its
  // memory probes use a pipe) and report errors that are not there when the
  // process has none left: in this child they only report, and the test
  // judges the server by what it does.
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("UBSAN_OPTIONS=", 0) != 0) environment.emplace_back(*e);
  environment.emplace_back("UBSAN_OPTIONS=" + std::string(getenv("UBSAN_OPTIONS") ? getenv("UBSAN_OPTIONS") : "") +
                           ":halt_on_error=0");
  std::unique_ptr<FtpTestClient> first = StartHost(environment);
  ASSERT_TRUE(first);
  const rlimit few{48, 48};
  ASSERT_EQ(prlimit(child_, RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<plat::UniqueFd> callers;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port_);
  for (int i = 0; i < 90; ++i) {
    plat::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    callers.push_back(std::move(s));
  }
  // The limit is reached once the server says so (a slow build starts its
  // sessions slowly: a fixed pause would measure the start-up, not the wait).
  for (int i = 0; i < 200 && plattest::ReadFile(dir_ / "stderr.log").find("Cannot accept") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const size_t logBefore = plattest::ReadFile(dir_ / "stderr.log").size();
  const long cpuBefore = CpuTicks(child_);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long cpuUsed = CpuTicks(child_) - cpuBefore;
  const std::string log = plattest::ReadFile(dir_ / "stderr.log");
  EXPECT_LT(cpuUsed, sysconf(_SC_CLK_TCK) / 4) << "ticks in one second";
  EXPECT_LT(log.size() - logBefore, 2000u) << log.substr(logBefore, 2000);
  size_t said = 0;
  for (size_t at = log.find("Cannot accept"); at != std::string::npos; at = log.find("Cannot accept", at + 1)) ++said;
  // Once per episode; at the very edge of the limit (a session's look-up
  // taking a descriptor for a moment) episodes may follow each other, but
  // at most one per wait of the loop.
  EXPECT_GE(said, 1u) << log.substr(0, 2000);
  EXPECT_LE(said, 15u) << log.substr(0, 2000);
  // The callers go; their sessions end and give the descriptors back (the
  // callers still queued may make the loop wait once more on the way).
  callers.clear();
  first.reset();
  std::unique_ptr<FtpTestClient> again;
  for (int i = 0; i < 100 && !again; ++i) {
    auto probe = std::make_unique<FtpTestClient>(port_);
    if (probe->Greeting().code == 220) again = std::move(probe);
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Login(kUser, kPassword));
}

}  // namespace
}  // namespace ftptest
