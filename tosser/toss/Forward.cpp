#include "tosser/toss/Forward.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/FtnText.h"
#include "platform/UniqueFd.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "tosser/ftn/ForwardLines.h"
#include "tosser/base/Log.h"
#include "tosser/base/Utility.h"
#include "tosser/base/RunState.h"
#include "tosser/config/NodeLists.h"
#include "tosser/ftn/HeaderAddress.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/outbound/Routing.h"
#include "tosser/ftn/PacketReader.h"
#include "tosser/ftn/PacketWriter.h"
#include "tosser/toss/TossRun.h"

namespace tosser::toss {
using namespace msgbase;
using namespace tosser::ftn;
using namespace tosser::run;
using namespace tosser::config;
using namespace tosser::outbound;

namespace {


using plat::UpToNul;

// Equal zone, net, node and point, and the same domain when both have one.
bool SameNode(const FtnAddress& a, const FtnAddress& b) { return SameAddress(a, b, kMaxDomainLength); }

bool InSpth(const SpthList& spth, const FtnAddress& a) {
  for (const SpthAddress& s : spth) {
    FtnAddress f{s.zone, s.net, s.node, s.point, s.domain};
    if (SameNode(f, a)) return true;
  }
  return false;
}

// The size of the non-empty regular file the path names, found case-blind
// and never through a link; nothing otherwise.
std::optional<long> NonEmptyRegularFileSize(const std::string& path) {
  const auto resolved = plat::ResolveExisting(path);
  const std::optional<uint64_t> size = resolved ? plat::RegularFileSize(*resolved) : std::nullopt;
  if (!size || *size == 0) return std::nullopt;
  return static_cast<long>(*size);
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// The file an ASSOC kludge names: its value up to CR (at most 256
// characters), without any directory part, blanks stripped.
std::string AssocFileName(const char* assoc) {
  std::string_view value = plat::SlotText(assoc, 256);
  value = value.substr(0, value.find('\r'));
  const size_t slash = value.find_last_of("/\\");
  if (slash != std::string_view::npos) value.remove_prefix(slash + 1);
  return Trim(value);
}

// The own address, the PATH and the SPTH lines towards links served from one
// own address; most areas use one.
struct OwnLines {
  const NodeEntry* own = nullptr;
  std::string path, spth;
};

// Messages of one feed mostly come with the same PATH and SPTH lines: the
// last ones read, and the lines a copy of them got, are kept and used again
// while they stay the same.
struct LinesMemo {
  bool parsed = false;
  std::string pathIn;                 // the message's PATH lines
  std::optional<NetNodeList> path;    // as read
  bool written = false;
  std::string spthIn;                 // the message's SPTH lines
  FtnAddress own;                     // the address the copy leaves with
  SpthOptions options;
  std::string pathOut, spthOut;       // the lines the copy got
};
const std::optional<NetNodeList>& PathRead(LinesMemo& m, std::string_view lines) {
  if (!m.parsed || m.pathIn != lines) {
    m.written = false;
    m.path = PathParse(lines);
    m.pathIn.assign(lines);
    m.parsed = true;
  }
  return m.path;
}

// The PATH and SPTH lines of a copy that leaves with `own`, for the message
// whose PATH lines PathRead read last.
void OwnLinesWrite(LinesMemo& m, std::string_view spthIn, const SpthList& spth, const FtnAddress& own,
                   SpthOptions options, OwnLines& lines) {
  if (!(m.written && m.spthIn == spthIn && SameAddressExactly(m.own, own) &&
        m.options.addPathToSpth == options.addPathToSpth && m.options.stripPathFromSpth == options.stripPathFromSpth)) {
    m.pathOut.clear();
    m.spthOut.clear();
    PathWrite(&*m.path, own, m.pathOut);
    SpthWrite(&*m.path, &spth, own, m.spthOut, options);
    m.spthIn.assign(spthIn);
    m.own = own;
    m.options = options;
    m.written = true;
  }
  lines.path.assign(m.pathOut);
  lines.spth.assign(m.spthOut);
}

// The SEEN-BY lines of the copies depend only on the list they are written
// from, which messages of one feed mostly share: the lines last written of
// each form are kept with their list.
struct SeenByLinesMemo {
  bool valid = false;
  NetNodeList list;
  std::string lines;
};

const std::string& SeenByLinesOf(SeenByLinesMemo& m, const NetNodeList& list) {
  if (!m.valid || m.list != list) {
    m.valid = false;
    m.lines.clear();
    SeenByWrite(list, m.lines);
    m.list = list;
    m.valid = true;
  }
  return m.lines;
}

// The tiny SEEN-BY list depends only on the area's links, the node the
// message came from and the own addresses: the last one made is kept with
// the values it was made from.
struct TinyMemo {
  bool valid = false;
  std::vector<FtnAddress> links, own;
  bool haveSource = false;
  FtnAddress source;
  std::optional<NetNodeList> tiny;
};

const std::optional<NetNodeList>& TinyOf(TinyMemo& m, const EchoArea& area, const FtnAddress* source,
                                         NodeEntry* ownList) {
  const NodeChain own{ownList};
  if (m.valid && m.haveSource == (source != nullptr) && (!source || SameAddressExactly(m.source, *source)) &&
      SameAddresses(m.links, area.links) && SameAddresses(m.own, own))
    return m.tiny;
  m.valid = false;
  m.tiny = SeenByTinyMake(area.links, source, ownList);
  AddressesKeep(m.links, area.links);
  AddressesKeep(m.own, own);
  m.haveSource = source != nullptr;
  if (source) m.source = *source;
  m.valid = true;
  return m.tiny;
}

// Where a copy went into a packet, so that it can be taken back out: the
// packet's end before it, or for a resend packet made for it, nothing (the
// file goes).
struct CopyPlace {
  PacketOutput* out = nullptr;  // a node packet; null: a resend packet
  std::string resendPath;
  uint64_t end = 0;
  bool madeForIt = false;
};

// Writes a copy that could not go into the node's packet into the node's
// resend packet instead, deferred as the run's packets are. 0, or -1 when
// that failed too. *place (when given) learns where it went.
int ResendWrite(const TosserConfig& cfg, PacketDeferral& deferral, const FtnAddress& node, MsgHeader& header,
                std::string_view text, std::string_view tag, const PackedMessageLines& lines = {}, uint32_t flags = 0,
                CopyPlace* place = nullptr) {
  const std::string path = ResendPacketPath(cfg, node);
  if (path.empty()) return -1;
  PacketOutput out;
  if (const int err = out.Open(path, &deferral)) {
    LogWrite("Couldn't open the resend packet \"%s\" -- errno = %d", path.c_str(), err);
    return -1;
  }
  const bool madeForIt = out.NeedsHeader();
  if (out.NeedsHeader()) {
    PacketHeaderFields f;
    f.variant = PacketVariant::Type22;
    f.dest = {node.zone, node.net, node.node, node.point, node.domain};
    if (out.WriteHeader(PacketHeaderEncode(f)) != 0) {
      // A full disk: the file made for it holds nothing and goes again.
      out.Close();
      EmptyPacketRemove(path);
      return -1;
    }
  }
  if (place) *place = CopyPlace{nullptr, path, out.EndOffset(), madeForIt};
  if (PackedMessageWrite(out, header, text, tag, lines, flags) != 1) return -1;
  LogWrite("A message for %s waits in %s", FtnAddressDomainText(node).c_str(), path.c_str());
  return 0;
}

// Takes the copies of a message that could not reach all its links back
// out of the packets they went into, so that the next run, which forwards
// the message again, sends none of them twice: out of the bytes a gathering
// batch keeps for a packet as well as out of the file (a batch may have been
// written in the middle of the message). A copy a failed batch took back
// already is not looked for again.
void CopiesTakeBack(const std::vector<CopyPlace>& places) {
  for (auto it = places.rbegin(); it != places.rend(); ++it) {
    if (it->out) {
      if (it->out->TakeBackTo(it->end) != 0)
        LogWrite("Couldn't take a copy back out of \"%s\"", it->out->path().c_str());
      continue;
    }
    if (it->madeForIt) {
      FileDelete(it->resendPath);
      continue;
    }
    PacketOutput resend;
    if (resend.Open(it->resendPath) != 0 || resend.CutBack(it->end) != 0)
      LogWrite("Couldn't take a copy back out of \"%s\"", it->resendPath.c_str());
  }
}

struct AssocState {
  std::string name;
  bool moved = false;   // now in the area's file directory
  bool refused = false;
};

void AssocForward(const TosserConfig& cfg, AssocState& assoc, const EchoArea& area, const NodeEntry& link) {
  if (assoc.refused || assoc.name.empty()) return;
  const std::string dir =
      assoc.moved ? plat::NormalizePath(area.fileDirectory) : FirstInbound(cfg);
  const std::string path = plat::JoinPath(dir, assoc.name);
  const std::optional<long> size = NonEmptyRegularFileSize(path);
  if (!size) return;
  HoldListAdd(cfg, &area, link, assoc.name, *size);
  if (area.fileDirectory.empty() || assoc.moved) return;
  const std::string target = plat::JoinPath(plat::NormalizePath(area.fileDirectory), assoc.name);
  const std::string from = plat::ResolveExisting(path).value_or(path);
  const plat::PlaceResult put = plat::CopyFile(from, target, true);
  switch (put.outcome) {
    case plat::Placed::NotDone:
      LogWrite("Copy of \"%s\" to \"%s\" failed.", from.c_str(), target.c_str());
      return;
    case plat::Placed::NotFlushed:
      // The copy is made: it is moved, and not copied again.
      FolderNotSyncedLog(target, put.error);
      break;
    case plat::Placed::Done: break;
  }
  LogWrite("Moved \"%s\" to \"%s\".", from.c_str(), target.c_str());
  ::unlink(from.c_str());
  assoc.moved = true;
}

}  // namespace

struct ForwardMemos::Memos {
  LinesMemo lines;
  SeenByLinesMemo tinyLines, fullLines;
  TinyMemo tiny;
  // The PATH and SPTH lines of each own address the copies of a message
  // leave with (the entries keep their room from message to message;
  // nothing in them outlives the call: each entry is written before it is
  // read).
  std::vector<OwnLines> owns;
  // Where the copies of the last echomail message went, for ForwardTakeBack.
  std::vector<CopyPlace> placed;
};

ForwardMemos::ForwardMemos() : memos_(std::make_unique<Memos>()) {}
ForwardMemos::~ForwardMemos() = default;

namespace {

int ForwardEchomail(const RunContext& ctx, OutboundPackets& packets, ForwardMemos::Memos& memos,
                    const ForwardMessage& msg, MsgHeader& header, EchoArea& area, const FtnAddress* source) {
  const TosserConfig& cfg = ctx.cfg;
  const std::string_view text = UpToNul(msg.text);
  if (text.find("\001RESCANNED") != std::string_view::npos) return 0;

  const std::optional<NetNodeList>& path = PathRead(memos.lines, msg.path);
  if (!path) return -1;
  std::optional<SpthList> spth = SpthParse(msg.spth);
  if (!spth) {
    LogWrite("Got SPTH in msg but can't parse it. An excerpt follows:");
    LogWrite("  Wierd SPTH >> '%.30s'", SafeText(msg.spth.substr(0, 30)).c_str());
    return -1;
  }
  // The message has been here before.
  if (SpthHasOwnAddress(*spth, ctx.nodes.own.Head())) return -1;

  const bool tinyMode = (cfg.options & kOptTinySeenBys) != 0;
  const bool checkSeenBys = (cfg.options & kOptCheckSeenBys) != 0;
  NetNodeList full, seen;
  if (!tinyMode && !UpToNul(msg.seenBy).empty()) {
    std::optional<NetNodeList> incoming = SeenByParse(msg.seenBy);
    if (!incoming) return -1;
    if (checkSeenBys) seen = *incoming;
    full = std::move(*incoming);
    if (SeenByLinksAdd(full, seen.size(), area.links, source, false) == 0) return -1;
    // Every system a message passes puts itself into its SEEN-BYs.
    const FtnAddress* toward = source ? source : (area.links.empty() ? nullptr : area.links.front());
    if (const NodeEntry* own = AkaChoose(toward, ctx.nodes.own.Head())) full.push_back({own->net, own->node});
    SeenBySort(full);
  }
  const std::optional<NetNodeList>& tiny = TinyOf(memos.tiny, area, source, ctx.nodes.own.Head());
  if (!tiny) {
    LogVerbose(2, "Tiny Seenbys couldn't be generated");
    return -1;
  }
  // Each form of the SEEN-BY lines is looked for when a link first needs it.
  const std::string* tinyLines = nullptr;
  const std::string* fullLines = nullptr;

  std::vector<OwnLines>& owns = memos.owns;
  size_t ownCount = 0;
  AssocState assoc;
  if ((cfg.options & kOptForwardFiles) && msg.assoc) {
    assoc.name = AssocFileName(msg.assoc);
    if (!assoc.name.empty() && (!msg.filesAllowed || !plat::IsPlainComponent(assoc.name))) {
      LogWrite("ASSOC file \"%s\" in area %s not forwarded: %s", SafeText(assoc.name).c_str(), area.tag.c_str(),
               msg.filesAllowed ? "not a plain file name" : "the packet had no password");
      assoc.refused = true;
    }
  }

  bool incomplete = false;
  // Where each copy went; taken back out when another could not be written.
  std::vector<CopyPlace> places;
  for (NodeEntry* link : area.links) {
    if (source && SameNode(*link, *source)) continue;
    if (link->paused) continue;
    if (InSpth(*spth, *link)) continue;
    if (checkSeenBys && source && link->zone == source->zone &&
        (link->domain.empty() || source->domain.empty() || plat::SameTextNoCase(link->domain, source->domain))) {
      const NetNodePair pair{link->net, link->node};
      if (std::find(seen.begin(), seen.end(), pair) != seen.end()) continue;
    }
    const NodeEntry* own = AkaChoose(link, ctx.nodes.own.Head());
    if (!own) return -1;
    HeaderOrigin(header, *own);
    PacketOutput* out = packets.NodePacketOpen(ctx, *link, own, kPacketEchomail);
    // A link whose domain makes no file name never gets a packet (logged).
    if (!out && !DomainIsValid(link->domain)) continue;
    HeaderDest(header, *link);

    OwnLines* lines = nullptr;
    for (size_t i = 0; i < ownCount; ++i)
      if (owns[i].own == own) lines = &owns[i];
    if (!lines) {
      if (ownCount == owns.size()) owns.emplace_back();
      lines = &owns[ownCount++];
      lines->own = own;
      OwnLinesWrite(memos.lines, msg.spth, *spth, *own, {cfg.addPathToSpth, cfg.stripPathFromSpth}, *lines);
    }
    const bool useTiny = tinyMode || link->zone != own->zone || !plat::SameTextNoCase(link->domain, own->domain);
    PackedMessageLines rendered;
    rendered.spth = lines->spth;
    if (useTiny && !tinyLines) tinyLines = &SeenByLinesOf(memos.tinyLines, *tiny);
    if (!useTiny && !fullLines) fullLines = &SeenByLinesOf(memos.fullLines, full);
    rendered.seenBy = useTiny ? *tinyLines : *fullLines;
    rendered.path = lines->path;
    uint64_t bytes = 0;
    const uint32_t flags = (link->atPath & 1) ? kPacketWritePath : 0;
    const uint64_t end = out ? out->EndOffset() : 0;
    CopyPlace resent;
    if (out && SentMessageWrite(ctx, *out, header, text, area.tag, rendered, flags, &bytes) == 1) {
      ctx.toss.forwardBytes[link] += bytes;
      ++ctx.run.echoCounts[&area].sent;
      places.push_back(CopyPlace{out, {}, end, false});
    } else if (ResendWrite(cfg, packets.Deferral(), *link, header, text, area.tag, rendered, flags, &resent) != 0) {
      incomplete = true;
    } else {
      places.push_back(resent);
    }
    AssocForward(cfg, assoc, area, *link);
  }
  if (incomplete)
    CopiesTakeBack(places);
  else
    memos.placed = std::move(places);
  return incomplete ? kForwardIncomplete : 0;
}

int ForwardGroupmail(const RunContext& ctx, OutboundPackets& packets, const ForwardMessage& msg, MsgHeader& header,
                     GroupArea& group) {
  if (!group.uplink) return -1;
  PacketOutput* out = packets.NodePacketOpen(ctx, *group.uplink, nullptr, kPacketEchomail);
  if (!out || SentMessageWrite(ctx, *out, header, UpToNul(msg.text), group.id) != 1)
    return ResendWrite(ctx.cfg, packets.Deferral(), *group.uplink, header, UpToNul(msg.text), group.id) == 0
               ? 0
               : kForwardIncomplete;
  ++ctx.run.groupCounts[&group][kGroupCounterForwarded];
  return 0;
}

// Copies the files a netmail message attaches (the words of its subject)
// from the inbound directories to the outbound one and names them in the
// destination's flow file. -1 when the flow file cannot be opened.
int AttachesForward(const TosserConfig& cfg, const ForwardMessage& msg, const MsgHeader& header,
                    const NodeEntry& dest) {
  const std::string flow = OutboundPacketPath(cfg, (header.attribute & kMsgAttrCrash) ? 'C' : 'N', dest);
  if (flow.empty()) return -1;
  const plat::UniqueFd fd(plat::OpenFile(flow, O_WRONLY | O_CREAT | O_APPEND, 0644));
  if (!fd) {
    LogWrite("Couldn't open flow file \"%s\" -- errno = %d", flow.c_str(), errno);
    return -1;
  }
  const std::string subject = Trim(plat::SlotText(header.subject));
  const std::string destText = std::to_string(dest.zone) + ":" + std::to_string(dest.net) + "/" +
                               std::to_string(dest.node) + "." + std::to_string(dest.point) + "@" + dest.domain;
  size_t p = 0;
  while (p < subject.size()) {
    while (p < subject.size() && (subject[p] == ' ' || subject[p] == '\t')) ++p;
    size_t end = p;
    while (end < subject.size() && subject[end] != ' ' && subject[end] != '\t') ++end;
    if (end == p) break;
    const std::string word = subject.substr(p, end - p);
    p = end;
    // Only a plain name of a file in our own inbound directories, and only
    // for mail from a node that proved itself with its packet password.
    if (!msg.filesAllowed || !plat::IsPlainComponent(word)) {
      LogWrite("Netmail File Attach File '%s' for %s left alone: %s", SafeText(word).c_str(), destText.c_str(),
               msg.filesAllowed ? "not a plain file name" : "the packet had no password");
      continue;
    }
    std::string found;
    for (const std::string& dir : cfg.inbound) {
      const std::string candidate = plat::JoinPath(plat::NormalizePath(dir), word);
      if (NonEmptyRegularFileSize(candidate)) {
        found = plat::ResolveExisting(candidate).value_or(candidate);
        break;
      }
    }
    if (found.empty()) {
      LogWrite("Netmail File Attach File '%s' not found in any inbound directory", SafeText(word).c_str());
      continue;
    }
    const std::string target = plat::JoinPath(cfg.outbound, word);
    std::string sent = found;
    const plat::PlaceResult put = plat::CopyFile(found, target, true);
    switch (put.outcome) {
      case plat::Placed::NotDone: LogWrite("Copy of \"%s\" to \"%s\" failed.", found.c_str(), target.c_str()); break;
      case plat::Placed::NotFlushed: FolderNotSyncedLog(target, put.error); [[fallthrough]];
      case plat::Placed::Done:
        LogWrite("Copied '%s' to '%s'", found.c_str(), target.c_str());
        ::unlink(found.c_str());
        sent = target;
        break;
    }
    const std::string line = "^" + FlowFileName(sent) + "\r\n";
    if (!plat::WriteAll(fd.get(), line.data(), line.size()))
      LogWrite("Couldn't write to flow file \"%s\"", flow.c_str());
    LogWrite("Netmail File Attach File '%s' sent to %s", SafeText(word).c_str(), destText.c_str());
  }
  return 0;
}

int ForwardNetmail(const RunContext& ctx, OutboundPackets& packets, const ForwardMessage& msg, MsgHeader& header) {
  NodeEntry dest, src;
  DestOfHeader(dest, header);
  dest.domain = msg.destDomain;
  OriginOfHeader(src, header);
  src.domain = msg.origDomain;
  FtnAddressComplete(&dest, ctx.nodes.own.Head());
  FtnAddressComplete(&src, ctx.nodes.own.Head());
  if ((header.attribute & kMsgAttrFileAttached) && AttachesForward(ctx.cfg, msg, header, dest) != 0) return -1;
  PacketOutput* out = packets.NodePacketOpen(ctx, dest, &src, kPacketNetmail);
  if (!out) return -1;
  return SentMessageWrite(ctx, *out, header, UpToNul(msg.text), {}) == 1 ? 0 : -1;
}

}  // namespace

ForwardMessage ForwardMessageOf(const TossMessageState& msg, bool filesAllowed) {
  ForwardMessage f;
  f.text = msg.text ? std::string_view(msg.text, msg.textLength) : std::string_view();
  f.seenBy = msg.seenBy;
  f.path = msg.path;
  f.spth = msg.spth;
  f.assoc = msg.assoc;
  f.origDomain = msg.origDomain;
  f.destDomain = msg.destDomain;
  f.filesAllowed = filesAllowed;
  return f;
}

int MessageForward(const RunContext& ctx, OutboundPackets& packets, ForwardMemos& memos, const ForwardMessage& msg,
                   MsgHeader& header, EchoArea* echo, GroupArea* group, const FtnAddress* source) {
  ++ctx.toss.forwardFeed;
  memos.memos().placed.clear();
  if (echo) return ForwardEchomail(ctx, packets, memos.memos(), msg, header, *echo, source);
  if (group) return ForwardGroupmail(ctx, packets, msg, header, *group);
  return ForwardNetmail(ctx, packets, msg, header);
}

void ForwardTakeBack(ForwardMemos& memos) {
  CopiesTakeBack(memos.memos().placed);
  memos.memos().placed.clear();
}

std::string ResendPacketPath(const TosserConfig& cfg, const FtnAddress& node) {
  const std::string dir = FirstInbound(cfg);
  if (dir.empty() || !DomainIsValid(node.domain)) return {};
  return plat::JoinPath(dir, "RESEND." + FtnAddressFileName(node) + ".$$$");
}

void ResendPacketsFlush(const RunContext& ctx, OutboundPackets& packets) {
  for (NodeEntry* node = ctx.nodes.known.Head(); node; node = node->next) {
    const std::string name = ResendPacketPath(ctx.cfg, *node);
    const std::optional<std::string> path = name.empty() ? std::nullopt : plat::ResolveExisting(name);
    if (!path) continue;
    std::string bytes;
    {
      const plat::UniqueFd fd(plat::OpenFile(*path, O_RDONLY));
      struct stat st {};
      if (!fd || ::fstat(fd.get(), &st) != 0) continue;
      bytes.resize(static_cast<size_t>(st.st_size));
      if (plat::ReadFullAt(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) continue;
    }
    // Too short for a header and the end bytes: made on a full disk, it
    // holds no message.
    if (bytes.size() < kPacketHeaderSize + 2) {
      FileDelete(*path);
      LogWrite("Removed \"%s\": it holds no message", path->c_str());
      continue;
    }
    // Its messages lie between the header and the two end bytes.
    if (bytes.compare(bytes.size() - 2, 2, std::string(2, '\0')) != 0) {
      LogWrite("Resend packet \"%s\" is not whole; left alone", path->c_str());
      continue;
    }
    const std::string_view messages =
        std::string_view(bytes).substr(kPacketHeaderSize, bytes.size() - kPacketHeaderSize - 2);
    PacketOutput* out = messages.empty() ? nullptr : packets.NodePacketOpen(ctx, *node, nullptr, kPacketEchomail);
    if (!messages.empty() && (!out || out->Append(messages) != 0)) {
      LogWrite("Couldn't pass on the messages of \"%s\" yet", path->c_str());
      continue;
    }
    FileDelete(*path);
    LogWrite("Passed on the messages waiting in \"%s\"", path->c_str());
  }
}

}  // namespace tosser::toss
