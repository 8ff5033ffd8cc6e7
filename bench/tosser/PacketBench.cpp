// Reading a packet of 50,000 messages (messages per second), and routing
// passes over 1,000 packets: attached as they are (the tosser's own work)
// and bundled with zip (where the archiver does the work).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "SampleBbs.h"
#include "tosser/config/Config.h"
#include "tosser/config/ControlFile.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/base/Log.h"
#include "tosser/ftn/PacketReader.h"
#include "tosser/toss/PacketToss.h"
#include "tosser/outbound/Routing.h"
#include "TestRunStore.h"

using namespace tosser::config;
using namespace tosser::run;
using namespace tosser::ftn;
using namespace tosser::toss;
using namespace tosser::outbound;

namespace {

constexpr int kMessages = 50000;
constexpr int kPackets = 1000;

// Writes little-endian.
void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

// An echomail message as they come from an uplink: kludges, a body of a few
// lines, the Origin line, SEEN-BY and PATH lines.
std::string Message(int n) {
  std::string m;
  PutU16(m, 2);
  // After message type 2, the six words follow the FTS-0001 packed-message order: origNode 3,
  // destNode 1, origNet 2, destNet 2, attribute 0, cost 0.
  for (uint16_t v : {uint16_t(3), uint16_t(1), uint16_t(2), uint16_t(2), uint16_t(0), uint16_t(0)}) PutU16(m, v);
  m += "05 Mar 24  06:07:08";
  m += '\0';
  // The explicit length 36 keeps the embedded NULs (4 + 11 + 21 bytes); the const char*
  // constructor would stop at the first NUL.
  m += std::string("All\0Some Sysop\0Re: the weekly topic\0", 36);
  m += "AREA:FIDO.CHAT\r\001MSGID: 2:5047/13@fidonet " + std::to_string(100000 + n) +
       "\r\001REPLY: 2:5047/14@fidonet 1234abcd\r\001PID: Sample 1.0\r"
       "Hello all,\r\rthis is message " + std::to_string(n) +
       " of the benchmark, with a few lines of text\rso that the reader has something to look through.\r\r"
       "Regards\r\r--- Sample 1.0\r * Origin: A node somewhere (2:5047/13)\r"
       "SEEN-BY: 5047/13 14 15 16 5020/1 2 3 4 5 6 7 8 9 10\rSEEN-BY: 5030/1 2\r\001PATH: 5047/13 5020/1\r";
  m += '\0';
  return m;
}

class Scratch {
 public:
  Scratch() {
    // Runs after bbs_ is constructed, so the directories are made inside the scratch BBS.
    for (const char* d : {"in", "out", "flags"}) std::filesystem::create_directories(d);
  }
  void Configure(const std::string& extra) {
    std::ofstream("BENCH.CTL", std::ios::binary)
        << "ADDRESS 1:2/1@fidonet\r\nNETAREA 1\r\nINBOUND in\r\nOUTBOUND out\r\nFLAGSPATH flags\r\n" + extra;
    TestConfigForget();
    // A control file that fails to read aborts the whole program, not just one benchmark.
    if (ControlFileRead(TestRunStore().cfg, TestRunStore().nodes, "BENCH.CTL", nullptr) != 0) std::abort();
  }

 private:
  ScratchBbs bbs_;  // the current directory while this lives
};

void BM_ReadPacket(benchmark::State& state) {
  Scratch scratch;
  scratch.Configure("");
  {
    // The 58-byte packet header is all zeros except offset 18, the FTS-0001 packet type 2; the two
    // zero bytes added below end the packet.
    std::string packet(58, '\0');
    packet[18] = 2;
    for (int i = 0; i < kMessages; ++i) packet += Message(i);
    packet += std::string(2, '\0');
    std::ofstream("big.pkt", std::ios::binary) << packet;
  }
  std::vector<char> buffer(65536 + 1);
  for (auto _ : state) {
    PacketInput in;
    if (in.Open("big.pkt") != 0) std::abort();
    // Reading starts past the packet header.
    in.Seek(58);
    int read = 0;
    for (;;) {
      MsgHeader h{};
      TossMessageState st;
      const int rc = PackedMessageRead(buffer, in, h, st, PackedReadLimitsOf(TestRunStore().cfg, TestRunStore().nodes));
      if (rc == 0) ++read;
      // A return of 0 counts a message, and -3 goes on to the next one without counting it; any
      // other code, including the end of the packet, stops the loop.
      if (rc != 0 && rc != -3) break;
    }
    if (read != kMessages) state.SkipWithError("messages lost");
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ReadPacket)->Unit(benchmark::kMillisecond);

void WritePackets() {
  const std::string packet = std::string(58, '\0') + Message(1) + std::string(2, '\0');
  // The names spread over nets 250 to 259 by i % 10: for example, i=13 gives P.2.253.13.0.fidonet.
  // Each packet holds one message.
  for (int i = 1; i <= kPackets; ++i)
    std::ofstream("out/P.2." + std::to_string(250 + i % 10) + "." + std::to_string(i) + ".0.fidonet",
                  std::ios::binary)
        << packet;
}

// Every packet attached to its node's flow file: only the tosser works.
void BM_RouteAttachPass(benchmark::State& state) {
  Scratch scratch;
  scratch.Configure("ROUTE *.*.*.*.* C SAME\r\n");
  // WritePackets runs once, before the loop, so every pass after the first works on whatever the
  // first pass left in out.
  WritePackets();
  OutboundPackets packets;
  for (auto _ : state) OutboundRoute(TestRunStore().Context(), packets);
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_RouteAttachPass)->Unit(benchmark::kMillisecond);

// Every packet zipped into its net's host bundle: one archiver run each.
void BM_RouteZipPass(benchmark::State& state) {
  Scratch scratch;
  scratch.Configure("ROUTE *.*.*.*.* C HOSTROUTE zip -q -j\r\n");
  OutboundPackets packets;
  for (auto _ : state) {
    state.PauseTiming();
    // The zip pass rebuilds out with fresh packets before each iteration, with timing paused, so
    // each timed pass starts from the same 1,000 packets.
    std::filesystem::remove_all("out");
    std::filesystem::create_directories("out");
    WritePackets();
    state.ResumeTiming();
    OutboundRoute(TestRunStore().Context(), packets);
  }
  state.SetItemsProcessed(state.iterations() * kPackets);
}
BENCHMARK(BM_RouteZipPass)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
