// Netmail export: new local netmail of the NETAREA area goes into the
// packet of its destination, with the file request, update request and
// file attach lists the mailer acts on and a temporary crash route for
// crash mail.
//
// Worker thread only.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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
using tosser::ftn::FtnAddress;
using tosser::ftn::PacketOutput;
using tosser::config::RouteEntry;

// Exports the netmail area from where the last run stopped; crash routes
// added meanwhile go in front of the configured routes for this run's
// routing. The run's node packets are closed first.
void NetmailExport(const run::RunContext& ctx, outbound::OutboundPackets& packets);

// What the netmail export keeps for the whole run: the masks of the
// temporary crash routes it added, so a second export adds none twice.
struct NetmailExportState {
  std::set<std::string> crashRouteMasks;
};

// What one netmail export holds until its end: the packets it opened, by
// path, and the crash routes it added (their masks are the run's,
// NetmailExportState).
struct NetmailExportRun {
  std::map<std::string, std::unique_ptr<PacketOutput>> packets;
  std::vector<std::unique_ptr<RouteEntry>> crashRoutes;
};

// Exports from record `firstIndex` on (the walk starts one before it). The
// number of messages exported. A message whose packet, file lists or
// packed message cannot be written stays unmarked and the walk stops there,
// so the next run begins with it.
uint32_t NetmailAreaExport(const run::RunContext& ctx, NetmailExportRun& exp, uint32_t firstIndex, int dataFd,
                           int textFd);

// The destination's netmail packet ("T." when requested or with
// NOROUTENET, else "P."), positioned before its end bytes; kept open until
// the end of the export (`exp`). A point's packet is named
// for its boss (and its header leaves the point 0) unless NOROUTEPOINTS is
// set or the boss is this system. Null when it cannot be opened.
PacketOutput* NetmailPacketOpen(const run::RunContext& ctx, NetmailExportRun& exp, const FtnAddress& destination,
                                bool tRequest);

// Writes one packed message: the header (date as the exports write it),
// with POINTKLUDGE the TOPT and FMPT kludges, with MAKEINTLKLUDGE the INTL
// kludge, then the text. 1 written, -1 the write failed.
[[nodiscard]] int NetmailMessageWrite(const run::RunContext& ctx, PacketOutput& packet, MsgHeader header,
                                      std::string_view text);

// The file request (R file), update request (R file) or file attach (flow
// file) of the message: the branch's attribute bit is cleared in `header`
// and an attach or update request rewrites its subject to the base names.
// Attached files must lie in a file area's download folder or an echo
// area's file folder; other words are refused with a log line. A line
// already in the file is not written twice. 0, or -1 when the list or flow
// file cannot be opened or written.
int NetmailFileLists(const run::RunContext& ctx, MsgHeader& header, const FtnAddress& destination);

// Adds a temporary crash route ("<dest>" mask, flavour C, the destination as
// its target, the ARCHIVE command) for this run; one per destination. It
// joins the configured routes at the end of the export.
int CrashRouteAdd(const run::RunContext& ctx, NetmailExportRun& exp, const MsgHeader& header,
                  const FtnAddress& destination);

}  // namespace tosser::exporting
