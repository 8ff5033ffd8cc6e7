// Failed logins per client address, shared by every session of a server,
// so that a guesser gains nothing by opening more connections or dialling
// again. While an address has failures on record, the answers to its logins
// (right or wrong) go out one at a time, each a delay after the one before:
// 1 x the delay for one failure, 2 x for two, up to the cap. A failure is
// forgotten once the memory time has passed since the address's last one.
//
// Example with the defaults (1 s a failure, at most 5 s, kept 900 s): a
// guesser on one address gets its 1st wrong answer after 1 s, the 2nd 2 s
// later, ..., and from the 5th on one answer every 5 s however many
// connections it spreads the guesses over.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace welkaftp {

class LoginThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // delayMs: the delay per failure on record; maxDelayMs: its cap;
  // memorySec: how long failures are kept after an address's last one.
  LoginThrottle(uint32_t delayMs, uint32_t maxDelayMs, uint32_t memorySec);

  // The most addresses kept; beyond it the one whose last failure is the
  // oldest is dropped first.
  static constexpr size_t kMaxAddresses = 16384;
  // Failures are counted up to this (far beyond where the delay is capped).
  static constexpr int kMaxCount = 1 << 20;

  // Takes the next turn of `address` to answer a login: the moment the
  // answer may go out, or nothing when the address has no failures on
  // record (the answer goes out at once).
  std::optional<Clock::time_point> TakeTurn(uint32_t address);
  // Puts a failed login of `address` on record.
  void Failed(uint32_t address);
  // Failures on record for `address` now.
  int Failures(uint32_t address);

 private:
  struct Entry {
    int failures = 0;
    Clock::time_point lastFailure;
    Clock::time_point nextTurn;  // the earliest the next answer may go out
  };
  // Drops what has expired (and, when full, the oldest); with the lock held.
  void Prune(Clock::time_point now);
  bool Expired(const Entry& e, Clock::time_point now) const;

  const Clock::duration delay_, maxDelay_, memory_;
  std::mutex mutex_;
  std::unordered_map<uint32_t, Entry> entries_;
};

}  // namespace welkaftp
