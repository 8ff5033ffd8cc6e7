// The control lines that travel with forwarded echomail: SEEN-BY (which
// nodes have the message), PATH (which systems it passed) and SPTH (the
// same path with full addresses and domains, which catches loops across
// zones and domains). Their parsers, their writers and the SEEN-BY sets
// built for the links of an area.
//
// Line forms (every line ends with CR):
//   "SEEN-BY: 5047/13 14 15 5020/1"    net/node, then the bare node while
//   "\001PATH: 5020/1 5047/14"          the net stays; a new line begins
//                                      with net/node again
//   "\001SPTH: fidonet#2:5047/13 14 :5020/1 #1:2/3 .1"
//      each item names only the pieces that differ from the address before
//      it (domain, #zone, :net, /node, .point); a node that comes first in
//      its item is written without its '/'.
// A SEEN-BY line is ended once it is longer than 65 characters, a PATH line
// once it is longer than 67; an SPTH item that would take its line beyond
// 78 starts a new line.
//
// Worker thread only (the SEEN-BY sets read the configuration).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tosser/ftn/Address.h"

namespace tosser::ftn {

struct NetNodePair {
  uint16_t net = 0, node = 0;
  bool operator==(const NetNodePair&) const = default;
};
using NetNodeList = std::vector<NetNodePair>;

// Most pairs a parsed SEEN-BY list, a parsed PATH list and a SEEN-BY set
// built for one link may hold.
inline constexpr size_t kMaxSeenByPairs = 12479;
inline constexpr size_t kMaxPathPairs = 12480;
inline constexpr size_t kMaxLinkSeenByPairs = 8189;
// Most addresses an SPTH list may hold.
inline constexpr size_t kMaxSpthAddresses = 12480;

// One address of an SPTH list; the domain holds at most 8 characters.
struct SpthAddress {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
  std::string domain;
  bool operator==(const SpthAddress&) const = default;
};
using SpthList = std::vector<SpthAddress>;

// The pairs of a SEEN-BY block (lines beginning "SEEN-BY", CRs between
// them; the text ends at its first NUL or the end of the view), sorted.
// Words are "net/node" or a bare node of the current net (a bare first word
// sets the net too: "SEEN-BY: 5" gives 5/5); words that are no number, pairs
// of net 0 and numbers above 65535 are passed over. Nothing when there are
// more than kMaxSeenByPairs pairs.
std::optional<NetNodeList> SeenByParse(std::string_view text);
// The same for a PATH block (lines beginning "\001PATH"), in the order
// written; nothing beyond kMaxPathPairs.
std::optional<NetNodeList> PathParse(std::string_view text);
// The addresses of an SPTH block (lines beginning "\001SPTH", ':' optional).
// Parts an item does not name come from the address before it; an address
// is taken only once domain, zone, net and node are known. Nothing beyond
// kMaxSpthAddresses.
std::optional<SpthList> SpthParse(std::string_view text);

// Ascending by net, by node within a net; each pair once.
void SeenBySort(NetNodeList& list);

// Cuts the list to its first `position` pairs and appends the area's links
// (`links`, as the echo area lists them) that have no point: with `tiny` all of them, else those that are not the
// source and lie in the source's zone (none without a source). The new
// count, or 0 when the set would hold more than kMaxLinkSeenByPairs.
size_t SeenByLinksAdd(NetNodeList& list, size_t position, const std::vector<NodeEntry*>& links, const FtnAddress* source,
                      bool tiny);
// The tiny SEEN-BY set: the area's links without a point and the own address
// that AkaChoose gives towards the source (or towards the first link when
// there is no source), sorted. Nothing when there is no own address.
std::optional<NetNodeList> SeenByTinyMake(const std::vector<NodeEntry*>& links, const FtnAddress* source,
                                          NodeEntry* ownList);

// Appends a CR (ending the body's last line) and the SEEN-BY lines of the
// list; the number of characters appended.
size_t SeenByWrite(const NetNodeList& list, std::string& out);
// Appends the PATH lines: the incoming pairs (none when null) and then the
// own address's net/node. The number of characters appended.
size_t PathWrite(const NetNodeList* path, const FtnAddress& own, std::string& out);
// Appends the SPTH lines for one link: the incoming SPTH addresses; the
// PATH pairs when there was no incoming SPTH list or ADDPATHTOSPTH is set
// (those already in the SPTH list left out with STRIPPATHFROMSPTH), in the
// last zone and domain named (else the own address's); and the own address
// used towards the link. The number of characters appended.
struct SpthOptions {
  bool addPathToSpth = false;      // ADDPATHTOSPTH
  bool stripPathFromSpth = false;  // STRIPPATHFROMSPTH
};
size_t SpthWrite(const NetNodeList* path, const SpthList* spth, const FtnAddress& own, std::string& out,
                 SpthOptions options = {});

// True when the SPTH list holds one of this system's own addresses (zone,
// net, node and point equal, domain equal without regard to case): the
// message has been here before.
bool SpthHasOwnAddress(const SpthList& spth, const NodeEntry* ownList);

}  // namespace tosser::ftn
