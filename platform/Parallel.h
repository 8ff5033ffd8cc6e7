// Independent pieces of work shared out over a few threads, for a caller
// that waits for all of them (writes to many separate files).
#pragma once
#include <cstddef>
#include <functional>

namespace plat {

// Calls work(0) to work(count - 1), spread over the calling thread and up to
// `helpers` threads started for the purpose (none when the machine has one
// core or there is too little to share), and returns once every call has
// returned. The calls must not depend on each other; they may run in any
// order. Threads that cannot be started leave their share to the others.
void ParallelFor(size_t count, const std::function<void(size_t)>& work, unsigned helpers = 3);

}  // namespace plat
