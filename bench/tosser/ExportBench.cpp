// The echomail export: 10,000 new local messages in 100 areas, each area
// linked to 20 nodes, exported into the links' packets. Reports messages
// times links per second, beside the toss's forwarding rate measured the
// same way in the same run (10,000 messages from one of the 20 links,
// passed on to the other 19).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TossFixture.h"
#include "TossMail.h"
#include "msgbase/MsgArea.h"
#include "platform/FtnText.h"
#include "tosser/export/EchomailExport.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/base/RunState.h"
#include "tosser/base/Status.h"
#include "tosser/toss/PacketToss.h"
#include "TestRunStore.h"

using namespace tosser::outbound;
using namespace tosser::toss;
using namespace tosser::run;

namespace {

constexpr int kAreas = 100;
constexpr int kLinks = 20;
// 10,000 messages over 100 areas gives 100 per area; with 20 links, the export is expected to send
// 200,000.
constexpr int kMessages = 10000;

const char* const kBody =
    "This is a message of a benchmark, long enough to look like a real one\r"
    "with a second line of text and a quote:\r > JU> and the answer to it.\r";

std::string Control() {
  std::string ctl;
  for (int a = 1; a <= kAreas; ++a) {
    // The tag is padded to three digits by dropping the leading 1: a=7 gives "1007", then
    // "AREA.007", with area number 107. The 19 links after 2:5047/14 are the nodes 101 to 119
    // written alone.
    std::string line = "ECHO AREA." + std::to_string(1000 + a).substr(1) + " " + std::to_string(100 + a) + " 2:5047/14";
    for (int l = 1; l < kLinks; ++l) line += " " + std::to_string(100 + l);
    ctl += line + "\n";
  }
  return ctl;
}

std::string Areas() {
  std::string areas = kTossAreas;
  for (int a = 1; a <= kAreas; ++a)
    areas += "AREABEGIN\nNAME Area" + std::to_string(a) + "\nNUMBER " + std::to_string(100 + a) + "\nAREAEND\n";
  return areas;
}

class Quiet {
 public:
  // Sets the non-windowed mode and a status sink that drops everything, so status output stays out
  // of the timing.
  Quiet() {
    TestRunStore().run.mode = RunMode::NonWindowed;
    StatusSetSink({[](int, std::string) {}, [](const std::string&, const std::string&) {}});
  }
};

// Appends the local messages the BBS's users wrote, area after area.
bool LocalMessagesAdd(const TossBbs& bbs) {
  const std::string text = kBody;
  for (int a = 1; a <= kAreas; ++a) {
    msgbase::MsgArea area;
    if (!area.Open(bbs.PathOf("Message_Bases/Area" + std::to_string(a)), true)) return false;
    for (int i = 0; i < kMessages / kAreas; ++i) {
      msgbase::MsgHeader h{};
      plat::SlotCopy(h.to, "All");
      plat::SlotCopy(h.from, "Local User");
      plat::SlotCopy(h.subject, "Benchmark " + std::to_string(i));
      plat::SlotCopy(h.date, "05 Mar 24  06:07:08");
      h.origZone = 2, h.origNet = 5047, h.origNode = 13;
      h.status = msgbase::kMsgStatusEchomail;
      h.attribute = msgbase::kMsgAttrLocal;
      // Each message gets a distinct MSGID serial: for example, a=3, i=5 gives 10003005. The
      // stored text ends with an explicit NUL, which textLength includes.
      const std::string stored = "\001MSGID: 2:5047/13@fidonet " + std::to_string(10000000 + a * 1000 + i) + "\r" +
                                 text + std::string(1, '\0');
      h.textLength = static_cast<uint32_t>(stored.size());
      // Any append result other than Ok stops the filling and reports failure.
      if (area.Append(std::span<const char>(stored.data(), stored.size()), stored, h).result !=
          msgbase::AppendResult::Ok)
        return false;
    }
  }
  return true;
}

void BM_ExportNewMail(benchmark::State& state) {
  Quiet quiet;
  uint64_t deliveries = 0;
  for (auto _ : state) {
    // Building the BBS and its local messages is excluded from the timing; only EchomailScan is
    // measured.
    state.PauseTiming();
    auto bbs = std::make_unique<TossBbs>(Control(), Areas());
    if (!bbs->ok() || !LocalMessagesAdd(*bbs)) {
      state.SkipWithError("scratch BBS");
      return;
    }
    TestRunStore().run.sent = 0;
    state.ResumeTiming();
    tosser::exporting::EchomailScan(TestRunStore().Context(), bbs->Packets(), bbs->Dupes());
    state.PauseTiming();
    // Every local message has to reach all 20 links, giving 10,000 × 20 deliveries, or the run is
    // marked skipped.
    if (TestRunStore().run.sent != static_cast<uint32_t>(kMessages * kLinks)) state.SkipWithError("not every message sent");
    deliveries += TestRunStore().run.sent;
    // The scratch BBS is torn down while timing is paused, so cleanup is not counted.
    bbs.reset();
    state.ResumeTiming();
  }
  state.counters["msg_links_per_s"] = benchmark::Counter(static_cast<double>(deliveries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExportNewMail)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TossForward(benchmark::State& state) {
  Quiet quiet;
  // The packet is encoded once, outside the loop, as coming from node 14 with password SECRET.
  const std::string bytes = [] {
    tossmail::Packet p = PacketFrom(14, "SECRET");
    for (int i = 0; i < kMessages; ++i) {
      // Messages go round-robin over the areas: i=0 gives AREA.001, i=99 gives AREA.100 (1100
      // without its first digit), and i=100 gives AREA.001 again.
      const std::string area = "AREA." + std::to_string(1000 + i % kAreas + 1).substr(1);
      p.messages.push_back(Echo(area, 14, static_cast<uint32_t>(i + 1), kBody, {"SEEN-BY: 5047/14", "\001PATH: 5047/14"}));
    }
    return tossmail::Encode(p);
  }();
  uint64_t deliveries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bbs = std::make_unique<TossBbs>(Control(), Areas());
    if (!bbs->ok()) {
      state.SkipWithError("scratch BBS");
      return;
    }
    bbs->Write("Inbound/bench.pkt", bytes);
    TestRunStore().run.sent = 0;
    state.ResumeTiming();
    if (PacketToss(bbs->Session(), "Inbound/bench.pkt", "bench.pkt") != kTossDone) state.SkipWithError("toss failed");
    // Closing the node packets is inside the timed region, so flushing the links' packets counts
    // toward the rate.
    bbs->Packets().NodePacketsClose();
    state.PauseTiming();
    deliveries += TestRunStore().run.sent;
    bbs.reset();
    state.ResumeTiming();
  }
  state.counters["msg_links_per_s"] = benchmark::Counter(static_cast<double>(deliveries), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TossForward)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
