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
#include "tosser/outbound/Bundle.h"
#include "tosser/outbound/BusyFlags.h"
#include "tosser/base/Log.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/base/Utility.h"
#include "tosser/ftn/PacketWriter.h"

namespace tosser::outbound {
using namespace tosser::config;
using namespace tosser::ftn;
using namespace tosser::run;

namespace {

// Highest bundle number tried for one target (A00 ... A9999).
constexpr unsigned kMaxBundleNumber = 9999;

std::string OutboundDir(const TosserConfig& cfg) { return cfg.outbound; }

// The size of the regular file the path names, found case-blind and
// through links; nothing when there is none.
std::optional<uint64_t> CaseBlindRegularFileSize(const std::string& path) {
  const auto found = plat::ResolveExisting(path);
  struct stat st {};
  if (!found || ::stat(found->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}


// The number of a member name the router gives ("1a2b3c4d.PKT": 8 hex
// digits and .PKT, any case), found at `at` (the '.') of the text.
std::optional<uint32_t> MemberNumberAt(std::string_view text, size_t at) {
  if (at < 8 || at + 4 > text.size()) return std::nullopt;
  if (plat::AsciiUpper(text[at + 1]) != 'P' || plat::AsciiUpper(text[at + 2]) != 'K' ||
      plat::AsciiUpper(text[at + 3]) != 'T')
    return std::nullopt;
  return MemberNumber(text.substr(at - 8, 9));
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
}  // namespace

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

namespace {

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



// A flow file line reduced to the file it stands for.
std::string FlowEntry(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t'))
    line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.empty() && std::string_view("^#~-!@").find(line.front()) != std::string_view::npos)
    line.remove_prefix(1);
  return plat::AsciiLower(line);
}

// Adds the line to the flow file unless it is there already, and flushes
// it. False after a log line: the packet stays, and the next pass adds it.
bool FlowFileAdd(const std::string& flowFile, const std::string& line) {
  LogVerbose(2, "Creating attach file '%s'", flowFile.c_str());
  const plat::UniqueFd fd(plat::OpenFile(flowFile, O_RDWR | O_CREAT | O_APPEND, 0644));
  if (!fd) {
    LogWrite("Error Creating attach file '%s' (errno %d); the packet stays for the next run", flowFile.c_str(), errno);
    return false;
  }
  if (FlowFileHasLine(fd.get(), line)) {
    LogVerbose(2, " '%s' is already in attach file", line.c_str());
    return true;
  }
  LogVerbose(2, " Adding '%s' to attach file", line.c_str());
  const std::string text = line + "\r\n";
  if (!plat::WriteAll(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0) {
    LogWrite("Error writing attach file '%s' (errno %d); the packet stays for the next run", flowFile.c_str(), errno);
    return false;
  }
  return true;
}

// A packet goes out only whole: one the toss could not end (the end bytes
// or the last message could not be written, the disk being full) is ended
// here as the next toss would end it, its cut message cut off. False after a
// log line when that cannot be done now: the packet waits for the next run.
bool PacketEnded(const std::string& path) {
  ftn::PacketOutput out;
  if (const int err = out.Open(path); err != 0) {
    LogWrite("Couldn't open packet '%s' to check its end (errno %d); it waits for the next run", path.c_str(), err);
    return false;
  }
  struct stat st {};
  if (::fstat(out.fd(), &st) != 0) {
    LogWrite("Couldn't look at packet '%s' (errno %d); it waits for the next run", path.c_str(), errno);
    return false;
  }
  if (st.st_size == 0) return true;  // nothing to send: the bundling removes it
  if (out.NeedsHeader()) {
    LogWrite("Packet '%s' has no whole header; it waits for the next run", path.c_str());
    return false;
  }
  // Only a packet read to lack its end bytes gets them: one whose end
  // cannot be read is not taken to lack them (a second pair in front of
  // later messages would hide them).
  char tail[2] = {1, 1};
  if (::pread(out.fd(), tail, sizeof tail, st.st_size - 2) != 2) {
    LogWrite("Couldn't read the end of packet '%s' (errno %d); it waits for the next run", path.c_str(), errno);
    return false;
  }
  if ((tail[0] != 0 || tail[1] != 0) && static_cast<uint64_t>(st.st_size) == out.EndOffset()) {
    LogWrite("Packet '%s' was left without its end; ending it", path.c_str());
    if (const int err = out.CutBack(out.EndOffset()); err != 0 || ::fsync(out.fd()) != 0) {
      LogWrite("Couldn't end packet '%s' (errno %d); it waits for the next run", path.c_str(), err ? err : errno);
      return false;
    }
  }
  return true;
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
      if (!PacketEnded(packetPath)) {
        held.insert(name);
        continue;
      }
      const bool archiving = letter == 'P' && !route.archiveCommand.empty();
      if (archiving) {
        BundleRequest request;
        request.archiveCommand = route.archiveCommand;
        request.bundle = BundleName(ctx, *suffix);
        request.packet = packetPath;
        request.flowFile = flowFile;
        request.membersOf = BundleMemberNumbers;
        const BundleOutcome outcome = BundleAdd(ctx, ctx.routing.bundling, request);
        if (outcome == BundleOutcome::PassStopped) {
          LogWrite("Bundling stopped: calls in the outbound keep failing; the packets wait for the next run");
          return false;
        }
        if (outcome == BundleOutcome::Failed) held.insert(name);
        if (outcome != BundleOutcome::Added) continue;
      } else if (!FlowFileAdd(flowFile, "^" + FlowFileName(packetPath))) {
        held.insert(name);
        continue;
      }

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
    if (!busy && BundleOpenableForUpdate(*found)) return *found;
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
  totals.bundling.failedCalls = 0;
  // What a killed or failed bundling left is finished first.
  BundleJobsResume(ctx, totals.bundling, OutboundDir(cfg), [&](const std::string& packet) {
    const std::string name = plat::BaseName(packet);
    for (const auto& route : cfg.routes)
      if (plat::WildcardMatch(name.substr(0, 2) + route->mask, name)) return route->archiveCommand;
    return std::string();
  });
  // The names files of bundles the mailer has sent and removed.
  for (const std::string& name : plat::FindFiles(OutboundDir(cfg), "*.names")) {
    const std::string file = plat::JoinPath(OutboundDir(cfg), name);
    const std::string bundle = file.substr(0, file.size() - 6);
    // Only a bundle known to be gone: one that cannot be looked at keeps
    // its names.
    struct stat st {};
    if (!CaseBlindRegularFileSize(bundle) && ::stat(bundle.c_str(), &st) != 0 && errno == ENOENT)
      ::unlink(file.c_str());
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
