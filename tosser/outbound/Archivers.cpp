#include "tosser/outbound/Archivers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/DiskSpace.h"
#include "platform/Process.h"
#include "platform/TextCase.h"
#include "platform/UniqueFd.h"
#include "platform/FdIo.h"
#include "platform/FolderWrites.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "tosser/config/Config.h"
#include "tosser/base/Log.h"
#include "tosser/base/RunState.h"
#include "tosser/base/Status.h"
#include "tosser/base/Utility.h"

namespace tosser::outbound {
using namespace tosser::config;
using namespace tosser::run;

namespace {

constexpr const char* kArchiversFile = "Archivers";
constexpr int kDefinitionLines = 22;
constexpr size_t kMaxSignature = 79;
constexpr const char* kUnpackPrefix = ".Unpack.";
// A bundle may unpack to this many times its size, at least kUnpackFloor.
constexpr uint64_t kUnpackMultiple = 64;
constexpr uint64_t kUnpackFloor = uint64_t{8} << 20;

// Cut at the first ';', leading blanks and tabs, trailing CR, LF, blanks
// and tabs removed.
std::string Cleaned(std::string line) {
  const size_t semi = line.find(';');
  if (semi != std::string::npos) line.resize(semi);
  StripLeading(line);
  StripCrLf(line);
  StripTrailing(line);
  return line;
}

int32_t NumberOf(const std::string& text) {
  const char* s = text.c_str();
  while (*s == ' ' || *s == '\t') ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  int64_t value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) value = std::min<int64_t>(value * 10 + (*s - '0'), INT32_MAX);
  return static_cast<int32_t>(negative ? -value : value);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one definition whose name line is given; false when the file ended
// before its 22nd line.
bool ReadDefinition(LinePieces& in, const std::string& name, int lines, ArchiverDef& def) {
  def.name = name;
  std::string line;
  for (int n = 2; n <= kDefinitionLines; ++n) {
    if (!in.Next(line)) return false;
    switch (n) {
      case 2: def.extension = Cleaned(line); break;
      case 3: def.signatureOffset = NumberOf(Cleaned(line)); break;
      case 4: def.command = EscapesExpand(Cleaned(line)); break;
      case 5: def.extractCommand = EscapesExpand(Cleaned(line)); break;
      case 6:
      case 7: def.optionalCommands[n - 6] = EscapesExpand(Cleaned(line)); break;
      case 14: def.signature = EscapesExpand(StripCrLf(line)); break;
      case 15:
      case 16: def.texts[n - 15] = StripCrLf(line); break;
      case 22: def.character = line.empty() ? '\n' : line[0]; break;
      default:
        if (n >= 8 && n <= 13) {
          def.commands[n - 8] = EscapesExpand(Cleaned(line));
        } else {
          const size_t semi = line.find(';');
          def.numbers[n - 17] = NumberOf(semi == std::string::npos ? line : line.substr(0, semi));
        }
    }
  }
  // Lines a longer definition holds for other programs; a file that ends
  // among them still gave every line the tosser reads.
  for (int n = kDefinitionLines + 1; n <= lines; ++n)
    if (!in.Next(line)) break;
  return true;
}

// What a bundle may unpack to whatever the disk: a multiple of its size,
// with a floor for small bundles. More than that is a broken or hostile
// bundle.
uint64_t BundleUnpackCap(uint64_t bundleSize) {
  return std::max<uint64_t>(bundleSize * kUnpackMultiple, kUnpackFloor);
}

// The unpacked size allowed for a bundle: its cap, and never more than
// half the free space.
uint64_t UnpackLimit(uint64_t bundleSize, const std::string& dir) {
  uint64_t limit = BundleUnpackCap(bundleSize);
  if (const std::optional<uint64_t> free = plat::FreeDiskBytes(dir)) limit = std::min(limit, *free / 2);
  return limit;
}

// Below this much free space after a failed unpacking the disk counts as
// full, whatever the extractor said.
constexpr uint64_t kDiskFullBelow = uint64_t{1} << 20;

// Words of the extractors' messages for a write that found no room
// ("write error (disk full?)", "No space left on device", "File too
// large", "Disk quota exceeded"), compared without regard to case.
bool SaysNoRoom(std::string_view line) {
  static const char* const kWords[] = {"write error", "disk full", "no space", "too large", "quota"};
  const std::string lower = plat::AsciiLower(line);
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](const char* w) { return lower.find(w) != std::string::npos; });
}

// True when what held the extractor's files was less than the bundle's cap:
// the free space or a file-size limit the tosser runs under.
bool HeldBelowCap(uint64_t limit, uint64_t bundleSize) {
  uint64_t held = limit;
  rlimit fsize {};
  if (::getrlimit(RLIMIT_FSIZE, &fsize) == 0 && fsize.rlim_cur != RLIM_INFINITY)
    held = std::min<uint64_t>(held, fsize.rlim_cur);
  return held < BundleUnpackCap(bundleSize);
}

