#include "tosser/toss/PacketToss.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/FtnText.h"
#include "platform/TextCase.h"
#include "platform/UniqueFd.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "tosser/areactl/AreaControl.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/Config.h"
#include "tosser/ftn/HeaderAddress.h"
#include "tosser/mailstore/DupeRing.h"
#include "tosser/toss/Forward.h"
#include "tosser/base/Log.h"
#include "tosser/toss/MessageImport.h"
#include "tosser/config/NodeLists.h"
#include "tosser/toss/Notices.h"
#include "tosser/toss/TossBatch.h"
#include "tosser/toss/TossRun.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/ftn/PacketReader.h"
#include "tosser/ftn/PacketWriter.h"
#include "tosser/base/ProgramRun.h"
#include "tosser/outbound/Routing.h"
#include "tosser/base/RunState.h"
#include "tosser/base/Status.h"
#include "tosser/mailstore/StoredMessages.h"
#include "tosser/base/Utility.h"

namespace tosser::toss {
using namespace msgbase;
using namespace tosser::config;
using namespace tosser::run;
using namespace tosser::outbound;
using namespace tosser::ftn;

namespace {

constexpr size_t kMinBuffer = 348;
// A packet of this size or less holds no message: a header and the end bytes.
constexpr uint64_t kShortPacketSize = kPacketHeaderSize + kPacketEndSize;
// Most of the resume file that is read (it holds a path and a number).
constexpr size_t kResumeContentMax = 65536;
// The point of a netmail destination that any point of an own node takes.
constexpr uint16_t kAnyPoint = 0xFFFF;
// The old system's "started in the background" answer of the program
// starter, taken as success like 0.
constexpr int kStartedInBackground = 457;
// A lock over every byte a file can have.
constexpr uint64_t kWholeFile = uint64_t{1} << 62;

// Per echo area: what the current packet brought, and the run's received count.
struct AreaCounts {
  uint32_t received = 0;
  uint32_t packetImported = 0;
  uint32_t packetDupes = 0;
  bool touched = false;
};

}  // namespace

struct TossSession::State {
  TossTimings times;
  bool timed = false;  // TimingsOn
  plat::UniqueFd resume;
  std::vector<char> buffer;  // MAXMSGSIZE bytes, reserved once per toss
  TossTotals totals;
  std::unordered_map<const EchoArea*, AreaCounts> areas;
  std::unique_ptr<PacketOutput> retry;
  bool retryFailed = false;  // the retry packet cannot be written this run
  bool stopped = false;      // see Stopped
  size_t resumeLine2 = 0;    // offset of the resume file's line 2
  NoticeList notices;        // the nodes complained to
  mailstore::DupeRings* dupes = nullptr;  // the run's
  PacketDeferral* deferral = nullptr;  // the run's packets': the retry packet's too
  ForwardMemos forwardMemos; // what the forward keeps from message to message
  TossBatch batch;           // outlives the writer, which flushes it
  MessageWriter writer;
};

namespace {
using TossState = TossSession::State;

bool SameText8(std::string_view a, std::string_view b) {
  return plat::SameTextNoCase(a.substr(0, kMaxDomainLength), b.substr(0, kMaxDomainLength));
}

using plat::SlotText;

std::string AddressText(const FtnAddress& a) { return FtnAddressDomainText(a); }

uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Adds the time from its making to its end to one of the toss timings.
class Timed {
 public:
  Timed(const TossState& s, uint64_t& into) : on_(s.timed), into_(into), start_(on_ ? NowNs() : 0) {}
  ~Timed() {
    if (on_) into_ += NowNs() - start_;
  }

 private:
  bool on_;
  uint64_t& into_;
  uint64_t start_;
};

// Seconds spent in routing, area creation and area control are left out of
// the run's rates.
class ExcludedTime {
 public:
  explicit ExcludedTime(TosserRun& run) : run_(run), start_(std::time(nullptr)) {}
  ~ExcludedTime() {
    const std::time_t now = std::time(nullptr);
    if (now > start_) run_.excludedSeconds += static_cast<uint32_t>(now - start_);
  }

 private:
  TosserRun& run_;
  std::time_t start_;
};

// The resume file: line 1 the packet's path, line 2 the offset to go on
// from ("%-32ld\n"). Empty between packets.
void ResumeClear(TossState& s) {
  if (!s.resume) return;
  if (::ftruncate(s.resume.get(), 0) != 0) LogWrite("Couldn't empty %s (errno %d)", kResumeFileName, errno);
}

std::string ResumeContent(const TossState& s) {
  std::string content;
  if (!s.resume) return content;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(s.resume.get(), buf, sizeof buf, at);
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
    at += n;
    if (content.size() > kResumeContentMax) break;
  }
  return content;
}

void ResumeBegin(TossState& s, const std::string& path, uint64_t position) {
  if (!s.resume) return;
  char line2[40];
  std::snprintf(line2, sizeof line2, "%-32ld\n", static_cast<long>(position));
  const std::string content = path + "\n" + line2;
  // Written over what is there and then cut behind it, never emptied first:
  // a kill in between must not leave a resumed packet's place forgotten
  // (the next run would toss it again from its start). Bytes of an older,
  // longer content behind line 2 are not read.
  if (!plat::WriteAllAt(s.resume.get(), content.data(), content.size(), 0) ||
      ::ftruncate(s.resume.get(), static_cast<off_t>(content.size())) != 0)
    LogWrite("Couldn't write %s (errno %d)", kResumeFileName, errno);
  s.resumeLine2 = path.size() + 1;
}

void ResumeUpdate(TossState& s, uint64_t position) {
  if (!s.resume) return;
  char line2[40];
  const int n = std::snprintf(line2, sizeof line2, "%-32ld\n", static_cast<long>(position));
  if (!plat::WriteAllAt(s.resume.get(), line2, static_cast<size_t>(n), static_cast<off_t>(s.resumeLine2)))
    LogWrite("Couldn't write %s (errno %d)", kResumeFileName, errno);
}

// The extension of "*.PKT" made "*.BKT": its first character 'B'.
std::string GrungedExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  if (ext.empty()) return "BKT";
  ext[0] = (ext[0] >= 'a' && ext[0] <= 'z') ? 'b' : 'B';
  return ext;
}

// ---- the retry packet ----------------------------------------------------

