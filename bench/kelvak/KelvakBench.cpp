// Kelvak next to raw LMDB on the same keys in the same run: a bulk load of
// 1,000,000 keys into a new index, and random exact lookups in it. The raw
// side uses LMDB as a bulk loader would (one write transaction, one long
// read transaction), the same environment flags and the same key bytes.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kelvak/Kelvak.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kKeys = 1000000;

// Keys are drawn once on first use and shared by both bulk loads and both lookup loops. Each one
// is eight uppercase hex digits of a 32-bit draw from a fixed seed, so every run sees the same
// set. For example, a draw of 0x1A2B prints as "00001A2B". A million draws from 2^32 can repeat.
const std::vector<std::string>& Keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    k.reserve(kKeys);
    std::mt19937 rng(20240601);
    // Eight digits plus the terminator fit well inside 16 bytes.
    char buf[16];
    for (size_t i = 0; i < kKeys; ++i) {
      std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(rng()));
      k.emplace_back(buf);
    }
    return k;
  }();
  return keys;
}

// Random lookups: every key once, in a shuffled order.
const std::vector<uint32_t>& LookupOrder() {
  // The identity permutation 0..kKeys-1 is shuffled with a fixed seed, so both lookup benchmarks
  // visit the keys in the same order.
  static const std::vector<uint32_t> order = [] {
    std::vector<uint32_t> o(kKeys);
    for (uint32_t i = 0; i < kKeys; ++i) o[i] = i;
    std::shuffle(o.begin(), o.end(), std::mt19937(77));
    return o;
  }();
  return order;
}

// The one instance made by Dir holds every index file of the run. File joins a name onto its
// temporary directory.
class BenchDir {
 public:
  std::string File(const std::string& name) const { return dir_ / name; }

 private:
  plattest::TempDir dir_;
};

BenchDir& Dir() {
  static BenchDir dir;
  return dir;
}

// With MDB_NOSUBDIR, LMDB keeps its lock beside the data file as path plus "-lock". Unlinking both
// gives each raw load an empty environment. Failures, such as a missing file, are ignored.
void RemoveIndex(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink((path + "-lock").c_str());
}

// --- Bulk load ------------------------------------------------------------

void BM_KelvakBulkAdd(benchmark::State& state) {
  const auto& keys = Keys();
  std::string path = Dir().File("Kelvak.Bulk.Index");
  size_t added = 0;
  for (auto _ : state) {
    KelvakTree* tree = INITBPLUS();
    KelvakKey* key = INITKEY(tree);
    KelvakIndex* ix = MAKEINDEX(tree, path.c_str(), 0);
    added = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      SETKEY(key, keys[i].c_str());
      // LMDB stores the same i * 1266 as its data value, so both sides carry equal payloads. The
      // largest, 999,999 * 1266 = 1,265,998,734, still fits in 32 bits.
      SETRECORDOFFSET(key, static_cast<uint32_t>(i * 1266));
      // Only a return of 1 counts. The count restarts each iteration, so the "added" counter
      // reports the last pass.
      added += ADDKEY(tree, key, ix) == 1;
    }
    if (CLOSEINDEX(tree, ix) != 1) state.SkipWithError("close failed");
    DEINITBPLUS(tree);
  }
  state.counters["added"] = static_cast<double>(added);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

// The environment is one file with a 1 GiB map and no sync on commit. The unnamed main database is
// opened in a short write transaction and committed, so the handle can be used in later
// transactions.
MDB_env* OpenRawEnv(const std::string& path, MDB_dbi* dbi) {
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_mapsize(env, size_t{1} << 30);
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOSYNC, 0644) != 0) std::abort();
  MDB_txn* txn = nullptr;
  mdb_txn_begin(env, nullptr, 0, &txn);
  if (mdb_dbi_open(txn, nullptr, 0, dbi) != 0) std::abort();
  mdb_txn_commit(txn);
  return env;
}

