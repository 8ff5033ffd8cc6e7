// The six file transfer exports and their common frame: the line's handle
// (the caller's, or one made for the transfer), the engine state, the
// thread's priority during the transfer, and the fault guard.
#include <cstddef>
#include <memory>
#include <new>

#include "comm/TrapGuard.h"
#include "comm/XYModem.h"
#include "comm/XferLine.h"
#include "comm/ZmFraming.h"
#include "comm/ZmReceiver.h"
#include "comm/ZmSender.h"
#include "platform/Clock.h"

static_assert(sizeof(XferControl) == 48);
static_assert(offsetof(XferControl, connection) == 0 && offsetof(XferControl, callback) == 8 &&
              offsetof(XferControl, priorityClass) == 16 && offsetof(XferControl, priorityDelta) == 20 &&
              offsetof(XferControl, options) == 25 && offsetof(XferControl, guardBits) == 26 &&
              offsetof(XferControl, speedBits) == 27 && offsetof(XferControl, lineSpeed) == 28 &&
              offsetof(XferControl, handle) == 40);
static_assert(sizeof(XferFileEntry) == 32 && offsetof(XferFileEntry, path) == 8 &&
              offsetof(XferFileEntry, name) == 16 && offsetof(XferFileEntry, enabled) == 24);
static_assert(sizeof(XferFileInfo) == 16 && offsetof(XferFileInfo, properties) == 8);

using namespace lurva;

namespace {

// The handle of the transfer: the caller's, or one made around the
// connection for the transfer and freed after it (the line stays open).
class HandleLease {
 public:
  explicit HandleLease(XferControl* control) : control_(control) {}
  ~HandleLease() {
    if (made_) {
      ComDeinit(control_->handle);
      control_->handle = nullptr;
    }
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;

  bool Take() {
    if (control_->handle) return true;
    if (!control_->connection) return false;
    ComHandle* h = nullptr;
    if (ComHandleCreate(control_->connection, &h) != 0 || !h) return false;
    control_->handle = h;
    made_ = true;
    return true;
  }

 private:
  XferControl* control_;
  bool made_ = false;
};

// Runs the transfer at the caller's requested priority and puts the
// thread's own back afterwards.
class PriorityScope {
 public:
  explicit PriorityScope(const XferControl* control) : saved_(plat::CurrentThreadPriority()) {
    if (control->priorityClass <= static_cast<uint32_t>(plat::PriorityClass::ForegroundServer))
      plat::SetThreadPriority(static_cast<plat::PriorityClass>(control->priorityClass), control->priorityDelta);
  }
  ~PriorityScope() { plat::RestoreThreadPriority(saved_); }
  PriorityScope(const PriorityScope&) = delete;
  PriorityScope& operator=(const PriorityScope&) = delete;

