#include "comm/ftp/LoginThrottle.h"

#include <algorithm>
#include <utility>

namespace welkaftp {

namespace {

// A login behind others looks again this often at the latest while the one
// before it has its turn due (that one may have gone away meanwhile).
constexpr auto kRecheck = std::chrono::milliseconds(50);

}  // namespace

LoginThrottle::LoginThrottle(uint32_t delayMs, uint32_t maxDelayMs, uint32_t memorySec)
    : delay_(std::chrono::milliseconds(delayMs)),
      maxDelay_(std::chrono::milliseconds(std::max(delayMs, maxDelayMs))),
      memory_(std::chrono::seconds(memorySec)) {}

LoginThrottle::Place::Place(Place&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), address_(other.address_), id_(other.id_) {}

LoginThrottle::Place& LoginThrottle::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    Leave();
    owner_ = std::exchange(other.owner_, nullptr);
    address_ = other.address_;
    id_ = other.id_;
  }
  return *this;
}

LoginThrottle::Place::~Place() { Leave(); }

void LoginThrottle::Place::Leave() {
  if (LoginThrottle* owner = std::exchange(owner_, nullptr)) owner->Leave(address_, id_);
}

std::optional<LoginThrottle::Clock::time_point> LoginThrottle::Place::Take() {
  if (!owner_) return std::nullopt;
  auto again = owner_->Take(address_, id_);
  if (!again) owner_ = nullptr;  // taken: out of the line
  return again;
}

bool LoginThrottle::Expired(const Entry& e, Clock::time_point now) const { return now - e.lastFailure >= memory_; }

void LoginThrottle::Prune(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.line.empty() && Expired(kv.second, now); });
  while (entries_.size() >= kMaxAddresses) {
    // (Those waiting in a line dropped here find no record: their turn is
    // there at once.)
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.lastFailure < b.second.lastFailure;
    });
    entries_.erase(oldest);
  }
}

LoginThrottle::Place LoginThrottle::Join(uint32_t address) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return {};
  Entry& e = it->second;
  if (Expired(e, now)) {
    if (e.line.empty()) entries_.erase(it);
    return {};
  }
  // failures x delay, up to the cap (counted so that it cannot overflow).
  Clock::duration wait = maxDelay_;
  if (delay_.count() > 0 && e.failures < maxDelay_ / delay_) wait = delay_ * e.failures;
  const uint64_t id = nextId_++;
  e.line.push_back({id, wait});
  return Place(this, address, id);
}

std::optional<LoginThrottle::Clock::time_point> LoginThrottle::Take(uint32_t address, uint64_t id) {
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return std::nullopt;  // the record went: nothing to wait for
  Entry& e = it->second;
  auto self = std::find_if(e.line.begin(), e.line.end(), [id](const Waiting& w) { return w.id == id; });
  if (self == e.line.end()) return std::nullopt;
  if (Expired(e, now)) {
    e.line.erase(self);
    return std::nullopt;
  }
  const auto due = e.lastAnswer + e.line.front().wait;
  if (self != e.line.begin()) return std::max(due, now + kRecheck);
  if (due > now) return due;
  e.line.pop_front();
  e.lastAnswer = now;
  return std::nullopt;
}

void LoginThrottle::Leave(uint32_t address, uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return;
  std::erase_if(it->second.line, [id](const Waiting& w) { return w.id == id; });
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
  // A record begun afresh counts its first failure as the previous answer:
  // the answer to it waits one delay.
  if (e.failures == 0) e.lastAnswer = now;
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
