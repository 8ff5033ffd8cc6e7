// Netmail the tosser writes of its own during the toss: a return receipt to
// the system a message asking for one came from (ACKNOWLEDGERRQ), and a
// complaint to a node that passes echomail whose AREA line or SEEN-BY lines
// carry a control-A in front. A node gets each kind of complaint at most once
// a run. The messages go into the node's outbound packet like any netmail.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tosser/base/Version.h"
#include "tosser/ftn/Address.h"
#include "msgbase/MsgHeader.h"
#include "tosser/ftn/PacketWriter.h"
#include "tosser/config/RunContext.h"

namespace tosser::outbound {
class OutboundPackets;
}  // namespace tosser::outbound

namespace tosser::toss {
using tosser::ftn::FtnAddress;
using tosser::ftn::PacketOutput;
using msgbase::MsgHeader;

// The author of every notice.
inline constexpr std::string_view kNoticeAuthor = run::kProductName;

// Kinds of complaint (bits of a notice list entry).
enum NoticeKind : uint8_t { kNoticeArea = 1, kNoticeSeenBy = 2 };

// A return receipt for the message whose header is given, to `node` (the
// origin of the packet it came in); `destDomain` is the message's
// destination domain. Clears the return-receipt request bit of the asking
// header. 0 sent, -1 no packet.
[[nodiscard]] int ReceiptSend(const run::RunContext& ctx, outbound::OutboundPackets& packets, const FtnAddress& node,
                              MsgHeader& asking, const std::string& destDomain);

// The nodes complained to in a toss, and of what: each kind of complaint
// goes to a node once (the toss session keeps the list). An entry matches
// by zone, net, node, point and, when both have one, the domain without
// regard to case; with a kind, also by that kind's bit. The tag plays no
// part in matching.
class NoticeList {
 public:
  bool Find(const FtnAddress& node, uint8_t kind) const;
  // Adds the kind to the node's entry, or appends an entry with a copy of
  // the tag.
  void Remember(const FtnAddress& node, const std::string& tag, uint8_t kind);
  // The tag of the node's first complaint; empty when none.
  std::string Tag(const FtnAddress& node) const;

 private:
  struct Entry {
    FtnAddress node;
    std::string tag;  // the area of the first complaint
    uint8_t kinds = 0;
  };
  std::vector<Entry> entries_;
};

// The complaints, quoting the offending message's text. 0 sent or sent
// before (in the list); -1 not sent (no node, an empty tag, no packet).
[[nodiscard]] int SeenByNoticeSend(const run::RunContext& ctx, outbound::OutboundPackets& packets, NoticeList& notices,
                                   const FtnAddress* node, const std::string& tag, std::string_view text);
[[nodiscard]] int AreaNoticeSend(const run::RunContext& ctx, outbound::OutboundPackets& packets, NoticeList& notices,
                                 const FtnAddress* node, const std::string& tag, std::string_view text);

// Writes a netmail message whose text is `text`, two CRs and the last 1024
// characters of `quoted` (all of it when shorter). PackedMessageWrite's result.
[[nodiscard]] int NoticeMessageWrite(const run::RunContext& ctx, PacketOutput& out, MsgHeader& header,
                                     std::string_view text, std::string_view quoted);


}  // namespace tosser::toss
