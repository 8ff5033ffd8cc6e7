// The output side of area control: the reply file "ACMsg.<zone>.<net>.<node>.
// <point>.<domain>" of each node in the BBS directory, one item per line,
// sent back to the node as one netmail when its request is done; the lists
// of areas a node may ask for; and the rewrite of the echo area file with
// the links area control changed and the areas it created.
//
// A reply file may also carry a request of this system to an uplink (the
// forwarded area requests): its first lines "PW <password>", "TO <name>"
// and "FM <zone>.<net>.<node>.<point>.<domain>" then give the subject, the
// to-name and the origin of the netmail. Reply files are readable by their
// owner only, since such a file holds the uplink's password.
//
// Worker thread only.
#pragma once
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "msgbase/MsgHeader.h"
#include "tosser/config/Config.h"
#include "tosser/ftn/Address.h"
#include "tosser/config/RunContext.h"

namespace tosser::outbound {
class OutboundPackets;
}  // namespace tosser::outbound

namespace tosser::areactl {
using tosser::ftn::FtnAddress;
using tosser::ftn::NodeEntry;
using msgbase::MsgHeader;

// The items of a reply file.
enum ReplyItem : int {
  kReplyAdded = 1,           // "Added Area    %s"
  kReplyDeleted = 2,         // "Deleted Area  %s"
  kReplyNotFound = 3,        // "Your Link To  '%s'  Was Not Found!"
  kReplyUnknown = 4,         // "Unknown Area  '%s'!"
  kReplyActive = 5,          // "Link To       %s  Already Active!"
  kReplyTear = 6,            // the tear line
  kReplyForwardAdd = 7,      // "+%s": a forwarded addition
  kReplyForwardRemove = 8,   // "-%s"
  kReplyForwarded = 9,       // "Request for '%s' forwarded."
  kReplyPassword = 10,       // "PW %s"
  kReplyToName = 11,         // "TO %s"
  kReplyFrom = 12,           // "FM %s"
  kReplyPaused = 13,         // "Your mail has been set to PAUSE"
  kReplyResumed = 14,        // "Your mail has been set to RESUME"
  kReplyHelp = 15,           // the help file (the text is its name)
};

// The author of every reply and the name its tear line gives.
inline constexpr const char* kReplyAuthor = "Tollmoor Area Control";
inline constexpr const char* kReplyToWhom = "To whom it may concern";

// "ACMsg.2.5047.13.0.fidonet" (a domain unfit for file names is left out).
std::string ReplyFileName(const FtnAddress& node);
// True when the node has no reply file.
bool ReplyFileMissing(const FtnAddress& node);

// Appends one item to the node's reply file; an empty file first gets the
// "Area Control Changes:" heading when the item asks for it. 0, or -1 when
// the file cannot be written (after "AREA CONTROL: Error with
// Area.Control.Msg" in the log).
int ReplyLineAdd(const FtnAddress& node, int code, std::string_view text);

// Starts the node's reply file anew with the text (a refusal). 0 or -1.
int ReplyFileStart(const FtnAddress& node, std::string_view text);

// Sends the node's reply file as one netmail into its outbound packet: the
// tear line is added, the "PW"/"TO"/"FM" lines at its start (if any) give
// subject, to-name and origin, the kludge lines go first. `request` gives
// the to-name (its from name); null: "To whom it may concern". The file is
// deleted once the message is in the packet. PackedMessageWrite's result
// (1), or -1 when the file cannot be read or no packet opens (the file then
// stays for a later try). The message goes into the node's packet among the
// run's open packets.
int ReplySend(const run::RunContext& ctx, outbound::OutboundPackets& packets, const FtnAddress& node,
              const MsgHeader* request, const std::string& subject);

// The lists, appended to the node's reply file. 0, or -1 when it cannot be
// written.
int ReplyActiveList(const run::RunContext& ctx, const NodeEntry& node);
int ReplyAvailableList(const run::RunContext& ctx, const NodeEntry& node);
int ReplyUnlinkedList(const run::RunContext& ctx, const NodeEntry& node);

// The MSGID and MSGTO kludge lines of a reply ("\001MSGID: 2:5047/13@fidonet
// 1a2b3c4d\r"). Every MSGID gets a new serial; serials grow through a run
// and never fall back to one an earlier run could have given.
std::string MsgIdKludge(const run::RunContext& ctx, const FtnAddress& own);
std::string MsgToKludge(const FtnAddress& node);

// Does the requests an earlier run kept again (KeptRequestsRedo), then
// sends every reply file left in the BBS directory with the subject
// "Possible Area Changes". 0.
int AreaChangeMessagesSend(const run::RunContext& ctx, outbound::OutboundPackets& packets);

// Writes the changed links and the created areas back into the echo area
// file (AREAFILE): the new file is written as "<file>.New" and flushed, the
// former one kept as "<file>.Old", and the new one takes its place in one
// rename, so the system never is without an area file. Lines area control
// does not own stay as they were. With `fullAddresses` every link is
// written in full. 0 (the changes then count as saved: no area is left
// marked), -1 when a file cannot be opened or written, -2 when a rename
// fails (the old file stays in effect and the changes stay marked).
int AreaFileRewrite(const run::RunContext& ctx, int fullAddresses);

// The links of an ECHO line as the rewrite writes them: the first in full,
// each further one by what differs from the link before it, so that the
// control file reader gives back the same nodes; `passwords` gives the
// "(pw)" words of links by their address text ("2:5047/14.0"). Each link
// is followed by a blank; the list is cut into pieces of lines no longer
// than `limit` given the `lead` characters already on the first line.
std::vector<std::string> EchoLinksLines(const std::vector<NodeEntry*>& links, bool full, size_t lead,
                                        size_t limit, const std::vector<std::pair<std::string, std::string>>& passwords = {});

}  // namespace tosser::areactl
