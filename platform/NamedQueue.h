// Named queues ("\QUEUES\Chat_Server") between the threads and programs of
// one installation. The reader owns an AF_UNIX datagram socket at the
// name's path in the named-object directory (see NamedSem.h); writers send
// elements to it. An element is the request word (the OS/2 ulData) and up
// to kMaxQueueElement bytes, which keep their byte layout. Elements arrive
// first in, first out.
//
// A queue's name never reaches another object through a link: writers
// open the socket file with no symbolic link followed below the
// named-object directory (a link there is refused), and connect to that
// very file. What a name stands for is the file's device and inode
// (QueueIdentity), so two names of one queue (a hard link, a bind mount)
// are known for the same queue.
//
// The socket itself holds only a few datagrams (the system's
// max_dgram_qlen, 10 by default), so a thread of the reader takes them off
// as they come and keeps them in memory, up to kQueueHoldElements elements
// or kQueueHoldBytes bytes: a reader busy for a while loses nothing, and
// writers wait only once that much is unread.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Errors.h"
#include "platform/UniqueFd.h"

namespace plat {

inline constexpr size_t kMaxQueueElement = 65536;
// Each datagram: the request word, the writer's pid and a flags word (bit 0:
// a reply), 32 bits each, little-endian, then the element's bytes.
inline constexpr size_t kQueueHeaderBytes = 12;
inline constexpr size_t kQueueHoldElements = 16384;
inline constexpr size_t kQueueHoldBytes = 16u << 20;

struct QueueElement {
  uint32_t request = 0;    // the writer's request word
  uint32_t senderPid = 0;  // the writing process
  // Sent by a writer that marks its elements as replies (MarkReplies): a
  // server's reader takes such an element for no request.
  bool reply = false;
  std::vector<uint8_t> data;
};

// The object behind a queue name: the device and inode of its socket file.
struct QueueIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const QueueIdentity&) const = default;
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
  // The queue this reader owns (zero when none), for writers to refuse.
  QueueIdentity Identity() const { return identity_; }

 private:
  void Drain();  // the thread that takes elements off the socket
  QueueIdentity identity_;

  UniqueFd sock_;
  UniqueFd lockFd_;
  UniqueFd stopFd_;  // readable: the drain thread ends
  std::string path_;
  std::thread drainer_;
  std::mutex mu_;
  std::condition_variable arrived_, taken_;
  std::deque<QueueElement> held_;
  size_t heldBytes_ = 0;
  bool stopping_ = false;
};

class QueueWriter {
 public:
  QueueWriter() = default;
  ~QueueWriter();
  QueueWriter(const QueueWriter&) = delete;
  QueueWriter& operator=(const QueueWriter&) = delete;

  // 0; kQueueNameNotExist when no live reader owns the name; kInvalidName;
  // kAccessDenied when a symbolic link stands anywhere in the name below
  // the named-object directory, or when the name is the refused queue.
  [[nodiscard]] ApiRet Open(std::string_view name);
  // Set before Open: a queue this writer must never reach, under any name,
  // at Open or when it connects again after its reader went.
  void Refuse(const QueueIdentity& queue) { refused_ = queue; }
  // Set before writing: every element sent is marked as a reply.
  void MarkReplies(bool on) { replies_ = on; }
  // Sends one element, waiting up to timeoutMs while the reader's queue is
  // full. 0; kQueueNoMemory when it stayed full; kQueueInvalidHandle when
  // the reader is gone; kInvalidParameter for more than kMaxQueueElement
  // bytes; kInvalidHandle when not open.
  [[nodiscard]] ApiRet Write(uint32_t request, std::span<const uint8_t> data, uint32_t timeoutMs = 5000);
  void Close();
  bool IsOpen() const { return sock_.valid(); }

 private:
  // Connects the socket to the queue file at path_: 0 or the ApiRet.
  ApiRet Connect();
  UniqueFd sock_;
  std::string path_;
  std::optional<QueueIdentity> refused_;
  bool replies_ = false;
};

}  // namespace plat
