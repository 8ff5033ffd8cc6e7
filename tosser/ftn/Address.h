// FidoNet addresses: zone:net/node.point@domain, their text forms, the
// parser that completes partial addresses from a list of defaults, and the
// choice of this system's own address towards a destination.
//
// Everything here is re-entrant: the start-up threads parse at once.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FtnText.h"

namespace tosser::ftn {

// One address. An empty domain means none.
struct FtnAddress {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
  std::string domain;
};

// Packet header variants of NodeEntry::packetOptions (ADDRCONTROL); none of
// the first four set means the type 2.2 header.
enum PacketOptionBits : uint32_t {
  kPktType2 = 0x01,
  kPktType2Plus = 0x02,
  kPktType2Qm = 0x04,
  kPktType2PlusQm = 0x08,
  kPktType3 = 0x10,
};

// The tosser's record of one node: an own address, a known node or an entry
// of one of the control file's address lists. Records of the lists are
// chained through `next` in file order.
struct NodeEntry : FtnAddress {
  int32_t acLevel = 0;        // ADDRCONTROL security level
  std::string key;            // ADDRCONTROL key, at most 19 characters
  uint32_t packetOptions = 0; // PacketOptionBits in the low byte
  uint8_t atPath = 0;         // bit 0: PATH lines go to this node (@PATH)
  std::string pktPassword;    // packet password; empty: none
  std::string acPassword;     // area-control password; empty: none
  int32_t paused = 0;         // 1 while the node is paused
  NodeEntry* next = nullptr;
};

// Longest domain that may become part of a file name.
inline constexpr size_t kMaxDomainLength = 8;

inline plat::Ftn4D Ftn4DOf(const FtnAddress& a) { return {a.zone, a.net, a.node, a.point}; }

// The same address (plat::FtnAddressSame), the domains cut to
// `domainWidth` characters before they are compared.
inline bool SameAddress(const FtnAddress& a, const FtnAddress& b, size_t domainWidth = std::string::npos) {
  return plat::FtnAddressSame(Ftn4DOf(a), std::string_view(a.domain).substr(0, domainWidth), Ftn4DOf(b),
                              std::string_view(b.domain).substr(0, domainWidth));
}

// The same address to the letter: zone, net, node, point and the domain as
// written (SameAddress takes a missing domain for any and ignores case).
inline bool SameAddressExactly(const FtnAddress& a, const FtnAddress& b) {
  return a.zone == b.zone && a.net == b.net && a.node == b.node && a.point == b.point && a.domain == b.domain;
}

// The records of a chain (through `next`, from `head`) as a range.
struct NodeChain {
  const NodeEntry* head;
  struct Iterator {
    const NodeEntry* at;
    const NodeEntry* operator*() const { return at; }
    Iterator& operator++() {
      at = at->next;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at != other.at; }
  };
  Iterator begin() const { return {head}; }
  Iterator end() const { return {nullptr}; }
};

// For a caller that keeps an answer with the addresses it came from:
// whether `kept` holds exactly the addresses of `records` (a range of node
// record pointers), in order, and those addresses taken into `kept`.
bool SameAddresses(const std::vector<FtnAddress>& kept, const auto& records) {
  size_t i = 0;
  for (const NodeEntry* r : records)
    if (i == kept.size() || !SameAddressExactly(kept[i++], *r)) return false;
  return i == kept.size();
}
void AddressesKeep(std::vector<FtnAddress>& kept, const auto& records) {
  kept.clear();
  for (const NodeEntry* r : records) kept.push_back(*r);
}

// Parses one address at *cursor and, on success, moves the cursor past it
// (to the blank behind it, or past ")" of a password). Accepted forms:
// "2:5047/13.1@fidonet", "fidonet#2:5047/13.1", "2:5047/13@fidonet.org"
// (a ".OR..."/".FT..." suffix of the domain is cut off), a leading "*",
// "2:5047/13(secret)" (the packet password). Partial forms ("5047/13", "13",
// "13.1") are completed from the default list. The target's domain and
// packet password are cleared first; its other fields are set only as far
// as the address goes. Without a default list the text must carry zone,
// net and domain itself. Texts beginning with "mid__" are no address.
// A domain must be letters, digits, '_' and '-' of at most 8 characters,
// since it becomes part of file names; another is refused with a log line.
// Numbers above 65535 are refused. Returns 0, or -1.
// A faster completion a caller may know for its own lists: Complete is true
// when it completed the target (with the result of the walk), false to walk.
class AddressCompleter {
 public:
  virtual bool Complete(NodeEntry* target, const NodeEntry* defaultList) const = 0;

 protected:
  ~AddressCompleter() = default;
};

int FtnAddressParse(const char** cursor, NodeEntry* target, const NodeEntry* defaultList,
                    const AddressCompleter* fast = nullptr);

// The same for an address a sysop wrote (the control file): each of zone,
// net, node and point must be all digits and written once, so that a slip
// never reads as another node. FtnAddressParse takes a number's leading
// digits ("1x6" -> node 1, "13.1.2" -> 1.2), as the mail of other systems
// has always been read; here those give -1, as do "50a47/13" and "x.1".
int FtnAddressParseWhole(const char** cursor, NodeEntry* target, const NodeEntry* defaultList,
                         const AddressCompleter* fast = nullptr);

// Fills a net, zone or domain that is 0 or missing from the default list:
// its first entry D gives net and zone, then the first entry (from D on)
// with the address's net gives the zone; a missing domain is D's, then the
// domain of every entry in the address's zone up to the first one with the
// address's zone and net.
void FtnAddressComplete(NodeEntry* target, const NodeEntry* defaultList, const AddressCompleter* fast = nullptr);

// True for a domain fit for file names (see FtnAddressParse); "" is fit.
bool DomainIsValid(const std::string& domain);

// "2:5047/13.0@fidonet" (an empty domain leaves nothing after '@').
std::string FtnAddressText(const FtnAddress& a);
// "2:5047/13.0" (no domain).
inline std::string Ftn4DText(const FtnAddress& a) { return plat::FtnAddress4D(a.zone, a.net, a.node, a.point); }
// "fidonet#2:5047/13.0" (area-control and SPTH texts).
std::string FtnAddressDomainText(const FtnAddress& a);
// "2.5047.13.0.fidonet": the file-name form, domain lower-cased; an absent
// domain leaves the name ending in '.'.
std::string FtnAddressFileName(const FtnAddress& a);

// Cuts a file name at the first of two adjacent dots that follow its fifth
// dot (dots counted over the whole path); unchanged without such a pair.
std::string OutboundNameCut(const std::string& name);

// This system's address to use towards a destination, from the given own
// list: the first in the destination's domain and zone:net, else the first
// in its domain and zone, else the first in its domain, else the list's
// first. Null only for an empty list.
NodeEntry* AkaChoose(const FtnAddress* destination, NodeEntry* ownList);

}  // namespace tosser::ftn
