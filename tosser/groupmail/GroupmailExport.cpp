/*
 * Exports the messages of the group message areas into packets, packs group-only packets into
 * bundles, and writes update requests to uplinks. GroupmailExport first resumes bundle jobs an
 * earlier run left, deletes the remaining *.PKT files, then for each eligible group opens the
 * area's .Data and .Text files and runs GroupAreaExportTo from the area's last-scanned mark. That
 * walks the records, locks each one, writes the ones MsgLocalToSend accepts through MessageExport
 * into a GroupPacket opened on first need, and marks each handled record group-seen. A group with
 * an uplink writes into the uplink's outbound packet; one without gets a packet of its own, which
 * BundleMake packs into the group bundle. UpdateRequestsMake appends one request line per uplinked
 * group to that uplink's request file.
 */
#include "tosser/groupmail/GroupmailExport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "msgbase/MsgArea.h"
#include "msgbase/MsgCompress.h"
#include "platform/Clock.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"
#include "tosser/config/AreaLists.h"
#include "tosser/ftn/HeaderAddress.h"
#include "tosser/groupmail/GroupmailImport.h"
#include "tosser/outbound/Bundle.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/outbound/Routing.h"
#include "tosser/base/Log.h"
#include "tosser/base/ProgramRun.h"
#include "tosser/base/Status.h"
#include "tosser/base/Utility.h"

namespace tosser::groupmail {
using namespace tosser::config;
using namespace tosser::ftn;
using namespace tosser::outbound;
using namespace tosser::run;
using msgbase::MsgHeader;

namespace {

// Each retry loop below waits at most 50 × 100 ms, about five seconds.
constexpr int kAttempts = 50;
constexpr uint32_t kAttemptPauseMs = 100;
constexpr uint32_t kRecordLockMs = 10000;
// The byte range locked for one header record.
constexpr off_t kRecord = static_cast<off_t>(msgbase::kMsgHeaderSize);
// Longest stored text the export reads; a header naming more is broken.
constexpr uint32_t kMaxStoredText = 16u << 20;
// The bundle extension counts minutes, 14400 to a day.
constexpr long kPerDay = 14400;

// Only a read error (negative) is retried; a short read means the file ends inside the record and
// fails at once.
bool RecordRead(int fd, uint32_t index, MsgHeader& h) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const ssize_t got = plat::ReadFullAt(fd, &h, sizeof h, static_cast<off_t>(msgbase::MsgRecordOffset(index)));
    if (got == static_cast<ssize_t>(sizeof h)) return true;
    if (got >= 0) return false;  // the file ends inside the record
    plat::SleepMs(kAttemptPauseMs);
  }
  return false;
}

// The packet one group's messages go into: the uplink's ordinary outbound
// packet, or at the top a packet of this group alone in GROUPOUT.
class GroupPacket {
 public:
  GroupPacket(const RunContext& ctx, OutboundPackets& packets, const GroupArea& group)
      : ctx_(ctx), packets_(packets), group_(group) {}
  ~GroupPacket() { Close(); }