PacketOutput* RetryPacket(TossState& s, const TosserConfig& cfg) {
  if (s.retry) return s.retry.get();
  if (s.retryFailed) return nullptr;
  const std::string dir = FirstInbound(cfg);
  auto out = std::make_unique<PacketOutput>();
  if (dir.empty() || out->Open(plat::JoinPath(dir, kRetryPacketName), s.deferral) != 0) {
    s.retryFailed = true;
    return nullptr;
  }
  if (out->NeedsHeader()) {
    PacketHeaderFields f;
    f.variant = PacketVariant::Type22;
    if (out->WriteHeader(PacketHeaderEncode(f)) != 0) {
      // A full disk: the file made for it holds nothing and goes again.
      const std::string path = out->path();
      out->Close();
      EmptyPacketRemove(path);
      s.retryFailed = true;
      return nullptr;
    }
  }
  s.retry = std::move(out);
  return s.retry.get();
}

// Puts a message that could not be stored into the retry packet, with its
// SEEN-BY and PATH lines (in the order they stood) so that it is stored as
// it came. False when that failed too.
bool RetryWrite(TossState& s, const TosserConfig& cfg, const TossMessageState& msg, MsgHeader header) {
  PacketOutput* out = RetryPacket(s, cfg);
  if (!out) return false;
  const std::string text = TextWithBlocks(msg);
  // Not counted as sent: the message goes nowhere but the next run.
  const bool ok = PackedMessageWrite(*out, header, text, msg.areaTag) == 1;
  if (ok) ++s.totals.retried;
  return ok;
}

// ---- one packet ---------------------------------------------------------

struct Packet {
  Packet(const RunContext& c, OutboundPackets& p, TossState& state) : ctx(c), packets(p), s(state) {}
  const RunContext& ctx;
  OutboundPackets& packets;  // the run's
  TossState& s;
  std::string path, name;
  PacketInput in;
  InboundPacketHeader header;
  bool haveOrigin = false;
  bool secure = false;      // a passworded node, and the password matched
  bool importOnly = false;  // the retry packet of the last run
  bool stop = false;        // a message of it could be neither passed on, stored nor kept aside
};

// A message that could not be passed on, stored or kept aside: it is not
// recorded as handled (no dupe ring entry, not stored) and the toss stops
// in front of it; the packet stays where it is and the next run goes on
// from that message.
void StopAt(Packet& pkt, const char* what = "passed on") {
  if (pkt.stop) return;
  LogWrite("A message of %s could neither be %s nor kept aside; the toss stops and the next run goes on from it",
           SafeText(pkt.name).c_str(), what);
  pkt.stop = true;
}

// True when MessageImport's -1 is a message that can still be stored: every
// failure (the base would not open, the message areas are not loaded or
// lack the area, the user base would not read, a lock, a write) but a text of kludge lines only and an
// area without message base (pass-through).
bool ImportMayRetry(const TosserConfig& cfg, std::string_view text, const EchoArea* echo, const GroupArea* group) {
  text = text.substr(0, text.find('\0'));
  size_t p = 0;
  while (p < text.size() && text[p] == '\001') {
    const size_t cr = text.find('\r', p);
    p = cr == std::string_view::npos ? text.size() : cr + 1;
  }
  if (p >= text.size()) return false;  // kludge lines only
  const int32_t number = echo ? echo->areaNumber : group ? group->areaNumber : cfg.netArea;
  return number != 0;
}

// Stores a message; one that cannot be stored now goes into the retry
// packet, or else the toss stops in front of it. True when stored.
bool Import(Packet& pkt, const TossMessageState& msg, MsgHeader& header, const EchoArea* echo,
            const GroupArea* group) {
  const std::string_view text(msg.text, msg.textLength);
  MsgTextBlocks blocks{msg.spth, msg.seenBy, msg.path};
  const MsgHeader before = header;
  {
    Timed timed(pkt.s, pkt.s.times.importNs);
    if (MessageImport(pkt.s.writer, pkt.ctx, text, header, echo, group, pkt.ctx.run.proc, blocks) == 0) return true;
  }
  // The batch in front of it could not be written: the toss stops before
  // this message, which the next run takes up from the packet.
  if (pkt.s.batch.Failed()) return false;
  if (!ImportMayRetry(pkt.ctx.cfg, text, echo, group)) return false;
  if (RetryWrite(pkt.s, pkt.ctx.cfg, msg, before)) {
    LogWrite("Message to \"%s\" in %s could not be stored; kept in %s for the next run",
             SafeText(SlotText(before.to)).c_str(), echo ? echo->tag.c_str() : group ? group->id.c_str() : "netmail",
             kRetryPacketName);
  } else {
    StopAt(pkt, "stored");
  }
  return false;
}

// A message of the echo area can be stored or kept aside: the area has no
// message base (pass-through), its base opens, or the retry packet can be
// had.
bool StoreReady(Packet& pkt, const EchoArea& echo) {
  MessageWriter& writer = pkt.s.writer;
  if (echo.areaNumber == 0 || writer.Current() == echo.areaNumber || writer.Open(pkt.ctx.cfg, echo.areaNumber) != -1)
    return true;
  return RetryPacket(pkt.s, pkt.ctx.cfg) != nullptr;
}

EchoArea* EchoFind(const TosserConfig& cfg, const std::string& tag) { return EchoAreaFind(cfg, tag); }

GroupArea* GroupFind(const TosserConfig& cfg, const std::string& tag) {
  const uint16_t hash = NameHash16(tag);
  for (const auto& g : cfg.groups)
    if (g->idHash == hash && plat::SameTextNoCase(g->id, tag)) return g.get();
  return nullptr;
}

// The first link of the area that is the packet's origin.
NodeEntry* SourceLink(const EchoArea& area, const Packet& pkt) {
  if (!pkt.haveOrigin) return nullptr;
  const NodeEntry& o = pkt.header.orig;
  for (NodeEntry* link : area.links) {
    if (link->zone != o.zone || link->net != o.net || link->node != o.node || link->point != o.point) continue;
    if (!link->domain.empty() && !SameText8(link->domain, o.domain)) continue;
    return link;
  }
  return nullptr;
}

bool NewAreaAllowed(const Packet& pkt) {
  const TosserConfig& cfg = pkt.ctx.cfg;
  if (!cfg.makeNewAreas || !pkt.haveOrigin) return false;
  const NodeList& allowed = pkt.ctx.nodes.newAreaCreate;
  if (allowed.Empty()) return true;
  const NodeEntry& o = pkt.header.orig;
  for (const NodeEntry* n = allowed.Head(); n; n = n->next)
    if (SameAddress(*n, o, kMaxDomainLength)) return true;
  return false;
}

