#include "tosser/areactl/AreaControl.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "filebase/Hob.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/FtnText.h"
#include "platform/LittleEndian.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "platform/TextFile.h"
#include "platform/UniqueFd.h"
#include "tosser/areactl/AreaControlReplies.h"
#include "tosser/areactl/AreaFiles.h"
#include "tosser/areactl/AreaQueue.h"
#include "tosser/config/NodeLists.h"
#include "tosser/config/PausedList.h"
#include "tosser/base/FaultPoint.h"
#include "tosser/base/Log.h"
#include "tosser/base/Utility.h"
#include "tosser/export/Rescan.h"
#include "tosser/ftn/HeaderAddress.h"
#include "tosser/outbound/OutboundPackets.h"

namespace tosser::areactl {
using namespace msgbase;
using namespace tosser::config;
using namespace tosser::ftn;
using namespace tosser::run;
using outbound::OutboundPackets;

namespace {

// The first word of the subject that is compared with the password.
constexpr size_t kPasswordWidth = 30;

// Requests whose changes could not be saved (a full disk, a failed flush
// or rename), done again by the next run: each a record "ACRQ", the length
// of what follows, the packet-password flag, the message header as
// received (password and all), the text, and the CRC-32 of the three.
constexpr const char* kKeptRequests = "Area.Control.Redo";
constexpr std::string_view kKeptMagic = "ACRQ";
// The paused list's former content, a name it has only while the list is
// swapped.
constexpr const char* kPausedList = "TollMr.Pse";
constexpr const char* kPausedListOld = "TollMr.Pse.Old";

struct KeptRequest {
  MsgHeader header{};
  std::string text;
  bool secure = false;
};

std::string KeptRecord(const MsgHeader& header, std::string_view text, bool secure) {
  std::string body(1, secure ? '\1' : '\0');
  body.append(reinterpret_cast<const char*>(&header), sizeof header);
  body.append(text);
  std::string out(kKeptMagic);
  plat::AppendCheckedFrame(out, body, TextCrc32(body));
  return out;
}

// The whole records of the file; a piece a killed run left half written
// is passed over.
std::vector<KeptRequest> KeptRecordsParse(std::string_view data) {
  std::vector<KeptRequest> out;
  size_t at = 0;
  while ((at = data.find(kKeptMagic, at)) != std::string_view::npos) {
    const std::optional<plat::CheckedFrame> frame = plat::ReadCheckedFrame(data.substr(at + kKeptMagic.size()));
    if (!frame || frame->payload.size() < 1 + sizeof(MsgHeader) || frame->check != TextCrc32(frame->payload)) {
      ++at;
      continue;
    }
    const std::string_view body = frame->payload;
    KeptRequest k;
    k.secure = body[0] != 0;
    std::memcpy(&k.header, body.data() + 1, sizeof k.header);
    k.text = std::string(body.substr(1 + sizeof k.header));
    out.push_back(std::move(k));
    at += kKeptMagic.size() + frame->size;
  }
  return out;
}

// Keeps the request for the next run. False when even that failed.
bool RequestKeep(const MsgHeader& header, std::string_view text, bool secure) {
  const std::string record = KeptRecord(header, text, secure);
  plat::UniqueFd fd(plat::OpenFile(kKeptRequests, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600));
  if (!fd) return false;
  const off_t before = ::lseek(fd.get(), 0, SEEK_END);
  if (plat::WriteAll(fd.get(), record.data(), record.size())) return fd.close() == 0;
  // A part of a record is passed over by the reader; it goes if it can.
  const int err = errno;
  if (before < 0 || ::ftruncate(fd.get(), before) != 0)
    LogWrite("AREA CONTROL: A piece of a request stays in %s <%d> (passed over)", kKeptRequests, errno);
  errno = err;
  return false;
}

// The kept requests go once the changes of every request in hand are on
// disk: nothing is left marked in the area file or the paused list.
void KeptRequestsSettle(const RunContext& ctx) {
  const AreaControlRun& state = ctx.areaControl;
  if (state.kept != KeptState::kDone || state.keptPinned || ctx.cfg.areaFileChanged || ctx.nodes.pausedChanged)
    return;
  if (plat::FileExists(kKeptRequests) && ::unlink(kKeptRequests) != 0 && errno != ENOENT) {
    LogWrite("AREA CONTROL: Couldn't remove %s <%d>; its requests are done again by the next run", kKeptRequests,
             errno);
    return;
  }
  ctx.areaControl.keptNodes.clear();
}

// The former paused list goes once the list is in place.
void PausedListOldRemove() {
  if (!plat::FileExists(kPausedListOld)) return;
  if (::unlink(kPausedListOld) != 0 && errno != ENOENT)
    LogWrite("AREA CONTROL: Couldn't remove %s <%d>", kPausedListOld, errno);
}

bool HasWildcard(std::string_view tag) { return tag.find_first_of("*?") != std::string_view::npos; }

std::string Who(const FtnAddress& a) { return FtnAddressDomainText(a); }

// The known node of an address (added when missing).
NodeEntry* KnownOf(NodeLists& nodes, const FtnAddress& a) {
  NodeEntry parsed;
  static_cast<FtnAddress&>(parsed) = a;
  return nodes.KnownNodeFind(&parsed);
}

bool InList(const NodeList& list, const FtnAddress& node) {
  for (const NodeEntry* n = list.Head(); n; n = n->next)
    if (SameAddress(*n, node, kMaxDomainLength)) return true;
  return false;
}

// The known node a "%FROM" line names (the text behind "%FROM "); null when
// it names none.
NodeEntry* PercentFromNode(const RunContext& ctx, std::string_view address) {
  const std::string text(address);
  const char* cursor = text.c_str();
  NodeEntry parsed;
  if (FtnAddressParse(&cursor, &parsed, ctx.nodes.own.Head()) != 0) return nullptr;
  return ctx.nodes.KnownNodeFind(&parsed);
}

// The nodes whose links a request may change: its sender and, with
// PERCENTFROM, every node a "%FROM" line of it names.
std::vector<const NodeEntry*> RequestNodes(const RunContext& ctx, const MsgHeader& header, std::string_view text) {
  std::vector<const NodeEntry*> nodes;
  FtnAddress from;
  OriginOfHeader(from, header);
  if (const NodeEntry* sender = KnownOf(ctx.nodes, from)) nodes.push_back(sender);
  if (!ctx.cfg.percentFrom) return nodes;
  text = text.substr(0, text.find('\0'));
  constexpr std::string_view kFrom = "%from ";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() > kFrom.size() && plat::SameTextNoCase(line.substr(0, kFrom.size()), kFrom))
      if (const NodeEntry* node = PercentFromNode(ctx, line.substr(kFrom.size()))) nodes.push_back(node);
  }
  return nodes;
}

