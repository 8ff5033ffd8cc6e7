#include "tosser/toss/InboundToss.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "platform/DiskSpace.h"
#include "platform/Path.h"
#include "tosser/outbound/Archivers.h"
#include "tosser/config/Config.h"
#include "tosser/toss/DupeRing.h"
#include "tosser/toss/Forward.h"
#include "tosser/run/Log.h"
#include "tosser/toss/MessageImport.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/toss/PacketToss.h"
#include "tosser/outbound/Routing.h"
#include "tosser/run/RunState.h"
#include "tosser/run/Status.h"
#include "userbase/UserLookup.h"
#include "tosser/run/Utility.h"
#include "userbase/UserIndex.h"

namespace tosser::toss {
using namespace tosser::outbound;
using namespace tosser::config;
using namespace tosser::run;

namespace {

// The folders BundleUnpack makes inside an inbound directory, and the note
// this module leaves in one naming the bundle it came from, so that a run
// that ends half-way through a bundle's packets is finished by the next.
constexpr const char* kUnpackFolderPattern = ".Unpack.*";
constexpr const char* kBundleNote = ".bundle";

const char* const kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

// Bundles that failed last, per directory: not tried again in this run.
std::map<std::string, std::string> gFailedBundle;

std::optional<uint64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

bool ReadWriteAccess(const std::string& path) { return ::access(path.c_str(), R_OK | W_OK) == 0; }

std::string DirOf(const std::string& directory) {
  const std::string dir = plat::NormalizePath(directory);
  return plat::ResolveExisting(dir).value_or(dir);
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void LogDiskShort(const std::string& name, uint64_t size, uint64_t free) {
  LogWrite("\nProbably insufficient diskspace to process \"%s\"", SafeText(name).c_str());
  LogWrite("\nFilesize: %ld  Diskspace: %ld", static_cast<long>(size), static_cast<long>(free));
}

uint64_t FreeSpace(const std::string& dir) {
  const std::optional<uint64_t> free = plat::FreeDiskBytes(dir);
  LogVerbose(2, "DiskSpace info For %s: %llu bytes free", dir.c_str(),
             static_cast<unsigned long long>(free.value_or(0)));
  // A file system that cannot tell is not held against the packet.
  return free.value_or(UINT64_MAX);
}

// Group files that arrived among the mail go to GROUPIN.
void GroupFilesMove(const TosserConfig& cfg) {
  if (cfg.groups.empty() || cfg.groupIn.empty()) return;
  const std::string groupIn = DirOf(cfg.groupIn);
  for (const std::string& inbound : cfg.inbound) {
    const std::string dir = DirOf(inbound);
    for (const std::string& name : plat::FindFiles(dir, "*")) {
      const size_t dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0) continue;
      const std::string stem = name.substr(0, dot);
      bool isGroup = false;
      for (const auto& g : cfg.groups) isGroup |= strcasecmp(g->id.c_str(), stem.c_str()) == 0;
      if (!isGroup || OrdinaryExtension(name.c_str() + dot + 1)) continue;
      const std::string from = plat::JoinPath(dir, name), to = plat::JoinPath(groupIn, name);
      if (plat::RenameNoReplace(from, to) == 0) continue;
      if (const int err = plat::CopyFile(from, to, true)) {
        LogWrite("Error (%u) copying '%s' to '%s'\n", static_cast<unsigned>(err), from.c_str(), to.c_str());
        continue;
      }
      FileDelete(from);
    }
  }
}

// Moves what a bundle held besides its packets (and packets that were set
// aside) into the inbound directory, so nothing of it is lost with the
// folder. False when something had to stay in the folder.
bool FolderEmpty(const std::string& folder, const std::string& dir) {
  bool allMoved = true;
  for (const std::string& name : plat::FindFiles(folder, "*")) {
    if (name == kBundleNote) continue;
    const std::string from = plat::JoinPath(folder, name);
    std::string to = plat::JoinPath(dir, name);
    for (int n = 1; plat::ResolveExisting(to) && n < 1000; ++n) to = plat::JoinPath(dir, name + "." + std::to_string(n));
    if (plat::RenameNoReplace(from, to) != 0) {
      LogWrite("Couldn't move '%s' out of '%s'", name.c_str(), folder.c_str());
      allMoved = false;
    } else {
      LogWrite("'%s' from a bundle left as '%s'", name.c_str(), to.c_str());
    }
  }
  return allMoved;
}

// A bundle whose packets an earlier run had unpacked but not all tossed:
// toss the rest, then the bundle is done with.
void UnpackFoldersFinish(const RunContext& ctx, const std::string& dir) {
  for (const std::string& folderName : plat::FindFiles(dir, kUnpackFolderPattern, plat::FindKind::Directories)) {
    const std::string folder = plat::JoinPath(dir, folderName);
    std::string bundle;
    std::ifstream(plat::JoinPath(folder, kBundleNote)) >> bundle;
    if (!bundle.empty() && plat::IsPlainComponent(bundle)) {
      LogWrite("Finishing the packets of bundle '%s'", SafeText(bundle).c_str());
      PacketsToss(ctx, folder);
      FileDelete(plat::JoinPath(dir, bundle));
    }
    // Without a note the bundle was still being unpacked: it is unpacked
    // again from the start.
    if (!bundle.empty() && !FolderEmpty(folder, dir)) continue;
    UnpackFolderRemove(folder);
  }
}

// The retry packet of the last run is stored first; what cannot be stored
// now goes into this run's retry packet.
void RetryPacketToss(const RunContext& ctx) {
  const auto& inbound = ctx.cfg.inbound;
  if (inbound.empty()) return;
  const std::string dir = DirOf(inbound.front());
  const std::string tossing = plat::JoinPath(dir, kRetryTossName);
  if (plat::ResolveExisting(tossing)) PacketToss(ctx, tossing, kRetryTossName);
  const std::string waiting = plat::JoinPath(dir, kRetryPacketName);
  if (!plat::ResolveExisting(waiting) || plat::ResolveExisting(tossing)) return;
  if (FileRename(waiting, tossing) == 0) PacketToss(ctx, tossing, kRetryTossName);
}

}  // namespace

uint32_t PacketsToss(const RunContext& ctx, const std::string& directory) {
  const std::string dir = DirOf(directory);
  uint64_t total = 0;
  for (const std::string& name : plat::FindFiles(dir, "*.?UT")) {
    const std::string path = plat::JoinPath(dir, name);
    if (!ReadWriteAccess(path)) continue;
    total += FileSize(path).value_or(0);
    if (name.find("U.") != std::string::npos) continue;
    PacketToss(ctx, path, name);
  }
  for (const std::string& name : plat::FindFiles(dir, "*.PKT")) {
    const std::string path = plat::JoinPath(dir, name);
    const uint64_t size = FileSize(path).value_or(0);
    total += size;
    const uint64_t free = FreeSpace(dir);
    if (free / 2 < size) {
      LogDiskShort(name, size, free);
      continue;
    }
    if (name.find("U.") != std::string::npos) continue;
    if (!ReadWriteAccess(path)) {
      LogWrite("\nSkipped %s--no read/write access", SafeText(name).c_str());
      continue;
    }
    PacketToss(ctx, path, name);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

int BundlesUnpack(const RunContext& ctx, const std::string& directory) {
  const std::string dir = DirOf(directory);
  std::string& failed = gFailedBundle[dir];
  for (const char* day : kDays) {
    for (const std::string& name : plat::FindFiles(dir, std::string("*.") + day + "?")) {
      const char last = name.back();
      if (!((last >= '0' && last <= '9') || (last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z'))) continue;
      const std::string path = plat::JoinPath(dir, name);
      const std::optional<uint64_t> size = FileSize(path);
      if (!size || *size == 0 || name == failed) continue;
      if (!ReadWriteAccess(path)) {
        LogWrite("\nSkipped %s--no read/write access", SafeText(name).c_str());
        failed = name;
        continue;
      }
      const uint64_t free = FreeSpace(dir);
      if (free / 3 < *size) {
        LogDiskShort(name, *size, free);
        failed = name;
        continue;
      }
      BundleUnpackResult unpacked = BundleUnpack(ctx.cfg, dir, name);
      if (unpacked.result != 0 || unpacked.folder.empty()) {
        LogWrite("\nUnarchive attempt of \"%s\" failed", SafeText(name).c_str());
        failed = name;
        continue;
      }
      {
        std::ofstream note(plat::JoinPath(unpacked.folder, kBundleNote));
        note << name << '\n';
      }
      const uint32_t tossed = PacketsToss(ctx, unpacked.folder);
      if (FolderEmpty(unpacked.folder, dir)) UnpackFolderRemove(unpacked.folder);
      if (tossed == 0) {
        LogWrite("\nUnarchive attempt of \"%s\" failed", SafeText(name).c_str());
        failed = name;
      } else if (tossed < *size && *size > 2048) {
        LogWrite("\nQuestionable unarchive of \"%s\"; saving bundle", SafeText(name).c_str());
        std::string saved = name;
        const size_t dot = saved.rfind('.');
        saved[dot + 1] = 'B';
        FileRename(path, plat::JoinPath(dir, saved));
        failed = name;
      } else {
        FileDelete(path);
      }
    }
  }
  return 0;
}

int InboundToss(const RunContext& ctx) {
  const TosserConfig& cfg = ctx.cfg;
  if (const int rc = userbase::UserIndexOpen(); rc != 0) {
    LogWrite("----Fatal Error---- unable to open userfiles, return code = %d ", rc);
    return -1;
  }
  StatusShow(kStatusTop, "Searching for and moving group files...");
  GroupFilesMove(cfg);
  TossCountsReset();
  ForwardBytesReset();
  gFailedBundle.clear();
  if (TossBegin(ctx) != 0) {
    TossEnd();
    userbase::UserIndexClose();
    return -1;
  }
  StatusShow(kStatusTop, "Importing net/echomail -- forwarding groupmail...");

  if (const std::optional<std::string> resume = ResumePacketPath()) {
    LogVerbose(2, "Resuming PKT '%s'", SafeText(*resume).c_str());
    const auto path = plat::ResolveExisting(*resume);
    if (resume->find("U.") == std::string::npos && path && ReadWriteAccess(*path))
      PacketToss(ctx, *resume, BaseName(*resume));
  }
  RetryPacketToss(ctx);

  for (const std::string& inbound : cfg.inbound) {
    LogVerbose(2, "Processing messages from '%s'", inbound.c_str());
    const std::string dir = DirOf(inbound);
    UnpackFoldersFinish(ctx, dir);
    PacketsToss(ctx, dir);
    BundlesUnpack(ctx, dir);
    const std::string unknown = plat::JoinPath(dir, "UNKNOWN.$$$");
    if (plat::ResolveExisting(unknown)) {
      SpecialPacketsClose();
      FileRename(unknown, plat::JoinPath(dir, "UNKNOWN.PKT"));
    }
  }

  const std::time_t start = std::time(nullptr);
  NodePacketsClose();
  MsgAreaClose();
  SpecialPacketsClose();
  DupeRingSave();
  TossEnd();
  OutboundRoute(ctx);
  TossReport(ctx);
  const std::time_t now = std::time(nullptr);
  if (now > start) ctx.run.excludedSeconds += static_cast<uint32_t>(now - start);
  userbase::UserIndexClose();
  return 0;
}

}  // namespace tosser::toss
