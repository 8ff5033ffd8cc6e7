// The message base writer and the text codec: messages stored per second
// across many areas, and compression and expansion speed on texts of the
// size the tosser keeps compressed.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "SampleBbs.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/Config.h"
#include "tosser/toss/MessageImport.h"
#include "msgbase/MsgCompress.h"
#include "TestRunStore.h"

using namespace tosser::config;
using namespace tosser::toss;
using namespace msgbase;

namespace {

constexpr int kAreas = 100;
// 100,000 messages over 100 areas gives 1,000 per area.
constexpr int kMessages = 100000;

// A message-like text of about `size` bytes: words, lines ended by CR.
std::string Prose(std::mt19937& rng, size_t size) {
  static const char* kWords[] = {"the", "tosser", "packet", "echo", "area", "message", "SEEN-BY:", "1:234/5",
                                 "and", "of", "to", "fidonet", "node", "reply", "quoted", "> JU>"};
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
  std::string s;
  size_t col = 0;
  while (s.size() < size) {
    const std::string w = kWords[pick(rng)];
    // The text wraps before a word would pass column 72. For example, at col 70 the word "area"
    // (70+4=74) starts a new line with CR. The final resize can cut the last word short.
    if (col + w.size() > 72) {
      s += '\r';
      col = 0;
    }
    s += w + ' ';
    col += w.size() + 1;
  }
  s.resize(size);
  return s;
}

// A scratch BBS with 100 message areas, removed afterwards.
class AreasBbs {
 public:
  // bbs_ is constructed before this body runs and is the current directory, so the relative System
  // and Message_Bases paths land inside it. The area list is written with numbers 1 to 100 and
  // loaded into a cleared configuration; the echo areas AREA.i are given area numbers to match.
  AreasBbs() {
    mkdir("System", 0755);
    mkdir("Message_Bases", 0755);
    std::ofstream areas("System/Message_Areas", std::ios::binary);
    for (int i = 1; i <= kAreas; ++i) areas << "AREABEGIN\r\nNAME Area " << i << "\r\nNUMBER " << i << "\r\nAREAEND\r\n";
    areas.close();
    TestConfigForget();
    TestRunStore().cfg.msgDir = "Message_Bases";
    TestRunStore().cfg.areaLists = AreaLists{};
    TestRunStore().cfg.areaLists.MessageAreasLoad(TestRunStore().nodes);
    for (int i = 1; i <= kAreas; ++i) {
      auto echo = std::make_unique<EchoArea>();
      echo->tag = "AREA." + std::to_string(i);
      echo->areaNumber = i;
      echoes_.push_back(std::move(echo));
    }
  }
  // The destructor body runs before writer_, echoes_ and bbs_ are destroyed, in that reverse
  // order, so the writer is closed while the scratch directory still exists.
  ~AreasBbs() { writer_.Close(); }
  MessageWriter& Writer() { return writer_; }
  // The index is zero-based: Echo(0) is AREA.1, with areaNumber 1.
  const EchoArea* Echo(int i) const { return echoes_[static_cast<size_t>(i)].get(); }

 private:
  ScratchBbs bbs_;  // made first, the current directory while this lives
  std::vector<std::unique_ptr<EchoArea>> echoes_;
  MessageWriter writer_;
};

// 100,000 messages of 200 to 3000 bytes into 100 areas. `run` messages of
// one area follow each other, as in packets sorted by area (run 1: every
// message switches areas). With PACKSIZE 1024 the longer ones are stored
// compressed.
void BM_MessageImport(benchmark::State& state) {
  const int run = static_cast<int>(state.range(0));
  const int32_t packSize = static_cast<int32_t>(state.range(1));
  std::mt19937 rng(1);
  std::vector<std::string> texts;
  std::uniform_int_distribution<size_t> size(200, 3000);
  // There are 512 distinct texts, each with its own MSGID index; message i reuses texts[i % 512].
  for (int i = 0; i < 512; ++i)
    texts.push_back("\001MSGID: 1:2/3 " + std::to_string(i) + "\r" + Prose(rng, size(rng)));
  for (auto _ : state) {
    state.PauseTiming();
    AreasBbs bbs;
    TestRunStore().cfg.packSize = packSize;
    state.ResumeTiming();
    for (int i = 0; i < kMessages; ++i) {
      const std::string& text = texts[static_cast<size_t>(i) % texts.size()];
      MsgHeader h{};
      // Sender names cycle through 977 values, and subjects are unique per message.
      std::snprintf(h.from, sizeof h.from, "Sender %d", i % 977);
      std::snprintf(h.to, sizeof h.to, "All");
      std::snprintf(h.subject, sizeof h.subject, "Subject %d", i);
      h.textLength = static_cast<uint32_t>(text.size());
      // run sets how long one area lasts: with run 100, messages 0 to 99 go to area 0 and 100 to
      // 199 to area 1; with run 1, each message moves to the next area.
      const int area = (i / run) % kAreas;
      if (MessageImport(bbs.Writer(), TestRunStore().Context(), text, h, bbs.Echo(area), nullptr, static_cast<uint32_t>(i)) != 0) {
        state.SkipWithError("import failed");
        break;
      }
    }
    // The writer's final Close is kept out of the timing.
    state.PauseTiming();
    bbs.Writer().Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_MessageImport)
    ->ArgNames({"run", "packsize"})
    ->Args({100, 0})
    ->Args({100, 1024})
    ->Args({1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

std::vector<std::string> Texts32K() {
  // The fixed seed gives the same eight 32 KiB texts to both codec benchmarks.
  std::mt19937 rng(2);
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) texts.push_back(Prose(rng, 32 * 1024));
  return texts;
}

void BM_MsgTextCompress(benchmark::State& state) {
  const std::vector<std::string> texts = Texts32K();
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    MsgHeader h{};
    const std::string& text = texts[i++ % texts.size()];
    // Each call gets a zeroed header, so no state carries over between compressions.
    std::vector<char> stored = MsgTextCompress(text, h);
    benchmark::DoNotOptimize(stored.data());
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MsgTextCompress);

void BM_MsgTextUncompress(benchmark::State& state) {
  std::vector<std::vector<char>> stored;
  for (const std::string& text : Texts32K()) {
    MsgHeader h{};
    stored.push_back(MsgTextCompress(text, h));
  }
  size_t i = 0, bytes = 0;
  for (auto _ : state) {
    std::vector<char> text = MsgTextUncompress(stored[i++ % stored.size()]);
    benchmark::DoNotOptimize(text.data());
    // The bytes counted are the expanded size, so both codec benchmarks report throughput on the
    // plain text.
    bytes += text.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MsgTextUncompress);

}  // namespace

BENCHMARK_MAIN();
