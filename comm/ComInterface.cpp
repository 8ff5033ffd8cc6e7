// The Com* handle interface: one handle per line, whatever its kind.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <new>

#include "comm/Connection.h"
#include "comm/LineClock.h"
#include "comm/Lurva.h"
#include "comm/PipeConnection.h"
#include "comm/SerialConnection.h"
#include "comm/SocketBinding.h"
#include "comm/SocketConnection.h"
#include "comm/TelnetConnection.h"
#include "platform/TextCase.h"

// These checks pin the sizes and field offsets of the C-visible structs. The connection pointer
// sits at offset 8 after four one-byte fields, so any change in padding or field order fails the
// build.
static_assert(sizeof(ComHandle) == 16);
static_assert(offsetof(ComHandle, flagsA) == 0 && offsetof(ComHandle, flagsB) == 1 &&
              offsetof(ComHandle, spare) == 2 && offsetof(ComHandle, flagsC) == 3 &&
              offsetof(ComHandle, connection) == 8);
static_assert(sizeof(ComDcb) == 12 && offsetof(ComDcb, handshake) == 4 && offsetof(ComDcb, xoffChar) == 10);
static_assert(sizeof(NetServerParams) == 16 && offsetof(NetServerParams, flags) == 4 &&
              offsetof(NetServerParams, port) == 12);
static_assert(sizeof(NetClientParams) == 24 && offsetof(NetClientParams, host) == 8 &&
              offsetof(NetClientParams, port) == 16);
static_assert(sizeof(LinkParams) == 56 && offsetof(LinkParams, remote) == 8 && offsetof(LinkParams, user) == 16 &&
              offsetof(LinkParams, keyPoll) == 24 && offsetof(LinkParams, onBreak) == 32 &&
              offsetof(LinkParams, onRxByte) == 40 && offsetof(LinkParams, filter) == 48);

using namespace lurva;

namespace {

// A null handle yields a null connection, so each entry point tests one pointer.
Connection* Conn(ComHandle* h) { return h ? static_cast<Connection*>(h->connection) : nullptr; }

// The serial line behind a handle, or null for other kinds and for handles
// whose line settings are skipped.
SerialConnection* Serial(ComHandle* h) {
  Connection* c = Conn(h);
  if (!c || c->IsA() != kSerial) return nullptr;
  return static_cast<SerialConnection*>(c);
}

// The test ignores case. Any other letter, 'N' included, means no parity.
uint8_t ParityCode(char letter) {
  switch (plat::AsciiUpper(letter)) {
    case 'E': return kParityEven;
    case 'O': return kParityOdd;
    case 'M': return kParityMark;
    case 'S': return kParitySpace;
    default: return kParityNone;
  }
}

// Counts 2 and 1 are taken as given. Any other count means one and a half stop bits with 5 data
// bits and one otherwise: (0, 5) gives kStopOneHalf and (0, 8) gives kStopOne.
uint8_t StopCode(uint16_t stopBits, uint16_t dataBits) {
  if (stopBits == 2) return kStopTwo;
  if (stopBits == 1) return kStopOne;
  return dataBits == 5 ? kStopOneHalf : kStopOne;
}

// A handle that owns the line. Nobody could reach the line without a
// handle, so when none can be made the line goes too; null then.
ComHandle* OwningHandle(Connection* c) {
  ComHandle* h = nullptr;
  if (ComHandleCreate(c, &h) != 0) {
    delete c;
    return nullptr;
  }
  // This flag is what makes ComDeinit delete the connection along with the handle.
  h->flagsB |= COM_HB_OWNS;
  return h;
}

}  // namespace