void Echomail(Packet& pkt, TossMessageState& msg, MsgHeader& header) {
  const TosserConfig& cfg = pkt.ctx.cfg;
  TossState& s = pkt.s;
  TosserRun& run = pkt.ctx.run;
  const std::string_view text(msg.text, msg.textLength);
  const FtnAddress* origin = pkt.haveOrigin ? &pkt.header.orig : nullptr;

  // Plain echomail (a known area, from one of its links, nothing kludged,
  // no files to pass on) is gathered into the toss's batch, unless the toss
  // is letting others at the message bases; anything else is written as it
  // goes.
  EchoArea* const known = EchoFind(cfg, msg.areaTag);
  s.batch.Gather(!pkt.importOnly && known && !msg.areaKludge && !msg.seenByKludges &&
                  (known->links.empty() || SourceLink(*known, pkt)) &&
                  !((cfg.options & kOptForwardFiles) && msg.assoc) && !s.writer.Resting());
  // A batch before it that could not be written stops the toss in front of
  // it: nothing of this message is done in this run.
  if (s.batch.Failed()) return;

  if (pkt.importOnly) {
    if (EchoArea* echo = known) {
      if (Import(pkt, msg, header, echo, nullptr)) {
        ++run.toss;
        ++run.echoCounts[echo].tossed;
        AreaCounts& c = s.areas[echo];
        ++c.packetImported;
        c.touched = true;
      }
    } else if (GroupArea* group = GroupFind(cfg, msg.areaTag)) {
      if (Import(pkt, msg, header, nullptr, group)) ++run.groupCounts[group][kGroupCounterImported];
    } else if (pkt.packets.UnknownPacketWrite(pkt.ctx, msg, header, nullptr) != 0) {
      StopAt(pkt);
    }
    return;
  }

  if (msg.areaKludge && origin) {
    if (cfg.options & kOptAllowBadAreas) {
      // A notice not written is not remembered: the next such message tries again.
      if (AreaNoticeSend(pkt.ctx, pkt.packets, s.notices, origin, msg.areaTag, text) != 0)
        LogWrite("Couldn't write the notice about broken AREA: tags to %s", AddressText(*origin).c_str());
    } else {
      LogVerbose(1, " **Ignoring msg with ^aAREA:");
      ++s.totals.badAreaLines;
      return;
    }
  }
  if (msg.seenByKludges) {
    if (!origin) {
      LogVerbose(1, " **Ignoring msg w/ ^aSEEN-BYs.");
      ++s.totals.badSeenByLines;
      return;
    }
    if (SeenByNoticeSend(pkt.ctx, pkt.packets, s.notices, origin, msg.areaTag, text) != 0)
      LogWrite("Couldn't write the notice about broken SEEN-BYs to %s", AddressText(*origin).c_str());
  }

  EchoArea* echo = known;
  GroupArea* group = echo ? nullptr : GroupFind(cfg, msg.areaTag);
  if (!echo && !group && NewAreaAllowed(pkt)) {
    // Only a node that proved itself with its packet password may make areas.
    if (pkt.secure) {
      ExcludedTime excluded(pkt.ctx.run);
      areactl::AreaCreate(pkt.ctx, msg.areaTag, &pkt.header.orig);
      echo = EchoFind(cfg, msg.areaTag);
      group = echo ? nullptr : GroupFind(cfg, msg.areaTag);
    } else {
      LogVerbose(1, "No new area %s for %s: the packet had no password", SafeText(msg.areaTag).c_str(),
                 AddressText(pkt.header.orig).c_str());
    }
  }

  if (echo) {
    AreaCounts& counts = s.areas[echo];
    ++counts.received;
    NodeEntry* source = SourceLink(*echo, pkt);
    const bool dupeChecking = !(cfg.options & kOptNoDupeChecking) && cfg.maxDupes != 0;
    const bool keyed = msg.msgIdCrc != 0 && msg.msgIdSerial != 0;
    if (dupeChecking && keyed && source) {
      if (s.dupes->LoadedArea() != echo) s.dupes->Load(cfg, *echo);
      if (s.dupes->Has(msg.msgIdCrc, msg.msgIdSerial) || s.batch.Keyed(echo, msg.msgIdCrc, msg.msgIdSerial)) {
        // A dupe kept aside counts once it is written.
        if ((cfg.options & kOptKeepDupes) && pkt.packets.DupesPacketWrite(pkt.ctx, msg, header) != 0) {
          StopAt(pkt);
          return;
        }
        ++s.totals.dupes;
        ++counts.packetDupes;
        counts.touched = true;
        return;
      }
    }
    if (source || echo->links.empty()) {
      if (dupeChecking && keyed) {
        // The key's room in the dupe journal comes first: a message whose
        // key could not be kept would pass for new when it came again.
        if (s.dupes->LoadedArea() != echo) s.dupes->Load(cfg, *echo);
        if (!s.dupes->RoomForKey()) {
          StopAt(pkt);
          return;
        }
      }
      // So does a place to store it: a message whose base does not open
      // and which cannot wait in the retry packet goes to no link either.
      if (!StoreReady(pkt, *echo)) {
        StopAt(pkt, "stored");
        return;
      }
      if (s.batch.Failed()) return;
      const bool forwarded = echo->links.size() >= 2;
      if (forwarded) {
        Timed timed(s, s.times.forwardNs);
        if (MessageForward(pkt.ctx, pkt.packets, pkt.s.forwardMemos, ForwardMessageOf(msg, pkt.secure), header,
                           echo, nullptr, source) == kForwardIncomplete) {
          StopAt(pkt);
          return;
        }
      }
      if (Import(pkt, msg, header, echo, nullptr)) {
        ++run.toss;
        ++run.echoCounts[echo].tossed;
        ++counts.packetImported;
        counts.touched = true;
      } else if ((pkt.stop || s.batch.Failed()) && forwarded) {
        // The toss stops at it and the next run forwards it again.
        ForwardTakeBack(pkt.s.forwardMemos);
      }
      // Recorded as handled once every copy it owes is written and it is
      // stored or waits in the retry packet: a message the toss stopped at
      // is no dupe when the next run takes it up.
      if (dupeChecking && keyed && !pkt.stop && !s.batch.Failed()) {
        // A gathered message goes into the ring once its batch is written.
        if (!s.batch.Key(echo, msg.msgIdCrc, msg.msgIdSerial)) {
          if (s.dupes->LoadedArea() != echo) s.dupes->Load(cfg, *echo);
          s.dupes->Add(msg.msgIdCrc, msg.msgIdSerial);
          s.dupes->MarkChanged();
        }
      }
    } else if (pkt.packets.InsecurePacketWrite(pkt.ctx, msg, header) != 0) {
      StopAt(pkt);
    }
    return;
  }
  if (group) {
    if (group->uplink) {
      if (MessageForward(pkt.ctx, pkt.packets, pkt.s.forwardMemos, ForwardMessageOf(msg, pkt.secure), header,
                         nullptr, group, origin) == kForwardIncomplete)
        StopAt(pkt);
    } else if (Import(pkt, msg, header, nullptr, group)) {
      ++run.groupCounts[group][kGroupCounterImported];
    }
    return;
  }
  if (pkt.packets.UnknownPacketWrite(pkt.ctx, msg, header, origin) != 0) StopAt(pkt);
}

