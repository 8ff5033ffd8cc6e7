// What a guesser or a crowd of idle callers can take from the server: failed
// logins counted per client address across connections, the answers to an
// address with failures on record held and served one at a time, the time a
// connection has to log in, and the caps on connections per address and in
// all. Clients call from several loopback addresses (127.0.0.x).
#include <chrono>
#include <memory>
#include <vector>

#include "FtpFixture.h"
#include "support/Waits.h"

namespace ftptest {
namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class LimitsTest : public FtpFixture {
 protected:
  // USER sysop and PASS `password` on `c`; the PASS reply's code and how
  // long it took.
  static std::pair<int, long> TimedLogin(FtpTestClient& c, const std::string& password) {
    EXPECT_EQ(c.Command(std::string("USER ") + kUser).code, 331);
    const auto start = Clock::now();
    const int code = c.Command("PASS " + password, 60000).code;
    return {code, MsSince(start)};
  }
};

// Failures count for the address, not the connection: a new connection
// from it waits for its answers, a right password included; an unknown
// user counts like a wrong password; another address is not held. The
// delay is long beside a command's round trip, so "not held" is told by a
// bound of one delay (many times what a command takes even under load).
TEST_F(LimitsTest, FailuresAreCountedPerAddressAcrossConnections) {
  constexpr long kDelay = 500;
  // The client sees an answer a little after the server let it go: gaps
  // between answers are told with this much room.
  constexpr long kRoom = 100;
  welkaftp::ServerOptions o;
  o.loginDelayMs = kDelay;
  o.loginDelayMaxMs = 3 * kDelay;
  StartServer(o);
  Clock::time_point answered;
  {
    FtpTestClient c(Port());
    const auto [code, ms] = TimedLogin(c, "wrong");
    answered = Clock::now();
    EXPECT_EQ(code, 530);
    EXPECT_GE(ms, kDelay);
  }
  {
    // A new connection, the right password: answered only a delay after
    // the wrong one.
    FtpTestClient c(Port());
    const auto [code, ms] = TimedLogin(c, kPassword);
    EXPECT_EQ(code, 230);
    EXPECT_GE(MsSince(answered), kDelay - kRoom);
    answered = Clock::now();
  }
  {
    FtpTestClient c(Port());
    host_->userResult = FTP_USER_INVALID;
    EXPECT_EQ(c.Command("USER nobody", 60000).code, 530);
    EXPECT_GE(MsSince(answered), 2 * kDelay - kRoom);  // with its own, two failures on record
    answered = Clock::now();
    host_->userResult = TestHost::kCheck;
  }
  {
    // Two failures on record now: two delays after the previous answer,
    // even for the right password.
    FtpTestClient c(Port());
    const auto [code, ms] = TimedLogin(c, kPassword);
    EXPECT_EQ(code, 230);
    EXPECT_GE(MsSince(answered), 2 * kDelay - kRoom);
  }
  {
    // Another address has no failures: not held.
    FtpTestClient c(Port(), 0, "127.0.0.2");
    ASSERT_EQ(c.Greeting().code, 220);
    const auto [code, ms] = TimedLogin(c, kPassword);
    EXPECT_EQ(code, 230);
    EXPECT_LT(ms, kDelay);
  }
}

// Guesses spread over parallel connections from one address are answered
// one at a time, a delay apart: ten of them take ten delays after the
// answer before them, where each connection waiting out its own delay
// would take one.
TEST_F(LimitsTest, ParallelGuessesFromOneAddressAreAnsweredInTurn) {
  constexpr long kDelay = 200;
  constexpr int kGuessers = 10;
  welkaftp::ServerOptions o;
  o.loginDelayMs = kDelay;
  o.loginDelayMaxMs = kDelay;  // every turn one delay
  StartServer(o);
  Clock::time_point firstAnswer;
  {
    FtpTestClient first(Port());
    EXPECT_EQ(TimedLogin(first, "wrong").first, 530);
    firstAnswer = Clock::now();
  }
  std::vector<std::unique_ptr<FtpTestClient>> guessers;
  for (int i = 0; i < kGuessers; ++i) {
    guessers.push_back(std::make_unique<FtpTestClient>(Port()));
    ASSERT_EQ(guessers.back()->Command(std::string("USER ") + kUser).code, 331);
  }
  for (auto& g : guessers) g->SendRaw("PASS wrong\r\n");
  for (auto& g : guessers) EXPECT_EQ(g->ReadReply(60000).code, 530);
  // Each answer a delay after the one before, the first's included (less
  // a little: the client sees an answer after the server let it go).
  EXPECT_GE(MsSince(firstAnswer), kGuessers * kDelay - 100);
}

// A connection has a bounded time to log in, however busy it keeps the
// line: NOOPs do not renew it. Once logged in, the limit is over.
TEST_F(LimitsTest, LoginMustComeInTime) {
  constexpr long kLimit = 2000;
  welkaftp::ServerOptions o;
  o.loginLimitMs = kLimit;
  StartServer(o);
  FtpTestClient idle(Port());
  auto loggedIn = LoggedIn();
  const auto start = Clock::now();
  FtpTestClient busy(Port());
  ASSERT_EQ(busy.Greeting().code, 220);
  Reply r;
  while (MsSince(start) < 60000) {
    r = busy.Command("NOOP", 60000);
    if (r.code != 200) break;
  }
  EXPECT_EQ(r.text, "421 Login time exceeded, closing control connection\r\n");
  EXPECT_GE(MsSince(start), kLimit - 10);  // (the server's clock counts whole milliseconds)
  EXPECT_TRUE(busy.ClosedByServer());
  // The one that sent nothing is gone too.
  EXPECT_EQ(idle.ReadReply(60000).code, 421);
  EXPECT_TRUE(idle.ClosedByServer());
  // The session that logged in before is still served.
  EXPECT_EQ(loggedIn->Command("NOOP").code, 200);
  EXPECT_EQ(loggedIn->Command("PWD").code, 257);
}

// Beyond the cap of an address, or of all connections, a caller gets 421
// and is let go at once; a place that frees up is there for the next.
TEST_F(LimitsTest, ConnectionCapsPerAddressAndInAll) {
  welkaftp::ServerOptions o;
  o.maxPerAddress = 2;
  o.maxConnections = 3;
  StartServer(o);
  auto a1 = std::make_unique<FtpTestClient>(Port());
  FtpTestClient a2(Port());
  ASSERT_EQ(a1->Greeting().code, 220);
  ASSERT_EQ(a2.Greeting().code, 220);
  {
    FtpTestClient a3(Port());
    EXPECT_EQ(a3.Greeting().text, "421 Too many connections from your address, try again later\r\n");
    EXPECT_TRUE(a3.ClosedByServer());
  }
  FtpTestClient b1(Port(), 0, "127.0.0.2");
  EXPECT_EQ(b1.Greeting().code, 220);
  {
    FtpTestClient c1(Port(), 0, "127.0.0.3");
    EXPECT_EQ(c1.Greeting().text, "421 Too many connections, try again later\r\n");
    EXPECT_TRUE(c1.ClosedByServer());
  }
  // One of the first address's sessions ends: its place is free again.
  EXPECT_EQ(a1->Command("QUIT").code, 221);
  a1.reset();
  std::unique_ptr<FtpTestClient> a4;
  EXPECT_TRUE(plattest::WaitUntil([&] {
    a4 = std::make_unique<FtpTestClient>(Port());
    return a4->Greeting().code == 220;
  }));
  EXPECT_EQ(host_->opens.load(), 4);  // the callers turned away never reached the host
}

}  // namespace
}  // namespace ftptest
