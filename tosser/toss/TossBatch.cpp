#include "tosser/toss/TossBatch.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "msgbase/MsgHeader.h"
#include "platform/Crc.h"
#include "platform/DiskSpace.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/Path.h"
#include "platform/UniqueFd.h"
#include "tosser/ftn/PacketWriter.h"
#include "tosser/toss/DupeRing.h"
#include "tosser/run/Log.h"

namespace tosser::toss {
using namespace tosser::run;

namespace {

// A batch is flushed at this many messages, this much of the packet read,
// or this age, whichever comes first: a few megabytes in memory at most.
constexpr uint32_t kBatchMessages = 8192;
constexpr uint64_t kBatchPacketBytes = 4u << 20;
constexpr auto kBatchAge = std::chrono::milliseconds(250);
// Batches are gathered only with this much room on each file system the
// toss writes; with less, every message is written as it comes, so a full
// disk finds the toss writing message by message as it always did.
constexpr uint64_t kBatchMinFree = uint64_t{256} << 20;
// The log record: "TBA1", the packet, the position behind the batch, the
// areas and the packets, and a CRC-32 of everything before it.
constexpr std::string_view kMagic = "TBA1";
// The most of a text read back to tell whether an area has a message.
constexpr size_t kKeyTextMax = 1u << 20;

struct Batch {
  bool allowed = true;
  bool on = false;      // batches are gathered in this toss
  bool gather = false;  // the message in hand is gathered
  bool failed = false;
  bool flushing = false;
  bool blocked = false;  // the last run's batch is not complete
  std::function<void(uint64_t)> commit;
  std::function<bool()> watchChanged;
  std::function<void(int)> hook;
  std::string resumePath;
  uint64_t packetIno = 0, packetSize = 0;
  uint64_t position = 0;                 // where the message in hand begins
  std::optional<uint64_t> committed;     // the resume file's position
  uint64_t startPosition = 0;            // where the batch began
  uint32_t gathered = 0;  // messages whose writes the batch holds
  std::chrono::steady_clock::time_point since;
  std::vector<msgbase::MsgArea*> areas;  // with kept appends
  std::unordered_set<const msgbase::MsgArea*> areaSet;
  // Dupe keys of the gathered messages, in the order they came.
  struct Key {
    const config::EchoArea* area;
    uint32_t crc, serial;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.area) ^ (size_t{k.crc} * 0x9E3779B97F4A7C15ull) ^ k.serial;
    }
  };
  std::vector<Key> keys;
  std::unordered_set<Key, KeyHash> keySet;
  const config::TosserConfig* cfg = nullptr;
  plat::UniqueFd log;
};

Batch& TheBatch() {
  static Batch b;
  return b;
}

bool Pending() {
  const Batch& b = TheBatch();
  return !b.areas.empty() || !b.keys.empty() || !ftn::PacketsWithDeferred().empty();
}

// Puts the kept dupe keys into their rings (or forgets them).
void KeysSettle(Batch& b, bool written) {
  if (written && b.cfg) {
    // Area by area (each area's keys in the order they came), so each ring
    // is looked up once.
    std::stable_sort(b.keys.begin(), b.keys.end(),
                     [](const Batch::Key& x, const Batch::Key& y) { return std::less<>()(x.area, y.area); });
    for (const Batch::Key& k : b.keys) {
      if (DupeRingLoadedArea() != k.area && DupeRingLoad(*b.cfg, *k.area) != 0) continue;
      DupeAdd(k.crc, k.serial);
      DupeRingMarkChanged();
    }
  }
  b.keys.clear();
  b.keySet.clear();
}

