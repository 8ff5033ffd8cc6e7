#include "tosser/groupmail/GroupmailImport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <vector>

#include "msgbase/MsgCompress.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "platform/UniqueFd.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/NodeLists.h"
#include "tosser/ftn/PacketReader.h"
#include "tosser/ftn/PacketWriter.h"
#include "tosser/groupmail/GroupPacket.h"
#include "tosser/outbound/Archivers.h"
#include "tosser/base/Log.h"
#include "tosser/base/Status.h"
#include "tosser/base/Utility.h"
#include "tosser/toss/MessageImport.h"
#include "tosser/toss/PacketToss.h"

namespace tosser::groupmail {
using namespace tosser::config;
using namespace tosser::ftn;
using namespace tosser::outbound;
using namespace tosser::run;
using msgbase::MsgArea;
using msgbase::MsgHeader;

namespace {

// A packet of 60 bytes or less holds no message.
constexpr uint64_t kShortPacket = 60;
// Packet passwords are compared over at most this many characters.
constexpr size_t kPasswordWidth = 8;

// What a group's unpack folder holds besides the bundle's members. A ':'
// never stands in a member's name (the unpacker refuses such names), so
// nothing a bundle brings can take these names.
constexpr const char* kFolderPattern = ".Unpack.*";
constexpr const char* kNoteName = "group:note";
constexpr const char* kBundlePrefix = "bundle:";

using plat::BaseName;

// The part of a path in front of its last '/': "." for a bare name, and
// empty (not "/") for a name in the root.
std::string PartBeforeLastSlash(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

bool IsPacketName(const std::string& name) { return plat::WildcardMatch("*.PKT", name); }

std::string AddressText(const FtnAddress& a) { return SafeText(FtnAddressText(a)); }

// Whether the packet comes from where the group's bundles come from (see
// the header); the reason for the log when not.
bool SourceAccepted(const config::NodeLists& nodes, const GroupArea& group, const InboundPacketHeader& h, const char** why) {
  const std::string* ours = nodes.PktPasswordFind(h.orig);
  const bool passworded = ours && !ours->empty();
  if (group.uplink) {
    if (!SameAddress(h.orig, *group.uplink)) {
      *why = "not from the group's uplink";
      return false;
    }
  } else if (!passworded) {
    *why = "not from a node with a packet password";
    return false;
  }
  if (!passworded) return true;
  const FtnAddress& d = h.dest;
  const bool forNoNode = d.zone == 0 && d.net == 0 && d.node == 0 && d.point == 0 && h.password.empty();
  if (group.uplink && forNoNode) return true;
  const size_t n = std::min(ours->size(), kPasswordWidth);
  if (h.password.size() < n || std::strncmp(h.password.c_str(), ours->c_str(), n) != 0) {
    *why = "PASSWORD MISMATCH";
    return false;
  }
  return true;
}

// The messages of a packet that could not be appended, kept in a packet of
// their own beside it under the packet's header.
class RetryPacket {
 public:
  RetryPacket(std::string dir, const uint8_t (&header)[kPacketHeaderSize]) : dir_(std::move(dir)) {
    std::copy(std::begin(header), std::end(header), header_.begin());
  }
  // 0, or -1 when the message could not be kept.
  int Add(MsgHeader header, std::string_view text, const std::string& tag) {
    if (!out_.IsOpen()) {
      for (unsigned n = 0; n < 100000 && path_.empty(); ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "R%07u.PKT", n);
        const std::string candidate = plat::JoinPath(dir_, name);
        if (!plat::ResolveExisting(candidate)) path_ = candidate;
      }
      if (path_.empty() || out_.Open(path_) != 0 || out_.WriteHeader(header_) != 0) {
        LogWrite("GMailIn Couldn't write the retry packet in %s", dir_.c_str());
        failed_ = true;
        return -1;
      }
    }
    if (PackedMessageWrite(out_, header, text, tag) != 1) {
      failed_ = true;
      return -1;
    }
    ++count_;
    return 0;
  }
  // Flushes the packet to disk; false when a message was not kept (the
  // retry packet is then removed: the caller keeps the whole packet).
  bool Close() {
    if (!out_.IsOpen()) return !failed_;
    const bool ok = !failed_ && ::fsync(out_.fd()) == 0;
    out_.Close();
    if (!ok) {
      FileDelete(path_);
      return false;
    }
    LogWrite("GMailIn %u msg%s waiting in %s for the next run", count_, count_ == 1 ? "" : "s", path_.c_str());
    return true;
  }

 private:
  std::string dir_;
  std::array<uint8_t, kPacketHeaderSize> header_{};
  std::string path_;
  PacketOutput out_;
  unsigned count_ = 0;
  bool failed_ = false;
};

// The group date file takes the bundle's dates when the bundle is newer.
void DateFileRevise(const std::string& groupIn, const GroupArea& group, const std::string& bundle) {
  const auto warn = [&group]() {
    LogWrite("Warning:  could not revise timestamp on group date file %s", SafeText(group.id).c_str());
  };
  struct stat bs {};
  if (::stat(bundle.c_str(), &bs) != 0) return warn();
  const std::optional<std::string> path = plat::ResolveExisting(plat::JoinPath(groupIn, group.id + ".!"));
  if (!path) return warn();
  plat::UniqueFd fd(plat::OpenFile(*path, O_RDWR));
  struct stat ds {};
  if (!fd || ::fstat(fd.get(), &ds) != 0) return warn();
  const bool newer = bs.st_mtim.tv_sec > ds.st_mtim.tv_sec ||
                     (bs.st_mtim.tv_sec == ds.st_mtim.tv_sec && bs.st_mtim.tv_nsec > ds.st_mtim.tv_nsec);
  if (!newer) return;
  const struct timespec times[2] = {bs.st_atim, bs.st_mtim};
  if (::futimens(fd.get(), times) != 0) warn();
}

std::optional<std::string> NoteTag(const std::string& folder) {
  std::ifstream note(plat::JoinPath(folder, kNoteName));
  if (!note) return std::nullopt;
  std::string tag;
  std::getline(note, tag);
  return tag;
}

std::vector<std::string> FolderBundles(const std::string& folder) {
  std::vector<std::string> bundles;
  for (const std::string& name : plat::FindFiles(folder, std::string(kBundlePrefix) + "*"))
    if (name.rfind(kBundlePrefix, 0) == 0) bundles.push_back(name);
  return bundles;
}

// A bundle whose packets are out: its date goes into the group date file,
// then it is passed on to GROUPOUT when this system distributes the group
// further, else deleted. False when it is still there.
bool BundleDispose(const RunContext& ctx, const GroupArea& group, const std::string& groupIn, const std::string& folder,
                   const std::string& stored) {
  const std::string path = plat::JoinPath(folder, stored);
  const std::string name = stored.substr(std::strlen(kBundlePrefix));
  DateFileRevise(groupIn, group, path);
  if (group.uplink && group.keepDays != 0) {
    const std::string target = plat::JoinPath(GroupDirectory(ctx.cfg.groupOut), name);
    if (GroupFileMove(path, target) != 0) {
      LogWrite("Couldn't pass bundle \"%s\" on to %s; trying again next run", SafeText(name).c_str(),
               ctx.cfg.groupOut.c_str());
      return false;
    }
    return true;
  }
  return FileDelete(path) == 0;
}

// Imports the packets of a group's folder, then empties the folder: what
// else it held goes to GROUPIN, and the folder goes once no packet and no
// bundle is left in it.
void FolderFinish(const RunContext& ctx, const GroupArea& group, const std::string& groupIn, const std::string& folder) {
  bool bundleLeft = false;
  for (const std::string& stored : FolderBundles(folder))
    bundleLeft |= !BundleDispose(ctx, group, groupIn, folder, stored);
  for (const std::string& name : plat::FindFiles(folder, "*.PKT")) GroupPacketImport(ctx, plat::JoinPath(folder, name), group);

  const std::vector<std::string> left = plat::FindFiles(folder, "*");
  const bool packetsLeft = std::any_of(left.begin(), left.end(), IsPacketName);
  if (packetsLeft || bundleLeft) return;
  for (const std::string& name : left) {
    if (name == kNoteName) continue;
    std::string target = plat::JoinPath(groupIn, name);
    for (int n = 1; plat::ResolveExisting(target) && n < 1000; ++n) target = plat::JoinPath(groupIn, name + "." + std::to_string(n));
    if (plat::RenameNoReplace(plat::JoinPath(folder, name), target) != 0) {
      LogWrite("Couldn't move '%s' out of '%s'", SafeText(name).c_str(), folder.c_str());
      return;
    }
    LogWrite("'%s' from a group bundle left as '%s'", SafeText(name).c_str(), SafeText(target).c_str());
  }
  UnpackFolderRemove(folder);
}

// Folders a run left before it wrote their note: their bundle goes back to
// GROUPIN (it is unpacked again), the folder goes.
void UnnotedFoldersClear(const std::string& groupIn) {
  for (const std::string& folderName : plat::FindFiles(groupIn, kFolderPattern, plat::FindKind::Directories)) {
    const std::string folder = plat::JoinPath(groupIn, folderName);
    if (NoteTag(folder) || plat::FileExists(plat::JoinPath(folder, ".bundle"))) continue;
    bool kept = false;
    for (const std::string& stored : FolderBundles(folder)) {
      const std::string name = stored.substr(std::strlen(kBundlePrefix));
      if (plat::RenameNoReplace(plat::JoinPath(folder, stored), plat::JoinPath(groupIn, name)) != 0) {
        LogWrite("Couldn't move bundle '%s' back to %s", SafeText(name).c_str(), groupIn.c_str());
        kept = true;
      }
    }
    if (!kept) UnpackFolderRemove(folder);
  }
}

void FoldersFinish(const RunContext& ctx, const GroupArea& group, const std::string& groupIn) {
  for (const std::string& folderName : plat::FindFiles(groupIn, kFolderPattern, plat::FindKind::Directories)) {
    const std::string folder = plat::JoinPath(groupIn, folderName);
    const std::optional<std::string> tag = NoteTag(folder);
    if (!tag || !plat::SameTextNoCase(*tag, group.id)) continue;
    LogWrite("Finishing the packets of group \"%s\" in '%s'", SafeText(group.id).c_str(), folderName.c_str());
    FolderFinish(ctx, group, groupIn, folder);
  }
}

void BundleImport(const RunContext& ctx, const Archivers& archivers, const GroupArea& group, const std::string& groupIn,
                  const std::string& name) {
  const TosserConfig& cfg = ctx.cfg;
  const std::string bundle = plat::JoinPath(groupIn, name);
  BundleUnpackResult r = BundleUnpack(cfg, BbsDirectory(ctx.run), archivers, groupIn, name, BundleNames::Group);
  if (r.result != 0 || r.folder.empty()) {
    // Not run, failed, or more than the unpacked size allowed: the bundle
    // stays for the next run and nothing of it is imported.
    LogWrite("Unarchive attempt of \"%s\" failed", SafeText(name).c_str());
    if (!r.folder.empty()) UnpackFolderRemove(r.folder);
    return;
  }
  // An unpacker that failed may have left only part of the bundle: the
  // bundle stays for the next run.
  if (r.programResult != 0) {
    LogWrite("Unarchive attempt of \"%s\" failed", SafeText(name).c_str());
    UnpackFolderRemove(r.folder);
    return;
  }
  const bool packets = std::any_of(r.files.begin(), r.files.end(), [](const std::string& f) { return IsPacketName(BaseName(f)); });
  if (!packets) {
    if (!cfg.groupHold.empty()) {
      GroupFileMove(bundle, plat::JoinPath(GroupDirectory(cfg.groupHold), name));
    } else {
      FileDelete(bundle);
    }
    UnpackFolderRemove(r.folder);
    return;
  }
  // The bundle joins its packets before the note says the folder is
  // complete: a folder without a note gives its bundle back.
  if (plat::RenameNoReplace(bundle, plat::JoinPath(r.folder, kBundlePrefix + name)) != 0) {
    LogWrite("Couldn't move bundle \"%s\" into '%s'", SafeText(name).c_str(), r.folder.c_str());
    UnpackFolderRemove(r.folder);
    return;
  }
  std::ofstream note(plat::JoinPath(r.folder, kNoteName));
  note << group.id << '\n';
  if (!note.flush()) {
    // Without its note the folder would give the bundle back next run
    // anyway: give it back now, before anything of it is imported.
    LogWrite("Couldn't write the note of '%s'", r.folder.c_str());
    if (plat::RenameNoReplace(plat::JoinPath(r.folder, kBundlePrefix + name), bundle) == 0) UnpackFolderRemove(r.folder);
    return;
  }
  note.close();
  FolderFinish(ctx, group, groupIn, r.folder);
}

}  // namespace

std::string GroupDirectory(const std::string& configured) {
  const std::string dir = plat::NormalizePath(configured);
  return plat::ResolveExisting(dir).value_or(dir);
}

void GroupCountsReport(const RunContext& ctx, size_t counter, const char* verb, const char* preposition) {
  unsigned long total = 0;
  for (const auto& group : ctx.cfg.groups) {
    const uint32_t n = ctx.run.groupCounts[group.get()][counter];
    if (n == 0) continue;
    LogWrite("%s %u msg%s %s area #%u \"%s\"", verb, n, n == 1 ? "" : "s", preposition,
             static_cast<unsigned>(group->areaNumber), SafeText(group->id).c_str());
    total += n;
  }
  if (total == 0) return;
  const std::string lower = plat::AsciiLower(verb);
  LogWrite("Total msgs %s: %lu", lower.c_str(), total);
}

int GroupFileMove(const std::string& from, const std::string& to) {
  if (plat::RenameNoReplace(from, to) == 0) return 0;
  const plat::PlaceResult put = plat::CopyFile(from, to, true);
  switch (put.outcome) {
    case plat::Placed::NotDone:
      LogWrite("Error (%u) copying '%s' to '%s'\n", static_cast<unsigned>(put.error), SafeText(from).c_str(),
               SafeText(to).c_str());
      return put.error;
    // The copy is made: it is moved (and not copied a second time).
    case plat::Placed::NotFlushed: FolderNotSyncedLog(to, put.error); break;
    case plat::Placed::Done: break;
  }
  return FileDelete(from) == 0 ? 0 : EIO;
}

int GroupMessageAppend(const RunContext& ctx, const GroupArea& group, std::string_view text, MsgHeader& header,
                       MsgArea& area) {
  text = text.substr(0, text.find('\0'));
  ++ctx.run.groupCounts[&group][toss::kGroupCounterImported];
  if (group.areaNumber == 0) return 0;

  const TosserConfig& cfg = ctx.cfg;
  MsgHeader h = header;
  std::vector<char> stored;
  if (cfg.packSize > 0 && h.textLength > static_cast<uint32_t>(cfg.packSize)) {
    const size_t half = cfg.maxMsgSize / 2;
    if (text.size() > half) text = text.substr(0, half - 1);
    try {
      stored = msgbase::MsgTextCompress(text, h);
    } catch (const std::bad_alloc&) {
      stored.clear();
    }
    if (!stored.empty()) msgbase::MsgStatusSet(h, msgbase::kMsgStatusCompressed);
  }
  if (stored.empty()) {
    stored.assign(text.begin(), text.end());
    h.textLength = static_cast<uint32_t>(text.size());
  }
  stored.push_back('\0');

  const msgbase::AppendOutcome outcome = area.Append(stored, {}, h);
  if (outcome.result != msgbase::AppendResult::Ok) {
    --ctx.run.groupCounts[&group][toss::kGroupCounterImported];
    if (outcome.result == msgbase::AppendResult::WriteFailed)
      LogWrite("GMailIn Couldn't write to the message base of group \"%s\"", SafeText(group.id).c_str());
    else if (outcome.result == msgbase::AppendResult::EndUnknown)
      LogWrite("GMailIn Couldn't find the end of the message base of group \"%s\" (errno %d)",
               SafeText(group.id).c_str(), outcome.error);
    else
      LogWrite("GMailIn Import Locking conflict; can't import msg");
    for (const int err : outcome.cutBackErrors)
      LogWrite("Couldn't cut a message base file back after a failed write (errno %d)", err);
    return -1;
  }
  header = h;
  return 0;
}

int GroupPacketImport(const RunContext& ctx, const std::string& path, const GroupArea& group) {
  const TosserConfig& cfg = ctx.cfg;
  PacketInput in;
  if (in.Open(path) != 0) return kGroupPacketNotOpened;
  struct stat st {};
  if (::fstat(in.fd(), &st) != 0) return kGroupPacketNotOpened;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size <= kShortPacket) {
    in.Close();
    FileDelete(path);
    LogWrite("Short packet discarded.");
    return kGroupPacketDone;
  }
  const size_t maxMsg = std::max<uint32_t>(cfg.maxMsgSize, 2);
  const size_t readSize = static_cast<size_t>(std::min<uint64_t>(size - (kPacketHeaderSize - 1), maxMsg - 1));
  std::vector<char> buffer;
  try {
    buffer.assign(maxMsg, '\0');
  } catch (const std::bad_alloc&) {
    LogWrite("GMailIn Out of memory.");
    return kGroupPacketNoMemory;
  }

