// The personal-mail folder rebuild over one large board, next to the same
// entries appended one open file at a time (as the tosser appends them).
//   VMSG_BENCH_PMAIL_MESSAGES  messages on the board (default 100000)
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "msgbase/PersonalMail.h"
#include "msgmaint/BoardFixture.h"
#include "msgmaint/PmailFixture.h"
#include "msgmaint/PersonalMailIndex.h"
#include "platform/Path.h"

namespace {

// The constructor changes into the temporary directory. Every later relative path, such as
// Message_Bases and Appended, then resolves inside it. Both benchmarks call TheBbs first.
struct Bbs {
  plattest::TempDir dir;
  std::vector<std::string> names;
  std::vector<vmsgtest::Msg> msgs;
  Bbs() {
    const char* env = std::getenv("VMSG_BENCH_PMAIL_MESSAGES");
    const size_t count = env ? std::strtoul(env, nullptr, 10) : 100000;
    std::vector<pmailtest::User> users;
    for (int i = 0; i < 500; ++i) {
      names.push_back("User Number " + std::to_string(i));
      users.emplace_back(names.back());
    }
    ::mkdir((dir / "System").c_str(), 0755);
    ::mkdir((dir / "Message_Bases").c_str(), 0755);
    if (::chdir(dir.path().c_str()) != 0) std::abort();
    pmailtest::MakeUserBase(users);
    plattest::WriteFile("System/Message_Areas", "AREABEGIN\r\nNAME Big\r\nNUMBER 1\r\nAREAEND\r\n");
    std::mt19937 rng(104);
    msgs.resize(count);
    // About one message in four goes to "Nobody", who has no user entry. The rest go to one of the
    // 500 users at random.
    for (auto& m : msgs) m.to = rng() % 4 ? names[rng() % names.size()] : "Nobody";
    vmsgtest::WriteBoard("Message_Bases", "Big", msgs);
  }
};

Bbs& TheBbs() {
  static Bbs bbs;
  return bbs;
}

void BM_FolderRebuild(benchmark::State& state) {
  Bbs& bbs = TheBbs();
  for (auto _ : state) benchmark::DoNotOptimize(msgmaint::PersonalMailRun("Message_Bases"));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bbs.msgs.size()));
}
BENCHMARK(BM_FolderRebuild)->Unit(benchmark::kMillisecond);

// Every entry through its own open, lock and append.
void BM_AppendEachEntry(benchmark::State& state) {
  Bbs& bbs = TheBbs();
  for (auto _ : state) {
    state.PauseTiming();
    // The previous pass's folders are cleared outside the timing, so every pass appends into an
    // empty directory.
    for (const auto& f : plat::FindFiles("Appended", "*")) ::unlink(("Appended/" + f).c_str());
    ::mkdir("Appended", 0755);
    state.ResumeTiming();
    uint32_t n = 0;
    for (const auto& m : bbs.msgs) {
      // n counts skipped messages too, so each entry keeps its message's 1-based position on the
      // board.
      ++n;
      if (m.to == "Nobody") continue;
      msgbase::PersonalMailFileAppend("Appended/" + m.to, msgbase::PersonalMailEntryMake(1, n, m.from, m.subject, "x"), 0);
    }
  }
  // Items count every board message, including skipped ones, so the rate compares with the
  // rebuild's.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bbs.msgs.size()));
}
BENCHMARK(BM_AppendEachEntry)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
