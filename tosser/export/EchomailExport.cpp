/*
 * Sends each area's new local echomail to the linked nodes' packets and marks the records sent.
 * EchomailScan picks the areas, opens each area's two files and finds its last export mark, then
 * hands them to EchomailAreaExport. EchomailAreaExport walks the header records with HeaderRuns
 * and reads each text. It feeds the MSGID key to the area's dupe ring and opens every link's
 * packet before writing the message with EchoMessageWrite. It then writes the record's ExportMark,
 * and leaves the records that need no export to DeferredMarks. Each area's count goes into
 * ctx.run.echoCounts, which ExportReport logs after all packets are closed.
 */
#include "tosser/export/EchomailExport.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "msgbase/MsgArea.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/NodeLists.h"
#include "tosser/export/MessageBaseScan.h"
#include "tosser/ftn/ForwardLines.h"
#include "tosser/ftn/HeaderAddress.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/base/Log.h"
#include "tosser/base/Status.h"
#include "tosser/mailstore/DupeRing.h"

namespace tosser::exporting {
using namespace msgbase;
using namespace tosser::config;
using namespace tosser::ftn;
using namespace tosser::run;
using namespace tosser::outbound;

namespace {

// The BBS may hold a record or a text for a while during its own append.
constexpr int kAttempts = 50;
constexpr uint32_t kPauseMs = 500;

// "\001SPTH: fidonet#2:5047/13\r" for this system's address towards a link.
std::string SpthLine(const NodeEntry& own) {
  // snprintf cuts a long domain at 127 characters rather than overrunning the buffer.
  char line[128];
  // A point address gets the ".point" part: own 2:5047/13.4 gives "...#2:5047/13.4\r".
  if (own.point != 0)
    std::snprintf(line, sizeof line, "\001SPTH: %s#%u:%u/%u.%u\r", own.domain.c_str(), own.zone, own.net, own.node,
                  own.point);
  else
    std::snprintf(line, sizeof line, "\001SPTH: %s#%u:%u/%u\r", own.domain.c_str(), own.zone, own.net, own.node);
  return line;
}

}  // namespace

// The walk calls this twice for each link, first to check that every packet opens and then to get
// the packet it writes to.
PacketOutput* EchoPacketOpen(const RunContext& ctx, OutboundPackets& packets, const NodeEntry& node) {
  return packets.NodePacketOpen(ctx, node, nullptr, kPacketEchomail);
}

int EchoMessageWrite(const RunContext& ctx, PacketOutput& packet, MsgHeader header, std::string_view spth,
                     std::string_view text, std::string_view tag, std::string_view seenBy, std::string_view pathLine) {
  // A private message under the PVTECHOASNET option goes out as netmail, so origin and destination
  // must differ in zone, net, node or point.
  const bool asNetmail = (ctx.cfg.options & kOptPvtEchoAsNet) && (header.attribute & kMsgAttrPrivate);
  if (asNetmail && header.origZone == header.destZone && header.origNet == header.destNet &&
      header.origNode == header.destNode && header.origPoint == header.destPoint) {
    LogWrite("Not netmail-exporting incorrectly addressed echomail message.");
    return 0;
  }
  ExportDateFix(header);
  PackedMessageLines lines;
  // The netmail form carries no SPTH, SEEN-BY or PATH lines, and its tag is passed empty below, so
  // no AREA line is written either.
  if (!asNetmail) {
    lines.spth = spth;
    lines.seenBy = seenBy;
    lines.path = pathLine;
  }
  // kPacketWritePath is requested only when a PATH line was built for this link.
  const uint32_t flags = pathLine.empty() ? 0 : kPacketWritePath;
  return SentMessageWrite(ctx, packet, header, text, asNetmail ? std::string_view() : tag, lines, flags);
}

void EchomailAreaExport(const RunContext& ctx, OutboundPackets& packets, mailstore::DupeRings& dupes, EchoArea& area,
                        uint32_t firstIndex, int dataFd, int textFd) {
  const TosserConfig& cfg = ctx.cfg;
  // The ring is used only when dupe checking is on and loading it returned 0; otherwise no keys
  // are added or saved.
  const bool ringLoaded = !(cfg.options & kOptNoDupeChecking) && dupes.Load(cfg, area) == 0;
  struct stat st;
  if (::fstat(dataFd, &st) != 0) {
    LogWrite("Locking conflict; aborting...(#4)");
    return;
  }
  // The record count is taken once, so records the BBS appends during the walk wait for the next
  // run.
  const uint32_t records = static_cast<uint32_t>(MsgRecordCount(static_cast<uint64_t>(st.st_size)));
  NodeEntry* ownList = ctx.nodes.own.Head();

  // The SEEN-BY lines of the area are the same for every local message.
  std::string seenBy;
  // Built from the area's links and this system's addresses; with no set the message goes out
  // without SEEN-BY lines.
  if (const std::optional<NetNodeList> set = SeenByTinyMake(area.links, nullptr, ownList)) SeenByWrite(*set, seenBy);

  HeaderRuns headers(dataFd, kAttempts, kPauseMs);
  DeferredMarks deferred(dataFd);
  // The walk starts at the marked record itself (firstIndex 10 starts at 9), which HeaderRuns
  // skips as marked; a mark of 0 starts at record 0.
  for (uint32_t index = firstIndex > 0 ? firstIndex - 1 : 0; index < records; ++index) {
    MsgHeader h;
    const WalkStep step = headers.Next(index, records, kMsgStatusEchomail, deferred, h);
    if (step == WalkStep::Failed) {
      LogWrite("Locking conflict; aborting...(#6)");
      break;
    }
    if (step == WalkStep::Skip) continue;
    ExportMark mark;
    mark.statusSet = kMsgStatusScanned;
    const bool exportable = MsgLocalToSend(h, kMsgStatusEchomail);
    if (exportable) {
      MsgAttributeClear(h, kMsgAttrSent);
      std::string text;
      const TextRead read = MessageTextRead(textFd, h, 0, kAttempts, kPauseMs, text);
      if (read == TextRead::ReadFailed) {
        LogWrite("Locking conflict; aborting...(#9)");
        break;
      }
      if (read == TextRead::Unusable) continue;  // looked at again by the next run

      // Records are 0-based, messages in the log 1-based.
      const uint32_t number = index + 1;
      // The key is added before any packet is written, so it stays in the ring even when the walk
      // stops below.
      if (ringLoaded) {
        uint32_t crc = 0, serial = 0;
        MsgIdKey(text, crc, serial);
        if (crc != 0 && serial != 0) {
          dupes.Add(crc, serial);
          dupes.MarkChanged();
        }
      }

      while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
      // Same rule as EchoMessageWrite: such a message goes to the first unpaused link only.
      const bool asNetmail = (cfg.options & kOptPvtEchoAsNet) && (h.attribute & kMsgAttrPrivate);
      std::vector<NodeEntry*> targets;
      // A text made only of line ends leaves no targets; the message is then marked sent without
      // going out.
      if (!text.empty())
        for (NodeEntry* link : area.links)
          if (!link->paused && !(asNetmail && !targets.empty())) targets.push_back(link);

      // Every packet is opened before anything is written: a message that
      // cannot reach one of its links stays unmarked, and since the scan
      // stops here the next run starts with it again, sending it to no link
      // twice.
      bool opened = true;
      for (NodeEntry* link : targets) {
        if (EchoPacketOpen(ctx, packets, *link)) continue;
        LogWrite("Couldn't open type 2 packet for %s", FtnAddressDomainText(*link).c_str());
        opened = false;
      }
      if (!opened) {
        LogWrite("Export of area \"%s\" stopped at msg #%u; it is sent with the next run", area.tag.c_str(), number);
        break;
      }

      bool written = true;
      // One copy is readdressed to each link in turn, so after the loop it holds the last link's
      // destination, which is written back into the record (destFrom).
      MsgHeader copy = h;
      for (NodeEntry* link : targets) {
        const NodeEntry* own = AkaChoose(link, ownList);
        const std::string spth = own ? SpthLine(*own) : std::string();
        std::string pathLine;
        // Bit 0 of the link's atPath asks for a PATH line; without an own address for the link
        // there is neither PATH nor SPTH.
        if ((link->atPath & 1) && own) PathWrite(nullptr, *own, pathLine);
        if (!asNetmail) ftn::HeaderDest(copy, *link);
        // A null packet here counts like a failed write and stops the walk before the record is
        // marked.
        PacketOutput* out = EchoPacketOpen(ctx, packets, *link);
        const int rc = out ? EchoMessageWrite(ctx, *out, copy, spth, text, area.tag, seenBy, pathLine) : -1;
        if (rc < 0) {
          written = false;
          break;
        }
        if (asNetmail) {
          LogWrite("Private echomail message routed to netmail");
          break;
        }
      }
      if (!written) {
        LogWrite("Export of area \"%s\" stopped at msg #%u; it is sent with the next run", area.tag.c_str(), number);
        break;
      }
      // Keyed by the area's address; ExportReport reads these counts.
      const uint32_t count = ++ctx.run.echoCounts[&area].exported;
      StatusShow(kStatusScanning, "%s #%u (#%u)", area.tag.c_str(), number, count);
      mark.attrSet = kMsgAttrSent;
      // A kill-sent message is given the deleted status along with the scan mark.
      if (h.attribute & kMsgAttrKillSent) mark.statusSet |= kMsgStatusDeleted;
      if (!targets.empty()) mark.destFrom = copy;
    }
    // Not exportable on the second read: the mark may wait in DeferredMarks like the records
    // HeaderRuns passed.
    if (!exportable) {
      deferred.Passed(index);
      continue;
    }
    if (ExportMarkWrite(dataFd, index, mark) != 0)
      LogWrite("Couldn't mark msg #%u of area \"%s\" as exported", index + 1, area.tag.c_str());
    else
      deferred.Marked(index);
  }
  // Flush writes the waiting marks, unless the walk itself marked a newer record; each failed
  // index is logged.
  for (const uint32_t index : deferred.Flush())
    LogWrite("Couldn't mark msg #%u of area \"%s\" as exported", index + 1, area.tag.c_str());
  // Keys of the messages that went out are kept even when the walk stopped
  // early, so their echoes coming back are known as dupes.
  if (ringLoaded) dupes.Save();
}

// Areas without links or with area number 0 are skipped, and when the toss log names areas only
// those are scanned.
void EchomailScan(const RunContext& ctx, OutboundPackets& packets, mailstore::DupeRings& dupes) {
  const TosserConfig& cfg = ctx.cfg;
  const std::vector<int32_t>& tossLog = TossLogAreas(ctx.tossLog);
  // Nothing is scanned, closed or reported when the run exports only toss-log areas and the log
  // named none.
  if (ctx.run.exportTossLogOnly && tossLog.empty()) return;
  for (const auto& entry : cfg.echoAreas) {
    EchoArea& area = *entry;
    if (area.links.empty() || area.areaNumber == 0) continue;
    if (!tossLog.empty()) {
      if (!TossLogHasArea(ctx.tossLog, area.areaNumber)) continue;
      LogWrite("Found %d in VantriToss.Log", area.areaNumber);
    }
    StatusShow(kStatusScanning, "%s", area.tag.c_str());
    const MsgAreaRecord* msgArea = ctx.cfg.areaLists.MsgAreaByNumber(area.areaNumber);
    if (!msgArea) {
      LogWrite("**** Welka Plax/2 message area (%d) for echo \"%s\" was not found!! ****", area.areaNumber,
               area.tag.c_str());
      LogWrite("**** Please check your 'Area.Control' file and/or your Welka Plax/2 ****");
      LogWrite("**** 'Message_Areas' file.                                       ****");
      continue;
    }
    const std::string base = MessageBasePath(cfg, *msgArea);
    // A missing or empty data file (size -1 or 0) leaves the area alone.
    if (FileSizeOf(base + ".Data") <= 0) continue;
    BaseFiles files;
    if (const int rc = files.Open(base, true); rc != 0) {
      LogWrite(rc == 1 ? "Couldn't open data file %s" : "Couldn't open text file %s",
               (base + (rc == 1 ? ".Data" : ".Text")).c_str());
      continue;
    }
    // With no known mark the area is skipped, since a scan from an older mark would send messages
    // again.
    const std::optional<uint32_t> mark = LastScannedRecord(files.data.get());
    if (!mark) {
      LogWrite("Couldn't read the export marks of %s.Data (%s); the area waits for the next run", base.c_str(),
               std::strerror(errno));
      continue;
    }
    EchomailAreaExport(ctx, packets, dupes, area, *mark, files.data.get(), files.text.get());
  }
  // Packets are closed only after every area, so each node's packet collects all areas' messages.
  packets.NodePacketsClose();
  ExportReport(ctx);
}

// Areas are reported in configuration order; one with no entry or a zero count is left out.
void ExportReport(const RunContext& ctx) {
  unsigned long total = 0;
  for (const auto& entry : ctx.cfg.echoAreas) {
    const auto it = ctx.run.echoCounts.find(entry.get());
    if (it == ctx.run.echoCounts.end() || it->second.exported == 0) continue;
    const uint32_t n = it->second.exported;
    LogWrite("Exported %u msg%s from area #%u \"%s\"", n, n == 1 ? "" : "s", static_cast<unsigned>(entry->areaNumber),
             entry->tag.c_str());
    total += n;
  }
  if (total != 0) LogWrite("Total msgs exported: %lu", total);
}

}  // namespace tosser::exporting
