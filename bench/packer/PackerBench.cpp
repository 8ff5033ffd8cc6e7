// Packing a 10 MB script: the packer's whole road (read, deflate, encipher,
// write the ".erx" through its temporary name) and its in-memory part, next
// to Crypto++'s deflate and Blowfish alone on the same bytes.
#include <benchmark/benchmark.h>

#include <cryptopp/blowfish.h>
#include <cryptopp/filters.h>
#include <cryptopp/queue.h>
#include <cryptopp/zdeflate.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "Blowfish.h"
#include "PackKey.h"
#include "ScriptPacker.h"
#include "support/TempDir.h"

namespace {

// 10 << 20 is 10,485,760 bytes, a multiple of the 8-byte Blowfish block.
constexpr size_t kScriptSize = 10 << 20;

// REXX-like lines with enough variation that deflate works for its ratio.
const std::vector<uint8_t>& Script() {
  static const std::vector<uint8_t> script = [] {
    std::mt19937 rng(42);
    static const char* const verbs[] = {"say", "call", "parse arg", "if", "do", "end", "return", "signal on"};
    std::string text;
    // Lines are appended until the text reaches the target, then it is cut to exactly kScriptSize,
    // possibly mid-line.
    while (text.size() < kScriptSize) {
      text += std::string(rng() % 8, ' ') + verbs[rng() % 8] + " Node" + std::to_string(rng() % 256) + " '" +
              std::to_string(rng()) + "' /* line " + std::to_string(text.size()) + " */\r\n";
    }
    text.resize(kScriptSize);
    return std::vector<uint8_t>(text.begin(), text.end());
  }();
  return script;
}

const std::string& PackingKey() {
  static const std::string key = [] {
    std::string error;
    // If the key cannot be derived, the fixed text "bench key" is used instead, so the benchmarks
    // still run.
    return trasko::DerivePackingKey(trasko::DefaultPackKey(), error).value_or("bench key");
  }();
  return key;
}

void BM_TraskoPackFile(benchmark::State& state) {
  plattest::TempDir dir;
  // The script is written as big.srx, and PackScript gets the base name without extension.
  plattest::WriteFile(dir / "big.srx", std::string_view(reinterpret_cast<const char*>(Script().data()), Script().size()));
  for (auto _ : state) {
    std::string error;
    if (trasko::PackScript(dir / "big", PackingKey(), error) != trasko::kExitOk) state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kScriptSize));
}

void BM_TraskoBuildInMemory(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<uint8_t> image;
    std::string error;
    trasko::BuildErx(Script(), PackingKey(), image, error);
    benchmark::DoNotOptimize(image.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kScriptSize));
}

// The baseline: Crypto++ deflate at level 9 into a byte queue, then
// Crypto++ Blowfish over the padded result, nothing else.
void BM_CryptoppDeflateBlowfish(benchmark::State& state) {
  const std::string& key = PackingKey();
  for (auto _ : state) {
    CryptoPP::ByteQueue queue;
    CryptoPP::Deflator deflator(new CryptoPP::Redirector(queue), 9);
    deflator.Put(Script().data(), Script().size());
    deflator.MessageEnd();
    // The compressed length is rounded up to a whole block with zero fill. For example, 1,234,567
    // becomes (1,234,567 + 7) & ~7 = 1,234,568.
    std::vector<uint8_t> body((static_cast<size_t>(queue.MaxRetrievable()) + 7) & ~size_t{7}, 0);
    queue.Get(body.data(), body.size());
    CryptoPP::BlowfishEncryption cipher(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    // Blocks are enciphered in place one at a time, which is ECB.
    for (size_t i = 0; i < body.size(); i += 8) cipher.ProcessBlock(&body[i]);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kScriptSize));
}

// The ciphers alone on 10 MB.
void BM_BlowfishOurs(benchmark::State& state) {
  // A copy is enciphered in place. Later iterations encipher the previous ciphertext, at the same
  // cost. Since the size is a multiple of 8, no block is partial.
  std::vector<uint8_t> data = Script();
  const std::string& key = PackingKey();
  for (auto _ : state) {
    // The key schedule is set up inside the loop, as on the Crypto++ side, so both figures include
    // it.
    hasplik::Blowfish bf({reinterpret_cast<const uint8_t*>(key.data()), key.size()});
    bf.EncryptEcb(data);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kScriptSize));
}

void BM_BlowfishCryptopp(benchmark::State& state) {
  std::vector<uint8_t> data = Script();
  const std::string& key = PackingKey();
  for (auto _ : state) {
    CryptoPP::BlowfishEncryption cipher(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    for (size_t i = 0; i < data.size(); i += 8) cipher.ProcessBlock(&data[i]);
    benchmark::DoNotOptimize(data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kScriptSize));
}

}  // namespace

// Five passes each of 10 MB keep the file, in-memory and baseline runs short and equal in count.
BENCHMARK(BM_TraskoPackFile)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_TraskoBuildInMemory)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CryptoppDeflateBlowfish)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BlowfishOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlowfishCryptopp)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