// A node of `nodes` has a request among the kept ones.
bool KeptNodesHave(const AreaControlRun& state, const std::vector<const NodeEntry*>& nodes) {
  return std::any_of(nodes.begin(), nodes.end(), [&](const NodeEntry* node) {
    return std::any_of(state.keptNodes.begin(), state.keptNodes.end(),
                       [&](const NodeEntry* kept) { return SameAddress(*kept, *node); });
  });
}

void KeptNodesAdd(AreaControlRun& state, const std::vector<const NodeEntry*>& nodes) {
  for (const NodeEntry* node : nodes)
    if (!KeptNodesHave(state, {node})) state.keptNodes.push_back(node);
}

// The subject's password word: its first characters up to the first blank.
std::string_view PasswordWord(std::string_view subject) {
  subject = subject.substr(0, kPasswordWidth);
  return subject.substr(0, subject.find(' '));
}

// Takes the password word (and the blanks behind it) out of the subject, so
// the request is stored without it.
void PasswordBlank(MsgHeader& header) {
  std::string subject(plat::SlotText(header.subject));
  size_t end = PasswordWord(subject).size();
  while (end < subject.size() && subject[end] == ' ') ++end;
  plat::SlotCopy(header.subject, subject.substr(end));
}

// What one request asks, as its lines are read.
struct Request {
  const RunContext& ctx;
  OutboundPackets& packets;  // the run's: replies and rescans go into them
  const MsgHeader& original;  // the subject with its password
  MsgHeader& header;
  NodeEntry* sender = nullptr;
  bool granted = false;
  bool securePacket = false;
  bool query = false, list = false, unlinked = false, help = false;
  bool rescanAll = false;
  int count = 0;
  // The queue is not as the request leaves it: a request for the uplink
  // could not be queued, or queued ones it let go could not leave.
  bool queueBehind = false;
};

