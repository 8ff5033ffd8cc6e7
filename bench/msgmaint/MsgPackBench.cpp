// The pack of a large board next to copying its files, and the compression
// and expansion of message texts next to an outside -lh1- decoder.
//   VMSG_BENCH_MESSAGES  messages on the packed board (default 100000, about 200 MB)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "msgbase/MsgCompress.h"
#include "msgmaint/Lh1Member.h"
#include "msgmaint/MsgPack.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "support/TempDir.h"

namespace msgbase {}
using namespace msgbase;

namespace {

// The text grows a line of ten words at a time from a 16-word list until it reaches size. So it
// overshoots by up to one line. It starts with a 0x01 MSGID kludge, and every line ends in CR.
std::string LongText(std::mt19937& rng, size_t size) {
  static const char* const kWords[] = {"the", "message", "board", "sysop", "echo", "reply", "node", "point",
                                       "packet", "tosser", "net", "mail", "area", "quoted", "text", "line"};
  std::string t = "\x01MSGID: 2:5047/13 " + std::to_string(rng()) + "\r";
  while (t.size() < size) {
    for (int w = 0; w < 10; ++w) t += std::string(kWords[rng() % 16]) + " ";
    t += "\r";
  }
  return t;
}

// Src.Data holds one MsgHeader per message, and Src.Text holds the NUL-terminated texts back to
// back.
struct Board {
  plattest::TempDir dir;
  uint32_t messages = 0;
  uint64_t bytes = 0;
  Board() {
    const char* env = std::getenv("VMSG_BENCH_MESSAGES");
    // A non-numeric value parses as 0 and gives an empty board.
    messages = env ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 100000;
    std::mt19937 rng(7);
    std::FILE* data = std::fopen((dir / "Src.Data").c_str(), "wb");
    std::FILE* text = std::fopen((dir / "Src.Text").c_str(), "wb");
    uint32_t offset = 0;
    for (uint32_t i = 0; i < messages; ++i) {
      // Each text aims at 1,000 to 2,999 bytes, averaging about 2,000, which gives the stated 200
      // MB for 100,000 messages.
      const std::string t = LongText(rng, 1000 + rng() % 2000);
      MsgHeader h{};
      std::snprintf(h.from, sizeof h.from, "Sender %u", i % 97);
      std::snprintf(h.to, sizeof h.to, "All");
      std::snprintf(h.subject, sizeof h.subject, "Subject %u", i);
      // The offset is the running sum of stored lengths, and each length counts the terminating
      // NUL. For example, a 1,500-character text has length 1,501, and the next text starts at
      // 1,501.
      h.textOffset = offset;
      h.textLength = static_cast<uint32_t>(t.size() + 1);
      // Every twentieth message, starting with message 0, is flagged deleted. That is 5,000 of
      // 100,000, so the pack has something to drop.
      h.status = kMsgStatusCleaned | (i % 20 == 0 ? kMsgStatusDeleted : 0);
      std::fwrite(&h, sizeof h, 1, data);
      std::fwrite(t.c_str(), t.size() + 1, 1, text);
      offset += h.textLength;
    }
    std::fclose(data);
    std::fclose(text);
    // Text bytes plus headers give the input size used for throughput.
    bytes = offset + uint64_t{messages} * sizeof(MsgHeader);
  }
  // Copies the source files over the Board names, so each pack starts from the same unpacked
  // board.
  bool Stage() {
    return plat::CopyFile(dir / "Src.Data", dir / "Board.Data", true).outcome == plat::Placed::Done &&
           plat::CopyFile(dir / "Src.Text", dir / "Board.Text", true).outcome == plat::Placed::Done;
  }
};

Board& TheBoard() {
  static Board b;
  return b;
}

void BM_PackBoard(benchmark::State& state) {
  Board& b = TheBoard();
  // One /dev/null stream is passed as both of the pack's output streams, so its messages are
  // discarded.
  std::FILE* null = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    state.PauseTiming();
    if (!b.Stage()) {
      state.SkipWithError("the board could not be copied");
      break;
    }
    state.ResumeTiming();
    msgmaint::PackOptions o;
    o.noVerify = true;
    o.deleteBackups = true;
    const auto r = msgmaint::MessageBasePack(b.dir.path(), "Board", 2000, o, {null, null});
    if (r.result != msgmaint::PackResult::Packed) state.SkipWithError("pack failed");
  }
  std::fclose(null);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.bytes));
  state.counters["messages"] = b.messages;
}
BENCHMARK(BM_PackBoard)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same files copied (the floor a pack is measured against).
void BM_CopyBoardFiles(benchmark::State& state) {
  Board& b = TheBoard();
  for (auto _ : state) {
    if (plat::CopyFile(b.dir / "Src.Data", b.dir / "Copy.Data", true).outcome != plat::Placed::Done ||
        plat::CopyFile(b.dir / "Src.Text", b.dir / "Copy.Text", true).outcome != plat::Placed::Done) {
      state.SkipWithError("the board could not be copied");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.bytes));
}
BENCHMARK(BM_CopyBoardFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// There are 2,000 texts of 1,000 to 6,999 target bytes. stored holds each compressed buffer, and
// lengths holds the textLength that compression set in the header.
struct Texts {
  std::vector<std::string> plain;
  std::vector<std::vector<char>> stored;
  std::vector<uint32_t> lengths;
  uint64_t bytes = 0;
  Texts() {
    std::mt19937 rng(11);
    for (int i = 0; i < 2000; ++i) {
      plain.push_back(LongText(rng, 1000 + rng() % 6000));
      MsgHeader h{};
      stored.push_back(MsgTextCompress(plain.back(), h));
      lengths.push_back(h.textLength);
      bytes += plain.back().size();
    }
  }
};

Texts& TheTexts() {
  static Texts t;
  return t;
}

void BM_Compress(benchmark::State& state) {
  Texts& t = TheTexts();
  for (auto _ : state)
    for (const std::string& p : t.plain) {
      MsgHeader h{};
      benchmark::DoNotOptimize(MsgTextCompress(p, h));
    }
  // Both figures count plain bytes, so compression and expansion throughput compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
}
BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond);

