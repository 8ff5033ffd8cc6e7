// The FTP server in-process: parsing command lines, and moving a 32 MB file
// each way over loopback between the server and the raw test client.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>

#include "FtpTestClient.h"
#include "TestHost.h"
#include "comm/ftp/CommandLine.h"
#include "comm/ftp/Server.h"
#include "support/TempDir.h"

namespace {

void BM_ParseCommandLine(benchmark::State& state) {
  // Five lines, including a lowercase command and an unknown one, used in turn.
  const std::string lines[] = {"RETR some/file.bin", "PORT 127,0,0,1,200,17", "noop", "TYPE I", "XYZZY a b"};
  size_t i = 0;
  for (auto _ : state) {
    const auto c = welkaftp::ParseCommandLine(lines[i++ % 5]);
    benchmark::DoNotOptimize(c);
    // The PORT argument is parsed only for the PORT line.
    if (c.command == welkaftp::kPort) benchmark::DoNotOptimize(welkaftp::ParsePortArgument(c.argument));
  }
}
BENCHMARK(BM_ParseCommandLine);

// Members are built in the order declared: the host uses dir's path, and the server uses the
// host's table. The destructor stops the server before joining its thread.
struct LoopbackServer {
  plattest::TempDir dir;
  ftptest::TestHost host{dir.path(), "u", "p"};
  welkaftp::Server server{host.Table()};
  std::thread thread;
  LoopbackServer() {
    // Port 0 lets the system choose; the client reads the real port back through Port().
    server.Listen(0);
    thread = std::thread([this] { server.Run(false); });
  }
  ~LoopbackServer() {
    server.Stop();
    thread.join();
  }
};

constexpr size_t kFileBytes = 32u << 20;

void BM_Transfer(benchmark::State& state) {
  const bool upload = state.range(0) != 0;
  LoopbackServer s;
  const std::string content(kFileBytes, 'x');
  // Written once before the loop, so every download reads the same 32 MiB.
  plattest::WriteFile(s.dir / "f.bin", content);
  ftptest::FtpTestClient c(s.server.Port());
  if (!c.Login("u", "p") || c.Command("TYPE I").code != 200) state.SkipWithError("no login");
  for (auto _ : state) {
    // A new data connection is set up for every transfer.
    c.Port();
    // 150 must come first; then the data connection is accepted.
    if (c.Command(upload ? "STOR g.bin" : "RETR f.bin").code != 150 || !c.AcceptData()) {
      state.SkipWithError("no transfer");
      break;
    }
    if (upload) {
      c.SendData(content);
      // Closing the data connection marks the end of the upload.
      c.CloseData();
    } else {
      benchmark::DoNotOptimize(c.DrainData());
    }
    // The server replies 226 once the transfer has finished.
    if (c.ReadReply().code != 226) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Transfer)->Arg(0)->Arg(1)->ArgNames({"upload"})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
