// The update thread against a recording terminal: what is shown and when,
// stopping and resuming, detaching and ending while attached. Then the real
// terminal output, read back by libvterm.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KurTestSupport.h"
#include "VTermModel.h"
#include "Vio.h"
#include "VideoWindow.h"
#include "platform/CodePage437.h"
#include "platform/UniqueFd.h"

using kurtest::Screen;
using namespace std::chrono_literals;

namespace {

// A terminal that writes down every call. ShowBuf can be held at a gate, to
// keep the update thread inside a display pass.
class RecordingVio : public kur::VioDevice {
 public:
  struct Call {
    char kind;  // 'S' ShowBuf(a = offset, b = length), 'P' cursor at (a = row, b = col), 'V' cursor shown (a), 'B' beep
    unsigned a, b;
    bool operator==(const Call&) const = default;
  };

  void ShowBuf(unsigned offset, unsigned length) override {
    std::unique_lock lock(m_);
    if (gateClosed_) {
      inGate_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !gateClosed_; });
    }
    calls_.push_back({'S', offset, length});
    cv_.notify_all();
  }
  void SetCursorPos(int row, int col) override { Add({'P', static_cast<unsigned>(row), static_cast<unsigned>(col)}); }
  void SetCursorVisible(bool visible) override { Add({'V', visible ? 1u : 0u, 0}); }
  void Beep() override { Add({'B', 0, 0}); }

  std::vector<Call> Calls() {
    std::lock_guard lock(m_);
    return calls_;
  }
  void Forget() {
    std::lock_guard lock(m_);
    calls_.clear();
  }
  size_t Shows() {
    std::lock_guard lock(m_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.kind == 'S';
    return n;
  }
  // Waits (at most 60 s: the update thread runs at the lowest priority, and
  // a loaded machine may keep it waiting) until the calls so far satisfy `done`.
  bool WaitFor(const std::function<bool(const std::vector<Call>&)>& done) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 60s, [&] { return done(calls_); });
  }
  bool WaitForShows(size_t n) {
    return WaitFor([n](const std::vector<Call>& calls) {
      size_t k = 0;
      for (const auto& c : calls) k += c.kind == 'S';
      return k >= n;
    });
  }
  void CloseGate() {
    std::lock_guard lock(m_);
    gateClosed_ = true;
    inGate_ = false;
  }
  bool WaitInGate() {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 60s, [this] { return inGate_; });
  }
  void OpenGate() {
    std::lock_guard lock(m_);
    gateClosed_ = false;
    cv_.notify_all();
  }

 private:
  void Add(Call c) {
    std::lock_guard lock(m_);
    calls_.push_back(c);
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool gateClosed_ = false;
  bool inGate_ = false;
};