// Forwards netmail that is not for this system, or keeps or drops it as the
// configuration says. `local` is netmail for another node of our own net.
void NetmailPassOn(Packet& pkt, TossMessageState& msg, MsgHeader& header, const NodeEntry& dest, bool local) {
  const TosserConfig& cfg = pkt.ctx.cfg;
  TossState& s = pkt.s;
  const char* kind = local ? "local" : "foreign";
  const bool refused = (cfg.options & (local ? kOptNoLocalForward : kOptNoForward)) != 0;
  if (refused) {
    ++s.totals.netmailNotForwarded;
    if (cfg.options & kOptKeepNoForwards) {
      if (pkt.packets.ForwardPacketWrite(pkt.ctx, msg, header) != 0) StopAt(pkt);
    } else {
      LogWrite("\nTrashed \"%s\" message addressed to %s", kind, AddressText(dest).c_str());
    }
  } else {
    ++s.totals.netmailForwarded;
    if (pkt.ctx.run.mode != RunMode::Vio) StatusShow(kStatusArea, "Forwarding \"%s\" msg", kind);
    MsgHeader copy = header;
    if (MessageForward(pkt.ctx, pkt.packets, pkt.s.forwardMemos, ForwardMessageOf(msg, pkt.secure), copy,
                       nullptr, nullptr, nullptr) == 0) {
      LogWrite("\nForwarded \"%s\" message addressed to %s", kind, AddressText(dest).c_str());
    } else if (pkt.packets.ForwardPacketWrite(pkt.ctx, msg, header) == 0) {
      // Not lost: it waits in FORWARD.$$$ like netmail kept back.
      LogWrite("Couldn't forward \"%s\" message addressed to %s; kept in FORWARD.$$$", kind, AddressText(dest).c_str());
    } else {
      StopAt(pkt);
    }
  }
  // One the toss stops at is stored by the next run.
  if (cfg.importAllNetmail && !pkt.stop) Import(pkt, msg, header, nullptr, nullptr);
}

void Netmail(Packet& pkt, TossMessageState& msg, MsgHeader& header) {
  TossState& s = pkt.s;
  s.batch.Gather(false);
  if (s.batch.Failed()) return;
  const TosserConfig& cfg = pkt.ctx.cfg;
  if (pkt.importOnly) {
    Import(pkt, msg, header, nullptr, nullptr);
    return;
  }
  NodeEntry dest;
  DestOfHeader(dest, header);
  dest.domain = msg.destDomain;
  FtnAddressComplete(&dest, pkt.ctx.nodes.own.Head());

  bool forUs = false, local = false;
  for (const NodeEntry* own = pkt.ctx.nodes.own.Head(); own; own = own->next) {
    if (own->zone != dest.zone || own->net != dest.net) continue;
    if (!dest.domain.empty() && !SameText8(own->domain, dest.domain)) continue;
    if (own->node == dest.node && (own->point == dest.point || dest.point == kAnyPoint)) {
      forUs = true;
      break;
    }
    if (own->node != dest.node) local = true;
  }
  if (!forUs) {
    NetmailPassOn(pkt, msg, header, dest, local);
    return;
  }

  const std::string_view text(msg.text, msg.textLength);
  const std::string_view to = SlotText(header.to);
  bool areaControl = false;
  if (!cfg.toNames.empty()) {
    const uint16_t hash = NameHash16(to);
    for (const auto& entry : cfg.toNames) {
      if (entry->nameHash != hash || !plat::SameTextNoCase(entry->name, to))
        continue;
      if (entry->kind & kToNameAreaControl) {
        areaControl = true;
      } else if (entry->kind & kToNameMsg) {
        if (mailstore::StoredMessageWrite(cfg, pkt.ctx.toss.storedMessages, text, header) == 0) {
          LogWrite("Couldn't create *.MSG file for To: \"%s\"...imported", SafeText(to).c_str());
          break;
        }
        if (cfg.importAllNetmail) Import(pkt, msg, header, nullptr, nullptr);
        return;
      } else if (entry->kind & kToNameRoute) {
        if (entry->routeNode) {
          MsgHeader copy = header;
          HeaderDest(copy, *entry->routeNode);
          ForwardMessage f = ForwardMessageOf(msg, pkt.secure);
          f.destDomain = entry->routeNode->domain;
          if (MessageForward(pkt.ctx, pkt.packets, pkt.s.forwardMemos, f, copy, nullptr, nullptr, nullptr) != 0) {
            LogWrite("Couldn't route the message to \"%s\"...imported", SafeText(to).c_str());
            break;
          }
          if (cfg.importAllNetmail) Import(pkt, msg, header, nullptr, nullptr);
          return;
        }
      } else if (entry->kind & kToNameProg) {
        const uint32_t number = mailstore::StoredMessageWrite(cfg, pkt.ctx.toss.storedMessages, text, header);
        if (number == 0) {
          LogWrite("Couldn't create *.MSG file for To: \"%s\"...imported", SafeText(to).c_str());
          break;
        }
        const std::string file = cfg.messages.empty()
                                     ? std::to_string(number) + ".MSG"
                                     : plat::JoinPath(cfg.messages, std::to_string(number) + ".MSG");
        const int rc = ProgramStartDetached(BbsDirectory(pkt.ctx.run), entry->program, {file});
        if (rc == 0 || rc == kStartedInBackground)
          LogWrite("Spawned \"%s\" detached\n", entry->program.c_str());
        else
          LogWrite("Couldn't spawn \"%s\"", entry->program.c_str());
        return;
      } else {
        continue;
      }
      break;
    }
  }

  if ((header.attribute & kMsgAttrReturnReceiptRequest) && (cfg.options & kOptAcknowledgeRrq) && pkt.haveOrigin) {
    if (ReceiptSend(pkt.ctx, pkt.packets, pkt.header.orig, header, msg.destDomain) == 0) ++s.totals.receipts;
  }
  if (areaControl) {
    ExcludedTime excluded(pkt.ctx.run);
    std::string copy(text);
    // A request whose changes could be neither saved nor kept for the next
    // run is brought again only by its message: the toss stops at it.
    if (areactl::AreaControlRequest(pkt.ctx, pkt.packets, header, copy, pkt.secure) == -3) {
      StopAt(pkt, "done");
      return;
    }
  }
  Import(pkt, msg, header, nullptr, nullptr);
}