  // Opens at most once: tried_ is set first, so after a failure every later call returns null
  // without trying again.
  PacketOutput* Get() {
    if (tried_) return out_;
    tried_ = true;
    if (group_.uplink) {
      out_ = packets_.NodePacketOpen(ctx_, *group_.uplink, nullptr, kPacketNetmail);
      return out_;
    }
    const std::string dir = GroupDirectory(ctx_.cfg.groupOut);
    const auto now = static_cast<uint32_t>(ctx_.run.Now());
    // Takes the first of up to 1000 names that does not exist, counting up from the current time
    // in eight hex digits: with now 0x1A2B3C4D it tries 1A2B3C4D.PKT, then 1A2B3C4E.PKT.
    for (uint32_t n = 0; n < 1000 && topPath_.empty(); ++n) {
      char name[16];
      std::snprintf(name, sizeof name, "%08X.PKT", now + n);
      const std::string path = plat::JoinPath(dir, name);
      if (!plat::ResolveExisting(path)) topPath_ = path;
    }
    auto out = std::make_unique<PacketOutput>();
    // Clearing topPath_ makes TopPath report that no packet was written.
    if (topPath_.empty() || out->Open(topPath_) != 0) {
      LogWrite("Couldn't open group packet in %s", dir.c_str());
      topPath_.clear();
      return nullptr;
    }
    // Written for no node: destination 0, the main address, no password.
    if (PacketHeaderWrite(PacketVariant::Type2Plus, *out, FtnAddress{}, ctx_.nodes.own.Head(), {}, ctx_.run.Now()) != 0) {
      LogWrite("Couldn't write the header of \"%s\"", topPath_.c_str());
      out->Close();
      // The headerless file is removed so it is not later taken for a packet.
      FileDelete(topPath_);
      topPath_.clear();
      return nullptr;
    }
    top_ = std::move(out);
    out_ = top_.get();
    return out_;
  }

  // The packet written at the top (empty: none); valid after Close.
  const std::string& TopPath() const { return topPath_; }

  void Close() {
    // An uplink packet belongs to OutboundPackets and is closed through it, and only when Get
    // opened one; topPath_ survives so TopPath works after Close, and a second Close changes
    // nothing.
    if (group_.uplink && out_) packets_.NodePacketClose(group_.uplink);
    if (top_) top_->Close();
    top_.reset();
    out_ = nullptr;
  }

 private:
  const RunContext& ctx_;
  OutboundPackets& packets_;
  const GroupArea& group_;
  bool tried_ = false;
  PacketOutput* out_ = nullptr;
  std::unique_ptr<PacketOutput> top_;
  std::string topPath_;
};

// Writes one message of the area into the group's packet. `record` is the
// header as read under its lock; on success it gets the marks of a sent
// message. False: the record stays unmarked and is tried again next run.
bool MessageExport(const RunContext& ctx, const GroupArea& group, uint32_t index, MsgHeader& record, int textFd,
                   GroupPacket& packet) {
  // The packet gets a copy, so `record` is marked only when the write succeeded, and the written
  // header does not carry the sent attribute.
  MsgHeader copy = record;
  msgbase::MsgAttributeClear(copy, msgbase::kMsgAttrSent);
  const uint32_t length = record.textLength;
  if (length > kMaxStoredText) return false;
  std::vector<char> stored;
  try {
    // Two spare zero bytes: the read below takes length + 1, so the buffer always ends in a NUL;
    // running out of memory leaves the record for the next run.
    stored.assign(static_cast<size_t>(length) + 2, '\0');
  } catch (const std::bad_alloc&) {
    return false;
  }
  ssize_t got = -1;
  // Only read errors are retried; a short read is kept and only the bytes that arrived are used.
  for (int attempt = 0; attempt < kAttempts && got < 0; ++attempt) {
    got = plat::ReadFullAt(textFd, stored.data(), static_cast<size_t>(length) + 1, record.textOffset);
    if (got < 0) plat::SleepMs(kAttemptPauseMs);
  }
  if (got < 0) {
    LogWrite("Locking conflict; aborting...(#8)");
    return false;
  }
  std::string text;
  if (record.status & msgbase::kMsgStatusCompressed) {
    const std::vector<char> plain =
        msgbase::MsgTextUncompress(std::span<const char>(stored.data(), std::min<size_t>(length, static_cast<size_t>(got))));
    if (plain.empty()) return false;
    text.assign(plain.data(), strnlen(plain.data(), plain.size()));
  } else {
    // Plain text ends at its first NUL within the stored length.
    text.assign(stored.data(), strnlen(stored.data(), std::min<size_t>(length, static_cast<size_t>(got))));
  }
  if (text.empty()) return false;
  // The packet is opened only when there is text to write, so a group with nothing new makes no
  // packet.
  PacketOutput* out = packet.Get();
  if (!out) return false;

  // With an uplink the message goes to the uplink; without one it is addressed back to its own
  // origin node, point zeroed.
  if (const NodeEntry* uplink = group.uplink) {
    HeaderDest(copy, *uplink);
  } else {
    FtnAddress back;
    OriginOfHeader(back, copy);
    back.point = 0;
    HeaderDest(copy, back);
  }
  // A per-group counter of this run; the status line shows the number this message will get before
  // it is counted.
  uint32_t& exported = ctx.run.groupCounts[&group][kGroupCounterExported];
  StatusShow(kStatusScanning, "#%u (#%u) -> \"%s\"\r", index + 1, exported + 1, group.id.c_str());
  // Only an uplink's packet gets the AREA line; a group packet of its own carries the messages
  // without a tag.
  if (GroupMessageWrite(*out, copy, text, group.uplink ? std::string_view(group.id) : std::string_view()) != 1)
    return false;
  ++exported;
  msgbase::MsgAttributeSet(record, msgbase::kMsgAttrSent);
  // A message sent to an uplink, or one with kill-sent, is also marked deleted.
  if ((record.attribute & msgbase::kMsgAttrKillSent) || group.uplink)
    msgbase::MsgStatusSet(record, msgbase::kMsgStatusDeleted);
  return true;
}

