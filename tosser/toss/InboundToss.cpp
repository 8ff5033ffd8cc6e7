#include "tosser/toss/InboundToss.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/DiskSpace.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/TextCase.h"
#include "platform/TextFile.h"
#include "platform/UniqueFd.h"
#include "platform/Path.h"
#include "tosser/outbound/Archivers.h"
#include "tosser/config/Config.h"
#include "tosser/mailstore/DupeRing.h"
#include "tosser/toss/Forward.h"
#include "tosser/base/Log.h"
#include "tosser/toss/MessageImport.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/toss/PacketToss.h"
#include "tosser/outbound/Routing.h"
#include "tosser/base/RunState.h"
#include "tosser/base/Status.h"
#include "userbase/UserLookup.h"
#include "tosser/base/Utility.h"
#include "userbase/UserIndex.h"

namespace tosser::toss {
using namespace tosser::outbound;
using namespace tosser::config;
using namespace tosser::run;

namespace {

// The folders BundleUnpack makes inside an inbound directory, and the note
// this module leaves beside one (never inside, where a bundle's member could
// stand in for it) naming the bundle it came from, so that a run that ends
// half-way through a bundle's packets is finished by the next.
constexpr const char* kUnpackFolderPattern = ".Unpack.*";
constexpr const char* kBundleNoteSuffix = ".bundle";

bool ReadWriteAccess(const std::string& path) { return ::access(path.c_str(), R_OK | W_OK) == 0; }

std::string DirOf(const std::string& directory) {
  const std::string dir = plat::NormalizePath(directory);
  return plat::ResolveExisting(dir).value_or(dir);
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
      for (const auto& g : cfg.groups) isGroup |= plat::SameTextNoCase(g->id, stem);
      if (!isGroup || OrdinaryExtension(name.c_str() + dot + 1)) continue;
      const std::string from = plat::JoinPath(dir, name), to = plat::JoinPath(groupIn, name);
      if (plat::RenameNoReplace(from, to) == 0) continue;
      const plat::PlaceResult put = plat::CopyFile(from, to, true);
      switch (put.outcome) {
        case plat::Placed::NotDone:
          LogWrite("Error (%u) copying '%s' to '%s'\n", static_cast<unsigned>(put.error), from.c_str(), to.c_str());
          continue;
        // The copy is made: the group file goes from the inbound all the
        // same, or the next run would import it a second time.
        case plat::Placed::NotFlushed: FolderNotSyncedLog(to, put.error); break;
        case plat::Placed::Done: break;
      }
      FileDelete(from);
    }
  }
}

// Moves a packet the toss left in an unpack folder (no room for it now, say)
// into the inbound directory under a name the next run tosses: its own when
// no file there has it and it holds no "U." (the tosser's own unknown-area
// packets, which the toss passes over), else a free "<8 hex digits>.PKT".
// The new path; empty when it could not be moved.
std::string PacketLeave(const std::string& from, const std::string& dir, const std::string& name) {
  if (plat::AsciiUpper(name).find("U.") == std::string::npos) {
    const std::string to = plat::JoinPath(dir, name);
    if (!plat::ResolveExisting(to) && plat::RenameNoReplace(from, to) == 0) return to;
  }
  const auto stamp = static_cast<uint32_t>(std::time(nullptr));
  for (uint32_t n = 0; n < 1000; ++n) {
    char free[16];
    std::snprintf(free, sizeof free, "%08X.PKT", stamp + n);
    const std::string to = plat::JoinPath(dir, free);
    if (plat::ResolveExisting(to)) continue;
    const int rc = plat::RenameNoReplace(from, to);
    if (rc == 0) return to;
    if (rc != EEXIST) break;
  }
  return {};
}

// Moves what the toss left in an unpack folder into the inbound directory,
// so nothing of it is lost with the folder: packets it could not toss now
// under names the next run tosses (PacketLeave), packets it set aside
// (".BAD", ".ERR", ...) under their names (a number behind when taken).
// False when something had to stay, or the folder could not be listed.
bool FolderEmpty(const std::string& folder, const std::string& dir) {
  int listError = 0;
  const std::vector<std::string> names = plat::FindFiles(folder, "*", plat::FindKind::Files, &listError);
  bool allMoved = listError == 0;
  if (listError != 0)
    LogWrite("Couldn't list '%s' (%s); it stays for the next run", folder.c_str(), std::strerror(listError));
  for (const std::string& name : names) {
    const std::string from = plat::JoinPath(folder, name);
    std::string to;
    if (outbound::PacketFileName(name)) {
      to = PacketLeave(from, dir, name);
    } else {
      // Never the name of one of the tosser's own unknown-area packets.
      const std::string left = plat::StartsWithNoCase(name, "U.") ? "bundle-" + name : name;
      to = plat::JoinPath(dir, left);
      for (int n = 1; plat::ResolveExisting(to) && n < 1000; ++n)
        to = plat::JoinPath(dir, left + "." + std::to_string(n));
      if (plat::RenameNoReplace(from, to) != 0) to.clear();
    }
    if (to.empty()) {
      LogWrite("Couldn't move '%s' out of '%s'", name.c_str(), folder.c_str());
      allMoved = false;
    } else {
      LogWrite("'%s' from a bundle left as '%s'", name.c_str(), to.c_str());
    }
  }
  return allMoved;
}