void ShowPacket(const Packet& pkt, uint64_t size) {
  const TosserRun& run = pkt.ctx.run;
  struct stat st {};
  std::string when;
  if (::stat(pkt.path.c_str(), &st) == 0) {
    std::tm local{};
    const std::time_t t = st.st_mtime;
    localtime_r(&t, &local);
    // mm/dd/yy, then hh:mm:ss AM or PM.
    char date[48], time[32];
    std::snprintf(date, sizeof date, "%02d/%02d/%02d", local.tm_mon + 1, local.tm_mday, local.tm_year % 100);
    std::strftime(time, sizeof time, "%r", &local);
    when = std::string(date) + ", " + time;
  }
  auto addr = [](const FtnAddress& a) {
    return a.domain.empty() ? Ftn4DText(a) : FtnAddressText(a);
  };
  const std::string name = SafeText(pkt.name);
  const std::string orig = addr(pkt.header.orig), dest = addr(pkt.header.dest);
  if (run.mode == RunMode::Vio) {
    std::printf("  %s (%luk), %s\n", name.c_str(), static_cast<unsigned long>(size / 1024), when.c_str());
    std::printf("  Orig: %s, Dest: %s\n", orig.c_str(), dest.c_str());
    std::fflush(stdout);
  } else {
    StatusShow(kStatusPacket, "%s (%lu Bytes)", name.c_str(), static_cast<unsigned long>(size));
    const FtnAddress& o = pkt.header.orig;
    StatusShow(kStatusFrom, "%s", FtnAddressDomainText(o).c_str());
  }
  LogWrite(" %s (%luk), %s", name.c_str(), static_cast<unsigned long>(size / 1024), when.c_str());
  LogWrite(" Orig: %s, Dest: %s", orig.c_str(), dest.c_str());
}

// The end of a packet's messages (also after a read error): the keys added
// to the rings journaled,
// the areas it touched logged, the resume file emptied.
void PacketFinish(const RunContext& ctx, TossState& s) {
  s.dupes->Journal();
  const bool vio = ctx.run.mode == RunMode::Vio;
  const LogBatch batch;
  for (const auto& area : ctx.cfg.echoAreas) {
    auto it = s.areas.find(area.get());
    if (it == s.areas.end() || !it->second.touched) continue;
    AreaCounts& c = it->second;
    char dupes[32] = "";
    if (c.packetDupes) std::snprintf(dupes, sizeof dupes, " Dupes=%d", static_cast<int>(c.packetDupes));
    if (vio) std::printf("   %-15.15s  Toss=%d%s\n", area->tag.c_str(), static_cast<int>(c.packetImported), dupes);
    LogWrite("   %-15.15s  Toss=%d%s", area->tag.c_str(), static_cast<int>(c.packetImported), dupes);
    ctx.run.echoCounts[area.get()].dupes += c.packetDupes;
    c.packetImported = c.packetDupes = 0;
    c.touched = false;
  }
  if (vio) std::fflush(stdout);
}

// The packet is done with: every message of it is stored, passed on or
// kept aside. False when it could be neither deleted nor emptied (see
// TossedPacketRemove).
bool PacketDispose(Packet& pkt) {
  pkt.in.Close();
  return TossedPacketRemove(pkt.path);
}

// Opens the packet and reads its header. No value when the toss of its
// messages goes on; else PacketToss's result (a missing, empty or short
// packet, one that cannot be opened or is not type 2).
std::optional<int> PacketOpen(Packet& pkt, const std::string& path, uint64_t& size) {
  struct stat st {};
  const auto resolved = plat::ResolveExisting(path);
  if (resolved) pkt.path = *resolved;
  if (!resolved || ::stat(pkt.path.c_str(), &st) != 0 || st.st_size == 0) {
    LogWrite("File '%s' doesn't exist, or is 0 bytes\n", SafeText(path).c_str());
    // Our own retry packet, left empty by a full disk, holds nothing.
    if (resolved && pkt.importOnly && st.st_size == 0) FileDelete(pkt.path);
    return kTossDone;
  }
  if (pkt.in.Open(pkt.path) != 0) {
    LogWrite("\nCouldn't open packet \"%s\"\n", SafeText(path).c_str());
    return kTossCannotOpen;
  }
  size = static_cast<uint64_t>(st.st_size);
  if (size <= kShortPacketSize) {
    pkt.in.Close();
    FileDelete(pkt.path);
    LogWrite("\nShort packet \"%s\" discarded", SafeText(path).c_str());
    return kTossDone;
  }
  std::optional<InboundPacketHeader> header = PacketHeaderRead(pkt.in, pkt.name, pkt.ctx.nodes.own.Head());
  if (!header) {
    LogWrite("\nNot type 2 packet; ignoring\n");
    return kTossNotType2;
  }
  pkt.header = std::move(*header);
  const NodeEntry& o = pkt.header.orig;
  pkt.haveOrigin = o.zone || o.net || o.node || o.point || !o.domain.empty();
  return std::nullopt;
}

