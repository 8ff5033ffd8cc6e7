// The toss: a packet of 50,000 echomail messages for 100 areas with three
// links each, dupe checking and forwarding on, tossed into a scratch BBS.
// Reports messages per second and the share of the time spent reading the
// packet, storing the messages and passing them on; a second benchmark
// tosses the same packet again, when every message is a dupe, and a third
// does so over rings filled to the largest MAXDUPES.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "TossFixture.h"
#include "TossMail.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/mailstore/DupeRing.h"
#include "tosser/toss/PacketToss.h"
#include "tosser/base/RunState.h"
#include "tosser/base/Status.h"
#include "TestRunStore.h"

using namespace tosser::outbound;
using namespace tosser::toss;
using namespace tosser::run;

namespace {

constexpr int kAreas = 100;
constexpr int kMessages = 50000;

std::string Control() {
  std::string ctl;
  for (int a = 1; a <= kAreas; ++a) {
    char line[96];
    std::snprintf(line, sizeof line, "ECHO AREA.%03d %d 2:5047/14 15 16\n", a, 100 + a);
    ctl += line;
  }
  return ctl;
}

std::string Areas() {
  std::string areas = kTossAreas;
  for (int a = 1; a <= kAreas; ++a)
    areas += "AREABEGIN\nNAME Area" + std::to_string(a) + "\nNUMBER " + std::to_string(100 + a) + "\nAREAEND\n";
  return areas;
}

const std::string& PacketBytes() {
  static const std::string bytes = [] {
    tossmail::Packet p = PacketFrom(14, "SECRET");
    const std::string body =
        "This is a message of a benchmark, long enough to look like a real one\r"
        "with a second line of text and a quote:\r > JU> and the answer to it.";
    for (int i = 0; i < kMessages; ++i) {
      char area[16];
      std::snprintf(area, sizeof area, "AREA.%03d", i % kAreas + 1);
      p.messages.push_back(Echo(area, 14, static_cast<uint32_t>(i + 1), body,
                                {"SEEN-BY: 5020/1 5047/14 99", "\001PATH: 5020/1 5047/14"}));
    }
    return tossmail::Encode(p);
  }();
  return bytes;
}

class Quiet {
 public:
  Quiet() {
    TestRunStore().run.mode = RunMode::NonWindowed;
    StatusSetSink({[](int, std::string) {}, [](const std::string&, const std::string&) {}});
  }
};

// `t`: the timings of the toss timed last.
void Report(benchmark::State& state, uint64_t messages, const TossTimings& t) {
  const double total = static_cast<double>(t.readNs + t.importNs + t.forwardNs);
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  if (total > 0) {
    state.counters["read_share"] = static_cast<double>(t.readNs) / total;
    state.counters["import_share"] = static_cast<double>(t.importNs) / total;
    state.counters["forward_share"] = static_cast<double>(t.forwardNs) / total;
  }
}

void BM_TossNewMail(benchmark::State& state) {
  Quiet quiet;
  const std::string& bytes = PacketBytes();
  uint64_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bbs = std::make_unique<TossBbs>(Control(), Areas());
    if (!bbs->ok()) {
      state.SkipWithError("scratch BBS");
      return;
    }
    bbs->Write("Inbound/bench.pkt", bytes);
    bbs->Session().TimingsOn(true);
    state.ResumeTiming();
    if (PacketToss(bbs->Session(), "Inbound/bench.pkt", "bench.pkt") != kTossDone) state.SkipWithError("toss failed");
    bbs->Packets().NodePacketsClose();
    messages += TestRunStore().run.proc;
    state.PauseTiming();
    Report(state, messages, bbs->Session().Times());
    bbs.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TossNewMail)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Fills the slots the first toss left empty in every area's ring with
// other keys: the rings of a hub that has run a while.
void RingsFill(TossBbs& bbs) {
  bbs.Dupes().Save();
  bbs.Dupes().End();
  uint32_t filler = 1;
  for (int a = 1; a <= kAreas; ++a) {
    const std::string ring = "Message_Bases/Area" + std::to_string(a) + ".Dupe";
    std::string slots = bbs.Read(ring);
    for (size_t at = 4; at + 8 <= slots.size(); at += 8)
      if (slots.compare(at, 8, std::string(8, '\0')) == 0)
        for (int i = 0; i < 8; ++i) slots[at + static_cast<size_t>(i)] = static_cast<char>(0x5A ^ (++filler >> (i % 4 * 8)));
    bbs.Write(ring, slots);
  }
}

// Tosses the packet once, then times tossing it again (every message a
// dupe), with `control` in the control file and, with `fullRings`, the rings
// filled between the two.
void TossTwice(benchmark::State& state, const std::string& control, bool fullRings) {
  Quiet quiet;
  const std::string& bytes = PacketBytes();
  uint64_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto bbs = std::make_unique<TossBbs>(control, Areas());
    bbs->Write("Inbound/first.pkt", bytes);
    bbs->Session().TimingsOn(true);
    PacketToss(bbs->Session(), "Inbound/first.pkt", "first.pkt");
    bbs->Packets().NodePacketsClose();
    if (fullRings) RingsFill(*bbs);
    bbs->Session().Counts() = {};
    bbs->Session().Times() = {};
    TestRunStore().run.proc = 0;
    bbs->Write("Inbound/again.pkt", bytes);
    state.ResumeTiming();
    PacketToss(bbs->Session(), "Inbound/again.pkt", "again.pkt");
    messages += TestRunStore().run.proc;
    state.PauseTiming();
    if (bbs->Session().Counts().dupes != static_cast<uint32_t>(kMessages)) state.SkipWithError("not every message a dupe");
    Report(state, messages, bbs->Session().Times());
    bbs.reset();
    state.ResumeTiming();
  }
}

void BM_TossAllDupes(benchmark::State& state) { TossTwice(state, Control(), false); }
BENCHMARK(BM_TossAllDupes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same over rings full at the largest MAXDUPES: what a look-up costs
// over 8,100 slots.
void BM_TossAllDupesFullRings(benchmark::State& state) { TossTwice(state, Control() + "MAXDUPES 8100\n", true); }
BENCHMARK(BM_TossAllDupesFullRings)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