// Waits until the update thread of `s` has finished `n` more passes than
// `since` (at most 60 s): what a pass would show has been shown by then.
bool WaitForPasses(VirtualScreen* s, uint64_t since, uint64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (kur::UpdatePasses(s) < since + n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A recording terminal behind a VIO handle for the length of a test.
struct Registered {
  explicit Registered(uint16_t h) : handle(h), vio(std::make_shared<RecordingVio>()) { kur::RegisterVio(handle, vio); }
  ~Registered() { kur::RegisterVio(handle, nullptr); }
  uint16_t handle;
  std::shared_ptr<RecordingVio> vio;
};

constexpr unsigned kRowBytes = 160;

TEST(UpdateThread, AttachShowsTheScreenThenOnlyChangedRowsInRuns) {
  Registered term(61001);
  Screen s;
  s.Put("before");
  ASSERT_EQ(KURINITVIOWINDOW(s, term.handle), 0);
  EXPECT_EQ(s->windowAttached, 1);
  EXPECT_EQ(s->cells, term.vio->Buffer());
  EXPECT_EQ(s->vioBufLen, 4000);
  EXPECT_EQ(s.Row(0), "before");
  ASSERT_FALSE(term.vio->Calls().empty());
  EXPECT_EQ(term.vio->Calls()[0], (RecordingVio::Call{'S', 0, 4000}));

  // Written while stopped, so that one pass sees all of it.
  ASSERT_EQ(KURSTOPVIDEOUPDATES(s), 0);
  term.vio->Forget();
  s.Put("\033[3;1Hrow2\r\nrow3\033[6;1Hrow5");
  ASSERT_EQ(KURRESUMEVIDEOUPDATES(s), 0);
  ASSERT_TRUE(term.vio->WaitFor([](const auto& calls) { return !calls.empty() && calls.back().kind == 'P'; }));
  const std::vector<RecordingVio::Call> expected = {
      {'V', 0, 0},  // KURPUTS hides the cursor
      {'V', 0, 0}, {'S', 2 * kRowBytes, 2 * kRowBytes}, {'V', 0, 0}, {'S', 5 * kRowBytes, kRowBytes},
      {'V', 1, 0}, {'P', 5, 4}};
  EXPECT_EQ(term.vio->Calls(), expected);

  // Nothing changes: nothing is shown, pass after pass.
  term.vio->Forget();
  ASSERT_TRUE(WaitForPasses(s, kur::UpdatePasses(s), 3));
  EXPECT_TRUE(term.vio->Calls().empty());

  // A cursor move alone places the terminal's cursor and shows no row.
  s.Put("\033[10;10H");
  ASSERT_TRUE(term.vio->WaitFor([](const auto& calls) { return !calls.empty() && calls.back().kind == 'P'; }));
  EXPECT_EQ(term.vio->Calls().back(), (RecordingVio::Call{'P', 9, 9}));
  EXPECT_EQ(term.vio->Shows(), 0u);
}

TEST(UpdateThread, NothingIsShownWhileStoppedAndAllOfItAfterwards) {
  Registered term(61002);
  Screen s(0, term.handle);
  ASSERT_EQ(s->windowAttached, 1);
  ASSERT_EQ(KURSTOPVIDEOUPDATES(s), 0);
  ASSERT_EQ(KURSTOPVIDEOUPDATES(s), 0);  // stops nest
  term.vio->Forget();
  for (int r = 0; r < 25; r += 2) KURPUTCHAR(s, '*', 7, r, r);
  KURSCROLLUP(s, 7);  // marks every row
  ASSERT_TRUE(WaitForPasses(s, kur::UpdatePasses(s), 3));
  EXPECT_EQ(term.vio->Shows(), 0u);
  ASSERT_EQ(KURRESUMEVIDEOUPDATES(s), 0);
  ASSERT_TRUE(WaitForPasses(s, kur::UpdatePasses(s), 2));
  EXPECT_EQ(term.vio->Shows(), 0u);  // one stop still in force
  ASSERT_EQ(KURRESUMEVIDEOUPDATES(s), 0);
  ASSERT_TRUE(term.vio->WaitForShows(1));
  EXPECT_EQ(term.vio->Calls()[1], (RecordingVio::Call{'S', 0, 4000}));
  EXPECT_EQ(KURRESUMEVIDEOUPDATES(s), KUR_RESULT_NOT_OWNER);
}

TEST(UpdateThread, AStopThatCannotWaitOutAPassStopsNothing) {
  Registered term(61003);
  Screen s(0, term.handle);
  term.vio->CloseGate();
  s.Put("x");
  ASSERT_TRUE(term.vio->WaitInGate());  // the thread holds the update lock now
  EXPECT_EQ(KURSTOPVIDEOUPDATES(s), KUR_RESULT_TIMEOUT);
  EXPECT_EQ(s->updatesStopped, 0);
  EXPECT_EQ(KURRESUMEVIDEOUPDATES(s), KUR_RESULT_NOT_OWNER);
  term.vio->OpenGate();
}

TEST(UpdateThread, DetachEndsTheThreadAndGivesBackTheOwnCells) {
  Registered term(61004);
  Screen s;
  s.Put("own");
  ASSERT_EQ(KURINITVIOWINDOW(s, term.handle), 0);
  EXPECT_EQ(KURINITVIOWINDOW(s, term.handle), 1);  // attached already
  s.Put("\r\nshown only");
  ASSERT_TRUE(term.vio->WaitForShows(2));
  ASSERT_EQ(KURDEINITVIOWINDOW(s), 0);
  EXPECT_EQ(s->windowAttached, 0);
  EXPECT_EQ(s->cells, s->ownCells);
  EXPECT_EQ(s->updateMutex, nullptr);
  EXPECT_EQ(s.Row(0), "own");
  EXPECT_EQ(s.Row(1), "");
  kur::RegisterVio(term.handle, nullptr);
  EXPECT_EQ(term.vio.use_count(), 1);  // the screen let go of the terminal

  // The update thread was joined, so nothing can reach the terminal later.
  const size_t calls = term.vio->Calls().size();
  EXPECT_EQ(s->updateThread, 0u);
  s.Put("\033[Hmore\a");
  EXPECT_EQ(term.vio->Calls().size(), calls);
  EXPECT_EQ(KURDEINITVIOWINDOW(s), 0);  // not attached: nothing to do

  // Attached again: a new thread, the own cells shown.
  kur::RegisterVio(term.handle, term.vio);
  ASSERT_EQ(KURINITVIOWINDOW(s, term.handle), 0);
  EXPECT_EQ(s.Row(0), "more");
}

TEST(UpdateThread, EndingAnAttachedScreenJoinsItsThread) {
  Registered term(61005);
  for (int i = 0; i < 3; ++i) {
    VirtualScreen* s = KURINIT(1, term.handle);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->windowAttached, 1);
    KURPUTS(s, "text\r\n\033[1;31mred\033[2J");
    ASSERT_EQ(KURDEINIT(s), 0);
  }
  // No attachment is left holding the terminal: each thread was joined and
  // its attachment gone with it, so nothing more can reach the terminal.
  EXPECT_EQ(term.vio.use_count(), 2);  // ours and the registry's
}

TEST(UpdateThread, DetachWhileAnotherThreadDetachesSaysByeBye) {
  Registered term(61006);
  Screen s(0, term.handle);
  term.vio->CloseGate();
  s.Put("x");
  ASSERT_TRUE(term.vio->WaitInGate());
  std::thread first([&] { KURDEINITVIOWINDOW(s); });  // waits for the thread held at the gate
  // The first detach holds the handle lock once the update thread has been told to stop.
  while (!std::atomic_ref<bool>(*static_cast<bool*>(s->stopEvent)).load()) std::this_thread::sleep_for(1ms);
  testing::internal::CaptureStdout();
  EXPECT_EQ(KURDEINITVIOWINDOW(s), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ByeBye\n");
  EXPECT_EQ(s->windowAttached, 1);
  term.vio->OpenGate();
  first.join();
  EXPECT_EQ(s->windowAttached, 0);
}

TEST(UpdateThread, PutsHidesTheCursorAndBellBeeps) {
  Registered term(61007);
  Screen s(0, term.handle);
  term.vio->Forget();
  s.Put("\a");
  const auto calls = term.vio->Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], (RecordingVio::Call{'V', 0, 0}));
  EXPECT_EQ(calls[1], (RecordingVio::Call{'B', 0, 0}));
  term.vio->Forget();
  KURHARDCURSORON(s, 100, -3);
  KURPOSHARDCURSOR(s, 5, 6);
  KURSETXY(s, 7, 8);
  const std::vector<RecordingVio::Call> expected = {{'V', 1, 0}, {'P', 0, 79}, {'P', 6, 5}, {'P', 8, 7}};
  EXPECT_EQ(term.vio->Calls(), expected);
}

