#include "comm/XferLine.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "comm/Connection.h"
#include "comm/LineClock.h"
#include "comm/SocketConnection.h"
#include "comm/TelnetConnection.h"
#include "platform/Clock.h"
#include "platform/Errors.h"

namespace lurva {

namespace {

// The descriptor that becomes readable when the line has input.
int PollDescriptor(Connection* c) {
  if (!c) return -1;
  switch (c->IsA()) {
    case kTcpSocket: return static_cast<SocketConnection*>(c)->Socket();
    case kTelnet: {
      SocketConnection* s = static_cast<TelnetConnection*>(c)->Socket();
      return s ? s->Socket() : -1;
    }
    default: return c->GetHandle();
  }
}

}  // namespace

ComLine::ComLine(ComHandle* handle) { Attach(handle); }

void ComLine::Attach(ComHandle* handle) {
  handle_ = handle;
  conn_ = handle ? static_cast<Connection*>(handle->connection) : nullptr;
  pollFd_ = PollDescriptor(conn_);
  hungUp_ = false;
}

uint32_t ComLine::Read(uint8_t* buffer, uint32_t capacity) {
  if (!conn_ || capacity == 0) return 0;
  // What the library already holds for this line comes first.
  if (const uint32_t held = conn_->Buffered(); held > 0) {
    uint32_t count = 0;
    conn_->RxBlockWait(buffer, std::min(held, capacity), false, 0, &count);
    return count;
  }
  if (conn_->IsA() == kSerial && pollFd_ >= 0) {
    // A serial line's own read waits at least its device time-out; here
    // the device is asked only for what it has.
    pollfd p{pollFd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return 0;
    const ssize_t n = (p.revents & (POLLIN | POLLHUP | POLLERR)) ? read(pollFd_, buffer, capacity) : 0;
    if (n > 0) return static_cast<uint32_t>(n);
    // A device that says it is readable and then gives nothing (or fails)
    // has been hung up: a terminal line whose other end has gone. Lines
    // without modem signals cannot tell that through the carrier.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) hungUp_ = true;
    return 0;
  }
  uint32_t count = 0;
  conn_->RxBlock(buffer, capacity, &count, 0);
  return std::min(count, capacity);
}

bool ComLine::WaitInput(uint32_t ms) {
  if (!conn_) return false;
  if (conn_->Buffered() > 0) return true;
  const int fd = WaitFd();
  if (fd < 0) {
    plat::SleepMs(std::min<uint32_t>(ms, 5));
    return conn_->RxEmpty() == 0;
  }
  pollfd p{fd, POLLIN, 0};
  const int n = poll(&p, 1, static_cast<int>(std::min<uint32_t>(ms, 0x7FFFFFFF)));
  return n != 0;  // an error or a hang-up is for the read and the carrier test to tell
}

// A pipe server's descriptor changes when its client arrives.
int ComLine::WaitFd() const { return conn_ && conn_->IsA() == kNamedPipe ? conn_->GetHandle() : pollFd_; }

bool ComLine::Carrier() { return !hungUp_ && ComGetDCD(handle_) != 0; }

uint32_t ComLine::Write(const void* data, uint32_t length, bool checkCarrier) {
  if (!checkCarrier && conn_ && conn_->IsA() == kSerial && pollFd_ >= 0) {
    // Straight to the device, waiting for room only when it has none (the
    // library's serial write waits for room before every write).
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sent = 0;
    while (sent < length) {
      const ssize_t n = write(pollFd_, p + sent, length - sent);
      if (n > 0) {
        sent += static_cast<uint32_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        hungUp_ = errno == EIO || errno == ENXIO;
        return hungUp_ ? kCarrierLost : plat::ErrnoToApiRet(errno);
      }
      pollfd w{pollFd_, POLLOUT, 0};
      if (poll(&w, 1, 1000) == 0 && !Carrier()) return kCarrierLost;
    }
    return 0;
  }
  return ComTXBlock(handle_, data, length, checkCarrier ? 1 : 0);
}

void ComLine::PurgeInput() { ComRXPurge(handle_); }
void ComLine::PurgeOutput() { ComTXPurge(handle_); }
bool ComLine::OutputEmpty() { return ComTXEmpty(handle_) != 0; }
void ComLine::FlushOutput(uint32_t ms) {
  // The library's flush looks every 10 ms, which leaves a line idle between
  // the blocks of a transfer. Here the wait also ends when input arrives:
  // an answer means the other side has had what we sent.
  const uint32_t deadline = plat::MsCount() + ms;
  while (!OutputEmpty() && Carrier()) {
    const uint32_t now = plat::MsCount();
    if (plat::MsDeadlinePassed(now, deadline)) return;
    if (conn_ && conn_->Buffered() > 0) return;
    const int fd = WaitFd();
    if (fd < 0) {
      plat::SleepMs(1);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1) > 0) return;
  }
}

void ComLine::XonEnable() { ComXONEnable(handle_); }
void ComLine::XonDisable() { ComXONDisable(handle_); }
void ComLine::SendCancel() { ComSendCancel(handle_); }
// Real time: the waits here are real polls, which a fake clock could not move.
uint32_t ComLine::Now() { return plat::MsCount(); }
void ComLine::Sleep(uint32_t ms) { plat::SleepMs(ms); }

int XferPort::Report(int code, void* data) {
  if (!control_ || !control_->callback) return 0;
  return control_->callback(code, data, control_);
}

uint32_t XferPort::Fill() {
  if (pos_ < fill_) return 0;
  pos_ = fill_ = 0;
  fill_ = std::min(line_.Read(in_, kBufferSize), kBufferSize);
  return fill_;
}

int XferPort::WaitByte(uint32_t deadline) {
  for (;;) {
    if (HasInput()) return 0;
    const uint32_t now = line_.Now();
    if (DeadlinePassed(now, deadline)) return line_.Carrier() ? kLineTimeout : kLineNoCarrier;
    // The carrier is looked at only when a wait brought nothing: while data
    // comes, the line is there.
    const bool ready = line_.WaitInput(DeadlineLeft(now, deadline));
    if (HasInput()) return 0;
    if (!line_.Carrier()) return kLineNoCarrier;
    // A descriptor that stays readable without giving data (a half Telnet
    // command) must not spin.
    if (ready) line_.Sleep(1);
  }
}

int XferPort::GetByte(uint32_t ms) {
  if (pos_ < fill_) return in_[pos_++];
  const int rc = WaitByte(line_.Now() + ms);
  return rc == 0 ? in_[pos_++] : rc;
}

int XferPort::GetBlock(uint8_t* dest, uint32_t length, uint32_t ms, uint32_t* count) {
  uint32_t got = 0;
  *count = 0;
  while (got < length) {
    if (pos_ >= fill_) {
      const int rc = WaitByte(line_.Now() + ms);
      if (rc != 0) {
        *count = got;
        return rc;
      }
    }
    const uint32_t take = std::min(fill_ - pos_, length - got);
    std::copy(in_ + pos_, in_ + pos_ + take, dest + got);
    pos_ += take;
    got += take;
  }
  *count = got;
  return 0;
}

void XferPort::PurgeInput() {
  pos_ = fill_ = 0;
  line_.PurgeInput();
}

}  // namespace lurva
