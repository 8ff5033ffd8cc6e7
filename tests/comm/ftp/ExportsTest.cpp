// The shared library's exports, and FTP() itself run as a host would run it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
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

// What a command prints on its standard output.
std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char chunk[1024];
  while (fgets(chunk, sizeof chunk, p)) out += chunk;
  pclose(p);
  return out;
}

TEST(FtpExports, ExactlyFtpThePathHelperAndTheThreadClass) {
  std::set<std::string> got = DynamicSymbols(WELKAFTP_SO_PATH);
  // The sanitizer build adds markers of its own for exported data, and weak
  // copies of the line library's type information for its type checks (the
  // loader merges them with liblurva.so's own).
  const auto sanitizerOnly = [](const std::string& name) {
    return name.rfind("__odr_asan", 0) == 0 || name.rfind("__asan", 0) == 0 || name.rfind("_ZTIN5lurva", 0) == 0 ||
           name.rfind("_ZTSN5lurva", 0) == 0;
  };
  for (auto it = got.begin(); it != got.end();) it = sanitizerOnly(*it) ? got.erase(it) : std::next(it);
  const std::set<std::string> want = {
      "FTP",
      "FtpServe",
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

// The FTP library carries no copy of the line classes: it takes them (and
// their test seams) from liblurva.so, so a process holds one of each.
TEST(FtpExports, LineClassesComeFromTheLineLibrary) {
  const std::string needed = CommandOutput("readelf -d " + std::string(WELKAFTP_SO_PATH));
  EXPECT_NE(needed.find("[liblurva.so.1]"), std::string::npos) << needed;
  EXPECT_NE(needed.find("[libvplatform.so.1]"), std::string::npos) << needed;

  const std::string defined = CommandOutput("nm -C --defined-only " + std::string(WELKAFTP_SO_PATH));
  ASSERT_NE(defined.find("Thread::Start()"), std::string::npos) << "no symbol table to look at";
  for (const char* own : {"lurva::SocketConnection::TxBlock(", "lurva::Connection::RxBlockWait(", "plat::IpcPath("})
    EXPECT_EQ(defined.find(own), std::string::npos) << own << " is defined in the FTP library";
}

// ftp_testhost with `args` (its standard output and error on pipes),
// under `environment` (empty: this process's).
struct HostProcess {
  pid_t pid = -1;
  plat::UniqueFd out, err;
};

HostProcess SpawnHost(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
  HostProcess h;
  plat::UniqueFd outWrite, errWrite;
  if (!plat::MakePipe(h.out, outWrite) || !plat::MakePipe(h.err, errWrite)) return h;
  std::vector<char*> argv{const_cast<char*>(FTP_TESTHOST_PATH)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outWrite.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, errWrite.get(), 2);
  if (posix_spawn(&h.pid, FTP_TESTHOST_PATH, &fa, nullptr, argv.data(),
                  environment.empty() ? environ : envp.data()) != 0) {
    h.pid = -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  return h;
}

// Reads `fd` until `stop` says it has what it needs, the end (`ended`
// set), or the deadline; what came.
template <typename Stop>
std::string ReadUntil(int fd, std::chrono::seconds limit, Stop stop, bool* ended = nullptr) {
  std::string got;
  if (ended) *ended = false;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!stop(got)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      if (ended) *ended = n == 0;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Takes in all that a child writes to a pipe, on a thread of its own, so
// that the child never waits on a full pipe; the test waits for a line.
class PipeDrain {
 public:
  explicit PipeDrain(plat::UniqueFd fd) : fd_(std::move(fd)), thread_([this] { Drain(); }) {}
  // The child must have ended (or closed its end) before this goes.
  ~PipeDrain() { thread_.join(); }
  // Waits until what came holds `text`, or the pipe ended, or the limit.
  bool WaitFor(std::string_view text, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit,
                             [&] { return text_.find(text) != std::string::npos || ended_; }) &&
           text_.find(text) != std::string::npos;
  }
  bool WaitForEnd(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  void Drain() {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (n <= 0) {
        ended_ = true;
        changed_.notify_all();
        return;
      }
      text_.append(buf, static_cast<size_t>(n));
      changed_.notify_all();
    }
  }

  plat::UniqueFd fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

class FtpEntryTest : public ::testing::Test {
 protected:
  void TearDown() override { StopHost(SIGKILL); }
  // `environment`: the child's, in place of this process's (empty: ours).
  std::unique_ptr<FtpTestClient> StartHost(const std::vector<std::string>& environment = {});
  void StopHost(int signal);
  // What the host has written to its standard error so far (once stopped:
  // all of it).
  std::string HostLog() { return log_ ? log_->Text() : std::string(); }

  plattest::TempDir dir_;
  plattest::ScopedIpcDir ipc_;
  HostProcess host_;
  std::unique_ptr<PipeDrain> log_;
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

// Starts ftp_testhost serving dir_ on a port of the system's choosing and
// returns a client that has its greeting; null when none came.
std::unique_ptr<FtpTestClient> FtpEntryTest::StartHost(const std::vector<std::string>& environment) {
  host_ = SpawnHost({dir_.path(), kUser, kPassword, "any"}, environment);
  if (host_.pid <= 0) return nullptr;
  log_ = std::make_unique<PipeDrain>(std::move(host_.err));
  const std::string said = ReadUntil(host_.out.get(), std::chrono::seconds(60),
                                     [](const std::string& got) { return got.find('\n') != std::string::npos; });
  unsigned port = 0;
  if (std::sscanf(said.c_str(), "Listening on port %u", &port) != 1 || port == 0 || port > 65535) {
    ADD_FAILURE() << "ftp_testhost said: " << said << HostLog();
    return nullptr;
  }
  port_ = static_cast<uint16_t>(port);
  auto c = std::make_unique<FtpTestClient>(port_);
  if (c->Greeting().code != 220) return nullptr;
  return c;
}

void FtpEntryTest::StopHost(int signal) {
  if (host_.pid <= 0) return;
  kill(host_.pid, signal);
  waitpid(host_.pid, nullptr, 0);
  host_.pid = -1;
  if (log_) log_->WaitForEnd(std::chrono::seconds(60));  // the child is gone: all it wrote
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

  // The running server holds this installation: a second FTP() refuses,
  // before it binds anything.
  TestHost host(dir_.path(), kUser, kPassword);
  testing::internal::CaptureStderr();
  const int second = FTP(port_, host.Table());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(second, 1);
  EXPECT_NE(said.find("Another process serves FTP for this installation"), std::string::npos) << said;

  StopHost(SIGTERM);
  const std::string log = HostLog();
  EXPECT_NE(log.find("FTP: Creating Base FTP Server\n\r"), std::string::npos) << log;
  EXPECT_NE(log.find("Got 0 from Connect\n\r"), std::string::npos) << log;
}

// A mistyped command line is refused with the bad value named, before
// anything is served.
TEST_F(FtpEntryTest, TestHostRefusesBadArguments) {
  plattest::WriteFile(dir_ / "afile", "x");
  const std::string missing = dir_ / "missing";
  const std::string file = dir_ / "afile";
  struct Case {
    std::string root, port, named;
  };
  const Case cases[] = {
      {missing, "2121", missing}, {file, "2121", file},    {dir_.path(), "abc", "abc"},
      {dir_.path(), "0", "'0'"},  {dir_.path(), "99999", "99999"}, {dir_.path(), "-5", "-5"},
      {dir_.path(), "21x", "21x"}, {dir_.path(), "", "''"},
  };
  // All at once: each ends by itself at once (its pipes close); one that
  // serves instead is stopped after a generous wait and fails its case.
  std::vector<HostProcess> hosts;
  for (const Case& k : cases) hosts.push_back(SpawnHost({k.root, kUser, kPassword, k.port}));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (size_t i = 0; i < hosts.size(); ++i) {
    const Case& k = cases[i];
    HostProcess& h = hosts[i];
    ASSERT_GT(h.pid, 0);
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - std::chrono::steady_clock::now());
    bool ended = false;
    const std::string err = ReadUntil(
        h.err.get(), std::max(left, std::chrono::seconds(1)), [](const std::string&) { return false; }, &ended);
    int status = 0;
    if (!ended) kill(h.pid, SIGKILL);
    waitpid(h.pid, &status, 0);
    EXPECT_TRUE(ended) << "served with ROOT " << k.root << " PORT " << k.port;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << k.root << " " << k.port;
    EXPECT_NE(err.find(k.named), std::string::npos) << err;
    EXPECT_NE(err.find("usage: ftp_testhost"), std::string::npos) << err;
  }
}

// The host program's server takes its limits from the environment: here
// one connection per address and one second to log in. A value that is not
// a number in range stops FTP() with the variable named.
TEST_F(FtpEntryTest, LimitsFromTheEnvironment) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.emplace_back("WELKAFTP_PER_ADDRESS=1");
  environment.emplace_back("WELKAFTP_LOGIN_SECONDS=1");
  std::unique_ptr<FtpTestClient> first = StartHost(environment);
  ASSERT_TRUE(first);
  FtpTestClient second(port_);
  EXPECT_EQ(second.Greeting().code, 421);
  EXPECT_EQ(first->ReadReply(60000).text, "421 Login time exceeded, closing control connection\r\n");
  EXPECT_TRUE(first->ClosedByServer());
  StopHost(SIGKILL);

  for (const char* bad : {"WELKAFTP_CONNECTIONS=12x", "WELKAFTP_PER_ADDRESS=0", "WELKAFTP_LOGIN_SECONDS=",
                          "WELKAFTP_LOGIN_SECONDS=3601"}) {
    std::vector<std::string> env = {bad, "VIPC=" + ipc_.path()};
    HostProcess h = SpawnHost({dir_.path(), kUser, kPassword, "any"}, env);
    ASSERT_GT(h.pid, 0);
    bool ended = false;
    const std::string err =
        ReadUntil(h.err.get(), std::chrono::seconds(60), [](const std::string&) { return false; }, &ended);
    int status = 0;
    if (!ended) kill(h.pid, SIGKILL);
    waitpid(h.pid, &status, 0);
    EXPECT_TRUE(ended) << bad;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << bad;
    const std::string name(bad, std::string_view(bad).find('='));
    EXPECT_NE(err.find(name + " is not a number of "), std::string::npos) << err;
  }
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

// The line of the host's log that shows the sanitizer's false type-check
// report of a process out of descriptors, or its failed reading of the
// suppressions file then, either of which ends the process; empty if none.
std::string SanitizerEndedTheHost(const std::string& log) {
  for (const char* mark : {"failed to read suppressions file", "which does not point to an object of type"}) {
    const size_t at = log.find(mark);
    if (at == std::string::npos) continue;
    const size_t start = log.rfind('\n', at);
    return log.substr(start == std::string::npos ? 0 : start + 1, log.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
  }
  return {};
}

// At its descriptor limit the server neither spins nor floods its log: it
// says so once an episode, waits, and serves again once callers have gone.
TEST_F(FtpEntryTest, OutOfDescriptorsTheAcceptLoopWaits) {
  // The sanitizer build's own checks need descriptors of their own and
  // report errors that are not there when the process has none left: a
  // virtual call's type check probes the object's memory through a pipe,
  // and without one finds the object "invalid". In this child that check
  // is suppressed and the other reports only report; the test judges the
  // server by what it does.
  const std::string suppressions = dir_ / "ubsan.supp";
  plattest::WriteFile(suppressions, "vptr:*\nvptr_check:*\n");
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("UBSAN_OPTIONS=", 0) != 0) environment.emplace_back(*e);
  environment.emplace_back("UBSAN_OPTIONS=" + std::string(getenv("UBSAN_OPTIONS") ? getenv("UBSAN_OPTIONS") : "") +
                           ":halt_on_error=0:suppressions=" + suppressions);
  // All the callers come from one address: its cap must not turn them away
  // before the descriptors run out.
  environment.emplace_back("WELKAFTP_PER_ADDRESS=1000");
  std::unique_ptr<FtpTestClient> first = StartHost(environment);
  ASSERT_TRUE(first);
  const rlimit few{48, 48};
  ASSERT_EQ(prlimit(host_.pid, RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<plat::UniqueFd> callers;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port_);
  const auto callersCame = std::chrono::steady_clock::now();
  for (int i = 0; i < 90; ++i) {
    plat::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    callers.push_back(std::move(s));
  }
  // The limit is reached once the server says so.
  ASSERT_TRUE(log_->WaitFor("Cannot accept", std::chrono::seconds(60))) << HostLog();
  // From then on the loop only waits: it soon shows a stretch of half a
  // second in which it takes (next to) no processor time, while a loop that
  // spins takes some of every such stretch however loaded the machine is.
  // The sessions it has still starting may keep it busy for a while first.
  const long tick = sysconf(_SC_CLK_TCK);
  bool quiet = false;
  size_t logBefore = 0;
  for (int i = 0; i < 120 && !quiet; ++i) {
    logBefore = HostLog().size();
    const long cpuBefore = CpuTicks(host_.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the measured stretch, not a wait for an event
    quiet = CpuTicks(host_.pid) - cpuBefore <= std::max(1L, tick / 100);
  }
  EXPECT_TRUE(quiet) << "the accept loop never rested";
  const std::string log = HostLog();
  EXPECT_LT(log.size() - logBefore, 2000u) << log.substr(logBefore, 2000);
  size_t said = 0;
  for (size_t at = log.find("Cannot accept"); at != std::string::npos; at = log.find("Cannot accept", at + 1)) ++said;
  // Once per episode; at the very edge of the limit (a session's look-up
  // taking a descriptor for a moment, a caller let go for want of one)
  // episodes may follow each other, but at most one per wait of the loop.
  const auto waits = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - callersCame)
                         .count() / welkaftp::Server::kStarvedWaitMs;
  EXPECT_GE(said, 1u) << log.substr(0, 2000);
  EXPECT_LE(said, static_cast<size_t>(waits) + 1) << log.substr(0, 2000);
  // The callers go; their sessions end and give the descriptors back (the
  // callers still queued may make the loop wait once more on the way).
  callers.clear();
  first.reset();
  // A caller waits in the queue until the loop reaches it; one that comes
  // while the server is still short of descriptors is let go at once and
  // tries again (after a short pause, so as not to hammer it).
  std::unique_ptr<FtpTestClient> again;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!again && std::chrono::steady_clock::now() < until && !log_->WaitForEnd(std::chrono::seconds(0))) {
    auto probe = std::make_unique<FtpTestClient>(port_);
    if (probe->Greeting().code == 220) again = std::move(probe);
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (const std::string report = SanitizerEndedTheHost(HostLog()); !again && !report.empty()) {
    // The suppression itself cannot always hold at the limit: the type is
    // told by the same probe, and the suppressions file is read at the
    // first report, when no descriptor may be had for it. The build stops
    // at every report (no recovery), so the sanitizer ended the server;
    // the loop was not judged in this run.
    GTEST_SKIP() << "the sanitizer ended the host at its descriptor limit: " << report;
  }
  ASSERT_TRUE(again) << HostLog().substr(0, 3000);
  EXPECT_TRUE(again->Login(kUser, kPassword));
}

}  // namespace
}  // namespace ftptest
