/*
 * Writes the tosser's own netmail into a node's outbound packet: return receipts, and complaints
 * about echomail with a control-A in front of its AREA or SEEN-BY lines. A complaint takes a fixed
 * template with the area tag spliced in where its "%s" stands, then two CRs and up to the last
 * 1024 characters of the offending message's text. The caller's NoticeList is checked before
 * anything is written, and the node is remembered only once the write has succeeded.
 */
#include "tosser/toss/Notices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/FtnText.h"
#include "platform/TextCase.h"
#include "tosser/base/Log.h"
#include "tosser/config/NodeLists.h"
#include "tosser/ftn/HeaderAddress.h"
#include "tosser/ftn/MessageDate.h"
#include "tosser/outbound/OutboundPackets.h"

namespace tosser::toss {
using namespace msgbase;
using namespace tosser::run;
using namespace tosser::config;
using namespace tosser::outbound;

namespace {

// Only this many characters from the end of the quoted text are kept in a notice.
constexpr size_t kQuotedTail = 1024;

bool SameNode(const FtnAddress& a, const FtnAddress& b) {
  if (a.zone != b.zone || a.net != b.net || a.node != b.node || a.point != b.point) return false;
  return a.domain.empty() || b.domain.empty() || plat::SameTextNoCase(a.domain, b.domain);
}

// Zero-fills the slot and copies at most N-1 bytes, so the slot always ends in a NUL; with N = 36,
// a 50-character text keeps its first 35.
template <size_t N>
void SetSlot(char (&slot)[N], std::string_view text) {
  std::memset(slot, 0, N);
  std::memcpy(slot, text.data(), std::min(text.size(), N - 1));
}

// A notice's header from this system (the address chosen for the node) to `dest`.
MsgHeader NoticeHeader(const RunContext& ctx, const FtnAddress& node, std::string_view to, std::string_view subject,
                       const FtnAddress& dest) {
  MsgHeader h{};
  SetSlot(h.to, to);
  SetSlot(h.from, kNoticeAuthor);
  SetSlot(h.subject, subject);
  SetSlot(h.date, ftn::DayDate(ctx.run.Now()));
  ftn::HeaderDest(h, dest);
  // When AkaChoose finds no own address for the node, the origin fields stay zero from h{}.
  if (const NodeEntry* own = AkaChoose(&node, ctx.nodes.own.Head())) ftn::HeaderOrigin(h, *own);
  return h;
}

// Each template holds one "%s", where ComplaintSend splices in the tag.
const char kSeenByNotice[] =
    "Your node is passing messages with a control-a (^a, CTRL-A, ASCII 1)\r"
    "in front of the SEEN-BY lines in echo \"%s\".\r"
    "Reference FTS-0004 and FSC-0043 for more technical information.\r"
    "Please take the necessary steps to fix this incompatibility.\r\r"
    "    Thanks,\r    TOLLMR\r\rFollow is partial text of message:\r";
const char kAreaNotice[] =
    "Your node is passing messages with a control-a (^a, CTRL-A, ASCII 1)\r"
    "in front of the AREA: tag in echo \"%s\".\r"
    "Reference FTS-0004 and FSC-0043 for more technical information.\r"
    "Please take the necessary steps to fix this incompatibility.\r\r"
    "    Thanks,\r    TOLLMR\r\rFollows is (partial) text of message:\r";

// Returns 0 without writing when the node already got this kind of complaint in the list.
int ComplaintSend(const RunContext& ctx, OutboundPackets& packets, NoticeList& notices, const FtnAddress* node,
                  const std::string& tag, std::string_view text, uint8_t kind) {
  if (!node || tag.empty()) return -1;
  if (notices.Find(*node, kind)) return 0;
  // The node is both the destination and the key for choosing our own address.
  MsgHeader h = NoticeHeader(ctx, *node, "SysOp", "Invalid (broken) messages from your node", *node);
  MsgAttributeSet(h, kMsgAttrPrivate | kMsgAttrKillSent | kMsgAttrLocal);
  PacketOutput* out = packets.NodePacketOpen(ctx, *node, nullptr, kPacketEchomail);
  if (!out) return -1;
  const std::string body = SafeText(tag);
  const std::string complaint = kind == kNoticeSeenBy ? std::string(kSeenByNotice) : std::string(kAreaNotice);
  const size_t at = complaint.find("%s");
  // Text before "%s", the tag, then the text after those two characters: tag "X" gives ...in echo
  // "X".
  const std::string filled = complaint.substr(0, at) + body + complaint.substr(at + 2);
  // NoticeMessageWrite reports success as 1.
  if (NoticeMessageWrite(ctx, *out, h, filled, text) != 1) return -1;
  if (kind == kNoticeSeenBy)
    LogWrite("Bitched at %s%s about broken SEEN-BYs in area %s.", node->domain.c_str(), Ftn4DText(*node).c_str(),
             tag.c_str());
  else
    LogWrite("Bitched at %s about broken AREA: tags in area %s.", FtnAddressDomainText(*node).c_str(), tag.c_str());
  // Reached only after the write, so a failed complaint is tried again by the node's next such
  // message.
  notices.Remember(*node, tag, kind);
  return 0;
}

}  // namespace

// With kind 0, any entry of the node matches; otherwise its bit must be set, so an entry holding
// only kNoticeArea fails Find(node, kNoticeSeenBy).
bool NoticeList::Find(const FtnAddress& node, uint8_t kind) const {
  for (const Entry& e : entries_)
    if (SameNode(e.node, node) && (kind == 0 || (e.kinds & kind))) return true;
  return false;
}

// One entry per node: later kinds are OR-ed in, and the tag stays that of the first complaint.
void NoticeList::Remember(const FtnAddress& node, const std::string& tag, uint8_t kind) {
  for (Entry& e : entries_)
    if (SameNode(e.node, node)) {
      e.kinds |= kind;
      return;
    }
  entries_.push_back(Entry{node, tag, kind});
}

std::string NoticeList::Tag(const FtnAddress& node) const {
  for (const Entry& e : entries_)
    if (SameNode(e.node, node)) return e.tag;
  return {};
}

int NoticeMessageWrite(const RunContext& ctx, PacketOutput& out, MsgHeader& header, std::string_view text,
                       std::string_view quoted) {
  const size_t nul = quoted.find('\0');
  if (nul != std::string_view::npos) quoted = quoted.substr(0, nul);
  // After the cut at the first NUL, a 3000-character quote keeps characters 1976 to 2999.
  if (quoted.size() > kQuotedTail) quoted = quoted.substr(quoted.size() - kQuotedTail);
  std::string body(text);
  body += "\r\r";
  body.append(quoted);
  return SentMessageWrite(ctx, out, header, body, {});
}

int ReceiptSend(const RunContext& ctx, OutboundPackets& packets, const FtnAddress& node, MsgHeader& asking,
                const std::string& destDomain) {
  FtnAddress askingOrigin;
  ftn::OriginOfHeader(askingOrigin, asking);
  const std::string_view askingFrom = plat::SlotText(asking.from);
  const std::string_view askingSubject = plat::SlotText(asking.subject);
  // The receipt is addressed to the asking message's author and origin and carries its subject.
  MsgHeader h = NoticeHeader(ctx, node, askingFrom, askingSubject, askingOrigin);
  h.attribute = kMsgAttrIsReturnReceipt | kMsgAttrLocal | kMsgAttrKillSent | kMsgAttrPrivate;
  PacketOutput* out = packets.NodePacketOpen(ctx, node, nullptr, kPacketNetmail);
  if (!out) return -1;
  char text[256];
  // At most 20 characters of the date slot are printed, and snprintf cuts the line at 255
  // characters.
  std::snprintf(text, sizeof text, "Your msg dated %.20s was received at %s\r", asking.date,
                plat::FtnAddressDomainFirst(destDomain, asking.destZone, asking.destNet, asking.destNode,
                                            asking.destPoint)
                    .c_str());
  if (SentMessageWrite(ctx, *out, h, text, {}) != 1) return -1;
  // The request bit is cleared only after the receipt is written, so a failed write leaves it set.
  MsgAttributeClear(asking, kMsgAttrReturnReceiptRequest);
  return 0;
}

int SeenByNoticeSend(const RunContext& ctx, OutboundPackets& packets, NoticeList& notices, const FtnAddress* node,
                     const std::string& tag, std::string_view text) {
  return ComplaintSend(ctx, packets, notices, node, tag, text, kNoticeSeenBy);
}

int AreaNoticeSend(const RunContext& ctx, OutboundPackets& packets, NoticeList& notices, const FtnAddress* node,
                   const std::string& tag, std::string_view text) {
  return ComplaintSend(ctx, packets, notices, node, tag, text, kNoticeArea);
}

}  // namespace tosser::toss
