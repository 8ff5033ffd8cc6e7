// The file base library next to raw Kelvak on the same keys in the same run:
// building the three indexes of 100,000 records (the re-indexer's loop:
// read each record, add its three entries, each flushed), and searches by
// name and area, by name prefix and by area and date. The raw side builds
// the same key bytes, makes the same Kelvak calls (an add and a flush per
// entry, a lookup per search) and reads the same 100-byte record, but has
// no handle, mutex, path or description around it.
//
// The base lives in $ZARN_BENCH_DIR, else /dev/shm when it exists, else
// $TMPDIR: on a disk, the three flushes per record measure the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "filebase/Zarn.h"
#include "filebase/ZarnKeys.h"
#include "kelvak/Kelvak.h"
#include "platform/FdIo.h"
#include "platform/UniqueFd.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kRecords = 100000;
constexpr uint32_t kAreas = 250;

struct Sample {
  std::vector<FileRecord> records;
  std::string dir;  // holds File.Data and File.Paths
};

std::string ScratchParent() {
  if (const char* d = getenv("ZARN_BENCH_DIR"); d && *d) return d;
  if (fs::is_directory("/dev/shm")) return "/dev/shm";
  const char* t = getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// The scratch folder, removed at exit (a plain array: it outlives every
// static object).
char gScratch[512];

void RemoveScratch() {
  std::error_code ec;
  fs::remove_all(gScratch, ec);
}

// 100,000 records in 250 areas, dated 1990 to 2030, written once.
const Sample& TheSample() {
  static const Sample sample = [] {
    Sample s;
    std::snprintf(gScratch, sizeof gScratch, "%s/zarnbench-XXXXXX", ScratchParent().c_str());
    if (!mkdtemp(gScratch)) std::abort();
    std::atexit(RemoveScratch);
    s.dir = gScratch;
    // The save mutex lives beside the base, not in the current directory.
    setenv("VIPC", (s.dir + "/ipc").c_str(), 1);
    std::mt19937 rng(20261212);
    s.records.resize(kRecords);
    std::string data;
    for (size_t i = 0; i < kRecords; ++i) {
      FileRecord& r = s.records[i];
      std::memset(&r, 0, sizeof r);
      std::snprintf(r.name, sizeof r.name, "F%06u_%04X.ZIP", static_cast<unsigned>(rng() % 1000000),
                    static_cast<unsigned>(i & 0xFFFF));
      r.area = 1 + static_cast<uint32_t>(rng() % kAreas);
      r.date = FileDateMake(1990 + static_cast<int>(rng() % 41), static_cast<unsigned>(1 + rng() % 12),
                          static_cast<unsigned>(1 + rng() % 28));
      r.size = static_cast<uint32_t>(rng() % 5000000);
      data.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    for (const char* name : {"File.Data", "File.Paths", "File.Descriptions"}) {
      plat::UniqueFd fd(open((s.dir + "/" + name).c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644));
      if (std::strcmp(name, "File.Data") == 0 && !plat::WriteAll(fd.get(), data.data(), data.size())) {
        std::perror("File.Data");
        std::abort();
      }
    }
    return s;
  }();
  return sample;
}

// A base with its three indexes built (through the library), opened once.
struct Built {
  FileBaseHandle* h = nullptr;
};

const Built& TheBuiltBase() {
  static const Built built = [] {
    Built b;
    const Sample& s = TheSample();
    if (ZARNINIT() != 0 || ZARNOPEN(s.dir.c_str(), &b.h, 1) != 0) std::abort();
    ZARNSETREADDESCFLAG(b.h, 0);
    ZARNRESETFILEPTR(b.h);
    while (ZARNRAWREADFILERECORD(b.h) == 0)
      if (ZARNADDINDEXENTRIES(b.h) != 0) std::abort();
    return b;
  }();
  return built;
}

void BM_ZarnBuildIndexes(benchmark::State& state) {
  const Sample& s = TheSample();
  if (ZARNINIT() != 0) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    FileBaseHandle* h = nullptr;
    const std::string dir = s.dir + "/zarn";
    fs::create_directories(dir);
    for (const char* name : {"File.Data", "File.Paths", "File.Descriptions"})
      fs::copy_file(s.dir + "/" + name, dir + "/" + name, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    if (ZARNOPEN(dir.c_str(), &h, 1) != 0) std::abort();
    ZARNSETREADDESCFLAG(h, 0);
    ZARNRESETFILEPTR(h);
    size_t n = 0;
    while (ZARNRAWREADFILERECORD(h) == 0) {
      if (ZARNADDINDEXENTRIES(h) != 0) std::abort();
      ++n;
    }
    ZARNCLOSE(h);
    if (n != kRecords) std::abort();
  }
  ZARNDEINIT();
  state.counters["records"] = kRecords;
}

void BM_KelvakBuildIndexes(benchmark::State& state) {
  const Sample& s = TheSample();
  for (auto _ : state) {
    const std::string dir = s.dir + "/raw";
    fs::create_directories(dir);
    KelvakTree* t = INITBPLUS();
    KelvakKey* k = INITKEY(t);
    KelvakIndex* name = MAKEINDEX(t, (dir + "/File.Name.Index").c_str(), 1);
    KelvakIndex* dated = MAKEINDEX(t, (dir + "/File.Area.Dated.Index").c_str(), 1);
    KelvakIndex* areaName = MAKEINDEX(t, (dir + "/File.Area.Name.Index").c_str(), 0);
    plat::UniqueFd data(open((s.dir + "/File.Data").c_str(), O_RDONLY | O_CLOEXEC));
    auto add = [&](KelvakIndex* index, const std::string& key) {
      SETKEY(k, key.c_str());
      if (ADDKEY(t, k, index) != 1 || BUFFERFLUSH(t, index) != 1) std::abort();
    };
    FileRecord r;
    for (uint64_t off = 0; plat::ReadFullAt(data.get(), &r, sizeof r, static_cast<off_t>(off)) == sizeof r;
         off += sizeof r) {
      SETRECORDOFFSET(k, static_cast<uint32_t>(off));
      const std::string nm(r.name, strnlen(r.name, FILE_NAME_MAX));
      add(areaName, zarn::AreaNameKey(r.area, nm));
      add(dated, zarn::DatedKey(r.area, r.date));
      add(name, zarn::NameKey(nm));
    }
    DEINITBPLUS(t);
  }
  state.counters["records"] = kRecords;
}

// Raw lookups on the built base's own index files, reading the same record.
struct Raw {
  KelvakTree* t = nullptr;
  KelvakKey* k = nullptr;
  KelvakIndex* name = nullptr;
  KelvakIndex* dated = nullptr;
  KelvakIndex* areaName = nullptr;
  plat::UniqueFd data;
  FileRecord rec{};
  bool Read() {
    return plat::ReadFullAt(data.get(), &rec, sizeof rec, GETRECORDOFFSET(k)) == static_cast<ssize_t>(sizeof rec);
  }
};

Raw& TheRaw() {
  static Raw raw = [] {
    const std::string dir = TheSample().dir;
    TheBuiltBase();
    Raw r;
    r.t = INITBPLUS();
    r.k = INITKEY(r.t);
    r.name = OPENINDEX(r.t, (dir + "/File.Name.Index").c_str(), 1);
    r.dated = OPENINDEX(r.t, (dir + "/File.Area.Dated.Index").c_str(), 1);
    r.areaName = OPENINDEX(r.t, (dir + "/File.Area.Name.Index").c_str(), 0);
    r.data.reset(open((dir + "/File.Data").c_str(), O_RDONLY | O_CLOEXEC));
    return r;
  }();
  return raw;
}

// Which records the searches ask for: the same sequence on both sides.
size_t Pick(std::mt19937& rng) { return rng() % kRecords; }

void BM_ZarnFindExact(benchmark::State& state) {
  FileBaseHandle* h = TheBuiltBase().h;
  const auto& recs = TheSample().records;
  std::mt19937 rng(7);
  for (auto _ : state) {
    const FileRecord& r = recs[Pick(rng)];
    if (ZARNFINDEXACT(h, r.name, r.area) != 0) std::abort();
  }
}

void BM_KelvakFindExact(benchmark::State& state) {
  Raw& raw = TheRaw();
  const auto& recs = TheSample().records;
  std::mt19937 rng(7);
  for (auto _ : state) {
    const FileRecord& r = recs[Pick(rng)];
    SETKEY(raw.k, zarn::AreaNameKey(r.area, r.name).c_str());
    if (FINDKEY(raw.t, raw.k, raw.areaName) != 1 || !raw.Read()) std::abort();
  }
}

void BM_ZarnFindFirstName(benchmark::State& state) {
  FileBaseHandle* h = TheBuiltBase().h;
  const auto& recs = TheSample().records;
  std::mt19937 rng(8);
  for (auto _ : state) {
    std::string prefix(recs[Pick(rng)].name, 5);
    prefix += '*';
    if (ZARNFINDFIRSTNAME(h, prefix.c_str()) != 0) std::abort();
  }
}

void BM_KelvakFindFirstName(benchmark::State& state) {
  Raw& raw = TheRaw();
  const auto& recs = TheSample().records;
  std::mt19937 rng(8);
  for (auto _ : state) {
    std::string prefix(recs[Pick(rng)].name, 5);
    prefix += '*';
    SETKEY(raw.k, zarn::SearchPrefix(prefix).c_str());
    if (LOCATEKEY(raw.t, raw.k, raw.name) != 1 || !raw.Read()) std::abort();
  }
}

// A page of a dated listing: the first ten files of an area from a date.
constexpr int kPage = 10;

void BM_ZarnListByDate(benchmark::State& state) {
  FileBaseHandle* h = TheBuiltBase().h;
  std::mt19937 rng(9);
  for (auto _ : state) {
    const uint32_t area = 1 + static_cast<uint32_t>(rng() % kAreas);
    uint32_t rc = ZARNLISTFIRST(h, area, ZARN_LIST_BY_DATE, 0, nullptr);
    for (int i = 1; rc == 0 && i < kPage; ++i) rc = ZARNLISTNEXT(h);
    if (rc != 0) std::abort();
  }
  state.counters["records"] = benchmark::Counter(kPage, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_KelvakListByDate(benchmark::State& state) {
  Raw& raw = TheRaw();
  std::mt19937 rng(9);
  for (auto _ : state) {
    const uint32_t area = 1 + static_cast<uint32_t>(rng() % kAreas);
    SETKEY(raw.k, zarn::AreaPrefix(area).c_str());
    int rc = LOCATEKEY(raw.t, raw.k, raw.dated);
    for (int i = 0; rc == 1 && i < kPage; ++i) {
      if (!raw.Read()) std::abort();
      if (i + 1 < kPage) rc = NEXTKEY(raw.t, raw.k, raw.dated);
    }
    if (rc != 1) std::abort();
  }
  state.counters["records"] = benchmark::Counter(kPage, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ZarnBuildIndexes)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_KelvakBuildIndexes)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_ZarnFindExact);
BENCHMARK(BM_KelvakFindExact);
BENCHMARK(BM_ZarnFindFirstName);
BENCHMARK(BM_KelvakFindFirstName);
BENCHMARK(BM_ZarnListByDate);
BENCHMARK(BM_KelvakListByDate);

}  // namespace

BENCHMARK_MAIN();
