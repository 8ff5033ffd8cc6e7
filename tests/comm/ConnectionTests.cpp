// The waiting reads and the retrying write of the line base, driven by a
// scripted line and a fake clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "CommTestSupport.h"
#include "comm/Connection.h"
#include "comm/Lurva.h"

using namespace lurva;
using commtest::FakeClock;

namespace {

// A line whose input arrives at set times of the fake clock and whose
// output takes a set number of bytes per call.
class ScriptedLine : public Connection {
 public:
  ScriptedLine() : Connection(64) { UseClock(FakeClock::Line()); }

  struct Arrival {
    uint32_t at;
    std::string bytes;
  };
  std::vector<Arrival> arrivals;
  bool connected = true;
  std::vector<uint32_t> acceptPerCall;  // bytes TxBlock takes on each call (last repeats)
  uint32_t txError = 0;
  std::string sent;
  int txCalls = 0;

  void Add(uint32_t at, std::string bytes) { arrivals.push_back({at, std::move(bytes)}); }

  uint32_t TxChar(uint8_t b, uint32_t* written) override { return TxBlock(&b, 1, written); }
  uint32_t TxBlock(const void* data, uint32_t length, uint32_t* written) override {
    *written = 0;
    const uint32_t take =
        acceptPerCall.empty()
            ? length
            : acceptPerCall[std::min<size_t>(static_cast<size_t>(txCalls), acceptPerCall.size() - 1)];
    ++txCalls;
    if (txError) return txError;
    *written = std::min(take, length);
    sent.append(static_cast<const char*>(data), *written);
    return 0;
  }
  uint32_t RxChar(uint8_t*) override { return 0; }
  uint32_t RxBlock(void* buffer, uint32_t capacity, uint32_t* count, uint32_t) override {
    *count = 0;
    auto* out = static_cast<char*>(buffer);
    while (!arrivals.empty() && static_cast<int32_t>(FakeClock::now - arrivals.front().at) >= 0 &&
           *count < capacity) {
      std::string& b = arrivals.front().bytes;
      const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(b.size()), capacity - *count);
      std::memcpy(out + *count, b.data(), n);
      *count += n;
      b.erase(0, n);
      if (b.empty()) arrivals.erase(arrivals.begin());
    }
    return 0;
  }
  const char* GetConName() const override { return "Scripted"; }
  int IsA() const override { return 99; }
  int IsConnected() override { return connected ? 1 : 0; }
  uint32_t RxCount() override {
    uint32_t n = Buffered();
    for (const auto& a : arrivals)
      if (static_cast<int32_t>(FakeClock::now - a.at) >= 0) n += static_cast<uint32_t>(a.bytes.size());
    return n;
  }
};

}  // namespace

TEST(LineReads, CharWaitPeekTimeoutAndCarrier) {
  FakeClock clock(1000);
  ScriptedLine line;
  uint16_t v = 0;
  // Nothing there and no time to wait: at once, no time passes.
  EXPECT_EQ(line.RxCharWait(&v, false, false, 0), kNothing);
  EXPECT_EQ(v, 0xFFFF);
  EXPECT_EQ(FakeClock::now, 1000u);

  line.Add(1000, "AB");
  EXPECT_EQ(line.RxCharWait(&v, true, false, 100), 0u);
  EXPECT_EQ(v, 'A');
  EXPECT_EQ(line.RxCharWait(&v, true, false, 100), 0u);  // peeked byte stays
  EXPECT_EQ(v, 'A');
  EXPECT_EQ(line.RxCharWait(&v, false, false, 100), 0u);
  EXPECT_EQ(v, 'A');
  EXPECT_EQ(line.RxCharWait(&v, false, false, 100), 0u);
  EXPECT_EQ(v, 'B');

  line.connected = false;
  EXPECT_EQ(line.RxCharWait(&v, false, true, 100), kCarrierLost);
  EXPECT_EQ(line.RxCharWait(&v, false, false, 100), kNothing);  // unchecked: times out
}