std::string BundleNoteOf(const std::string& folder) { return folder + kBundleNoteSuffix; }

// The bundle the note beside an unpack folder names; empty without a note
// (or one that names no bundle), nothing when the note is there but cannot
// be read (then nothing is known of the folder).
std::optional<std::string> BundleNoteRead(const std::string& folder) {
  plat::LineReader in;
  std::string bundle;
  if (!in.Open(BundleNoteOf(folder))) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return std::string();
    LogWrite("Couldn't open '%s' (%s)", BundleNoteOf(folder).c_str(), std::strerror(err));
    return std::nullopt;
  }
  if (!in.ReadLine(bundle) && in.Failed()) {
    LogWrite("Couldn't read '%s' (%s)", BundleNoteOf(folder).c_str(), std::strerror(in.Error()));
    return std::nullopt;
  }
  return BundleNameIsValid(bundle) ? bundle : std::string();
}

// The bundles of `dir` whose packets wait in an unpack folder: they are
// finished from the folder, never unpacked again. False when the folders or
// a note could not be read (nothing is then known of them).
bool PendingBundles(const std::string& dir, std::set<std::string>& pending) {
  int listError = 0;
  for (const std::string& folderName :
       plat::FindFiles(dir, kUnpackFolderPattern, plat::FindKind::Directories, &listError)) {
    const std::optional<std::string> bundle = BundleNoteRead(plat::JoinPath(dir, folderName));
    if (!bundle) return false;
    if (!bundle->empty()) pending.insert(*bundle);
  }
  if (listError != 0) LogWrite("Couldn't list the unpack folders of '%s' (%s)", dir.c_str(), std::strerror(listError));
  return listError == 0;
}

