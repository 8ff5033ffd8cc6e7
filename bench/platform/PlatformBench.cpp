// The layer's hot paths: every file the tosser opens goes through the
// case-blind resolver, inbound scans through the wildcard match, and every
// control and area file through the line reader.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/Path.h"
#include "platform/TextFile.h"
#include "support/TempDir.h"

namespace {

// An outbound-like folder of 2000 files, made once for the whole run.
const std::string& Folder() {
  static const plattest::TempDir dir;  // removed when the program ends
  static const bool filled = [] {
    const std::string& tmpl = dir.path();
    std::filesystem::create_directories(tmpl + "/Mail/Outbound");
    for (int i = 0; i < 2000; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "%08X.PKT", i * 7919);
      std::ofstream(tmpl + "/Mail/Outbound/" + name) << "x";
    }
    std::ofstream text(tmpl + "/Areas.Bbs", std::ios::binary);
    for (int i = 0; i < 20000; ++i) text << "ECHO AREA." << i << " 2:5020/" << i << " 2:5020/" << i + 1 << "\r\n";
    return true;
  }();
  (void)filled;
  return dir.path();
}

void BM_ResolveExact(benchmark::State& state) {
  const std::string path = Folder() + "/Mail/Outbound/00001EEF.PKT";
  for (auto _ : state) benchmark::DoNotOptimize(plat::ResolveExisting(path));
}
BENCHMARK(BM_ResolveExact);

// The slow road: the last component is written in another case, so the
// folder of 2000 entries is scanned.
void BM_ResolveCaseBlind(benchmark::State& state) {
  const std::string path = Folder() + "/mail/outbound/00001eef.pkt";
  for (auto _ : state) benchmark::DoNotOptimize(plat::ResolveExisting(path));
}
BENCHMARK(BM_ResolveCaseBlind);

void BM_WildcardMatch(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(plat::WildcardMatch("*.PKT", "0123abcd.pkt"));
    benchmark::DoNotOptimize(plat::WildcardMatch("????????.MO?", "0123abcd.pkt"));
  }
}
BENCHMARK(BM_WildcardMatch);

void BM_FindFiles(benchmark::State& state) {
  const std::string dir = Folder() + "/Mail/Outbound";
  for (auto _ : state) benchmark::DoNotOptimize(plat::FindFiles(dir, "*.pkt"));
}
BENCHMARK(BM_FindFiles);

void BM_ReadLines(benchmark::State& state) {
  const std::string path = Folder() + "/Areas.Bbs";
  int64_t bytes = 0;
  for (auto _ : state) {
    plat::LineReader r;
    if (!r.Open(path)) {
      state.SkipWithError("the area list could not be opened");
      break;
    }
    std::string line;
    while (r.ReadLine(line)) bytes += static_cast<int64_t>(line.size()) + 2;
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadLines);

}  // namespace
