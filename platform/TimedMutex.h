// A lock with a bounded wait, made of a plain mutex and a condition variable.
// std::timed_mutex waits through pthread_mutex_clocklock, which the thread
// sanitizer of our compiler does not follow: it would see each unlock after
// a timed lock as the unlock of a free mutex, and miss the order it gives.
// Usable with std::unique_lock (defer_lock, then try_lock_for).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace plat {

class TimedMutex {
 public:
  // True once the lock is held; false when `wait` passed first.
  bool try_lock_for(std::chrono::milliseconds wait) {
    std::unique_lock l(m_);
    if (!free_.wait_for(l, wait, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(m_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable free_;
  bool held_ = false;
};

}  // namespace plat
