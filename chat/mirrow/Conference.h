// The conferences of one host: rooms, the per-node state, invitations, and
// the handling of one request. One thread owns a Conference; replies leave
// through each node's reply line, which the conference opens by the name
// the node registered. A reply line never makes the conference wait: lines
// a node's queue does not take at once wait in the conference, in order,
// and go with Flush, while every other node is served.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/Mirrow.h"

namespace mirrow {

// A node's reply queue as the conference writes to it.
class ReplyLine {
 public:
  enum class Sent { Yes, Full, Gone };
  virtual ~ReplyLine() = default;
  // Delivers the element without waiting: Full when the queue takes
  // nothing now (try again later), Gone when its reader is gone.
  [[nodiscard]] virtual Sent Write(uint32_t code, const ConferenceRequest& element) = 0;
};
// Opens the reply queue of that name; null when it cannot.
using ReplyOpener = std::function<std::unique_ptr<ReplyLine>(const std::string& name)>;

struct ConferenceRoom {
  static constexpr uint32_t kPrivate = 0x1;
  static constexpr uint32_t kPermanent = 0x80000000u;
  std::string name;
  std::optional<std::string> topic;
  uint16_t owner = 0;
  uint32_t flags = 0;
  size_t members = 0;  // nodes whose current room it is
};

struct PendingReply {
  uint32_t code;
  ConferenceRequest element;
};

struct ConferenceNode {
  std::optional<std::string> userName;  // set: logged on
  std::optional<std::string> alias;
  std::optional<std::string> queueName;
  std::unique_ptr<ReplyLine> queue;  // null: not open
  ConferenceRoom* current = nullptr;
  ConferenceRoom* monitored = nullptr;
  std::deque<ConferenceRoom*> invitations;  // oldest first, at most kMaxInvitations
  std::deque<PendingReply> pending;  // replies its queue has not taken yet, oldest first
};

class Conference {
 public:
  static constexpr size_t kMaxInvitations = 10;
  // Replies waiting for one node at most (on top of what its queue holds):
  // past it the node has read nothing for long, and the oldest go.
  static constexpr size_t kMaxPending = 4096;

  Conference(uint16_t nodes, ReplyOpener opener, std::function<void(uint32_t hz, uint32_t ms)> beep = {});

  // Handles one request. A sender or target outside the node table is
  // ignored, as are unknown codes.
  void Handle(uint32_t code, const ConferenceRequest& request);

  uint16_t nodes() const { return static_cast<uint16_t>(nodes_.size()); }
  const ConferenceNode& node(uint16_t n) const { return nodes_.at(n); }
  const std::vector<std::unique_ptr<ConferenceRoom>>& rooms() const { return rooms_; }
  ConferenceRoom* FindRoom(std::string_view name) const;

  // Hands waiting replies to the queues that take them now.
  void Flush();
  bool HasPending() const { return !backlog_.empty(); }

  // Whether a node may name this queue for its replies: a queue a node may
  // own (under \QUEUES\), and not the server's own by its name. (The reply
  // opener also refuses the server's queue under any other name.)
  static bool IsReplyQueueName(std::string_view name);

 private:
  void Reply(uint16_t node, uint16_t from, uint32_t code, std::string_view text);
  std::optional<uint16_t> FindTarget(std::string_view target) const;
  bool Invited(const ConferenceNode& node, const ConferenceRoom* room) const;
  void Invite(ConferenceNode& node, ConferenceRoom* room);
  void RemoveRoom(ConferenceRoom* room);
  // Makes the room the node's current one (null: none); a room left
  // without members goes, unless it is permanent.
  void SetCurrent(ConferenceNode& node, ConferenceRoom* room);
  // Delivers the node's waiting replies as far as its queue takes them.
  void FlushNode(uint16_t n);
  void DropPending(uint16_t n);
  bool LoggedOn(uint16_t n) const { return nodes_[n].userName.has_value(); }

  std::vector<ConferenceNode> nodes_;
  std::vector<std::unique_ptr<ConferenceRoom>> rooms_;  // Main first, then in order of creation
  std::unordered_map<std::string, ConferenceRoom*> roomByName_;  // by upper-cased name
  std::set<uint16_t> backlog_;  // nodes with waiting replies
  ReplyOpener opener_;
  std::function<void(uint32_t, uint32_t)> beep_;
};

// The text of a fixed NUL-terminated slot (a slot without NUL ends at its size).
std::string_view SlotText(const char* slot, size_t size);

}  // namespace mirrow
