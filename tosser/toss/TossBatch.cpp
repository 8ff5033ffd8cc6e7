#include "tosser/toss/TossBatch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <deque>
#include <system_error>
#include <thread>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "msgbase/MsgHeader.h"
#include "platform/Clock.h"
#include "platform/Crc.h"
#include "platform/DiskSpace.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/LittleEndian.h"
#include "platform/Parallel.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"
#include "tosser/ftn/PacketWriter.h"
#include "tosser/mailstore/DupeRing.h"
#include "tosser/base/Log.h"

namespace tosser::toss {
using namespace tosser::run;

namespace {

// A batch is flushed at this many messages, this much of the packet read,
// this much held in memory (the areas' and packets' kept bytes and the
// batch's own bookkeeping of its messages), or this age, whichever comes
// first: a long packet's toss holds no more than a short one's.
constexpr uint32_t kBatchMessages = 32768;
constexpr uint64_t kBatchPacketBytes = 16u << 20;
constexpr uint64_t kBatchMemory = 8u << 20;
constexpr auto kBatchAge = std::chrono::milliseconds(1000);
// A flush writes the areas' files side by side from this many areas on.
constexpr size_t kParallelAreas = 16;
// Batches are gathered only with this much room on each file system the
// toss writes; with less, every message is written as it comes, so a full
// disk finds the toss writing message by message as it always did.
constexpr uint64_t kBatchMinFree = uint64_t{256} << 20;
// A log record: "TBA1", the packet, the position behind what it covers,
// the areas' bytes new since the batch's last record, the packets' bytes,
// and a CRC-32 of everything before it. A routing writes "TBR1" records:
// the same but for the packets' bytes, which go straight into the packets
// behind the record. A routing's record whose packets were written (their
// bytes may be gone on to the links since) is followed by a mark: "TBD1",
// the record's offset in the log and a CRC-32.
constexpr std::string_view kMagic = "TBA1";
constexpr std::string_view kRoutingMagic = "TBR1";
constexpr std::string_view kDoneMagic = "TBD1";
constexpr size_t kDoneSize = 16;
// The most of a text read back to tell whether an area has a message.
constexpr size_t kKeyTextMax = 1u << 20;

}  // namespace

struct TossBatch::Impl {
  bool allowed = true;
  bool on = false;      // batches are gathered in this toss
  bool gather = false;  // the message in hand is gathered
  bool failed = false;
  bool flushing = false;
  bool hooked = false;  // the deferral's close hook and switch are this batch's
  ftn::PacketDeferral* deferral = nullptr;  // the run's packets', from Begin
  std::function<void(uint64_t)> commit;
  std::function<bool()> watchChanged;
  std::function<void(int)> hook;
  std::string resumePath;
  uint64_t packetIno = 0, packetSize = 0;
  uint64_t position = 0;                 // where the message in hand begins
  std::optional<uint64_t> committed;     // the resume file's position
  uint64_t startPosition = 0;            // where the batch began
  uint32_t gathered = 0;  // messages whose writes the batch holds
  uint64_t measureAt = 0;  // the packet's position where the batch's memory is next measured
  plat::CoarseClock::time_point since;
  std::vector<msgbase::MsgArea*> areas;  // with kept appends
  std::unordered_set<const msgbase::MsgArea*> areaSet;
  // What the log's records hold of each area's kept bytes already (as
  // `areas`): a routing writes the packets alone, the areas' bytes stay
  // kept and the next record holds only what came since.
  struct Logged {
    size_t text = 0, index = 0, data = 0;
  };
  std::vector<Logged> logged;
  uint64_t logEnd = 0;   // where the next record goes
  uint64_t logDone = 0;  // the records up to here are marked: their packets went
  size_t keysDone = 0;   // the dupe keys of the messages those records cover
  // Dupe keys of the gathered messages, in the order they came.
  struct Key {
    const config::EchoArea* area;
    uint32_t crc, serial;
    bool operator==(const Key&) const = default;
  };
  // The same keys by value: open addressing, at most half full, each
  // slot empty or a key (a batch's keys are looked up once a message).
  class KeySet {
   public:
    bool Empty() const { return size_ == 0; }
    size_t Bytes() const { return slots_.capacity() * sizeof(Slot); }
    bool Has(const Key& k) const {
      if (size_ == 0) return false;
      for (size_t i = Hash(k) & mask_;; i = (i + 1) & mask_) {
        if (!slots_[i].used) return false;
        if (slots_[i].key == k) return true;
      }
    }
    // False when it was there already.
    bool Insert(const Key& k) {
      if (2 * (size_ + 1) > slots_.size()) Grow();
      size_t i = Hash(k) & mask_;
      for (; slots_[i].used; i = (i + 1) & mask_)
        if (slots_[i].key == k) return false;
      slots_[i] = {k, true};
      ++size_;
      return true;
    }
    void Clear() {
      if (size_ != 0) std::fill(slots_.begin(), slots_.end(), Slot{});
      size_ = 0;
    }