// The part of the message buffer the packet's messages may take: no message
// is longer than the packet less its header (and one byte for the closing
// NUL). Empty when the buffer cannot be had.
std::span<char> MessageBufferFor(TossState& s, const TosserConfig& cfg, uint64_t size) {
  if (s.buffer.empty()) {
    try {
      s.buffer.assign(cfg.maxMsgSize + 1, '\0');
    } catch (const std::bad_alloc&) {
      LogWrite("\nCould not commit %u bytes of memory.\n", static_cast<unsigned>(cfg.maxMsgSize));
      return {};
    }
  }
  size_t committed = static_cast<size_t>(size - (kPacketHeaderSize - 1));
  if (committed < kMinBuffer) committed = kMinBuffer;
  if (size - kPacketHeaderSize >= cfg.maxMsgSize || committed > cfg.maxMsgSize) committed = cfg.maxMsgSize;
  return std::span<char>(s.buffer.data(), committed + 1);
}

// The packet password: compared over the length of ours (at most 8
// characters), case as written. Ours is never written to the log. False
// when it does not match: the packet is set aside as "*.BAD".
bool PasswordAccepted(Packet& pkt) {
  const std::string* ours = pkt.haveOrigin ? pkt.ctx.nodes.PktPasswordFind(pkt.header.orig) : nullptr;
  if (!ours) return true;
  const size_t n = std::min<size_t>(ours->size(), 8);
  if (pkt.header.password.size() < n || std::strncmp(pkt.header.password.c_str(), ours->c_str(), n) != 0) {
    pkt.in.Close();
    const std::string bad = SetAside(pkt.path, "BAD");
    LogWrite("\nIgnoring packet %s from %s.  PASSWORD MISMATCH%s%s\n", SafeText(pkt.name).c_str(),
             AddressText(pkt.header.orig).c_str(), bad.empty() ? "; kept as it is" : "; set aside as ",
             bad.empty() ? "" : SafeText(bad).c_str());
    return false;
  }
  pkt.secure = !ours->empty();
  return true;
}

// Resume: a crash left the resume file naming this packet; the toss goes
// on from the offset it holds.
void ResumeSeek(Packet& pkt, const std::string& path, uint64_t size) {
  const std::string content = ResumeContent(pkt.s);
  if (content.empty()) return;
  const size_t nl = content.find('\n');
  std::string line1 = content.substr(0, nl);
  StripCrLf(line1);
  if (nl == std::string::npos && line1.empty()) {
    LogVerbose(2, "\nPreexisting but apparently empty TOLLMR.SF$ file...weird.\n");
  } else if (plat::SameTextNoCase(line1, path) || plat::SameTextNoCase(line1, pkt.path)) {
    LogWrite("\nThis packet is a RESUME.\n");
    const std::string line2 = nl == std::string::npos ? std::string() : content.substr(nl + 1);
    char* end = nullptr;
    const long offset = std::strtol(line2.c_str(), &end, 10);
    if (end != line2.c_str() && offset >= static_cast<long>(kPacketHeaderSize) &&
        static_cast<uint64_t>(offset) <= size) {
      pkt.in.Seek(static_cast<uint64_t>(offset));
      LogWrite("Resuming at offset %ld", offset);
    } else {
      LogWrite("Can't resume; oh, well, I tried...");
    }
  } else {
    LogVerbose(2, "\nThis packet is not a RESUME.\n");
  }
}

// A message that could be neither passed on nor kept aside, or a batch
// that could not be written, stops the toss in front of it: the resume
// file names where the next run goes on.
int PacketStop(Packet& pkt) {
  pkt.in.Close();
  PacketFinish(pkt.ctx, pkt.s);
  pkt.s.stopped = true;
  return kTossStopped;
}

// Every MAXFEED messages passed on, the node packets are closed and routed:
// what the batch holds for them goes first. Routing may run the archiver:
// then everything goes and nobody waits for the held ends meanwhile. False
// when the batch could not be written.
bool FeedRoute(Packet& pkt) {
  const RunContext& ctx = pkt.ctx;
  const bool routes = !ctx.cfg.routes.empty();
  if (!(routes ? pkt.s.batch.Flush() : pkt.s.batch.FlushPackets())) return false;
  if (routes) pkt.s.writer.LetGo();
  ExcludedTime excluded(ctx.run);
  pkt.packets.NodePacketsClose();
  OutboundRoute(ctx, pkt.packets);
  ctx.toss.forwardFeed = 0;
  return true;
}

// A read error or a grunged packet ends its toss: what was tossed stays
// tossed; the rest of the packet stays on disk under another name instead
// of being deleted.
int PacketBroken(Packet& pkt, int rc) {
  const int err = pkt.in.ErrorNumber();
  pkt.in.Close();
  PacketFinish(pkt.ctx, pkt.s);
  if (rc == kPackedReadError) {
    const std::string kept = SetAside(pkt.path, "ERR");
    LogWrite("Encountered minor error (%d); packet kept as %s", err, SafeText(kept.empty() ? pkt.path : kept).c_str());
    ResumeClear(pkt.s);
    return kTossReadError;
  }
  const std::string kept = SetAside(pkt.path, GrungedExtension(pkt.name));
  if (kept.empty())
    LogWrite("Encountered major error; packet kept as %s", SafeText(pkt.path).c_str());
  else
    LogWrite("Encountered major error; renamed packet to *.BKT as %s", SafeText(kept).c_str());
  ResumeClear(pkt.s);
  return kTossRefused;
}

// A message that the end of the packet cuts short ends its toss: the
// messages before it stay tossed, the damaged one is neither stored nor
// passed on, and the packet is set aside under a name of its own.
int PacketDamaged(Packet& pkt, const TossMessageState& msg) {
  pkt.in.Close();
  PacketFinish(pkt.ctx, pkt.s);
  const std::string kept = SetAside(pkt.path, "BAD");
  LogWrite("Packet %s is damaged: the message at offset %llu is not whole (%s); the messages before it are tossed, "
           "the packet is %s%s",
           SafeText(pkt.name).c_str(), static_cast<unsigned long long>(msg.damageOffset),
           msg.damage ? msg.damage : "cut short", kept.empty() ? "kept as it is" : "set aside as ",
           kept.empty() ? "" : SafeText(plat::BaseName(kept)).c_str());
  ResumeClear(pkt.s);
  return kTossRefused;
}

