// The conferences of one host: rooms, the per-node state, invitations, and
// the handling of one request. One thread owns a Conference; replies leave
// through each node's reply line, which the conference opens by the name
// the node registered.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/Mirrow.h"

namespace mirrow {

// A node's reply queue as the conference writes to it.
class ReplyLine {
 public:
  virtual ~ReplyLine() = default;
  // False when the element could not be delivered.
  [[nodiscard]] virtual bool Write(uint32_t code, const ConferenceRequest& element) = 0;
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
};

struct ConferenceNode {
  std::optional<std::string> userName;  // set: logged on
  std::optional<std::string> alias;
  std::optional<std::string> queueName;
  std::unique_ptr<ReplyLine> queue;  // null: not open
  ConferenceRoom* current = nullptr;
  ConferenceRoom* monitored = nullptr;
  std::deque<ConferenceRoom*> invitations;  // oldest first, at most kMaxInvitations
};

class Conference {
 public:
  static constexpr size_t kMaxInvitations = 10;

  Conference(uint16_t nodes, ReplyOpener opener, std::function<void(uint32_t hz, uint32_t ms)> beep = {});

  // Handles one request. A sender or target outside the node table is
  // ignored, as are unknown codes.
  void Handle(uint32_t code, const ConferenceRequest& request);

  uint16_t nodes() const { return static_cast<uint16_t>(nodes_.size()); }
  const ConferenceNode& node(uint16_t n) const { return nodes_.at(n); }
  const std::vector<std::unique_ptr<ConferenceRoom>>& rooms() const { return rooms_; }
  ConferenceRoom* FindRoom(std::string_view name) const;

 private:
  void Reply(uint16_t node, uint16_t from, uint32_t code, std::string_view text);
  std::optional<uint16_t> FindTarget(std::string_view target) const;
  bool Invited(const ConferenceNode& node, const ConferenceRoom* room) const;
  void Invite(ConferenceNode& node, ConferenceRoom* room);
  void RemoveRoom(ConferenceRoom* room);
  bool LoggedOn(uint16_t n) const { return nodes_[n].userName.has_value(); }

  std::vector<ConferenceNode> nodes_;
  std::vector<std::unique_ptr<ConferenceRoom>> rooms_;  // Main first, then in order of creation
  ReplyOpener opener_;
  std::function<void(uint32_t, uint32_t)> beep_;
};

// The text of a fixed NUL-terminated slot (a slot without NUL ends at its size).
std::string_view SlotText(const char* slot, size_t size);

}  // namespace mirrow
