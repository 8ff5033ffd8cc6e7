// The bridge between a local line and a remote one (a caller on the BBS's
// node reaching out to another system through it).
#include "comm/Connection.h"
#include "comm/LineClock.h"
#include "comm/Lurva.h"
#include "comm/SerialConnection.h"

using namespace lurva;

namespace {

constexpr int kBreakKey = 29;  // Ctrl-]
constexpr uint32_t kChunk = 500;

bool ClearToSend(Connection* c) {
  if (!c || c->IsA() != kSerial) return true;
  uint8_t bits = 0;
  static_cast<SerialConnection*>(c)->ModemInput(&bits);
  return (bits & kModemCts) != 0;
}

bool BreakAsked(LinkParams* p) {
  if (p->onBreak && p->onBreak(p->user) != 0) {
    p->flags |= LINK_STOP;
    return true;
  }
  return false;
}

}  // namespace

extern "C" uint32_t ComLinkConnections(ComHandle* local, LinkParams* params) {
  if (!params || !params->remote || !params->remote->connection) return kBadArgument;
  if (params->flags & LINK_STOP) return 0;
  auto* remote = static_cast<Connection*>(params->remote->connection);
  auto* near = local ? static_cast<Connection*>(local->connection) : nullptr;
  bool localCts = true, remoteCts = true;
  uint8_t chunk[kChunk];

  // A remote that hung up still has its last bytes handed on: the bridge
  // runs while the line holds any.
  while ((remote->IsConnected() != 0 || remote->RxEmpty() == 0) && (!near || near->IsConnected() != 0)) {
    localCts = ClearToSend(near);
    remoteCts = ClearToSend(remote);

    // Remote to local (or only to the callback when there is no local line).
    while (remote->RxEmpty() == 0 && localCts) {
      uint32_t got = 0;
      const uint32_t rc = remote->RxBlockWait(chunk, kChunk, true, 0, &got);
      // What came before the carrier went is handed on like any other bytes.
      // A failed write shows as a lost carrier at the loop's next look.
      if (got > 0 && near) (void)near->TxBlockAll(chunk, got, true);
      if (params->onRxByte)
        for (uint32_t i = 0; i < got; ++i) params->onRxByte(params->user, chunk[i]);
      if (rc == kCarrierLost || got == 0) break;
    }

    // Keys of the local user.
    if (params->keyPoll && remoteCts) {
      for (int key; (key = params->keyPoll(params->user, 0)) != 0;) {
        if (key == kBreakKey && BreakAsked(params)) break;
        if (key <= 255) {
          const uint8_t b = static_cast<uint8_t>(key);
          (void)remote->TxBlockAll(&b, 1, true);
        }
      }
    }

    // Local to remote, a byte at a time so the filter and the break key see each.
    while (near && !(params->flags & LINK_STOP) && near->RxEmpty() == 0 && near->IsConnected() != 0 &&
           remoteCts) {
      uint8_t b = 0;
      uint32_t got = 0;
      near->RxBlockWait(&b, 1, true, 0, &got);
      if (got == 0) break;
      if (params->filter) b = params->filter(params->user, b);
      if (b == kBreakKey && BreakAsked(params)) break;
      (void)remote->TxBlockAll(&b, 1, true);
    }

    remote->Clock().sleep(30);
    if (params->flags & LINK_STOP) break;
  }
  return 0;
}
