#include "comm/Connection.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "comm/LineClock.h"

namespace lurva {

namespace {

uint32_t PlatformNow() { return plat::MsCount(); }
void PlatformSleep(uint32_t ms) { plat::SleepMs(ms); }

const LineClock kPlatformClock{PlatformNow, PlatformSleep};

}  // namespace

const LineClock& PlatformClock() { return kPlatformClock; }

Connection::Connection(int32_t size) : size_(size > 0 ? size : 0) {
  if (size_ > 0) {
    buffer_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size_)]);
    if (!buffer_) size_ = 0;
  }
}

Connection::~Connection() = default;

uint32_t Connection::TxFlush(uint32_t ms) {
  const uint32_t deadline = NowMs() + ms;
  while (!DeadlinePassed(NowMs(), deadline) && IsConnected() != 0 && TxEmpty() == 0) SleepFor(10);
  return 0;
}

uint32_t Connection::TxCharCount(uint8_t byte) {
  uint32_t written = 0;
  TxChar(byte, &written);
  return written;
}

uint32_t Connection::TxBlockAll(const void* data, uint32_t length, bool checkCarrier) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t sent = 0;
  int shortWrites = 0;
  while (sent < length) {
    uint32_t written = 0;
    const uint32_t rest = length - sent;
    const uint32_t rc = TxBlock(p + sent, rest, &written);
    // A kind reports "no room yet" as 0 with nothing written; anything else
    // is a dead line, which must end the write even without the carrier test,
    // or a sender with the test off would spin here for ever.
    if (rc != 0) return IsConnected() == 0 ? kCarrierLost : rc;
    sent += std::min(written, rest);
    if (written != rest) {
      if (shortWrites < 8) {
        ++shortWrites;
      } else {
        if (checkCarrier && IsConnected() == 0) return kCarrierLost;
        WaitForRoom(32);
        shortWrites = 0;
      }
    }
  }
  if (checkCarrier && IsConnected() == 0) return kCarrierLost;
  return 0;
}

uint32_t Connection::TxStringAll(const char* text, bool checkCarrier) {
  if (!text) return kBadArgument;
  return TxBlockAll(text, static_cast<uint32_t>(std::strlen(text)), checkCarrier);
}

uint32_t Connection::Refill(uint32_t deadline, bool checkCarrier) {
  fill_ = pos_ = 0;
  uint32_t remaining = DeadlineLeft(NowMs(), deadline);
  if (checkCarrier) remaining = std::min<uint32_t>(remaining, 1000);
  const uint32_t wait = remaining > 0 ? 1 : 0;
  uint32_t got = 0;
  uint32_t rc = 0;
  if (buffer_) rc = RxBlock(buffer_.get(), static_cast<uint32_t>(size_), &got, wait);
  got = std::min(got, static_cast<uint32_t>(size_));
  fill_ = got;
  if (rc != 0 || got == 0) SleepFor(65);
  return got;
}

uint32_t Connection::RxCharWait(uint16_t* value, bool peek, bool checkCarrier, uint32_t timeoutMs) {
  uint16_t dummy;
  if (!value) value = &dummy;
  *value = 0xFFFF;
  bool deadlineSet = false;
  uint32_t deadline = 0;
  for (;;) {
    // Bytes already in the buffer came before any close: they are handed
    // on first, and a lost carrier counts only once they are gone.
    if (pos_ < fill_) {
      *value = buffer_[pos_];
      if (!peek) ++pos_;
      return 0;
    }
    if (checkCarrier && IsConnected() == 0) return kCarrierLost;
    if (timeoutMs == 0 && RxEmpty()) return kNothing;
    if (!deadlineSet) {
      deadline = NowMs() + timeoutMs;
      deadlineSet = true;
    }
    const uint32_t got = Refill(deadline, checkCarrier);
    if (got == 0 && DeadlinePassed(NowMs(), deadline)) return kNothing;
  }
}

uint32_t Connection::RxBlockWait(void* dest, uint32_t length, bool checkCarrier, uint32_t timeoutMs,
                                 uint32_t* count) {
  auto* out = static_cast<uint8_t*>(dest);
  uint32_t copied = 0;
  bool deadlineSet = false;
  uint32_t deadline = 0;
  for (;;) {
    const uint32_t take = std::min(Buffered(), length - copied);
    if (take) {
      std::memcpy(out + copied, buffer_.get() + pos_, take);
      pos_ += take;
      copied += take;
    }
    if (copied == length) break;
    // The carrier is looked at only with the buffer empty, so what came
    // before a close is delivered; the bytes taken so far are counted.
    if (checkCarrier && IsConnected() == 0) {
      if (count) *count = copied;
      return kCarrierLost;
    }
    if (timeoutMs == 0 && RxEmpty()) break;
    if (!deadlineSet) {
      deadline = NowMs() + timeoutMs;
      deadlineSet = true;
    }
    if (Refill(deadline, checkCarrier) > 0) deadline = NowMs() + timeoutMs;
    if (DeadlinePassed(NowMs(), deadline) && Buffered() == 0) break;
  }
  if (count) *count = copied;
  return copied == length ? 0 : kTimedOut;
}

uint32_t Connection::RxStringWait(char* dest, uint32_t maxChars, uint32_t* count, uint16_t terminator,
                                  bool checkCarrier, uint32_t timeoutMs) {
  uint32_t stored = 0;
  if (count) *count = 0;
  if (!dest) return kBadArgument;
  dest[0] = '\0';
  // Nothing fits: the caller's buffer holds only the terminating NUL.
  if (maxChars == 0) return 0;
  const uint32_t deadline = NowMs() + timeoutMs;
  for (;;) {
    if (checkCarrier && Buffered() == 0 && IsConnected() == 0) return kCarrierLost;
    uint16_t value = 0;
    const uint32_t rc = RxCharWait(&value, false, checkCarrier, 66);
    if (rc == kCarrierLost) return rc;
    if (rc != 0) {
      if (DeadlinePassed(NowMs(), deadline)) {
        if (count) *count = stored;
        return kTimedOut;
      }
      SleepFor(timeoutMs >= 1000 ? 128 : 32);
      continue;
    }
    dest[stored++] = static_cast<char>(value);
    dest[stored] = '\0';
    if (count) *count = stored;
    if (stored == maxChars || (terminator != 0 && terminator == value)) return 0;
  }
}

}  // namespace lurva