void BM_Expand(benchmark::State& state) {
  Texts& t = TheTexts();
  for (auto _ : state)
    for (size_t i = 0; i < t.stored.size(); ++i)
      benchmark::DoNotOptimize(MsgTextUncompress(std::span<const char>(t.stored[i].data(), t.lengths[i])));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
}
BENCHMARK(BM_Expand)->Unit(benchmark::kMillisecond);

// lhasa testing (decoding) the same texts as -lh1- members of one archive;
// its start-up is part of the figure.
void BM_LhasaExpand(benchmark::State& state) {
  // The benchmark is skipped, not failed, when the lhasa binary is absent.
  if (::access("/usr/bin/lhasa", X_OK) != 0) {
    state.SkipWithError("lhasa is not installed");
    return;
  }
  Texts& t = TheTexts();
  plattest::TempDir dir;
  std::string lzh;
  // Members named M0, M1 and so on are concatenated into one archive.
  for (size_t i = 0; i < t.stored.size(); ++i)
    lzh += vmsgtest::Lh1Member(std::string_view(t.stored[i].data(), t.lengths[i]), t.plain[i], "M" + std::to_string(i));
  // The zero byte after the last member ends the LHA archive.
  lzh.push_back('\0');
  plattest::WriteFile(dir / "texts.lzh", lzh);
  plat::ProcessOptions po;
  po.workDir = dir.path();
  po.onOutputLine = [](std::string_view) {};
  for (auto _ : state)
    if (!plat::RunProcess({"/usr/bin/lhasa", "tq", "texts.lzh"}, po).Ok()) state.SkipWithError("lhasa failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes));
}
BENCHMARK(BM_LhasaExpand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
