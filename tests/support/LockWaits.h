// Sees the byte-range lock waits of this process (plat::SetLockWaitObserver),
// so that a test holding a lock lets go only once the other side waits for
// it, never after a guessed pause. One watch at a time.
#pragma once
#include <cstdint>

namespace plattest {

class LockWaitWatch {
 public:
  LockWaitWatch();   // starts counting
  ~LockWaitWatch();  // stops
  LockWaitWatch(const LockWaitWatch&) = delete;
  LockWaitWatch& operator=(const LockWaitWatch&) = delete;

  // Waits until `n` waits in all have begun since the watch was made; false
  // after 60 s (a loaded machine, a sanitizer build).
  bool WaitForWaits(uint64_t n = 1) const;
  uint64_t Waits() const;
};

}  // namespace plattest
