// Failed logins per client address, shared by every session of a server,
// so that a guesser gains nothing by opening more connections or dialling
// again. While an address has failures on record, the answers to its logins
// (right or wrong) go out one at a time, each a delay after the one before:
// the delay times the failures on record when the login came, up to the
// cap. Failures are forgotten once the memory time has passed since the
// address's last one.
//
// Example with the defaults (1 s a failure, at most 5 s, kept 900 s): one
// connection guessing on its own gets its wrong answers 1 s, 2 s, 3 s, 4 s
// and then 5 s apart; guesses spread over many connections queue up, one
// answer a second at the most, and those sent once five failures are on
// record are answered 5 s apart.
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