// Writes the note beside the folder; false when it could not be written
// whole (the bundle's packets are then not tossed in this run).
bool BundleNoteWrite(const std::string& folder, const std::string& bundle) {
  const std::string note = BundleNoteOf(folder);
  const std::string text = bundle + "\n";
  plat::UniqueFd fd(plat::OpenFile(note, O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (fd && plat::WriteAll(fd.get(), text.data(), text.size()) && ::fsync(fd.get()) == 0) return true;
  LogWrite("Couldn't write '%s' (errno %d)", note.c_str(), errno);
  fd.reset();
  ::unlink(note.c_str());
  return false;
}

// A bundle that gave no packet, or whose unpacking failed for a fault of
// its own (not for want of room), is renamed once
// (the first letter of its extension made 'B', a number behind when that
// name is taken) so that no later run unpacks it again.
void BundleSetAside(const std::string& dir, const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string target = SetAsideName(plat::JoinPath(dir, name), "B" + name.substr(dot + 2));
  if (!target.empty() && plat::RenameNoReplace(plat::JoinPath(dir, name), target) == 0)
    LogWrite("Bundle \"%s\" set aside as \"%s\"", SafeText(name).c_str(), SafeText(plat::BaseName(target)).c_str());
  else
    LogWrite("Couldn't set bundle \"%s\" aside (errno %d)", SafeText(name).c_str(), target.empty() ? EEXIST : errno);
}

// The end of a bundle whose packets were all tossed or set aside: the
// bundle goes first, then the folder, then the note, so that a kill at any
// point leaves either the bundle to unpack or a folder with its note.
void BundleDone(const std::string& bundlePath, const std::string& folder) {
  // The emptied unpack folder and its note are what says the bundle was
  // tossed: they stay until the bundle is gone, so a bundle whose delete
  // failed is deleted by the next run, never unpacked and tossed again.
  if (!bundlePath.empty() && FileDelete(bundlePath) != 0) {
    LogWrite("The tossed bundle '%s' could not be deleted; the next run deletes it", SafeText(bundlePath).c_str());
    return;
  }
  UnpackFolderRemove(folder);
  ::unlink(BundleNoteOf(folder).c_str());
}

// A bundle whose packets an earlier run had unpacked but not all tossed:
// toss the rest, then the bundle is done with.
bool UnpackFoldersFinish(TossSession& session, const std::string& dir) {
  for (const std::string& folderName : plat::FindFiles(dir, kUnpackFolderPattern, plat::FindKind::Directories)) {
    const std::string folder = plat::JoinPath(dir, folderName);
    const std::optional<std::string> note = BundleNoteRead(folder);
    if (!note) continue;  // left for a run that can read it
    const std::string& bundle = *note;
    if (bundle.empty()) {
      // Without a note the bundle was still being unpacked: it is unpacked
      // again from the start.
      UnpackFolderRemove(folder);
      ::unlink(BundleNoteOf(folder).c_str());
      continue;
    }
    LogWrite("Finishing the packets of bundle '%s'", SafeText(bundle).c_str());
    PacketsToss(session, folder, true);
    if (session.Stopped()) return false;
    if (FolderEmpty(folder, dir)) BundleDone(plat::JoinPath(dir, bundle), folder);
  }
  // Notes whose folder is gone.
  for (const std::string& noteName : plat::FindFiles(dir, std::string(kUnpackFolderPattern) + kBundleNoteSuffix)) {
    const std::string note = plat::JoinPath(dir, noteName);
    const std::string folder = note.substr(0, note.size() - std::strlen(kBundleNoteSuffix));
    if (!plat::DirectoryExists(folder)) ::unlink(note.c_str());
  }
  return true;
}

// The retry packet of the last run is stored first; what cannot be stored
// now goes into this run's retry packet.
void RetryPacketToss(TossSession& session) {
  const auto& inbound = session.Context().cfg.inbound;
  if (inbound.empty()) return;
  const std::string dir = DirOf(inbound.front());
  const std::string tossing = plat::JoinPath(dir, kRetryTossName);
  if (plat::ResolveExisting(tossing)) PacketToss(session, tossing, kRetryTossName);
  const std::string waiting = plat::JoinPath(dir, kRetryPacketName);
  if (!plat::ResolveExisting(waiting) || plat::ResolveExisting(tossing)) return;
  if (FileRename(waiting, tossing) == 0) PacketToss(session, tossing, kRetryTossName);
}

}  // namespace

uint32_t PacketsToss(TossSession& session, const std::string& directory, bool unpacked) {
  const std::string dir = DirOf(directory);
  uint64_t total = 0;
  // In an unpack folder nothing is the tosser's own: "U.*" names are
  // packets like any other there.
  auto own = [&](const std::string& name) { return !unpacked && name.find("U.") != std::string::npos; };
  for (const std::string& name : plat::FindFiles(dir, "*.?UT")) {
    if (session.Stopped()) break;
    const std::string path = plat::JoinPath(dir, name);
    if (!ReadWriteAccess(path)) continue;
    total += plat::RegularFileSize(path).value_or(0);
    if (own(name)) continue;
    PacketToss(session, path, name);
  }
  for (const std::string& name : plat::FindFiles(dir, "*.PKT")) {
    if (session.Stopped()) break;
    const std::string path = plat::JoinPath(dir, name);
    const uint64_t size = plat::RegularFileSize(path).value_or(0);
    total += size;
    const uint64_t free = FreeSpace(dir);
    if (free / 2 < size) {
      LogDiskShort(name, size, free);
      continue;
    }
    if (own(name)) continue;
    if (!ReadWriteAccess(path)) {
      LogWrite("\nSkipped %s--no read/write access", SafeText(name).c_str());
      continue;
    }
    PacketToss(session, path, name);
  }
  session.Writer().LetGo();
  return static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
}

int BundlesUnpack(TossSession& session, const Archivers& archivers, FailedBundles& failedBundles,
                  const std::string& directory) {
  const RunContext& ctx = session.Context();
  const std::string dir = DirOf(directory);
  std::string& failed = failedBundles[dir];
  std::set<std::string> pending;
  if (!PendingBundles(dir, pending)) {
    LogWrite("The bundles of '%s' wait for the next run", dir.c_str());
    return 0;
  }
  for (const char* day : outbound::kBundleDays) {
    for (const std::string& name : plat::FindFiles(dir, std::string("*.") + day + "?")) {
      if (session.Stopped()) return 0;
      const char last = name.back();
      if (!((last >= '0' && last <= '9') || (last >= 'A' && last <= 'Z') || (last >= 'a' && last <= 'z'))) continue;
      const std::string path = plat::JoinPath(dir, name);
      const std::optional<uint64_t> size = plat::RegularFileSize(path);
      if (!size || name == failed || pending.count(name)) continue;
      if (*size == 0) {
        // Nothing can come out of it: set aside once, never tried again.
        LogWrite("\nBundle \"%s\" is empty", SafeText(name).c_str());
        BundleSetAside(dir, name);
        continue;
      }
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
      BundleUnpackResult unpacked = BundleUnpack(ctx.cfg, BbsDirectory(ctx.run), archivers, dir, name);
      if (unpacked.result == -1) {
        // Not run at all (no command, no folder, not started): the bundle
        // stays as it is for the next run.
        if (!unpacked.folder.empty()) UnpackFolderRemove(unpacked.folder);
        LogWrite("\nUnarchive attempt of \"%s\" failed", SafeText(name).c_str());
        failed = name;
        continue;
      }
      if (unpacked.result != 0 && unpacked.wantsSpace) {
        // A full disk or a file-size limit is no fault of the bundle: it
        // stays as it is for a run that finds room.
        UnpackFolderRemove(unpacked.folder);
        LogWrite("\nUnarchive attempt of \"%s\" failed", SafeText(name).c_str());
        LogWrite("Bundle \"%s\" left for the next run: not enough room to unpack it", SafeText(name).c_str());
        failed = name;
        continue;
      }
      if (unpacked.result != 0 || unpacked.files.empty()) {
        // Nothing of a failed unpacking is tossed; the bundle is kept, once.
        UnpackFolderRemove(unpacked.folder);
        LogWrite("\nUnarchive attempt of \"%s\" failed", SafeText(name).c_str());
        BundleSetAside(dir, name);
        continue;
      }
      if (!BundleNoteWrite(unpacked.folder, name)) {
        UnpackFolderRemove(unpacked.folder);
        failed = name;
        continue;
      }
      const uint32_t tossed = PacketsToss(session, unpacked.folder, true);
      // A stopped toss goes on from its resume point next run; the folder
      // and its note stay for it.
      if (session.Stopped()) return 0;
      if (!FolderEmpty(unpacked.folder, dir)) continue;
      if (tossed < *size && *size > 2048) {
        LogWrite("\nQuestionable unarchive of \"%s\"; saving bundle", SafeText(name).c_str());
        BundleSetAside(dir, name);
        BundleDone({}, unpacked.folder);
      } else {
        BundleDone(path, unpacked.folder);
      }
    }
  }
  return 0;
}

int InboundToss(const RunContext& ctx, mailstore::DupeRings& dupes, const Archivers& archivers, OutboundPackets& packets) {
  const TosserConfig& cfg = ctx.cfg;
  if (const int rc = userbase::UserIndexOpen(); rc != 0) {
    LogWrite("----Fatal Error---- unable to open userfiles, return code = %d ", rc);
    return -1;
  }
  StatusShow(kStatusTop, "Searching for and moving group files...");
  GroupFilesMove(cfg);
  TossSession session(ctx, dupes, packets);
  FailedBundles failedBundles;
  if (!session.Begun()) {
    session.End();
    userbase::UserIndexClose();
    return -1;
  }
  StatusShow(kStatusTop, "Importing net/echomail -- forwarding groupmail...");

  if (const std::optional<std::string> resume = session.ResumePacketPath()) {
    LogVerbose(2, "Resuming PKT '%s'", SafeText(*resume).c_str());
    const auto path = plat::ResolveExisting(*resume);
    if (resume->find("U.") == std::string::npos && path && ReadWriteAccess(*path))
      PacketToss(session, *resume, plat::BaseName(*resume));
  }
  if (!session.Stopped()) RetryPacketToss(session);
  session.Writer().LetGo();
  if (!session.Stopped()) ResendPacketsFlush(ctx, packets);

  for (const std::string& inbound : cfg.inbound) {
    LogVerbose(2, "Processing messages from '%s'", inbound.c_str());
    const std::string dir = DirOf(inbound);
    if (session.Stopped()) break;
    if (!plat::DirectoryExists(dir)) {
      // Said, not passed over: whatever the mailer puts there is not tossed.
      std::fprintf(stderr, "INBOUND directory \"%s\" does not exist\n", inbound.c_str());
      LogWrite("INBOUND directory \"%s\" does not exist", SafeText(inbound).c_str());
      continue;
    }
    if (!UnpackFoldersFinish(session, dir)) break;
    PacketsToss(session, dir);
    BundlesUnpack(session, archivers, failedBundles, dir);
    const std::string unknown = plat::JoinPath(dir, "UNKNOWN.$$$");
    if (plat::ResolveExisting(unknown)) {
      packets.SpecialPacketsClose();
      FileRename(unknown, plat::JoinPath(dir, "UNKNOWN.PKT"));
    }
  }

  const std::time_t start = std::time(nullptr);
  packets.NodePacketsClose();
  session.Writer().Close();
  packets.SpecialPacketsClose();
  dupes.Save();
  session.End();
  OutboundRoute(ctx, packets);
  TossReport(session);
  const std::time_t now = std::time(nullptr);
  if (now > start) ctx.run.excludedSeconds += static_cast<uint32_t>(now - start);
  if (userbase::UserIndexClose() != 0) {
    LogWrite("Couldn't close the user index: its flush failed");
    return -1;
  }
  return 0;
}

}  // namespace tosser::toss
