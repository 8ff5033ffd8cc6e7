#include "chat/mirrow/Conference.h"

#include <algorithm>
#include <cstring>

namespace mirrow {

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualCaseBlind(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return Upper(x) == Upper(y);
         });
}

bool ContainsCaseBlind(std::string_view hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char x, char y) {
           return Upper(x) == Upper(y);
         }) != hay.end() || needle.empty();
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::string> NonEmpty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string_view SlotText(const char* slot, size_t size) {
  const void* nul = std::memchr(slot, '\0', size);
  return std::string_view(slot, nul ? static_cast<size_t>(static_cast<const char*>(nul) - slot) : size);
}

Conference::Conference(uint16_t nodes, ReplyOpener opener, std::function<void(uint32_t, uint32_t)> beep)
    : nodes_(nodes), opener_(std::move(opener)), beep_(std::move(beep)) {
  auto main = std::make_unique<ConferenceRoom>();
  main->name = "Main";
  main->topic = "Main/General Conference";
  main->owner = 0;
  main->flags = ConferenceRoom::kPermanent;
  rooms_.push_back(std::move(main));
}

ConferenceRoom* Conference::FindRoom(std::string_view name) const {
  for (const auto& room : rooms_)
    if (EqualCaseBlind(room->name, name)) return room.get();
  return nullptr;
}

std::optional<uint16_t> Conference::FindTarget(std::string_view target) const {
  if (!target.empty() && IsLetter(target[0])) {
    for (size_t n = 0; n < nodes_.size(); ++n) {
      const ConferenceNode& node = nodes_[n];
      if (!node.userName) continue;
      if (ContainsCaseBlind(*node.userName, target) || (node.alias && ContainsCaseBlind(*node.alias, target)))
        return static_cast<uint16_t>(n);
    }
    return std::nullopt;
  }
  // A node number: the leading digits (none: node 0); one past the table is nobody.
  uint64_t number = 0;
  for (const char c : target) {
    if (c < '0' || c > '9') break;
    number = number * 10 + static_cast<uint64_t>(c - '0');
    if (number >= nodes_.size()) return std::nullopt;
  }
  if (number >= nodes_.size()) return std::nullopt;
  return static_cast<uint16_t>(number);
}

bool Conference::Invited(const ConferenceNode& node, const ConferenceRoom* room) const {
  return std::find(node.invitations.begin(), node.invitations.end(), room) != node.invitations.end();
}

void Conference::Invite(ConferenceNode& node, ConferenceRoom* room) {
  if (Invited(node, room)) return;
  if (node.invitations.size() >= kMaxInvitations) node.invitations.pop_front();
  node.invitations.push_back(room);
}

void Conference::RemoveRoom(ConferenceRoom* room) {
  ConferenceRoom* main = rooms_.front().get();
  for (ConferenceNode& node : nodes_) {
    if (node.current == room) node.current = main;
    // A room that is gone can be neither monitored nor joined by invitation.
    if (node.monitored == room) node.monitored = nullptr;
    node.invitations.erase(std::remove(node.invitations.begin(), node.invitations.end(), room),
                           node.invitations.end());
  }
  rooms_.erase(std::remove_if(rooms_.begin(), rooms_.end(), [room](const auto& r) { return r.get() == room; }),
               rooms_.end());
}

void Conference::Reply(uint16_t n, uint16_t from, uint32_t code, std::string_view text) {
  ConferenceNode& node = nodes_[n];
  ConferenceRequest element{};
  element.from = from;
  const size_t len = std::min(text.size(), sizeof element.text - 1);
  std::memcpy(element.text, text.data(), len);
  if (!node.queue && node.queueName && opener_) node.queue = opener_(*node.queueName);
  if (!node.queue || !node.queue->Write(code, element)) {
    // Lost; a queue that refused is opened again for the next reply, so a
    // node that made its queue anew gets its replies again.
    node.queue.reset();
    if (beep_) beep_(500, 200);
  }
}

void Conference::Handle(uint32_t code, const ConferenceRequest& request) {
  const uint16_t from = request.from;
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
        const bool inRoom = n != from && node.userName && node.current == current;
        if (inRoom || node.monitored == current) Reply(static_cast<uint16_t>(n), from, code, text);
      }
      return;
    case CONF_CREATE_ROOM: {
      if (text.empty() || FindRoom(text)) {
        Reply(from, CONF_FROM_SERVER, CONF_ROOM_REFUSED, current ? std::string_view(current->name) : "");
        return;
      }
      auto room = std::make_unique<ConferenceRoom>();
      room->name = text;
      room->owner = from;
      sender.current = room.get();
      rooms_.push_back(std::move(room));
      Reply(from, CONF_FROM_SERVER, CONF_CREATE_ROOM, text);
      return;
    }
    case CONF_INVITE:
    case CONF_PRIVATE_MESSAGE: {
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
      if (!room || ((room->flags & ConferenceRoom::kPrivate) && !Invited(sender, room))) return;
      if (code == CONF_JOIN_ROOM) {
        sender.current = room;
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
      if (owner && !(current->flags & ConferenceRoom::kPermanent)) RemoveRoom(current);
      sender.current = nullptr;
      sender.monitored = nullptr;
      sender.queue.reset();
      return;
    case CONF_SET_TOPIC:
      if (owner && !text.empty()) current->topic = text;
      return;
    case CONF_STOP_MONITOR:
      if (FindRoom(text)) sender.monitored = nullptr;
      return;
    case CONF_REPLY_QUEUE:
      if (!text.empty()) sender.queueName = text;  // a queue already open stays in use
      return;
    case CONF_USER_NAME:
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
