// The interpreter on 100 MB of mixed ANSI text, and libvterm (screen layer,
// the same 4 KB pieces) on the same bytes in the same run; then the display
// pass and the update thread with nothing to show.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <vterm.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <ctime>
#include <random>
#include <string>
#include <thread>

#include "VideoWindow.h"
#include "Vio.h"
#include "termvideo/Kur.h"

namespace {

constexpr size_t kStreamBytes = 100u << 20;
constexpr size_t kPiece = 4096;

// What a BBS sends: lines of text of varying length in changing colours,
// cursor positioning, clears to the end of the line and now and then of the
// screen.
const std::string& MixedAnsi() {
  static const std::string stream = [] {
    std::mt19937 rng(4711);
    std::string s;
    s.reserve(kStreamBytes + 512);
    static const char* kWords[] = {"the", "message", "area", "echo", "FidoNet", "node", "sysop", "file",
                                   "download", "of", "and", "to", "new", "reply", "[Y/n]", "1024"};
    while (s.size() < kStreamBytes) {
      switch (rng() % 16) {
        case 0: s += "\033[" + std::to_string(1 + rng() % 25) + ";" + std::to_string(1 + rng() % 80) + "H"; break;
        case 1: s += "\033[K"; break;
        case 2:
          if (rng() % 50 == 0) s += "\033[2J";
          break;
        case 3: s += "\033[" + std::to_string(rng() % 2) + ";" + std::to_string(30 + rng() % 8) + ";" +
                     std::to_string(40 + rng() % 8) + "m";
          break;
        case 4: s += "\033[0m"; break;
        default: {
          const int words = 2 + static_cast<int>(rng() % 12);
          for (int w = 0; w < words; ++w) {
            s += kWords[rng() % 16];
            s += ' ';
          }
          s += "\r\n";
          break;
        }
      }
    }
    s.resize(kStreamBytes);
    return s;
  }();
  return stream;
}

void BM_KurPuts(benchmark::State& state) {
  std::string stream = MixedAnsi();  // a copy: each piece is NUL-terminated in place
  VirtualScreen* screen = KURINIT(0, 0);
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kPiece) {
      const size_t end = std::min(at + kPiece, stream.size());
      const char saved = stream[end];
      stream[end] = '\0';
      KURPUTS(screen, stream.data() + at);
      stream[end] = saved;
    }
    benchmark::DoNotOptimize(screen->cells[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  KURDEINIT(screen);
}
BENCHMARK(BM_KurPuts)->Unit(benchmark::kMillisecond)->MinTime(2);

void BM_LibVTerm(benchmark::State& state) {
  const std::string& stream = MixedAnsi();
  VTerm* vt = vterm_new(25, 80);
  vterm_set_utf8(vt, 0);
  VTermScreen* vs = vterm_obtain_screen(vt);
  vterm_screen_reset(vs, 1);
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kPiece)
      vterm_input_write(vt, stream.data() + at, std::min(kPiece, stream.size() - at));
    VTermScreenCell cell;
    vterm_screen_get_cell(vs, VTermPos{0, 0}, &cell);
    benchmark::DoNotOptimize(cell.chars[0]);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
  vterm_free(vt);
}
BENCHMARK(BM_LibVTerm)->Unit(benchmark::kMillisecond)->MinTime(2);

// A terminal that renders what it is asked to show, as the real one does,
// and counts the bytes instead of writing them.
class CountingVio : public kur::VioDevice {
 public:
  void ShowBuf(unsigned offset, unsigned length) override {
    std::string out;
    kur::TerminalVio::Render(buffer_, static_cast<int>(offset / 2), static_cast<int>(length / 2), true, &out);
    bytes += out.size();
    ++shows;
  }
  void SetCursorPos(int, int) override { ++cursorCalls; }
  void SetCursorVisible(bool) override { ++cursorCalls; }
  void Beep() override {}
  std::atomic<uint64_t> bytes{0}, shows{0}, cursorCalls{0};
};

// One display pass of the update thread when no row changed.
void BM_DisplayPassNothingChanged(benchmark::State& state) {
  VirtualScreen* screen = KURINIT(0, 0);
  CountingVio vio;
  for (auto _ : state) benchmark::DoNotOptimize(kur::ShowChangedRows(screen, vio));
  state.counters["bytes_sent"] = static_cast<double>(vio.bytes);
  KURDEINIT(screen);
}
BENCHMARK(BM_DisplayPassNothingChanged);

// The same pass with every row changed: the whole screen rendered.
void BM_DisplayPassWholeScreen(benchmark::State& state) {
  VirtualScreen* screen = KURINIT(0, 0);
  CountingVio vio;
  KURPUTS(screen, MixedAnsi().substr(0, 8000).c_str());
  for (auto _ : state) {
    for (auto& flag : screen->changed) flag = 1;
    benchmark::DoNotOptimize(kur::ShowChangedRows(screen, vio));
  }
  state.counters["bytes_per_pass"] = static_cast<double>(vio.bytes) / static_cast<double>(state.iterations());
  KURDEINIT(screen);
}
BENCHMARK(BM_DisplayPassWholeScreen);

// The CPU time a thread has used, in seconds.
double ThreadCpuSeconds(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A screen attached to a terminal for two seconds with nothing written:
// the CPU the update thread spends on its wake-ups, and what reaches the
// terminal.
void BM_UpdateThreadIdle(benchmark::State& state) {
  auto vio = std::make_shared<CountingVio>();
  kur::RegisterVio(62001, vio);
  for (auto _ : state) {
    VirtualScreen* screen = KURINIT(0, 62001);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the thread's start
    const auto thread = static_cast<pthread_t>(screen->updateThread);
    const uint64_t bytesBefore = vio->bytes;
    const double cpu0 = ThreadCpuSeconds(thread);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = ThreadCpuSeconds(thread) - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["thread_cpu_us_per_s"] = 1e6 * cpu / wall;
    state.counters["bytes_sent_idle"] = static_cast<double>(vio->bytes - bytesBefore);
    KURDEINIT(screen);
  }
  kur::RegisterVio(62001, nullptr);
}
BENCHMARK(BM_UpdateThreadIdle)->Iterations(1)->Unit(benchmark::kMillisecond);

// For scale: a thread that only wakes every 192 ms and does nothing, which
// is the least an interval of that length can cost on this machine.
void BM_BareTimerThread(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::thread t([&] {
      std::unique_lock lock(m);
      while (!cv.wait_for(lock, std::chrono::milliseconds(192), [&] { return stop; })) {
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpu0 = ThreadCpuSeconds(t.native_handle());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = ThreadCpuSeconds(t.native_handle()) - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["thread_cpu_us_per_s"] = 1e6 * cpu / wall;
    {
      std::lock_guard lock(m);
      stop = true;
    }
    cv.notify_all();
    t.join();
  }
}
BENCHMARK(BM_BareTimerThread)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same screen under a stream of text written as fast as it goes for two
// seconds: bursts cost one display update per interval, not one per write.
void BM_UpdateThreadBusy(benchmark::State& state) {
  auto vio = std::make_shared<CountingVio>();
  kur::RegisterVio(62002, vio);
  std::string stream = MixedAnsi().substr(0, 1 << 20);
  for (auto _ : state) {
    VirtualScreen* screen = KURINIT(0, 62002);
    const uint64_t showsAfterAttach = vio->shows;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    uint64_t calls = 0;
    while (std::chrono::steady_clock::now() < end) {
      for (size_t at = 0; at + kPiece <= stream.size(); at += kPiece) {
        const char saved = stream[at + kPiece];
        stream[at + kPiece] = '\0';
        KURPUTS(screen, stream.data() + at);
        stream[at + kPiece] = saved;
        ++calls;
      }
    }
    state.counters["puts_calls"] = static_cast<double>(calls);
    state.counters["showbuf_calls"] = static_cast<double>(vio->shows - showsAfterAttach);
    KURDEINIT(screen);
  }
  kur::RegisterVio(62002, nullptr);
}
BENCHMARK(BM_UpdateThreadBusy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
