// ZModem and YModem throughput of our engines next to lrzsz on the same
// channel in the same run: a 64 MB file of random bytes, over a socket pair
// and over a pseudo-terminal; ours to rz/rb, sz/sb to ours, and sz/sb to
// rz/rb. Counters: MB/s, and CPU seconds of the sending side, of the
// receiving side and of both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "comm/Xfer.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"

extern char** environ;

namespace {

// XFER_BENCH_MB changes the size for a quick look.
const size_t kFileSize = (getenv("XFER_BENCH_MB") ? std::strtoul(getenv("XFER_BENCH_MB"), nullptr, 10) : 64u) << 20;
// YModem on a terminal runs into lrzsz's habit of purging its input right
// after each ACK: whatever block came that fast is lost and sent again after
// a time-out, which makes sb to rb crawl (about 20 kB/s). Those cases move
// a part of the file only.
const size_t kYModemPtySize = std::min<size_t>(kFileSize, 4u << 20);

enum Channel { kSocket = 0, kPty = 1 };
enum Proto { kZ = 0, kY = 1 };
enum Who { kOursSends = 0, kOursReceives = 1, kLrzszOnly = 2 };

struct Dirs {
  Dirs() {
    std::filesystem::create_directories(root + "/src");
    std::mt19937 rng(64);
    std::vector<uint32_t> words(kFileSize / 4);
    for (auto& w : words) w = static_cast<uint32_t>(rng());
    std::ofstream f(root + "/src/big.bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(kFileSize));
    std::ofstream g(root + "/src/part.bin", std::ios::binary);
    g.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(kYModemPtySize));
  }
  plattest::TempDir dir;
  const std::string& root = dir.path();
};

Dirs& Shared() {
  static Dirs d;
  return d;
}

void Raw(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

// Two connected descriptors: [0] for our side (the pty master), [1] for the
// program (the pty slave, a terminal).
void Pair(Channel channel, int fds[2]) {
  if (channel == kSocket) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    return;
  }
  if (openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) != 0) std::abort();
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  Raw(fds[0]);
  Raw(fds[1]);
}

pid_t Spawn(const std::vector<std::string>& argv, int fd, const std::string& dir) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 0);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double ThreadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return Seconds(u.ru_utime) + Seconds(u.ru_stime);
}

// Waits for a program; its CPU seconds into *cpu. True when it ended with 0.
bool Reap(pid_t pid, double* cpu) {
  int st = 0;
  rusage u{};
  if (wait4(pid, &st, 0, &u) != pid) return false;
  *cpu += Seconds(u.ru_utime) + Seconds(u.ru_stime);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void BM_Transfer(benchmark::State& state) {
  const auto proto = static_cast<Proto>(state.range(0));
  const auto who = static_cast<Who>(state.range(1));
  const auto channel = static_cast<Channel>(state.range(2));
  Dirs& d = Shared();
  const std::string src = d.root + "/src";
  const std::string dst = d.root + "/dst";
  const char* send = proto == kZ ? "sz" : "sb";
  const char* recv = proto == kZ ? "rz" : "rb";
  const bool part = proto == kY && channel == kPty;
  const std::string file = part ? "part.bin" : "big.bin";
  const size_t size = part ? kYModemPtySize : kFileSize;
  // Sending side and receiving side, whoever they are.
  double sendCpu = 0, recvCpu = 0, seconds = 0;
  bool ok = true;

  for (auto _ : state) {
    std::filesystem::remove_all(dst);
    std::filesystem::create_directories(dst);
    int fds[2];
    Pair(channel, fds);
    plat::UniqueFd ourEnd(fds[0]), theirEnd(fds[1]);
    const double oursBefore = ThreadCpu();
    const auto start = std::chrono::steady_clock::now();

    if (who == kLrzszOnly) {
      const pid_t r = Spawn({recv, "-q", "-y"}, theirEnd.get(), dst);
      const pid_t s = Spawn({send, "-q", file}, ourEnd.get(), src);
      ourEnd.reset();
      theirEnd.reset();
      ok = Reap(s, &sendCpu) && ok;
      ok = Reap(r, &recvCpu) && ok;
    } else {
      ComHandle* h = nullptr;
      ComOpen(nullptr, ourEnd.release(), 0, 'N', 8, 1, 0, &h);  // the handle owns it now
      XferControl control{};
      control.handle = h;
      control.lineSpeed = 115200;
      pid_t pid;
      int result;
      if (who == kOursSends) {
        pid = Spawn({recv, "-q", "-y"}, theirEnd.get(), dst);
        theirEnd.reset();
        const std::string path = src + "/" + file;
        XferFileEntry e{nullptr, path.c_str(), nullptr, 1};
        result = proto == kZ ? XferSendZModem(&e, &control) : XferSendYModem(&e, &control);
      } else {
        pid = Spawn({send, "-q", file}, theirEnd.get(), src);
        theirEnd.reset();
        result = proto == kZ ? XferRecvZModem(dst.c_str(), &control, nullptr) : XferRecvYModem(dst.c_str(), &control);
      }
      const double ours = ThreadCpu() - oursBefore;
      (who == kOursSends ? sendCpu : recvCpu) += ours;
      Reap(pid, who == kOursSends ? &recvCpu : &sendCpu);
      ComClose(h);
      // A terminal peer that ends drops its last answer now and then (it
      // flushes the line as it goes); what counts is the file.
      ok = ok && (result == (proto == kZ ? 1 : 0) || channel == kPty);
    }

    const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(elapsed);
    seconds += elapsed;
    struct stat st {};
    ok = ok && stat((dst + "/" + file).c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == size;
  }
  if (!ok) state.SkipWithError("transfer failed");
  const double n = static_cast<double>(state.iterations());
  state.counters["MB/s"] = static_cast<double>(size) * n / seconds / 1e6;
  state.counters["MB"] = static_cast<double>(size >> 20);
  state.counters["cpu_send_s"] = sendCpu / n;
  state.counters["cpu_recv_s"] = recvCpu / n;
  state.counters["cpu_total_s"] = (sendCpu + recvCpu) / n;
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"proto(0=Z,1=Y)", "who(0=ours>lrzsz,1=lrzsz>ours,2=lrzsz>lrzsz)", "chan(0=sock,1=pty)"});
  for (int proto : {kZ, kY})
    for (int channel : {kSocket, kPty})
      for (int who : {kOursSends, kOursReceives, kLrzszOnly}) b->Args({proto, who, channel});
  b->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Transfer)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