// After a failed unpacking, with its folder still standing: true when the
// failure is the disk's, not the bundle's.
bool UnpackWantsSpace(const BundleUnpackResult& r, bool saidNoRoom, uint64_t bundleSize, const std::string& dir) {
  if (saidNoRoom) return true;
  if (r.programResult == kProgramSignalBase + SIGXFSZ && HeldBelowCap(r.limit, bundleSize)) return true;
  const std::optional<uint64_t> free = plat::FreeDiskBytes(dir);
  return free && *free < std::max(kDiskFullBelow, bundleSize);
}

// Runs the extract command in the folder on the bundle with every file it
// writes held to `limit` bytes (a shell's file size limit in front of it).
// The program's exit status; minus the error number when it could not be
// started; kProgramSignalBase plus the signal that ended it.
// `saidNoRoom` is set when a line of its output tells of a write that
// found no room; its lines go on to standard output as they come.
int ExtractorRun(const TosserConfig& cfg, const std::string& bbsDir, const std::string& command,
                 const std::string& bundle, const std::string& folder, uint64_t limit, bool& saidNoRoom) {
  const CommandParts parts = CommandSplit(command);
  const std::string program = ProgramLocate(bbsDir, parts.program);
  if (program.empty()) {
    LogWrite("Error starting program: '%s' (%d)", parts.program.c_str(), ENOENT);
    return -ENOENT;
  }
  LogVerbose(1, "PgmName='%s'  Parms='%s %s'", parts.program.c_str(), parts.parameters.c_str(),
             SafeText(bundle).c_str());
  // A lower hard limit already in force holds it all the same.
  std::string script = "ulimit -f " + std::to_string(limit / 512 + 1) + " 2>/dev/null; ";
  std::vector<std::string> args;
  if (cfg.useSystem) {
    // The sysop's parameter text goes through the shell as written; the
    // bundle stays an argument of its own.
    std::string quoted = "'";
    for (const char c : program) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    script += quoted + "'" + (parts.parameters.empty() ? "" : " " + parts.parameters) + " \"$@\"";
  } else {
    script += "exec \"$@\"";
    args.push_back(program);
    args.insert(args.end(), parts.words.begin(), parts.words.end());
  }
  args.push_back(ArgumentSafe(bundle));
  plat::ProcessOptions opts;
  opts.workDir = folder;
  opts.onOutputLine = [&saidNoRoom](std::string_view line) {
    saidNoRoom = saidNoRoom || SaysNoRoom(line);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  };
  const plat::ProcessResult r = plat::RunShellCommand(script, args, opts);
  std::fflush(stdout);
  if (r.startError) return -r.startError;
  if (!r.exited) return kProgramSignalBase + r.signal;
  return r.exitCode;
}