// ---- The real terminal output.

// The bytes outside escape sequences, which a terminal would show.
std::string ShownBytes(const std::string& out) {
  std::string shown;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\033' && i + 1 < out.size() && out[i + 1] == '[') {
      i += 2;
      while (i < out.size() && !(out[i] >= 0x40 && out[i] <= 0x7E)) ++i;
      continue;
    }
    shown += out[i];
  }
  return shown;
}

TEST(TerminalOutput, EveryCharacterAndColourReadsBackInAnEmulator) {
  for (bool utf8 : {true, false}) {
    SCOPED_TRACE(utf8 ? "UTF-8" : "code page 437");
    uint16_t cells[2000];
    for (int i = 0; i < 2000; ++i) cells[i] = static_cast<uint16_t>((i & 0xFF) | (((i * 7) & 0xFF) << 8));
    std::string out;
    kur::TerminalVio::Render(cells, 0, 2000, utf8, &out);
    for (unsigned char b : ShownBytes(out)) {
      ASSERT_GE(b, 0x20) << "a raw control byte reaches the terminal";
      ASSERT_NE(b, 0x7F);
    }
    if (!utf8) continue;
    kurtest::VTermModel vt(true);
    vt.Feed(out);
    for (int i = 0; i < 2000; ++i) {
      const auto cell = vt.At(i / 80, i % 80);
      const auto ch = static_cast<uint8_t>(cells[i] & 0xFF);
      const char32_t want = ch == 0 ? U' ' : (ch < 0x20 || ch == 0x7F) ? 0 : plat::Cp437ToUnicode(ch);
      if (want != 0) {
        EXPECT_EQ(cell.ch, static_cast<uint32_t>(want)) << "byte " << int(ch);
      } else {
        EXPECT_GT(cell.ch, 0x7Fu) << "byte " << int(ch);  // its picture
      }
      EXPECT_EQ(cell.attr, cells[i] >> 8) << "cell " << i;
    }
  }
  EXPECT_EQ(kur::TerminalGlyph(0x01, true), "\u263A");
  EXPECT_EQ(kur::TerminalGlyph(0x1B, true), "\u2190");
  EXPECT_EQ(kur::TerminalGlyph(0xB0, true), "\u2591");
  EXPECT_EQ(kur::TerminalGlyph(0xB0, false), "\xB0");
}

TEST(TerminalOutput, AnAttachedDescriptorShowsTheScreen) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  plat::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  const bool utf8 = plat::LocaleIsUtf8();
  kurtest::VTermModel vt(utf8);
  Screen s(0, static_cast<uint16_t>(writeEnd.get()));
  ASSERT_EQ(s->windowAttached, 1);
  s.Put("\033[12;30H\033[1;33;44mYellow\033[0m \xDB\xB2");
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    pollfd p{readEnd.get(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[8192];
    const ssize_t n = read(readEnd.get(), buf, sizeof buf);
    if (n <= 0) break;
    vt.Feed(std::string_view(buf, static_cast<size_t>(n)));
    seen = vt.At(11, 34).ch == 'w' && vt.At(11, 36).ch != 0 && vt.At(11, 36).ch != ' ';
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(vt.At(11, 29).ch, static_cast<uint32_t>('Y'));
  EXPECT_EQ(vt.At(11, 29).attr, 0x1E);
  EXPECT_EQ(vt.At(11, 35).attr, 0x07);
  if (utf8) {
    EXPECT_EQ(vt.At(11, 36).ch, 0x2588u);
  }
  ASSERT_EQ(KURDEINITVIOWINDOW(s), 0);
}

}  // namespace