   private:
    struct Slot {
      Key key{};
      bool used = false;
    };
    static size_t Hash(const Key& k) {
      uint64_t h = reinterpret_cast<uintptr_t>(k.area) * 0x9E3779B97F4A7C15ull;
      h ^= (uint64_t{k.crc} << 32 | k.serial) * 0xC2B2AE3D27D4EB4Full;
      return static_cast<size_t>(h ^ (h >> 31));
    }
    void Grow() {
      std::vector<Slot> old(std::max<size_t>(1024, 2 * slots_.size()));
      old.swap(slots_);
      mask_ = slots_.size() - 1;
      size_ = 0;
      for (const Slot& s : old)
        if (s.used) Insert(s.key);
    }
    std::vector<Slot> slots_;
    size_t mask_ = 0, size_ = 0;
  };
  std::vector<Key> keys;
  KeySet keySet;
  const config::TosserConfig* cfg = nullptr;
  mailstore::DupeRings* dupes = nullptr;
  plat::UniqueFd log;
};

namespace {
using Batch = TossBatch::Impl;

// The packets with kept bytes.
const std::vector<ftn::PacketOutput*>& PacketsWithDeferred(const Batch& b) {
  static const std::vector<ftn::PacketOutput*> kNone;
  return b.deferral ? b.deferral->WithDeferred() : kNone;
}
void PacketsDefer(const Batch& b, bool defer) {
  if (b.deferral) b.deferral->Defer(defer);
}

bool Pending(const Batch& b) {
  return !b.areas.empty() || !b.keys.empty() || !PacketsWithDeferred(b).empty();
}

// Puts the first `count` kept dupe keys into their rings and forgets the rest.
void KeysSettle(Batch& b, size_t count) {
  count = std::min(count, b.keys.size());
  if (count != 0 && b.cfg && b.dupes) {
    mailstore::DupeRings& rings = *b.dupes;
    // Area by area (each area's keys in the order they came), so each ring
    // is looked up once.
    const auto end = b.keys.begin() + static_cast<ptrdiff_t>(count);
    std::stable_sort(b.keys.begin(), end,
                     [](const Batch::Key& x, const Batch::Key& y) { return std::less<>()(x.area, y.area); });
    for (auto k = b.keys.begin(); k != end; ++k) {
      if (rings.LoadedArea() != k->area && rings.Load(*b.cfg, *k->area) != 0) continue;
      rings.Add(k->crc, k->serial);
      rings.MarkChanged();
    }
  }
  b.keys.clear();
  b.keySet.Clear();
  b.keysDone = 0;
}

// The resume file has passed every message whose key is in a ring (none
// is kept for a batch): the keys go into the dupe journal once they fill
// its window, so a large packet's keys do not wait in memory to its end.
void KeysJournal(Batch& b) {
  if (b.dupes && b.keys.empty()) b.dupes->JournalSpill();
}

// The bytes the batch holds in memory.
uint64_t Held(const Batch& b) {
  uint64_t held = b.keys.capacity() * sizeof(Batch::Key) + b.keySet.Bytes();
  for (const msgbase::MsgArea* area : b.areas) {
    const msgbase::MsgArea::DeferredBytes& d = area->Deferred();
    held += d.text.size() + d.index.size() + d.data.size();
  }
  for (const ftn::PacketOutput* out : PacketsWithDeferred(b)) held += out->Deferred().size();
  return held;
}

// Whether the batch holds its share of memory. Measuring walks the batch's
// areas and packets, so it is done again only when the packet has gone on
// by half of what, at the rate the batch filled so far, would fill it.
bool MemoryFull(Batch& b) {
  if (b.position < b.measureAt) return false;
  const uint64_t held = Held(b);
  if (held >= kBatchMemory) return true;
  const uint64_t read = b.position - b.startPosition;
  b.measureAt = b.position + (held == 0 ? 0 : (kBatchMemory - held) * read / held / 2);
  return false;
}

// Forgets the batch's areas and how many messages it gathered.
void AreasForget(Batch& b) {
  b.areas.clear();
  b.areaSet.clear();
  b.logged.clear();
  b.gathered = 0;
}

void Commit(Batch& b, uint64_t position) {
  if (b.committed == position) return;
  if (b.commit) b.commit(position);
  b.committed = position;
}

bool LogOpen(Batch& b) {
  if (!b.log) b.log.reset(plat::OpenFile(kBatchLogName, O_RDWR | O_CREAT, 0644));
  return b.log.valid();
}

// Writes the record of what the batch holds and no record before holds
// into the log, behind the records there; a routing's record without the
// packets' bytes.
bool LogRecord(Batch& b, bool routing = false) {
  if (!LogOpen(b)) return false;
  std::deque<std::string> heads;  // numbers and names, in place for the write
  const std::vector<ftn::PacketOutput*>& packets = PacketsWithDeferred(b);
  std::vector<std::string_view> pieces;
  std::string& head = heads.emplace_back();
  head.append(routing ? kRoutingMagic : kMagic);
  plat::AppendText32(head, b.resumePath);
  plat::AppendLe64(head, b.packetIno);
  plat::AppendLe64(head, b.packetSize);
  plat::AppendLe64(head, b.position);
  uint32_t fresh = 0;
  for (size_t i = 0; i < b.areas.size(); ++i) {
    const msgbase::MsgArea::DeferredBytes& d = b.areas[i]->Deferred();
    const Batch::Logged& had = b.logged[i];
    // Kept bytes only grow until the batch's flush; anything else means they
    // went some other way, and this record could not tell where.
    if (d.text.size() < had.text || d.index.size() < had.index || d.data.size() < had.data) return false;
    fresh += d.data.size() > had.data;
  }
  plat::AppendLe32(head, fresh);
  pieces.push_back(head);
  for (size_t i = 0; i < b.areas.size(); ++i) {
    const msgbase::MsgArea* area = b.areas[i];
    const msgbase::MsgArea::DeferredBytes& d = area->Deferred();
    const Batch::Logged& had = b.logged[i];
    if (d.data.size() <= had.data) continue;
    const std::string_view text = std::string_view(d.text).substr(had.text),
                           index = std::string_view(d.index).substr(had.index),
                           data = std::string_view(d.data).substr(had.data);
    std::string& h = heads.emplace_back();
    plat::AppendText32(h, area->Base());
    h += static_cast<char>(area->HasIndex() ? 1 : 0);
    plat::AppendLe64(h, static_cast<uint64_t>(d.from.text) + had.text);
    plat::AppendLe64(h, static_cast<uint64_t>(d.from.index) + had.index);
    plat::AppendLe64(h, static_cast<uint64_t>(d.from.data) + had.data);
    plat::AppendLe32(h, static_cast<uint32_t>(text.size()));
    plat::AppendLe32(h, static_cast<uint32_t>(index.size()));
    plat::AppendLe32(h, static_cast<uint32_t>(data.size()));
    pieces.push_back(h);
    pieces.push_back(text);
    pieces.push_back(index);
    pieces.push_back(data);
  }
  std::string& count = heads.emplace_back();
  plat::AppendLe32(count, static_cast<uint32_t>(packets.size()));
  pieces.push_back(count);
  for (const ftn::PacketOutput* out : packets) {
    std::string& h = heads.emplace_back();
    plat::AppendText32(h, out->path());
    plat::AppendLe64(h, out->Inode());
    plat::AppendLe64(h, out->DeferredFrom());
    plat::AppendText32(h, out->HeaderBytes());
    if (!routing) plat::AppendLe32(h, static_cast<uint32_t>(out->Deferred().size()));
    pieces.push_back(h);
    if (!routing) pieces.push_back(out->Deferred());
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (const std::string_view piece : pieces) crc = plat::Crc32Update(crc, piece);
  std::string& tail = heads.emplace_back();
  plat::AppendLe32(tail, ~crc);
  pieces.push_back(tail);
  if (!plat::WriteAllAtV(b.log.get(), pieces, static_cast<off_t>(b.logEnd))) return false;
  for (const std::string_view piece : pieces) b.logEnd += piece.size();
  for (size_t i = 0; i < b.areas.size(); ++i) {
    const msgbase::MsgArea::DeferredBytes& d = b.areas[i]->Deferred();
    b.logged[i] = {d.text.size(), d.index.size(), d.data.size()};
  }
  return true;
}

std::string DoneMark(uint64_t recordAt) {
  std::string mark(kDoneMagic);
  plat::AppendLe64(mark, recordAt);
  plat::AppendLe32(mark, ~plat::Crc32Update(0xFFFFFFFFu, mark));
  return mark;
}

// Marks the record at `recordAt` (the last one) as one whose packets went.
bool LogMarkDone(Batch& b, uint64_t recordAt) {
  const std::string mark = DoneMark(recordAt);
  if (!plat::WriteAllAt(b.log.get(), mark.data(), mark.size(), static_cast<off_t>(b.logEnd))) return false;
  b.logEnd += mark.size();
  b.logDone = b.logEnd;
  b.keysDone = b.keys.size();
  return true;
}

// Cuts the log back to its first `to` bytes (0: empties it).
void LogCutTo(Batch& b, uint64_t to) {
  if (b.log && ::ftruncate(b.log.get(), static_cast<off_t>(to)) != 0)
    LogWrite("Couldn't %s %s (errno %d)", to == 0 ? "empty" : "cut back", kBatchLogName, errno);
  b.logEnd = b.logDone = to;
}
void LogEmpty(Batch& b) { LogCutTo(b, 0); }

// ---- completing a killed run's batch --------------------------------------

// What tells one stored message from another: its names, date and length,
// and its text.
uint64_t MessageKey(const msgbase::MsgHeader& h, std::string_view text) {
  uint32_t fields = 0xFFFFFFFFu;
  fields = plat::Crc32Update(fields, h.from, sizeof h.from);
  fields = plat::Crc32Update(fields, h.to, sizeof h.to);
  fields = plat::Crc32Update(fields, h.subject, sizeof h.subject);
  fields = plat::Crc32Update(fields, h.date, sizeof h.date);
  fields = plat::Crc32Update(fields, &h.textLength, sizeof h.textLength);
  text = text.substr(0, std::min<size_t>(h.textLength, kKeyTextMax));
  return (uint64_t{~fields} << 32) | ~plat::Crc32Update(0xFFFFFFFFu, text);
}

// The keys of the messages that stand in an area from a header offset on.
std::optional<std::unordered_map<uint64_t, int>> AreaKeys(const std::string& base, off_t fromData) {
  std::unordered_map<uint64_t, int> keys;
  const plat::UniqueFd data(plat::OpenFile(base + ".Data", O_RDONLY));
  const plat::UniqueFd text(plat::OpenFile(base + ".Text", O_RDONLY));
  if (!data || !text) return keys;  // nothing there yet: every message is missing
  std::string record(msgbase::kMsgHeaderSize, '\0');
  std::string body;
  for (off_t at = std::max<off_t>(fromData, 0);; at += static_cast<off_t>(msgbase::kMsgHeaderSize)) {
    const ssize_t n = plat::ReadFullAt(data.get(), record.data(), record.size(), at);
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < record.size()) break;
    msgbase::MsgHeader h;
    std::memcpy(&h, record.data(), sizeof h);
    body.resize(std::min<size_t>(h.textLength, kKeyTextMax));
    const ssize_t got = plat::ReadFullAt(text.get(), body.data(), body.size(), static_cast<off_t>(h.textOffset));
    if (got < 0) return std::nullopt;
    body.resize(static_cast<size_t>(got));
    ++keys[MessageKey(h, body)];
  }
  return keys;
}

// Appends the messages of the record an area lacks.
bool AreaComplete(const std::string& base, bool indexes, off_t fromText, off_t fromData, std::string_view text,
                  std::string_view index, std::string_view data) {
  const size_t count = msgbase::MsgRecordCount(data.size());
  if (msgbase::MsgRecordOffset(count) != data.size() || (indexes && index.size() != msgbase::MsgIndexBytes(count)))
    return false;
  std::optional<std::unordered_map<uint64_t, int>> present = AreaKeys(base, fromData);
  if (!present) return false;
  msgbase::MsgArea area;
  bool opened = false;
  for (size_t i = 0; i < count; ++i) {
    msgbase::MsgHeader h;
    std::memcpy(&h, data.data() + msgbase::MsgRecordOffset(i), sizeof h);
    const off_t begin = static_cast<off_t>(h.textOffset) - fromText;
    off_t end = static_cast<off_t>(text.size());
    if (i + 1 < count) {
      msgbase::MsgHeader next;
      std::memcpy(&next, data.data() + msgbase::MsgRecordOffset(i + 1), sizeof next);
      end = static_cast<off_t>(next.textOffset) - fromText;
    }
    if (begin < 0 || end < begin || end > static_cast<off_t>(text.size())) return false;
    const std::string_view stored = text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
    auto found = present->find(MessageKey(h, stored));
    if (found != present->end() && found->second > 0) {
      --found->second;
      continue;
    }
    if (!opened && !(opened = area.Open(base, indexes))) return false;
    msgbase::MsgIndexRecord record{};
    if (indexes) std::memcpy(&record, index.data() + msgbase::MsgIndexBytes(i), sizeof record);
    if (area.AppendRecord(stored, record, h).result != msgbase::AppendResult::Ok) return false;
  }
  return true;
}

// Finishes the write of a packet's bytes: where the batch left them whole,
// nothing; where it left a part of them (or nothing) at their place, the
// rest; where anything else stands there, they go behind the packet's
// messages, so nothing of anybody's is written over.
bool PacketComplete(const std::string& path, uint64_t inode, uint64_t from, std::string_view header,
                    std::string_view bytes) {
  std::string whole(bytes);
  whole.append("\0\0", 2);
  {
    const plat::UniqueFd fd(plat::OpenFile(path, O_RDWR));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && static_cast<uint64_t>(st.st_ino) == inode &&
        static_cast<uint64_t>(st.st_size) >= from) {
      const uint64_t have = static_cast<uint64_t>(st.st_size) - from;
      std::string there(static_cast<size_t>(std::min<uint64_t>(have, whole.size())), '\0');
      if (plat::ReadFullAt(fd.get(), there.data(), there.size(), static_cast<off_t>(from)) !=
          static_cast<ssize_t>(there.size()))
        return false;
      if (there.size() >= bytes.size() && std::string_view(there).substr(0, bytes.size()) == bytes) return true;
      const bool oldEnd = have == 2 && there == std::string_view("\0\0", 2);
      const bool ours = have < whole.size() && std::string_view(whole).substr(0, there.size()) == there;
      if (oldEnd || ours) return plat::WriteAllAt(fd.get(), whole.data(), whole.size(), static_cast<off_t>(from));
    }
  }
  ftn::PacketOutput out;
  if (out.Open(path) != 0) return false;
  if (out.NeedsHeader()) {
    std::array<uint8_t, kPacketHeaderSize> h{};
    if (header.size() != h.size()) return false;
    std::memcpy(h.data(), header.data(), h.size());
    if (out.WriteHeader(h) != 0) return false;
  }
  return out.Append(bytes) == 0;
}

// Takes the bytes of a routing whose packets were not marked as written
// back out of a packet: where the packet is still the one the routing
// wrote to, it ends at their start again (with its end bytes); a packet
// gone meanwhile (or another file of its name) is left alone. False when
// the packet could not be cut.
bool PacketCutBack(const std::string& path, uint64_t inode, uint64_t from) {
  const std::optional<std::string> file = plat::ResolveExisting(path);
  if (!file) return true;
  ftn::PacketOutput out;
  if (out.Open(*file) != 0) return false;
  if (out.Inode() != inode || out.EndOffset() < from) return true;
  return out.CutBack(from) == 0;
}

// A record as the log holds it (views into its bytes).
struct Record {
  struct Area {
    std::string_view base;
    bool indexes = false;
    off_t fromText = 0, fromData = 0;
    std::string_view text, index, data;
  };
  struct Packet {
    std::string_view path;
    uint64_t inode = 0, from = 0;
    std::string_view header, bytes;
  };
  std::string_view path;  // the packet being tossed, as the resume file names it
  uint64_t inode = 0, size = 0, behind = 0;
  bool routing = false;  // the packets' bytes are not in the log
  std::vector<Area> areas;
  std::vector<Packet> packets;
};

// Reads a record from the start of `bytes` (`used`: its length): nothing
// when it is cut short, does not add up or fails its CRC (such a record was
// never acted on).
std::optional<Record> RecordRead(std::string_view bytes, size_t& used) {
  plat::LeReader r(bytes);
  const std::string_view magic = r.Bytes(kMagic.size());
  if (magic != kMagic && magic != kRoutingMagic) return std::nullopt;
  Record rec;
  rec.routing = magic == kRoutingMagic;
  rec.path = r.Text32();
  rec.inode = r.Le64();
  rec.size = r.Le64();
  rec.behind = r.Le64();
  const uint64_t areas = r.Le32();
  for (uint64_t i = 0; i < areas && r.Ok(); ++i) {
    Record::Area& a = rec.areas.emplace_back();
    a.base = r.Text32();
    a.indexes = r.Byte() != 0;
    a.fromText = static_cast<off_t>(r.Le64());
    r.Le64();
    a.fromData = static_cast<off_t>(r.Le64());
    const size_t textLength = r.Le32(), indexLength = r.Le32(), dataLength = r.Le32();
    a.text = r.Bytes(textLength);
    a.index = r.Bytes(indexLength);
    a.data = r.Bytes(dataLength);
  }
  const uint64_t packets = r.Le32();
  for (uint64_t i = 0; i < packets && r.Ok(); ++i) {
    Record::Packet& p = rec.packets.emplace_back();
    p.path = r.Text32();
    p.inode = r.Le64();
    p.from = r.Le64();
    p.header = r.Text32();
    if (!rec.routing) p.bytes = r.Bytes(r.Le32());
  }
  const size_t length = r.Position();
  const uint32_t crc = r.Le32();
  if (!r.Ok() || ~plat::Crc32Update(0xFFFFFFFFu, bytes.data(), length) != crc) return std::nullopt;
  used = r.Position();
  return rec;
}

// The records of a log that add up, in order: every one but the last is
// marked (its packets went), so a record without its mark ends them.
struct LogRead {
  Record rec;
  bool done = false;
};
std::vector<LogRead> LogRecords(std::string_view log) {
  std::vector<LogRead> records;
  for (size_t at = 0; at < log.size();) {
    size_t used = 0;
    std::optional<Record> rec = RecordRead(log.substr(at), used);
    if (!rec || (!records.empty() && rec->path != records.front().rec.path)) break;
    const bool done = log.substr(at + used, kDoneSize) == DoneMark(at);
    records.push_back({std::move(*rec), done});
    if (!done) break;
    at += used + kDoneSize;
  }
  return records;
}

// Plays the records back: each area gets what it lacks of the messages of
// all of them (one run of bytes where one record's go on from the last's),
// each packet of a record not marked the rest of its write. False when
// something could not be completed.
bool RecordsComplete(const std::vector<LogRead>& records) {
  struct Run {
    std::string base;
    bool indexes = false;
    off_t fromText = 0, fromData = 0;
    std::string text, index, data;
  };
  std::vector<Run> runs;
  std::unordered_map<std::string_view, size_t> last;  // base: its latest run
  for (const LogRead& r : records)
    for (const Record::Area& a : r.rec.areas) {
      const auto found = last.find(a.base);
      Run* run = found == last.end() ? nullptr : &runs[found->second];
      if (!run || run->fromText + static_cast<off_t>(run->text.size()) != a.fromText ||
          run->fromData + static_cast<off_t>(run->data.size()) != a.fromData) {
        last[a.base] = runs.size();
        run = &runs.emplace_back();
        run->base = a.base;
        run->indexes = a.indexes;
        run->fromText = a.fromText;
        run->fromData = a.fromData;
      }
      run->text.append(a.text);
      run->index.append(a.index);
      run->data.append(a.data);
    }
  bool ok = true;
  for (const Run& a : runs) {
    if (!AreaComplete(a.base, a.indexes, a.fromText, a.fromData, a.text, a.index, a.data)) {
      LogWrite("Couldn't complete the messages of \"%s\" from %s", a.base.c_str(), kBatchLogName);
      ok = false;
    }
  }
  for (const LogRead& r : records) {
    if (r.done) continue;
    for (const Record::Packet& p : r.rec.packets) {
      const std::string path(p.path);
      if (!PacketComplete(path, p.inode, p.from, p.header, p.bytes)) {
        LogWrite("Couldn't complete packet \"%s\" from %s", path.c_str(), kBatchLogName);
        ok = false;
      }
    }
  }
  return ok;
}

// The system starts writing a flushed batch to disk while the toss goes on:
// a sync of the file system on a thread of its own, one at a time, so the
// sync at the run's end finds little left to write. Nothing waits for it
// (that sync does); the process that started it is noted, so a child forked
// meanwhile may start its own. The mark is the process's, not a toss's:
// the sync thread belongs to the process, whichever toss started it.
std::atomic<pid_t> gWritebackBy{0};

void WritebackStart(const Batch& b) {
  const pid_t self = ::getpid();
  if (!b.log || gWritebackBy.load() == self) return;
  const int fd = ::fcntl(b.log.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  gWritebackBy = self;
  try {
    std::thread([fd] {
      ::syncfs(fd);
      ::close(fd);
      gWritebackBy = 0;
    }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
    gWritebackBy = 0;
  }
}

}  // namespace

TossBatch::TossBatch() : b_(std::make_unique<Impl>()) {}

TossBatch::~TossBatch() {
  // The packet writer never calls into a batch that is gone.
  if (b_->hooked) {
    PacketsDefer(*b_, false);
    b_->deferral->CloseHook({});
  }
}

void TossBatch::Allow(bool allow) { b_->allowed = allow; }
void TossBatch::FlushHook(std::function<void(int)> hook) { b_->hook = std::move(hook); }

void TossBatch::Begin(const config::TosserConfig& cfg, mailstore::DupeRings& dupes, ftn::PacketDeferral& deferral,
                      std::function<void(uint64_t)> commit) {
  Batch& b = *b_;
  if (b.hooked && b.deferral != &deferral) b.deferral->CloseHook({});
  b.deferral = &deferral;
  b.commit = std::move(commit);
  b.failed = false;
  b.gather = false;
  AreasForget(b);
  KeysSettle(b, 0);
  b.logEnd = b.logDone = 0;
  b.cfg = &cfg;
  b.dupes = &dupes;
  b.committed.reset();
  rlimit limit{};
  bool afford = b.allowed && getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
  for (const std::string& folder : {std::string(), cfg.msgDir, cfg.outbound}) {
    if (!afford) break;
    const std::optional<uint64_t> free = plat::FreeDiskBytes(folder);
    afford = free && *free >= kBatchMinFree;
  }
  b.on = afford;
  deferral.Defer(false);
  deferral.CloseHook([this] { Flush(); });
  b.hooked = true;
}

void TossBatch::End(bool stopped) {
  Batch& b = *b_;
  if (!b.failed) Flush();
  b.on = b.gather = false;
  if (b.hooked) {
    PacketsDefer(b, false);
    b.deferral->CloseHook({});
    b.hooked = false;
  }
  b.commit = {};
  if (b.log) {
    b.log.reset();
    if (!stopped && !b.failed) ::unlink(kBatchLogName);
  }
}

void TossBatch::Packet(const std::string& resumePath, const std::string& file, uint64_t position) {
  Batch& b = *b_;
  b.resumePath = resumePath;
  struct stat st {};
  const bool known = ::stat(file.c_str(), &st) == 0;
  b.packetIno = known ? static_cast<uint64_t>(st.st_ino) : 0;
  b.packetSize = known ? static_cast<uint64_t>(st.st_size) : 0;
  b.committed = position;
  b.position = b.startPosition = b.measureAt = position;
}

void TossBatch::At(uint64_t position) {
  Batch& b = *b_;
  if (b.failed) return;  // the resume file keeps the failed batch's start
  b.position = position;
  if (b.on && Pending(b)) {
    if (b.gathered >= kBatchMessages || position - b.startPosition >= kBatchPacketBytes || MemoryFull(b) ||
        (!b.hook && plat::CoarseClock::now() - b.since >= kBatchAge)) {
      if (Flush()) KeysJournal(b);
    }
    return;
  }
  Commit(b, position);
  b.startPosition = b.measureAt = position;
  b.since = plat::CoarseClock::now();
  KeysJournal(b);
}

void TossBatch::Gather(bool gather) {
  Batch& b = *b_;
  b.gather = gather && b.on && !b.failed;
  if (!b.gather) Flush();
  if (b.gather) ++b.gathered;
  PacketsDefer(b, b.gather);
}

bool TossBatch::Gathering() const { return b_->gather; }

bool TossBatch::Failed() const { return b_->failed; }

void TossBatch::Area(msgbase::MsgArea* area) {
  Batch& b = *b_;
  if (!b.areaSet.insert(area).second) return;
  b.areas.push_back(area);
  b.logged.emplace_back();
}

bool TossBatch::HasArea(const msgbase::MsgArea* area) const { return b_->areaSet.count(area) != 0; }

bool TossBatch::Key(const config::EchoArea* area, uint32_t crc, uint32_t serial) {
  Batch& b = *b_;
  if (!b.gather) return false;
  const Batch::Key key{area, crc, serial};
  if (b.keySet.Insert(key)) b.keys.push_back(key);
  return true;
}

bool TossBatch::Keyed(const config::EchoArea* area, uint32_t crc, uint32_t serial) const {
  return b_->keySet.Has(Batch::Key{area, crc, serial});
}

void TossBatch::Watch(std::function<bool()> changed) { b_->watchChanged = std::move(changed); }

namespace {

// Where a flush's writes begin: a batch that cannot be written whole is
// taken back to there.
struct Starts {
  std::vector<msgbase::MsgArea::Ends> areas;
  std::vector<ftn::PacketOutput*> packets;
  std::vector<uint64_t> packetFrom;
};
Starts StartsOf(const Batch& b) {
  Starts at;
  at.areas.reserve(b.areas.size());
  for (const msgbase::MsgArea* area : b.areas) at.areas.push_back(area->Deferred().from);
  at.packets = PacketsWithDeferred(b);
  for (const ftn::PacketOutput* out : at.packets) at.packetFrom.push_back(out->DeferredFrom());
  return at;
}

// A batch that could not be written is taken back out of every file (the
// areas' ends are still held, the packets are the toss's own) and the toss
// stops in front of it for the next run. Only records whose packets went
// at a routing stay in the log: the next run stores their messages from it
// and goes on behind them. When a file could not be cut back, the whole
// log stays and the next run completes everything from it.
void TakeBack(Batch& b, const Starts& at) {
  bool undone = true;
  for (size_t i = 0; i < b.areas.size(); ++i) {
    b.areas[i]->DropDeferred();
    undone = b.areas[i]->CutBack(at.areas[i]) && undone;
  }
  for (size_t i = 0; i < at.packets.size(); ++i) undone = at.packets[i]->CutBack(at.packetFrom[i]) == 0 && undone;
  if (undone && b.logEnd != b.logDone) LogCutTo(b, b.logDone);
  LogWrite("The toss stops in front of the messages it could not write; the next run tosses them");
  b.failed = true;
  b.on = false;
}

// Writes the packets' kept bytes; false when one could not be written.
bool PacketsWrite(Batch& b, const Starts& at, int& step) {
  bool ok = true;
  for (ftn::PacketOutput* out : at.packets) {
    if (const int err = out->FlushDeferred()) {
      LogWrite("Couldn't write packet \"%s\" (%s)", out->path().c_str(), std::strerror(err));
      ok = false;
    }
    if (b.hook) b.hook(step++);
  }
  return ok;
}

// One flush as a transaction. Its making begins it: the packets stop
// deferring (what the flush writes goes straight to them) and where each
// file's writes begin is noted. Commit marks it written whole. Left on any
// path without Commit, the batch is taken back out of every file (the toss
// stops in front of it), unless Release gave it up before anything was
// written. Either way the flush is over: the packets defer again as they
// did, unless it was taken back.
class FlushTransaction {
 public:
  explicit FlushTransaction(Batch& b) : b_(b), deferring_(b.deferral && b.deferral->Deferring()) {
    b_.flushing = true;
    PacketsDefer(b_, false);
    at_ = StartsOf(b_);
  }
  ~FlushTransaction() {
    if (released_) return;
    if (!committed_) {
      TakeBack(b_, at_);
      KeysSettle(b_, b_.keysDone);
      AreasForget(b_);
    }
    // What the message in hand writes after a flush goes straight to the
    // files: what it wrote before is in them now, behind the resume file's
    // position, and nothing of it may wait in a later batch that a failure
    // would take back to before it (the next run would do it again).
    PacketsDefer(b_, false);
    b_.gather = false;
    b_.flushing = false;
  }
  FlushTransaction(const FlushTransaction&) = delete;
  FlushTransaction& operator=(const FlushTransaction&) = delete;

  const Starts& At() const { return at_; }
  void Commit() { committed_ = true; }
  // Gives the flush up before anything was written: over at once, the
  // packets deferring as they did.
  void Release() {
    released_ = true;
    PacketsDefer(b_, deferring_);
    b_.flushing = false;
  }

 private:
  Batch& b_;
  const bool deferring_;
  Starts at_;
  bool committed_ = false;
  bool released_ = false;
};

}  // namespace

bool TossBatch::Flush() {
  Batch& b = *b_;
  if (b.flushing || !Pending(b)) return !b.failed;
  bool ok = true;
  {
    FlushTransaction flush(b);
    const Starts& at = flush.At();
    // Every batch has its record, one of a single message too (a packet of
    // one message is common): without it a kill during the writes below
    // would leave the message in some files and not in others, and the
    // next run would store and forward it again. Without the record (it
    // could not be written) a kill could cost the batch's messages twice;
    // they are written all the same, nothing is lost.
    if (!LogRecord(b)) LogWrite("Couldn't write %s (errno %d)", kBatchLogName, errno);
    int step = 0;
    if (b.hook) b.hook(step++);
    // The areas' files are written side by side when there are many (each
    // area's writes are its own: three files, one write each).
    std::vector<msgbase::AppendResult> results(b.areas.size());
    const auto write = [&](size_t i) { results[i] = b.areas[i]->FlushDeferred().result; };
    if (b.areas.size() >= kParallelAreas) {
      plat::ParallelFor(b.areas.size(), write);
      step += static_cast<int>(b.areas.size());
    } else {
      for (size_t i = 0; i < b.areas.size(); ++i) {
        write(i);
        if (b.hook) b.hook(step++);
      }
    }
    for (size_t i = 0; i < b.areas.size(); ++i) {
      if (results[i] == msgbase::AppendResult::Ok) continue;
      LogWrite("Couldn't write to the message base \"%s\"", b.areas[i]->Base().c_str());
      ok = false;
    }
    ok = PacketsWrite(b, at, step) && ok;
    // A message that went into a file no longer in its folder is not stored.
    if (b.watchChanged && !b.areas.empty() && b.watchChanged()) {
      for (msgbase::MsgArea* area : b.areas) {
        if (area->StillLinked()) continue;
        LogWrite("A file of the message base \"%s\" went from its folder while the toss wrote it",
                 area->Base().c_str());
        ok = false;
      }
    }
    if (ok) {
      KeysSettle(b, b.keys.size());
      AreasForget(b);
      Commit(b, b.position);
      LogEmpty(b);
      WritebackStart(b);
      flush.Commit();
    }
  }  // not committed: taken back out of every file
  b.startPosition = b.measureAt = b.position;
  b.since = plat::CoarseClock::now();
  return ok;
}

bool TossBatch::FlushPackets() {
  Batch& b = *b_;
  if (b.flushing || PacketsWithDeferred(b).empty()) return !b.failed;
  // With no area's writes kept this is a flush as any other.
  if (b.areas.empty()) return Flush();
  FlushTransaction flush(b);
  // The record holds the areas' kept bytes: once the packets went on, a
  // kill must not cost those messages their place in the areas, nor may the
  // next run forward them again. The packets' bytes go straight into the
  // packets: a kill before the mark leaves a record the next run takes back
  // out of them (they are the toss's own until it routes them) to toss its
  // messages again.
  const uint64_t recordAt = b.logEnd;
  if (!LogRecord(b, true)) {
    LogWrite("Couldn't write %s (errno %d)", kBatchLogName, errno);
    flush.Release();
    return Flush();
  }
  int step = 100;
  if (b.hook) b.hook(step++);
  bool ok = PacketsWrite(b, flush.At(), step);
  if (ok && !LogMarkDone(b, recordAt)) {
    LogWrite("Couldn't write %s (errno %d)", kBatchLogName, errno);
    ok = false;
  }
  if (b.hook) b.hook(step++);
  if (ok) flush.Commit();
  return ok;
}

bool TossBatchRecover() {
  const plat::UniqueFd log(plat::OpenFile(kBatchLogName, O_RDONLY));
  if (!log) return true;
  std::string bytes;
  char buf[65536];
  for (ssize_t n; (n = ::read(log.get(), buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
  auto drop = [] {
    ::unlink(kBatchLogName);
    return true;
  };
  std::vector<LogRead> records = LogRecords(bytes);
  if (records.empty()) return drop();
  // A routing whose packets were not marked as written: they are cut back
  // to where its bytes began, and its messages are tossed again.
  std::optional<Record> undone;
  if (records.back().rec.routing && !records.back().done) {
    undone = std::move(records.back().rec);
    records.pop_back();
  }
  const Record* rec = records.empty() ? &*undone : &records.front().rec;
  const uint64_t behind = records.empty() ? undone->behind : records.back().rec.behind;
  const std::string path(rec->path);

  // Only a batch of the packet the resume file names, not yet behind it.
  const plat::UniqueFd resume(plat::OpenFile(kResumeFileName, O_RDWR));
  if (!resume) return drop();
  std::string content(4096 + path.size(), '\0');
  const ssize_t got = plat::ReadFullAt(resume.get(), content.data(), content.size(), 0);
  content.resize(got > 0 ? static_cast<size_t>(got) : 0);
  const size_t nl = content.find('\n');
  if (nl == std::string::npos || content.compare(0, nl, path) != 0) return drop();
  const long at = std::strtol(content.c_str() + nl + 1, nullptr, 10);
  const std::optional<std::string> file = plat::ResolveExisting(path);
  struct stat st {};
  if (!file || ::stat(file->c_str(), &st) != 0 || static_cast<uint64_t>(st.st_ino) != rec->inode ||
      static_cast<uint64_t>(st.st_size) != rec->size || at < 0 || static_cast<uint64_t>(at) >= behind)
    return drop();

  if (undone) {
    LogWrite("Taking back the copies of a routing that stopped in the middle (%s)", path.c_str());
    for (const Record::Packet& p : undone->packets) {
      const std::string packet(p.path);
      if (!PacketCutBack(packet, p.inode, p.from)) {
        LogWrite("Couldn't take the copies back out of packet \"%s\"; the toss waits until they are", packet.c_str());
        return false;
      }
    }
    // Nothing before the routing to complete: the toss goes on from where
    // the resume file says.
    if (records.empty()) return drop();
  }
  LogWrite("Completing the writes of a toss that stopped in the middle of a batch (%s)", path.c_str());
  if (!RecordsComplete(records)) {
    LogWrite("The toss waits until they are complete");
    return false;
  }
  char line2[40];
  const int n = std::snprintf(line2, sizeof line2, "%-32ld\n", static_cast<long>(behind));
  if (!plat::WriteAllAt(resume.get(), line2, static_cast<size_t>(n), static_cast<off_t>(nl + 1))) return false;
  return drop();
}

}  // namespace tosser::toss
