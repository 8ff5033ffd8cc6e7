// The file base tools on a large base, next to the plain file operations
// they stand on:
//   BM_FenlowBuild      the builder on 100,000 files in 500 download
//                       directories (one per area), from an empty base
//   BM_ListDirectories  listing the same directories with a stat of every
//                       entry (what `ls -l` does), the floor of any scan
//   BM_BrellPrune       the utility's prune of the built base (100,000
//                       records, one in ten blank, one in five described):
//                       the new base in Files/New and the swap
//   BM_CopyBaseFiles    copying the base's six files, the floor of any
//                       rewrite of the base
// The tree lives in $FBTOOLS_BENCH_DIR, else /dev/shm when it exists, else
// $TMPDIR, and is removed at exit.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "filebase/Brell.h"
#include "filebase/Fenlow.h"
#include "filebase/Zarn.h"
#include "platform/UniqueFd.h"

namespace {

namespace fs = std::filesystem;

constexpr int kAreas = 500;
constexpr int kFilesPerArea = 200;  // 100,000 files
constexpr const char* kBaseFiles[] = {"File.Data", "File.Descriptions", "File.Paths", "File.Area.Dated.Index",
                                      "File.Area.Name.Index", "File.Name.Index"};

char gScratch[512];

void RemoveScratch() {
  std::error_code ec;
  fs::remove_all(gScratch, ec);
}

std::string ScratchParent() {
  if (const char* d = getenv("FBTOOLS_BENCH_DIR"); d && *d) return d;
  if (fs::is_directory("/dev/shm")) return "/dev/shm";
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// The BBS folder: System/File_Areas, Files/, dl/<area>/ with the files.
const std::string& Bbs() {
  static const std::string dir = [] {
    std::snprintf(gScratch, sizeof gScratch, "%s/fbtoolsbench-XXXXXX", ScratchParent().c_str());
    if (!mkdtemp(gScratch)) std::abort();
    std::atexit(RemoveScratch);
    const std::string root = gScratch;
    setenv("VIPC", (root + "/ipc").c_str(), 1);
    fs::create_directories(root + "/System");
    fs::create_directories(root + "/Files");
    std::string areas;
    for (int a = 1; a <= kAreas; ++a) {
      const std::string dl = root + "/dl/" + std::to_string(a);
      fs::create_directories(dl);
      areas += "AREABEGIN\nNAME Area " + std::to_string(a) + "\nNUMBER " + std::to_string(a) + "\nDLPATH " + dl +
               "\nAREAEND\n";
      for (int f = 0; f < kFilesPerArea; ++f) {
        char name[64];
        std::snprintf(name, sizeof name, "%s/F%03d_%05d.ZIP", dl.c_str(), a % 1000, f);
        plat::UniqueFd fd(open(name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
        if (!fd) std::abort();
      }
    }
    std::FILE* f = std::fopen((root + "/System/File_Areas").c_str(), "w");
    std::fputs(areas.c_str(), f);
    std::fclose(f);
    return root;
  }();
  return dir;
}

struct InDir {
  explicit InDir(const std::string& dir) {
    if (!getcwd(old, sizeof old) || chdir(dir.c_str()) != 0) std::abort();
  }
  ~InDir() {
    if (chdir(old) != 0) std::abort();
  }
  char old[4096];
};

void BM_FenlowBuild(benchmark::State& state) {
  InDir in(Bbs());
  std::FILE* devnull = std::fopen("/dev/null", "w");
  for (auto _ : state)
    if (fenlow::RunFenlow({}, devnull) != 0) std::abort();
  std::fclose(devnull);
}
BENCHMARK(BM_FenlowBuild)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_ListDirectories(benchmark::State& state) {
  const std::string root = Bbs() + "/dl";
  for (auto _ : state) {
    long n = 0;
    for (int a = 1; a <= kAreas; ++a) {
      const std::string dir = root + "/" + std::to_string(a);
      DIR* d = opendir(dir.c_str());
      while (dirent* e = readdir(d)) {
        struct stat st {};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) ++n;
      }
      closedir(d);
    }
    if (n != kAreas * kFilesPerArea) std::abort();
  }
}
BENCHMARK(BM_ListDirectories)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// The built base with blanks and descriptions, kept in Files.Sample.
const std::string& PruneSample() {
  static const std::string sample = [] {
    InDir in(Bbs());
    std::FILE* devnull = std::fopen("/dev/null", "w");
    if (fenlow::RunFenlow({}, devnull) != 0) std::abort();
    std::fclose(devnull);
    FileBaseHandle* h = nullptr;
    if (ZARNINIT() != 0 || ZARNOPEN("Files", &h, 0) != 0) std::abort();
    ZARNSETREADDESCFLAG(h, 0);
    ZARNRESETFILEPTR(h);
    for (int i = 0; ZARNRAWREADFILERECORD(h) == 0; ++i) {
      if (i % 10 == 0) {
        ZARNDELETEINDEXENTRIES(h);
        ZARNZEROFILERECORD(h);
        ZARNSETFILERECORD(h);
      } else if (i % 5 == 1) {
        ZARNSETFILEDESCRIPTION(h, "A file of the benchmark\nwith a second line\n");
        ZARNSETFILERECORD(h);
      }
    }
    ZARNCLOSE(h);
    ZARNDEINIT();
    const std::string dir = Bbs() + "/Files.Sample";
    fs::create_directories(dir);
    for (const char* f : kBaseFiles) fs::copy_file(Bbs() + "/Files/" + f, dir + "/" + f, fs::copy_options::overwrite_existing);
    return dir;
  }();
  return sample;
}

void RestoreSample() {
  fs::remove_all(Bbs() + "/Files");
  fs::create_directories(Bbs() + "/Files");
  for (const char* f : kBaseFiles) fs::copy_file(PruneSample() + "/" + f, Bbs() + "/Files/" + f);
}

void BM_BrellPrune(benchmark::State& state) {
  PruneSample();
  InDir in(Bbs());
  std::FILE* devnull = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    state.PauseTiming();
    RestoreSample();
    state.ResumeTiming();
    const char* argv[] = {"brell", "PRUNE", "DELBACKUPS"};
    if (brell::RunBrell(brell::ParseCommandLine(3, argv), devnull, stdin) != 0) std::abort();
  }
  std::fclose(devnull);
}
BENCHMARK(BM_BrellPrune)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_CopyBaseFiles(benchmark::State& state) {
  const std::string& sample = PruneSample();
  const std::string to = Bbs() + "/Files.Copy";
  for (auto _ : state) {
    fs::create_directories(to);
    for (const char* f : kBaseFiles) fs::copy_file(sample + "/" + f, to + "/" + f, fs::copy_options::overwrite_existing);
    state.PauseTiming();
    fs::remove_all(to);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CopyBaseFiles)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
