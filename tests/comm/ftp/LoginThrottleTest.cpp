// The line of logins an address with failures on record waits in: turns
// taken in order, a delay after the previous answer, places of logins that
// went away given back, and records forgotten after the memory time
// whatever waited meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "comm/ftp/LoginThrottle.h"
#include "support/Waits.h"

namespace ftptest {
namespace {

using welkaftp::LoginThrottle;
using namespace std::chrono_literals;

constexpr uint32_t kAddress = 0x0100007F;
constexpr uint32_t kOther = 0x0200007F;

// Takes the place's turn, waiting for it; how long that took.
LoginThrottle::Clock::duration TakeWaiting(LoginThrottle::Place& place) {
  const auto start = LoginThrottle::Clock::now();
  while (const auto again = place.Take()) std::this_thread::sleep_until(*again);
  return LoginThrottle::Clock::now() - start;
}

TEST(LoginThrottle, TurnsComeInOrderADelayApartAndLeftPlacesCostNothing) {
  LoginThrottle throttle(200, 1000, 900);
  EXPECT_FALSE(throttle.Join(kAddress).Held());  // nothing on record: answered at once
  throttle.Failed(kAddress);
  EXPECT_FALSE(throttle.Join(kOther).Held());  // another address is not held
  LoginThrottle::Place first = throttle.Join(kAddress);
  LoginThrottle::Place second = throttle.Join(kAddress);
  ASSERT_TRUE(first.Held());
  // Hundreds of logins that join and go away without their turn.
  for (int i = 0; i < 500; ++i) {
    LoginThrottle::Place gone = throttle.Join(kAddress);
    EXPECT_TRUE(gone.Take().has_value());
  }
  // The second does not go before the first, however often it asks.
  EXPECT_TRUE(second.Take().has_value());
  const auto firstWaited = TakeWaiting(first);
  EXPECT_LT(firstWaited, 1000ms);  // one delay after the failure, not 500 more
  const auto start = LoginThrottle::Clock::now();
  TakeWaiting(second);
  EXPECT_GE(LoginThrottle::Clock::now() - start, 150ms);  // a delay after the first's answer
  LoginThrottle::Place late = throttle.Join(kAddress);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(late.Take().has_value());  // the delay since the last answer has passed
}

TEST(LoginThrottle, ARecordIsForgottenTheMemoryTimeAfterItsLastFailure) {
  LoginThrottle throttle(1000, 5000, 1);
  for (int i = 0; i < 5; ++i) throttle.Failed(kAddress);
  const auto failedAt = LoginThrottle::Clock::now();
  // Logins that go away while waiting keep nothing alive.
  for (int i = 0; i < 200; ++i) {
    LoginThrottle::Place gone = throttle.Join(kAddress);
    EXPECT_TRUE(gone.Take().has_value());
  }
  LoginThrottle::Place waiting = throttle.Join(kAddress);
  EXPECT_EQ(throttle.Failures(kAddress), 5);
  ASSERT_TRUE(plattest::WaitUntil([&] { return throttle.Failures(kAddress) == 0; }, 30s));
  EXPECT_GE(LoginThrottle::Clock::now() - failedAt, 1s);
  EXPECT_FALSE(waiting.Take().has_value());  // a login still waiting then goes at once
  EXPECT_FALSE(throttle.Join(kAddress).Held());
}

}  // namespace
}  // namespace ftptest
