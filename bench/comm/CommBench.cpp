// CRC speed next to zlib's, and bulk throughput of socket and serial lines
// next to a plain read/write loop over the same channel.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "comm/Lurva.h"
#include "comm/SerialConnection.h"
#include "comm/SocketConnection.h"
#include "platform/UniqueFd.h"

using namespace lurva;

namespace {

// The fixed seed gives every run, and every benchmark, the same bytes.
std::vector<unsigned char> RandomBlock(size_t n) {
  std::mt19937 rng(7);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

// The library's 32-bit CRC on 1 KiB and 64 KiB blocks, to compare with zlib's crc32 below.
void BM_Crc32Blk(benchmark::State& state) {
  const auto data = RandomBlock(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Crc32Blk(data.data(), static_cast<uint32_t>(data.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc32Blk)->Arg(1024)->Arg(65536);

void BM_ZlibCrc32(benchmark::State& state) {
  const auto data = RandomBlock(static_cast<size_t>(state.range(0)));
  // 0 is zlib's starting CRC value.
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(1024)->Arg(65536);

void BM_Crc16Blk(benchmark::State& state) {
  const auto data = RandomBlock(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Crc16Blk(data.data(), static_cast<uint32_t>(data.size())));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc16Blk)->Arg(1024)->Arg(65536);

// 4 MiB per TCP transfer.
constexpr size_t kTransfer = 4 << 20;

// Plain blocking writes of the whole transfer from a thread of its own.
void PlainWriter(int fd, const std::vector<unsigned char>& data) {
  size_t off = 0;
  while (off < data.size()) {
    // Writes in chunks of at most 64 KiB.
    const ssize_t n = write(fd, data.data() + off, std::min<size_t>(65536, data.size() - off));
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

// Reads until total bytes have arrived or the peer closes. Errors are retried.
void PlainReader(int fd, size_t total) {
  std::vector<unsigned char> buf(65536);
  size_t got = 0;
  while (got < total) {
    pollfd p{fd, POLLIN, 0};
    // The poll only waits, for up to 100 ms; the read runs whether or not data arrived.
    poll(&p, 1, 100);
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) got += static_cast<size_t>(n);
    else if (n == 0) return;
  }
}

// A loopback TCP connection: a is the connecting end and b the accepted end. The listener closes
// when the constructor returns.
struct TcpPair {
  plat::UniqueFd a, b;
  TcpPair() {
    const plat::UniqueFd l(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // With port 0 the kernel picks a free port; getsockname then writes it back into addr for the
    // connect.
    bind(l.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(l.get(), 1);
    getsockname(l.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    a.reset(socket(AF_INET, SOCK_STREAM, 0));
    // Connecting before accept works because the listen backlog holds the pending connection.
    if (connect(a.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    b.reset(accept(l.get(), nullptr, nullptr));
  }
};

// Receiving through the library (RxBlockWait) and plainly (read).
void BM_TcpReceiveLibrary(benchmark::State& state) {
  // One connection serves all iterations.
  TcpPair pair;
  const auto data = RandomBlock(kTransfer);
  SocketConnection conn(pair.b.get(), false);
  conn.SetNonBlocking();
  std::vector<unsigned char> buf(kTransfer);
  for (auto _ : state) {
    // The data is passed by reference; it outlives the thread, which is joined each iteration.
    std::thread w(PlainWriter, pair.a.get(), std::cref(data));
    uint32_t count = 0;
    // count receives the number of bytes actually read; a short count marks the run.
    conn.RxBlockWait(buf.data(), static_cast<uint32_t>(kTransfer), false, 5000, &count);
    w.join();
    if (count != kTransfer) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_TcpReceiveLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TcpReceivePlain(benchmark::State& state) {
  TcpPair pair;
  const auto data = RandomBlock(kTransfer);
  for (auto _ : state) {
    std::thread w(PlainWriter, pair.a.get(), std::cref(data));
    PlainReader(pair.b.get(), kTransfer);
    w.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_TcpReceivePlain)->Unit(benchmark::kMillisecond)->UseRealTime();

// Sending through the library (TxBlockAll) and plainly (write).
void BM_TcpSendLibrary(benchmark::State& state) {
  TcpPair pair;
  const auto data = RandomBlock(kTransfer);
  // The library writes on a while a plain reader drains b in its own thread.
  SocketConnection conn(pair.a.get(), false);
  conn.SetNonBlocking();
  for (auto _ : state) {
    std::thread r(PlainReader, pair.b.get(), kTransfer);
    const uint32_t sent = conn.TxBlockAll(data.data(), static_cast<uint32_t>(kTransfer), false);
    r.join();
    // The first short send ends the loop.
    if (sent != kTransfer) {
      state.SkipWithError("the library sent less than the block");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_TcpSendLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TcpSendPlain(benchmark::State& state) {
  TcpPair pair;
  const auto data = RandomBlock(kTransfer);
  for (auto _ : state) {
    std::thread r(PlainReader, pair.b.get(), kTransfer);
    PlainWriter(pair.a.get(), data);
    r.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_TcpSendPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1 MiB per pseudo-terminal transfer.
constexpr size_t kPtyTransfer = 1 << 20;

// Both ends are put in raw mode so the terminal line discipline does not change the random bytes
// or act on them.
struct PtyPair {
  plat::UniqueFd master, slave;
  std::string name;
  PtyPair() {
    char n[256];
    int m = -1, s = -1;
    // n receives the slave's device path, which the library benchmarks open by name.
    if (openpty(&m, &s, n, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    master.reset(m);
    slave.reset(s);
    name = n;
    termios t{};
    tcgetattr(s, &t);
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    tcgetattr(m, &t);
    cfmakeraw(&t);
    tcsetattr(m, TCSANOW, &t);
  }
};

void BM_PtyReceiveLibrary(benchmark::State& state) {
  PtyPair pty;
  const auto data = RandomBlock(kPtyTransfer);
  ComHandle* h = nullptr;
  // The library opens the slave through its path, separately from pty.slave. A nonzero result
  // skips the benchmark.
  if (ComOpen(pty.name.c_str(), 0, 115200, 'N', 8, 1, 0, &h) != 0) {
    state.SkipWithError("open");
    return;
  }
  // Flow control characters would be taken by the line discipline otherwise.
  ComXONDisable(h);
  std::vector<unsigned char> buf(kPtyTransfer);
  for (auto _ : state) {
    // The plain writer feeds the master, and the library reads from the slave.
    std::thread w(PlainWriter, pty.master.get(), std::cref(data));
    uint32_t count = 0;
    ComRXBlock(h, buf.data(), static_cast<uint32_t>(kPtyTransfer), 5000, 0, &count);
    w.join();
    if (count != kPtyTransfer) state.SkipWithError("short transfer");
  }
  ComClose(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPtyTransfer));
}
BENCHMARK(BM_PtyReceiveLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PtyReceivePlain(benchmark::State& state) {
  PtyPair pty;
  const auto data = RandomBlock(kPtyTransfer);
  for (auto _ : state) {
    std::thread w(PlainWriter, pty.master.get(), std::cref(data));
    PlainReader(pty.slave.get(), kPtyTransfer);
    w.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPtyTransfer));
}
BENCHMARK(BM_PtyReceivePlain)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PtySendLibrary(benchmark::State& state) {
  PtyPair pty;
  const auto data = RandomBlock(kPtyTransfer);
  ComHandle* h = nullptr;
  if (ComOpen(pty.name.c_str(), 0, 115200, 'N', 8, 1, 0, &h) != 0) {
    state.SkipWithError("open");
    return;
  }
  for (auto _ : state) {
    // A plain reader drains the master while the library writes to the slave.
    std::thread r(PlainReader, pty.master.get(), kPtyTransfer);
    ComTXBlock(h, data.data(), static_cast<uint32_t>(kPtyTransfer), 0);
    r.join();
  }
  ComClose(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPtyTransfer));
}
BENCHMARK(BM_PtySendLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PtySendPlain(benchmark::State& state) {
  PtyPair pty;
  const auto data = RandomBlock(kPtyTransfer);
  for (auto _ : state) {
    std::thread r(PlainReader, pty.master.get(), kPtyTransfer);
    // The plain counterpart writes straight to the slave descriptor.
    PlainWriter(pty.slave.get(), data);
    r.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPtyTransfer));
}
BENCHMARK(BM_PtySendPlain)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
