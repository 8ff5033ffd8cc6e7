/*
 * Implements the termios serial device and the opening of a port by name. OpenSerialDevice maps
 * the name to a path through SerialDevicePath, opens it non-blocking, checks that it is a tty,
 * takes a whole-device lock and puts it in raw mode. The resulting TermiosDevice serves reads and
 * writes whose waiting is done by poll in WaitReady, not by termios timing. Every method turns a
 * failed system call's errno into the library's return code through Os, and 0 means success.
 */
#include "comm/SerialDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "platform/Errors.h"
#include "platform/FileLock.h"
#include "platform/Path.h"

namespace lurva {

namespace {

// Every failure result in this file passes through here, so callers see the platform's return
// codes rather than raw errno values.
uint32_t Os(int err) { return plat::ErrnoToApiRet(err); }

// Waits for the descriptor to become ready for `events`; true when it did.
bool WaitReady(int fd, short events, uint32_t waitMs) {
  pollfd p{fd, events, 0};
  for (;;) {
    // Waits above INT_MAX are clamped because poll treats a negative time-out as waiting forever;
    // a wait of 0 polls once and returns at once.
    const int n = poll(&p, 1, static_cast<int>(waitMs > 0x7FFFFFFF ? 0x7FFFFFFF : waitMs));
    if (n >= 0) return n > 0;
    if (errno != EINTR) return true;  // let the read or write report it
  }
}

}  // namespace

// release() hands the descriptor back without closing it; otherwise UniqueFd would close it when
// destroyed.
TermiosDevice::~TermiosDevice() {
  // A descriptor the device does not own stays open for its owner.
  if (owns_)
    Close();
  else
    fd_.release();
}

uint32_t TermiosDevice::Read(void* buffer, uint32_t capacity, uint32_t* count, uint32_t waitMs) {
  *count = 0;
  if (!fd_) return plat::kInvalidHandle;
  if (capacity == 0) return 0;
  // A time-out is not an error: it returns 0 with *count still 0, so callers tell it apart only by
  // the count.
  if (!WaitReady(fd_.get(), POLLIN, waitMs)) return 0;
  const ssize_t n = read(fd_.get(), buffer, capacity);
  if (n > 0) {
    *count = static_cast<uint32_t>(n);
    return 0;
  }
  // A read of 0 and the retryable errors also count as "nothing yet" rather than a failure.
  if (n == 0 || errno == EAGAIN || errno == EINTR) return 0;
  return Os(errno);
}

uint32_t TermiosDevice::Write(const void* data, uint32_t length, uint32_t* written, uint32_t waitMs) {
  *written = 0;
  if (!fd_) return plat::kInvalidHandle;
  // Like a port's write with a write time-out: the data goes into the
  // transmit queue as room appears, and the call gives up only when no room
  // came within the time-out.
  const auto* p = static_cast<const uint8_t*>(data);
  while (*written < length) {
    // Each chunk gets the full waitMs afresh, so a line that keeps making a little room can take
    // longer than waitMs in total.
    if (!WaitReady(fd_.get(), POLLOUT, waitMs)) return 0;
    const ssize_t n = write(fd_.get(), p + *written, length - *written);
    if (n > 0) {
      *written += static_cast<uint32_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      // Once some bytes went out, a later error is dropped and *written reports the progress made.
      return *written ? 0 : Os(errno);
    } else if (n == 0) {
      return 0;
    }
  }
  return 0;
}

uint32_t TermiosDevice::GetAttributes(termios* t) { return tcgetattr(fd_.get(), t) == 0 ? 0 : Os(errno); }
uint32_t TermiosDevice::SetAttributes(const termios& t) {
  return Os(SetTtyModes(fd_.get(), t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, t.c_cc, NCCS));
}
uint32_t TermiosDevice::SetSpeed(uint32_t bps) { return Os(SetTtySpeed(fd_.get(), bps)); }
uint32_t TermiosDevice::GetSpeed(uint32_t* bps) { return Os(GetTtySpeed(fd_.get(), bps)); }

uint32_t TermiosDevice::GetModemInput(uint8_t* bits) {
  int lines = 0;
  if (ioctl(fd_.get(), TIOCMGET, &lines) != 0) {
    // ENOTTY and EINVAL mean the device has no modem lines, as on a pseudo-terminal.
    if (errno == ENOTTY || errno == EINVAL) {
      *bits = kModemDcd | kModemCts | kModemDsr;
      return 0;
    }
    *bits = 0;
    return Os(errno);
  }
  uint8_t b = 0;
  if (lines & TIOCM_CAR) b |= kModemDcd;
  if (lines & TIOCM_RNG) b |= kModemRi;
  if (lines & TIOCM_DSR) b |= kModemDsr;
  if (lines & TIOCM_CTS) b |= kModemCts;
  *bits = b;
  return 0;
}

uint32_t TermiosDevice::SetModemControl(uint8_t on, uint8_t off) {
  int set = 0, clear = 0;
  if (on & kControlDtr) set |= TIOCM_DTR;
  if (on & kControlRts) set |= TIOCM_RTS;
  if (off & kControlDtr) clear |= TIOCM_DTR;
  if (off & kControlRts) clear |= TIOCM_RTS;
  // The set runs before the clear, so a line named in both masks ends switched off; ENOTTY and
  // EINVAL are ignored so devices without modem lines succeed.
  if (set && ioctl(fd_.get(), TIOCMBIS, &set) != 0 && errno != ENOTTY && errno != EINVAL) return Os(errno);
  if (clear && ioctl(fd_.get(), TIOCMBIC, &clear) != 0 && errno != ENOTTY && errno != EINVAL) return Os(errno);
  return 0;
}

uint32_t TermiosDevice::SetBreak(bool on) { return ioctl(fd_.get(), on ? TIOCSBRK : TIOCCBRK) == 0 ? 0 : Os(errno); }
uint32_t TermiosDevice::SuspendOutput(bool suspend) {
  return tcflow(fd_.get(), suspend ? TCOOFF : TCOON) == 0 ? 0 : Os(errno);
}

uint32_t TermiosDevice::QueueCounts(uint32_t* input, uint32_t* output) {
  int in = 0, out = 0;
  // Either pointer may be null to skip that queue; a negative count is reported as 0.
  if (input) {
    if (ioctl(fd_.get(), TIOCINQ, &in) != 0) return Os(errno);
    *input = in > 0 ? static_cast<uint32_t>(in) : 0;
  }
  if (output) {
    if (ioctl(fd_.get(), TIOCOUTQ, &out) != 0) return Os(errno);
    *output = out > 0 ? static_cast<uint32_t>(out) : 0;
  }
  return 0;
}

uint32_t TermiosDevice::Flush(bool input, bool output) {
  // With neither flag set the output queue is flushed: Flush(false, false) acts as Flush(false,
  // true).
  const int which = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
  return tcflush(fd_.get(), which) == 0 ? 0 : Os(errno);
}

uint32_t TermiosDevice::SetInherit(bool inherit) {
  const int flags = fcntl(fd_.get(), F_GETFD);
  if (flags < 0) return Os(errno);
  // Only FD_CLOEXEC changes; the other descriptor flags are written back as read.
  const int wanted = inherit ? (flags & ~FD_CLOEXEC) : (flags | FD_CLOEXEC);
  return fcntl(fd_.get(), F_SETFD, wanted) == 0 ? 0 : Os(errno);
}

uint32_t TermiosDevice::Close() {
  // Closing twice returns 0, because an emptied descriptor is skipped.
  if (!fd_) return 0;
  return fd_.close() == 0 ? 0 : Os(errno);
}

std::string SerialDevicePath(const std::string& name) {
  std::string n = name;
  // Example: "com3:" loses its colon, passes the digit check and becomes $VCOM3 when that is set
  // and non-empty, else /dev/ttyS2; "COM0" gives /dev/ttyS0, and "COM03" looks up VCOM03 but falls
  // back to /dev/ttyS2.
  if (!n.empty() && n.back() == ':') n.pop_back();
  // A bare "COM" and names with non-digits after the prefix fall through to the path case.
  if (n.size() > 3 && (n[0] == 'C' || n[0] == 'c') && (n[1] == 'O' || n[1] == 'o') && (n[2] == 'M' || n[2] == 'm')) {
    bool digits = true;
    for (size_t i = 3; i < n.size(); ++i) digits = digits && std::isdigit(static_cast<unsigned char>(n[i]));
    if (digits) {
      const std::string var = "VCOM" + n.substr(3);
      if (const char* v = std::getenv(var.c_str()); v && *v) return plat::NormalizePath(v);
      const int number = std::atoi(n.c_str() + 3);
      return "/dev/ttyS" + std::to_string(number > 0 ? number - 1 : 0);
    }
  }
  // Other names are normalized as given, so a trailing colon is kept here.
  return plat::NormalizePath(name);
}

std::unique_ptr<SerialDevice> OpenSerialDevice(const std::string& name, bool exclusive, uint32_t* error) {
  *error = 0;
  const std::string path = SerialDevicePath(name);
  // O_NOCTTY keeps the port from becoming the process's controlling terminal; O_NONBLOCK makes
  // reads and writes return at once, leaving all waiting to WaitReady.
  const int fd = plat::OpenFile(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *error = Os(errno);
    return nullptr;
  }
  // The device is made before the checks below, so every early return closes the descriptor
  // through its owning destructor.
  auto dev = std::make_unique<TermiosDevice>(fd, true);
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    *error = Os(errno);  // not a tty
    return nullptr;
  }
  // Sharing: an exclusive opener holds the port alone; everybody else shares
  // it. Both are whole-device locks, so the two kinds exclude each other.
  const uint32_t lk = plat::LockRange(fd, 0, 1, exclusive ? plat::LockKind::Exclusive : plat::LockKind::Shared, 0);
  // Any lock failure is reported as a sharing violation, whatever the platform call returned.
  if (lk != 0) {
    *error = plat::kSharingViolation;
    return nullptr;
  }
  if (exclusive) ioctl(fd, TIOCEXCL);
  cfmakeraw(&t);
  // CLOCAL ignores the modem-status lines and CREAD enables the receiver.
  t.c_cflag |= CLOCAL | CREAD;
  // VMIN and VTIME of 0 make read return whatever is queued without waiting, matching the
  // poll-based waits.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (const uint32_t rc = dev->SetAttributes(t); rc != 0) {
    *error = rc;
    return nullptr;
  }
  return dev;
}

}  // namespace lurva
