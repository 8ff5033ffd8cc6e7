#include "tosser/toss/MessageImport.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <span>
#include <vector>

#include "msgbase/MsgArea.h"
#include "msgbase/MsgCompress.h"
#include "platform/Clock.h"
#include "platform/FolderWatch.h"
#include "platform/FtnText.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "tosser/config/AreaLists.h"
#include "tosser/base/Log.h"
#include "tosser/toss/AreaCache.h"
#include "tosser/toss/PersonalMail.h"
#include "tosser/toss/TossBatch.h"
#include "tosser/base/RunState.h"
#include "tosser/base/Status.h"

namespace tosser::toss {
using namespace msgbase;
using namespace tosser::config;
using namespace tosser::run;

namespace {

// A groupmail message is stored as a local message of this system: it
// loses the deleted, scanned and group-seen marks, and of the attribute
// word the crash, received, sent, imported and kill/sent bits.
constexpr uint16_t kGroupStatusCleared = kMsgStatusDeleted | kMsgStatusScanned | kMsgStatusGroupSeen;
constexpr uint16_t kGroupAttributeKept = 0xFF31u;

}  // namespace

struct MessageWriter::Impl {
  AreaCache open;
  msgbase::MsgArea* files = nullptr;
  int32_t area = 0;
  // Since when some area's ends are held, and until when the toss holds
  // none after letting go (see LetGo).
  bool holding = false;
  plat::CoarseClock::time_point heldSince, restUntil;
  // The message base folders are watched for files that go or are replaced,
  // so an append behind held ends needs no look at each of its files: one
  // look at the watch after the append tells whether it went anywhere.
  plat::FolderWatch watch;
  std::unordered_map<std::string, bool> watched;  // folder as configured -> watched
  bool currentWatched = false;                    // the current area's folder is
  // A batch's flush saw base files go or be replaced: every held end is let
  // go before the next append, so each area looks at its files again.
  bool watchChanged = false;
  // Each area's folder and base name as last worked out, with what they
  // were worked out from (packets interleave areas: an area is opened again
  // for nearly every message).
  struct Paths {
    const MsgAreaRecord* record = nullptr;
    std::string path, name, msgDir;
    std::string folder, base;
  };
  std::unordered_map<int32_t, Paths> paths;
  MessageImportTotals totals;
  TossBatch* batch = nullptr;  // the toss's, while it tosses

