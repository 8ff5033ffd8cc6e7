/*
 * Keeps track of the packet files a run writes and who writes to each. files_ maps a path to one
 * PacketOutput with a user count, so nodes whose packets get the same path (points routed to their
 * boss) share one file, which closes only when its last user releases it. Node packets are keyed
 * by the NodeEntry that KnownNodeFind returns, with their kind and the address they were opened
 * for. Special packets sit in special_ by mode, each holding one user of its file. The destructor
 * closes node packets before special ones.
 */
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/outbound/Routing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include "platform/UniqueFd.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "platform/TextFile.h"
#include "tosser/outbound/BusyFlags.h"
#include "tosser/base/Log.h"
#include "tosser/config/NodeLists.h"
#include "tosser/base/RunState.h"

namespace tosser::outbound {
using namespace tosser::ftn;
using namespace tosser::run;
using namespace tosser::config;

// A path that is already open only gains a user. The pointer returned stays valid until
// FileRelease drops the last user, because files_ owns it through a unique_ptr.
PacketOutput* OutboundPackets::FileOpen(const std::string& path) {
  auto it = files_.find(path);
  if (it != files_.end()) {
    ++it->second.users;
    return it->second.out.get();
  }
  auto out = std::make_unique<PacketOutput>();
  // A nonzero result is the errno of the failed open. Nothing enters files_, so the caller gets
  // null and no user is counted.
  if (const int err = out->Open(path, &deferral_)) {
    LogWrite("Couldn't open packet \"%s\" -- errno = %d", path.c_str(), err);
    return nullptr;
  }
  LogVerbose(2, "Open Pkt: '%s'  Handle=%u", path.c_str(), static_cast<unsigned>(out->fd()));
  PacketOutput* raw = out.get();
  files_[path] = OpenFile{std::move(out), 1};
  return raw;
}

// Searches by pointer, since callers hold only the PacketOutput; a pointer not in files_ is
// ignored. Erasing destroys the PacketOutput, so no caller may use it afterwards.
void OutboundPackets::FileRelease(PacketOutput* out) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->second.out.get() != out) continue;
    if (--it->second.users <= 0) files_.erase(it);
    return;
  }
}

PacketOutput* OutboundPackets::SpecialOpen(const TosserConfig& cfg, uint32_t mode, const FtnAddress* origin) {
  // Once a mode's packet is open it is reused as it is. An unknown-area packet therefore keeps the
  // name of the first origin it was opened with, whatever origin later calls pass.
  if (special_[mode]) return special_[mode];
  const std::string dir = FirstInbound(cfg);
  if (dir.empty()) return nullptr;
  std::string name;
  switch (mode) {
    case kPacketUnknownArea:
      // Example: origin 2:250/5.0@fidonet with a fit domain gives "U.2.250.5.0.fidonet.PKT".
      // Without an origin, or with an unfit domain, everything goes to UNKNOWN.$$$.
      if (origin && DomainIsValid(origin->domain))
        name = "U." + FtnAddressFileName(*origin) + ".PKT";
      else
        name = "UNKNOWN.$$$";
      break;
    case kPacketInsecure: name = "INSECURE.$$$"; break;
    case kPacketDupes: name = "AREDUPES.$$$"; break;
    // Mode 4 is the only other mode IsSpecial lets through to here.
    default: name = "FORWARD.$$$"; break;
  }
  PacketOutput* out = FileOpen(plat::JoinPath(dir, name));
  if (!out) return nullptr;
  if (out->NeedsHeader()) {
    PacketHeaderFields f;
    f.variant = PacketVariant::Type22;
    if (mode == kPacketUnknownArea && origin)
      f.orig = {origin->zone, origin->net, origin->node, origin->point, origin->domain};
    // On a header failure the user is released and the file is removed if still empty.
    // special_[mode] stays null, so a later call tries again.
    if (out->WriteHeader(PacketHeaderEncode(f)) != 0) {
      LogWrite("Couldn't write the header of \"%s\"", out->path().c_str());
      const std::string path = out->path();
      FileRelease(out);
      EmptyPacketRemove(path);
      return nullptr;
    }
  }
  special_[mode] = out;
  return out;
}

