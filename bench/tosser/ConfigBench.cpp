// Start-up cost of a large configuration: 10,240 echo areas with 30 links
// each over 5,000 known nodes, and the per-message lookups of nodes and
// packet passwords.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/TempDir.h"
#include "tosser/ftn/Address.h"
#include "tosser/config/Config.h"
#include "tosser/config/ControlFile.h"
#include "tosser/config/NodeLists.h"
#include "tosser/run/RunStore.h"

using namespace tosser::ftn;
using namespace tosser::config;

namespace {

constexpr int kNets = 50;
// The known nodes run from 2:5000/1 to 2:5049/100, one control line each.
constexpr int kNodesPerNet = 100;  // 5,000 known nodes
constexpr int kAreas = 10240;
constexpr int kLinks = 30;

// A scratch BBS with the control file and its echo area file, made once.
class LargeConfig {
 public:
  LargeConfig() {
    dir_ = scratch_.path();
    std::mt19937 rng(1);
    std::ofstream ctl(dir_ + "/TOLLMR.CTL", std::ios::binary);
    ctl << "ADDRESS 2:5047/13@fidonet\r\nNETAREA 1\r\nINBOUND Mailer\\Inbound\r\nAREAFILE Areas.Bbs\r\n";
    for (int net = 0; net < kNets; ++net)
      for (int node = 1; node <= kNodesPerNet; ++node) {
        // Odd nodes get an ADDRCONTROL line and even nodes a PASSWORD line, 2,500 of each; for
        // example 2:5003/7 gets "acpw", and 2:5003/8 gets "pw8".
        if (node % 2)
          ctl << "ADDRCONTROL 2:" << 5000 + net << '/' << node << " acpw 10,KEY TYPE2+\r\n";
        else
          ctl << "PASSWORD 2:" << 5000 + net << '/' << node << " pw" << node << "\r\n";
      }
    std::ofstream areas(dir_ + "/Areas.Bbs", std::ios::binary);
    for (int a = 0; a < kAreas; ++a) {
      // Each area line gives tag AREA.a, area number a+2 and first link 2:5000/1.
      areas << "ECHO AREA." << a << ' ' << a + 2 << " 2:5000/1";
      // lastNet starts at 5000 to match that first link, so a following link in net 5000 is
      // written as the node alone.
      int lastNet = 5000;
      for (int l = 1; l < kLinks; ++l) {
        const int net = 5000 + static_cast<int>(rng() % kNets);
        const int node = 1 + static_cast<int>(rng() % kNodesPerNet);
        // Links are written as sysops write them: the node alone in the
        // net of the link before, "net/node" elsewhere.
        if (net == lastNet) areas << ' ' << node;
        else areas << ' ' << net << '/' << node;
        lastNet = net;
      }
      areas << "\r\n";
    }
  }

  const std::string& Dir() const { return dir_; }

 private:
  plattest::TempDir scratch_;
  std::string dir_;
};

// The function-local static builds the files once, on first use, and shares them between the
// benchmarks; they go when the program ends.
LargeConfig& Config() {
  static LargeConfig config;
  return config;
}

void BM_ControlFileReadLarge(benchmark::State& state) {
  // The control file and its AREAFILE are named relatively, so the scratch directory must be
  // current.
  if (chdir(Config().Dir().c_str()) != 0) {
    state.SkipWithError("no scratch directory");
    return;
  }
  size_t areas = 0, known = 0;
  for (auto _ : state) {
    // A fresh RunStore is made on every iteration, so each read starts empty; its teardown also
    // falls inside the timed loop.
    tosser::run::RunStore store;
    if (ControlFileRead(store.cfg, store.nodes, "TOLLMR.CTL", nullptr) != 0) state.SkipWithError("control file refused");
    areas = store.cfg.echoAreas.size();
    known = store.nodes.known.Size();
    benchmark::DoNotOptimize(areas);
  }
  // The counters report the sizes from the last iteration only.
  state.counters["areas"] = static_cast<double>(areas);
  state.counters["known"] = static_cast<double>(known);
}
BENCHMARK(BM_ControlFileReadLarge)->Unit(benchmark::kMillisecond);

void BM_NodeAndPasswordLookup(benchmark::State& state) {
  tosser::run::RunStore store;
  if (chdir(Config().Dir().c_str()) != 0 || ControlFileRead(store.cfg, store.nodes, "TOLLMR.CTL", nullptr) != 0) {
    state.SkipWithError("control file refused");
    return;
  }
  std::mt19937 rng(2);
  for (auto _ : state) {
    NodeEntry n;
    n.zone = 2;
    // Nets 5000 to 5049 and nodes 1 to 100 are all configured, so every lookup hits an existing
    // node, half with a packet password and half with ADDRCONTROL.
    n.net = static_cast<uint16_t>(5000 + rng() % kNets);
    n.node = static_cast<uint16_t>(1 + rng() % kNodesPerNet);
    n.domain = "fidonet";
    benchmark::DoNotOptimize(store.nodes.PktPasswordFind(n));
    benchmark::DoNotOptimize(store.nodes.KnownNodeFind(&n));
  }
}
BENCHMARK(BM_NodeAndPasswordLookup);

void BM_AddressParse(benchmark::State& state) {
  NodeEntry own;
  const char* text = "2:5047/13@fidonet";
  // own is parsed once from the full form and given to every parse, including the short forms such
  // as "5020/14" and "15".
  FtnAddressParse(&text, &own, nullptr);
  const char* const forms[] = {"2:5020/1.5@fidonet", "fidonet#1:2/3.4", "5020/14", "15", "3:4/5@othernet(pw)"};
  size_t i = 0;
  for (auto _ : state) {
    NodeEntry n;
    // The parser takes the pointer by address, so a fresh cursor is taken from forms each time and
    // the table stays as it is; the iterations cycle through all five forms.
    const char* cursor = forms[i++ % std::size(forms)];
    benchmark::DoNotOptimize(FtnAddressParse(&cursor, &n, &own));
  }
}
BENCHMARK(BM_AddressParse);

}  // namespace

BENCHMARK_MAIN();
