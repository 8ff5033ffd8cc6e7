// Area control on a large system: 5,000 echo areas with 20 links each. The
// rewrite of the area file with every area changed (written, flushed and
// put in place), and one request that links and unlinks a node to every
// area ("+*", then "-*") with its reply.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "platform/FtnText.h"
#include "SampleBbs.h"
#include "support/TempDir.h"
#include "tosser/areactl/AreaControl.h"
#include "tosser/areactl/AreaControlReplies.h"
#include "tosser/config/Config.h"
#include "tosser/config/ControlFile.h"
#include "tosser/config/NodeLists.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/config/RunContext.h"
#include "TestRunStore.h"

using namespace tosser::areactl;
using namespace tosser::config;

namespace {

constexpr int kAreas = 5000;
constexpr int kLinks = 20;

// LargeSystem builds a scratch system and makes it the current directory, since the control file
// and the AREAFILE are named relatively; call Load after construction. If chdir fails, nothing is
// written, Load then fails the read, and the benchmarks skip.
class LargeSystem {
 public:
  LargeSystem() {
    dir_ = scratch_.path();
    if (chdir(dir_.c_str()) != 0) return;
    mkdir("Outbound", 0755);
    mkdir("Mailer", 0755);
    mkdir("Mailer/Flags", 0755);
    std::ofstream ctl("TOLLMR.CTL", std::ios::binary);
    ctl << "ADDRESS 2:5047/13@fidonet\r\nNETAREA 1\r\nINBOUND Inbound\r\nOUTBOUND Outbound\r\n"
           "AREAFILE Areas.Bbs\r\nADDRCONTROL 2:5047/999 acpw 10\r\n";
    std::mt19937 rng(1);
    std::ofstream areas("Areas.Bbs", std::ios::binary);
    for (int a = 0; a < kAreas; ++a) {
      areas << "ECHO      AREA." << a << "          0     2:5000/1";
      // Every area has kLinks links: the fixed 2:5000/1 and then 19 drawn at random from 50 nets
      // of 100 nodes, so one area can list the same node twice.
      for (int l = 1; l < kLinks; ++l) areas << " 2:" << 5000 + rng() % 50 << '/' << 1 + rng() % 100 << ".0";
      areas << "\r\n";
    }
  }
  // Load closes packets left from an earlier load, forgets the test configuration and clears the
  // area-control state before reading. It returns true only when ControlFileRead returns 0.
  bool Load() {
    packets.NodePacketsClose();
    TestConfigForget();
    TestRunStore().areaControl = {};
    return ControlFileRead(TestRunStore().cfg, TestRunStore().nodes, "TOLLMR.CTL", nullptr) == 0;
  }

  // The system's outbound packets, as a run's.
  tosser::outbound::OutboundPackets packets;

 private:
  plattest::TempDir scratch_;
  std::string dir_;
};

void BM_AreaFileRewriteAllChanged(benchmark::State& state) {
  LargeSystem sys;
  if (!sys.Load()) {
    state.SkipWithError("no configuration");
    return;
  }
  const auto ctx = TestRunStore().Context();
  for (auto _ : state) {
    // All 5,000 areas are marked changed again on every iteration, so each rewrite writes the
    // whole file. Marking uses a fresh Context(), while the rewrite uses the ctx taken before the
    // loop.
    for (const auto& area : TestRunStore().cfg.echoAreas) AreaMarkChanged(TestRunStore().Context(), area.get());
    if (AreaFileRewrite(ctx, 0) != 0) state.SkipWithError("rewrite failed");
  }
  state.SetItemsProcessed(state.iterations() * kAreas);
}
BENCHMARK(BM_AreaFileRewriteAllChanged)->Unit(benchmark::kMillisecond);

void BM_RequestLinkAndUnlinkEveryArea(benchmark::State& state) {
  LargeSystem sys;
  if (!sys.Load()) {
    state.SkipWithError("no configuration");
    return;
  }
  const auto ctx = TestRunStore().Context();
  for (auto _ : state) {
    // Each request body is a single line ended by CR: "+*" for every area, then "-*" for every
    // area.
    for (const char* text : {"+*\r", "-*\r"}) {
      MsgHeader h{};
      plat::SlotCopy(h.from, "Sysop");
      // The subject carries the password and the origin 2:5047/999, which together match the
      // ADDRCONTROL line written by LargeSystem.
      plat::SlotCopy(h.subject, "acpw");
      h.origZone = 2;
      h.origNet = 5047;
      h.origNode = 999;
      if (AreaControlRequest(ctx, sys.packets, h, text, true) != 0) state.SkipWithError("request refused");
    }
  }
  // Two requests per iteration, each covering all kAreas, hence the factor of 2.
  state.SetItemsProcessed(state.iterations() * kAreas * 2);
}
BENCHMARK(BM_RequestLinkAndUnlinkEveryArea)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