  const std::string name = BaseName(path);
  const std::optional<InboundPacketHeader> header = PacketHeaderRead(in, name, ctx.nodes.own.Head());
  if (!header) return kGroupPacketNotType2;
  const char* why = nullptr;
  if (!SourceAccepted(ctx.nodes, group, *header, &why)) {
    in.Close();
    const std::string bad = SetAside(path, "BAD");
    LogWrite("Ignoring group packet %s from %s for \"%s\": %s%s%s", SafeText(name).c_str(),
             AddressText(header->orig).c_str(), SafeText(group.id).c_str(), why,
             bad.empty() ? "; kept as it is" : "; set aside as ",
             bad.empty() ? "" : SafeText(BaseName(bad)).c_str());
    return kGroupPacketRefused;
  }
  uint8_t rawHeader[kPacketHeaderSize];
  in.Seek(0);
  if (in.Read(reinterpret_cast<char*>(rawHeader), sizeof rawHeader) != sizeof rawHeader) return kGroupPacketNotType2;

  const MsgAreaRecord* record = ctx.cfg.areaLists.MsgAreaByNumber(group.areaNumber);
  if (!record) return kGroupPacketNoArea;
  MsgArea area;
  const std::string base =
      plat::JoinPath(plat::NormalizePath(record->path.empty() ? cfg.msgDir : record->path), record->name);
  if (!area.Open(base, false)) {
    LogWrite("GMailIn Can't open message base file(s)");
    return kGroupPacketNotType2;
  }

