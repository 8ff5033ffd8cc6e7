// Area control: requests of linked nodes to the area manager (netmail to a
// TONAME ... AREACNTL name), and the creation of new echo areas (also for
// echomail of an area this system does not carry yet, when the
// configuration allows the sending node).
//
// A request adds and removes the sender's links ("+TAG", "-TAG", wildcards
// '*' and '?'), pauses and resumes its mail, asks for lists and help,
// rescans areas, lets an uplink create new areas, and forwards requests for
// areas this system does not carry to an uplink whose area list has them
// (remembered in "Area.Control.Queue" until the uplink creates the area).
// Nothing in a request acts before its sender has given its area-control
// password as the first word of the subject; the password is blanked from
// the subject before the request is stored.
//
// Worker thread only.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/MsgHeader.h"
#include "tosser/config/Config.h"
#include "tosser/ftn/Address.h"
#include "tosser/areactl/AreaControlRun.h"
#include "tosser/config/RunContext.h"

namespace tosser::outbound {
class OutboundPackets;
}  // namespace tosser::outbound

namespace tosser::areactl {
using tosser::ftn::FtnAddress;
using tosser::ftn::NodeEntry;
using tosser::config::EchoArea;
using tosser::config::ForwardListEntry;
using msgbase::MsgHeader;

// Longest area tag a request or inbound echomail may bring in.
inline constexpr size_t kMaxTagLength = 64;

// A tag fit for the area file, a reply and the queue: 1 to kMaxTagLength
// printable ASCII characters without blank, ';' or ','; '*' and '?' only
// when wildcards are allowed (a pattern of a request line).
bool TagIsValid(std::string_view tag, bool allowWildcards);

// Handles one netmail request to the area manager; `securePacket` tells
// whether it came in a packet whose password matched (new areas are made
// only then). The password word of the subject is blanked in `header`.
// A request whose changes cannot be saved stays in effect for the run and
// is kept for the next run ("Area.Control.Redo"), which does it again;
// the later requests of its node (its sender, or a node its "%FROM" names)
// are then kept behind it, in their order, and done by the next run only.
// 0 done, -1 access refused, -2 out of memory, -3 its changes could be
// neither saved nor kept: only the message that brought it can bring it
// again (its packet kept for the next run).
int AreaControlRequest(const run::RunContext& ctx, outbound::OutboundPackets& packets, MsgHeader& header,
                       std::string_view text, bool securePacket);

// Does again, once a run, the requests an earlier run kept because their
// changes could not be saved (a full disk, a failed flush or rename),
// before any request of this run; they are kept until their changes are on
// disk. A paused list a stopped run left half swapped is tidied first.
void KeptRequestsRedo(const run::RunContext& ctx, outbound::OutboundPackets& packets);

// Creates the echo area `tag` (a pass-through area) linked to the
// requesting node first, then to the further requesters, then to every
// NEWAREANODES node, and marks the area file for rewriting. 0, or 1 when it
// was not created (an unfit tag, an area of that tag exists, no memory).
int AreaCreate(const run::RunContext& ctx, const std::string& tag, const NodeEntry* node,
               const std::vector<NodeEntry>& requesters = {});

// 1 when the first word of the subject (at most 30 characters) is the
// node's area-control password, without regard to case; else the node is
// answered with AreaControlDenied and 0 returned.
int AreaControlAccess(const run::RunContext& ctx, outbound::OutboundPackets& packets, const MsgHeader& header,
                      const NodeEntry& node);
// Logs the refusal and sends the node an "Invalid Node Number" reply. 0, or
// -1 when the reply file cannot be written.
int AreaControlDenied(const run::RunContext& ctx, outbound::OutboundPackets& packets, const NodeEntry& node,
                      const MsgHeader& header);

// Every letter of the lock occurs in the key (case counts); an empty lock
// always matches.
bool LockKeyMatch(std::string_view key, std::string_view lock);
// The node may link the area: its level is not below the area's (compared
// unsigned) and its key matches the area's lock.
bool AreaAccessAllowed(const NodeEntry& node, const EchoArea& area);
// The node is linked to the area (same address; a missing domain matches any).
bool AreaLinked(const EchoArea& area, const FtnAddress& node);

bool UplinkListHas(const run::RunContext& ctx, const FtnAddress& node);
bool NewAreaCreatorHas(const run::RunContext& ctx, const FtnAddress& node);

// The first FORWARDLIST entry with a lock the node's key matches whose area
// list names the tag (first word of a line, without regard to case). A list
// that is there and cannot be read whole ends the search with nothing and
// *unreadable (when given) set: its tags are not known.
const ForwardListEntry* ForwardListFind(const run::RunContext& ctx, const std::string& tag, const NodeEntry& node,
                                        bool* unreadable = nullptr);

// Writes what area control changed so far: the area file rewritten when a
// link changed or an area was made, the paused list saved when it changed.
// Each request does it before it counts as done; the end of the run writes
// what is left (areas the toss made for echomail). 0, or the rewrite's
// result (-1 a file could not be opened or written, -2 a rename failed;
// the changes then stay marked for the next save).
int AreaChangesSave(const run::RunContext& ctx);

// Areas this run changed or created, for the rewrite of the area file
// (kept in the run's AreaControlRun, `ctx.areaControl`).
bool AreaChanged(const run::RunContext& ctx, const EchoArea* area);
// Marks the area's line for rewriting (links changed), and the area file
// as changed.
void AreaMarkChanged(const run::RunContext& ctx, EchoArea* area);
void AreaChangedClear(const run::RunContext& ctx, const EchoArea* area);
const std::vector<EchoArea*>& AreasCreated(const run::RunContext& ctx);

}  // namespace tosser::areactl