extern "C" {

// *out is written even when allocation fails, as null. The new handle has no flags set, so it does
// not own `connection` and ComDeinit will leave it alone.
uint32_t ComHandleCreate(void* connection, ComHandle** out) {
  if (!out) return kBadArgument;
  auto* h = new (std::nothrow) ComHandle{};
  *out = h;
  if (!h) return kNoConnectionMemory;
  h->connection = connection;
  return 0;
}

// A null handle is a successful no-op. The connection is deleted only for handles that carry
// COM_HB_OWNS.
uint32_t ComDeinit(ComHandle* h) {
  if (!h) return 0;
  if (h->flagsB & COM_HB_OWNS) delete Conn(h);
  delete h;
  return 0;
}

uint32_t ComClose(ComHandle* h) { return ComDeinit(h); }

// There are two paths. A nonzero OS descriptor is wrapped according to what fstat reports.
// Otherwise a name opens a pipe server, a pipe client or a serial device. *out stays null on every
// failure except refused line settings with COM_OPEN_KEEP.
uint32_t ComOpen(const char* name, int osHandle, uint32_t bps, char parity, uint16_t dataBits, uint16_t stopBits,
                 uint32_t flags, ComHandle** out) {
  if (!out) return kBadArgument;
  *out = nullptr;
  // KEEP leaves a wrapped descriptor open when the connection goes. It marks the handle with
  // COM_HA_KEEP and keeps the handle after refused settings.
  const bool keep = (flags & COM_OPEN_KEEP) != 0;

  // Descriptor 0 means "open by name", so it cannot be wrapped this way. The descriptor path
  // applies no speed or line settings.
  if (osHandle != 0) {
    struct stat st {};
    if (osHandle < 0 || fstat(osHandle, &st) != 0) return kBadArgument;
    const uint8_t connFlags = keep ? kLeaveOpen : kCloseHandle;
    Connection* c = nullptr;
    bool pipe = false;
    // A character device becomes a serial line, while a FIFO or socket becomes a pipe. Regular
    // files and anything else are rejected.
    if (S_ISCHR(st.st_mode)) {
      c = new (std::nothrow) SerialConnection(osHandle, connFlags);
    } else if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      c = new (std::nothrow) PipeConnection(osHandle, connFlags);
      pipe = true;
    } else {
      return kBadArgument;
    }
    if (!c) return kNoConnectionMemory;
    ComHandle* h = OwningHandle(c);
    if (!h) return kNoHandle;
    // NOTLINE makes ComSetLineControl a no-op for this handle, even for a character device opened
    // with a pipe flag.
    if (pipe || (flags & (COM_OPEN_PIPESERVER | COM_OPEN_PIPECLIENT))) h->flagsC |= COM_HC_NOTLINE;
    if (keep) h->flagsA |= COM_HA_KEEP;
    *out = h;
    return 0;
  }

  if (!name) return kBadArgument;
  Connection* c = nullptr;
  // PIPESERVER is tested first, so it wins when both pipe flags are given.
  if (flags & COM_OPEN_PIPESERVER) {
    c = new (std::nothrow) PipeServer(name, (flags & COM_OPEN_NOINHERIT) ? 0x82 : 2, 0x8001, 4096, 4096, 5000);
  } else if (flags & COM_OPEN_PIPECLIENT) {
    c = new (std::nothrow) PipeClient(name, (flags & COM_OPEN_NOINHERIT) != 0);
  } else {
    uint32_t openBits = 0;
    if (flags & COM_OPEN_EXCLUSIVE) openBits |= kOpenExclusive;
    if (flags & COM_OPEN_WRITETHRU) openBits |= kOpenWriteThrough;
    if (flags & COM_OPEN_NOINHERIT) openBits |= kOpenNotInherited;
    c = new (std::nothrow) SerialConnection(std::string(name), openBits, kCloseHandle);
  }
  if (!c) return kNoConnectionMemory;
  // A connection that failed while being built reports it through LastError. It is deleted, and
  // its code is returned without making a handle.
  if (const uint32_t rc = c->LastError(); rc != 0) {
    delete c;
    return rc;
  }
  auto* serial = c->IsA() == kSerial ? static_cast<SerialConnection*>(c) : nullptr;
  if (serial) serial->ReadDcb();

  ComHandle* h = OwningHandle(c);
  if (!h) return kNoHandle;
  if (keep) h->flagsA |= COM_HA_KEEP;
  if (flags & COM_OPEN_CARRIER) h->flagsA |= COM_HA_CARRIER;
  if (flags & (COM_OPEN_PIPESERVER | COM_OPEN_PIPECLIENT)) h->flagsC |= COM_HC_NOTLINE;

  // Only a real serial line gets settings. Line control is tried only after the speed is accepted,
  // and each refusal has its own code.
  if (serial && !(h->flagsC & COM_HC_NOTLINE)) {
    uint32_t failure = 0;
    if (ComSetBPS(h, bps) != 0)
      failure = kSpeedRefused;
    else if (ComSetLineControl(h, parity, dataBits, stopBits) != 0)
      failure = kLineControlRefused;
    if (failure) {
      // The line is of no use with settings it refused. A caller who keeps
      // the handle gets it owning the still open line, to ComClose it; else
      // nothing is left behind.
      if (keep)
        *out = h;
      else
        ComDeinit(h);
      return failure;
    }
    // The results of flow control and of raising DTR and RTS are not checked. The masks are the
    // same ones ComSetDTR uses for "on".
    ComSetFlowControl(h);
    serial->SetModemControl(kControlDtr | kControlRts, 0xFF, nullptr);
  }
  if (flags & COM_OPEN_PIPESERVER) c->Connect();  // not waiting: a client may come later
  *out = h;
  return 0;
}