TEST(LineReads, DeadlinesSurviveTheCounterWrap) {
  // A wait begun shortly before the 32-bit millisecond counter wraps must
  // neither end at once nor run for ever.
  for (const uint32_t start : {0xFFFFFF00u, 0xFFFFFFFFu, 0x7FFFFF00u}) {
    SCOPED_TRACE(start);
    FakeClock clock(start);
    ScriptedLine line;
    uint16_t v = 0;
    EXPECT_EQ(line.RxCharWait(&v, false, false, 1000), kNothing);
    const uint32_t waited = FakeClock::now - start;
    EXPECT_GE(waited, 1000u);
    EXPECT_LT(waited, 1200u);

    line.Add(FakeClock::now + 600, "Z");  // arrives across the wrap for the first starts
    const uint32_t before = FakeClock::now;
    EXPECT_EQ(line.RxCharWait(&v, false, false, 1000), 0u);
    EXPECT_EQ(v, 'Z');
    EXPECT_LT(FakeClock::now - before, 1000u);
  }
}

TEST(LineReads, BlockWaitRestartsTheTimeOutOnEachArrival) {
  FakeClock clock(0xFFFFF000u);
  ScriptedLine line;
  // 300 ms gaps with a 500 ms time-out: everything arrives.
  for (int i = 0; i < 5; ++i) line.Add(FakeClock::now + 300u * static_cast<uint32_t>(i), std::string(10, static_cast<char>('a' + i)));
  char buf[50];
  uint32_t count = 0;
  EXPECT_EQ(line.RxBlockWait(buf, 50, false, 500, &count), 0u);
  EXPECT_EQ(count, 50u);
  EXPECT_EQ(std::string(buf, 10), std::string(10, 'a'));
  EXPECT_EQ(std::string(buf + 40, 10), std::string(10, 'e'));

  // A 700 ms gap is longer than the time-out: what came before is returned.
  line.Add(FakeClock::now, "12345");
  line.Add(FakeClock::now + 700, "67890");
  count = 0;
  EXPECT_EQ(line.RxBlockWait(buf, 10, false, 500, &count), kTimedOut);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(std::string(buf, 5), "12345");

  // Carrier gone with nothing buffered: nothing copied, and the count says so.
  line.connected = false;
  count = 77;
  EXPECT_EQ(line.RxBlockWait(buf, 10, true, 500, &count), kCarrierLost);
  EXPECT_EQ(count, 0u);
}

// A peer that hangs up right after sending: the bytes the line already
// holds are read first, by every waiting read with the carrier test on,
// and the lost carrier is told only once they are gone.
TEST(LineReads, BytesBufferedBeforeTheCarrierWentAreReadFirst) {
  FakeClock clock(0);
  uint16_t v = 0;
  char buf[16];
  uint32_t count = 0;
  {
    SCOPED_TRACE("one byte at a time");
    ScriptedLine line;
    line.Add(0, "xyz");
    ASSERT_EQ(line.RxCharWait(&v, true, true, 100), 0u);  // the peek fills the buffer
    line.connected = false;
    for (const char c : std::string("xyz")) {
      ASSERT_EQ(line.RxCharWait(&v, false, true, 100), 0u);
      EXPECT_EQ(v, static_cast<uint8_t>(c));
    }
    EXPECT_EQ(line.RxCharWait(&v, false, true, 100), kCarrierLost);
  }
  {
    SCOPED_TRACE("a block: whole, then cut short by the close");
    ScriptedLine line;
    line.Add(0, "0123456789");
    ASSERT_EQ(line.RxCharWait(&v, true, true, 100), 0u);
    line.connected = false;
    ASSERT_EQ(line.RxBlockWait(buf, 4, true, 500, &count), 0u);
    EXPECT_EQ(std::string(buf, count), "0123");
    count = 77;
    EXPECT_EQ(line.RxBlockWait(buf, 10, true, 500, &count), kCarrierLost);
    EXPECT_EQ(std::string(buf, count), "456789");
  }
  {
    SCOPED_TRACE("a line");
    ScriptedLine line;
    line.Add(0, "QUIT\r");
    ASSERT_EQ(line.RxCharWait(&v, true, true, 100), 0u);
    line.connected = false;
    ASSERT_EQ(line.RxStringWait(buf, 10, &count, '\r', true, 500), 0u);
    EXPECT_STREQ(buf, "QUIT\r");
    EXPECT_EQ(line.RxStringWait(buf, 10, &count, '\r', true, 500), kCarrierLost);
  }
}

