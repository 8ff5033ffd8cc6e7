// The tosser's lists of nodes: its own addresses, the known nodes (every
// node the configuration or the run names, one record per address), the
// passworded nodes, and the address lists of the control file (uplinks for
// new areas, nodes added to new areas, nodes allowed to create areas).
//
// Known nodes and passwords are found through hash indexes on
// zone:net/node.point that keep the lists' first-match rule: of the records
// with the address, the first in list order whose domain fits wins.
#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tosser/ftn/Address.h"

namespace tosser::config {
using tosser::ftn::AddressCompleter;
using tosser::ftn::FtnAddress;
using tosser::ftn::NodeEntry;

// A list of NodeEntry records chained through their `next` field in the
// order they were appended. The list owns its records; they never move.
class NodeList {
 public:
  NodeEntry* Head() const { return head_; }
  NodeEntry* Tail() const { return tail_; }
  size_t Size() const { return owned_.size(); }
  bool Empty() const { return owned_.empty(); }
  NodeEntry* Append(std::unique_ptr<NodeEntry> entry);
  void Clear();

 private:
  std::vector<std::unique_ptr<NodeEntry>> owned_;
  NodeEntry* head_ = nullptr;
  NodeEntry* tail_ = nullptr;
};

struct NodeLists final : AddressCompleter {
  NodeList own;            // ADDRESS; the first is the main address
  NodeList known;          // every node named by the configuration or the run
  NodeList uplinks;        // UPLINK
  NodeList newAreaNodes;   // NEWAREANODES
  NodeList newAreaCreate;  // NEWAREACREATE
  // Passworded nodes in registration order (a node registered twice is
  // listed twice).
  std::vector<NodeEntry*> passworded;

  // Indexes keyed by zone:net/node.point, each holding list order.
  std::unordered_map<uint64_t, std::vector<NodeEntry*>> knownIndex;
  std::unordered_map<uint64_t, std::vector<NodeEntry*>> passwordIndex;
  // Positions in the known-node list, and the positions of each net, zone
  // and zone:net in list order: completing an address from a known node
  // (the links of an ECHO line) looks ahead in the list without walking it.
  std::vector<NodeEntry*> knownAt;
  std::unordered_map<const NodeEntry*, uint32_t> knownPosition;
  std::unordered_map<uint32_t, std::vector<uint32_t>> knownByNet, knownByZone, knownByZoneNet;
  // Guards the known-node and password lists while the run adds to them.
  mutable std::mutex lock;

  // A pause was set or cleared during the run: the paused-node list must
  // be saved (PausedList.h).
  std::atomic<bool> pausedChanged{false};

  void Clear();

  // Finds the known node of a parsed record, or adds one. A known record
  // matches when zone, net, node and point are equal and its domain is
  // absent, or the parsed record has none, or it begins (without regard to
  // case) with the parsed domain. A new record takes over the parsed
  // record's domain and password (the parsed record's texts are cleared).
  // Null for null, and when memory runs out.
  NodeEntry* KnownNodeFind(NodeEntry* parsed);

  // Registers the record's packet password: the known node of the record
  // (found or added) gets it and is appended to the passworded nodes. A
  // record without a password is returned unchanged with nothing
  // registered. Returns the known node, or null when memory runs out.
  NodeEntry* PktPasswordRegister(NodeEntry* record);

  // The known node of a parsed record with its password registered when it
  // carries one: the step every list-building keyword takes for its nodes.
  NodeEntry* KnownNodeRegister(NodeEntry* parsed);

  // FtnAddressComplete from a default list that begins at a known node,
  // with the same result as walking the list from it. False (and nothing
  // done) when the entry is not a known node.
  bool KnownListComplete(NodeEntry* target, const NodeEntry* start) const;
  // The same, for the address parser (FtnAddressParse(..., &nodes)).
  bool Complete(NodeEntry* target, const NodeEntry* start) const override { return KnownListComplete(target, start); }

  // The packet password of a node: the first passworded node with equal
  // zone, net, node and point whose domain is absent, or the query has
  // none, or the two are equal without regard to case. Null when there is
  // none.
  const std::string* PktPasswordFind(const FtnAddress& a) const;

  // Own-address lookups over the own-address list.
  // 1 when zone, net and node (not the point) equal an own address's and,
  // when the address has a domain, that address's domain without regard to
  // case.
  int IsOwnAddress(const FtnAddress& a) const;
  // The own address with equal zone, net, node and point (domains compared
  // without regard to case when both have one); null when none.
  NodeEntry* OwnAddressFind(const FtnAddress& a) const;

  // Set or clear a node's pause and remember that the paused-node list
  // must be saved; nothing for null.
  void NodePause(NodeEntry* node);
  void NodeUnpause(NodeEntry* node);
};

// The index key of an address: zone, net, node and point in 64 bits.
inline uint64_t NodeKey(const FtnAddress& a) {
  return (uint64_t{a.zone} << 48) | (uint64_t{a.net} << 32) | (uint64_t{a.node} << 16) | a.point;
}

}  // namespace tosser::config