  bool Gathering() const { return batch && batch->Gathering(); }
  void BatchFlush() {
    if (batch) batch->Flush();
  }
};

namespace {

// The files of a message base, by the ends of their names.
bool IsBaseFileName(std::string_view name) {
  for (const std::string_view ext : {".text", ".data", ".index"})
    if (plat::EndsWithNoCase(name, ext))
      return true;
  return false;
}

// True when nothing but kludge lines stands in the text.
bool OnlyKludges(std::string_view text) {
  size_t p = 0;
  while (p < text.size() && text[p] == '\001') {
    const size_t cr = text.find('\r', p);
    p = cr == std::string_view::npos ? text.size() : cr + 1;
  }
  return p >= text.size();
}

void ShowImport(const RunContext& ctx, const MessageWriter::Impl& w, const EchoArea* echo, const GroupArea* group,
                uint32_t count) {
  const bool vio = ctx.run.mode == RunMode::Vio;
  if (group) {
    const uint32_t n = ctx.run.groupCounts[group][kGroupCounterImported] + 1;
    if (!vio) {
      StatusShow(kStatusArea, "Group \"%s\"  #%u (%u)", group->id.c_str(), count, n);
    } else if (ctx.cfg.verbose != 0) {
      std::printf("Group \"%s\"  #%u (%u)   \r", SafeText(group->id).c_str(), count, n);
      std::fflush(stdout);
    }
  } else if (!vio) {
    if (echo)
      StatusShow(kStatusArea, "Echo \"%s\"  #%u (%u)   ", echo->tag.c_str(), count, ctx.run.echoCounts[echo].tossed + 1);
    else
      StatusShow(kStatusArea, "Netmail  #%u (%u)   ", count, w.totals.netmailImported + 1);
  }
}

using Writer = MessageWriter::Impl;

// The toss has held ends longer than it may: it lets go at the next append.
bool HoldRunOut(const Writer& w, plat::CoarseClock::time_point now) {
  return w.holding && now - w.heldSince > std::chrono::milliseconds(kMsgAreaHoldMs);
}
}  // namespace

MessageWriter::MessageWriter() : impl_(std::make_unique<Impl>()) {
  // Each area kept open takes three descriptors: the soft limit is raised
  // (as far as the hard one allows) so that as many areas as the cache may
  // hold fit, not the 1024 a session often starts with. The limit is the
  // process's: raised once, whichever writer comes first.
  static const int handles = plat::RaiseFileHandleLimit(static_cast<int>(AreaCache::DescriptorsWanted()));
  (void)handles;
}

MessageWriter::~MessageWriter() = default;

MessageImportTotals& MessageWriter::Counts() { return impl_->totals; }

int32_t MessageWriter::Current() const { return impl_->area; }

void MessageWriter::UseBatch(TossBatch* batch) {
  Writer& w = *impl_;
  if (w.batch) w.batch->Watch({});
  w.batch = batch;
  w.open.UseBatch(batch);
  if (!batch) return;
  batch->Watch([&w] {
    if (!w.watch.Changed(IsBaseFileName)) return false;
    w.watchChanged = true;
    return true;
  });
}

bool MessageWriter::Resting() const {
  const Writer& w = *impl_;
  const auto now = plat::CoarseClock::now();
  return now < w.restUntil || HoldRunOut(w, now);
}

void MessageWriter::LetGo() {
  Writer& w = *impl_;
  if (!w.holding) return;
  // What a batch keeps behind held ends is written while they are held.
  w.BatchFlush();
  w.open.ForEachOpen([](msgbase::MsgArea& area) { area.ReleaseEnds(); });
  w.holding = false;
}

void MessageWriter::Close() {
  Writer& w = *impl_;
  w.BatchFlush();
  w.holding = false;
  w.open.Close();
  w.watch.Clear();
  w.watched.clear();
  w.currentWatched = false;
  w.files = nullptr;
  w.area = 0;
}

int MessageWriter::Open(const TosserConfig& cfg, int32_t areaNumber) {
  Writer& w = *impl_;
  w.files = nullptr;
  w.area = 0;
  const MsgAreaRecord* area = cfg.areaLists.MsgAreaByNumber(areaNumber);
  if (!area) {
    LogVerbose(2, "Area %d not found!\n", static_cast<int>(areaNumber));
    return 1;
  }
  Writer::Paths& paths = w.paths[areaNumber];
  if (paths.record != area || paths.path != area->path || paths.name != area->name ||
      (area->path.empty() && paths.msgDir != cfg.msgDir)) {
    paths.folder = plat::NormalizePath(area->path.empty() ? cfg.msgDir : area->path);
    paths.base = plat::JoinPath(paths.folder, area->name);
    paths.record = area;
    paths.path = area->path;
    paths.name = area->name;
    paths.msgDir = cfg.msgDir;
  }
  const std::string& folder = paths.folder;
  const std::string& base = paths.base;
  // The folder is watched before its files are opened, so nothing that
  // happens to them after the open goes unseen.
  auto watched = w.watched.find(folder);
  if (watched == w.watched.end()) {
    const auto resolved = plat::ResolveExisting(folder);
    watched = w.watched.emplace(folder, resolved && w.watch.Add(*resolved)).first;
  }
  w.currentWatched = watched->second;
  w.files = w.open.Get(areaNumber, base, !(cfg.options & kOptNoIndexes));
  if (!w.files) {
    LogWrite("Can't open message base file(s)");
    return -1;
  }
  w.area = areaNumber;
  return 0;
}

namespace {

// Which area a message goes to and how it is marked: the echo area's
// message area, else the group's, else NETAREA.
struct ImportTarget {
  int32_t areaNumber;
  uint16_t kind;
};

ImportTarget ImportTargetOf(const TosserConfig& cfg, const EchoArea* echo, const GroupArea* group) {
  if (echo) return {echo->areaNumber, kMsgStatusEchomail};
  if (group) return {group->areaNumber, kMsgStatusEchomail};
  return {cfg.netArea, kMsgStatusNetmail};
}

// The bytes of ".Text", in pieces: the stored form of a compressed text, or
// the text with the kept blocks; two NULs behind either. `h` gets the text
// length (and the compressed mark); `stored` holds a compressed form.
struct StoredText {
  std::array<std::string_view, 8> pieces;
  size_t used = 0;
  std::string_view indexText;
  std::vector<char> stored;

