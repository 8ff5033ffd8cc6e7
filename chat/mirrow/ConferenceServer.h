// The conference server thread: owns the queue "\queues\Chat_Server" and a
// Conference, and handles one request after the other. Replies go to the
// nodes' own named queues.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "chat/mirrow/Conference.h"
#include "platform/NamedQueue.h"

namespace mirrow {

class ConferenceServer {
 public:
  ConferenceServer() = default;
  ~ConferenceServer();  // Stop()

  // Makes the tables and the queue, then starts the thread, which goes
  // online after onlineDelayMs. Results as ChatStartServer's.
  int32_t Start(uint16_t nodes, uint32_t onlineDelayMs);
  // Ends the thread, closes the queue and releases everything; 0.
  int32_t Stop();
  bool Online() const { return online_.load(); }

 private:
  void Run(uint32_t onlineDelayMs);

  plat::QueueReader queue_;
  std::unique_ptr<Conference> conference_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> online_{false};
};

// Reply lines over named queues. A name that is no reply queue name, or
// that leads to the server's own queue (`server`) under any name, opens
// nothing; what is written is marked as replies, which the server never
// takes for requests.
[[nodiscard]] std::unique_ptr<ReplyLine> OpenNamedReplyQueue(const std::string& name,
                                                             const plat::QueueIdentity& server);

}  // namespace mirrow