// The queued requests for the area the uplink's request links leave the
// queue once the area is on disk. When either fails, the uplink's request
// is kept for the next run, whose doing it again lets them go.
void QueuedRequestsLetGo(Request& r, const std::string& tag) {
  bool written = false;
  if (AreaChangesSave(r.ctx) == 0) AreaQueueTake(*r.sender, tag, &written);
  r.queueBehind |= !written;
}

void AreaNotMatched(Request& r, const std::string& tag, bool remove) {
  const TosserConfig& cfg = r.ctx.cfg;
  NodeEntry& sender = *r.sender;
  bool found = false;
  // Only additions make or forward areas.
  if (!remove) {
    if (!cfg.makeNewAreas || (!r.ctx.nodes.newAreaCreate.Empty() && !NewAreaCreatorHas(r.ctx, sender))) {
      LogWrite("AREA CONTROL: %s apparently tried to add area '%s'", Who(sender).c_str(), tag.c_str());
    } else if (UplinkListHas(r.ctx, sender) && !HasWildcard(tag)) {
      if (!r.securePacket) {
        LogWrite("AREA CONTROL: %s (Uplink) may not add echo area '%s': the request came without packet password",
                 Who(sender).c_str(), tag.c_str());
      } else {
        LogWrite("AREA CONTROL: %s (Uplink) adding echo area '%s'", Who(sender).c_str(), tag.c_str());
        // The queued requests leave the queue only once the area that
        // links them is in the area file: a kill between the two leaves
        // them queued, never lost.
        bool read = true;
        const std::vector<NodeEntry> requesters = AreaQueueWaiting(sender, tag, &read);
        if (!read) {
          // An area made without the requests the queue holds for it would
          // never link them: the request is done again by the next run.
          LogWrite("AREA CONTROL: Area '%s' waits for the next run", tag.c_str());
          r.queueBehind = true;
          return;
        }
        found = AreaCreate(r.ctx, tag, &sender, requesters) == 0;
        if (found && !requesters.empty()) QueuedRequestsLetGo(r, tag);
      }
    } else if (bool unreadable = false;
               const ForwardListEntry* entry = ForwardListFind(r.ctx, tag, sender, &unreadable)) {
      if (ReplyFileMissing(entry->uplink) && !entry->password.empty()) {
        ReplyLineAdd(entry->uplink, kReplyPassword, entry->password);
        if (!entry->toName.empty()) ReplyLineAdd(entry->uplink, kReplyToName, entry->toName);
        const FtnAddress from = entry->ourAddress ? static_cast<const FtnAddress&>(*entry->ourAddress) : FtnAddress{};
        ReplyLineAdd(entry->uplink, kReplyFrom, QueueAddressText(from));
      }
      ReplyLineAdd(entry->uplink, kReplyForwardAdd, tag);
      ReplyLineAdd(sender, kReplyForwarded, tag);
      bool queued = true;
      AreaQueueAdd(sender, entry->uplink, tag, r.ctx.run.clock ? r.ctx.run.clock() : std::time(nullptr), &queued);
      r.queueBehind |= !queued;
      LogWrite("AREA CONTROL: %s requested area '%s'", Who(sender).c_str(), tag.c_str());
      found = true;
    } else if (unreadable) {
      LogWrite("AREA CONTROL: The request of %s for area '%s' waits for the next run", Who(sender).c_str(),
               tag.c_str());
      r.queueBehind = true;
      return;
    }
  }
  if (!found) {
    LogWrite("AREA CONTROL: Area '%s' not found", tag.c_str());
    ReplyLineAdd(sender, kReplyUnknown, tag);
  }
}