// Packs the top's packet of the group into the group bundle: the archiver
// works on a copy of the bundle, which takes the bundle's name once it has
// grown (the outbound's bundle step); a packet the archiver fails on waits
// in the bundle work folder for the next export.
void BundleMake(const RunContext& ctx, BundleRun& bundling, const GroupArea& group, const std::string& packet) {
  const TosserConfig& cfg = ctx.cfg;
  const std::time_t now = ctx.run.Now();
  std::tm local{};
  localtime_r(&now, &local);
  BundleRequest request;
  request.bundle = plat::JoinPath(GroupDirectory(cfg.groupOut), group.id + "." + GroupBundleExtension(local));
  if (cfg.archive.empty()) {
    // Without an archiver the packet is renamed to .BKT so the next export's *.PKT delete leaves
    // it; if the rename fails the log names it as it stands.
    std::string kept = packet.substr(0, packet.rfind('.')) + ".BKT";
    if (FileRename(packet, kept) != 0) kept = packet;
    LogWrite("No ARCHIVE command for the bundle of group \"%s\"; packet kept as %s", group.id.c_str(), kept.c_str());
    return;
  }
  request.archiveCommand = cfg.archive;
  request.packet = packet;
  request.memberNames = false;
  request.membersOf = BundleMemberNumbers;
  request.packetBack = false;
  const BundleOutcome outcome = BundleAdd(ctx, bundling, request);
  if (outcome != BundleOutcome::Added)
    LogWrite("Couldn't pack %s into %s; the next export tries again", packet.c_str(), request.bundle.c_str());
}