void Commit(uint64_t position) {
  Batch& b = TheBatch();
  if (b.committed == position) return;
  if (b.commit) b.commit(position);
  b.committed = position;
}

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}
void PutText(std::string& out, std::string_view text) {
  Put32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// Reads what Put* wrote; every read fails once the bytes run out.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool Ok() const { return ok_; }
  uint64_t Number(int width) {
    if (!Take(static_cast<size_t>(width))) return 0;
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint64_t{static_cast<unsigned char>(bytes_[at_ - width + i])} << (8 * i);
    return v;
  }
  std::string_view Bytes(size_t n) {
    if (!Take(n)) return {};
    return bytes_.substr(at_ - n, n);
  }
  std::string_view Text() { return Bytes(static_cast<size_t>(Number(4))); }
  size_t Position() const { return at_; }

 private:
  bool Take(size_t n) {
    if (!ok_ || bytes_.size() - at_ < n) {
      ok_ = false;
      return false;
    }
    at_ += n;
    return true;
  }
  std::string_view bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Writes the pieces one after another from offset 0, in as few calls as
// the system takes vectors.
bool WritePieces(int fd, const std::vector<std::string_view>& pieces) {
  off_t at = 0;
  for (size_t first = 0; first < pieces.size();) {
    std::vector<iovec> iov;
    size_t bytes = 0;
    for (size_t i = first; i < pieces.size() && iov.size() < IOV_MAX; ++i) {
      iov.push_back({const_cast<char*>(pieces[i].data()), pieces[i].size()});
      bytes += pieces[i].size();
    }
    size_t done = 0;
    while (done < bytes) {
      // Skip what went already.
      size_t skip = done, k = 0;
      while (k < iov.size() && skip >= iov[k].iov_len) skip -= iov[k++].iov_len;
      std::vector<iovec> rest(iov.begin() + static_cast<ptrdiff_t>(k), iov.end());
      rest.front().iov_base = static_cast<char*>(rest.front().iov_base) + skip;
      rest.front().iov_len -= skip;
      const ssize_t n = ::pwritev(fd, rest.data(), static_cast<int>(rest.size()), at + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    at += static_cast<off_t>(bytes);
    first += iov.size();
  }
  return true;
}

// Writes the record of what the batch holds into the log.
bool LogRecord(Batch& b) {
  if (!b.log) {
    b.log.reset(plat::OpenFile(kBatchLogName, O_RDWR | O_CREAT, 0644));
    if (!b.log) return false;
  }
  std::deque<std::string> heads;  // numbers and names, in place for the write
  const std::vector<ftn::PacketOutput*>& packets = ftn::PacketsWithDeferred();
  std::vector<std::string_view> pieces;
  std::string& head = heads.emplace_back();
  head.append(kMagic);
  PutText(head, b.resumePath);
  Put64(head, b.packetIno);
  Put64(head, b.packetSize);
  Put64(head, b.position);
  Put32(head, static_cast<uint32_t>(b.areas.size()));
  pieces.push_back(head);
  for (const msgbase::MsgArea* area : b.areas) {
    const msgbase::MsgArea::DeferredBytes& d = area->Deferred();
    std::string& h = heads.emplace_back();
    PutText(h, area->Base());
    h += static_cast<char>(area->HasIndex() ? 1 : 0);
    Put64(h, static_cast<uint64_t>(d.from.text));
    Put64(h, static_cast<uint64_t>(d.from.index));
    Put64(h, static_cast<uint64_t>(d.from.data));
    Put32(h, static_cast<uint32_t>(d.text.size()));
    Put32(h, static_cast<uint32_t>(d.index.size()));
    Put32(h, static_cast<uint32_t>(d.data.size()));
    pieces.push_back(h);
    pieces.push_back(d.text);
    pieces.push_back(d.index);
    pieces.push_back(d.data);
  }
  std::string& count = heads.emplace_back();
  Put32(count, static_cast<uint32_t>(packets.size()));
  pieces.push_back(count);
  for (const ftn::PacketOutput* out : packets) {
    std::string& h = heads.emplace_back();
    PutText(h, out->path());
    Put64(h, out->Inode());
    Put64(h, out->DeferredFrom());
    PutText(h, out->HeaderBytes());
    Put32(h, static_cast<uint32_t>(out->Deferred().size()));
    pieces.push_back(h);
    pieces.push_back(out->Deferred());
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (const std::string_view piece : pieces) crc = plat::Crc32Update(crc, piece);
  std::string& tail = heads.emplace_back();
  Put32(tail, ~crc);
  pieces.push_back(tail);
  return WritePieces(b.log.get(), pieces);
}

void LogEmpty(Batch& b) {
  if (b.log && ::ftruncate(b.log.get(), 0) != 0)
    LogWrite("Couldn't empty %s (errno %d)", kBatchLogName, errno);
}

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
  const size_t count = data.size() / msgbase::kMsgHeaderSize;
  if (count * msgbase::kMsgHeaderSize != data.size() ||
      (indexes && index.size() != count * msgbase::kMsgIndexRecordSize))
    return false;
  std::optional<std::unordered_map<uint64_t, int>> present = AreaKeys(base, fromData);
  if (!present) return false;
  msgbase::MsgArea area;
  bool opened = false;
  for (size_t i = 0; i < count; ++i) {
    msgbase::MsgHeader h;
    std::memcpy(&h, data.data() + i * msgbase::kMsgHeaderSize, sizeof h);
    const off_t begin = static_cast<off_t>(h.textOffset) - fromText;
    off_t end = static_cast<off_t>(text.size());
    if (i + 1 < count) {
      msgbase::MsgHeader next;
      std::memcpy(&next, data.data() + (i + 1) * msgbase::kMsgHeaderSize, sizeof next);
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
    if (indexes) std::memcpy(&record, index.data() + i * msgbase::kMsgIndexRecordSize, sizeof record);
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
  std::vector<Area> areas;
  std::vector<Packet> packets;
};

// Reads a record: nothing when it is cut short, does not add up or fails
// its CRC (such a record was never acted on).
std::optional<Record> RecordRead(std::string_view bytes) {
  Reader r(bytes);
  if (r.Bytes(kMagic.size()) != kMagic) return std::nullopt;
  Record rec;
  rec.path = r.Text();
  rec.inode = r.Number(8);
  rec.size = r.Number(8);
  rec.behind = r.Number(8);
  const uint64_t areas = r.Number(4);
  for (uint64_t i = 0; i < areas && r.Ok(); ++i) {
    Record::Area& a = rec.areas.emplace_back();
    a.base = r.Text();
    a.indexes = r.Number(1) != 0;
    a.fromText = static_cast<off_t>(r.Number(8));
    r.Number(8);
    a.fromData = static_cast<off_t>(r.Number(8));
    const size_t textLength = r.Number(4), indexLength = r.Number(4), dataLength = r.Number(4);
    a.text = r.Bytes(textLength);
    a.index = r.Bytes(indexLength);
    a.data = r.Bytes(dataLength);
  }
  const uint64_t packets = r.Number(4);
  for (uint64_t i = 0; i < packets && r.Ok(); ++i) {
    Record::Packet& p = rec.packets.emplace_back();
    p.path = r.Text();
    p.inode = r.Number(8);
    p.from = r.Number(8);
    p.header = r.Text();
    p.bytes = r.Bytes(r.Number(4));
  }
  const size_t length = r.Position();
  const uint32_t crc = static_cast<uint32_t>(r.Number(4));
  if (!r.Ok() || ~plat::Crc32Update(0xFFFFFFFFu, bytes.data(), length) != crc) return std::nullopt;
  return rec;
}

// Plays a record back. False when something could not be completed.
bool RecordComplete(const Record& rec) {
  bool ok = true;
  for (const Record::Area& a : rec.areas) {
    const std::string base(a.base);
    if (!AreaComplete(base, a.indexes, a.fromText, a.fromData, a.text, a.index, a.data)) {
      LogWrite("Couldn't complete the messages of \"%s\" from %s", base.c_str(), kBatchLogName);
      ok = false;
    }
  }
  for (const Record::Packet& p : rec.packets) {
    const std::string path(p.path);
    if (!PacketComplete(path, p.inode, p.from, p.header, p.bytes)) {
      LogWrite("Couldn't complete packet \"%s\" from %s", path.c_str(), kBatchLogName);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

void TossBatchAllow(bool allow) { TheBatch().allowed = allow; }
void TossBatchFlushHook(std::function<void(int)> hook) { TheBatch().hook = std::move(hook); }

void TossBatchBegin(const config::TosserConfig& cfg, std::function<void(uint64_t)> commit) {
  Batch& b = TheBatch();
  b.commit = std::move(commit);
  b.failed = false;
  b.gather = false;
  b.areas.clear();
  b.areaSet.clear();
  b.keys.clear();
  b.keySet.clear();
  b.gathered = 0;
  b.cfg = &cfg;
  b.committed.reset();
  rlimit limit{};
  bool afford = b.allowed && getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
  for (const std::string& folder : {std::string(), cfg.msgDir, cfg.outbound}) {
    if (!afford) break;
    const std::optional<uint64_t> free = plat::FreeDiskBytes(folder);
    afford = free && *free >= kBatchMinFree;
  }
  b.on = afford;
  ftn::PacketsDefer(false);
  ftn::PacketCloseHook([] { TossBatchFlush(); });
}

void TossBatchEnd(bool stopped) {
  Batch& b = TheBatch();
  if (!b.failed) TossBatchFlush();
  b.on = b.gather = false;
  ftn::PacketsDefer(false);
  ftn::PacketCloseHook({});
  b.commit = {};
  if (b.log) {
    b.log.reset();
    if (!stopped && !b.failed) ::unlink(kBatchLogName);
  }
}

void TossBatchPacket(const std::string& resumePath, const std::string& file, uint64_t position) {
  Batch& b = TheBatch();
  b.resumePath = resumePath;
  struct stat st {};
  const bool known = ::stat(file.c_str(), &st) == 0;
  b.packetIno = known ? static_cast<uint64_t>(st.st_ino) : 0;
  b.packetSize = known ? static_cast<uint64_t>(st.st_size) : 0;
  b.committed = position;
  b.position = b.startPosition = position;
}

void TossBatchAt(uint64_t position) {
  Batch& b = TheBatch();
  if (b.failed) return;  // the resume file keeps the failed batch's start
  b.position = position;
  if (b.on && Pending()) {
    if (b.gathered >= kBatchMessages || position - b.startPosition >= kBatchPacketBytes ||
        std::chrono::steady_clock::now() - b.since >= kBatchAge)
      TossBatchFlush();
    return;
  }
  Commit(position);
  b.startPosition = position;
  b.since = std::chrono::steady_clock::now();
}

void TossBatchGather(bool gather) {
  Batch& b = TheBatch();
  b.gather = gather && b.on && !b.failed;
  if (!b.gather) TossBatchFlush();
  if (b.gather) ++b.gathered;
  ftn::PacketsDefer(b.gather);
}

bool TossBatchGathering() { return TheBatch().gather; }

bool TossBatchFailed() { return TheBatch().failed; }

void TossBatchArea(msgbase::MsgArea* area) {
  Batch& b = TheBatch();
  if (b.areaSet.insert(area).second) b.areas.push_back(area);
}

bool TossBatchHasArea(const msgbase::MsgArea* area) { return TheBatch().areaSet.count(area) != 0; }

bool TossBatchKey(const config::EchoArea* area, uint32_t crc, uint32_t serial) {
  Batch& b = TheBatch();
  if (!b.gather) return false;
  const Batch::Key key{area, crc, serial};
  if (b.keySet.insert(key).second) b.keys.push_back(key);
  return true;
}

bool TossBatchKeyed(const config::EchoArea* area, uint32_t crc, uint32_t serial) {
  const Batch& b = TheBatch();
  return !b.keySet.empty() && b.keySet.count(Batch::Key{area, crc, serial}) != 0;
}

void TossBatchWatch(std::function<bool()> changed) { TheBatch().watchChanged = std::move(changed); }

bool TossBatchFlush() {
  Batch& b = TheBatch();
  if (b.flushing || !Pending()) return !b.failed;
  b.flushing = true;
  const bool deferring = ftn::PacketsDeferring();
  ftn::PacketsDefer(false);
  // Without the record a kill during the writes below could cost the batch's
  // messages twice; they are written all the same, nothing is lost.
  // Where the batch's writes begin: a batch that cannot be written whole is
  // taken back out of every file (the areas' ends are still held, the
  // packets are the toss's own), so the next run tosses it afresh.
  std::vector<msgbase::MsgArea::Ends> areaFrom;
  areaFrom.reserve(b.areas.size());
  for (const msgbase::MsgArea* area : b.areas) areaFrom.push_back(area->Deferred().from);
  const std::vector<ftn::PacketOutput*> packets = ftn::PacketsWithDeferred();
  std::vector<uint64_t> packetFrom;
  packetFrom.reserve(packets.size());
  for (const ftn::PacketOutput* out : packets) packetFrom.push_back(out->DeferredFrom());
  // A batch of one message needs no record: a kill costs it at most once
  // more, as when every message was written as it came.
  const bool logged = b.gathered > 1;
  if (logged && !LogRecord(b)) LogWrite("Couldn't write %s (errno %d)", kBatchLogName, errno);
  int step = 0;
  if (b.hook) b.hook(step++);
  bool ok = true;
  for (msgbase::MsgArea* area : b.areas) {
    const msgbase::AppendOutcome outcome = area->FlushDeferred();
    if (b.hook) b.hook(step++);
    if (outcome.result != msgbase::AppendResult::Ok) {
      LogWrite("Couldn't write to the message base \"%s\"", area->Base().c_str());
      ok = false;
    }
  }
  for (ftn::PacketOutput* out : packets) {
    if (const int err = out->FlushDeferred()) {
      LogWrite("Couldn't write packet \"%s\" (%s)", out->path().c_str(), std::strerror(err));
      ok = false;
    }
    if (b.hook) b.hook(step++);
  }
  // A message that went into a file no longer in its folder is not stored.
  if (b.watchChanged && !b.areas.empty() && b.watchChanged()) {
    for (msgbase::MsgArea* area : b.areas) {
      if (area->StillLinked()) continue;
      LogWrite("A file of the message base \"%s\" went from its folder while the toss wrote it",
               area->Base().c_str());
      ok = false;
    }
  }
  if (!ok) {
    bool undone = true;
    for (size_t i = 0; i < b.areas.size(); ++i) undone = b.areas[i]->CutBack(areaFrom[i]) && undone;
    for (size_t i = 0; i < packets.size(); ++i) undone = packets[i]->CutBack(packetFrom[i]) == 0 && undone;
    // Taken back whole: the record is of no more use. Otherwise the next
    // run completes the batch from it.
    if (undone && logged) LogEmpty(b);
    LogWrite("The toss stops in front of the messages it could not write; the next run tosses them");
    b.failed = true;
    b.on = false;
  }
  KeysSettle(b, ok);
  b.areas.clear();
  b.areaSet.clear();
  b.gathered = 0;
  b.startPosition = b.position;
  b.since = std::chrono::steady_clock::now();
  if (ok) {
    Commit(b.position);
    if (logged) LogEmpty(b);
  }
  ftn::PacketsDefer(deferring && ok);
  b.gather = b.gather && ok;
  b.flushing = false;
  return ok;
}

bool TossBatchBlocked() { return TheBatch().blocked; }

bool TossBatchRecover() {
  Batch& b = TheBatch();
  b.blocked = false;
  const plat::UniqueFd log(plat::OpenFile(kBatchLogName, O_RDONLY));
  if (!log) return true;
  std::string record;
  char buf[65536];
  for (ssize_t n; (n = ::read(log.get(), buf, sizeof buf)) > 0;) record.append(buf, static_cast<size_t>(n));
  auto drop = [] {
    ::unlink(kBatchLogName);
    return true;
  };
  const std::optional<Record> rec = RecordRead(record);
  if (!rec) return drop();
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
      static_cast<uint64_t>(st.st_size) != rec->size || at < 0 || static_cast<uint64_t>(at) >= rec->behind)
    return drop();

  LogWrite("Completing the writes of a toss that stopped in the middle of a batch (%s)", path.c_str());
  if (!RecordComplete(*rec)) {
    LogWrite("The toss waits until they are complete");
    b.blocked = true;
    return false;
  }
  char line2[40];
  const int n = std::snprintf(line2, sizeof line2, "%-32ld\n", static_cast<long>(rec->behind));
  if (!plat::WriteAllAt(resume.get(), line2, static_cast<size_t>(n), static_cast<off_t>(nl + 1))) {
    b.blocked = true;
    return false;
  }
  return drop();
}

}  // namespace tosser::toss
