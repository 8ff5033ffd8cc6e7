/*
 * Reads keys on a background thread into a ring that the screens consume. FdKeySource polls the
 * descriptor together with a wake pipe, feeds the bytes to the platform decoder and flushes it
 * after a pause that follows a partial sequence. Keyboard::Run stores each decoded byte in the
 * ring under the mutex, and one condition variable wakes both the writer waiting on a full ring
 * and readers waiting for a key. Stop cancels the source and joins the thread.
 */
#include "editor/Keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/Terminal.h"

namespace kandrel {

// If the pipe cannot be made, wakeRead_ stays empty: poll watches only fd and Cancel does nothing.
FdKeySource::FdKeySource(int fd, bool utf8, int escWaitMs) : fd_(fd), escWaitMs_(escWaitMs), decoder_(utf8, plat::ModifiedKeys::OwnCodes) {
  int p[2];
  if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_.reset(p[0]);
    wakeWrite_.reset(p[1]);
  }
}

// The byte is never read back, so every later poll sees the pipe readable and Read keeps returning
// -2.
void FdKeySource::Cancel() {
  if (wakeWrite_) {
    const char b = 1;
    const ssize_t n = write(wakeWrite_.get(), &b, 1);
    (void)n;
  }
}

int FdKeySource::Read() {
  for (;;) {
    uint8_t k;
    if (decoder_.Next(&k)) return k;
    if (ended_) return -1;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    // Only a partial sequence gets a timeout; when it expires, Flush turns a lone ESC into the
    // Escape key.
    const int timeout = decoder_.Incomplete() ? escWaitMs_ : -1;
    const int rc = poll(p, wakeRead_ ? 2 : 1, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      ended_ = true;
      decoder_.Flush();
      continue;
    }
    if (wakeRead_ && (p[1].revents & POLLIN)) return -2;
    if (rc == 0) {
      decoder_.Flush();
      continue;
    }
    char buf[256];
    ssize_t n;
    do {
      n = read(fd_, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      // The end of the input (or a terminal that went away): what was
      // begun counts as typed, then nothing more comes.
      ended_ = true;
      decoder_.Flush();
      continue;
    }
    decoder_.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
}

Keyboard::Keyboard(std::unique_ptr<KeySource> source) : source_(std::move(source)) {}

Keyboard::~Keyboard() { Stop(); }

bool Keyboard::Start() {
  if (thread_.joinable()) return true;
  stop_ = false;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// stop_ is set before Cancel and the notify so that Run, whether blocked in Read or waiting on a
// full ring, sees it and leaves before the join.
void Keyboard::Stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  source_->Cancel();
  changed_.notify_all();
  thread_.join();
}

void Keyboard::Run() {
  while (!stop_) {
    const int key = source_->Read();
    if (key == -2) break;
    if (key < 0) {
      ended_ = true;
      changed_.notify_all();
      break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // A full ring holds the key back: no key is lost while the program is
    // busy.
    changed_.wait(lock, [this] { return !Full() || stop_; });
    if (stop_) break;
    ring_[write_] = static_cast<uint8_t>(key);
    write_ = (write_ + 1) % kRingSize;
    changed_.notify_all();
  }
  plat::Beep(50, 1000);
}

// Keys left in the ring still come out after the source ended; only an empty ring then throws
// InputEnded.
int Keyboard::GetKey() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return read_ != write_ || ended_.load() || !thread_.joinable(); });
  if (read_ == write_) throw InputEnded{};
  const int key = ring_[read_];
  read_ = (read_ + 1) % kRingSize;
  changed_.notify_all();
  return key;
}

bool Keyboard::Available() {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_ != write_;
}

int Keyboard::Peek() {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_ == write_ ? -1 : ring_[read_];
}

int Keyboard::Pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (read_ == write_) {
    if (ended_.load() || !thread_.joinable()) throw InputEnded{};
    return -1;
  }
  const int key = ring_[read_];
  read_ = (read_ + 1) % kRingSize;
  changed_.notify_all();
  return key;
}

// Setting both indexes to 0 empties the ring; the notify frees a writer held back by a full one.
void Keyboard::FlushKeys() {
  std::lock_guard<std::mutex> lock(mutex_);
  read_ = write_ = 0;
  changed_.notify_all();
}

}  // namespace kandrel