// The packet's messages, one by one, from where the reader stands.
int MessagesToss(Packet& pkt, std::span<char> buffer) {
  const RunContext& ctx = pkt.ctx;
  TossState& s = pkt.s;
  const PackedReadLimits readLimits = PackedReadLimitsOf(ctx.cfg, ctx.nodes);
  MsgHeader msgHeader;
  TossMessageState msg;
  for (;;) {
    // The place to go on from after a crash: behind the last message done,
    // so that a resumed toss repeats none.
    s.batch.At(pkt.in.Tell());
    if (s.batch.Failed()) return PacketStop(pkt);
    if (!pkt.importOnly && static_cast<int64_t>(ctx.toss.forwardFeed) >= ctx.cfg.maxFeed && !FeedRoute(pkt))
      return PacketStop(pkt);
    int rc;
    {
      Timed timed(s, s.times.readNs);
      rc = PackedMessageRead(buffer, pkt.in, msgHeader, msg, readLimits);
    }
    if (rc == kPackedReadSkipped) continue;
    if (rc == kPackedReadEnd) break;
    if (rc == kPackedReadError || rc == kPackedReadGrunged || rc == kPackedReadDamaged) {
      if (!s.batch.Flush()) return PacketStop(pkt);
      return rc == kPackedReadDamaged ? PacketDamaged(pkt, msg) : PacketBroken(pkt, rc);
    }
    ++ctx.run.proc;
    ++s.totals.read;
    if (msg.textLength == 0 || !msg.text) continue;
    if (!msg.areaTag.empty() || msg.echomail)
      Echomail(pkt, msg, msgHeader);
    else
      Netmail(pkt, msg, msgHeader);
    if (pkt.stop || s.batch.Failed()) {
      // What the batch holds before this message still goes.
      s.batch.Flush();
      return PacketStop(pkt);
    }
  }

  s.batch.At(pkt.in.Tell());
  if (!s.batch.Flush()) return PacketStop(pkt);
  PacketFinish(ctx, s);
  if (!PacketDispose(pkt)) {
    // The resume file names the packet at its end: the next run takes it
    // up there, finds nothing left to toss and removes it. Nothing else is
    // tossed meanwhile, so nothing takes the resume file's place.
    LogWrite("The toss stops: %s is done but still there; the next run removes it", SafeText(pkt.name).c_str());
    s.stopped = true;
    return kTossStopped;
  }
  ResumeClear(s);
  return kTossDone;
}

// The start of a toss: fresh state, the resume file opened and locked, the
// message buffer, the batch. False when the toss cannot begin.
bool TossBegin(const RunContext& ctx, TossState& s) {
  if (ctx.toss.batchBlocked) {
    // The last run's batch is not complete: tossing on would write its
    // messages again. The resume file and the batch log stay as they are.
    LogWrite("Nothing is tossed until the writes in %s are complete", kBatchLogName);
    s.stopped = true;
    return false;
  }
  s.resume.reset(plat::OpenFile(kResumeFileName, O_RDWR | O_CREAT, 0644));
  if (!s.resume) {
    LogWrite("Couldn't open %s (errno %d)", kResumeFileName, errno);
    return false;
  }
  // Another tosser never runs beside this one (the run mutex); the lock
  // keeps anything else from writing the file meanwhile, where it can be had.
  (void)plat::LockRange(s.resume.get(), 0, kWholeFile, plat::LockKind::Exclusive, 0);
  try {
    s.buffer.assign(ctx.cfg.maxMsgSize + 1, '\0');
  } catch (const std::bad_alloc&) {
    LogWrite("Error allocating packet buffer!");
    return false;
  }
  s.batch.Begin(ctx.cfg, *s.dupes, *s.deferral, [&s](uint64_t position) { ResumeUpdate(s, position); });
  s.writer.UseBatch(&s.batch);
  return true;
}

}  // namespace

TossSession::TossSession(const RunContext& ctx, mailstore::DupeRings& dupes, OutboundPackets& packets)
    : ctx_(ctx), packets_(packets), state_(std::make_unique<State>()) {
  state_->dupes = &dupes;
  state_->deferral = &packets.Deferral();
  ctx.toss.forwardBytes.clear();
  begun_ = TossBegin(ctx, *state_);
}

TossSession::~TossSession() {
  End();
  state_->writer.Close();
}

void TossSession::End() {
  if (ended_) return;
  ended_ = true;
  State& s = *state_;
  s.batch.End(s.stopped);
  s.retry.reset();
  if (s.resume) {
    s.resume.reset();
    // A stopped toss is taken up again from the resume file.
    if (!s.stopped) FileDelete(kResumeFileName);
  }
  s.buffer.clear();
  s.buffer.shrink_to_fit();
}

MessageWriter& TossSession::Writer() { return state_->writer; }
TossBatch& TossSession::Batch() { return state_->batch; }
TossTotals& TossSession::Counts() { return state_->totals; }
TossTimings& TossSession::Times() { return state_->times; }
void TossSession::TimingsOn(bool on) { state_->timed = on; }
bool TossSession::Stopped() const { return state_->stopped; }

uint32_t TossSession::ReceivedFor(const EchoArea* area) const {
  auto it = state_->areas.find(area);
  return it == state_->areas.end() ? 0 : it->second.received;
}

std::optional<std::string> TossSession::ResumePacketPath() const {
  std::string content = ResumeContent(*state_);
  const size_t nl = content.find('\n');
  if (nl == std::string::npos || nl == 0) return std::nullopt;
  content.resize(nl);
  StripCrLf(content);
  if (content.empty()) return std::nullopt;
  return content;
}

PackedReadLimits PackedReadLimitsOf(const TosserConfig& cfg, const NodeLists& nodes) {
  PackedReadLimits limits;
  limits.grungeAttempts = cfg.grungeAttempts;
  limits.maxToHibit = cfg.maxToHibit;
  limits.maxFromHibit = cfg.maxFromHibit;
  limits.maxSubjHibit = cfg.maxSubjHibit;
  limits.killBadDates = (cfg.options & kOptKillBadDates) != 0;
  limits.keepTrailingBlankLines = (cfg.options & (kOptKeepPath | kOptKeepSeenBys | kOptKeepDupes)) != 0;
  limits.pseudoEids = (cfg.options & kOptPseudoEids) != 0;
  limits.ownAddresses = nodes.own.Head();
  return limits;
}

