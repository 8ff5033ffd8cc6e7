#include "tosser/outbound/Routing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/TextCase.h"
#include "platform/UniqueFd.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "tosser/outbound/BusyFlags.h"
#include "tosser/base/Log.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/base/ProgramRun.h"
#include "tosser/base/Status.h"
#include "tosser/base/Utility.h"

namespace tosser::outbound {
using namespace tosser::config;
using namespace tosser::ftn;
using namespace tosser::run;

namespace {

// Highest bundle number tried for one target (A00 ... A9999).
constexpr unsigned kMaxBundleNumber = 9999;
constexpr uint64_t kWholeFile = uint64_t{1} << 62;

std::string OutboundDir(const TosserConfig& cfg) { return cfg.outbound; }

// The size of the regular file the path names, found case-blind and
// through links; nothing when there is none.
std::optional<uint64_t> CaseBlindRegularFileSize(const std::string& path) {
  const auto found = plat::ResolveExisting(path);
  struct stat st {};
  if (!found || ::stat(found->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// True when the file can be opened for reading and writing and nobody else
// (the mailer sending it) holds it.
bool OpenableForUpdate(const std::string& path) {
  const plat::UniqueFd fd(plat::OpenFile(path, O_RDWR));
  if (!fd) return false;
  return !plat::RangeIsLocked(fd.get(), 0, kWholeFile, plat::LockKind::Exclusive);
}

// The number of a member name the router gives ("1a2b3c4d.PKT": 8 hex
// digits and .PKT, any case), found at `at` (the '.') of the text.
std::optional<uint32_t> MemberNumberAt(std::string_view text, size_t at) {
  if (at < 8 || at + 4 > text.size()) return std::nullopt;
  if (plat::AsciiUpper(text[at + 1]) != 'P' || plat::AsciiUpper(text[at + 2]) != 'K' ||
      plat::AsciiUpper(text[at + 3]) != 'T')
    return std::nullopt;
  uint32_t value = 0;
  for (size_t i = at - 8; i < at; ++i) {
    const char c = text[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

// Reads the whole file into `sink` piece by piece; false (errno kept) when
// it cannot be opened or a read fails. A missing file is empty when
// `missingIsEmpty`.
template <typename Sink>
bool ReadWhole(const std::string& path, bool missingIsEmpty, Sink sink) {
  const plat::WholeRead r = plat::ReadWholeFile(path, sink);
  errno = r.error;
  return r.outcome == plat::ReadEnd::Whole || (missingIsEmpty && r.outcome == plat::ReadEnd::Missing);
}

// The names the router gave the members of a bundle are kept, one a line,
// in a file beside it: whatever the archiver does with its headers
// (compressed, encrypted), the names already in the bundle are known.
std::string MemberNamesFile(const std::string& bundle) { return bundle + ".names"; }

// The numbers of the members a bundle holds under the names the router
// gives: those of its names file, and, for a bundle made before it kept one
// (or whose file was lost), every such name anywhere in the bundle's bytes
// (zip, arj and lha keep a member's name as it is; a chance match in packed
// data only costs a name). Every archiver replaces a member of the same
// name, so none of them is given again. False when either cannot be read:
// then nothing is added to the bundle.
bool BundleMemberNumbers(const std::string& bundle, std::unordered_set<uint32_t>& taken) {
  std::string names;
  if (!ReadWhole(MemberNamesFile(bundle), true, [&](std::string_view piece) { names.append(piece); })) {
    LogWrite("Couldn't read the member names of bundle '%s' (errno %d)", bundle.c_str(), errno);
    return false;
  }
  for (size_t at = names.find('.'); at != std::string::npos; at = names.find('.', at + 1))
    if (const auto n = MemberNumberAt(names, at)) taken.insert(*n);
  constexpr size_t kNameLength = 12;  // "1a2b3c4d.PKT"
  std::string window;
  const bool read = ReadWhole(bundle, false, [&](std::string_view piece) {
    window.append(piece);
    for (size_t at = window.find('.'); at != std::string::npos; at = window.find('.', at + 1))
      if (const auto n = MemberNumberAt(window, at)) taken.insert(*n);
    // A name cut by the end of this piece is found whole with the next.
    window.erase(0, window.size() > kNameLength - 1 ? window.size() - (kNameLength - 1) : 0);
  });
  if (!read) {
    LogWrite("Couldn't read bundle '%s' to learn its members (errno %d)", bundle.c_str(), errno);
    return false;
  }
  return true;
}

// Adds a member's name to the bundle's names file (a new bundle starts a
// new file) and syncs it, before the archiver is given the member: a name
// once given is never given again, whatever the archiver then does.
bool MemberNameAdd(const std::string& bundle, const std::string& member, bool newBundle) {
  const std::string file = MemberNamesFile(bundle);
  const int flags = O_WRONLY | O_CREAT | (newBundle ? O_TRUNC : O_APPEND);
  plat::UniqueFd fd(plat::OpenFile(file, flags, 0644));
  const std::string line = member + "\n";
  if (fd && plat::WriteAll(fd.get(), line.data(), line.size()) && ::fsync(fd.get()) == 0) return true;
  LogWrite("Couldn't write the member names of bundle '%s' to '%s' (errno %d)", bundle.c_str(), file.c_str(), errno);
  return false;
}

// "%08lx.MO0" / "%08lx.PKT": the time plus the run's running count, the
// first such name that is neither a file in the outbound nor among the
// numbers `taken` (the members of the bundle it goes into). The clock only
// picks where to start: whatever it does, an earlier run's member or packet
// is never named again.
std::string TempName(const RunContext& ctx, const char* extension, const std::unordered_set<uint32_t>& taken = {}) {
  for (;;) {
    const uint32_t number = static_cast<uint32_t>(std::time(nullptr)) + ctx.routing.tempNames++;
    if (taken.count(number)) continue;
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.%s", static_cast<unsigned long>(number), extension);
    if (!plat::ResolveExisting(plat::JoinPath(OutboundDir(ctx.cfg), name))) return name;
  }
}

bool ParseNumber(std::string_view s, uint16_t* out) {
  if (s.empty() || s.size() > 5) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 0xFFFF) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

std::string Suffix(uint16_t z, uint16_t n, uint16_t f, uint16_t p, const std::string& domain) {
  FtnAddress a;
  a.zone = z, a.net = n, a.node = f, a.point = p, a.domain = domain;
  return "." + FtnAddressFileName(a);
}

// The archive program's name for the log: the command up to its first '.',
// else up to its first blank.
std::string ArchiverShownName(const std::string& command) {
  size_t end = command.find('.');
  if (end == std::string::npos) end = command.find_first_of(" \t");
  return command.substr(0, end);
}


// A flow file line reduced to the file it stands for.
std::string FlowEntry(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.empty() && std::string_view("^#~-!@").find(line.front()) != std::string_view::npos)
    line.remove_prefix(1);
  return plat::AsciiLower(line);
}

enum class ArchiveOutcome { Archived, Failed, LeftForLater, PassStopped };

// Packs one packet into the bundle. The bundle and the packet are given
// short temporary names for the archiver and their own names back after it.
ArchiveOutcome ArchivePacket(const RunContext& ctx, const RouteEntry& route, const std::string& packetPath, const std::string& packetName,
                             const std::string& bundle, const std::string& suffix) {
  const TosserConfig& cfg = ctx.cfg;
  const std::string dir = OutboundDir(cfg);
  LogVerbose(2, "Archive Name '%s'", bundle.c_str());
  const std::optional<uint64_t> existing = CaseBlindRegularFileSize(bundle);
  const uint64_t oldSize = existing.value_or(0);
  if (existing && !OpenableForUpdate(bundle)) return ArchiveOutcome::LeftForLater;
  // An empty bundle is what an earlier failure left behind.
  if (existing && oldSize == 0) FileDelete(bundle);

  const std::optional<uint64_t> packetSize = CaseBlindRegularFileSize(packetPath);
  if (!packetSize || *packetSize == 0) {
    LogVerbose(1, "Packet '%s' was not found or ZER0 in size", packetPath.c_str());
    FileDelete(packetPath);
    return ArchiveOutcome::LeftForLater;
  }

  // The packet's member name is none the bundle holds already: the
  // archivers replace a member of the same name.
  const bool newBundle = !existing || oldSize == 0;
  std::unordered_set<uint32_t> members;
  if (!newBundle && !BundleMemberNumbers(bundle, members)) {
    LogWrite("Archive attempt of \"%s\" put off: the members of '%s' are not known; the packet stays in the outbound "
             "for the next run", packetName.c_str(), bundle.c_str());
    return ArchiveOutcome::Failed;
  }
  const std::string tempBundleName = TempName(ctx, "MO0");
  const std::string tempBundle = plat::JoinPath(dir, tempBundleName);
  if (existing && oldSize != 0) {
    LogVerbose(2, "Rename Bundle '%s'->'%s'", bundle.c_str(), tempBundle.c_str());
    if (FileRename(bundle, tempBundle) != 0) {
      if (cfg.newArchiveStyle)
        LogWrite("Archive '%s' In Use? Very odd, as I tried to find a unique name!", bundle.c_str());
      else
        LogWrite("Archive '%s' is currently in use! Leaving Packet unarchived..", bundle.c_str());
      return ArchiveOutcome::PassStopped;
    }
  }

  const std::string tempPacketName = TempName(ctx, "PKT", members);
  const std::string tempPacket = plat::JoinPath(dir, tempPacketName);
  LogVerbose(2, "Rename PKT '%s'->'%s'", packetPath.c_str(), tempPacket.c_str());
  const bool named = MemberNameAdd(bundle, tempPacketName, newBundle);
  const bool handedOver = named && FileRename(packetPath, tempPacket) == 0;
  int status = 0;
  if (handedOver) {
    const char* how = oldSize != 0 ? "Adding to" : "Creating";
    LogVerbose(2, "%s %s (%s)", how, bundle.c_str(), packetName.c_str());
    StatusShow(kStatusProgram, "%s %s (%s)", how, bundle.c_str(), packetName.c_str());
    // The archiver works in the outbound directory on the two short names,
    // each given as an argument of its own.
    status = CommandRun(BbsDirectory(ctx.run), ProgramStyle{cfg.childProcess, cfg.useSystem}, route.archiveCommand,
                        {tempBundleName, tempPacketName}, dir);
  }

  // The packet back under its own name, for the next run.
  auto packetBack = [&]() {
    if (FileRename(tempPacket, packetPath) != 0)
      LogWrite("Packet '%s' stays as '%s'", packetPath.c_str(), tempPacket.c_str());
  };
  // An archiver that ended badly after the bundle grew has most likely
  // added the member (an exit status for a warning): the packet is taken as
  // added, never bundled again, and kept aside in case the bundle is bad.
  auto packetAdded = [&](uint64_t grown) {
    const std::string kept = SetAside(tempPacket, "ADDED");
    LogWrite("%s ended with status %d after bundle '%s' grew from %llu to %llu bytes: packet '%s' is taken as added "
             "and not bundled again; a copy is kept as '%s'",
             ArchiverShownName(route.archiveCommand).c_str(), status, bundle.c_str(),
             static_cast<unsigned long long>(oldSize), static_cast<unsigned long long>(grown), packetName.c_str(),
             kept.empty() ? tempPacket.c_str() : kept.c_str());
  };

  LogVerbose(2, "Renaming [A]rchive back to longname: %s to %s", tempBundle.c_str(), bundle.c_str());
  if (CaseBlindRegularFileSize(tempBundle) && FileRename(tempBundle, bundle) != 0) {
    // The bundle must not stay under its temporary name, where the mailer
    // never finds it: it takes the next free numbered name, and the pass
    // stops, as something else is working in the outbound directory.
    const uint64_t grown = CaseBlindRegularFileSize(tempBundle).value_or(0);
    std::string rescue;
    for (unsigned n = 0; n <= kMaxBundleNumber && rescue.empty(); ++n) {
      char name[24];
      std::snprintf(name, sizeof name, "A%02u", n);
      const std::string candidate = plat::JoinPath(dir, name + suffix);
      if (!plat::ResolveExisting(candidate) && FileRename(tempBundle, candidate) == 0) rescue = candidate;
    }
    if (rescue.empty())
      LogWrite("Couldn't rename bundle '%s' back to '%s'; it is left as '%s'", tempBundle.c_str(), bundle.c_str(),
               tempBundle.c_str());
    else
      LogWrite("Couldn't rename bundle '%s' back to '%s'; it is now '%s'", tempBundle.c_str(), bundle.c_str(),
               rescue.c_str());
    if (!rescue.empty()) (void)plat::RenameNoReplace(MemberNamesFile(bundle), MemberNamesFile(rescue));
    if (handedOver && status == 0 && grown > oldSize)
      FileDelete(tempPacket);  // the packet is in the bundle
    else if (handedOver && grown > oldSize)
      packetAdded(grown);
    else if (handedOver)
      packetBack();
    return ArchiveOutcome::PassStopped;
  }

  const std::optional<uint64_t> newSizeOpt = CaseBlindRegularFileSize(bundle);
  if (!newSizeOpt) LogVerbose(2, "Error getting size of '%s'", bundle.c_str());
  const uint64_t newSize = newSizeOpt.value_or(0);
  // Only an archiver that ended well and left a larger bundle has the
  // packet; otherwise the packet waits in the outbound for the next run,
  // and the log says why.
  if (handedOver && status != 0 && newSize > oldSize) {
    packetAdded(newSize);
    return ArchiveOutcome::Archived;
  }
  if (!handedOver || status != 0 || newSize == 0 || newSize <= oldSize) {
    LogVerbose(2, "Error: OldArcSize=%d  NewArcSize=%d", static_cast<int>(oldSize), static_cast<int>(newSize));
    if (newSize == 0) FileDelete(bundle);
    if (!CaseBlindRegularFileSize(bundle)) ::unlink(MemberNamesFile(bundle).c_str());
    if (handedOver) packetBack();
    char why[160];
    if (!named)
      std::snprintf(why, sizeof why, "its member name could not be kept");
    else if (!handedOver)
      std::snprintf(why, sizeof why, "the packet could not be renamed for it");
    else if (status != 0)
      std::snprintf(why, sizeof why, "%s ended with status %d", ArchiverShownName(route.archiveCommand).c_str(), status);
    else
      std::snprintf(why, sizeof why, "%s left the bundle %s", ArchiverShownName(route.archiveCommand).c_str(),
                    newSize == 0 ? "missing or empty" : "no larger");
    LogWrite("Archive attempt of \"%s\" appears to have failed: %s; the packet stays in the outbound for the next run",
             packetName.c_str(), why);
    return ArchiveOutcome::Failed;
  }
  LogVerbose(2, "Deleting '%s'", tempPacket.c_str());
  FileDelete(tempPacket);
  return ArchiveOutcome::Archived;
}

// Adds the line to the flow file unless it is there already; an empty line
// (a bundle) only makes sure the flow file exists.
void FlowFileAdd(const std::string& flowFile, const std::string& line) {
  LogVerbose(2, "Creating attach file '%s'", flowFile.c_str());
  const plat::UniqueFd fd(plat::OpenFile(flowFile, O_RDWR | O_CREAT | O_APPEND, 0644));
  if (!fd) {
    LogWrite("Error Creating attach file '%s'\n", flowFile.c_str());
    return;
  }
  if (!line.empty()) {
    if (FlowFileHasLine(fd.get(), line)) {
      LogVerbose(2, " '%s' is already in attach file", line.c_str());
    } else {
      LogVerbose(2, " Adding '%s' to attach file", line.c_str());
      const std::string text = line + "\r\n";
      if (!plat::WriteAll(fd.get(), text.data(), text.size())) LogWrite("Error writing attach file '%s'", flowFile.c_str());
    }
  }
}

// One letter (P or T) through every route. False when the pass was stopped.
bool RouteLetter(const RunContext& ctx, char letter) {
  const TosserConfig& cfg = ctx.cfg;
  const std::string dir = OutboundDir(cfg);
  // Packets an archiver failed on wait for the next run: no later route
  // of this pass sends them another way.
  std::unordered_set<std::string> held;
  for (const auto& routePtr : cfg.routes) {
    const RouteEntry& route = *routePtr;
    LogVerbose(1, " Routing '%s'", route.mask.c_str());
    const std::string pattern = std::string(1, letter) + "." + route.mask;
    for (const std::string& name : plat::FindFiles(dir, pattern)) {
      if (held.count(name)) continue;
      const std::string packetPath = plat::JoinPath(dir, name);
      const std::optional<std::string> suffix = RouteTargetSuffix(route, name);
      if (!suffix) {
        LogWrite("Bad filename in outbound: \"%s\"", SafeText(name).c_str());
        continue;
      }
      const std::string flowFile = plat::JoinPath(dir, std::string(1, route.flavour) + *suffix);
      const bool archiving = letter == 'P' && !route.archiveCommand.empty();
      std::string flowLine;
      if (archiving) {
        const std::string bundle = BundleName(ctx, *suffix);
        const ArchiveOutcome outcome = ArchivePacket(ctx, route, packetPath, name, bundle, *suffix);
        if (outcome == ArchiveOutcome::PassStopped) return false;
        if (outcome == ArchiveOutcome::Failed) held.insert(name);
        if (outcome != ArchiveOutcome::Archived) continue;
      } else {
        flowLine = "^" + FlowFileName(packetPath);
      }
      FlowFileAdd(flowFile, flowLine);

      const std::string program = archiving ? ArchiverShownName(route.archiveCommand) : std::string();
      const char* open = archiving ? " (" : "";
      const char* close = archiving ? ")" : "";
      const char flavour = plat::AsciiUpper(route.flavour);
      if (route.via) {
        const NodeEntry& v = *route.via;
        LogWrite("%c-routed %s to %s%s%s%s", flavour, name.c_str(), FtnAddressDomainText(v).c_str(), open,
                 program.c_str(), close);
        ++ctx.routing.viaCounts[route.via];
      } else if (route.kind == kRouteHost) {
        LogWrite("%c-hostrouted %s%s%s%s", flavour, name.c_str(), open, program.c_str(), close);
        ++ctx.routing.hostRouted;
      } else if (route.kind == kRoutePoint) {
        LogWrite("%c-pointrouted %s%s%s%s", flavour, name.c_str(), open, program.c_str(), close);
        ++ctx.routing.pointRouted;
      } else {
        LogWrite("%c-sent %s%s%s%s", flavour, name.c_str(), open, program.c_str(), close);
        ++ctx.routing.straight;
      }
    }
  }
  return true;
}

}  // namespace

int RouteMaskMatch(std::string_view mask, std::string_view text) {
  size_t m = 0, t = 0;
  while (m < mask.size()) {
    if (mask[m] == '*') {
      const size_t md = mask.find('.', m);
      m = md == std::string_view::npos ? mask.size() : md + 1;
      const size_t td = text.find('.', t);
      t = td == std::string_view::npos ? text.size() : td + 1;
      continue;
    }
    if (t >= text.size() || plat::AsciiUpper(mask[m]) != plat::AsciiUpper(text[t])) return 0;
    ++m;
    ++t;
  }
  return t >= text.size() ? 1 : 0;
}

std::string RouteAddressText(const FtnAddress& a) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u.", a.zone, a.net, a.node, a.point);
  return buf + (a.domain.empty() ? std::string("Fidonet") : a.domain);
}

NodeEntry* RouteVia(const TosserConfig& cfg, const FtnAddress& a) {
  const std::string text = RouteAddressText(a);
  for (const auto& route : cfg.routes)
    if (RouteMaskMatch(route->mask, text)) return route->via;
  return nullptr;
}

uint32_t RouteOptions(const TosserConfig& cfg, const FtnAddress& a) {
  const NodeEntry* via = RouteVia(cfg, a);
  return via ? via->packetOptions : 0;
}

std::optional<std::string> RouteTargetSuffix(const RouteEntry& route, std::string_view name) {
  if (route.via && !route.via->domain.empty()) {
    if (!DomainIsValid(route.via->domain)) return std::nullopt;
    const NodeEntry& v = *route.via;
    return Suffix(v.zone, v.net, v.node, v.point, v.domain);
  }
  // "<letter>.<zone>.<net>.<node>.<point>.<domain>"
  const size_t first = name.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = name.substr(first + 1);
  uint16_t v[4] = {};
  for (uint16_t& part : v) {
    const size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !ParseNumber(rest.substr(0, dot), &part)) return std::nullopt;
    rest.remove_prefix(dot + 1);
  }
  const std::string domain(rest.substr(0, rest.find('.')));
  if (v[0] == 0 || v[1] == 0 || domain.empty() || !DomainIsValid(domain)) return std::nullopt;
  switch (route.kind) {
    case kRouteHost: return Suffix(v[0], v[1], 0, 0, domain);
    case kRoutePoint: return Suffix(v[0], v[1], v[2], 0, domain);
    default: return Suffix(v[0], v[1], v[2], v[3], domain);
  }
}

std::string BundleName(const RunContext& ctx, std::string_view suffix) {
  const std::string dir = OutboundDir(ctx.cfg);
  if (!ctx.cfg.newArchiveStyle) return plat::JoinPath(dir, "A" + std::string(suffix));
  const bool busy = BusyFlagTest(ctx, std::string(suffix.substr(suffix.empty() || suffix[0] != '.' ? 0 : 1))) != 0;
  std::string path;
  for (unsigned n = 0; n <= kMaxBundleNumber; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "A%02u", n);
    path = plat::JoinPath(dir, name + std::string(suffix));
    const auto found = plat::ResolveExisting(path);
    if (!found) return path;
    if (!busy && OpenableForUpdate(*found)) return *found;
  }
  return path;
}

std::string FlowFileName(std::string_view path) {
  const std::string normal = plat::NormalizePath(path);
  const std::string found = plat::ResolveExisting(normal).value_or(normal);
  if (char* real = ::realpath(found.c_str(), nullptr)) {
    std::string absolute(real);
    std::free(real);
    return absolute;
  }
  if (!found.empty() && found[0] == '/') return found;
  char cwd[4096];
  return ::getcwd(cwd, sizeof cwd) ? plat::JoinPath(cwd, found) : found;
}

int FlowFileHasLine(int fd, std::string_view line) {
  if (line.empty() || fd < 0) return 0;
  const std::string wanted = FlowEntry(line);
  if (wanted.empty()) return 0;
  std::string content;
  char buf[4096];
  for (off_t off = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
    off += n;
  }
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    if (FlowEntry(std::string_view(content).substr(start, end - start)) == wanted) return 1;
    start = end + 1;
  }
  return 0;
}

int OutboundRoute(const RunContext& ctx, OutboundPackets& packets) {
  const TosserConfig& cfg = ctx.cfg;
  if (cfg.routes.empty()) return 0;
  // Routing moves packets: none may still be written meanwhile.
  packets.NodePacketsClose();
  RoutingTotals& totals = ctx.routing;
  totals.hostRouted = totals.pointRouted = totals.straight = 0;
  // The names files of bundles the mailer has sent and removed.
  for (const std::string& name : plat::FindFiles(OutboundDir(cfg), "*.names")) {
    const std::string file = plat::JoinPath(OutboundDir(cfg), name);
    if (!CaseBlindRegularFileSize(file.substr(0, file.size() - 6))) ::unlink(file.c_str());
  }
  LogWrite("Routing P flavor packets");
  if (RouteLetter(ctx, 'P')) {
    LogWrite("Routing T flavor packets");
    RouteLetter(ctx, 'T');
  }
  long routed = 0;
  for (const auto& route : cfg.routes)
    if (route->via) routed += static_cast<long>(RoutedThrough(ctx, route->via));
  auto plural = [](unsigned long n) { return n == 1 ? "" : "s"; };
  if (routed) LogWrite("Routed %ld bundle%s", routed, plural(static_cast<unsigned long>(routed)));
  if (totals.hostRouted) LogWrite("Host-routed %u bundle%s", totals.hostRouted, plural(totals.hostRouted));
  if (totals.pointRouted) LogWrite("Point-routed %u bundle%s", totals.pointRouted, plural(totals.pointRouted));
  if (totals.straight) LogWrite("Archived %u \"straight\" bundle%s", totals.straight, plural(totals.straight));
  return 0;
}

uint32_t RoutedThrough(const RunContext& ctx, const NodeEntry* via) {
  const auto& counts = ctx.routing.viaCounts;
  const auto it = counts.find(via);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace tosser::outbound
