/*
 * Builds each node's area-control reply file and sends it back as netmail. Items are appended to a
 * per-node file named from the node's address. ReplySend then reads the whole file and, when they
 * are present, takes the leading PW/TO/FM lines as the subject, to-name and origin. It puts the
 * MSGID, MSGTO and optional point and INTL kludges first, adds the tear line, and writes the
 * message into the node's netmail packet. AreaChangeMessagesSend redoes the kept requests before
 * sending every reply file left in the current directory, and all MSGID serials come from the
 * run's shared lastMsgIdSerial.
 */
#include "tosser/areactl/AreaControlReplies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/Clock.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/FtnText.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"
#include "tosser/areactl/AreaControl.h"
#include "tosser/areactl/AreaFiles.h"
#include "tosser/ftn/MessageDate.h"
#include "tosser/areactl/AreaQueue.h"
#include "tosser/base/Version.h"
#include "tosser/config/NodeLists.h"
#include "tosser/ftn/HeaderAddress.h"
#include "tosser/ftn/PacketWriter.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/base/Log.h"
#include "tosser/base/Utility.h"

namespace tosser::areactl {
using namespace tosser::ftn;
using namespace tosser::run;
using namespace tosser::outbound;

namespace {

constexpr const char* kHeading = "Area Control Changes:\r---------------------\r\r";
constexpr const char* kReplyPrefix = "ACMsg.";
constexpr uint16_t kReplyAttributes = 0x0181;  // Private, Kill/Sent, Local

// "\r--- Tollmoor - [KRN32] Build 3.05.00\r": the line that closes a reply.
std::string TearLine() { return "\r--- " + std::string(kProductName) + " " + std::string(kVersionText) + "\r"; }

// The MSGID serials: the run keeps the last one given, 16 per second of
// the clock at most, so the next run (which starts from its own clock)
// never meets one again.
constexpr unsigned kSerialShift = 4;

// Appends text to the node's reply file, with the heading first when the
// file is empty and `headingFirst` asks for it.
int ReplyAppend(const FtnAddress& node, std::string_view text, bool headingFirst) {
  // O_APPEND puts each item after whatever the file already holds, and O_NOFOLLOW refuses a
  // symbolic link at that name. The mode given to open applies only when the file is created, so
  // fchmod forces 0600 on an existing file too.
  plat::UniqueFd fd(plat::OpenFile(ReplyFileName(node), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW, 0600));
  struct stat st {};
  if (!fd || ::fchmod(fd.get(), 0600) != 0 || ::fstat(fd.get(), &st) != 0) {
    LogWrite("AREA CONTROL: Error with Area.Control.Msg");
    return -1;
  }
  std::string out;
  // The size is read before writing, so the heading goes in only when nothing was written before,
  // and only for items that ask for it.
  if (st.st_size == 0 && headingFirst) out = kHeading;
  out += text;
  if (!plat::WriteAll(fd.get(), out.data(), out.size())) {
    LogWrite("AREA CONTROL: Error with Area.Control.Msg");
    return -1;
  }
  return 0;
}

// The item text with the (outside) text put where the "%s" of the item is.
std::string Format(std::string_view item, std::string_view text) {
  // The outside text is cut to 400 characters; for example, "Added Area    %s\r" with "FIDOTEST"
  // gives "Added Area    FIDOTEST\r".
  const size_t at = item.find("%s");
  return std::string(item.substr(0, at)) + std::string(text.substr(0, 400)) + std::string(item.substr(at + 2));
}

// The text of the first line of `rest` (up to LF, without CR and LF) and
// the rest behind it, when the line begins with the word.
bool TakeWordLine(std::string_view& rest, std::string_view word, std::string* value) {
  // The word must open `rest` exactly, with case counting, and `rest` moves on only on a match.
  // For example, "PW abc\r\nTO Areafix\n" gives the value "abc" and leaves "TO Areafix\n". The
  // value is cut to 127 characters.
  if (rest.substr(0, word.size()) != word) return false;
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  line.remove_prefix(word.size());
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  *value = std::string(line.substr(0, 127));
  return true;
}

}  // namespace

std::string ReplyFileName(const FtnAddress& node) {
  FtnAddress a = node;
  // The address is copied, so the caller's domain is untouched; only the file name loses an unfit
  // domain.
  if (!DomainIsValid(a.domain)) a.domain.clear();
  return kReplyPrefix + FtnAddressFileName(a);
}

bool ReplyFileMissing(const FtnAddress& node) { return !plat::FileExists(ReplyFileName(node)); }

int ReplyFileStart(const FtnAddress& node, std::string_view text) {
  // Any earlier file is removed so the refusal text is its only content, and it gets no heading.
  FileDelete(ReplyFileName(node));
  return ReplyAppend(node, text, false);
}

int ReplyLineAdd(const FtnAddress& node, int code, std::string_view text) {
  // The PW, TO and FM lines end in LF rather than CR because TakeWordLine splits at LF when
  // ReplySend reads them back; the forwarded +/- lines, PW, TO and the help text never get the
  // heading.
  switch (code) {
    case kReplyAdded: return ReplyAppend(node, Format("Added Area    %s\r", text), true);
    case kReplyDeleted: return ReplyAppend(node, Format("Deleted Area  %s\r", text), true);
    case kReplyNotFound: return ReplyAppend(node, Format("Your Link To  '%s'  Was Not Found!\r", text), true);
    case kReplyUnknown: return ReplyAppend(node, Format("Unknown Area  '%s'!\r", text), true);
    case kReplyActive: return ReplyAppend(node, Format("Link To       %s  Already Active!\r", text), true);
    case kReplyTear: return ReplyAppend(node, TearLine(), true);
    case kReplyForwardAdd: return ReplyAppend(node, Format("+%s\r", text), false);
    case kReplyForwardRemove: return ReplyAppend(node, Format("-%s\r", text), false);
    case kReplyForwarded: return ReplyAppend(node, Format("Request for '%s' forwarded.\r", text), true);
    case kReplyPassword: return ReplyAppend(node, Format("PW %s\n", text), false);
    case kReplyToName: return ReplyAppend(node, Format("TO %s\n", text), false);
    case kReplyFrom: return ReplyAppend(node, Format("FM %s\n", text), true);
    case kReplyPaused: return ReplyAppend(node, "Your mail has been set to PAUSE\r", true);
    case kReplyResumed: return ReplyAppend(node, "Your mail has been set to RESUME\r", true);
    case kReplyHelp: {
      // The help file is read in pieces of at most 1023 characters, each joined with CR; a help
      // file that cannot be opened adds nothing and still gives 0.
      LinePieces in(1023);
      if (!in.Open(PathNormalize(std::string(text)))) return 0;
      std::string help, line;
      while (in.Next(line)) help += line + "\r";
      return ReplyAppend(node, help, false);
    }
    // An unknown code writes nothing.
    default: return -1;
  }
}

std::string MsgIdKludge(const RunContext& ctx, const FtnAddress& own) {
  // Serials follow the clock, at most 2^kSerialShift in each of its seconds;
  // a run that would get ahead of that waits for the next second.
  uint64_t& last = ctx.areaControl.lastMsgIdSerial;
  // The serial is the clock second shifted left by 4 plus a count. With now=100 the base is 1600,
  // so a last serial of 1615 makes next 1616, which does not fit that second, and the loop sleeps
  // 100 ms and tries again. After 12 waits, about 1.2 s, next is taken anyway.
  for (int waits = 0;; ++waits) {
    const uint64_t base = static_cast<uint64_t>(ctx.run.Now()) << kSerialShift;
    const uint64_t next = std::max(base, last + 1);
    if (next < base + (1u << kSerialShift) || waits >= 12) {
      last = next;
      break;
    }
    plat::SleepMs(100);
  }
  // Only the low 32 bits appear in the kludge, as eight hex digits.
  const unsigned long serial = static_cast<uint32_t>(last);
  char buf[160];
  const std::string at = own.domain.empty() ? std::string() : "@" + own.domain;
  // A zero point is left out, and the domain follows "@" only when it is set.
  if (own.point)
    std::snprintf(buf, sizeof buf, "\001MSGID: %u:%u/%u.%u%s %08lx\r", own.zone, own.net, own.node, own.point,
                  at.c_str(), serial);
  else
    std::snprintf(buf, sizeof buf, "\001MSGID: %u:%u/%u%s %08lx\r", own.zone, own.net, own.node, at.c_str(), serial);
  return buf;
}


std::string MsgToKludge(const FtnAddress& node) {
  char buf[160];
  const std::string at = node.domain.empty() ? std::string() : "@" + node.domain;
  if (node.point)
    std::snprintf(buf, sizeof buf, "\001MSGTO: %u:%u/%u.%u%s\r", node.zone, node.net, node.node, node.point, at.c_str());
  else
    std::snprintf(buf, sizeof buf, "\001MSGTO: %u:%u/%u%s\r", node.zone, node.net, node.node, at.c_str());
  return buf;
}

int ReplySend(const RunContext& ctx, OutboundPackets& packets, const FtnAddress& node, const MsgHeader* request,
              const std::string& subject) {
  const std::string file = ReplyFileName(node);
  const auto content = FileRead(file);
  if (!content) {
    LogWrite("AREA CONTROL: Error reading Area.Control.Msg");
    return -1;
  }

  MsgHeader h{};
  // The to-name comes from the request's from field; with no request or an empty name the reply
  // goes "To whom it may concern".
  std::string to = request ? std::string(plat::SlotText(request->from)) : std::string();
  if (to.empty()) to = kReplyToWhom;
  std::string subj = subject;
  // The origin is the own address AkaChoose picks for this node, or an all-zero address when it
  // picks none.
  const NodeEntry* aka = AkaChoose(&node, ctx.nodes.own.Head());
  FtnAddress own = aka ? static_cast<const FtnAddress&>(*aka) : FtnAddress{};

  // A request of ours to an uplink starts with its password, the name of
  // its area manager and the address to send from.
  std::string_view rest(*content);
  std::string value;
  // TO and FM are looked for only after a PW line and only in that order. An empty TO keeps the
  // earlier to-name, and an FM that does not parse keeps the chosen own address.
  if (TakeWordLine(rest, "PW ", &value)) {
    subj = value;
    if (TakeWordLine(rest, "TO ", &value) && !value.empty()) to = value;
    FtnAddress from;
    if (TakeWordLine(rest, "FM ", &value) && QueueAddressParse(value, &from)) own = from;
  }

  std::string text = MsgIdKludge(ctx, own) + MsgToKludge(node);
  // TOPT and FMPT are added only for a non-zero point; INTL gives the destination and then the
  // origin, each as zone:net/node.
  if (ctx.cfg.pointKludge && node.point) text += "\001TOPT " + std::to_string(node.point) + "\r";
  if (ctx.cfg.pointKludge && own.point) text += "\001FMPT " + std::to_string(own.point) + "\r";
  if (ctx.cfg.makeIntlKludge) {
    char intl[96];
    std::snprintf(intl, sizeof intl, "\001INTL %u:%u/%u %u:%u/%u\r", node.zone, node.net, node.node, own.zone, own.net,
                  own.node);
    text += intl;
  }
  // The tear line closes the reply (the heading first in an empty one).
  if (content->empty()) text += kHeading;
  text += rest;
  text += TearLine();

  plat::SlotCopy(h.from, kReplyAuthor);
  plat::SlotCopy(h.to, to);
  plat::SlotCopy(h.subject, subj);
  plat::SlotCopy(h.date, ftn::FtnDate(ctx.run.Now()));
  HeaderOrigin(h, own);
  HeaderDest(h, node);
  h.attribute = kReplyAttributes;

  PacketOutput* out = packets.NodePacketOpen(ctx, node, nullptr, kPacketNetmail);
  if (!out) {
    LogWrite("AREA CONTROL: No packet for the reply to %s", FtnAddressDomainText(node).c_str());
    return -1;
  }
  const int rc = PackedMessageWrite(*out, h, text, "");
  // The reply file goes only once its message is in the packet.
  if (rc == 1) FileDelete(file);
  return rc;
}

int ReplyActiveList(const RunContext& ctx, const NodeEntry& node) {
  std::string text = "\rCurrent Active Areas:\r--------------------\r\r";
  int total = 0;
  bool feeds = false;
  for (const auto& area : ctx.cfg.echoAreas) {
    if (!AreaLinked(*area, node)) continue;
    // The first link of an area is taken as its feed and marked with "*"; AreaLinked has just
    // shown the list holds this node.
    const bool feed = SameAddress(*area->links.front(), node);
    feeds |= feed;
    text += (feed ? "* " : "  ") + area->tag + "\r";
    ++total;
  }
  if (total) {
    text += "\rTotal areas: " + std::to_string(total) + "\r";
    if (feeds) text += "*  Indicates you are the feed on that echo\r\r";
  } else {
    text += "None.\r";
  }
  return ReplyAppend(node, text, false);
}

int ReplyAvailableList(const RunContext& ctx, const NodeEntry& node) {
  std::string text = "\rAreas Available:\r---------------\r\r";
  int linkedCount = 0;
  for (const auto& area : ctx.cfg.echoAreas) {
    const bool linked = AreaLinked(*area, node);
    // Areas already linked are listed whatever the node's level and key; the total counts only the
    // linked ones, so "None." can follow listed areas.
    if (!linked && !AreaAccessAllowed(node, *area)) continue;
    LogVerbose(2, "List: Echo=%s  Active=%d  EchoLvl=%d  AddrLvl=%d  EchoLock='%s'  AddrKey='%s'", area->tag.c_str(),
               linked ? 1 : 0, area->securityLevel, node.acLevel, area->lock.c_str(), node.key.c_str());
    text += (linked ? "* " : "  ") + area->tag + "\r";
    if (linked) ++linkedCount;
  }
  if (linkedCount)
    text += "\rTotal areas: " + std::to_string(linkedCount) + "\r*  Indicates that echo is already active\r\r";
  else
    text += "None.\r";
  return ReplyAppend(node, text, false);
}

int ReplyUnlinkedList(const RunContext& ctx, const NodeEntry& node) {
  std::string text = "\rAreas Currently Inactive:\r-------------------------\r\r";
  int total = 0;
  for (const auto& area : ctx.cfg.echoAreas) {
    // Only areas the node may link but has not linked are listed.
    if (AreaLinked(*area, node) || !AreaAccessAllowed(node, *area)) continue;
    text += "   " + area->tag + "\r";
    ++total;
  }
  text += total ? "\rTotal areas: " + std::to_string(total) + "\r" : std::string("None.\r");
  return ReplyAppend(node, text, false);
}

int AreaChangeMessagesSend(const RunContext& ctx, OutboundPackets& packets) {
  // Kept requests are done first so their reply items are in the files sent below.
  KeptRequestsRedo(ctx, packets);
  const size_t prefix = std::string_view(kReplyPrefix).size();
  for (const std::string& name : plat::FindFiles(".", "ACMsg.*.*.*.*.*")) {
    FtnAddress node;
    // The address is read from the five parts after "ACMsg."; names that do not parse are skipped,
    // and a failed send leaves its file for the next run.
    if (name.size() <= prefix || !QueueAddressParse(std::string_view(name).substr(prefix), &node)) continue;
    ReplySend(ctx, packets, node, nullptr, "Possible Area Changes");
  }
  return 0;
}

}  // namespace tosser::areactl
