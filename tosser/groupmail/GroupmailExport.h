// The groupmail export and the update requests.
//
// New local messages of a group's message area go to the group's uplink in
// the uplink's ordinary outbound packet, or, at the top of the group, into a
// packet of that group alone in GROUPOUT, which the ARCHIVE command then
// packs into the group bundle "<tag>.<extension>" for the other nodes to
// fetch; the packet is deleted once the archiver has taken it (a packet the
// archiver did not take is kept as *.BKT). Every header record the export
// has looked at gets status 0x400; the record is re-read under its lock
// before it is rewritten, so a change the BBS made meanwhile is kept.
//
// Update requests (letter M) ask each uplink, through its request file, for
// the group's bundles newer than the group date file in GROUPIN.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "msgbase/MsgHeader.h"
#include "tosser/config/Config.h"
#include "tosser/ftn/PacketWriter.h"
#include "tosser/config/RunContext.h"

namespace tosser::outbound {
class OutboundPackets;
}  // namespace tosser::outbound

namespace tosser::groupmail {

// The export phase: every group with a message area (moderated groups only
// with the letters P and F). A group with an uplink writes into the
// uplink's packet among the run's.
void GroupmailExport(const run::RunContext& ctx, outbound::OutboundPackets& packets);

// Exports the new messages of one group's area from the header record
// `first` on (0: from the start); the files are the area's ".Data" and
// ".Text", open for reading and writing.
void GroupAreaExport(const run::RunContext& ctx, outbound::OutboundPackets& packets, const config::GroupArea& group,
                     uint32_t first, int dataFd, int textFd);

// The extension of a group bundle made at this local time: lower-case
// base 36 of (day of month - 1) * 14400 + hour * 60 + minute, raised by one
// while it is an ordinary extension. 00:12 on the 1st: "c" is ordinary, so
// "d"; 12:16 on the 3rd: "msg" gives way to "msh".
std::string GroupBundleExtension(const std::tm& local);

// Appends one message to a group packet: the packed header, "AREA:<tag>\r"
// when a tag is given, the text, its NUL and the end bytes. 1, or -1 when
// the write failed (the packet is then as it was).
[[nodiscard]] int GroupMessageWrite(ftn::PacketOutput& out, msgbase::MsgHeader& header, std::string_view text,
                                    std::string_view tag);

// "Exported %u msg%s from area #%u ..." per group, then the total.
void GroupExportReport(const run::RunContext& ctx);

// Letter M: one update request line per group with an uplink.
void UpdateRequestsMake(const run::RunContext& ctx);

}  // namespace tosser::groupmail
