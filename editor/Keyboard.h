// The keyboard reader: one background thread reads key bytes from the
// terminal (raw mode, escape sequences decoded) or, when the program was
// given any argument, from standard input, and stores them in a 256-byte
// ring that every screen takes its keys from.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "editor/Console.h"
#include "platform/Terminal.h"
#include "platform/UniqueFd.h"

namespace kandrel {

// Where the reader thread gets its bytes. Read blocks until a key byte comes
// (0 to 255), the input ends (-1) or Cancel was called (-2).
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual int Read() = 0;
  // Makes a Read that blocks, and every later one, return -2. May be called
  // from another thread.
  virtual void Cancel() = 0;
};

// Key bytes from a descriptor (a terminal in raw mode, a pipe or a file),
// decoded with the console's own codes for modified keys; an ESC that nothing follows within escWaitMs
// is the Escape key.
class FdKeySource : public KeySource {
 public:
  FdKeySource(int fd, bool utf8, int escWaitMs = 50);
  int Read() override;
  void Cancel() override;

 private:
  int fd_;
  int escWaitMs_;
  plat::KeyDecoder decoder_;
  plat::UniqueFd wakeRead_, wakeWrite_;
  bool ended_ = false;
};

// The ring of typed-ahead keys (at most 255) and its reader thread.
class Keyboard : public KeyInput {
 public:
  static constexpr int kRingSize = 256;

  explicit Keyboard(std::unique_ptr<KeySource> source);
  // Stop()
  ~Keyboard() override;

  // Starts the reader thread; true when it runs.
  bool Start();
  // Stops the reader thread and waits for it to end; the source is then no
  // longer touched. Keys still in the ring stay readable.
  void Stop();

  int GetKey() override;
  bool Available() override;
  int Peek() override;
  int Pop() override;
  // Drops the typed-ahead keys.
  void FlushKeys();

  // True once the source ended and the thread stored its last key.
  bool SourceEnded() const { return ended_.load(); }

 private:
  void Run();
  bool Full() const { return (write_ + 1) % kRingSize == read_; }

  std::unique_ptr<KeySource> source_;
  uint8_t ring_[kRingSize] = {};
  int read_ = 0, write_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace kandrel