// An uplink asking for an area we carry already: requests still queued
// for it through that uplink (a run killed after it made the area, before
// the queue let them go) get their links now, then leave the queue.
void QueuedRequestersLink(Request& r, const std::string& tag) {
  if (!r.securePacket || !UplinkListHas(r.ctx, *r.sender)) return;
  bool read = true;
  const std::vector<NodeEntry> waiting = AreaQueueWaiting(*r.sender, tag, &read);
  // The requests it could not read wait for the uplink's request done again.
  if (!read) r.queueBehind = true;
  EchoArea* area = waiting.empty() ? nullptr : EchoAreaFind(r.ctx.cfg, tag);
  if (!area) return;
  for (const NodeEntry& requester : waiting) {
    NodeEntry* known = KnownOf(r.ctx.nodes, requester);
    if (!known || AreaLinked(*area, *known)) continue;
    area->links.push_back(known);
    AreaMarkChanged(r.ctx, area);
    LogWrite("              Added requesting node %s", Who(*known).c_str());
  }
  QueuedRequestsLetGo(r, tag);
}

// One "+TAG", "-TAG" or "TAG" line, with ",R" or ",R=<count>" after it.
void AreaLine(Request& r, std::string_view line) {
  const TosserConfig& cfg = r.ctx.cfg;
  const bool remove = line[0] == '-';
  if (line[0] == '-' || line[0] == '+') line.remove_prefix(1);
  const size_t comma = line.find(',');
  std::string tag(line.substr(0, comma));
  StripLeading(tag);
  StripTrailing(tag);
  plat::AsciiUpperInPlace(tag);
  if (tag.empty()) return;
  bool rescan = r.rescanAll;
  int count = r.count;
  if (comma != std::string_view::npos && cfg.rescan) {
    std::string option(line.substr(comma + 1));
    StripLeading(option);
    if (!option.empty() && (option[0] == 'R' || option[0] == 'r')) {
      rescan = true;
      if (option.size() > 1 && option[1] == '=') count = std::atoi(option.c_str() + 2);
    }
  }
  if (!TagIsValid(tag, true)) {
    LogWrite("AREA CONTROL: Unfit area tag '%s' from %s ignored", SafeText(tag).c_str(), Who(*r.sender).c_str());
    return;
  }
  rescan = rescan && !remove;
  NodeEntry& sender = *r.sender;
  const bool wildcard = HasWildcard(tag);
  bool matched = false;
  for (const auto& owned : cfg.echoAreas) {
    EchoArea* area = owned.get();
    if (STRWILDCARDCOMP(tag.c_str(), area->tag.c_str()) != 0) continue;
    matched = true;
    if (!AreaAccessAllowed(sender, *area)) {
      LogWrite("AREA CONTROL: Insufficient Security Level to add area '%s'", tag.c_str());
    } else if (AreaLinked(*area, sender)) {
      if (remove) {
        std::erase_if(area->links, [&](const NodeEntry* link) { return SameAddress(*link, sender); });
        LogWrite("AREA CONTROL: Area '%s': severed link to %s", area->tag.c_str(), Who(sender).c_str());
        ReplyLineAdd(sender, kReplyDeleted, area->tag);
        AreaMarkChanged(r.ctx, area);
      } else if (!rescan) {
        LogWrite("AREA CONTROL: Area '%s': has active link to %s", area->tag.c_str(), Who(sender).c_str());
        ReplyLineAdd(sender, kReplyActive, area->tag);
      }
    } else if (remove) {
      if (!wildcard) {
        LogWrite("AREA CONTROL: Area '%s' no link found to %s", area->tag.c_str(), Who(sender).c_str());
        ReplyLineAdd(sender, kReplyNotFound, tag);
      }
    } else {
      area->links.push_back(&sender);
      LogWrite("AREA CONTROL: Area '%s' added link to %s", area->tag.c_str(), Who(sender).c_str());
      ReplyLineAdd(sender, kReplyAdded, area->tag);
      AreaMarkChanged(r.ctx, area);
    }
    // Only a linked node gets an area's messages again.
    if (rescan && AreaLinked(*area, sender)) exporting::AreaRescan(r.ctx, r.packets, area, sender, count);
    if (!wildcard) break;
  }
  if (!matched) AreaNotMatched(r, tag, remove);
  else if (!remove && !wildcard) QueuedRequestersLink(r, tag);
}

