#include "platform/Parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace plat {

void ParallelFor(size_t count, const std::function<void(size_t)>& work, unsigned helpers) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  helpers = static_cast<unsigned>(std::min<size_t>({helpers, cores - 1, count > 0 ? count - 1 : 0}));
  std::atomic<size_t> next{0};
  const auto share = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
  };
  // Threads are started for each call: a caller shares out a few large
  // pieces now and then, and nothing stays behind to trouble a fork.
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (unsigned t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(share);
    } catch (const std::system_error&) {
      break;
    }
  }
  share();
  for (std::thread& t : threads) t.join();
}

}  // namespace plat
