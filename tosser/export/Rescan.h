// Rescan: the existing messages of one echo area sent again to one node
// (a node newly linked to the area asking for its recent traffic), each
// marked with a RESCANNED kludge and given the area's SEEN-BY lines.
//
// Worker thread only.
#pragma once
#include <string_view>

#include "msgbase/MsgHeader.h"
#include "tosser/config/Config.h"
#include "tosser/ftn/Address.h"
#include "tosser/ftn/PacketWriter.h"
#include "tosser/config/RunContext.h"

namespace tosser::outbound {
class OutboundPackets;
}  // namespace tosser::outbound

namespace tosser::exporting {
using msgbase::MsgHeader;
using tosser::ftn::NodeEntry;
using tosser::ftn::PacketOutput;
using tosser::config::EchoArea;

// Sends the area's messages from number (messages - count) on to the node
// (all of them with a count of 0 or one at least the number of messages).
// Nothing for an absent area.
void AreaRescan(const run::RunContext& ctx, outbound::OutboundPackets& packets, EchoArea* area, const NodeEntry& node,
                int count);

// Writes the area's echomail from message number `first` (1 for 0) to the
// end into the node's packet. The number of messages written, or -1 when a
// header could not be read.
int RescanWalk(const run::RunContext& ctx, outbound::OutboundPackets& packets, EchoArea& area, int dataFd, int textFd,
               const NodeEntry& node, uint32_t first);

// The node's packet: the one the run already has open, else a new one
// (*openedHere set), which the caller closes when it is done.
PacketOutput* RescanPacketOpen(const run::RunContext& ctx, outbound::OutboundPackets& packets, const NodeEntry& node,
                               bool* openedHere);

// One packed message: the header (date as the exports write it), the AREA
// line, the RESCANNED kludge naming the node, the extra kludge text, the
// text and the SEEN-BY lines. 1 written, -1 the write failed.
[[nodiscard]] int RescanMessageWrite(const run::RunContext& ctx, PacketOutput& packet, MsgHeader header,
                                     std::string_view extra, std::string_view text, std::string_view tag,
                                     const NodeEntry& node, std::string_view seenBy);

}  // namespace tosser::exporting
