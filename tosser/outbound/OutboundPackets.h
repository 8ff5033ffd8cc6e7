// The packets a run writes: one open packet per destination node in the
// outbound directory, which routing later bundles or attaches for the
// mailer, and four special packets in the first inbound directory for mail
// the tosser will not handle. Worker thread only.
//
//   OUTBOUND/P.<zone>.<net>.<node>.<point>.<domain>  echomail and netmail
//   OUTBOUND/T.<...>                                 netmail with NOROUTENET
//   OUTBOUND/H.<...>                                 hold list: files forwarded to the node
//   INBOUND/U.<zone>.<net>.<node>.<point>.<domain>.PKT  echomail of unknown areas
//   INBOUND/INSECURE.$$$   echomail from nodes not linked to its area
//   INBOUND/AREDUPES.$$$   dupes (KEEPDUPES)
//   INBOUND/FORWARD.$$$    netmail not forwarded (KEEPNOFORWARDS)
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tosser/ftn/Address.h"
#include "tosser/config/Config.h"
#include "msgbase/MsgHeader.h"
#include "tosser/ftn/PacketReader.h"
#include "tosser/ftn/PacketWriter.h"
#include "tosser/config/RunContext.h"

namespace tosser::outbound {
using tosser::ftn::FtnAddress;
using tosser::ftn::NodeEntry;
using tosser::ftn::PackedMessageLines;
using tosser::ftn::PacketDeferral;
using tosser::ftn::PacketOutput;
using tosser::ftn::TossMessageState;
using tosser::config::EchoArea;
using tosser::config::TosserConfig;
using msgbase::MsgHeader;

// Modes of NodePacketOpen.
enum PacketOpenMode : uint32_t {
  kPacketEchomail = 0,
  kPacketUnknownArea = 1,
  kPacketInsecure = 2,
  kPacketDupes = 3,
  kPacketNotForwarded = 4,
  kPacketNetmail = 0x4000,
  kPacketNeverT = 0x2000,  // with kPacketNetmail: a P packet even with NOROUTENET
};

// The kinds of a node's open packet.
enum PacketKind : int { kKindEchomail = 1, kKindNetmail = 2, kKindNetmailT = 3 };

// PackedMessageWrite for mail the run sends: a message written is counted
// in the run's Sent counter. Same results.
[[nodiscard]] int SentMessageWrite(const run::RunContext& ctx, PacketOutput& out, MsgHeader& header,
                                   std::string_view text, std::string_view tag, const PackedMessageLines& lines = {},
                                   uint32_t flags = 0, uint64_t* bytesWritten = nullptr);

// What the special writers wrote (for the toss report).
struct SpecialPacketTotals {
  uint32_t unknownArea = 0, insecure = 0, dupes = 0, notForwarded = 0;
};

// The packets one run has open: the node packets, the special packets and
// the files under them (nodes whose packets share one file, the points of
// one boss, share its PacketOutput), with what the special writers wrote.
// The worker makes one per run and hands it to every stage that writes
// packets; whatever is still open closes with it.
class OutboundPackets {
 public:
  OutboundPackets() = default;
  ~OutboundPackets();
  OutboundPackets(const OutboundPackets&) = delete;
  OutboundPackets& operator=(const OutboundPackets&) = delete;

  // The node's packet, opened (and given a header when new) if it is not
  // open with the same kind already; a packet of another kind is closed
  // first. Marks the node busy for the mailer. `own` is the origin of a new
  // header (null: chosen for the node). Modes 1-4 give the special packets
  // (`own` is then the origin of a new unknown-area packet, named after it).
  // The packet stands in front of its end bytes. Null when it cannot be
  // opened.
  PacketOutput* NodePacketOpen(const run::RunContext& ctx, const FtnAddress& node, const FtnAddress* own,
                               uint32_t mode);
  // The same for a node record (a link of an area): a known node whose
  // packet is open for the same kind of mail already is given it without a
  // look-up.
  PacketOutput* NodePacketOpen(const run::RunContext& ctx, const NodeEntry& node, const FtnAddress* own, uint32_t mode);
  // Whether the node record has a packet open.
  bool NodePacketIsOpen(const NodeEntry& node) const { return nodePackets_.count(&node) != 0; }

  // Closes a node's open packet; every node's; the special packets.
  void NodePacketClose(const NodeEntry* node);
  void NodePacketsClose();
  void SpecialPacketsClose();

  // The special packets' writers: the message with the tag as its AREA
  // line where given, and for the first three the SEEN-BY and PATH lines it
  // came with (as the reader cut them off, in their order). 0 written; -1
  // when the packet cannot be opened or written: the message is then
  // nowhere, and the caller must not count it as handled.
  [[nodiscard]] int UnknownPacketWrite(const run::RunContext& ctx, const TossMessageState& msg, MsgHeader& header,
                                       const FtnAddress* origin);
  [[nodiscard]] int InsecurePacketWrite(const run::RunContext& ctx, const TossMessageState& msg, MsgHeader& header);
  [[nodiscard]] int DupesPacketWrite(const run::RunContext& ctx, const TossMessageState& msg, MsgHeader& header);
  [[nodiscard]] int ForwardPacketWrite(const run::RunContext& ctx, const TossMessageState& msg, MsgHeader& header);

  // What the special writers wrote since the object was made.
  const SpecialPacketTotals& SpecialPacketCounts() const { return totals_; }

  // The deferral of every packet opened here (and of the toss's other
  // packets): the toss batch turns it on while it gathers.
  PacketDeferral& Deferral() { return deferral_; }

 private:
  // Open packet files by path, with the number of nodes writing each.
  struct OpenFile {
    std::unique_ptr<PacketOutput> out;
    int users = 0;
  };
  // A node's open packet.
  struct NodePacket {
    PacketOutput* file = nullptr;
    int kind = 0;
    FtnAddress openedFor;  // the address NodePacketOpen was given
  };

  PacketOutput* FileOpen(const std::string& path);
  void FileRelease(PacketOutput* out);
  PacketOutput* SpecialOpen(const TosserConfig& cfg, uint32_t mode, const FtnAddress* origin);
  [[nodiscard]] int SpecialWrite(const run::RunContext& ctx, uint32_t mode, const TossMessageState& msg,
                                 MsgHeader& header, const FtnAddress* origin, bool withTag, bool withBlocks,
                                 bool countsAsSent = true);

  PacketDeferral deferral_;  // outlives the files below
  std::map<std::string, OpenFile> files_;
  std::unordered_map<const NodeEntry*, NodePacket> nodePackets_;
  PacketOutput* special_[5] = {};  // by mode (1-4)
  SpecialPacketTotals totals_;
};

// Appends "<directory>/<file>" to the node's hold list (the echo area's
// file directory, else the first inbound directory) and logs the forward.
// 0, or -1 when the name is not a plain file name or the list cannot be
// written.
int HoldListAdd(const TosserConfig& cfg, const EchoArea* area, const FtnAddress& node, const std::string& fileName, long size);

// Removes a packet file the run made but could not give its header (a
// full disk): it is empty, and left there nothing would ever remove it.
// A file that holds anything stays.
void EmptyPacketRemove(const std::string& path);

// The outbound packet path of an address ("<OUTBOUND>/P.1.2.3.0.fidonet",
// cut after the domain); empty when the domain is unfit for a file name.
std::string OutboundPacketPath(const TosserConfig& cfg, char prefix, const FtnAddress& a);

}  // namespace tosser::outbound