  const GroupParseLimits limits{cfg.grungeAttempts, ctx.nodes.own.Head()};
  RetryPacket retry(PartBeforeLastSlash(path), rawHeader);
  for (;;) {
    MsgHeader h;
    GroupMessage msg;
    const int rc = GroupPacketParse(readSize, buffer, in, h, msg, limits);
    // A packet that cannot be read on keeps what it still holds: it is set
    // aside whole, and the messages a retry packet holds come again.
    if (rc == kGroupParseGrunged || rc == kGroupParseMinor) {
      in.Close();
      area.Close();
      retry.Close();
      const bool setAside = !SetAside(path, "BKT").empty();
      const char* const kept = setAside ? "renamed packet to *.BKT" : "packet kept as it is";
      if (rc == kGroupParseGrunged) {
        LogWrite("Encountered major error; %s", kept);
        return kGroupPacketMajorError;
      }
      LogWrite("Encountered minor error; %s", kept);
      return kGroupPacketNoArea;
    }
    if (rc == kGroupParseEmpty) continue;
    if (rc != kGroupParseOk) break;
    if (msg.textLength == 0) continue;
    StatusShow(kStatusArea, "%s (%u)", group.id.c_str(), ctx.run.groupCounts[&group][toss::kGroupCounterImported] + 1);
    const MsgHeader parsed = h;
    if (GroupMessageAppend(ctx, group, std::string_view(msg.text, msg.textLength), h, area) != 0)
      retry.Add(parsed, std::string_view(msg.text, msg.textLength), msg.areaTag);
  }
  in.Close();
  area.Close();
  if (!retry.Close()) {
    LogWrite("GMailIn Packet %s kept: messages of it could not be stored", SafeText(name).c_str());
    return kGroupPacketDone;
  }
  // A packet imported is never imported again, whether or not it could be
  // deleted: emptied down to its header it is a short packet, and failing
  // that it takes a name that is no packet's (':' stands in no member's).
  if (!toss::TossedPacketRemove(path) && plat::RenameNoReplace(path, path + ":done") != 0)
    LogWrite("GMailIn Packet %s is imported but still there (errno %d): its messages come again with it",
             SafeText(name).c_str(), errno);
  return kGroupPacketDone;
}

