/*
 * Exports the netmail area's new local messages into outbound packets, one packet per outbound
 * path, kept in NetmailExportRun for the walk. NetmailExport closes the toss's node packets, finds
 * the last export mark and calls NetmailAreaExport. That walks the records as the echomail export
 * does. For each message it finds the destination from the header or the MSGTO kludge and refuses
 * this system's own addresses. It opens or reuses the packet with NetmailPacketOpen and writes the
 * request or attach lists the message asks for. It then writes the message with its address
 * kludges and marks the record. Crash messages from local users collect crash routes, which go to
 * the run context at the end.
 */
#include "tosser/export/NetmailExport.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "msgbase/MsgArea.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/FtnText.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/NodeLists.h"
#include "tosser/export/MessageBaseScan.h"
#include "tosser/ftn/HeaderAddress.h"
#include "tosser/outbound/BusyFlags.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/outbound/Routing.h"
#include "tosser/base/Log.h"
#include "tosser/base/Status.h"

namespace tosser::exporting {
using namespace msgbase;
using namespace tosser::config;
using namespace tosser::ftn;
using namespace tosser::run;
using namespace tosser::outbound;

namespace {

constexpr int kAttempts = 50;
constexpr uint32_t kPauseMs = 100;
// How long ListOpen waits for the exclusive lock on a request or flow file.
constexpr uint32_t kListLockMs = 10000;
// The three attributes that make the export write a request or flow list for the message.
constexpr uint16_t kListBits = kMsgAttrFileAttached | kMsgAttrFileRequest | kMsgAttrFileUpdateRequest;


// Bytes below 0x20 and DEL count as control bytes.
bool HasControlBytes(std::string_view word) {
  for (unsigned char c : word)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// The part behind the last '/', else behind the last ':' (a drive), else
// the word.
std::string BaseNameAfterDrive(const std::string& word) {
  // "C:/files/a.zip" and "C:a.zip" both give "a.zip"; a word with neither character is returned
  // whole.
  size_t cut = word.rfind('/');
  if (cut == std::string::npos) cut = word.rfind(':');
  return cut == std::string::npos ? word : word.substr(cut + 1);
}

bool HasWildcard(std::string_view word) { return word.find_first_of("*?") != std::string_view::npos; }

// The new subject: the names joined by one blank, as many whole names as
// the 69 characters of the subject hold.
std::string JoinSubject(const std::vector<std::string>& names) {
  std::string subject;
  for (const std::string& name : names) {
    const size_t need = subject.empty() ? name.size() : subject.size() + 1 + name.size();
    // Stops at the first name that does not fit, so later shorter names are dropped too.
    if (need > sizeof(MsgHeader::subject) - 1) break;
    if (!subject.empty()) subject += ' ';
    subject += name;
  }
  return subject;
}

// The real path of a folder; empty when it does not exist.
std::string RealDir(const std::string& dir) {
  if (dir.empty()) return {};
  const auto resolved = plat::ResolveExisting(plat::NormalizePath(dir));
  if (!resolved) return {};
  // realpath resolves links and dot parts; the buffer it allocates is freed once copied.
  char* real = ::realpath(resolved->c_str(), nullptr);
  if (!real) return {};
  std::string out = real;
  ::free(real);
  return out;
}

// The folders files may be attached from: the file areas' download folders
// and the echo areas' file folders, as real paths.
std::vector<std::string> AttachFolders(const TosserConfig& cfg) {
  std::vector<std::string> dirs;
  // Folders that do not exist are left out; with none, every attach is refused.
  for (const FileAreaRecord& area : cfg.areaLists.FileAreas())
    if (std::string d = RealDir(area.downloadPath); !d.empty()) dirs.push_back(d);
  for (const auto& echo : cfg.echoAreas)
    if (std::string d = RealDir(echo->fileDirectory); !d.empty()) dirs.push_back(d);
  return dirs;
}

bool InsideFolders(const std::string& realPath, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    // The trailing slash keeps "/files2/x" from counting as inside "/files"; only the root folder
    // is compared as it is.
    const std::string prefix = dir == "/" ? dir : dir + "/";
    if (realPath.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

// The real path of a regular file named by an attach word when it lies in
// one of the folders (links followed, then checked); empty otherwise.
std::string AllowedFile(const std::string& path, const std::vector<std::string>& dirs) {
  const auto resolved = plat::ResolveExisting(path);
  if (!resolved) return {};
  // Links are followed before the folder check, so a link inside an attach folder that points
  // elsewhere is refused.
  char* real = ::realpath(resolved->c_str(), nullptr);
  if (!real) return {};
  const std::string out = real;
  ::free(real);
  struct stat st;
  // Only regular files are allowed; a folder or device fails here.
  if (::stat(out.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return InsideFolders(out, dirs) ? out : std::string();
}

// A list or flow file opened at its end, others kept from writing it.
plat::UniqueFd ListOpen(const std::string& path) {
  // Opened for appending and created with mode 0644 when missing.
  plat::UniqueFd fd(plat::OpenFile(path, O_RDWR | O_CREAT | O_APPEND, 0644));
  if (!fd) return fd;
  // The lock covers the whole file up to 2^62 bytes; when it cannot be had within the wait, the
  // descriptor is closed and the caller gets an empty one.
  if (plat::LockRange(fd.get(), 0, uint64_t{1} << 62, plat::LockKind::Exclusive, kListLockMs) != plat::kNoError)
    fd.reset();
  return fd;
}

// Appends "<line>\r\n" unless the file has that line. False when the write failed.
bool ListLineAdd(int fd, const std::string& line) {
  // A line already in the file counts as written, so a retried message does not add it twice.
  if (FlowFileHasLine(fd, line)) return true;
  const std::string text = line + "\r\n";
  return plat::WriteAll(fd, text.data(), text.size());
}

long ModifiedSeconds(const std::string& path) {
  struct stat st;
  const auto resolved = plat::ResolveExisting(path);
  // -1 when the file is missing or not regular, which callers treat as nothing to list.
  if (!resolved || ::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<long>(st.st_mtime);
}

// Each subject word without control bytes becomes one line of the destination's 'R' list; the
// subject itself is left as it is.
int FileRequestWrite(const RunContext& ctx, const MsgHeader& header, const FtnAddress& dest) {
  const std::string path = OutboundPacketPath(ctx.cfg, 'R', dest);
  plat::UniqueFd fd = path.empty() ? plat::UniqueFd() : ListOpen(path);
  // -1 when no path can be formed for the destination or the list cannot be opened and locked.
  if (!fd) return -1;
  for (const std::string& word : plat::Words(plat::SlotText(header.subject))) {
    if (HasControlBytes(word)) continue;
    if (!ListLineAdd(fd.get(), word)) return -1;
  }
  return 0;
}

int UpdateRequestWrite(const RunContext& ctx, MsgHeader& header, const FtnAddress& dest) {
  const std::string path = OutboundPacketPath(ctx.cfg, 'R', dest);
  plat::UniqueFd fd = path.empty() ? plat::UniqueFd() : ListOpen(path);
  if (!fd) return -1;
  std::vector<std::string> names;
  for (std::string word : plat::Words(plat::SlotText(header.subject))) {
    if (HasControlBytes(word)) continue;
    // Backslashes become slashes, so "C:\files\a.zip" is handled as "C:/files/a.zip".
    for (char& c : word)
      if (c == '\\') c = '/';
    const std::string base = BaseNameAfterDrive(word);
    const std::string local = plat::NormalizePath(word);
    // A plain name lists the local file's modification time: "a.zip +<seconds>".
    if (!HasWildcard(base)) {
      const long mtime = ModifiedSeconds(local);
      // A name with no local file is skipped and left out of the new subject.
      if (mtime < 0) continue;  // nothing of ours to update
      names.push_back(base);
      if (!ListLineAdd(fd.get(), base + " +" + std::to_string(mtime))) return -1;
      continue;
    }
    // A wildcard name stays in the subject even when no file matches it.
    names.push_back(base);
    const size_t slash = local.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : local.substr(0, slash);
    // Each file in the word's folder that matches the pattern gets its own line with its
    // modification time.
    for (const std::string& name : plat::FindFiles(dir, BaseNameAfterDrive(local))) {
      const long mtime = ModifiedSeconds(plat::JoinPath(dir, name));
      if (mtime >= 0 && !ListLineAdd(fd.get(), name + " +" + std::to_string(mtime))) return -1;
    }
  }
  // The subject is replaced by the bare names only when at least one fits.
  if (const std::string subject = JoinSubject(names); !subject.empty()) plat::SlotCopy(header.subject, subject);
  return 0;
}

int FileAttachWrite(const RunContext& ctx, MsgHeader& header, const FtnAddress& dest) {
  // Crash messages go into the 'C' flow file, all others into the 'N' one.
  const char flavour = (header.attribute & kMsgAttrCrash) ? 'C' : 'N';
  const std::string path = OutboundPacketPath(ctx.cfg, flavour, dest);
  plat::UniqueFd fd = path.empty() ? plat::UniqueFd() : ListOpen(path);
  if (!fd) return -1;
  const std::vector<std::string> folders = AttachFolders(ctx.cfg);
  std::vector<std::string> names;
  for (std::string word : plat::Words(plat::SlotText(header.subject))) {
    // A flow line's first character tells the mailer what to do with the
    // file (delete it, truncate it ...): a user's word never chooses that.
    if (HasControlBytes(word) || std::string_view("^#~@-").find(word[0]) != std::string_view::npos) {
      // The refused word is logged through SafeText and left out of the new subject.
      LogWrite("File attach \"%s\" refused: not a file name", SafeText(word).c_str());
      continue;
    }
    // The word as the user wrote it is kept for the log.
    const std::string given = word;
    for (char& c : word)
      if (c == '\\') c = '/';
    const std::string local = plat::NormalizePath(word);
    const std::string base = BaseNameAfterDrive(word);
    std::vector<std::string> files;
    if (!HasWildcard(base)) {
      // An unlisted or missing file gives an empty path, which is dropped below.
      files.push_back(AllowedFile(local, folders));
    } else {
      const size_t slash = local.rfind('/');
      const std::string dir = slash == std::string::npos ? std::string(".") : local.substr(0, slash);
      for (const std::string& name : plat::FindFiles(dir, BaseNameAfterDrive(local)))
        files.push_back(AllowedFile(plat::JoinPath(dir, name), folders));
    }
    // A word counts only when at least one of its files was allowed and written.
    bool any = false;
    for (const std::string& file : files) {
      if (file.empty()) continue;
      // Each flow line is the file's real path.
      if (!ListLineAdd(fd.get(), file)) return -1;
      any = true;
    }
    if (!any) {
      LogWrite("File attach \"%s\" refused: no such file in the attach folders", SafeText(given).c_str());
      continue;
    }
    names.push_back(base);
  }
  // The subject is cut to the bare names of the attached files, e.g. "C:/files/a.zip" becomes
  // "a.zip".
  if (const std::string subject = JoinSubject(names); !subject.empty()) plat::SlotCopy(header.subject, subject);
  return 0;
}

// The destination of a netmail message: the header's, or the MSGTO
// kludge's when it stands at the start of the text or of a line; completed
// against this system's addresses.
NodeEntry Destination(const RunContext& ctx, const MsgHeader& h, std::string_view text) {
  NodeEntry dest;
  DestOfHeader(dest, h);
  NodeEntry* own = ctx.nodes.own.Head();
  // Only the first MSGTO in the text is tried; one preceded by anything but a CR is ignored.
  const size_t at = text.find("\001MSGTO: ");
  if (at != std::string_view::npos && (at == 0 || text[at - 1] == '\r')) {
    std::string_view value = text.substr(at + 8);
    value = value.substr(0, value.find('\r'));
    while (!value.empty() && plat::IsBlank(value.front())) value.remove_prefix(1);
    const std::string line(value);
    const char* cursor = line.c_str();
    NodeEntry parsed;
    // The kludge's address is parsed with this system's first address as the default, and it
    // replaces the header's only when parsing succeeds.
    if (FtnAddressParse(&cursor, &parsed, own) == 0) {
      static_cast<FtnAddress&>(dest) = parsed;
    }
  }
  // Missing parts, such as the domain, are filled from this system's addresses.
  FtnAddressComplete(&dest, own);
  return dest;
}

}  // namespace

PacketOutput* NetmailPacketOpen(const RunContext& ctx, NetmailExportRun& exp, const FtnAddress& destination,
                                bool tRequest) {
  const TosserConfig& cfg = ctx.cfg;
  // Under the point-routing option, a point's packet is named and addressed for its boss node
  // (point 0), unless the point is one of this system's own addresses.
  const bool noDestPoint = destination.point != 0 && (cfg.options & kOptRoutePoints);
  FtnAddress named = destination;
  if (noDestPoint && !ctx.nodes.IsOwnAddress(destination)) named.point = 0;
  // 'T' packets serve messages flagged for them and every message under the no-route option; all
  // others go into 'P' packets.
  const char prefix = (tRequest || (cfg.options & kOptNoRouteNet)) ? 'T' : 'P';
  const std::string path = OutboundPacketPath(cfg, prefix, named);
  if (path.empty()) {
    LogWrite("No packet for %s: unusable domain", SafeText(FtnAddressText(destination)).c_str());
    return nullptr;
  }
  // Messages with the same packet path share one open packet for the rest of the walk.
  if (auto it = exp.packets.find(path); it != exp.packets.end()) return it->second.get();
  // The destination is flagged busy before the packet file is opened.
  BusyFlagSet(ctx, destination);
  auto out = std::make_unique<PacketOutput>();
  if (out->Open(path) != 0) {
    LogText("\nCouldn't open type 2 packet \"%s\"\n", path.c_str());
    return nullptr;
  }
  // The header is written only when the packet says it needs one.
  if (out->NeedsHeader()) {
    FtnAddress headerDest = destination;
    // The packet header names the routing node when one is configured for the destination.
    if (const NodeEntry* via = RouteVia(cfg, destination)) headerDest = *via;
    if (noDestPoint) headerDest.point = 0;
    const FtnAddress* origin = AkaChoose(&destination, ctx.nodes.own.Head());
    const std::string* password = ctx.nodes.PktPasswordFind(destination);
    if (PacketHeaderWrite(PacketVariantFor(RouteOptions(cfg, destination)), *out, headerDest, origin,
                          password ? std::string_view(*password) : std::string_view(), ctx.run.Now()) != 0) {
      LogWrite("Couldn't write the header of \"%s\"", path.c_str());
      return nullptr;
    }
  }
  PacketOutput* raw = out.get();
  // The map owns the packet until NetmailExport clears it.
  exp.packets[path] = std::move(out);
  return raw;
}

int NetmailMessageWrite(const RunContext& ctx, PacketOutput& packet, MsgHeader header, std::string_view text) {
  const TosserConfig& cfg = ctx.cfg;
  std::string body;
  char line[96];
  // With the point kludge option, TOPT and FMPT carry nonzero points: dest 2:5047/13.4 from
  // 2:5047/13 adds only "\001TOPT 4\r".
  if (cfg.pointKludge) {
    if (header.destPoint != 0) {
      std::snprintf(line, sizeof line, "\001TOPT %u\r", header.destPoint);
      body += line;
    }
    if (header.origPoint != 0) {
      std::snprintf(line, sizeof line, "\001FMPT %u\r", header.origPoint);
      body += line;
    }
  }
  // INTL carries zone, net and node of the destination and then of the origin, without points.
  if (cfg.makeIntlKludge) {
    std::snprintf(line, sizeof line, "\001INTL %u:%u/%u %u:%u/%u\r", header.destZone, header.destNet, header.destNode,
                  header.origZone, header.origNet, header.origNode);
    body += line;
  }
  // The text is cut at its first NUL and follows the kludges.
  body.append(plat::UpToNul(text));
  ExportDateFix(header);
  // Any result but 1 is reported as -1.
  return SentMessageWrite(ctx, packet, header, body, {}) == 1 ? 1 : -1;
}

// Only one list is handled per message: a file request before an attach, and an attach before an
// update request.
int NetmailFileLists(const RunContext& ctx, MsgHeader& header, const FtnAddress& destination) {
  if (header.attribute & kMsgAttrFileRequest) {
    // The handled bit is cleared in the header, so the caller can clear it in the record too.
    MsgAttributeClear(header, kMsgAttrFileRequest);
    return FileRequestWrite(ctx, header, destination);
  }
  if (!(header.attribute & kMsgAttrFileAttached)) {
    if (!(header.attribute & kMsgAttrFileUpdateRequest)) return 0;
    MsgAttributeClear(header, kMsgAttrFileUpdateRequest);
    return UpdateRequestWrite(ctx, header, destination);
  }
  MsgAttributeClear(header, kMsgAttrFileAttached);
  return FileAttachWrite(ctx, header, destination);
}

int CrashRouteAdd(const RunContext& ctx, NetmailExportRun& exp, const MsgHeader&, const FtnAddress& destination) {
  char mask[96];
  // The mask joins the address parts with dots: 2:5047/13 in fidonet gives "2.5047.13.0.fidonet".
  std::snprintf(mask, sizeof mask, "%u.%u.%u.%u.%s", destination.zone, destination.net, destination.node,
                destination.point, destination.domain.c_str());
  // A mask already added in this run adds no second route.
  if (!ctx.netmailExport.crashRouteMasks.insert(mask).second) return 0;
  NodeEntry parsed;
  static_cast<FtnAddress&>(parsed) = destination;
  NodeEntry* via = ctx.nodes.KnownNodeFind(&parsed);
  if (!via) {
    LogVerbose(2, "Route: Out of memory");
    return 0;
  }
  auto route = std::make_unique<RouteEntry>();
  route->mask = mask;
  route->flavour = 'C';
  route->via = via;
  // The route sends crash mail for the mask through the known node entry for that address, with
  // the configured archive command.
  route->kind = kRouteSame;
  route->archiveCommand = ctx.cfg.archive;
  exp.crashRoutes.push_back(std::move(route));
  return 0;
}

uint32_t NetmailAreaExport(const RunContext& ctx, NetmailExportRun& exp, uint32_t firstIndex, int dataFd,
                           int textFd) {
  struct stat st;
  if (::fstat(dataFd, &st) != 0) {
    LogWrite("Locking conflict; aborting...(#4)");
    return 0;
  }
  const uint32_t records = static_cast<uint32_t>(MsgRecordCount(static_cast<uint64_t>(st.st_size)));
  uint32_t count = 0;
  HeaderRuns headers(dataFd, kAttempts, kPauseMs);
  DeferredMarks deferred(dataFd);
  // As in the echomail walk, the start is the marked record itself, which HeaderRuns skips.
  for (uint32_t index = firstIndex > 0 ? firstIndex - 1 : 0; index < records; ++index) {
    MsgHeader h;
    const WalkStep step = headers.Next(index, records, kMsgStatusNetmail, deferred, h);
    if (step == WalkStep::Failed) {
      LogWrite("Locking conflict; aborting...(#6)");
      break;
    }
    if (step == WalkStep::Skip) continue;
    ExportMark mark;
    mark.statusSet = kMsgStatusScanned;
    const uint32_t number = index + 1;
    const bool exportable = MsgLocalToSend(h, kMsgStatusNetmail);
    if (exportable) {
      // The header as read is kept to tell which list bits and subject the export changed.
      const MsgHeader before = h;
      MsgAttributeClear(h, kMsgAttrSent);
      std::string text;
      const TextRead read = MessageTextRead(textFd, h, 0, kAttempts, kPauseMs, text);
      if (read == TextRead::ReadFailed) {
        LogWrite("Locking conflict; aborting...(#8)");
        break;
      }
      // An unusable text leaves the record unmarked for a later run while the walk goes on.
      if (read == TextRead::Unusable) continue;
      const NodeEntry dest = Destination(ctx, h, text);
      // A message addressed to this system is skipped unmarked.
      if (ctx.nodes.OwnAddressFind(dest)) {
        LogWrite("Netmail msg #%u skipped; seems to be misaddressed", number);
        continue;
      }
      // Nothing is written for a message until its packet is open, and the
      // walk stops at the first message that cannot be written whole: it
      // stays unmarked and the next run begins with it.
      PacketOutput* out = NetmailPacketOpen(ctx, exp, dest, (h.status & kMsgStatusSendInTPacket) != 0);
      if (!out) {
        LogWrite("Netmail msg #%u is sent with the next run", number);
        break;
      }
      // The lists are written before the message; a failure stops the walk with the record
      // unmarked.
      if ((h.attribute & kListBits) && NetmailFileLists(ctx, h, dest) != 0) {
        LogWrite("Couldn't write the file lists of netmail msg #%u; it is sent with the next run", number);
        break;
      }
      if (NetmailMessageWrite(ctx, *out, h, text) != 1) {
        LogWrite("Netmail msg #%u is sent with the next run", number);
        break;
      }
      // Only a crash message written by a local user adds a crash route.
      if ((h.attribute & kMsgAttrCrash) && (h.attribute & kMsgAttrLocal)) CrashRouteAdd(ctx, exp, h, dest);
      ++count;
      StatusShow(kStatusScanning, "Net #%u (#%u) -> %s", number, count, FtnAddressDomainText(dest).c_str());
      LogWrite("Exported netmail msg #%u -> %s", number, FtnAddressDomainText(dest).c_str());
      mark.attrSet = kMsgAttrSent;
      // Exactly the list bits cleared by NetmailFileLists are cleared in the record: request and
      // attach both set, with only the request handled, clears the request bit.
      mark.attrClear = static_cast<uint16_t>(before.attribute & kListBits & ~h.attribute);
      // The subject is written back only when the list writers shortened it.
      if (plat::SlotText(h.subject) != plat::SlotText(before.subject)) mark.subject = std::string(plat::SlotText(h.subject));
      if (h.attribute & kMsgAttrKillSent) mark.statusSet |= kMsgStatusDeleted;
    }
    // Passed records wait for DeferredMarks.Flush, as in the echomail walk.
    if (!exportable) {
      deferred.Passed(index);
      continue;
    }
    if (ExportMarkWrite(dataFd, index, mark) != 0)
      LogWrite("Couldn't mark netmail msg #%u as exported", number);
    else
      deferred.Marked(index);
  }
  for (const uint32_t index : deferred.Flush()) LogWrite("Couldn't mark netmail msg #%u as exported", index + 1);
  return count;
}

void NetmailExport(const RunContext& ctx, OutboundPackets& packets) {
  const TosserConfig& cfg = ctx.cfg;
  // Nothing is exported when the run exports only toss-log areas and the toss log named none.
  if (ctx.run.exportTossLogOnly && TossLogAreas(ctx.tossLog).empty()) return;
  StatusShow(kStatusScanning, "Net Area #%u...", static_cast<unsigned>(cfg.netArea));
  const MsgAreaRecord* area = cfg.areaLists.MsgAreaByNumber(cfg.netArea);
  if (!area) {
    LogWrite("Netmail area %d not found", cfg.netArea);
    return;
  }
  const std::string base = MessageBasePath(cfg, *area);
  LogVerbose(2, "Netmail Data File '%s'", (base + ".Data").c_str());
  // An empty area is left alone: the BBS may be about to append to it.
  if (FileSizeOf(base + ".Data") <= 0) return;
  BaseFiles files;
  if (const int rc = files.Open(base, true); rc != 0) {
    LogWrite(rc == 1 ? "Couldn't open data file '%s'" : "Couldn't open text file '%s'",
             (base + (rc == 1 ? ".Data" : ".Text")).c_str());
    return;
  }
  // The toss's node packets are complete on disk; closing them lets the
  // netmail packets of the same nodes be opened here.
  packets.NodePacketsClose();
  const std::optional<uint32_t> mark = LastScannedRecord(files.data.get());
  if (!mark) {
    LogWrite("Couldn't read the export marks of %s.Data (%s); the net area waits for the next run", base.c_str(),
             std::strerror(errno));
    return;
  }
  NetmailExportRun exp;
  const uint32_t count = NetmailAreaExport(ctx, exp, *mark, files.data.get(), files.text.get());
  // The packets are released here, before the count is logged.
  exp.packets.clear();
  if (count != 0)
    LogWrite("Exported %u msg%s from net area #%u", count, count == 1 ? "" : "s", static_cast<unsigned>(cfg.netArea));

  if (!exp.crashRoutes.empty()) {
    LogWrite(" *** Crash Flag found  ***");
    for (const auto& route : exp.crashRoutes)
      LogWrite("  -- Temporarily adding crash routing to %s", route->mask.c_str());
    // The routes are handed to the run context and the local list is left moved-from.
    ctx.CrashRoutesAdd(std::move(exp.crashRoutes));
  }
}

}  // namespace tosser::exporting