 private:
  plat::SavedPriority saved_;
};

struct XYSession {
  XYSession(ComHandle* handle, XferControl* control, int mode)
      : line(handle), port(line, control), engine(port, mode) {}
  ComLine line;
  XferPort port;
  XYModem engine;
};

// A ZModem transfer: its line, its framing and one engine; all on the heap,
// so that what a trapped transfer holds (its open file) is still released.
struct ZSession {
  ZSession(XferControl* control, uint8_t* out, uint32_t speed) : line(nullptr), port(line, control), framing(port, out, speed) {}
  ComLine line;
  XferPort port;
  ZmFraming framing;
  std::unique_ptr<ZmSender> sender;
  std::unique_ptr<ZmReceiver> receiver;
};

// The guarded part of every export: the start report, the engine, the end
// report. A fault on the way (reported to the trap log by the guard) ends
// the transfer with failValue.
template <class Run>
int Guarded(bool guard, XferPort& port, int startCode, int startData, int failValue, bool (*succeeded)(int),
            Run run) {
  int result = failValue;
  auto body = [&]() {
    port.ReportInt(startCode, startData);
    result = run();
    port.Report(succeeded(result) ? XFER_CB_DONE : XFER_CB_FAILED);
  };
  bool returned = true;
  if (guard)
    returned = RunTrapGuarded(body);
  else
    body();
  if (!returned) {
    port.Report(XFER_CB_FAILED);
    result = failValue;
  }
  return result;
}

bool XYSucceeded(int result) { return result == XFER_OK; }
bool ZSucceeded(int result) { return result == 1; }

int RunXY(XferControl* control, int noHandle, int noMemory, int mode, int startCode, int startData,
          int (*run)(XYModem&, const void*), const void* argument) {
  HandleLease lease(control);
  if (!lease.Take()) return noHandle;
  std::unique_ptr<XYSession> session(new (std::nothrow) XYSession(control->handle, control, mode));
  if (!session) return noMemory;
  PriorityScope priority(control);
  return Guarded(true, session->port, startCode, startData, XFER_ERR_CARRIER, XYSucceeded,
                 [&]() { return run(session->engine, argument); });
}

// Engine state, buffers and handle of a ZModem transfer, in that order;
// 0, or the export's result when one of them cannot be had.
struct ZResources {
  std::unique_ptr<ZSession> session;
  std::unique_ptr<uint8_t[]> out;
  std::unique_ptr<uint8_t[]> data;
};

int TakeZ(XferControl* control, HandleLease& lease, ZResources& z, uint32_t dataSize, uint32_t speed) {
  z.out.reset(new (std::nothrow) uint8_t[ZmFraming::kOutSize]);
  z.session.reset(new (std::nothrow) ZSession(control, z.out.get(), speed));
  if (!z.session) return -1;
  z.data.reset(new (std::nothrow) uint8_t[dataSize]);
  if (!z.out || !z.data) return -2;
  if (!lease.Take()) return -3;
  z.session->line.Attach(control->handle);
  return 0;
}

}  // namespace

extern "C" {

int XferSendXModem(const char* path, XferControl* control) {
  if (!control) return -1;
  const bool oneK = (control->options & XFER_OPT_1K) != 0;
  const bool stream = oneK && (control->options & XFER_OPT_STREAM) != 0;
  const int mode = stream ? XYModem::kXModemG : oneK ? XYModem::kXModem1k : XYModem::kXModem;
  const int startData = stream ? 2 : oneK ? 1 : 0;
  return RunXY(control, -1, -1, mode, XFER_CB_XMODEM_START, startData,
               [](XYModem& e, const void* a) { return e.SendXModem(static_cast<const char*>(a)); }, path ? path : "");
}

int XferRecvXModem(const char* path, XferControl* control) {
  if (!path || !control) return -1;
  const bool stream = (control->options & (XFER_OPT_1K | XFER_OPT_STREAM)) == (XFER_OPT_1K | XFER_OPT_STREAM);
  return RunXY(control, -2, -2, stream ? XYModem::kXModemG : XYModem::kXModem, XFER_CB_XMODEM_START,
               stream ? 2 : 0, [](XYModem& e, const void* a) { return e.ReceiveXModem(static_cast<const char*>(a)); },
               path);
}

int XferSendYModem(XferFileEntry* first, XferControl* control) {
  if (!control) return -1;
  const bool stream = (control->options & XFER_OPT_STREAM) != 0;
  return RunXY(control, -1, -1, stream ? XYModem::kYModemG : XYModem::kYModem, XFER_CB_YMODEM_START, stream ? 1 : 0,
               [](XYModem& e, const void* a) { return e.SendYModem(static_cast<const XferFileEntry*>(a)); }, first);
}

int XferRecvYModem(const char* directory, XferControl* control) {
  if (!control) return -1;
  const bool stream = (control->options & XFER_OPT_STREAM) != 0;
  const std::string dir = ReceiveDirectory(directory);
  return RunXY(control, -1, -1, stream ? XYModem::kYModemG : XYModem::kYModem, XFER_CB_YMODEM_START, stream ? 1 : 0,
               [](XYModem& e, const void* a) { return e.ReceiveYModem(*static_cast<const std::string*>(a)); }, &dir);
}

int XferSendZModem(XferFileEntry* first, XferControl* control) {
  if (!control) return -1;
  HandleLease lease(control);
  ZResources z;
  if (const int rc = TakeZ(control, lease, z, ZmSender::kDataBufferSize, control->lineSpeed); rc != 0) return rc;
  const bool big = (control->options & XFER_OPT_BIGZ) != 0;
  PriorityScope priority(control);
  ZSession& s = *z.session;
  s.sender.reset(new (std::nothrow) ZmSender(s.framing, z.data.get(), big));
  if (!s.sender) return -1;
  return Guarded(!(control->guardBits & XFER_GUARD_OFF), s.port, XFER_CB_ZMODEM_START, big ? 1 : 0, 0, ZSucceeded,
                 [&]() { return s.sender->Run(first); });
}

int XferRecvZModem(const char* directory, XferControl* control, const char* fixedName) {
  if (!control) return -1;
  HandleLease lease(control);
  ZResources z;
  const uint32_t speed = (control->speedBits & XFER_SPEED_2400) ? 2400 : control->lineSpeed;
  if (const int rc = TakeZ(control, lease, z, ZmReceiver::kDataBufferSize, speed); rc != 0) return rc;
  PriorityScope priority(control);
  ZSession& s = *z.session;
  s.receiver.reset(new (std::nothrow) ZmReceiver(s.framing, z.data.get()));
  if (!s.receiver) return -1;
  return Guarded(!(control->guardBits & XFER_GUARD_OFF), s.port, XFER_CB_ZMODEM_START,
                 (control->options & XFER_OPT_BIGZ) ? 1 : 0, 0, ZSucceeded,
                 [&]() { return s.receiver->Run(directory, fixedName); });
}

}  // extern "C"