namespace {

// The header of a node's new packet. The destination is the node, or the
// via node of the first ROUTE whose mask fits the node; with noDestPoint its
// point is written 0 (a point routed to its boss). The origin is `own`, else
// the own address chosen for the node, else the first ADDRESS. The password
// is the node's packet password.
int NodeHeaderWrite(const RunContext& ctx, PacketVariant variant, PacketOutput& out, const FtnAddress& node, const FtnAddress* own,
                    bool noDestPoint) {
  FtnAddress destination = node;
  if (const NodeEntry* via = RouteVia(ctx.cfg, node)) destination = *via;
  if (noDestPoint) destination.point = 0;
  const FtnAddress* origin = own ? own : AkaChoose(&node, ctx.nodes.own.Head());
  const std::string* password = ctx.nodes.PktPasswordFind(node);
  return PacketHeaderWrite(variant, out, destination, origin, password ? std::string_view(*password) : std::string_view(),
                           ctx.run.Now());
}

}  // namespace

int OutboundPackets::SpecialWrite(const RunContext& ctx, uint32_t mode, const TossMessageState& msg, MsgHeader& header,
                                  const FtnAddress* origin, bool withTag, bool withBlocks, bool countsAsSent) {
  // An empty address is enough: a special mode makes NodePacketOpen go straight to SpecialOpen,
  // which looks only at the mode and the origin.
  PacketOutput* out = NodePacketOpen(ctx, FtnAddress{}, origin, mode);
  if (!out) return -1;
  // withBlocks adds the SEEN-BY and PATH lines the reader cut off. Otherwise the bare text is
  // written, or an empty text when msg.text is null.
  const std::string text =
      withBlocks ? TextWithBlocks(msg) : std::string(msg.text ? std::string_view(msg.text, msg.textLength) : "");
  const std::string_view tag = withTag ? std::string_view(msg.areaTag) : std::string_view();
  const int rc = countsAsSent ? SentMessageWrite(ctx, *out, header, text, tag) : PackedMessageWrite(*out, header, text, tag);
  // A PackedMessageWrite result of 1 means written; every other result becomes -1.
  return rc == 1 ? 0 : -1;
}

void EmptyPacketRemove(const std::string& path) {
  struct stat st {};
  // Only a regular file of size zero is unlinked, so a packet holding any bytes is never removed
  // here.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) ::unlink(path.c_str());
}

std::string OutboundPacketPath(const TosserConfig& cfg, char prefix, const FtnAddress& a) {
  // Both callers in this file check for the empty result before opening anything.
  if (!DomainIsValid(a.domain)) return {};
  const std::string name = OutboundNameCut(std::string(1, prefix) + "." + FtnAddressFileName(a));
  return plat::JoinPath(cfg.outbound, name);
}

namespace {
// Modes 1 to 4 are the special ones. The netmail bits 0x4000 and 0x2000 lie far above that range,
// so netmail is never special.
bool IsSpecial(uint32_t mode) { return mode >= kPacketUnknownArea && mode <= kPacketNotForwarded; }
int KindOf(const TosserConfig& cfg, uint32_t mode) {
  // Example: kPacketNetmail with NOROUTENET set gives kKindNetmailT, a T packet. Adding
  // kPacketNeverT gives kKindNetmail. Mode 0 gives echomail.
  if (!(mode & kPacketNetmail)) return kKindEchomail;
  return (!(mode & kPacketNeverT) && (cfg.options & kOptNoRouteNet)) ? kKindNetmailT : kKindNetmail;
}
}  // namespace

OutboundPackets::~OutboundPackets() {
  // Both calls only release users. The files_ map frees whatever remains when the members are
  // destroyed, and deferral_, declared first, is destroyed last.
  NodePacketsClose();
  SpecialPacketsClose();
}

