/*
 * Counts the lock waits that plat::SetLockWaitObserver reports into one global counter guarded by
 * gMutex. Each report wakes every WaitForWaits caller; construction resets the count and installs
 * Observe, destruction removes it.
 */
#include "support/LockWaits.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/FileLock.h"

namespace plattest {

namespace {

std::mutex gMutex;
std::condition_variable gChanged;
uint64_t gWaits = 0;

void Observe(int, uint64_t, uint64_t) {
  {
    std::lock_guard lock(gMutex);
    ++gWaits;
  }
  // The notification comes after the lock is released, so woken waiters need not block on gMutex
  // again.
  gChanged.notify_all();
}

}  // namespace

LockWaitWatch::LockWaitWatch() {
  {
    std::lock_guard lock(gMutex);
    gWaits = 0;
  }
  plat::SetLockWaitObserver(Observe);
}

LockWaitWatch::~LockWaitWatch() { plat::SetLockWaitObserver(nullptr); }

bool LockWaitWatch::WaitForWaits(uint64_t n) const {
  std::unique_lock lock(gMutex);
  return gChanged.wait_for(lock, std::chrono::seconds(60), [n] { return gWaits >= n; });
}

uint64_t LockWaitWatch::Waits() const {
  std::lock_guard lock(gMutex);
  return gWaits;
}

}  // namespace plattest
