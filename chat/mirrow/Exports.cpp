// The library's exports: one server per process.
#include <cstdlib>
#include <mutex>

#include "chat/Mirrow.h"
#include "chat/mirrow/ConferenceServer.h"

namespace {

// Serializes start and stop across callers; ChatServerOnline reads the server's atomic flag
// without taking it.
std::mutex gLock;
mirrow::ConferenceServer gServer;

uint32_t OnlineDelayMs() {
  const char* env = std::getenv("MIRROW_ONLINE_DELAY_MS");
  if (!env || !*env) return 5000;
  char* end = nullptr;
  // Only a value wholly made of what strtoul reads and at most 600000 counts: "250" gives 250 ms,
  // "250ms" or "900000" give 5000.
  const unsigned long ms = std::strtoul(env, &end, 10);
  return (end && *end == '\0' && ms <= 600000) ? static_cast<uint32_t>(ms) : 5000;
}

}  // namespace

extern "C" MIRROW_API int32_t ChatStartServer(uint16_t nodes) {
  std::lock_guard lock(gLock);
  // A second start while running returns -4 from Start.
  return gServer.Start(nodes, OnlineDelayMs());
}

extern "C" MIRROW_API int32_t ChatStopServer(void) {
  std::lock_guard lock(gLock);
  return gServer.Stop();
}

extern "C" MIRROW_API int32_t ChatServerOnline(void) { return gServer.Online() ? 1 : 0; }