TEST(LineReads, StringWaitCases) {
  struct Case {
    const char* name;
    std::string input;
    uint32_t max;
    uint16_t terminator;
    uint32_t expectRc;
    std::string expectText;
  };
  const Case cases[] = {
      {"max 0 returns at once", "abc", 0, 0, 0, ""},
      {"max 1 takes one character", "abc", 1, 0, 0, "a"},
      {"terminator ends the line and is kept", "ab\rcd", 10, '\r', 0, "ab\r"},
      {"terminator 0 never matches", std::string("a\0b", 3) + "c", 3, 0, 0, std::string("a\0b", 3)},
      {"time-out keeps what came", "xy", 10, '\r', kTimedOut, "xy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(0xFFFFFFF0u);
    ScriptedLine line;
    line.Add(FakeClock::now, c.input);
    // The caller's buffer holds max + 1 bytes; a guard behind it must stay.
    std::vector<char> buf(c.max + 1 + 8, '#');
    uint32_t count = 99;
    EXPECT_EQ(line.RxStringWait(buf.data(), c.max, &count, c.terminator, false, 400), c.expectRc);
    EXPECT_EQ(count, c.expectText.size());
    EXPECT_EQ(std::string(buf.data(), count), c.expectText);
    EXPECT_EQ(buf[count], '\0');
    EXPECT_EQ(std::string(buf.data() + c.max + 1, 8), std::string(8, '#'));
    if (c.max == 0) {
      EXPECT_EQ(FakeClock::now, 0xFFFFFFF0u);
    }
  }
}

TEST(LineWrites, ShortWritesSleepOnEveryNinth) {
  FakeClock clock(0);
  ScriptedLine line;
  // Twenty calls take nothing, then everything goes.
  line.acceptPerCall.assign(20, 0);
  line.acceptPerCall.push_back(1000);
  EXPECT_EQ(line.TxBlockAll("hello", 5, true), 0u);
  EXPECT_EQ(line.sent, "hello");
  EXPECT_EQ(line.txCalls, 21);
  EXPECT_EQ(FakeClock::now, 64u);  // slept on calls 9 and 18
}

TEST(LineWrites, DeadLineEndsTheWriteWithoutCarrierCheck) {
  FakeClock clock(0);
  ScriptedLine line;
  line.txError = 5;
  line.connected = false;
  EXPECT_EQ(line.TxBlockAll("data", 4, false), kCarrierLost);
  EXPECT_EQ(line.txCalls, 1);
  line.connected = true;  // an error on a line that still has its peer is passed on
  EXPECT_EQ(line.TxBlockAll("data", 4, false), 5u);

  // The same through the handle interface, one byte at a time.
  ComHandle* h = nullptr;
  ASSERT_EQ(ComHandleCreate(&line, &h), 0u);
  line.connected = false;
  EXPECT_EQ(ComTXChar(h, 'x', 0), kCarrierLost);
  ComDeinit(h);  // does not own the line
}

TEST(LineWrites, EmptyWriteStillTestsTheCarrierAndFlushReturns) {
  FakeClock clock(0);
  ScriptedLine line;
  EXPECT_EQ(line.TxBlockAll("", 0, true), 0u);
  EXPECT_EQ(line.txCalls, 0);
  line.connected = false;
  EXPECT_EQ(line.TxBlockAll("", 0, true), kCarrierLost);
  EXPECT_EQ(line.TxBlockAll("", 0, false), 0u);
  line.connected = true;
  EXPECT_EQ(line.TxFlush(5000), 0u);
  EXPECT_EQ(FakeClock::now, 0u);
}