// A '%' command. False when the reading stops.
bool Command(Request& r, std::string_view cmd) {
  const TosserConfig& cfg = r.ctx.cfg;
  auto is = [&](std::string_view word) { return plat::SameTextNoCase(cmd, word); };
  auto begins = [&](std::string_view word) {
    return cmd.size() >= word.size() && plat::SameTextNoCase(cmd.substr(0, word.size()), word);
  };
  if (begins("from ")) {
    NodeEntry* node = PercentFromNode(r.ctx, cmd.substr(5));
    if (!node || AreaControlAccess(r.ctx, r.packets, r.original, *node) != 1) return false;
    r.sender = node;
    r.granted = true;
    return true;
  }
  // Nothing else acts before the sender's password has been checked.
  if (!r.granted) return true;
  NodeEntry& sender = *r.sender;
  if (is("note")) return false;
  if (is("help")) {
    LogWrite("AREA CONTROL: Node %s requested %%Help", Who(sender).c_str());
    ReplyLineAdd(sender, kReplyHelp, cfg.tollmrHelp);
    r.help = true;
  } else if (begins("msgs ")) {
    r.count = std::atoi(std::string(cmd.substr(5)).c_str());
  } else if (is("rescan")) {
    if (cfg.rescan) r.rescanAll = true;
    else LogWrite("AREA CONTROL: Node %s requested %%Rescan", Who(sender).c_str());
  } else if (is("pause")) {
    LogWrite("AREA CONTROL: Node %s requested %%Pause", Who(sender).c_str());
    r.ctx.nodes.NodePause(&sender);
    ReplyLineAdd(sender, kReplyPaused, "");
  } else if (is("resume")) {
    LogWrite("AREA CONTROL: Node %s requested %%Resume", Who(sender).c_str());
    r.ctx.nodes.NodeUnpause(&sender);
    ReplyLineAdd(sender, kReplyResumed, "");
  } else {
    r.query = is("query");
    r.list = is("list");
    r.unlinked = is("unlinked");
  }
  return true;
}

}  // namespace

bool TagIsValid(std::string_view tag, bool allowWildcards) {
  if (tag.empty() || tag.size() > kMaxTagLength) return false;
  for (const char c : tag) {
    if (c <= ' ' || c > '~' || c == ';' || c == ',') return false;
    if (!allowWildcards && (c == '*' || c == '?')) return false;
  }
  return true;
}

bool LockKeyMatch(std::string_view key, std::string_view lock) {
  for (const char c : lock)
    if (key.find(c) == std::string_view::npos) return false;
  return true;
}

bool AreaAccessAllowed(const NodeEntry& node, const EchoArea& area) {
  return static_cast<uint32_t>(node.acLevel) >= static_cast<uint32_t>(area.securityLevel) &&
         LockKeyMatch(node.key, area.lock);
}

bool AreaLinked(const EchoArea& area, const FtnAddress& node) {
  return std::any_of(area.links.begin(), area.links.end(),
                     [&](const NodeEntry* link) { return SameAddress(*link, node); });
}

bool UplinkListHas(const RunContext& ctx, const FtnAddress& node) { return InList(ctx.nodes.uplinks, node); }
bool NewAreaCreatorHas(const RunContext& ctx, const FtnAddress& node) { return InList(ctx.nodes.newAreaCreate, node); }

