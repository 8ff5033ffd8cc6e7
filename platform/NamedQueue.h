// Named queues ("\QUEUES\Chat_Server") between the threads and programs of
// one installation. The reader owns an AF_UNIX datagram socket at the
// name's path in the named-object directory (see NamedSem.h); writers send
// elements to it. An element is the request word (the OS/2 ulData) and up
// to kMaxQueueElement bytes, which keep their byte layout. Elements arrive
// first in, first out.
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Errors.h"
#include "platform/UniqueFd.h"

namespace plat {

inline constexpr size_t kMaxQueueElement = 65536;

struct QueueElement {
  uint32_t request = 0;    // the writer's request word
  uint32_t senderPid = 0;  // the writing process
  std::vector<uint8_t> data;
};

class QueueReader {
 public:
  QueueReader() = default;
  ~QueueReader();  // Close()
  QueueReader(const QueueReader&) = delete;
  QueueReader& operator=(const QueueReader&) = delete;

  // 0; kQueueDuplicate while a live reader owns the name; kInvalidName;
  // another code when the socket cannot be made.
  [[nodiscard]] ApiRet Create(std::string_view name);
  // The next element. timeoutMs 0 looks once (kQueueEmpty when there is
  // none); kWaitForever waits for one; other values give kTimeout when none
  // came in time. A reader thread that must be stoppable reads with a
  // time-out and looks at its stop flag between reads.
  ApiRet Read(QueueElement& out, uint32_t timeoutMs = kWaitForever);
  // Stops owning the name; elements not yet read are lost.
  void Close();
  bool IsOpen() const { return sock_.valid(); }

 private:
  UniqueFd sock_;
  UniqueFd lockFd_;
  std::string path_;
};

class QueueWriter {
 public:
  QueueWriter() = default;
  ~QueueWriter();
  QueueWriter(const QueueWriter&) = delete;
  QueueWriter& operator=(const QueueWriter&) = delete;

  // 0; kQueueNameNotExist when no live reader owns the name; kInvalidName.
  [[nodiscard]] ApiRet Open(std::string_view name);
  // Sends one element, waiting up to timeoutMs while the reader's queue is
  // full. 0; kQueueNoMemory when it stayed full; kQueueInvalidHandle when
  // the reader is gone; kInvalidParameter for more than kMaxQueueElement
  // bytes; kInvalidHandle when not open.
  [[nodiscard]] ApiRet Write(uint32_t request, std::span<const uint8_t> data, uint32_t timeoutMs = 5000);
  void Close();
  bool IsOpen() const { return sock_.valid(); }

 private:
  UniqueFd sock_;
  std::string path_;
};

}  // namespace plat
