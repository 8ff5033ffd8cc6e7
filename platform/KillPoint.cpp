#include "platform/KillPoint.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace plat {

namespace {

// The counts by variable: a program uses one, a test process a few. A slot
// is claimed for good by the first point of its variable; lock-free, so a
// point is safe in a child forked while another thread passed one.
struct Count {
  std::atomic<const char*> variable{nullptr};
  std::atomic<long> passed{0};
};
constexpr size_t kVariables = 8;
Count counts[kVariables];

std::atomic<long>* CountOf(const char* variable) {
  for (Count& c : counts) {
    const char* seen = c.variable.load(std::memory_order_acquire);
    if (!seen && c.variable.compare_exchange_strong(seen, variable, std::memory_order_acq_rel)) return &c.passed;
    if (seen == variable || std::strcmp(seen, variable) == 0) return &c.passed;
  }
  return nullptr;
}

}  // namespace

void KillPoint(const char* variable) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return;
  const long at = std::strtol(text, nullptr, 10);
  if (at == 0) return;
  if (at < 0) {
    static const char kLine[] = "<kill point>\n";
    [[maybe_unused]] const ssize_t n = ::write(2, kLine, sizeof kLine - 1);
    return;
  }
  std::atomic<long>* passed = CountOf(variable);
  if (!passed) std::abort();  // more variables than a test process arms
  if (passed->fetch_add(1) + 1 == at) std::raise(SIGKILL);
}

void KillPointsReset() {
  for (Count& c : counts) c.passed.store(0);
}

}  // namespace plat