const ForwardListEntry* ForwardListFind(const RunContext& ctx, const std::string& tag, const NodeEntry& node,
                                        bool* unreadable) {
  if (unreadable) *unreadable = false;
  for (const auto& entry : ctx.cfg.forwardLists) {
    if (entry->lock.empty() || !LockKeyMatch(node.key, entry->lock) || entry->listFile.empty()) continue;
    int error = 0;
    const auto content = FileRead(PathNormalize(entry->listFile), &error);
    if (error == ENOENT) {
      LogWrite("AREA CONTROL: Forward List \"%s\" not found!", entry->listFile.c_str());
      continue;
    }
    if (!content) {
      // A list read in part tells nothing of the tags it did not give.
      LogWrite("AREA CONTROL: Error reading Forward List \"%s\" <%d>", SafeText(entry->listFile).c_str(), error);
      if (unreadable) *unreadable = true;
      return nullptr;
    }
    std::string line;
    size_t pos = 0;
    for (std::string_view piece; plat::NextTextLine(*content, pos, piece);) {
      line = piece;
      StripLeading(line);
      const std::string_view word = std::string_view(line).substr(0, line.find_first_of(" \t\r"));
      if (!word.empty() && plat::SameTextNoCase(word, tag)) return entry.get();
    }
  }
  return nullptr;
}

int AreaControlDenied(const RunContext& ctx, OutboundPackets& packets, const NodeEntry& node, const MsgHeader& header) {
  LogWrite("AREA CONTROL: Node %s does not have area control access", FtnAddressText(node).c_str());
  char text[160];
  std::snprintf(text, sizeof text, "Node %u:%u/%u.%u does not have area control access at %u:%u/%u.%u\r",
                header.origZone, header.origNet, header.origNode, header.origPoint, header.destZone, header.destNet,
                header.destNode, header.destPoint);
  if (ReplyFileStart(node, text) != 0) return -1;
  ReplySend(ctx, packets, node, &header, "Invalid Node Number");
  return 0;
}

int AreaControlAccess(const RunContext& ctx, OutboundPackets& packets, const MsgHeader& header, const NodeEntry& node) {
  const std::string_view word = PasswordWord(plat::SlotText(header.subject));
  if (!node.acPassword.empty() && plat::SameTextNoCase(word, node.acPassword)) return 1;
  AreaControlDenied(ctx, packets, node, header);
  return 0;
}