  std::span<const std::string_view> Pieces() const { return {pieces.data(), used}; }
};

void StoredTextMake(const TosserConfig& cfg, std::string_view text, const MsgTextBlocks& blocks, MsgHeader& h,
                    StoredText& out) {
  static constexpr std::string_view kCr("\r", 1), kNul("\0", 1), kEnd("\0\0", 2);
  auto& pieces = out.pieces;
  size_t& used = out.used;
  out.indexText = text;
  const bool keepBlocks = (cfg.options & (kOptKeepPath | kOptKeepSeenBys)) != 0;
  if (cfg.packSize > 0 && h.textLength > static_cast<uint32_t>(cfg.packSize) && !keepBlocks) {
    const size_t half = cfg.maxMsgSize / 2;
    const bool cut = text.size() > half;
    if (cut) text = text.substr(0, half - 1);
    out.stored = MsgTextCompress(text, h);
    if (!out.stored.empty()) {
      MsgStatusSet(h, kMsgStatusCompressed);
      out.indexText = std::string_view(out.stored.data(), out.stored.size());
      pieces[used++] = out.indexText;
    } else {
      // Kept plain: a cut text keeps the NUL at the cut inside its length.
      pieces[used++] = text;
      if (cut) pieces[used++] = kNul;
      h.textLength = static_cast<uint32_t>(text.size() + (cut ? 1 : 0));
    }
  } else {
    if ((cfg.options & kOptKeepPath) && !blocks.spth.empty()) {
      pieces[used++] = blocks.spth;
      pieces[used++] = kCr;
    }
    pieces[used++] = text;
    if ((cfg.options & kOptKeepSeenBys) && !blocks.seenBy.empty()) {
      pieces[used++] = kCr;
      pieces[used++] = blocks.seenBy;
    }
    if ((cfg.options & kOptKeepPath) && !blocks.path.empty()) {
      pieces[used++] = kCr;
      pieces[used++] = blocks.path;
    }
    size_t length = 0;
    for (size_t i = 0; i < used; ++i) length += pieces[i].size();
    h.textLength = static_cast<uint32_t>(length + 1);
  }
  pieces[used++] = kEnd;
}

// Before an append: the ends are let go when a flush saw base files go, or
// when they have been held as long as they may (other writers get their
// turn at least every kMsgAreaHoldMs); then the current area holds its ends
// unless the writer rests.
void HoldTurn(MessageWriter& writer, plat::CoarseClock::time_point now) {
  Writer& w = writer.impl();
  if (w.watchChanged) {
    w.watchChanged = false;
    writer.LetGo();
    w.watched.clear();
    w.currentWatched = false;
  }
  if (HoldRunOut(w, now)) {
    writer.LetGo();
    w.restUntil = now + std::chrono::milliseconds(kMsgAreaRestMs);
  }
  w.files->HoldEnds(now >= w.restUntil);
  w.files->TrustHeldEnds(w.currentWatched);
}

// The append's outcome in the log; 0 when the message is stored.
int AppendOutcomeReport(const msgbase::AppendOutcome& outcome, int32_t areaNumber) {
  switch (outcome.result) {
    case msgbase::AppendResult::Ok:
      return 0;
    case msgbase::AppendResult::TextOrIndexNotReserved:
    case msgbase::AppendResult::DataLockFailed:
      LogVerbose(1, "Locking conflict; can't import msg");
      return -1;
    case msgbase::AppendResult::DataSeekFailed:
      return -1;
    case msgbase::AppendResult::EndUnknown:
      LogWrite("Couldn't find the end of the message base of area %d (errno %d); message not imported",
               static_cast<int>(areaNumber), outcome.error);
      return -1;
    case msgbase::AppendResult::WriteFailed:
      LogWrite("Couldn't write to the message base of area %d; message not imported", static_cast<int>(areaNumber));
      for (const int err : outcome.cutBackErrors)
        LogWrite("Couldn't cut a message base file back after a failed write (errno %d)", err);
      return -1;
  }
  return -1;
}

}  // namespace

int MessageImport(MessageWriter& writer, const RunContext& ctx, std::string_view text, MsgHeader& header,
                  const EchoArea* echo, const GroupArea* group, uint32_t count, const MsgTextBlocks& blocks) {
  text = text.substr(0, text.find('\0'));
  if (OnlyKludges(text)) return -1;

  const TosserConfig& cfg = ctx.cfg;
  Writer& w = writer.impl();
  const ImportTarget target = ImportTargetOf(cfg, echo, group);
  const int32_t areaNumber = target.areaNumber;
  if (areaNumber == 0) {
    ++w.totals.passThrough;
    return -1;
  }
  // A user base that cannot be read leaves open whether the message is
  // personal mail: it is not stored now (its entry would be missing), but
  // waits for the next run like one whose write failed.
  PersonalMailFor addressee = PersonalMailAddressee(header);
  if (addressee.addressee == Addressee::Unknown) return -1;
  // An area whose files could not be opened again after one went from its
  // folder is closed: it is opened afresh.
  const bool current = w.area == areaNumber && w.files && w.files->IsOpen();
  if (!current && writer.Open(cfg, areaNumber) != 0) return -1;

  MsgHeader h = header;
  MsgStatusSet(h, target.kind);
  StoredText stored;
  StoredTextMake(cfg, text, blocks, h, stored);
  const std::span<const std::string_view> storedPieces = stored.Pieces();
  const std::string_view indexText = stored.indexText;

  const auto now = plat::CoarseClock::now();
  HoldTurn(writer, now);
  // A gathered message is kept behind held ends until its batch is flushed;
  // one to be noted as personal mail, or one that cannot hold the ends, is
  // written at once, after what the batch holds.
  const bool gather =
      w.Gathering() && w.currentWatched && now >= w.restUntil && addressee.addressee == Addressee::Nobody;
  if (!gather) w.BatchFlush();
  // A batch that could not be written stops the toss in front of it (see
  // TossBatch::Flush): nothing behind it is stored in this run.
  if (w.batch && w.batch->Failed()) return -1;
  // The user's personal-mail file is taken before the message is stored: one
  // that cannot be had keeps the message back for the next run.
  if (PersonalMailTake(addressee, plat::SlotText(header.to)) != 0) return -1;
  w.files->DeferWrites(gather);
  uint32_t number = 0;
  // What the header hook needs, reached through one pointer (the hook then
  // fits into the std::function itself: no allocation a message).
  const struct {
    uint32_t& number;
    const RunContext& ctx;
    const Writer& w;
    const EchoArea* echo;
    const GroupArea* group;
    uint32_t count;
  } hook{number, ctx, w, echo, group, count};
  const auto beforeHeader = [&hook](MsgHeader& written, uint32_t messageNumber) {
    hook.number = messageNumber;
    ShowImport(hook.ctx, hook.w, hook.echo, hook.group, hook.count);
    if (hook.group) {
      MsgStatusClear(written, kGroupStatusCleared);
      written.attribute = static_cast<uint16_t>((written.attribute & kGroupAttributeKept) | kMsgAttrLocal);
    } else {
      MsgAttributeSet(written, kMsgAttrImported);
      MsgAttributeClear(written, kMsgAttrLocal);
    }
  };
  const MsgHeader unwritten = h;
  const bool keeping = w.files->HasDeferred();
  msgbase::AppendOutcome outcome = w.files->Append(storedPieces, indexText, h, beforeHeader);
  if (w.files->HasDeferred()) {
    // Kept for the batch (which learns of the area with its first kept
    // message: the batch's writes and the area's kept bytes go together);
    // its flush looks at the folders.
    if (!keeping) w.batch->Area(w.files);
  } else if (w.currentWatched && w.watch.Changed(IsBaseFileName)) {
    // A base file that went (or was replaced) since the last look: every
    // held end is let go, so each area's next append looks at its files
    // again, and a message that went into a file no longer in its folder
    // goes in again.
    const bool again = outcome.result == msgbase::AppendResult::Ok && w.files->TakeBackIfAstray();
    writer.LetGo();
    w.watched.clear();
    w.currentWatched = false;
    if (again) {
      h = unwritten;
      outcome = w.files->Append(storedPieces, indexText, h, beforeHeader);
    }
  }
  if (!w.holding && w.files->HoldingEnds()) {
    w.holding = true;
    w.heldSince = now;
  }
  if (AppendOutcomeReport(outcome, areaNumber) != 0) return -1;

  // Only a message that is stored is noted: a failed write would leave the
  // notice pointing at the number the next message takes. (A gathered
  // message is for nobody here.)
  if (!gather) PersonalMailNote(addressee, h, number, areaNumber);
  header = h;
  if (!echo && !group) ++w.totals.netmailImported;
  return 0;
}

}  // namespace tosser::toss