// The area export, handing back the top's packet of the group (empty: none
// was written).
std::string GroupAreaExportTo(const RunContext& ctx, OutboundPackets& packets, const GroupArea& group, uint32_t first,
                              int dataFd, int textFd) {
  // The record count comes from the data file's size, found by seeking to its end with retries.
  off_t size = -1;
  for (int attempt = 0; attempt < kAttempts && (size = ::lseek(dataFd, 0, SEEK_END)) < 0; ++attempt)
    plat::SleepMs(kAttemptPauseMs);
  if (size < 0) {
    LogWrite("Locking conflict; aborting...(#4)");
    return {};
  }
  const auto count = static_cast<uint32_t>(msgbase::MsgRecordCount(static_cast<uint64_t>(size)));
  GroupPacket packet(ctx, packets, group);
  // The mark counts from 1, so 0 and 1 both start at record 0, and a mark of 5 starts at index 4.
  for (uint32_t i = first == 0 ? 0 : first - 1; i < count; ++i) {
    MsgHeader h;
    if (!RecordRead(dataFd, i, h)) {
      LogWrite("Locking conflict; aborting...(#5)");
      break;
    }
    // A quick check without the lock skips records already seen; the record is read again under
    // the lock before anything is decided.
    if (h.status & msgbase::kMsgStatusGroupSeen) continue;
    const off_t at = static_cast<off_t>(msgbase::MsgRecordOffset(i));
    // A record that cannot be locked in time is skipped and stays unmarked for the next run.
    if (plat::LockRange(dataFd, static_cast<uint64_t>(at), kRecord, plat::LockKind::Exclusive, kRecordLockMs) != 0) {
      LogWrite("Locking conflict on header #%u of group \"%s\"; left for the next run", i + 1, group.id.c_str());
      continue;
    }
    // What counts is the record as it stands under the lock.
    if (RecordRead(dataFd, i, h) && !(h.status & msgbase::kMsgStatusGroupSeen)) {
      const bool toSend = msgbase::MsgLocalToSend(h, msgbase::kMsgStatusEchomail);
      // Records not to be sent are marked seen without export; a failed export leaves the record
      // unmarked so it is tried again.
      if (!toSend || MessageExport(ctx, group, i, h, textFd, packet)) {
        msgbase::MsgStatusSet(h, msgbase::kMsgStatusGroupSeen);
        // Writes back the header with the sent and deleted marks MessageExport may have set, plus
        // the seen mark.
        if (!plat::WriteAllAt(dataFd, &h, sizeof h, at))
          LogWrite("Couldn't mark header #%u of group \"%s\" -- errno = %d", i + 1, group.id.c_str(), errno);
      }
    }
    // The record lock is released on every path through the loop body.
    plat::UnlockRange(dataFd, static_cast<uint64_t>(at), kRecord);
  }
  // Closing before returning leaves the group's own packet complete on disk for BundleMake.
  packet.Close();
  return packet.TopPath();
}

}  // namespace

// Encodes (day − 1) × 14400 + hour × 60 + minute in lowercase base 36, stepping the value up until
// the result is not an ordinary extension: day 2 at 10:30 gives 15030, which is "bli".
std::string GroupBundleExtension(const std::tm& local) {
  long value = static_cast<long>(local.tm_mday - 1) * kPerDay + local.tm_hour * 60L + local.tm_min;
  for (;;) {
    std::string digits;
    long v = value;
    do {
      const int d = static_cast<int>(v % 36);
      digits.insert(digits.begin(), static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10));
      v /= 36;
    } while (v != 0);
    if (!OrdinaryExtension(digits.c_str())) return digits;
    ++value;
  }
}

// No SEEN-BY, PATH or SPTH lines and no flags are written for group messages.
int GroupMessageWrite(PacketOutput& out, MsgHeader& header, std::string_view text, std::string_view tag) {
  return PackedMessageWrite(out, header, text, tag);
}

void GroupAreaExport(const RunContext& ctx, OutboundPackets& packets, const GroupArea& group, uint32_t first,
                     int dataFd, int textFd) {
  // Discards the top packet's path, so nothing exported this way is bundled.
  GroupAreaExportTo(ctx, packets, group, first, dataFd, textFd);
}

void GroupExportReport(const RunContext& ctx) {
  GroupCountsReport(ctx, kGroupCounterExported, "Exported", "from");
}