namespace {

// One request; `keep`: when its changes cannot be saved it is kept for
// the next run (a request done again from the kept ones is kept already).
int RequestDo(const RunContext& ctx, OutboundPackets& packets, MsgHeader& header, std::string_view text,
              bool securePacket, bool keep) {
  struct RequestEnd {
    const RunContext& ctx;
    // What the request changed is on disk before the toss counts it done.
    ~RequestEnd() { AreaChangesSave(ctx); }
  } requestEnd{ctx};
  const MsgHeader original = header;
  FtnAddress from;
  OriginOfHeader(from, header);
  Request r{ctx, packets, original, header};
  r.securePacket = securePacket;
  r.sender = KnownOf(ctx.nodes, from);
  if (!r.sender) return -2;
  r.granted = AreaControlAccess(ctx, packets, original, *r.sender) == 1;
  PasswordBlank(header);

  text = text.substr(0, text.find('\0'));
  const std::string whole(text);
  const bool percentFrom = ctx.cfg.percentFrom && TextFindNoCase(whole.c_str(), "%from ") != nullptr;
  if (!r.granted && !percentFrom) return -1;

  const std::string subject(plat::SlotText(original.subject));
  r.query = TextFindNoCase(subject.c_str(), "-q") != nullptr;
  r.list = TextFindNoCase(subject.c_str(), "-l") != nullptr;
  r.unlinked = TextFindNoCase(subject.c_str(), "-u") != nullptr;
  r.rescanAll = ctx.cfg.rescan && TextFindNoCase(subject.c_str(), "-r") != nullptr;

  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line.substr(0, 3) == "---") break;
    if (line[0] == '%') {
      if (!Command(r, line.substr(1))) break;
      continue;
    }
    const char c = line[0];
    if (c == '\001' || c == ' ' || c == '\t' || c == '>' || c == '=' || c == '*') continue;
    if (!r.granted) continue;
    AreaLine(r, line);
  }
  // A sender that never proved itself gets nothing but its refusal.
  if (!r.granted) return -1;
  bool lost = false;
  // Requests the queue still holds for an area that is made leave it when
  // the uplink's request is done again: it is kept until the next run.
  if (r.queueBehind) ctx.areaControl.keptPinned = true;
  if ((AreaChangesSave(ctx) != 0 || r.queueBehind) && keep) {
    // The changes stay in effect for this run and are saved with the next
    // request's or at the end of the run; if none of that succeeds the
    // next run does the request again.
    if (RequestKeep(original, whole, securePacket)) {
      KeptNodesAdd(ctx.areaControl, RequestNodes(ctx, original, whole));
      LogWrite("AREA CONTROL: The changes %s asked for are not on disk yet; the next run does the request again",
               Who(*r.sender).c_str());
    } else {
      LogWrite("AREA CONTROL: Couldn't keep the request of %s for the next run (%s <%d>)", Who(*r.sender).c_str(),
               kKeptRequests, errno);
      lost = true;
    }
  }
  run::FaultPoint();

  NodeEntry& sender = *r.sender;
  if (r.help) {
    ReplySend(ctx, packets, sender, &header, "Tollmr Area Control Help");
  } else {
    ReplyActiveList(ctx, sender);
    ReplySend(ctx, packets, sender, &header, "Area Change Request");
  }
  if (r.list) {
    ReplyAvailableList(ctx, sender);
    ReplySend(ctx, packets, sender, &header, "Area List Request");
  }
  if (r.unlinked) {
    ReplyUnlinkedList(ctx, sender);
    ReplySend(ctx, packets, sender, &header, "Area Unlinked List Request");
  }
  AreaChangeMessagesSend(ctx, packets);
  return lost ? -3 : 0;
}

}  // namespace

int AreaControlRequest(const RunContext& ctx, OutboundPackets& packets, MsgHeader& header, std::string_view text,
                       bool securePacket) {
  // Requests an earlier run could not save are done again, and replies an
  // earlier request could not send go out, first.
  AreaChangeMessagesSend(ctx, packets);
  run::FaultPoint();
  AreaControlRun& state = ctx.areaControl;
  if (state.keptNodes.empty()) return RequestDo(ctx, packets, header, text, securePacket, true);
  // A node whose earlier request is kept for the next run has its later
  // ones done behind it, in their order: done now, they would come before
  // it (a link removed now, added again by the request done next run).
  const std::vector<const NodeEntry*> nodes = RequestNodes(ctx, header, text);
  if (!KeptNodesHave(state, nodes)) return RequestDo(ctx, packets, header, text, securePacket, true);
  const MsgHeader original = header;
  PasswordBlank(header);
  text = text.substr(0, text.find('\0'));
  if (!RequestKeep(original, text, securePacket)) {
    LogWrite("AREA CONTROL: Couldn't keep the request of %u:%u/%u.%u for the next run (%s <%d>)", original.origZone,
             original.origNet, original.origNode, original.origPoint, kKeptRequests, errno);
    return -3;
  }
  state.keptPinned = true;
  KeptNodesAdd(state, nodes);
  LogWrite("AREA CONTROL: The request of %u:%u/%u.%u waits behind its request kept for the next run",
           original.origZone, original.origNet, original.origNode, original.origPoint);
  run::FaultPoint();
  return 0;
}

