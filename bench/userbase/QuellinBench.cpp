// The index rebuild on a user file of 100,000 users, every tenth with a
// handle of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "userbase/Quellin.h"
#include "userbase/UserRecord.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
constexpr int kUsers = 100000;

class BenchBbs {
 public:
  // Each record is zeroed before its name is set, so every byte written besides the set fields is
  // zero. Every tenth user (0, 10, 20, …) gets a handle, which makes 10,000 handles.
  BenchBbs() {
    std::ofstream f(dir_ / "Users", std::ios::binary);
    userbase::UserRecord rec;
    for (int i = 0; i < kUsers; ++i) {
      std::memset(&rec, 0, sizeof rec);
      userbase::SetFieldText(rec.name, "Bench User " + std::to_string(i));
      if (i % 10 == 0) userbase::SetFieldText(rec.handle, "Handle " + std::to_string(i));
      f.write(reinterpret_cast<const char*>(&rec), sizeof rec);
    }
  }
  const std::string& path() const { return dir_.path(); }

 private:
  plattest::TempDir dir_;
};

void BM_Quellin100k(benchmark::State& state) {
  BenchBbs bbs;
  std::string home = fs::current_path().string();
  // The rebuild's output goes to /dev/null. The working directory is the scratch directory only
  // while the loop runs, and a failed change of directory aborts the run.
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (::chdir(bbs.path().c_str()) != 0) std::abort();
  for (auto _ : state) {
    if (userbase::RunQuellin(sink) != 0) state.SkipWithError("rebuild failed");
  }
  if (::chdir(home.c_str()) != 0) std::abort();
  std::fclose(sink);
  // Items processed are counted as iterations times 100,000 users.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kUsers);
}

BENCHMARK(BM_Quellin100k)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
