// Echomail export: new local messages of the echo areas go out to every
// linked node's packet. What went out is marked (status kMsgStatusScanned),
// and so are the newest two records the walk passed, so the next run starts
// behind them; the records between (mail the toss stored) are not written.
//
// Worker thread only.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "msgbase/MsgHeader.h"
#include "tosser/config/Config.h"
#include "tosser/ftn/PacketWriter.h"
#include "tosser/config/RunContext.h"
#include "tosser/mailstore/DupeRing.h"

namespace tosser::outbound {
class OutboundPackets;
}  // namespace tosser::outbound

namespace tosser::exporting {
using msgbase::MsgHeader;
using tosser::config::EchoArea;
using tosser::ftn::NodeEntry;
using tosser::ftn::PacketOutput;

// Exports every echo area that has a message base and links (only the
// toss-log areas when the toss log named some) into the run's node
// packets, then closes them and writes the report. The keys of the messages sent go into the
// run's `dupes`.
void EchomailScan(const run::RunContext& ctx, outbound::OutboundPackets& packets, mailstore::DupeRings& dupes);

// Exports one area from record `firstIndex` on (the last marked record;
// the walk starts one before it). The caller opened the two files.
void EchomailAreaExport(const run::RunContext& ctx, outbound::OutboundPackets& packets, mailstore::DupeRings& dupes,
                        EchoArea& area, uint32_t firstIndex, int dataFd, int textFd);

// The node's packet for echomail, positioned before its end bytes; kept
// open among the run's packets. Null when it cannot be opened.
PacketOutput* EchoPacketOpen(const run::RunContext& ctx, outbound::OutboundPackets& packets, const NodeEntry& node);

// Writes one packed message: the header (its date as the exports write it),
// with a tag the AREA line and the SPTH line, then the text with the
// SEEN-BY lines and, when `pathLine` is not empty, the PATH line. 1
// written; 0 refused (PVTECHOASNET and a private message addressed to its
// own origin); -1 the write failed (the packet is as it was).
[[nodiscard]] int EchoMessageWrite(const run::RunContext& ctx, PacketOutput& packet, MsgHeader header,
                                   std::string_view spth, std::string_view text, std::string_view tag,
                                   std::string_view seenBy = {}, std::string_view pathLine = {});

// "Exported %u msg%s from area #%u \"%s\"" for every area that exported
// something, and the total.
void ExportReport(const run::RunContext& ctx);

}  // namespace tosser::exporting