void KeptRequestsRedo(const RunContext& ctx, OutboundPackets& packets) {
  AreaControlRun& state = ctx.areaControl;
  if (state.kept != KeptState::kWaiting) {
    KeptRequestsSettle(ctx);
    return;
  }
  state.kept = KeptState::kRedoing;
  // A paused list a stopped run left in the middle of its swap: the list
  // itself is whole (old or new), its former content goes.
  if (plat::FileExists(kPausedList)) PausedListOldRemove();
  int error = 0;
  const auto data = FileRead(kKeptRequests, &error);
  if (!data) {
    if (error != ENOENT) {
      // The kept requests stay for a run that can read them.
      LogWrite("AREA CONTROL: Error reading %s <%d>; its requests are done by the next run", kKeptRequests, error);
      state.keptPinned = true;
    }
    state.kept = KeptState::kDone;
    return;
  }
  for (KeptRequest& k : KeptRecordsParse(*data)) {
    KeptNodesAdd(state, RequestNodes(ctx, k.header, k.text));
    LogWrite("AREA CONTROL: Doing again the request of %u:%u/%u.%u an earlier run could not save", k.header.origZone,
             k.header.origNet, k.header.origNode, k.header.origPoint);
    RequestDo(ctx, packets, k.header, k.text, k.secure, false);
  }
  state.kept = KeptState::kDone;
  AreaChangesSave(ctx);
}

int AreaCreate(const RunContext& ctx, const std::string& tag, const NodeEntry* node,
               const std::vector<NodeEntry>& requesters) {
  const std::string upper = plat::AsciiUpper(tag);
  if (!node || !TagIsValid(upper, false)) {
    LogWrite("AREA CONTROL: No area made for the unfit tag '%s'", SafeText(tag).c_str());
    return 1;
  }
  if (EchoAreaFind(ctx.cfg, upper)) return 0;
  NodeEntry* feed = KnownOf(ctx.nodes, *node);
  if (!feed) {
    LogWrite("AREA CONTROL: Memory error adding area '%s' for %s", upper.c_str(), Who(*node).c_str());
    return 1;
  }
  auto area = std::make_unique<EchoArea>();
  area->tag = upper;
  area->tagHash = NameHash16(upper);
  area->links.push_back(feed);
  // A node is linked once, however many lists name it.
  std::vector<NodeEntry*> fromQueue, fromList;
  auto link = [&](const FtnAddress& a, std::vector<NodeEntry*>& added) {
    NodeEntry* known = KnownOf(ctx.nodes, a);
    if (!known || std::find(area->links.begin(), area->links.end(), known) != area->links.end()) return;
    area->links.push_back(known);
    added.push_back(known);
  };
  for (const NodeEntry& requester : requesters) link(requester, fromQueue);
  for (const NodeEntry* n = ctx.nodes.newAreaNodes.Head(); n; n = n->next) link(*n, fromList);
  EchoArea* added = run::EchoAreaAppend(ctx, std::move(area));
  ctx.areaControl.created.push_back(added);
  ConfigWriter::Of(ctx).areaFileChanged = true;
  LogWrite("AREA CONTROL: Added area '%s' for %s", upper.c_str(), Who(*feed).c_str());
  for (const NodeEntry* n : fromQueue) LogWrite("              Added requesting node %s", Who(*n).c_str());
  for (const NodeEntry* n : fromList) LogWrite("              Added node %s", Who(*n).c_str());
  return 0;
}

int AreaChangesSave(const RunContext& ctx) {
  int rc = 0;
  if (ctx.cfg.areaFileChanged) rc = AreaFileRewrite(ctx, 0);
  const bool pausing = ctx.nodes.pausedChanged;
  config::PausedListSave(ctx.nodes);
  if (ctx.nodes.pausedChanged) rc = rc == 0 ? -1 : rc;
  else if (pausing) PausedListOldRemove();
  KeptRequestsSettle(ctx);
  run::FaultPoint();
  return rc;
}

bool AreaChanged(const RunContext& ctx, const EchoArea* area) { return ctx.areaControl.changed.count(area) != 0; }
void AreaMarkChanged(const RunContext& ctx, EchoArea* area) {
  ctx.areaControl.changed.insert(area);
  ConfigWriter::Of(ctx).areaFileChanged = true;
}
void AreaChangedClear(const RunContext& ctx, const EchoArea* area) { ctx.areaControl.changed.erase(area); }
const std::vector<EchoArea*>& AreasCreated(const RunContext& ctx) { return ctx.areaControl.created; }

}  // namespace tosser::areactl