void GroupmailExport(const RunContext& ctx, OutboundPackets& packets) {
  const TosserConfig& cfg = ctx.cfg;
  // When the export is limited to the toss log's areas and the log names none, nothing runs, not
  // even the report.
  if (ctx.run.exportTossLogOnly && TossLogAreas(ctx.tossLog).empty()) return;
  BundleRun bundling;
  if (!cfg.groupOut.empty()) {
    // Group packets an earlier export left on their way into a bundle go in first.
    BundleJobsResume(ctx, bundling, GroupDirectory(cfg.groupOut), [&](const std::string&) { return cfg.archive; });
    // Left-over packets the resumed bundle jobs did not take are deleted before new ones are
    // written.
    FilesDelete(plat::JoinPath(GroupDirectory(cfg.groupOut), "*.PKT"));
  }
  for (const auto& g : cfg.groups) {
    const GroupArea& group = *g;
    // Groups without an area are skipped, as are moderated groups whose kind of export the options
    // do not allow.
    if (group.areaNumber == 0) continue;
    if (group.moderation == kModerationPartial && !(cfg.options & kOptPartialModeratedExport)) continue;
    if (group.moderation == kModerationFull && !(cfg.options & kOptFullModeratedExport)) continue;
    StatusShow(kStatusScanning, "%s", group.id.c_str());
    const MsgAreaRecord* area = ctx.cfg.areaLists.MsgAreaByNumber(group.areaNumber);
    if (!area) continue;
    const std::string base =
        plat::JoinPath(plat::NormalizePath(area->path.empty() ? cfg.msgDir : area->path), area->name);
    plat::UniqueFd data(plat::OpenFile(base + ".Data", O_RDWR));
    if (!data) {
      LogWrite("Couldn't open data file");
      continue;
    }
    plat::UniqueFd text(plat::OpenFile(base + ".Text", O_RDWR));
    if (!text) {
      LogWrite("Couldn't open text file");
      continue;
    }
    // Without the last-scanned mark the export's starting record is unknown, so the area waits.
    const std::optional<uint32_t> mark = msgbase::LastScannedFind(data.get());
    if (!mark) {
      LogWrite("Couldn't read the export marks of the group area %s (%s); it waits for the next run",
               SafeText(base).c_str(), std::strerror(errno));
      continue;
    }
    const std::string packet = GroupAreaExportTo(ctx, packets, group, *mark, data.get(), text.get());
    // The area files are closed before the archiver runs.
    data.reset();
    text.reset();
    if (!packet.empty()) BundleMake(ctx, bundling, group, packet);
  }
  GroupExportReport(ctx);
}

void UpdateRequestsMake(const RunContext& ctx) {
  const TosserConfig& cfg = ctx.cfg;
  const std::string groupIn = GroupDirectory(cfg.groupIn);
  for (const auto& g : cfg.groups) {
    const GroupArea& group = *g;
    if (!group.uplink) continue;
    // The request asks for what came since the modification time of the group's date file in
    // GROUPIN, or since now when there is none.
    std::time_t since = ctx.run.Now();
    struct stat st {};
    if (const auto dateFile = plat::ResolveExisting(plat::JoinPath(groupIn, group.id + ".!"));
        !groupIn.empty() && dateFile && ::stat(dateFile->c_str(), &st) == 0)
      since = st.st_mtime;
    const std::string path = OutboundPacketPath(cfg, 'R', *group.uplink);
    if (path.empty()) continue;
    // The lines may carry the group's password: a new file is the owner's alone.
    plat::UniqueFd fd(plat::OpenFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600));
    if (!fd) continue;
    // Locking the whole file keeps the lines of concurrent writers apart; the lock goes when `fd`
    // closes at the end of the iteration.
    if (plat::LockRange(fd.get(), 0, uint64_t{1} << 62, plat::LockKind::Exclusive, kRecordLockMs) != 0) continue;
    std::string line = group.id + ".* ";
    if (!group.requestPassword.empty()) line += group.requestPassword + " ";
    // A line reads like "GRP.* secret +12345" with CR LF, the password part only when the group
    // has one.
    line += "+" + std::to_string(static_cast<unsigned long>(since)) + "\r\n";
    if (!plat::WriteAll(fd.get(), line.data(), line.size())) {
      LogWrite("Couldn't write the update request of \"%s\" -- errno = %d", group.id.c_str(), errno);
      continue;
    }
    LogWrite("Requested %s", SafeText(group.id).c_str());
  }
}

}  // namespace tosser::groupmail
