#include "chat/mirrow/ConferenceServer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/Clock.h"
#include "platform/Terminal.h"

namespace mirrow {

namespace {

class NamedReplyQueue : public ReplyLine {
 public:
  bool Open(const std::string& name, const plat::QueueIdentity& server) {
    writer_.Refuse(server);
    writer_.MarkReplies(true);
    return writer_.Open(name) == plat::kNoError;
  }
  Sent Write(uint32_t code, const ConferenceRequest& element) override {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&element);
    // Never waits: a node that does not read its queue must not hold up
    // every other node; what it does not take waits in the conference.
    switch (writer_.Write(code, std::span<const uint8_t>(bytes, sizeof element), 0)) {
      case plat::kNoError:
        return Sent::Yes;
      case plat::kQueueNoMemory:
        return Sent::Full;
      default:
        return Sent::Gone;
    }
  }

 private:
  plat::QueueWriter writer_;
};

void Beeps(std::initializer_list<uint32_t> tones) {
  for (const uint32_t hz : tones) plat::Beep(hz, 50);
}

constexpr uint32_t kReadSliceMs = 100;  // how soon the thread sees a stop
constexpr uint32_t kRetryMs = 10;       // how soon replies a queue did not take are tried again

}  // namespace

std::unique_ptr<ReplyLine> OpenNamedReplyQueue(const std::string& name, const plat::QueueIdentity& server) {
  if (!Conference::IsReplyQueueName(name)) return nullptr;
  auto q = std::make_unique<NamedReplyQueue>();
  if (!q->Open(name, server)) return nullptr;
  return q;
}

ConferenceServer::~ConferenceServer() { Stop(); }

int32_t ConferenceServer::Start(uint16_t nodes, uint32_t onlineDelayMs) {
  if (thread_.joinable() || queue_.IsOpen()) return -4;
  try {
    // The server's own queue is made below, before the thread that opens
    // reply queues starts.
    conference_ = std::make_unique<Conference>(
        nodes, [this](const std::string& name) { return OpenNamedReplyQueue(name, queue_.Identity()); },
        [](uint32_t hz, uint32_t ms) { plat::Beep(hz, ms); });
  } catch (const std::bad_alloc&) {
    Beeps({4000, 3000, 2000});
    return -1;
  }
  // The queue is made here, so a host knows at once whether its nodes can reach the server.
  if (queue_.Create(CHAT_SERVER_QUEUE) != plat::kNoError) {
    conference_.reset();
    return -4;
  }
  stop_ = false;
  try {
    thread_ = std::thread([this, onlineDelayMs] { Run(onlineDelayMs); });
  } catch (const std::system_error&) {
    queue_.Close();
    conference_.reset();
    Beeps({2000, 1000, 2000, 1000, 2000});
    plat::SleepMs(1000);
    return -3;
  }
  return 0;
}

void ConferenceServer::Run(uint32_t onlineDelayMs) {
  const uint32_t onlineAt = plat::MsCount() + onlineDelayMs;
  while (!stop_ && !plat::MsDeadlinePassed(plat::MsCount(), onlineAt))
    plat::SleepMs(std::min(kReadSliceMs, plat::MsLeft(plat::MsCount(), onlineAt)));
  if (stop_) return;
  online_ = true;
  plat::QueueElement element;
  while (!stop_) {
    const bool waiting = conference_->HasPending();
    // A reply is never read back as a request, however it got here: a loop
    // through some alias of this queue cannot feed itself.
    if (queue_.Read(element, waiting ? kRetryMs : kReadSliceMs) == plat::kNoError && !element.reply) {
      // A short element counts as zero-filled to its full size.
      ConferenceRequest request{};
      std::memcpy(&request, element.data.data(), std::min(element.data.size(), sizeof request));
      conference_->Handle(element.request, request);
    }
    if (waiting) conference_->Flush();
  }
}

int32_t ConferenceServer::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  online_ = false;
  queue_.Close();
  conference_.reset();
  return 0;
}

}  // namespace mirrow
