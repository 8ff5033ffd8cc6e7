/*
 * Keeps the tosser's node lists and the indexes kept beside them. Adding a known node appends it
 * to the owning list and records it in every index at once, so the address index, the position
 * vector and the per-net, per-zone and per-zone:net position lists all stay in list order
 * together. Password registration first finds or adds the known node, so a password always lands
 * on the shared known record. The public finders take the mutex and call the Locked helpers, which
 * must not lock again; the own-address and pause calls take no lock.
 */
#include "tosser/config/NodeLists.h"

#include <algorithm>
#include <new>

#include "platform/TextCase.h"

namespace tosser::config {

namespace {

// Known-node lookup or addition; the caller holds lists.lock.
NodeEntry* KnownNodeFindLocked(NodeLists& lists, NodeEntry* parsed) {
  // The key leaves out the domain, so the bucket's records are tried in list order and the first
  // whose domain fits wins.
  const uint64_t key = NodeKey(*parsed);
  auto it = lists.knownIndex.find(key);
  if (it != lists.knownIndex.end()) {
    for (NodeEntry* known : it->second) {
      if (known->domain.empty() || parsed->domain.empty() ||
          plat::StartsWithNoCase(known->domain, parsed->domain))
        return known;
    }
  }
  try {
    // The copy takes every field; the texts are then moved so the parsed record is left with an
    // empty domain and password, and the new record starts unchained.
    auto entry = std::make_unique<NodeEntry>(*parsed);
    entry->domain = std::move(parsed->domain);
    entry->pktPassword = std::move(parsed->pktPassword);
    parsed->domain.clear();
    parsed->pktPassword.clear();
    entry->next = nullptr;
    NodeEntry* added = lists.known.Append(std::move(entry));
    lists.knownIndex[key].push_back(added);
    // A new record's position is its index in knownAt; since records are only appended, every
    // position vector stays sorted, which the binary searches of KnownListComplete need.
    const auto pos = static_cast<uint32_t>(lists.knownAt.size());
    lists.knownAt.push_back(added);
    lists.knownPosition.emplace(added, pos);
    lists.knownByNet[added->net].push_back(pos);
    lists.knownByZone[added->zone].push_back(pos);
    // Zone goes in the high 16 bits and net in the low: zone 2, net 5047 gives key 0x000213B7.
    lists.knownByZoneNet[(uint32_t{added->zone} << 16) | added->net].push_back(pos);
    return added;
  } catch (const std::bad_alloc&) {
    // The parsed texts are cleared as on success, and null tells the caller that no known node
    // came back.
    parsed->domain.clear();
    parsed->pktPassword.clear();
    return nullptr;
  }
}

NodeEntry* PktPasswordRegisterLocked(NodeLists& lists, NodeEntry* record) {
  if (record->pktPassword.empty()) return record;
  // Copied before the lookup, because adding a new known node moves the password out of `record`.
  std::string password = record->pktPassword;
  NodeEntry* known = KnownNodeFindLocked(lists, record);
  if (!known) return nullptr;
  // Unless the record is itself the known node, the known node gets the password and the record's
  // copy is cleared; a node just added gets the text it already took.
  if (known != record) {
    known->pktPassword = std::move(password);
    record->pktPassword.clear();
  }
  try {
    // A node registered twice is pushed twice, both into the list and into its index bucket.
    lists.passworded.push_back(known);
    lists.passwordIndex[NodeKey(*known)].push_back(known);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return known;
}

}  // namespace

NodeEntry* NodeList::Append(std::unique_ptr<NodeEntry> entry) {
  NodeEntry* raw = entry.get();
  raw->next = nullptr;
  owned_.push_back(std::move(entry));
  if (tail_) tail_->next = raw;
  else head_ = raw;
  tail_ = raw;
  return raw;
}

void NodeList::Clear() {
  owned_.clear();
  head_ = tail_ = nullptr;
}

void NodeLists::Clear() {
  std::lock_guard<std::mutex> g(lock);
  own.Clear();
  uplinks.Clear();
  newAreaNodes.Clear();
  newAreaCreate.Clear();
  passworded.clear();
  passwordIndex.clear();
  knownIndex.clear();
  knownAt.clear();
  knownPosition.clear();
  knownByNet.clear();
  knownByZone.clear();
  knownByZoneNet.clear();
  known.Clear();
  pausedChanged = false;
}

NodeEntry* NodeLists::KnownNodeFind(NodeEntry* parsed) {
  if (!parsed) return nullptr;
  std::lock_guard<std::mutex> g(lock);
  return KnownNodeFindLocked(*this, parsed);
}

NodeEntry* NodeLists::PktPasswordRegister(NodeEntry* record) {
  if (!record) return nullptr;
  std::lock_guard<std::mutex> g(lock);
  return PktPasswordRegisterLocked(*this, record);
}

NodeEntry* NodeLists::KnownNodeRegister(NodeEntry* parsed) {
  if (!parsed) return nullptr;
  std::lock_guard<std::mutex> g(lock);
  // With a password, the password step does the find-or-add itself, so both run under this one
  // lock.
  if (parsed->pktPassword.empty()) return KnownNodeFindLocked(*this, parsed);
  return PktPasswordRegisterLocked(*this, parsed);
}

bool NodeLists::KnownListComplete(NodeEntry* target, const NodeEntry* start) const {
  if (!target || !start) return false;
  const NodeLists& lists = *this;
  std::lock_guard<std::mutex> g(lock);
  const auto at = lists.knownPosition.find(start);
  // Only a start that is a known node has a position; any other start leaves the target untouched.
  if (at == lists.knownPosition.end()) return false;
  const uint32_t from = at->second;
  // The first position at or after `from` in a list of positions, if any.
  auto firstFrom = [from](const std::unordered_map<uint32_t, std::vector<uint32_t>>& index,
                          uint32_t key) -> const uint32_t* {
    const auto it = index.find(key);
    if (it == index.end()) return nullptr;
    const auto p = std::lower_bound(it->second.begin(), it->second.end(), from);
    return p == it->second.end() ? nullptr : &*p;
  };
  // Example: start 2:5047/1 and a target with net and zone 0 get net 5047, then the zone of the
  // first known node at or after the start in net 5047.
  if (target->net == 0) target->net = start->net;
  if (target->zone == 0) {
    target->zone = start->zone;
    if (const uint32_t* p = firstFrom(lists.knownByNet, target->net)) target->zone = lists.knownAt[*p]->zone;
  }
  // A target that already has a domain keeps it; only its zone and net were filled in.
  if (!target->domain.empty()) return true;
  target->domain = start->domain;
  // The walk takes the domain of every entry of the zone up to the first
  // entry of the zone and net (or the end): the last such entry wins.
  const uint32_t* stopAt = firstFrom(lists.knownByZoneNet, (uint32_t{target->zone} << 16) | target->net);
  // With no entry of the zone:net ahead, the walk runs to the last known node; knownAt cannot be
  // empty here because the start was found in it.
  const uint32_t stop = stopAt ? *stopAt : static_cast<uint32_t>(lists.knownAt.size() - 1);
  const auto zone = lists.knownByZone.find(target->zone);
  if (zone != lists.knownByZone.end()) {
    const auto p = std::upper_bound(zone->second.begin(), zone->second.end(), stop);
    // Example: zone positions 3, 7 and 12 with from 5 and stop 10 take the domain of position 7; a
    // position before the start leaves the start's domain.
    if (p != zone->second.begin() && *(p - 1) >= from) target->domain = lists.knownAt[*(p - 1)]->domain;
  }
  return true;
}

const std::string* NodeLists::PktPasswordFind(const FtnAddress& a) const {
  std::lock_guard<std::mutex> g(lock);
  auto it = passwordIndex.find(NodeKey(a));
  if (it == passwordIndex.end()) return nullptr;
  // Domains must be equal here, unlike the prefix match of the known-node lookup.
  for (const NodeEntry* node : it->second) {
    if (node->domain.empty() || a.domain.empty() ||
        plat::SameTextNoCase(node->domain, a.domain))
      return &node->pktPassword;
  }
  return nullptr;
}

int NodeLists::IsOwnAddress(const FtnAddress& a) const {
  for (const NodeEntry* ours = own.Head(); ours; ours = ours->next) {
    // The point is not compared, so 2:5047/14.3 counts as own when 2:5047/14 is an own address.
    if (ours->zone != a.zone || ours->net != a.net || ours->node != a.node) continue;
    if (a.domain.empty() || plat::SameTextNoCase(ours->domain, a.domain)) return 1;
  }
  return 0;
}

NodeEntry* NodeLists::OwnAddressFind(const FtnAddress& a) const {
  for (NodeEntry* ours = own.Head(); ours; ours = ours->next) {
    if (SameAddress(*ours, a)) return ours;
  }
  return nullptr;
}

void NodeLists::NodePause(NodeEntry* node) {
  if (!node) return;
  // Only the mark and the save flag change; PausedListSave writes the list, and only when the flag
  // is set.
  node->paused = 1;
  pausedChanged = true;
}

void NodeLists::NodeUnpause(NodeEntry* node) {
  if (!node) return;
  node->paused = 0;
  pausedChanged = true;
}

}  // namespace tosser::config
