// Failed logins per client address, shared by every session of a server,
// so that a guesser gains nothing by opening more connections or dialling
// again. While an address has failures on record, the answers to its logins
// (right or wrong) go out one at a time, in the order the logins came, each
// a delay after the address's previous answer: the delay times the failures
// on record when the login came, up to the cap. Failures are forgotten once
// the memory time has passed since the address's last one.
//
// A login waiting for its answer holds a place in its address's line; a
// turn is taken only when the answer goes out. A connection that goes away
// while waiting leaves the line and takes no turn, so callers that hang up
// at once cost those behind them nothing.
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
#include <deque>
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

  // One login's place in the line of its address. Let go without its turn
  // taken (the connection went away), it leaves the line and the logins
  // behind it move up.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place();
    // Whether the login stands in a line (false: its turn was there at once).
    bool Held() const { return owner_ != nullptr; }
    // Takes the turn when it has come: nothing then, and the answer goes
    // out now; otherwise the moment to try again.
    std::optional<Clock::time_point> Take();

   private:
    friend class LoginThrottle;
    Place(LoginThrottle* owner, uint32_t address, uint64_t id) : owner_(owner), address_(address), id_(id) {}
    void Leave();
    LoginThrottle* owner_ = nullptr;
    uint32_t address_ = 0;
    uint64_t id_ = 0;
  };

  // A place in the line of `address` for a login about to be answered (an
  // empty one when the address has no failures on record: its turn is
  // there at once).
  Place Join(uint32_t address);
  // Puts a failed login of `address` on record.
  void Failed(uint32_t address);
  // Failures on record for `address` now.
  int Failures(uint32_t address);

 private:
  struct Waiting {
    uint64_t id;
    Clock::duration wait;  // the delay owed for the failures when it came
  };
  struct Entry {
    int failures = 0;
    Clock::time_point lastFailure;
    // The address's previous answer (or the failure that began the record).
    Clock::time_point lastAnswer;
    std::deque<Waiting> line;  // in the order the logins came
  };
  // Drops what has expired and has nobody waiting (and, when full, the
  // oldest); with the lock held.
  void Prune(Clock::time_point now);
  bool Expired(const Entry& e, Clock::time_point now) const;
  std::optional<Clock::time_point> Take(uint32_t address, uint64_t id);
  void Leave(uint32_t address, uint64_t id);

  const Clock::duration delay_, maxDelay_, memory_;
  std::mutex mutex_;
  std::unordered_map<uint32_t, Entry> entries_;
  uint64_t nextId_ = 1;
};

}  // namespace welkaftp
