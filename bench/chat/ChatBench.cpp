// The chat server under load: the real ombrel program, 200 clients on
// loopback, 20 in each of 10 areas, each sending area messages at a steady
// rate. Reports the messages delivered per second, the 99th-percentile
// time from send to delivery, and the server's CPU. Plus the codec's hot
// paths: the block CRC and the packet parser.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "chat/ChatPacket.h"
#include "platform/FdIo.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"

// Declared here so posix_spawn hands the child this process's environment, including the VIPC
// value set just before spawning.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Monotonic nanoseconds from the same clock that stamps each message, so a send time written by
// one client and a receive time read by another compare directly.
int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// CPU seconds (user + system) the process has used so far.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The command name in the stat line sits in parentheses and may itself hold spaces, so parsing
  // starts after the last ')' rather than by splitting the whole line.
  const size_t close = stat.rfind(')');
  // A stat file that cannot be read, or has no ')', yields 0 seconds.
  if (close == std::string::npos) return 0;
  // Skipping ") " leaves field 3 (the state letter) first in the stream.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // i is the field number, starting at 3; utime and stime are fields 14 and 15, in clock ticks.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Ticks to seconds: for example, 250 ticks at 100 ticks per second give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs ombrel in a fresh directory tree and learns its port by reading its log. The destructor
