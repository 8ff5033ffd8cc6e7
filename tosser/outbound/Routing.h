// Routing and bundling of outbound packets.
//
// The toss and the exports leave one packet per node in the outbound
// directory ("P.<zone>.<net>.<node>.<point>.<domain>", or "T." for netmail
// that is never bundled). A routing pass takes the ROUTE lines in file
// order; every packet whose name fits a route's mask is either packed with
// the route's archive command into a bundle of the route's target
// ("A.<suffix>", or "A00.<suffix>", "A01.<suffix>" ... with
// NEWARCHIVESTYLE) or attached as it is to the target's flow file
// ("<flavour>.<suffix>", one "^<path>" line per packet). The flavour letter
// (C, H, D, N, M) tells the mailer how urgently to send.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tosser/ftn/Address.h"
#include "tosser/config/Config.h"
#include "tosser/config/RunContext.h"
#include "tosser/outbound/Bundle.h"

namespace tosser::outbound {
using tosser::ftn::FtnAddress;
using tosser::ftn::NodeEntry;
using tosser::config::RouteEntry;
using tosser::config::TosserConfig;

class OutboundPackets;

// What the routing of the outbound counted in this run.
struct RoutingTotals {
  uint32_t hostRouted = 0, pointRouted = 0, straight = 0;  // of the last pass
  std::map<const NodeEntry*, uint32_t> viaCounts;          // the run's bundles per via node
  BundleRun bundling;      // member names handed out, failed calls of the bundling
};

// One routing pass over the outbound directory: the P packets, then the T
// packets, each route in file order. Nothing without ROUTE lines. The run's
// open node packets are closed first, so no packet is moved while it is
// written. Returns 0.
int OutboundRoute(const run::RunContext& ctx, OutboundPackets& packets);

// 1 when the dotted address text ("2.250.5.0.fidonet") fits the mask
// ("2.250.*.*.FIDONET"): characters compare without regard to case and a
// '*' takes the rest of its dot-separated component. Else 0.
int RouteMaskMatch(std::string_view mask, std::string_view addressText);

// "2.250.5.0.fidonet", with "Fidonet" for an address without domain: the
// text routes are matched against.
std::string RouteAddressText(const FtnAddress& a);

// The via node of the first route whose mask fits the address; null when
// none fits or that route has no via node.
NodeEntry* RouteVia(const TosserConfig& cfg, const FtnAddress& a);
// The packet options of that via node, or 0.
uint32_t RouteOptions(const TosserConfig& cfg, const FtnAddress& a);

// The target suffix of a packet for a route (".2.250.0.0.fidonet" for a
// HOSTROUTE of "P.2.250.5.0.fidonet"); nothing for a bad packet name (no
// zone, net or domain, a number beyond 16 bits, a domain unfit for file
// names).
std::optional<std::string> RouteTargetSuffix(const RouteEntry& route, std::string_view packetName);

// The bundle path for a target suffix: OUTBOUND\A<suffix> without
// NEWARCHIVESTYLE. With it, A00<suffix>, A01<suffix> ...: for a target the
// mailer has marked busy the first that does not exist, else the first that
// does not exist or that nobody else holds (an existing bundle grows unless
// the mailer has it).
std::string BundleName(const run::RunContext& ctx, std::string_view suffix);

// Whether a line of the flow file stands for the same file as `line`: each
// line, blanks and CR LF stripped and without its leading flow character
// ('^', '#', '~', '-', '!' or '@'), compared whole without regard to case.
// `fd` is the open flow file; it is read from its start. An empty line is
// never looked for (0).
int FlowFileHasLine(int fd, std::string_view line);

// The name a flow file gives a file: its absolute path as it is on disk
// (each component in the case found there, whatever case the configuration
// used), so that a mailer on a case-sensitive file system opens it. A file
// that is not there gets its path made absolute as written.
std::string FlowFileName(std::string_view path);

// The numbers of the members a bundle holds under the names the router
// gives ("1a2b3c4d.PKT"): those of its "<bundle>.names" file, and every
// such name anywhere in the bundle's bytes (zip, arj and lha keep a
// member's name as it is). False when either cannot be read.
bool BundleMemberNumbers(const std::string& bundle, std::unordered_set<uint32_t>& taken);

// The bundles routed through a via node in this run (the run's routing
// counts: TosserRun::routing).
uint32_t RoutedThrough(const run::RunContext& ctx, const NodeEntry* via);

}  // namespace tosser::outbound
