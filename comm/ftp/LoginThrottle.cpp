#include "comm/ftp/LoginThrottle.h"

#include <algorithm>

namespace welkaftp {

LoginThrottle::LoginThrottle(uint32_t delayMs, uint32_t maxDelayMs, uint32_t memorySec)
    : delay_(std::chrono::milliseconds(delayMs)),
      maxDelay_(std::chrono::milliseconds(std::max(delayMs, maxDelayMs))),
      memory_(std::chrono::seconds(memorySec)) {}

bool LoginThrottle::Expired(const Entry& e, Clock::time_point now) const {
  return now - e.lastFailure >= memory_ && e.nextTurn <= now;
}

void LoginThrottle::Prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return Expired(kv.second, now); });
  while (entries_.size() >= kMaxAddresses) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.lastFailure < b.second.lastFailure;
    });
    entries_.erase(oldest);
  }
}

std::optional<LoginThrottle::Clock::time_point> LoginThrottle::TakeTurn(uint32_t address) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;
  Entry& e = it->second;
  if (Expired(e, now)) {
    entries_.erase(it);
    return std::nullopt;
  }
  // failures x delay, up to the cap (counted so that it cannot overflow).
  Clock::duration wait = maxDelay_;
  if (delay_.count() > 0 && e.failures < maxDelay_ / delay_) wait = delay_ * e.failures;
  e.nextTurn = std::max(now, e.nextTurn) + wait;
  return e.nextTurn;
}

void LoginThrottle::Failed(uint32_t address) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxAddresses) Prune(now);
    it = entries_.insert({address, Entry{}}).first;
  }
  Entry& e = it->second;
  if (Expired(e, now)) e.failures = 0;
  if (e.failures < kMaxCount) ++e.failures;
  e.lastFailure = now;
}

int LoginThrottle::Failures(uint32_t address) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  return it == entries_.end() || Expired(it->second, now) ? 0 : it->second.failures;
}

}  // namespace welkaftp
