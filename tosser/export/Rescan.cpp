/*
 * Sends one echo area's stored messages again to one node: AreaRescan opens the area's base files
 * and picks the first record, RescanWalk walks the records from there into the node's echomail
 * packet, and RescanMessageWrite packs each one with the RESCANNED kludge and the area's SEEN-BY
 * lines. RescanPacketOpen reuses a packet the run already holds open for the node, and RescanWalk
 * closes the packet only when it opened it, so the run's other packets stay as they were.
 */
#include "tosser/export/Rescan.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>

#include "tosser/config/AreaLists.h"
#include "tosser/config/NodeLists.h"
#include "tosser/export/MessageBaseScan.h"
#include "tosser/ftn/ForwardLines.h"
#include "tosser/ftn/HeaderAddress.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/base/Log.h"
#include "tosser/base/Status.h"

namespace tosser::exporting {
using namespace msgbase;
using namespace tosser::config;
using namespace tosser::ftn;
using namespace tosser::run;
using namespace tosser::outbound;

namespace {

// Passed to every header and text read of the walk.
constexpr int kAttempts = 50;
constexpr uint32_t kPauseMs = 100;

}  // namespace

PacketOutput* RescanPacketOpen(const RunContext& ctx, OutboundPackets& packets, const NodeEntry& node,
                               bool* openedHere) {
  NodeEntry parsed;
  // Only the address part is copied, so the lookup works on the address alone; a node not among
  // the known nodes gets no packet and the rescan writes nothing.
  static_cast<FtnAddress&>(parsed) = node;
  NodeEntry* known = ctx.nodes.KnownNodeFind(&parsed);
  if (!known) return nullptr;
  *openedHere = !packets.NodePacketIsOpen(*known);
  return packets.NodePacketOpen(ctx, *known, nullptr, kPacketEchomail);
}

int RescanMessageWrite(const RunContext& ctx, PacketOutput& packet, MsgHeader header, std::string_view extra,
                       std::string_view text, std::string_view tag, const NodeEntry& node, std::string_view seenBy) {
  char kludge[64];
  // The kludge goes before the extra kludge text and the message text.
  std::snprintf(kludge, sizeof kludge, "\001RESCANNED %u:%u/%u.%u\r", node.zone, node.net, node.node, node.point);
  std::string body = kludge;
  body.append(extra);
  body.append(text);
  ExportDateFix(header);
  PackedMessageLines lines;
  lines.seenBy = seenBy;
  return SentMessageWrite(ctx, packet, header, body, tag, lines) == 1 ? 1 : -1;
}

int RescanWalk(const RunContext& ctx, OutboundPackets& packets, EchoArea& area, int dataFd, int textFd,
               const NodeEntry& node, uint32_t first) {
  bool openedHere = false;
  PacketOutput* packet = RescanPacketOpen(ctx, packets, node, &openedHere);
  if (!packet) return 0;
  LogWrite("Rescan: Echo area '%s' requested. Starting at Msg #%d", area.tag.c_str(),
           static_cast<int>(first == 0 ? 1 : first));
  struct stat st;
  // A failed fstat gives 0 records, so the loop writes nothing and the count stays 0.
  const uint32_t records =
      ::fstat(dataFd, &st) == 0 ? static_cast<uint32_t>(MsgRecordCount(static_cast<uint64_t>(st.st_size))) : 0;

  std::string seenBy;
  // Built once from the area's links and this system's own first address, then used for every
  // message of the walk.
  if (const std::optional<NetNodeList> set = SeenByTinyMake(area.links, nullptr, ctx.nodes.own.Head()))
    SeenByWrite(*set, seenBy);

  int count = 0;
  // `first` is 1-based and the index is 0-based, so first 90 starts at index 89; both 0 and 1
  // start at index 0.
  for (uint32_t index = first > 0 ? first - 1 : 0; index < records; ++index) {
    MsgHeader h;
    if (!HeaderRead(dataFd, index, h, kAttempts, kPauseMs)) {
      count = -1;
      break;
    }
    if (!(h.status & kMsgStatusEchomail) || (h.status & kMsgStatusDeleted)) continue;
    std::string text;
    const TextRead read = MessageTextRead(textFd, h, ctx.cfg.maxMsgSize, kAttempts, kPauseMs, text);
    // A text that cannot be read ends the walk but keeps the count so far; an unusable text only
    // skips its message.
    if (read == TextRead::ReadFailed) break;
    if (read == TextRead::Unusable) continue;
    ++count;
    // Each message is addressed to the rescanning node before it is written.
    ftn::HeaderDest(h, node);
    StatusShow(kStatusScanning, "%s #%u (#%u)", area.tag.c_str(), index + 1, static_cast<unsigned>(area.areaNumber));
    if (RescanMessageWrite(ctx, *packet, h, {}, text, area.tag, node, seenBy) != 1) break;
  }
  if (openedHere) {
    // The node is looked up again, the same way as when the packet was opened, to close that
    // packet.
    NodeEntry parsed;
    static_cast<FtnAddress&>(parsed) = node;
    packets.NodePacketClose(ctx.nodes.KnownNodeFind(&parsed));
  }
  return count;
}

void AreaRescan(const RunContext& ctx, OutboundPackets& packets, EchoArea* area, const NodeEntry& node, int count) {
  if (!area) return;
  const MsgAreaRecord* msgArea = ctx.cfg.areaLists.MsgAreaByNumber(area->areaNumber);
  if (!msgArea) {
    LogWrite("Rescan: Echo area '%s' requested, but area was not found", area->tag.c_str());
    return;
  }
  const std::string base = MessageBasePath(ctx.cfg, *msgArea);
  // A missing or empty .Data file ends here before any file is opened.
  if (FileSizeOf(base + ".Data") <= 0) {
    LogWrite("Rescan: Echo area '%s' requested, but no msgs found", area->tag.c_str());
    return;
  }
  BaseFiles files;
  if (const int rc = files.Open(base, false); rc != 0) {
    LogWrite(rc == 1 ? "Rescan: Echo area '%s' requested. Error opening data file"
                     : "Rescan: Echo area '%s' requested. Error opening text file",
             area->tag.c_str());
    return;
  }
  const long long records = files.Records();
  uint32_t first = 1;
  // With 100 records and a count of 10, first is 90, so the walk sends records 90 to 100; a count
  // of 0, or one of 100 or more, leaves first at 1 and sends the whole area.
  if (count > 0 && records > 0 && count < records) first = static_cast<uint32_t>(records - count);
  const int written = RescanWalk(ctx, packets, *area, files.data.get(), files.text.get(), node, first);
  // A walk that wrote nothing, or failed on a header read (-1), logs no line here.
  if (written > 0)
    LogWrite("Rescanned %u msg%s from area #%u \"%s\" for %s", static_cast<unsigned>(written),
             written == 1 ? "" : "s", static_cast<unsigned>(area->areaNumber), area->tag.c_str(),
             FtnAddressDomainText(node).c_str());
}

}  // namespace tosser::exporting
