// Passing tossed messages on: echomail to every link of its area that has
// not seen it (with the SEEN-BY, PATH and SPTH lines of ForwardLines.h),
// groupmail to the group's uplink, netmail to its destination with the
// files it has attached.
//
// Worker thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tosser/ftn/Address.h"
#include "tosser/config/Config.h"
#include "tosser/config/RunContext.h"
#include "msgbase/MsgHeader.h"

namespace tosser::ftn {
struct TossMessageState;
}  // namespace tosser::ftn

namespace tosser::outbound {
class OutboundPackets;
}  // namespace tosser::outbound

namespace tosser::toss {
using tosser::ftn::FtnAddress;
using tosser::ftn::TossMessageState;
using tosser::config::EchoArea;
using tosser::config::GroupArea;
using tosser::config::TosserConfig;
using msgbase::MsgHeader;

// One message to pass on: its body and the blocks the packet reader cut off
// it (each as it stood in the message; empty: none).
struct ForwardMessage {
  std::string_view text;    // the body; it ends at its first NUL or the view's end
  std::string_view seenBy;  // "SEEN-BY: ..." lines
  std::string_view path;    // "\001PATH: ..." lines
  std::string_view spth;    // "\001SPTH: ..." lines
  const char* assoc = nullptr;  // the text behind "\001ASSOC: ", else null
  std::string origDomain, destDomain;
  // Files named by the message (netmail attaches, ASSOC) may be taken from
  // the inbound directories: only for mail that came in a packet from a node
  // with a packet password that matched.
  bool filesAllowed = false;
};

// The message as the packet reader left it.
ForwardMessage ForwardMessageOf(const TossMessageState& msg, bool filesAllowed);

// What the echomail forward keeps from one message to the next, since the
// messages of one feed mostly share it: the PATH and SPTH lines last read
// with the lines a copy of them got, the SEEN-BY lines last written of each
// form with their lists, the tiny SEEN-BY list last made with what it was
// made from, and the room for the lines of each own address. Everything in
// it is compared in full at each use. The toss session owns one.
class ForwardMemos {
 public:
  ForwardMemos();
  ~ForwardMemos();
  ForwardMemos(const ForwardMemos&) = delete;
  ForwardMemos& operator=(const ForwardMemos&) = delete;

  struct Memos;
  Memos& memos() { return *memos_; }

 private:
  std::unique_ptr<Memos> memos_;
};

// Passes a message on. Echomail (an echo area given): to the area's links
// but the source, paused links, links in its SPTH list and, with
// CHECKSEENBYS, links in its SEEN-BYs; a message with "\001RESCANNED", one
// whose SPTH names this system, and one whose SEEN-BY or SPTH lines cannot
// be read goes nowhere (-1). The header's origin becomes the own address
// used towards each link and its destination the link (the header keeps
// those of the last link served). Groupmail (a group given): to the
// group's uplink. Netmail (neither): to its destination, attached files
// copied to the outbound directory and named in the destination's flow
// file. Every call counts towards MAXFEED (TossRun::forwardFeed). 0 done, -1
// not forwarded.
//
// A copy for a link (echomail) or the uplink (groupmail) whose packet cannot
// be opened or written (a missing outbound, a full disk) is written as it
// would have gone into that packet into the link's resend packet in the
// first inbound directory instead; when even that fails the result is
// kForwardIncomplete, and the message must not be taken as handled.
[[nodiscard]] int MessageForward(const run::RunContext& ctx, outbound::OutboundPackets& packets, ForwardMemos& memos,
                                 const ForwardMessage& msg, MsgHeader& header, EchoArea* echo, GroupArea* group,
                                 const FtnAddress* source);
inline constexpr int kForwardIncomplete = -2;

// Takes the copies the last MessageForward of echomail wrote back out of
// the packets they went into: a message the toss stops at after its
// forward (it could be neither stored nor kept) is forwarded again by the
// next run; the bytes a gathering batch keeps for them included.
void ForwardTakeBack(ForwardMemos& memos);

// The resend packet of a node: "RESEND.<zone>.<net>.<node>.<point>.<domain>.$$$"
// in the first inbound directory; empty when there is none (no inbound, a
// domain unfit for a file name).
std::string ResendPacketPath(const TosserConfig& cfg, const FtnAddress& node);
// Moves the messages of every known node's resend packet into the node's
// packet in the outbound, whole, and deletes the resend packet; one whose
// node packet cannot be written yet stays for the next run.
void ResendPacketsFlush(const run::RunContext& ctx, outbound::OutboundPackets& packets);



// Which of a group's run counters holds the messages forwarded to its uplink.
inline constexpr size_t kGroupCounterForwarded = 1;

}  // namespace tosser::toss