PacketOutput* OutboundPackets::NodePacketOpen(const RunContext& ctx, const NodeEntry& node, const FtnAddress* own,
                                              uint32_t mode) {
  // The look-up below would find this very record again when it opened its
  // packet when given this address: the packet it holds is the answer.
  if (!IsSpecial(mode)) {
    // The shortcut needs both the same kind and exactly the address the packet was opened for.
    // Anything else takes the full look-up, which may close this packet and open one of another
    // kind.
    const auto open = nodePackets_.find(&node);
    if (open != nodePackets_.end()) {
      const NodePacket& p = open->second;
      if (p.kind == KindOf(ctx.cfg, mode) && SameAddressExactly(p.openedFor, node)) return p.file;
    }
  }
  return NodePacketOpen(ctx, static_cast<const FtnAddress&>(node), own, mode);
}

PacketOutput* OutboundPackets::NodePacketOpen(const RunContext& ctx, const FtnAddress& node, const FtnAddress* own,
                                              uint32_t mode) {
  const TosserConfig& cfg = ctx.cfg;
  if (IsSpecial(mode)) return SpecialOpen(cfg, mode, own);
  const int kind = KindOf(cfg, mode);

  // A point's mail goes to its boss unless the point is one of ours.
  const bool noDestPoint = (cfg.options & kOptRoutePoints) && node.point != 0;
  FtnAddress named = node;
  // Example with ROUTEPOINTS: mail for 2:250/5.3, not one of our addresses, goes into the file
  // named for 2:250/5.0. The header's destination point is written 0 even for our own point.
  if (noDestPoint && !ctx.nodes.IsOwnAddress(node)) named.point = 0;

  NodeEntry parsed;
  static_cast<FtnAddress&>(parsed) = node;
  // An unknown node gets no packet. The record found, not the address, keys nodePackets_.
  NodeEntry* known = ctx.nodes.KnownNodeFind(&parsed);
  if (!known) return nullptr;
  if (const auto open = nodePackets_.find(known); open != nodePackets_.end()) {
    // A kind change closes the old packet first. For example, an open echomail packet followed by
    // NOROUTENET netmail leads to a T packet.
    if (open->second.kind == kind) return open->second.file;
    LogVerbose(2, "Changing packet type. Closing %u", static_cast<unsigned>(open->second.file->fd()));
    NodePacketClose(known);
  }
  // The node is marked busy for the mailer before its file is opened. BusyFlagSet's result does
  // not stop the open.
  BusyFlagSet(ctx, node);

  const std::string path = OutboundPacketPath(cfg, kind == kKindNetmailT ? 'T' : 'P', named);
  if (path.empty()) {
    LogWrite("No packet for %s: unusable domain", SafeText(FtnAddressText(node)).c_str());
    return nullptr;
  }
  PacketOutput* out = FileOpen(path);
  if (!out) return nullptr;
  // Only a file that needs a header gets one; an existing packet is appended to as it stands. On
  // failure the user just counted is released.
  if (out->NeedsHeader() &&
      NodeHeaderWrite(ctx, PacketVariantFor(known->packetOptions), *out, node, own, noDestPoint) != 0) {
    LogWrite("\n**Seek error creating packet\n");
    FileRelease(out);
    return nullptr;
  }
  nodePackets_[known] = NodePacket{out, kind, node};
  return out;
}

void OutboundPackets::NodePacketClose(const NodeEntry* node) {
  // A null record, or one with no open packet, is ignored. The entry is erased before the release,
  // so the map never points at a freed file.
  const auto open = node ? nodePackets_.find(node) : nodePackets_.end();
  if (open == nodePackets_.end()) return;
  PacketOutput* file = open->second.file;
  nodePackets_.erase(open);
  FileRelease(file);
}

void OutboundPackets::NodePacketsClose() {
  while (!nodePackets_.empty()) NodePacketClose(nodePackets_.begin()->first);
}

void OutboundPackets::SpecialPacketsClose() {
  // Null slots are skipped, and every slot is reset so that SpecialOpen reopens the packet on its
  // next use.
  for (PacketOutput*& out : special_) {
    if (out) FileRelease(out);
    out = nullptr;
  }
}