void BM_LmdbBulkAdd(benchmark::State& state) {
  const auto& keys = Keys();
  std::string path = Dir().File("Raw.Bulk.Index");
  size_t added = 0;
  for (auto _ : state) {
    RemoveIndex(path);
    MDB_dbi dbi = 0;
    MDB_env* env = OpenRawEnv(path, &dbi);
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env, nullptr, 0, &txn);
    added = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      uint32_t data = static_cast<uint32_t>(i * 1266);
      MDB_val k{keys[i].size(), const_cast<char*>(keys[i].data())};
      MDB_val d{sizeof data, &data};
      // With MDB_NOOVERWRITE a repeated key is refused and not counted, so "added" can fall below
      // the key count.
      added += mdb_put(txn, dbi, &k, &d, MDB_NOOVERWRITE) == 0;
    }
    if (mdb_txn_commit(txn) != 0) state.SkipWithError("commit failed");
    // MDB_NOSYNC skipped the flush at commit, so a forced sync inside the timed loop puts the
    // write to disk in the raw figure.
    mdb_env_sync(env, 1);
    mdb_env_close(env);
  }
  state.counters["added"] = static_cast<double>(added);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * keys.size()));
}

// --- Random lookups -------------------------------------------------------

// One index of all the keys, loaded once, shared by both lookup benchmarks.
const std::string& LoadedIndex() {
  // The index is built on the first call, before the first lookup loop's timing starts. Here each
  // key's offset is its position i.
  static const std::string path = [] {
    std::string p = Dir().File("Lookup.Index");
    KelvakTree* tree = INITBPLUS();
    KelvakKey* key = INITKEY(tree);
    KelvakIndex* ix = MAKEINDEX(tree, p.c_str(), 0);
    const auto& keys = Keys();
    for (size_t i = 0; i < keys.size(); ++i) {
      SETKEY(key, keys[i].c_str());
      SETRECORDOFFSET(key, static_cast<uint32_t>(i));
      ADDKEY(tree, key, ix);
    }
    DEINITBPLUS(tree);
    return p;
  }();
  return path;
}

void BM_KelvakFind(benchmark::State& state) {
  const auto& keys = Keys();
  const auto& order = LookupOrder();
  KelvakTree* tree = INITBPLUS();
  KelvakKey* key = INITKEY(tree);
  // The index opens outside the timed loop, so only the lookups are measured.
  KelvakIndex* ix = OPENINDEX(tree, LoadedIndex().c_str(), 0);
  size_t i = 0, found = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    SETKEY(key, keys[order[i]].c_str());
    if (FINDKEY(tree, key, ix) == 1) {
      ++found;
      sum += GETRECORDOFFSET(key);
    }
    // Wrapping lets 2,000,000 iterations cover the million keys twice.
    if (++i == order.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
  if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("a key was not found");
  DEINITBPLUS(tree);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_LmdbFind(benchmark::State& state) {
  const auto& keys = Keys();
  const auto& order = LookupOrder();
  // The raw side opens the very file Kelvak wrote, so both sides search the same keys.
  const std::string& path = LoadedIndex();
  MDB_dbi dbi = 0;
  MDB_env* env = OpenRawEnv(path, &dbi);
  MDB_txn* txn = nullptr;
  // One read transaction serves all lookups. The data pointers that mdb_get returns stay valid
  // until it is aborted.
  mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  size_t i = 0, found = 0;
  uint64_t sum = 0;
  for (auto _ : state) {
    MDB_val k{keys[order[i]].size(), const_cast<char*>(keys[order[i]].data())};
    MDB_val d{};
    if (mdb_get(txn, dbi, &k, &d) == 0) {
      ++found;
      uint32_t v;
      // The value is copied out because the map gives no alignment for a uint32_t.
      std::memcpy(&v, d.mv_data, sizeof v);
      sum += v;
    }
    if (++i == order.size()) i = 0;
  }
  benchmark::DoNotOptimize(sum);
  if (found != static_cast<size_t>(state.iterations())) state.SkipWithError("a key was not found");
  mdb_txn_abort(txn);
  mdb_env_close(env);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Three full loads per side: each pass inserts all 1,000,000 keys.
BENCHMARK(BM_KelvakBulkAdd)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LmdbBulkAdd)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KelvakFind)->Iterations(2000000);
BENCHMARK(BM_LmdbFind)->Iterations(2000000);

}  // namespace

BENCHMARK_MAIN();