uint32_t ComConnect(ComHandle* h) {
  Connection* c = Conn(h);
  return c ? c->Connect() : kBadArgument;
}

uint32_t ComDisConnect(ComHandle* h) {
  Connection* c = Conn(h);
  if (!c) return kBadArgument;
  c->Disconnect();
  return 0;
}

// Data bits are clamped to fit a byte, so 300 becomes 255. StopCode sees the unclamped value.
// Non-serial and NOTLINE handles succeed without doing anything.
uint32_t ComSetLineControl(ComHandle* h, char parity, uint16_t dataBits, uint16_t stopBits) {
  if (!h) return kBadArgument;
  SerialConnection* s = Serial(h);
  if ((h->flagsC & COM_HC_NOTLINE) || !s) return 0;
  LineControl lc;
  lc.dataBits = static_cast<uint8_t>(dataBits > 255 ? 255 : dataBits);
  lc.parity = ParityCode(parity);
  lc.stopBits = StopCode(stopBits, dataBits);
  s->SetLineControl(lc);
  return s->LastError();
}

// This is a read-modify-write that keeps the other DCB fields. flowReplace is overwritten whole,
// which clears the bits ComXONEnable sets. Only the low three bits of timeoutMode change, so 0x1D
// becomes 0x1A.
uint32_t ComSetFlowControl(ComHandle* h) {
  if (!h) return kBadArgument;
  SerialConnection* s = Serial(h);
  if (!s) return 0;
  ComDcb d{};
  s->ReadDcb(&d);
  d.writeTimeout = 1;
  d.readTimeout = 1;
  d.handshake = 0x09;    // DTR on, CTS output handshake
  d.flowReplace = 0x80;  // RTS input handshake
  d.timeoutMode = static_cast<uint8_t>((d.timeoutMode & ~0x07) | 0x02);
  s->WriteDcb(d);
  return s->LastError();
}

// Any nonzero `on` raises DTR. Non-serial handles succeed without doing anything.
uint32_t ComSetDTR(ComHandle* h, uint16_t on) {
  if (!h) return kBadArgument;
  SerialConnection* s = Serial(h);
  if (!s) return 0;
  if (on)
    s->SetModemControl(kControlDtr, 0xFF, nullptr);
  else
    s->SetModemControl(0, 0xFE, nullptr);
  return s->LastError();
}

uint32_t ComSetModemControl(ComHandle* h, ComModemControl masks) {
  if (!h) return kBadArgument;
  SerialConnection* s = Serial(h);
  if (!s) return 0;
  s->SetModemControl(masks.onMask, masks.offMask, nullptr);
  return s->LastError();
}

// bps is not checked here. A refusal shows only through LastError, which ComOpen turns into
// kSpeedRefused.
uint32_t ComSetBPS(ComHandle* h, uint32_t bps) {
  if (!h) return kBadArgument;
  SerialConnection* s = Serial(h);
  if (!s) return 0;
  s->SetSpeed(bps);
  return s->LastError();
}

// For non-serial handles the block is left untouched and 0 is returned.
uint32_t ComGetBPS(ComHandle* h, void* block24) {
  if (!h || !block24) return kBadArgument;
  SerialConnection* s = Serial(h);
  if (!s) return 0;
  s->GetSpeed(static_cast<uint8_t*>(block24));
  return s->LastError();
}

// A serial line opened with COM_OPEN_CARRIER always reports carrier. Carrier-checking sends on
// such a line therefore never stop for a lost carrier.
int ComGetDCD(ComHandle* h) {
  Connection* c = Conn(h);
  if (!c) return 0;
  if (c->IsA() == kSerial && (h->flagsA & COM_HA_CARRIER)) return 1;
  return c->IsConnected();
}

// A null or non-serial handle reports clear to send, so waits on CTS never stall on sockets or
// pipes.
int ComGetCTS(ComHandle* h) {
  SerialConnection* s = Serial(h);
  if (!s) return 1;
  uint8_t bits = 0;
  s->ModemInput(&bits);
  return (bits & kModemCts) ? 1 : 0;
}