void GroupImportReport(const RunContext& ctx) {
  GroupCountsReport(ctx, toss::kGroupCounterImported, "Imported", "to");
}

int GroupmailImport(const RunContext& ctx, const Archivers& archivers) {
  const TosserConfig& cfg = ctx.cfg;
  if (cfg.groupIn.empty()) return 0;
  const std::string groupIn = GroupDirectory(cfg.groupIn);
  if (!cfg.groupOut.empty()) FilesDelete(plat::JoinPath(GroupDirectory(cfg.groupOut), "*.PKT"));
  StatusShow(kStatusTop, "Importing groupmail...");
  UnnotedFoldersClear(groupIn);

  for (const auto& g : cfg.groups) {
    const GroupArea& group = *g;
    FoldersFinish(ctx, group, groupIn);
    for (const std::string& name : plat::FindFiles(groupIn, group.id + ".*")) {
      const size_t dot = name.rfind('.');
      if (dot == std::string::npos || dot + 1 == name.size()) continue;
      const std::string extension = name.substr(dot + 1);
      if (OrdinaryExtension(extension.c_str())) continue;
      if (group.uplink && plat::CompareNoCase(extension, "YG0") > 0) {
        if (GroupFileMove(plat::JoinPath(groupIn, name), plat::JoinPath(GroupDirectory(cfg.groupOut), name)) == 0)
          LogWrite("Non-msg group file \"%s\" located", SafeText(name).c_str());
        continue;
      }
      BundleImport(ctx, archivers, group, groupIn, name);
    }
  }
  GroupImportReport(ctx);
  return 0;
}

}  // namespace tosser::groupmail