// stops the server and reaps it.
class ServerProcess {
 public:
  explicit ServerProcess(const plattest::TempDir& dir) {
    const std::string bbs = dir / "bbs";
    mkdir(bbs.c_str(), 0755);
    mkdir((dir / "Temp").c_str(), 0755);
    // Set in this process so the child inherits it; the destructor unsets it again.
    setenv("VIPC", (dir / "ipc").c_str(), 1);
    logPath_ = bbs + "/Ombrel.Log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input and output go to /dev/null; standard error stays shared with the benchmark.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The server starts in bbs, which is where its Ombrel.Log is then read from.
    posix_spawn_file_actions_addchdir_np(&fa, bbs.c_str());
    const char* argv[] = {OMBREL_PATH, "-PORT=0", nullptr};
    // If the spawn fails, pid_ stays -1: the wait loop below is skipped, port_ stays 0 and the
    // destructor sends no signal.
    if (posix_spawn(&pid_, OMBREL_PATH, &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Up to 200 reads of the log, 20 ms apart, which is about 4 s. If the line never appears,
    // port_ stays 0, and the caller treats that as a failed start.
    for (int i = 0; i < 200 && pid_ > 0 && !port_; ++i) {
      std::smatch m;
      const std::string log = plattest::ReadFile(logPath_);
      if (std::regex_search(log, m, std::regex("listening on TCP port ([0-9]+)")))
        port_ = static_cast<uint16_t>(std::stoi(m[1]));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Blocks until the server exits, so its files are no longer in use when the TempDir goes.
      waitpid(pid_, nullptr, 0);
    }
    unsetenv("VIPC");
  }
  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string logPath_;
};

// Each connection keeps its own parser because one packet can be split across recv calls, and the
// partial bytes must wait for the rest.
struct Client {
  plat::UniqueFd fd;
  chat::ChatPacketParser parser;
};

plat::UniqueFd Connect(uint16_t port) {
  plat::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure an empty handle is returned; the caller finds out when its first write fails.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  const int on = 1;
  // Turns off Nagle's delay so each short message leaves at once instead of waiting to be merged,
  // which would add to the measured delay.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Reads what is there on every client; records the delay of each delivery.
size_t Pump(std::vector<Client>& clients, std::vector<pollfd>& fds, int waitMs, std::vector<int64_t>* delays,
            std::vector<size_t>* seen = nullptr) {
  size_t delivered = 0;
  // A timeout or a poll error reads nothing and counts 0.
  if (poll(fds.data(), fds.size(), waitMs) <= 0) return 0;
  uint8_t buf[65536];
  for (size_t i = 0; i < fds.size(); ++i) {
    if (!(fds[i].revents & POLLIN)) continue;
    // Only one read per ready client per call; anything beyond 64 KiB waits for the next Pump.
    const ssize_t n = recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) continue;
    // All packets in one read share one arrival time.
    const int64_t now = NowNs();
    for (size_t off = 0; off < static_cast<size_t>(n);) {
      // Feed returns how many bytes it took, so the rest of the buffer is fed again until all of
      // it is used.
      const size_t used = clients[i].parser.Feed(std::span<const uint8_t>(buf + off, static_cast<size_t>(n) - off));
      off += used;
      while (auto p = clients[i].parser.Take()) {
        ++delivered;
        if (seen) ++(*seen)[i];
        // The first 16 characters are the zero-padded send time. Shorter texts, such as the
        // "probe" packets, count as delivered but add no delay.
        if (delays && p->text.size() >= 16) delays->push_back(now - std::stoll(p->text.substr(0, 16)));
      }
      // If the parser takes nothing, the loop stops here instead of spinning on the same bytes.
      if (used == 0) break;
    }
  }
  return delivered;
}

void BM_Chat200ClientsIn10Areas(benchmark::State& state) {
  const int kClients = 200, kAreas = 10;
  // For example, 100 means each client sends every 100 ms: 2,000 messages/s from all 200 clients.
  // Each reaches the other 19 clients of its area, so 38,000 deliveries/s are expected.
  const int intervalMs = static_cast<int>(state.range(0));  // each client sends one message this often
  const auto kRun = std::chrono::seconds(3);
  for (auto _ : state) {
    const auto setupStart = Clock::now();
    plattest::TempDir dir;
    ServerProcess server(dir);
    if (!server.port()) {
      state.SkipWithError("the server did not start");
      return;
    }
    std::vector<Client> clients(kClients);
    std::vector<pollfd> fds;
    for (int i = 0; i < kClients; ++i) {
      // The library listens with a backlog of 10: callers come in tens, so
      // none waits out a dropped SYN.
      if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // A failed connect is not checked here; it shows up as a failed WriteAll just below.
      clients[static_cast<size_t>(i)].fd = Connect(server.port());
      const int fd = clients[static_cast<size_t>(i)].fd.get();
      auto reg = chat::BuildRegistrationPacket("user" + std::to_string(i), static_cast<uint32_t>(i));
      // The area is i % 10, so clients 0 to 9 are one in each of areas 0 to 9, and each area ends
      // up with 20 clients.
      auto join = chat::BuildMessagePacket(chat::kTypeJoinArea, 0, 0, 0, "Area" + std::to_string(i % kAreas));
      if (!plat::WriteAll(fd, reg.data(), reg.size()) || !plat::WriteAll(fd, join.data(), join.size())) {
        state.SkipWithError("a client could not register");
        return;
      }
      // Entry i of fds belongs to clients[i]; Pump relies on that match.
      fds.push_back({fd, POLLIN, 0});
    }
    // Every area is complete once a probe from each area has reached all its others.
    std::vector<size_t> seen(kClients, 0);
    // At most 20 rounds of 500 ms; seen keeps counting across rounds.
    for (int round = 0; round < 20; ++round) {
      for (int a = 0; a < kAreas; ++a) {
        auto probe = chat::BuildMessagePacket(chat::kTypeAreaMsg, 0, 0, 0, "probe");
        // Client a is in area a, so these sends put exactly one probe into each area.
        if (!plat::WriteAll(fds[static_cast<size_t>(a)].fd, probe.data(), probe.size())) {
          state.SkipWithError("a probe could not be sent");
          return;
        }
      }
      const auto until = Clock::now() + std::chrono::milliseconds(500);
      while (Clock::now() < until) Pump(clients, fds, 20, nullptr, &seen);
      // The senders, clients 0 to 9, are left out of the check because no probe is sent to them.
      if (std::count(seen.begin() + kAreas, seen.end(), 0) == 0) break;
    }
    const double setupSeconds = std::chrono::duration<double>(Clock::now() - setupStart).count();
    std::vector<int64_t> delays;
    // Reserved ahead so push_back does not reallocate while timing. At 25 ms, 3 s of load gives
    // about 8,000 × 19 × 3 = 456,000 delays.
    delays.reserve(4000000);
    size_t delivered = 0, sent = 0;
    const double cpu0 = ProcessCpuSeconds(server.pid());
    const auto start = Clock::now();
    // The clients take turns, so the load comes evenly, not in bursts.
    const auto step = std::chrono::microseconds(intervalMs * 1000 / kClients);
    auto nextSend = start;
    size_t turn = 0;
    while (Clock::now() - start < kRun) {
      // A client that cannot keep up skips turns rather than sending in bursts.
      if (Clock::now() - nextSend > std::chrono::milliseconds(50)) nextSend = Clock::now();
      while (Clock::now() >= nextSend) {
        char stamp[32];
        // 16 zero-padded digits, matching the fixed-width substr that Pump parses back.
        snprintf(stamp, sizeof stamp, "%016lld", static_cast<long long>(NowNs()));
        auto msg = chat::BuildMessagePacket(chat::kTypeAreaMsg, 0, 0, 0, std::string(stamp) + " a line of chat text");
        if (!plat::WriteAll(fds[turn].fd, msg.data(), msg.size())) {
          state.SkipWithError("a client's message could not be sent");
          return;
        }
        ++sent;
        turn = (turn + 1) % fds.size();
        nextSend += step;
      }
      // Reading does not wait here (wait 0), so the send schedule is not held up.
      delivered += Pump(clients, fds, 0, &delays);
    }
    // What is still on its way is delivered and counted.
    const auto drainUntil = Clock::now() + std::chrono::seconds(2);
    while (delivered < sent * (kClients / kAreas - 1) && Clock::now() < drainUntil) delivered += Pump(clients, fds, 5, &delays);
    // The wall time includes the drain, so the rates cover it too.
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = ProcessCpuSeconds(server.pid()) - cpu0;
    std::sort(delays.begin(), delays.end());
    // The value at index size × 99 / 100, for example index 990 of 1,000 sorted delays, converted
    // from ns to ms.
    const double p99 = delays.empty() ? 0 : static_cast<double>(delays[delays.size() * 99 / 100]) / 1e6;
    const double p50 = delays.empty() ? 0 : static_cast<double>(delays[delays.size() / 2]) / 1e6;
    state.counters["setup_s"] = setupSeconds;
    state.counters["sent"] = static_cast<double>(sent);
    state.counters["delivered"] = static_cast<double>(delivered);
    state.counters["expected"] = static_cast<double>(sent * (kClients / kAreas - 1));
    state.counters["deliveries_per_s"] = static_cast<double>(delivered) / wall;
    state.counters["p50_ms"] = p50;
    state.counters["p99_ms"] = p99;
    // This can exceed 100 when the server uses more than one core.
    state.counters["server_cpu_pct"] = 100.0 * cpu / wall;
  }
}
// The argument is the send interval in ms for each client. Each run is one iteration, measured in
// real time.
BENCHMARK(BM_Chat200ClientsIn10Areas)->Arg(100)->Arg(50)->Arg(25)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Crc32BufferRegistration(benchmark::State& state) {
  std::vector<uint8_t> block(chat::kRegistrationSize, 0x41);
  for (auto _ : state) benchmark::DoNotOptimize(Crc32Buffer(block.data(), static_cast<int32_t>(block.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_Crc32BufferRegistration);

void BM_ParseMessagePackets(benchmark::State& state) {
  std::vector<uint8_t> stream;
  for (int i = 0; i < 100; ++i) {
    // 100 packets in a row, each with text of range(0) bytes.
    auto p = chat::BuildMessagePacket(chat::kTypeAreaMsg, 0, 1, 0, std::string(static_cast<size_t>(state.range(0)), 'x'));
    stream.insert(stream.end(), p.begin(), p.end());
  }
  for (auto _ : state) {
    // A new parser each iteration, so no partial packet carries over from the previous pass.
    chat::ChatPacketParser parser;
    size_t n = 0;
    for (size_t off = 0; off < stream.size();) {
      off += parser.Feed(std::span<const uint8_t>(stream.data() + off, stream.size() - off));
      while (parser.Take()) ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  // Each iteration parses 100 packets.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 100);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}
BENCHMARK(BM_ParseMessagePackets)->Arg(40)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
