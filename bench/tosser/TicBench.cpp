// TIC files: reading a TIC, writing the outbound one, and the CRC-32 check
// of a file of a file echo beside zlib's crc32 over the same file.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <string>

#include "support/TempDir.h"
#include "tosser/ftn/Address.h"
#include "tosser/base/Log.h"
#include "tosser/tic/Tic.h"
#include "tosser/tic/TicFile.h"

namespace {

using namespace tosser::tic;

// A TIC record with CRLF line ends: two Desc lines, a Path line, a password line, and Seenby lines
// in both full and short address forms. Every iteration parses the same text.
const char* const kTic =
    "Area TESTFILES\r\nOrigin 2:5047/1\r\nFrom 2:5047/1\r\nFile FOO.ZIP\r\nDesc The first line\r\n"
    "Desc The second line of the description\r\nCRC 1A2B3C4D\r\nSize 1234\r\nApp FOO bar\r\n"
    "Path 2:5047/1 1700000000 Tue Nov 14 22:13:20 2023 GMT\r\nSeenby 2:5047/1\r\nSeenby 20\r\n"
    "Seenby 21\r\nSeenby 1:1/1.5\r\nPw Secret\r\n";

tosser::ftn::NodeEntry Own() {
  tosser::ftn::NodeEntry own;
  own.zone = 2, own.net = 5047, own.node = 13, own.domain = "fidonet";
  return own;
}

void BM_TicParse(benchmark::State& state) {
  const tosser::ftn::NodeEntry own = Own();
  for (auto _ : state) {
    TicRecord r;
    benchmark::DoNotOptimize(TicParse(kTic, r, &own));
  }
}
BENCHMARK(BM_TicParse);

void BM_TicFormat(benchmark::State& state) {
  const tosser::ftn::NodeEntry own = Own();
  TicRecord r;
  // The record is parsed once, outside the timed loop, so only TicFormat is measured.
  TicParse(kTic, r, &own);
  const tosser::ftn::FtnAddress our = own;
  TicOutbound out;
  out.ourAddress = &our;
  out.downlinkPassword = "down";
  // A fixed time makes every iteration format the same output.
  out.now = 1700000000;
  for (auto _ : state) benchmark::DoNotOptimize(TicFormat(r, out));
}
BENCHMARK(BM_TicFormat);

// A 16 MiB file, made once.
class BigFile {
 public:
  // A generator seeded with 1 gives the same bytes on every run. 16u << 20 is 16,777,216 bytes,
  // and each byte keeps the low 8 bits of one 32-bit draw.
  BigFile() {
    path_ = scratch_.path() + "/BIG.ZIP";
    std::mt19937 rng(1);
    std::string data(16u << 20, '\0');
    for (char& c : data) c = static_cast<char>(rng());
    std::ofstream(path_, std::ios::binary) << data;
  }
  const std::string& path() const { return path_; }

 private:
  plattest::TempDir scratch_;
  std::string path_;
};

// The function-local static builds the file once, on first use, and both CRC benchmarks then read
// the same file.
const BigFile& Big() {
  static const BigFile file;
  return file;
}

void BM_TicFileCrc(benchmark::State& state) {
  tosser::run::LogSetEchoText(false);  // no log is open: the CRC's lines go nowhere
  const std::string& path = Big().path();
  for (auto _ : state) benchmark::DoNotOptimize(TicFileCrc(path));
  // The bytes processed, iterations times 16 MiB, let the library report throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}
BENCHMARK(BM_TicFileCrc)->Unit(benchmark::kMillisecond);

// zlib's crc32 reading the same file through the same 64 KiB buffer.
void BM_ZlibFileCrc(benchmark::State& state) {
  const std::string& path = Big().path();
  std::vector<char> buf(65536);
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    // crc32 called with Z_NULL and a length of 0 returns zlib's starting value.
    uLong crc = crc32(0L, Z_NULL, 0);
    // The last read of a partial block fails but leaves gcount above zero, so the tail is still
    // summed. The next read yields 0 bytes and ends the loop.
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(in.gcount()));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 << 20));
}
BENCHMARK(BM_ZlibFileCrc)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