// Returns 0 whether or not the DCB write succeeded, and also for non-serial handles.
uint32_t ComXONEnable(ComHandle* h) {
  if (!h) return kBadArgument;
  if (SerialConnection* s = Serial(h)) {
    ComDcb d{};
    s->ReadDcb(&d);
    d.flowReplace |= 0x03;
    s->WriteDcb(d);
  }
  return 0;
}

// Clears the same two flowReplace bits that ComXONEnable sets, then returns ComTXStart's code.
uint32_t ComXONDisable(ComHandle* h) {
  if (!h) return kBadArgument;
  SerialConnection* s = Serial(h);
  if (!s) return 0;
  ComDcb d{};
  s->ReadDcb(&d);
  d.flowReplace &= static_cast<uint8_t>(~0x03);
  s->WriteDcb(d);
  return ComTXStart(h);
}

uint32_t ComGetDCB(ComHandle* h, ComDcb* dcb) {
  if (!h || !dcb) return kBadArgument;
  SerialConnection* s = Serial(h);
  if (!s) return 0;
  s->ReadDcb(dcb);
  return s->LastError();
}

uint32_t ComSetDCB(ComHandle* h, const ComDcb* dcb) {
  if (!h || !dcb) return kBadArgument;
  SerialConnection* s = Serial(h);
  if (!s) return 0;
  s->WriteDcb(*dcb);
  return s->LastError();
}

uint32_t ComTXStart(ComHandle* h) {
  if (!h) return kBadArgument;
  SerialConnection* s = Serial(h);
  if (!s) return 0;
  s->StartTransmit();
  return s->LastError();
}

uint32_t ComTXStop(ComHandle* h) {
  if (!h) return kBadArgument;
  SerialConnection* s = Serial(h);
  if (!s) return 0;
  s->StopTransmit();
  return s->LastError();
}

uint32_t ComTXPurge(ComHandle* h) {
  Connection* c = Conn(h);
  if (!c) return kBadArgument;
  c->TxPurge();
  return 0;
}

uint32_t ComTXCharImm(ComHandle* h, uint8_t byte) {
  Connection* c = Conn(h);
  return c ? c->TxCharImm(byte) : kBadArgument;
}

// If rc is 0 and nothing was written, the line has no room, so the call sleeps 10 ms on the
// connection's clock and tries again. The carrier is checked on every pass when asked.
uint32_t ComTXChar(ComHandle* h, uint8_t byte, uint8_t checkCarrier) {
  Connection* c = Conn(h);
  if (!c) return kBadArgument;
  for (;;) {
    if (checkCarrier && ComGetDCD(h) == 0) return kCarrierLost;
    uint32_t written = 0;
    const uint32_t rc = c->TxChar(byte, &written);
    // A dead line must end the call even when the caller does not test the
    // carrier, or it would retry for ever.
    if (rc != 0) return c->IsConnected() == 0 ? kCarrierLost : rc;
    if (written) return 0;
    c->Clock().sleep(10);
  }
}

uint32_t ComTXString(ComHandle* h, const char* text, uint8_t checkCarrier) {
  Connection* c = Conn(h);
  return c ? c->TxStringAll(text, checkCarrier != 0) : kBadArgument;
}

// A null data pointer is accepted only with length 0.
uint32_t ComTXBlock(ComHandle* h, const void* data, uint32_t length, uint8_t checkCarrier) {
  Connection* c = Conn(h);
  if (!c || (!data && length)) return kBadArgument;
  return c->TxBlockAll(data, length, checkCarrier != 0);
}

// A null handle reports an empty queue, so drain loops end.
int ComTXEmpty(ComHandle* h) {
  Connection* c = Conn(h);
  return c ? c->TxEmpty() : 1;
}

// TxFlush polls every 10 ms until `ms` passes, the line drops or the queue empties. The result is
// always 0.
uint32_t ComTXFlush(ComHandle* h, uint32_t ms) {
  Connection* c = Conn(h);
  if (!c) return kBadArgument;
  c->TxFlush(ms);
  return 0;
}

// The count is clamped to 16 bits, so 70000 becomes 65535. Unlike ComRXCount, this returns the
// connection's LastError.
uint32_t ComTXCount(ComHandle* h, uint16_t* count) {
  Connection* c = Conn(h);
  if (!c) return kBadArgument;
  const uint32_t n = c->TxCount();
  if (count) *count = static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
  return c->LastError();
}