// Removes an entry of an unpack folder without following it.
void RemoveEntry(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

std::string EscapesExpand(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  int depth = 0;
  size_t i = 0;
  const size_t n = s.size();
  auto at = [&](size_t k) { return k < n ? s[k] : '\0'; };
  while (i < n) {
    const char c = s[i];
    if (c == '/' && at(i + 1) == '*') {
      ++depth;
      i += 2;
      continue;
    }
    if (depth > 0) {
      if (c == '*' && at(i + 1) == '/') {
        --depth;
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= n) break;  // a backslash at the end is dropped
    const char d = s[i + 1];
    i += 2;
    switch (d) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"':
      case '\'':
      case '\\': out += d; break;
      case 'x': {
        int value = 0, digits = 0;
        while (digits < 2 && HexDigit(at(i)) >= 0) value = value * 16 + HexDigit(s[i++]), ++digits;
        if (digits) out += static_cast<char>(value);
        break;
      }
      default:
        if (d >= '0' && d <= '9') {
          int value = d - '0', digits = 1;
          while (digits < 3 && at(i) >= '0' && at(i) <= '9') value = value * 10 + (s[i++] - '0'), ++digits;
          out += static_cast<char>(value & 0xFF);
        }
        // Any other character goes with its backslash.
        break;
    }
  }
  const size_t nul = out.find('\0');
  if (nul != std::string::npos) out.resize(nul);
  return out;
}

char* EscapesExpandInPlace(char* text) {
  if (!text) return nullptr;
  const std::string expanded = EscapesExpand(text);
  // The expansion is never longer than its source.
  std::memcpy(text, expanded.c_str(), expanded.size() + 1);
  return text;
}

int Archivers::Load(const std::string& bbsDir) {
  defs_.clear();
  const std::string path = ProgramLocate(bbsDir, kArchiversFile, LocateKind::DataFile);
  if (path.empty()) return -1;
  LinePieces in(kWholeLine);
  if (!in.Open(path)) return -1;
  std::string line;
  if (!in.Next(line)) return -1;
  line = Cleaned(line);
  const int lines = line.empty() ? kDefinitionLines : NumberOf(line);
  while (in.Next(line)) {
    const std::string name = Cleaned(line);
    if (name.empty()) continue;
    ArchiverDef def;
    if (!ReadDefinition(in, name, lines, def)) break;
    defs_.push_back(std::move(def));
  }
  if (in.Failed()) {
    // Definitions cut by a failed read would take known bundles for none:
    // the run goes on as without the file.
    LogWrite("The archiver definitions \"%s\" could not be read whole: %s", path.c_str(), std::strerror(in.Error()));
    defs_.clear();
    return -1;
  }
  return defs_.empty() ? -1 : 0;
}

Archivers::Identification Archivers::Identify(const std::string& path) const {
  const plat::UniqueFd fd(plat::OpenFile(path, O_RDONLY));
  if (!fd) return {nullptr, errno == ENOENT ? 0 : errno};
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return {nullptr, errno};
  if (!S_ISREG(st.st_mode)) return {};
  const auto size = static_cast<int64_t>(st.st_size);
  char bytes[kMaxSignature];
  for (const ArchiverDef& def : defs_) {
    const size_t want = std::min(def.signature.size(), kMaxSignature);
    const int64_t at = def.signatureOffset >= 0 ? def.signatureOffset : size + def.signatureOffset;
    if (at < 0) continue;  // before the start of the file
    const ssize_t got = plat::ReadFullAt(fd.get(), bytes, want, static_cast<off_t>(at));
    if (got < 0) return {nullptr, errno};
    if (static_cast<size_t>(got) != want) continue;  // a short read is no match
    if (std::memcmp(bytes, def.signature.data(), want) == 0) return {&def, 0};
  }
  return {};
}

bool PacketFileName(std::string_view name) {
  return plat::WildcardMatch("*.PKT", name) || plat::WildcardMatch("*.?UT", name);
}

bool BundleNameIsValid(std::string_view name) {
  if (!plat::IsPlainComponent(name)) return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot != 4) return false;
  const std::string_view ext = name.substr(dot + 1);
  const bool day = std::any_of(std::begin(kBundleDays), std::end(kBundleDays),
                               [&](const char* d) { return plat::StartsWithNoCase(ext, d); });
  const char last = ext[2];
  const bool alnum = (last >= '0' && last <= '9') || (last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z');
  return day && alnum;
}

BundleUnpackResult BundleUnpack(const TosserConfig& cfg, const std::string& bbsDir, const Archivers& archivers,
                                const std::string& inboundDir, const std::string& name, BundleNames names) {
  BundleUnpackResult r;
  if (names == BundleNames::Group ? !plat::IsPlainComponent(name) : !BundleNameIsValid(name)) {
    LogWrite("Refused to unpack \"%s\": not a bundle name", SafeText(name).c_str());
    return r;
  }
  std::string dir = plat::NormalizePath(inboundDir);
  if (dir.empty() || dir[0] != '/') dir = plat::JoinPath(bbsDir, dir);
  dir = plat::ResolveExisting(dir).value_or(dir);
  const std::string bundle = plat::JoinPath(dir, name);
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    LogWrite("Refused to unpack \"%s\": not a plain file", SafeText(name).c_str());
    return r;
  }

  std::string command;
  std::string shownName;
  const Archivers::Identification id = archivers.Empty() ? Archivers::Identification{} : archivers.Identify(bundle);
  if (id.error != 0) {
    // A bundle that cannot be read now is no bundle of no known kind.
    LogWrite("Couldn't read \"%s\" to learn its archiver (%s); the bundle waits for the next run",
             SafeText(name).c_str(), std::strerror(id.error));
    return r;
  }
  const ArchiverDef* def = id.def;
  if (def && !def->extractCommand.empty()) {
    command = def->extractCommand;
    shownName = def->name;
  } else {
    command = cfg.unarchive;
    shownName = CommandSplit(command).program;
  }
  if (command.empty() && !def && !archivers.Empty()) {
    // The definitions were read and none knows the file: it is no archive
    // (or one this system has no archiver for), whatever its name says.
    LogWrite("\"%s\" is no archive the Archivers definitions know", SafeText(name).c_str());
    r.result = -2;
    return r;
  }
  if (command.empty()) {
    LogWrite("No unarchive command for \"%s\"", name.c_str());
    return r;
  }
  LogVerbose(1, "Unarcing ('%s') %s/%s", shownName.c_str(), inboundDir.c_str(), name.c_str());
  StatusShow(kStatusProgram, "Un%sing %s/%s", shownName.c_str(), inboundDir.c_str(), name.c_str());

  std::string folderTemplate = plat::JoinPath(dir, std::string(kUnpackPrefix) + "XXXXXX");
  if (!::mkdtemp(folderTemplate.data())) {
    LogWrite("Couldn't make an unpack folder in %s -- errno = %d", inboundDir.c_str(), errno);
    return r;
  }
  r.folder = folderTemplate;
  r.limit = UnpackLimit(static_cast<uint64_t>(st.st_size), dir);
  // An extract command that drops the members' paths writes two members of
  // one name ("a/x.pkt", "b/x.pkt") into one file, the second over the
  // first: what the folder sees tells, whatever the archiver and its flags.
  plat::FolderWrites writes;
  if (const int err = writes.Start(r.folder)) {
    LogWrite("Couldn't watch the unpack folder of \"%s\" (%s); the bundle waits for the next run", SafeText(name).c_str(),
             std::strerror(err));
    r.result = -1;
    return r;
  }
  bool saidNoRoom = false;
  r.programResult = ExtractorRun(cfg, bbsDir, command, bundle, r.folder, r.limit, saidNoRoom);
  const plat::FolderWrites::Seen seen = writes.Finish();
  if (r.programResult < 0) {
    // Not started (the program missing, say): the bundle waits for the
    // next run as it is.
    r.result = -1;
    return r;
  }
  if (r.programResult != 0) {
    LogWrite("Unpacking \"%s\" failed (%s %d)", SafeText(name).c_str(),
             r.programResult >= kProgramSignalBase ? "signal" : "exit status",
             r.programResult >= kProgramSignalBase ? r.programResult - kProgramSignalBase : r.programResult);
    r.result = -2;
    r.wantsSpace = UnpackWantsSpace(r, saidNoRoom, static_cast<uint64_t>(st.st_size), dir);
    return r;
  }
  if (!seen.twice.empty() || !seen.complete) {
    // A member written over is lost with the bundle: nothing of it is
    // tossed, and the bundle is kept whole.
    if (!seen.twice.empty())
      LogWrite("Bundle \"%s\" holds more than one member named \"%s\": one was unpacked over another, so none of "
               "it is tossed", SafeText(name).c_str(), SafeText(seen.twice).c_str());
    else
      LogWrite("Couldn't tell whether unpacking \"%s\" wrote one member over another (too many members); none of it "
               "is tossed", SafeText(name).c_str());
    r.result = -2;
    return r;
  }
  if (cfg.pktSorterOn && !cfg.pktSorter.empty())
    CommandRun(bbsDir, ProgramStyle{cfg.childProcess, cfg.useSystem}, cfg.pktSorter, {}, r.folder);

  uint64_t total = 0;
  std::error_code ec;
  std::filesystem::directory_iterator entries(r.folder, ec);
  for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
    const std::filesystem::directory_entry& entry = *entries;
    const std::string member = entry.path().filename().string();
    const std::string path = entry.path().string();
    struct stat ms {};
    const bool plainFile = ::lstat(path.c_str(), &ms) == 0 && S_ISREG(ms.st_mode) && ms.st_nlink == 1 &&
                           plat::IsPlainComponent(member);
    if (plainFile && PacketFileName(member)) {
      r.files.push_back(path);
      total += static_cast<uint64_t>(ms.st_size);
      continue;
    }
    // Only packets come out of a bundle: anything else would wait in the
    // inbound for every run to open again, or pass for a file of our own.
    const char* what = !plainFile ? (S_ISLNK(ms.st_mode) ? "link" : S_ISDIR(ms.st_mode) ? "path" : "member")
                                  : "non-packet member";
    LogWrite("Refused %s \"%s\" from bundle \"%s\"", what, SafeText(member).c_str(), name.c_str());
    r.refused.push_back(member);
    RemoveEntry(path);
  }
  if (ec) {
    // A listing cut short is no list of the bundle's packets: the bundle
    // is kept as it is and unpacked again by the next run.
    LogWrite("Couldn't list the unpack folder of \"%s\" (%s); the bundle waits for the next run", SafeText(name).c_str(),
             ec.message().c_str());
    r.files.clear();
    r.result = -1;
    return r;
  }
  std::sort(r.files.begin(), r.files.end());
  if (total > r.limit) {
    LogWrite("Unpacking \"%s\" gave %llu bytes, more than the %llu allowed", SafeText(name).c_str(),
             static_cast<unsigned long long>(total), static_cast<unsigned long long>(r.limit));
    r.files.clear();
    r.result = -2;
    r.wantsSpace = total <= BundleUnpackCap(static_cast<uint64_t>(st.st_size));
    return r;
  }
  r.result = 0;
  return r;
}

void UnpackFolderRemove(const std::string& folder) {
  const std::filesystem::path p(folder);
  // Only ever a folder this module made.
  if (p.filename().string().rfind(kUnpackPrefix, 0) != 0) return;
  RemoveEntry(folder);
}

}  // namespace tosser::outbound