int SentMessageWrite(const RunContext& ctx, PacketOutput& out, MsgHeader& header, std::string_view text, std::string_view tag,
                     const PackedMessageLines& lines, uint32_t flags, uint64_t* bytesWritten) {
  const int rc = PackedMessageWrite(out, header, text, tag, lines, flags, bytesWritten);
  // Only a result of 1 counts toward the run's Sent counter.
  if (rc == 1) ++ctx.run.sent;
  return rc;
}

int OutboundPackets::UnknownPacketWrite(const RunContext& ctx, const TossMessageState& msg, MsgHeader& header,
                                        const FtnAddress* origin) {
  // Mail of unknown areas is not mail sent.
  if (SpecialWrite(ctx, kPacketUnknownArea, msg, header, origin, true, true, false) != 0) return -1;
  // The totals count only messages that actually reached their packet.
  ++totals_.unknownArea;
  return 0;
}

int OutboundPackets::InsecurePacketWrite(const RunContext& ctx, const TossMessageState& msg, MsgHeader& header) {
  if (SpecialWrite(ctx, kPacketInsecure, msg, header, nullptr, true, true) != 0) return -1;
  ++totals_.insecure;
  return 0;
}

int OutboundPackets::DupesPacketWrite(const RunContext& ctx, const TossMessageState& msg, MsgHeader& header) {
  if (SpecialWrite(ctx, kPacketDupes, msg, header, nullptr, true, true) != 0) return -1;
  ++totals_.dupes;
  return 0;
}

int OutboundPackets::ForwardPacketWrite(const RunContext& ctx, const TossMessageState& msg, MsgHeader& header) {
  // Netmail that is not forwarded is written without an AREA tag and without SEEN-BY or PATH
  // lines.
  if (SpecialWrite(ctx, kPacketNotForwarded, msg, header, nullptr, false, false) != 0) return -1;
  ++totals_.notForwarded;
  return 0;
}

int HoldListAdd(const TosserConfig& cfg, const EchoArea* area, const FtnAddress& node, const std::string& fileName, long size) {
  // A name that is not a plain component is refused before anything is opened or created.
  if (!plat::IsPlainComponent(fileName)) {
    LogWrite("Refused to hold \"%s\": not a plain file name", SafeText(fileName).c_str());
    return -1;
  }
  const std::string dir =
      area && !area->fileDirectory.empty() ? plat::NormalizePath(area->fileDirectory) : FirstInbound(cfg);
  const std::string path = OutboundPacketPath(cfg, 'H', node);
  if (dir.empty() || path.empty()) return -1;
  plat::UniqueFd fd(plat::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, 0644));
  if (!fd) {
    LogWrite("Couldn't open hold list \"%s\" -- errno = %d", path.c_str(), errno);
    return -1;
  }
  // Others may read the list meanwhile, not write it.
  if (plat::LockRange(fd.get(), 0, uint64_t{1} << 62, plat::LockKind::Exclusive, 10000) != plat::kNoError) {
    // If the lock cannot be had, the file is closed unwritten, though the O_CREAT open may already
    // have created it empty.
    fd.reset();
    LogWrite("Couldn't open hold list \"%s\" -- in use", path.c_str());
    return -1;
  }
  // The line is the flow-file form of the full path, ended with CR LF. O_APPEND puts it after
  // every earlier entry.
  const std::string line = plat::ToCrLf(FlowFileName(plat::JoinPath(dir, fileName)) + "\n");
  const bool written = plat::WriteAll(fd.get(), line.data(), line.size());
  fd.reset();
  if (!written) {
    LogWrite("Couldn't write hold list \"%s\"", path.c_str());
    return -1;
  }
  LogWrite("\nForwarded file \"%s\" for area \"%s\" to %s (%ld bytes)\n", fileName.c_str(),
           area ? area->tag.c_str() : "", node.domain.empty() ? Ftn4DText(node).c_str() : FtnAddressDomainText(node).c_str(),
           size);
  return 0;
}

}  // namespace tosser::outbound