int PacketToss(TossSession& session, const std::string& path, const std::string& name) {
  TossState& s = session.state();
  if (s.stopped) return kTossStopped;
  Packet pkt(session.Context(), session.Packets(), s);
  pkt.path = path;
  pkt.name = name;
  pkt.importOnly = plat::SameTextNoCase(name, kRetryTossName);

  uint64_t size = 0;
  if (const std::optional<int> done = PacketOpen(pkt, path, size)) return *done;
  const std::span<char> buffer = MessageBufferFor(s, pkt.ctx.cfg, size);
  if (buffer.empty()) return kTossNoMemory;

  ShowPacket(pkt, size);
  for (auto& [area, counts] : s.areas) {
    counts.packetImported = counts.packetDupes = 0;
    counts.touched = false;
  }
  if (!PasswordAccepted(pkt)) return kTossRefused;

  ResumeSeek(pkt, path, size);
  ResumeBegin(s, path, pkt.in.Tell());
  s.batch.Packet(path, pkt.path, pkt.in.Tell());
  return MessagesToss(pkt, buffer);
}

bool TossedPacketRemove(const std::string& path) {
  if (FileDelete(path) == 0) return true;
  // Down to its header: a short packet, which holds no message and goes
  // wherever the next run meets it (in the inbound, or moved there out of
  // a bundle's folder).
  const plat::UniqueFd fd(plat::OpenFile(path, O_WRONLY));
  if (fd && ::ftruncate(fd.get(), static_cast<off_t>(kPacketHeaderSize)) == 0) {
    LogWrite("Packet %s is done but could not be deleted: emptied down to its header for the next run to remove",
             SafeText(plat::BaseName(path)).c_str());
    return true;
  }
  LogWrite("Packet %s is done but could neither be deleted nor emptied (errno %d)",
           SafeText(plat::BaseName(path)).c_str(), errno);
  return false;
}

void TossReport(TossSession& session) {
  const RunContext& ctx = session.Context();
  const TosserConfig& cfg = ctx.cfg;
  TossState& s = session.state();
  const bool vio = ctx.run.mode == RunMode::Vio;
  if (vio) {
    std::printf("\n");
    std::fflush(stdout);
  }
  auto plural = [](unsigned long n) { return n == 1 ? "" : "s"; };
  LogWrite(" -- Begin mail process report breakdown -- ");
  if (!cfg.groups.empty()) {
    LogWrite("  ** Group Mail **");
    unsigned number = 0;
    for (const auto& g : cfg.groups) {
      ++number;
      const GroupCounts& gc = ctx.run.groupCounts[g.get()];
      const unsigned long fwd = gc[kGroupCounterForwarded], imp = gc[kGroupCounterImported];
      if (fwd) LogWrite("  Forwarded %lu msg%s for group #%u \"%s\"", fwd, plural(fwd), number, g->id.c_str());
      if (imp) LogWrite("  Imported %lu msg%s into group #%u \"%s\"", imp, plural(imp), number, g->id.c_str());
    }
  }
  LogWrite("  ** Echo Mail **");
  for (const auto& a : cfg.echoAreas) {
    const EchoAreaCounts& ec = ctx.run.echoCounts[a.get()];
    const unsigned long t = ec.tossed, sent = ec.sent, d = ec.dupes;
    if (t && sent && d)
      LogWrite("  %-15.15s  Toss=%-4lu  Sent=%-4lu  Dupes=%lu", a->tag.c_str(), t, sent, d);
    else if (t && sent)
      LogWrite("  %-15.15s  Toss=%-4lu  Sent=%-4lu", a->tag.c_str(), t, sent);
    else if (t)
      LogWrite("  %-15.15s  Toss=%lu", a->tag.c_str(), t);
    else if (sent)
      LogWrite("  %-15.15s             Sent=%lu", a->tag.c_str(), sent);
  }
  const SpecialPacketTotals special = session.Packets().SpecialPacketCounts();
  const unsigned long passThrough = s.writer.Counts().passThrough, unknown = special.unknownArea,
                      insecure = special.insecure, dupes = s.totals.dupes;
  if (passThrough) LogWrite(" %lu echo msg%s in pass-thru area(s)", passThrough, plural(passThrough));
  if (unknown) LogWrite(" %lu echo msg%s in unknown area(s) (to UNKNOWN.PKT)", unknown, plural(unknown));
  if (insecure) LogWrite(" %lu echo msg%s from unlisted nodes (to INSECURE.$$$)", insecure, plural(insecure));
  if (dupes) {
    if (cfg.options & kOptKeepDupes)
      LogWrite(" %lu dupe msg%s rejected (to AREDUPES.$$$)", dupes, plural(dupes));
    else
      LogWrite(" %lu dupe echo msg%s rejected", dupes, plural(dupes));
  }
  const unsigned long netImported = s.writer.Counts().netmailImported, netForwarded = s.totals.netmailForwarded;
  if (netImported) LogWrite("  Netmail         Toss=%lu  Forwarded=%lu", netImported, netForwarded);
  if (s.totals.receipts)
    LogWrite(" Acknowledged %u return receipt request%s", s.totals.receipts, plural(s.totals.receipts));
  if (s.totals.netmailNotForwarded) {
    LogWrite(" %lu total netmail msg%s *not* forwarded", static_cast<unsigned long>(s.totals.netmailNotForwarded),
             plural(s.totals.netmailNotForwarded));
    if (cfg.options & kOptKeepNoForwards) LogWrite(" (Unforwarded msgs in FORWARD.$$$)");
  }
  if (s.totals.retried)
    LogWrite(" %u msg%s not stored, kept in %s for the next run", s.totals.retried, plural(s.totals.retried),
             kRetryPacketName);
  // Every message read counts once, whatever became of it: a dupe is also
  // received by its area, netmail for us is neither forwarded nor in an
  // area, and so no sum of the lines above is the number of messages.
  // (The group mail import runs after the toss and reports its own.)
  const unsigned long total = s.totals.read;
  if (total) LogWrite(" Total msgs processed: %lu", total);
  bool first = true;
  for (const NodeEntry* n = ctx.nodes.known.Head(); n; n = n->next) {
    const auto sent = ctx.toss.forwardBytes.find(n);
    const uint64_t bytes = sent == ctx.toss.forwardBytes.end() ? 0 : sent->second;
    if (!bytes) continue;
    if (first) LogWrite(" ***Breakdown of echo traffic");
    first = false;
    LogWrite("  %lu bytes to %s", static_cast<unsigned long>(bytes), FtnAddressDomainText(*n).c_str());
  }
  LogWrite(" -- End mail process report breakdown -- ");
}

}  // namespace tosser::toss