uint32_t ComRXPurge(ComHandle* h) {
  Connection* c = Conn(h);
  if (!c) return kBadArgument;
  c->RxPurge();
  return 0;
}

// When nothing is read, *value is 0xFFFF. With peek set, the byte stays buffered for the next
// call.
uint32_t ComRX(ComHandle* h, uint16_t* value, uint32_t timeoutMs, uint8_t peek, uint8_t checkCarrier) {
  Connection* c = Conn(h);
  if (!c) return kBadArgument;
  return c->RxCharWait(value, peek != 0, checkCarrier != 0, timeoutMs);
}

// *count receives the bytes copied, even when the call ends by timeout or lost carrier.
uint32_t ComRXBlock(ComHandle* h, void* buffer, uint32_t length, uint32_t timeoutMs, uint8_t checkCarrier,
                    uint32_t* count) {
  Connection* c = Conn(h);
  if (!c || (!buffer && length)) return kBadArgument;
  return c->RxBlockWait(buffer, length, checkCarrier != 0, timeoutMs, count);
}

// The buffer needs maxChars + 1 bytes, because a NUL follows the last stored character. The
// character count is not passed back.
uint32_t ComRXString(ComHandle* h, char* buffer, uint32_t maxChars, uint16_t terminator, uint32_t timeoutMs,
                     uint8_t checkCarrier) {
  Connection* c = Conn(h);
  if (!c || !buffer) return kBadArgument;
  uint32_t count = 0;
  return c->RxStringWait(buffer, maxChars, &count, terminator, checkCarrier != 0, timeoutMs);
}

int ComRXEmpty(ComHandle* h) {
  Connection* c = Conn(h);
  return c ? c->RxEmpty() : 1;
}

uint32_t ComRXCount(ComHandle* h, uint16_t* count) {
  Connection* c = Conn(h);
  if (!c) return kBadArgument;
  const uint32_t n = c->RxCount();
  if (count) *count = static_cast<uint16_t>(n > 0xFFFF ? 0xFFFF : n);
  return 0;
}

// ComResume does exactly the same: it discards whatever is buffered.
uint32_t ComPause(ComHandle* h) {
  Connection* c = Conn(h);
  if (!c) return kBadArgument;
  c->DiscardBuffered();
  return 0;
}

uint32_t ComResume(ComHandle* h) { return ComPause(h); }

// Waits 100 ms, sends byte 24 ten times 50 ms apart, then ten backspaces, ten spaces and a
// carriage return, and waits 50 ms more, at least 650 ms in all. Only the final string's code is
// returned.
uint32_t ComSendCancel(ComHandle* h) {
  const Connection* c = Conn(h);
  if (!c) return kBadArgument;
  const LineClock& clock = c->Clock();
  clock.sleep(100);
  for (int i = 0; i < 10; ++i) {
    ComTXChar(h, 24, 1);
    clock.sleep(50);
  }
  const uint32_t rc = ComTXString(h, "\b\b\b\b\b\b\b\b\b\b          \r", 1);
  clock.sleep(50);
  return rc;
}

// A non-serial handle gets its IsA value back as the code. For a serial line, LastError takes
// precedence over the line's error word.
uint32_t ComBreak(ComHandle* h, uint16_t on) {
  Connection* c = Conn(h);
  if (!c) return kBadArgument;
  SerialConnection* s = Serial(h);
  if (!s) return static_cast<uint32_t>(c->IsA());
  uint16_t errorWord = 0;
  s->SetBreak(on != 0, &errorWord);
  return s->LastError() ? s->LastError() : errorWord;
}

// A null handle gives -1, both as the result and through `out` when it is given.
int ComGetHandle(ComHandle* h, int* out) {
  Connection* c = Conn(h);
  const int fd = c ? c->GetHandle() : -1;
  if (out) *out = fd;
  return fd;
}

// Only serial lines and named pipes support this. Other kinds return their IsA value.
uint32_t ComSetInherit(ComHandle* h, uint16_t inherit) {
  Connection* c = Conn(h);
  if (!c) return kBadArgument;
  if (c->IsA() == kSerial) return static_cast<SerialConnection*>(c)->SetInherit(inherit != 0);
  if (c->IsA() == kNamedPipe) return static_cast<PipeConnection*>(c)->SetInherit(inherit != 0);
  return static_cast<uint32_t>(c->IsA());
}

int ComIsA(ComHandle* h) {
  Connection* c = Conn(h);
  return c ? c->IsA() : 0;
}

