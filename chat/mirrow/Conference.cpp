/*
 * Runs a host's chat rooms from single requests. Rooms are owned by rooms_ and found
 * case-insensitively through roomByName_. Per-node state sits in nodes_, indexed by node number.
 * Handle changes that state and calls Reply. Reply queues a line on the node and tries to deliver
 * it at once through FlushNode. FlushNode opens the node's reply line on demand through opener_.
 * Nodes whose lines are full stay in backlog_ until Flush retries them. A non-permanent room goes
 * when its last member leaves or its owner logs off; RemoveRoom moves its members to Main and
 * drops monitors and invitations that point at it.
 */
#include "chat/mirrow/Conference.h"

#include <algorithm>
#include <cstring>

#include "platform/NamedSem.h"
#include "platform/TextCase.h"

namespace mirrow {

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::string> NonEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

// The view ends at the first NUL. If the slot holds no NUL, it covers all size bytes, so a full
// slot is never read past.
std::string_view SlotText(const char* slot, size_t size) {
  const void* nul = std::memchr(slot, '\0', size);
  return std::string_view(slot, nul ? static_cast<size_t>(static_cast<const char*>(nul) - slot) : size);
}

// nodes_ starts with one default node per node number. Main is created first and marked permanent,
// so RemoveRoom can use rooms_.front() as the room to move members into.
Conference::Conference(uint16_t nodes, ReplyOpener opener, std::function<void(uint32_t, uint32_t)> beep)
    : nodes_(nodes), opener_(std::move(opener)), beep_(std::move(beep)) {
  auto main = std::make_unique<ConferenceRoom>();
  main->name = "Main";
  main->topic = "Main/General Conference";
  main->owner = 0;
  main->flags = ConferenceRoom::kPermanent;
  roomByName_[plat::AsciiUpper(main->name)] = main.get();
  rooms_.push_back(std::move(main));
}

ConferenceRoom* Conference::FindRoom(std::string_view name) const {
  const auto it = roomByName_.find(plat::AsciiUpper(name));
  return it == roomByName_.end() ? nullptr : it->second;
}

bool Conference::IsReplyQueueName(std::string_view name) {
  const auto path = plat::IpcPath(name);
  const auto server = plat::IpcPath(CHAT_SERVER_QUEUE);
  const std::string queues = plat::IpcDirectory() + "/QUEUES/";
  // Both names must resolve and differ. The path must also lie strictly inside the QUEUES
  // directory: the directory itself fails the length test.
  return path && server && *path != *server && path->size() > queues.size() && path->rfind(queues, 0) == 0;
}

void Conference::SetCurrent(ConferenceNode& node, ConferenceRoom* room) {
  ConferenceRoom* old = node.current;
  // Returning here keeps the member count from being raised and lowered for the same room.
  // Otherwise the new room is counted before the old one is released.
  if (old == room) return;
  node.current = room;
  if (room) ++room->members;
  if (old && --old->members == 0 && !(old->flags & ConferenceRoom::kPermanent)) RemoveRoom(old);
}

// A target that starts with a letter is matched as a case-insensitive substring of a user name or
// alias, and the first logged-on node in table order wins. Any other target is read as a node
// number.
std::optional<uint16_t> Conference::FindTarget(std::string_view target) const {
  if (!target.empty() && IsLetter(target[0])) {
    for (size_t n = 0; n < nodes_.size(); ++n) {
      const ConferenceNode& node = nodes_[n];
      if (!node.userName) continue;
      if (plat::ContainsNoCase(*node.userName, target) || (node.alias && plat::ContainsNoCase(*node.alias, target)))
        return static_cast<uint16_t>(n);
    }
    return std::nullopt;
  }
  // A node number: the leading digits (none: node 0); one past the table is nobody.
  uint64_t number = 0;
  for (const char c : target) {
    if (c < '0' || c > '9') break;
    number = number * 10 + static_cast<uint64_t>(c - '0');
    // The check stops at the first value past the table, so a long digit string cannot overflow.
    // With 10 nodes, "12" stops at 12, "7x" gives 7, and "" or "-3" give 0.
    if (number >= nodes_.size()) return std::nullopt;
  }
  // This check is still needed when no digit was read: with an empty table, number 0 is not a
  // node.
  if (number >= nodes_.size()) return std::nullopt;
  return static_cast<uint16_t>(number);
}

bool Conference::Invited(const ConferenceNode& node, const ConferenceRoom* room) const {
  return std::find(node.invitations.begin(), node.invitations.end(), room) != node.invitations.end();
}

void Conference::Invite(ConferenceNode& node, ConferenceRoom* room) {
  if (Invited(node, room)) return;
  // A node keeps at most kMaxInvitations rooms, and the oldest invitation gives way. Inviting to
  // the same room twice changes nothing.
  if (node.invitations.size() >= kMaxInvitations) node.invitations.pop_front();
  node.invitations.push_back(room);
}

void Conference::RemoveRoom(ConferenceRoom* room) {
  ConferenceRoom* main = rooms_.front().get();
  for (ConferenceNode& node : nodes_) {
    if (node.current == room) {
      // A node still in the room moves to Main, and Main's count is raised to match.
      node.current = main;
      ++main->members;
    }
    // A room that is gone can be neither monitored nor joined by invitation.
    if (node.monitored == room) node.monitored = nullptr;
    node.invitations.erase(std::remove(node.invitations.begin(), node.invitations.end(), room),
                           node.invitations.end());
  }
  // The name entry is erased while room is still alive. The erase below then destroys the room,
  // after every pointer to it has been cleared.
  roomByName_.erase(plat::AsciiUpper(room->name));
  rooms_.erase(std::remove_if(rooms_.begin(), rooms_.end(), [room](const auto& r) { return r.get() == room; }),
               rooms_.end());
}

void Conference::Reply(uint16_t n, uint16_t from, uint32_t code, std::string_view text) {
  ConferenceNode& node = nodes_[n];
  ConferenceRequest element{};
  element.from = from;
  // element starts zeroed and takes at most one byte less than its slot, so the text arrives
  // NUL-terminated and long texts are cut.
  const size_t len = std::min(text.size(), sizeof element.text - 1);
  std::memcpy(element.text, text.data(), len);
  if (node.pending.size() >= kMaxPending) {
    node.pending.pop_front();  // read nothing for long: the oldest is lost
    if (beep_) beep_(500, 200);
  }
  node.pending.push_back({code, element});
  FlushNode(n);
}

void Conference::DropPending(uint16_t n) {
  nodes_[n].pending.clear();
  backlog_.erase(n);
}

void Conference::FlushNode(uint16_t n) {
  ConferenceNode& node = nodes_[n];
  while (!node.pending.empty()) {
    // The queue is opened only when needed, so a name registered after earlier failures is tried
    // again here.
    if (!node.queue && node.queueName && opener_) node.queue = opener_(*node.queueName);
    if (!node.queue) {
      // No queue to reach the node by: what waits is lost.
      DropPending(n);
      if (beep_) beep_(500, 200);
      return;
    }
    const PendingReply& r = node.pending.front();
    const ReplyLine::Sent sent = node.queue->Write(r.code, r.element);
    if (sent == ReplyLine::Sent::Full) {
      // The reply stays at the front and the node goes into backlog_, so Flush resumes with the
      // same reply and order is kept.
      backlog_.insert(n);
      return;
    }
    if (sent == ReplyLine::Sent::Gone) {
      // Lost; the queue is opened again for the next reply, so a node that
      // made its queue anew gets its replies again.
      node.queue.reset();
      if (beep_) beep_(500, 200);
    }
    node.pending.pop_front();
  }
  // The node leaves backlog_ only once nothing is waiting for it.
  backlog_.erase(n);
}

void Conference::Flush() {
  // The set is copied first because FlushNode erases from backlog_, which would break an iteration
  // over the set itself.
  const std::vector<uint16_t> waiting(backlog_.begin(), backlog_.end());
  for (const uint16_t n : waiting) FlushNode(n);
}

void Conference::Handle(uint32_t code, const ConferenceRequest& request) {
  const uint16_t from = request.from;
  // owner also requires a current room, so the owner-only cases below can use current without a
  // null check.
  if (from >= nodes_.size()) return;
  ConferenceNode& sender = nodes_[from];
  ConferenceRoom* current = sender.current;
  const std::string text(SlotText(request.text, sizeof request.text));
  const std::string_view target = SlotText(request.target, sizeof request.target);
  const bool owner = current && current->owner == from;

  switch (code) {
    case CONF_ROOM_MESSAGE:
    case CONF_ROOM_MESSAGE2:
      if (!current) return;
      for (size_t n = 0; n < nodes_.size(); ++n) {
        const ConferenceNode& node = nodes_[n];
        // A room message goes to every logged-on node in the room except the sender, and also to
        // any node that monitors the room.
        const bool inRoom = n != from && node.userName && node.current == current;
        if (inRoom || node.monitored == current) Reply(static_cast<uint16_t>(n), from, code, text);
      }
      return;
    case CONF_CREATE_ROOM: {
      // The name is compared case-insensitively. A refusal carries the sender's current room name,
      // or an empty text when the sender is in no room.
      if (text.empty() || FindRoom(text)) {
        Reply(from, CONF_FROM_SERVER, CONF_ROOM_REFUSED, current ? std::string_view(current->name) : "");
        return;
      }
      auto room = std::make_unique<ConferenceRoom>();
      room->name = text;
      room->owner = from;
      ConferenceRoom* made = room.get();
      roomByName_[plat::AsciiUpper(text)] = made;
      rooms_.push_back(std::move(room));
      // The creator moves in at once. If that empties its old room, the old room goes unless it is
      // permanent.
      SetCurrent(sender, made);
      Reply(from, CONF_FROM_SERVER, CONF_CREATE_ROOM, text);
      return;
    }
    case CONF_INVITE:
    case CONF_PRIVATE_MESSAGE: {
      // Only the owner may invite from a room. A sender in no room sends an invite like a private
      // message, with no invitation recorded.
      if (code == CONF_INVITE && current && !owner) return;
      const auto to = FindTarget(target);
      if (!to || !LoggedOn(*to)) return;
      std::string_view out = text;
      if (code == CONF_INVITE && current) {
        Invite(nodes_[*to], current);
        if (out.empty()) out = current->name;
      }
      Reply(*to, from, code, out);
      return;
    }
    case CONF_JOIN_ROOM:
    case CONF_MONITOR_ROOM: {
      ConferenceRoom* room = FindRoom(text);
      // A private room can be joined or monitored only by a node holding an invitation to it.
      if (!room || ((room->flags & ConferenceRoom::kPrivate) && !Invited(sender, room))) return;
      if (code == CONF_JOIN_ROOM) {
        SetCurrent(sender, room);
        Reply(from, CONF_FROM_SERVER, CONF_JOIN_ROOM, room->name);
      } else {
        sender.monitored = room;
        Reply(from, CONF_FROM_SERVER, CONF_MONITORING, room->name);
      }
      return;
    }
    case CONF_MAKE_PUBLIC:
      if (owner) current->flags &= ~ConferenceRoom::kPrivate;
      return;
    case CONF_MAKE_PRIVATE:
      if (owner) current->flags |= ConferenceRoom::kPrivate;
      return;
    case CONF_LOG_OFF:
      // RemoveRoom moves every member to Main, the sender included. SetCurrent then takes the
      // sender out of Main again.
      if (owner && !(current->flags & ConferenceRoom::kPermanent)) RemoveRoom(current);
      SetCurrent(sender, nullptr);
      sender.monitored = nullptr;
      // What its queue has not taken yet is not for the node any more.
      DropPending(from);
      sender.queue.reset();
      return;
    case CONF_SET_TOPIC:
      if (owner && !text.empty()) current->topic = text;
      return;
    case CONF_STOP_MONITOR:
      // The monitor is cleared when the text names any existing room, whichever room is being
      // monitored.
      if (FindRoom(text)) sender.monitored = nullptr;
      return;
    case CONF_REPLY_QUEUE:
      // A queue already open stays in use. The server's own queue (or a
      // name no node may own) is refused: replies put there would come
      // back as requests, over and over.
      if (!text.empty() && IsReplyQueueName(text)) sender.queueName = text;
      return;
    case CONF_USER_NAME:
      // An empty name clears userName, and LoggedOn then reports the node as not logged on.
      sender.userName = NonEmpty(text);
      return;
    case CONF_ALIAS:
      sender.alias = NonEmpty(text);
      return;
    default:
      return;
  }
}

}  // namespace mirrow