// A null handle yields a static empty string, never null.
const char* ComGetConName(ComHandle* h) {
  Connection* c = Conn(h);
  return c ? c->GetConName() : "";
}

int ComCanTCP(void) { return CanTcp(ProcessSockets()) ? 1 : 0; }

uint32_t ComOpenNetServer(ComNetServer** out, const NetServerParams* params) {
  return OpenNetServer(ProcessSockets(), out, params);
}

}  // extern "C"

namespace lurva {

bool CanTcp(SocketBinding& binding) { return binding.TcpAvailable(); }

// *out is nulled first. At least one TCP flag and an available TCP binding are required. A server
// whose Connect fails is deleted.
uint32_t OpenNetServer(SocketBinding& binding, ComNetServer** out, const NetServerParams* params) {
  if (out) *out = nullptr;
  if (!out || !params || !(params->flags & (NET_SERVER_TCP | NET_SERVER_TCP2))) return kBadArgument;
  if (!binding.TcpAvailable()) return kBadArgument;
  auto* server = new (std::nothrow) SocketServer(params->port);
  if (!server) return kNoConnectionMemory;
  server->UseSockets(binding.Table());
  if (const uint32_t rc = server->Connect(); rc != 0) {
    delete server;
    return rc;
  }
  server->SetNonBlocking();
  *out = reinterpret_cast<ComNetServer*>(static_cast<Connection*>(server));
  return 0;
}

}  // namespace lurva

extern "C" {

// Every failure, bad arguments and allocation included, returns kNoHandle. The kind is checked
// before the downcast.
uint32_t ComGetNetConnect(ComNetServer* serverHandle, ComHandle** out, uint8_t telnet) {
  if (out) *out = nullptr;
  auto* base = reinterpret_cast<Connection*>(serverHandle);
  if (!out || !base || base->IsA() != kTcpSocket) return kNoHandle;
  auto* server = static_cast<SocketServer*>(base);
  SocketConnection* accepted = server->Accept();
  if (!accepted) return kNoHandle;
  accepted->SetNonBlocking();
  Connection* c = accepted;
  if (telnet) {
    auto* t = new (std::nothrow)
        TelnetServerConnection(accepted, kOptBinary | kOptEcho | kOptNaws | kOptSga);
    // If the telnet wrapper cannot be allocated, the accepted socket is deleted here so nothing is
    // left open.
    if (!t) {
      delete accepted;
      return kNoHandle;
    }
    t->SendOffers();
    c = t;
  }
  ComHandle* h = OwningHandle(c);
  if (!h) return kNoHandle;
  // NOTLINE means serial line settings are never applied to this socket handle.
  h->flagsC |= COM_HC_NOTLINE;
  *out = h;
  return 0;
}

// The server is deleted through the Connection base it was handed out as. A null pointer is
// accepted, and the result is always 0.
uint32_t ComCloseNetServer(ComNetServer* server) {
  delete reinterpret_cast<Connection*>(server);
  return 0;
}

uint32_t ComOpenNetClient(ComHandle** out, const NetClientParams* params) {
  return OpenNetClient(ProcessSockets(), out, params);
}

}  // extern "C"

namespace lurva {

// Missing arguments or no TCP give kNetClientFailed rather than kBadArgument. The kind must
// include TELNET or RAW, and TELNET wins when both are set.
uint32_t OpenNetClient(SocketBinding& binding, ComHandle** out, const NetClientParams* params) {
  if (out) *out = nullptr;
  if (!out || !params || !binding.TcpAvailable()) return kNetClientFailed;
  const bool telnet = (params->kind & NET_CLIENT_TELNET) != 0;
  if (!telnet && !(params->kind & NET_CLIENT_RAW)) return kNetClientFailed;
  auto* sock = new (std::nothrow) SocketClient(params->host, params->port);
  if (!sock) return kNoConnectionMemory;
  sock->UseSockets(binding.Table());
  if (sock->ConnectToHost() != 0) {
    delete sock;
    return kNetClientFailed;
  }
  sock->SetNonBlocking();
  Connection* c = sock;
  if (telnet) {
    auto* t = new (std::nothrow) TelnetClient(sock, "ansi", 24, 80, kOptNaws | kOptSga | kOptTerminalType);
    if (!t) {
      delete sock;
      return kNoConnectionMemory;
    }
    t->SendOffers();
    c = t;
  }
  ComHandle* h = OwningHandle(c);
  if (!h) return kNoHandle;
  h->flagsC |= COM_HC_NOTLINE;
  *out = h;
  return 0;
}

}  // namespace lurva

