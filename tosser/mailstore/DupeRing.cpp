#include "tosser/mailstore/DupeRing.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Crc.h"
#include "platform/UniqueFd.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/LittleEndian.h"
#include "platform/Path.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/Config.h"
#include "tosser/base/Log.h"
#include "tosser/base/Utility.h"
#include "tosser/mailstore/KeptCache.h"

namespace tosser::mailstore {
using namespace tosser::config;
using namespace tosser::run;

namespace {

uint64_t KeyOf(uint32_t crc, uint32_t serial) { return (uint64_t{crc} << 32) | serial; }

// Where each key of a big ring stands among its slots: an open-addressing
// table of slot numbers (plus one; 0 marks a free place) at most half full,
// so a look-up costs the same whatever MAXDUPES is. It takes two bytes a
// place, a quarter of what the slots take; rings of a few slots go without.
class SlotIndex {
 public:
  bool Active() const { return !places_.empty(); }
  size_t Bytes() const { return sizeof(uint16_t) * places_.capacity(); }
  // Room for at least `room` keys at half load; every key of `slots` in it.
  void Build(const std::vector<uint64_t>& slots, size_t room) {
    size_t capacity = 16;
    unsigned bits = 4;
    while (capacity < 2 * room) {
      capacity <<= 1;
      ++bits;
    }
    places_.assign(capacity, 0);
    places_.shrink_to_fit();
    mask_ = capacity - 1;
    shift_ = 64 - bits;
    for (size_t i = 0; i < slots.size(); ++i)
      if (slots[i] != 0) Insert(slots[i], i);
  }
  // Keys the table has room for at half load.
  size_t Room() const { return places_.size() / 2; }
  bool Has(const std::vector<uint64_t>& slots, uint64_t key) const {
    for (size_t at = Home(key);; at = (at + 1) & mask_) {
      const uint16_t place = places_[at];
      if (place == 0) return false;
      if (slots[place - 1] == key) return true;
    }
  }
  void Insert(uint64_t key, size_t slot) {
    size_t at = Home(key);
    while (places_[at] != 0) at = (at + 1) & mask_;
    places_[at] = static_cast<uint16_t>(slot + 1);
  }
  // Takes out the place of `slot`, whose key (still in `slots`) is `key`;
  // the places behind it move up so that no look-up stops short.
  void Erase(const std::vector<uint64_t>& slots, uint64_t key, size_t slot) {
    size_t hole = Home(key);
    for (; places_[hole] != slot + 1; hole = (hole + 1) & mask_)
      if (places_[hole] == 0) return;
    for (size_t next = (hole + 1) & mask_; places_[next] != 0; next = (next + 1) & mask_) {
      const size_t home = Home(slots[places_[next] - 1]);
      if (((next - home) & mask_) >= ((next - hole) & mask_)) {
        places_[hole] = places_[next];
        hole = next;
      }
    }
    places_[hole] = 0;
  }

 private:
  size_t Home(uint64_t key) const { return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_); }
  std::vector<uint16_t> places_;
  size_t mask_ = 0;
  unsigned shift_ = 64;
};

// Rings of this many slots in memory and more get a SlotIndex; a pass over
// fewer is as quick. Slot numbers must fit the index's places.
constexpr size_t kIndexFrom = 128;
constexpr size_t kIndexMaxSlots = UINT16_MAX - 1;

// One area's ring as it is in memory. Its file is kept up to date in place:
// the slots written since the last write-back (a run of slots from
// `dirtyFrom`, round the end) and the next-slot word go back at the end of
// every packet and when the ring leaves the cache, without a flush to disk
// each time; the run's final sync makes them durable. A killed run leaves
// every ring as it was at its last write-back.
//
// A ring holds MAXDUPES slots, but in memory only as many as it has filled
// so far (the slots behind them are empty): the rings of quiet areas take
// little room, and more of them fit in the cache.
struct Ring {
  std::string file;
  const EchoArea* area = nullptr;
  std::vector<uint64_t> slots;  // KeyOf(crc, serial); 0 words make an empty slot
  SlotIndex index;              // of the slots, once there are kIndexFrom of them
  uint32_t size = 0;            // MAXDUPES: the slots of the ring, in memory or not
  uint32_t next = 0;
  uint32_t dirtyFrom = 0, dirtyCount = 0;
  bool changed = false;
  bool unreadable = false;  // the file exists but could not be read: never written over
  // The file does not hold this ring's shape (missing, short or of another
  // MAXDUPES): it is written whole.
  bool wholeFile = false;
  size_t fileSize = 0;

  uint64_t Slot(size_t i) const { return i < slots.size() ? slots[i] : 0; }
  // The memory the ring takes: its slots, their index and a fixed amount
  // for the rest.
  size_t Bytes() const { return 256 + 8 * slots.capacity() + index.Bytes(); }

  bool Has(uint64_t key) const {
    if (index.Active()) return index.Has(slots, key);
    bool found = false;
    for (const uint64_t k : slots) found |= k == key;
    return found;
  }
  // Builds the index anew when the slots outgrew it (or a small ring grew
  // big enough to want one): room for as many slots as memory holds for
  // the ring, so it is built a few times at most as the ring fills.
  void IndexFit() {
    if (slots.size() < kIndexFrom || size > kIndexMaxSlots) return;
    if (index.Active() && slots.size() <= index.Room()) return;
    index.Build(slots, std::max(slots.size(), std::min<size_t>(size, slots.capacity())));
  }
  void Put(uint32_t slot, uint64_t key) {
    uint64_t& at = slots[slot];
    if (index.Active() && at != 0) index.Erase(slots, at, slot);
    at = key;
    if (index.Active() && key != 0) index.Insert(key, slot);
  }
};

using Cache = DupeRings::Cache;
int RingWrite(Cache& c, Ring& ring);

}  // namespace

// The rings in memory, by file name: a ring dropped to make room is written
// back first. KeptCache chooses which stay, so rings of a packet that goes
// round more areas than the cache holds are still found in it mostly.
struct DupeRings::Cache {
  KeptCache<std::string, Ring> rings{1, [this](const std::string&, Ring& ring) {
    RingWrite(*this, ring);
    bytes -= ring.Bytes();
  }};
  Ring* loaded = nullptr;
  size_t cacheBytes = kDupeCacheBytes;
  size_t bytes = 0;  // of the rings in the cache
  DupeCacheCounts counts;
  // The file systems rings were written on since their last flush, each
  // with a descriptor of a ring file on it taken before its writes could
  // reach the disk (so that the flush through it, syncfs, reports every
  // write-back that failed since) and that file's name.
  std::map<dev_t, std::pair<plat::UniqueFd, std::string>> written;
  // The journal stays on disk for the next run: a flush of what the rings
  // wrote failed this run (the journal holds their keys), or the journal a
  // stopped run left could not be read.
  bool journalKept = false;
  // Keys added since the journal was last written (see DupeRings::Journal):
  // records of the ring's file name, the slot and the key.
  std::string journal;
  // Room on disk for the journal: bytes allocated behind its end (taken
  // ahead with RoomForKey), and the bytes of the records promised to the
  // keys that were given room since the journal was last written.
  uint64_t journalRoom = 0;
  uint64_t journalPromised = 0;
  // JournalSpill writes the journal once it is this long (a window further
  // on after a failure).
  size_t journalSpillAt = kJournalWindow;
  // Each area's ring file name, worked out once a run (an area whose tag
  // or number changed, or that comes with another configuration, gets it
  // anew).
  struct RingName {
    const TosserConfig* cfg = nullptr;
    std::string tag;
    decltype(EchoArea::areaNumber) number{};
    std::string file;
  };
  std::unordered_map<const EchoArea*, RingName> names;
};

namespace {

// The journal of the keys added since the rings were last written back: a
// packet's keys go there in one write at its end, so the packet can go
// while its rings stay in memory. A run that stops before its rings are
// written back leaves it; the next run plays it over the ring files.
// Batches of: u32 length, that many bytes of records, u32 CRC-32 of them;
// a record: u16 length of the ring's file name, the name, u32 slot, u32
// CRC, u32 serial, in the order the keys were added.
constexpr const char* kJournalName = "TOLLMR.DU$";

// A pass-through echo's tag as one plain file name.
std::string TagFileName(const std::string& tag) {
  std::string name = tag;
  for (char& c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == '*' || c == ':' || u < 0x20 || u == 0x7F) c = '_';
  }
  if (name.empty() || name == "." || name == "..") name = std::string(name.size() + 1, '_');
  return name;
}

size_t RingFileSize(size_t maxDupes) { return 4 + 8 * maxDupes; }

// Reads the ring file. A missing file gives an empty ring; an empty one is
// deleted; one that exists but cannot be read marks the ring unreadable.
void RingRead(Ring& ring, size_t maxDupes) {
  ring.slots.clear();
  ring.index = SlotIndex{};
  ring.size = static_cast<uint32_t>(maxDupes);
  ring.next = 0;
  ring.wholeFile = true;
  const plat::UniqueFd fd(plat::OpenFile(ring.file, O_RDONLY));
  if (!fd) {
    if (errno != ENOENT && errno != ENOTDIR) {
      ring.unreadable = true;
      LogWrite("Dupe file '%s' can't be read (errno %d); it is left as it is", ring.file.c_str(), errno);
    }
    return;
  }
  const size_t want = RingFileSize(maxDupes);
  std::vector<unsigned char> raw(want + 1);
  // One byte more than the ring tells a longer file (another MAXDUPES).
  const ssize_t read = plat::ReadFull(fd.get(), raw.data(), raw.size());
  if (read < 0) {
    ring.unreadable = true;
    LogWrite("Dupe file '%s' can't be read (errno %d); it is left as it is", ring.file.c_str(), errno);
    return;
  }
  const size_t got = static_cast<size_t>(read);
  if (got == 0) {
    ::unlink(plat::ResolveForCreate(ring.file).c_str());
    return;
  }
  ring.wholeFile = got != want;
  if (got >= 4) {
    ring.next = plat::GetLe32(raw.data());
    if (ring.next >= maxDupes) {
      ring.next = 0;
      ring.wholeFile = true;
    }
  }
  // Only the slots up to the last one in use are kept in memory.
  size_t used = 0;
  for (size_t i = 0; i < maxDupes && 4 + 8 * i + 8 <= got; ++i) {
    const unsigned char* p = raw.data() + 4 + 8 * i;
    if (plat::GetLe32(p) != 0 || plat::GetLe32(p + 4) != 0) used = i + 1;
  }
  ring.slots.resize(used);
  for (size_t i = 0; i < used; ++i) {
    const unsigned char* p = raw.data() + 4 + 8 * i;
    ring.slots[i] = KeyOf(plat::GetLe32(p), plat::GetLe32(p + 4));
  }
  ring.slots.shrink_to_fit();
  ring.IndexFit();
}

void PutSlots(const Ring& ring, size_t from, size_t count, unsigned char* p) {
  for (size_t i = from; i < from + count; ++i, p += 8) {
    plat::PutLe32(p, static_cast<uint32_t>(ring.Slot(i) >> 32));
    plat::PutLe32(p + 4, static_cast<uint32_t>(ring.Slot(i)));
  }
}

// The message of a ring whose file system could not be flushed: its keys
// stay in the journal.
void RingNotSynced(Cache& c, const std::string& file, int err) {
  LogWrite("Couldn't flush the dupe ring '%s' to disk (errno %d); %s keeps its keys for the next run", file.c_str(),
           err, kJournalName);
  c.journalKept = true;
}

// Notes the file system of a ring file just written (through `fd`, or
// replaced under its name when `fd` is not open) for RingsSync.
void NoteWritten(Cache& c, int fd, const std::string& file) {
  plat::UniqueFd mine(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : plat::OpenFile(file, O_RDONLY));
  struct stat st {};
  if (!mine || ::fstat(mine.get(), &st) != 0) return RingNotSynced(c, file, errno ? errno : EIO);
  c.written.try_emplace(st.st_dev, std::move(mine), file);
}

// Writes what changed back into the ring file: the changed slots first, the
// next-slot word last, so a write cut short leaves the old next slot (the
// new keys are then merely overwritten again). A ring whose file does not
// have its shape is written whole: a new file in place, one of another
// size through a replacement. No flush to disk here; see DupeRings::End.
// 0, or -1 after a log line when the ring could not be written.
int RingWrite(Cache& c, Ring& ring) {
  if (!ring.changed) return 0;
  if (ring.unreadable) {
    ring.changed = false;
    return 0;
  }
  const size_t size = RingFileSize(ring.size);
  auto failed = [&]() {
    LogWrite("Error opening Dup file='%s'", ring.file.c_str());
    return -1;
  };
  std::vector<unsigned char> data;
  plat::UniqueFd fd;
  if (ring.wholeFile) {
    data.resize(size);
    plat::PutLe32(data.data(), ring.next);
    PutSlots(ring, 0, ring.size, data.data() + 4);
    fd.reset(plat::OpenFile(ring.file, O_WRONLY | O_CREAT | O_EXCL, 0644));
    if (!fd && errno == EEXIST) {
      // A file of another shape: swapped whole for the new one.
      const plat::PlaceResult put =
          plat::WriteFileReplacing(ring.file, std::string_view(reinterpret_cast<const char*>(data.data()), size));
      switch (put.outcome) {
        case plat::Placed::NotDone: return failed();
        case plat::Placed::NotFlushed:
          // Written; the journal keeps its keys until a flush succeeds.
          run::FolderNotSyncedLog(ring.file, put.error);
          c.journalKept = true;
          break;
        case plat::Placed::Done: break;
      }
    } else if (!fd || !plat::WriteAllAt(fd.get(), data.data(), size, 0)) {
      return failed();
    }
  } else {
    fd.reset(plat::OpenFile(ring.file, O_WRONLY));
    if (!fd) return failed();
    const size_t n = ring.size;
    const size_t first = std::min<size_t>(ring.dirtyCount, n - ring.dirtyFrom);
    data.resize(8 * ring.dirtyCount);
    PutSlots(ring, ring.dirtyFrom, first, data.data());
    PutSlots(ring, 0, ring.dirtyCount - first, data.data() + 8 * first);
    unsigned char next[4];
    plat::PutLe32(next, ring.next);
    if (!plat::WriteAllAt(fd.get(), data.data(), 8 * first, static_cast<off_t>(4 + 8 * size_t{ring.dirtyFrom})) ||
        !plat::WriteAllAt(fd.get(), data.data() + 8 * first, 8 * (ring.dirtyCount - first), 4) ||
        !plat::WriteAllAt(fd.get(), next, sizeof next, 0))
      return failed();
  }
  NoteWritten(c, fd.get(), ring.file);
  ring.changed = false;
  ring.wholeFile = false;
  ring.dirtyCount = 0;
  return 0;
}

// Reads a ring that is not in the cache and puts it there.
Ring& RingInsert(Cache& c, const std::string& file, size_t maxDupes) {
  Ring ring;
  ring.file = file;
  RingRead(ring, maxDupes);
  // The cache holds as many rings as fit in its bytes at the size rings
  // have now (at least two); the ones it lets go are written back first.
  const size_t need = ring.Bytes();
  const size_t average = (c.bytes + need) / (c.rings.Size() + 1);
  c.rings.SetCapacity(std::max<size_t>(2, c.cacheBytes / std::max<size_t>(1, average)));
  c.bytes += need;
  return c.rings.Insert(file, std::move(ring));
}

// Puts the key in the slot (the slots before it that memory lacks are
// empty), counted in the cache's bytes.
void SlotPut(Cache& c, Ring& r, uint32_t slot, uint64_t key) {
  if (slot >= r.slots.size()) {
    const size_t before = r.Bytes();
    if (r.slots.size() == r.slots.capacity())
      r.slots.reserve(std::min<size_t>(r.size, std::max<size_t>(slot + 1, r.slots.size() + std::max<size_t>(16, r.slots.size() / 2))));
    r.slots.resize(slot + 1, 0);
    r.IndexFit();
    c.bytes += r.Bytes() - before;
  }
  r.Put(slot, key);
}

// Writes the keys added since the last time into the journal; false when
// they could not be written (they stay for the next try).
bool JournalWrite(Cache& c) {
  if (c.journal.empty()) return true;
  // The length, the records and their CRC, at the end of the journal (this
  // run is its only writer).
  std::string length, crc;
  plat::AppendLe32(length, static_cast<uint32_t>(c.journal.size()));
  plat::AppendLe32(crc, plat::Crc32Update(0, c.journal));
  const std::string_view pieces[] = {length, c.journal, crc};
  const plat::UniqueFd fd(plat::OpenFile(kJournalName, O_WRONLY | O_CREAT, 0644));
  struct stat st {};
  const bool sized = fd && ::fstat(fd.get(), &st) == 0;
  if (!sized || !plat::WriteAllAtV(fd.get(), pieces, st.st_size)) {
    const int err = errno;
    // A batch cut short would end the replay of every batch behind it.
    if (sized && ::ftruncate(fd.get(), st.st_size) != 0)
      LogWrite("Couldn't cut %s back (errno %d)", kJournalName, errno);
    c.journalRoom = 0;
    LogWrite("Couldn't write %s (errno %d)", kJournalName, err);
    return false;
  }
  const uint64_t written = length.size() + c.journal.size() + crc.size();
  c.journalRoom = c.journalRoom > written ? c.journalRoom - written : 0;
  c.journalPromised = 0;
  c.journal.clear();
  c.journalSpillAt = kJournalWindow;
  return true;
}

// Allocates `room` bytes behind the journal's end without changing its
// size, so that writes into them need no more room on disk. False when the
// disk (or the file-size limit) has no such room; true where the file
// system cannot allocate ahead (nothing is promised there). A failure is
// logged when asked.
bool JournalReserve(uint64_t room, bool logged) {
  const plat::UniqueFd fd(plat::OpenFile(kJournalName, O_WRONLY | O_CREAT, 0644));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    if (logged) LogWrite("Couldn't open %s (errno %d)", kJournalName, errno);
    return false;
  }
  const uint64_t end = static_cast<uint64_t>(st.st_size) + room;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && end > limit.rlim_cur) {
    if (logged) LogWrite("No room for the dupe keys in %s (errno %d)", kJournalName, EFBIG);
    return false;
  }
  if (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, st.st_size, static_cast<off_t>(room)) != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS) return true;
    if (logged) LogWrite("No room for the dupe keys in %s (errno %d)", kJournalName, errno);
    return false;
  }
  return true;
}

// Writes back every changed ring; 0, or -1 when one could not be written.
int RingsWriteBack(Cache& c) {
  int rc = 0;
  c.rings.ForEach([&](const std::string&, Ring& ring) {
    if (RingWrite(c, ring) != 0) rc = -1;
  });
  return rc;
}

// Writes the keys waiting into the journal and every changed ring back,
// and unloads the loaded one. 0, or -1 when a ring could not be written
// (its keys are in the journal when that could be written). *journaled
// tells whether the journal has every key.
int WriteBackAll(Cache& c, bool* journaled) {
  c.loaded = nullptr;
  *journaled = JournalWrite(c);
  return RingsWriteBack(c);
}

// The rings hold every key: the journal goes (unless it is kept for the
// next run).
void JournalDrop(Cache& c) {
  c.journal.clear();
  c.journalRoom = c.journalPromised = 0;
  c.journalSpillAt = kJournalWindow;
  if (!c.journalKept) ::unlink(kJournalName);
}

// Flushes each file system the rings were written on since the last time
// (one syncfs of a ring file on it). True when every flush succeeded; a
// failure is logged and keeps the journal for the next run (a flush is
// never tried again: a second one would not tell what the first lost).
bool RingsSync(Cache& c) {
  for (const auto& [dev, w] : c.written)
    if (::syncfs(w.first.get()) != 0) RingNotSynced(c, w.second, errno ? errno : EIO);
  c.written.clear();
  return !c.journalKept;
}

}  // namespace

std::string DupeRingFileName(const TosserConfig& cfg, const EchoArea& area) {
  if (area.areaNumber == 0) {
    const std::string& dir = cfg.dupePath;
    return plat::JoinPath(dir, TagFileName(area.tag));
  }
  const MsgAreaRecord* msgArea = cfg.areaLists.MsgAreaByNumber(area.areaNumber);
  if (!msgArea) return {};
  return plat::JoinPath(plat::NormalizePath(msgArea->path.empty() ? cfg.msgDir : msgArea->path),
                        msgArea->name + ".Dupe");
}

namespace {

const std::string& RingFileOf(Cache& c, const TosserConfig& cfg, const EchoArea& area) {
  Cache::RingName& n = c.names[&area];
  if (n.file.empty() || n.cfg != &cfg || n.number != area.areaNumber || n.tag != area.tag)
    n = {&cfg, area.tag, area.areaNumber, DupeRingFileName(cfg, area)};
  return n.file;
}

}  // namespace

DupeRings::DupeRings(size_t cacheBytes) : c_(std::make_unique<Cache>()) { c_->cacheBytes = cacheBytes; }

DupeRings::~DupeRings() = default;

int DupeRings::Load(const TosserConfig& cfg, const EchoArea& area) {
  Cache& c = *c_;
  c.loaded = nullptr;
  const size_t maxDupes = cfg.maxDupes;
  if (maxDupes == 0) return -1;
  const std::string& file = RingFileOf(c, cfg, area);
  if (file.empty()) {
    LogWrite("LoadDupe Area %d not found!\n", static_cast<int>(area.areaNumber));
    return -1;
  }
  if (Ring* found = c.rings.Find(file)) {
    ++c.counts.hits;
    c.loaded = found;
    c.loaded->area = &area;
    return 0;
  }
  ++c.counts.misses;
  if (area.areaNumber == 0) {
    const std::string& dir = cfg.dupePath;
    // A folder that cannot be made shows when the ring file is written.
    if (!plat::DirectoryExists(dir)) (void)plat::MakeDirectories(dir);
  }
  c.loaded = &RingInsert(c, file, maxDupes);
  c.loaded->area = &area;
  return 0;
}

const EchoArea* DupeRings::LoadedArea() const {
  const Cache& c = *c_;
  return c.loaded ? c.loaded->area : nullptr;
}

bool DupeRings::Has(uint32_t crc, uint32_t serial) const {
  const Cache& c = *c_;
  if (!c.loaded || crc == 0 || serial == 0) return false;
  return c.loaded->Has(KeyOf(crc, serial));
}

void DupeRings::Add(uint32_t crc, uint32_t serial) {
  Cache& c = *c_;
  if (!c.loaded || crc == 0 || serial == 0 || c.loaded->size == 0) return;
  Ring& r = *c.loaded;
  if (r.dirtyCount == 0) r.dirtyFrom = r.next;
  if (r.dirtyCount < r.size) ++r.dirtyCount;
  SlotPut(c, r, r.next, KeyOf(crc, serial));
  if (r.file.size() <= UINT16_MAX) {
    // The record: the ring's file name (with its length in front), the
    // slot and the key.
    unsigned char head[2];
    plat::PutLe16(head, static_cast<uint16_t>(r.file.size()));
    unsigned char tail[12];
    plat::PutLe32(tail, r.next);
    plat::PutLe32(tail + 4, crc);
    plat::PutLe32(tail + 8, serial);
    c.journal.append(reinterpret_cast<const char*>(head), sizeof head);
    c.journal.append(r.file);
    c.journal.append(reinterpret_cast<const char*>(tail), sizeof tail);
  }
  if (++r.next >= r.size) r.next = 0;
}

bool DupeRings::RoomForKey() {
  Cache& c = *c_;
  if (!c.loaded || c.loaded->size == 0) return true;
  // The key's record, and the length and CRC words of its batch.
  const uint64_t record = 2 + c.loaded->file.size() + 12;
  const uint64_t need = std::max<uint64_t>(c.journalPromised, c.journal.size()) + record + 8;
  if (need > c.journalRoom) {
    // Taken in steps, so that most keys cost no system call; on a disk
    // with less room left, what this key needs.
    constexpr uint64_t kRoomStep = 64 * 1024;
    const uint64_t step = std::max(need, c.journalRoom + kRoomStep);
    if (JournalReserve(step, false)) {
      c.journalRoom = step;
    } else if (JournalReserve(need, true)) {
      c.journalRoom = need;
    } else {
      return false;
    }
  }
  c.journalPromised = need - 8;
  return true;
}

void DupeRings::MarkChanged() {
  Cache& c = *c_;
  if (c.loaded) c.loaded->changed = true;
}

int DupeRings::Journal() {
  Cache& c = *c_;
  c.loaded = nullptr;
  if (JournalWrite(c)) return 0;
  // Without the journal the rings themselves are written back.
  if (RingsWriteBack(c) != 0) return -1;
  JournalDrop(c);
  return 0;
}

void DupeRings::JournalSpill() {
  Cache& c = *c_;
  if (c.journal.size() < c.journalSpillAt) return;
  if (JournalWrite(c)) return;
  // As at the end of a packet: without the journal the rings themselves
  // are written back.
  if (RingsWriteBack(c) == 0) {
    JournalDrop(c);
    return;
  }
  c.journalSpillAt = c.journal.size() + kJournalWindow;
}

int DupeRings::Save() {
  Cache& c = *c_;
  // The journal stays until the rings are flushed (End): it holds every
  // key since the last flush. Only rings that hold keys the journal could
  // not take make it go (it would give them older keys).
  bool journaled = false;
  if (WriteBackAll(c, &journaled) != 0) return -1;
  if (!journaled) JournalDrop(c);
  return 0;
}

void DupeRings::JournalReplay(const TosserConfig& cfg) {
  Cache& c = *c_;
  std::string bytes;
  const plat::WholeRead read = plat::ReadWholeFile(kJournalName, bytes);
  if (read.outcome == plat::ReadEnd::Missing) return;
  if (read.outcome == plat::ReadEnd::Failed) {
    // A journal read in part is no journal: it stays, with this run's keys
    // behind it, for a run that can read it.
    LogWrite("Couldn't read %s (errno %d); its keys wait for the next run", kJournalName, read.error);
    c.journalKept = true;
    return;
  }
  const size_t maxDupes = cfg.maxDupes;
  size_t keys = 0;
  // Whole batches only: a batch a kill cut short (or any damage) ends it.
  for (size_t at = 0; maxDupes != 0;) {
    const std::optional<plat::CheckedFrame> batch = plat::ReadCheckedFrame(std::string_view(bytes).substr(at));
    if (!batch || plat::Crc32Update(0, batch->payload) != batch->check) break;
    const std::string_view records = batch->payload;
    for (size_t r = 0; r + 2 <= records.size();) {
      const auto* q = reinterpret_cast<const unsigned char*>(records.data()) + r;
      const size_t nameLength = plat::GetLe16(q);
      if (records.size() - r < 2 + nameLength + 12) break;
      const std::string file(records.substr(r + 2, nameLength));
      const uint32_t slot = plat::GetLe32(q + 2 + nameLength), crc = plat::GetLe32(q + 6 + nameLength),
                     serial = plat::GetLe32(q + 10 + nameLength);
      r += 2 + nameLength + 12;
      Ring* ring = c.rings.Find(file);
      if (!ring) ring = &RingInsert(c, file, maxDupes);
      if (ring->unreadable || slot >= ring->size) continue;
      // In the order they were added: each slot ends with its last key.
      SlotPut(c, *ring, slot, KeyOf(crc, serial));
      ring->next = slot + 1 >= ring->size ? 0 : slot + 1;
      // Written back whole: in place (slots first, the next-slot word last)
      // where the file has the ring's shape, else as a new file.
      ring->changed = true;
      ring->dirtyFrom = 0;
      ring->dirtyCount = ring->size;
      ++keys;
    }
    at += batch->size;
  }
  if (keys != 0) LogWrite("%zu dupe keys of a run that stopped put back into their rings", keys);
  // The journal goes once its keys are in the rings on disk.
  bool journaled = false;
  if (WriteBackAll(c, &journaled) == 0 && RingsSync(c)) JournalDrop(c);
  c.rings.Clear();
  c.bytes = 0;
}

void DupeRings::End() {
  Cache& c = *c_;
  bool journaled = false;
  const bool allWritten = WriteBackAll(c, &journaled) == 0;
  // The rings were written in place without a flush each: one flush of each
  // file system they lie on makes the run's rings durable, and only then
  // does the journal go.
  const bool flushed = RingsSync(c);
  LogWrite("Dupe Cache Hits %d   Cache Misses %d", static_cast<int>(c.counts.hits),
           static_cast<int>(c.counts.misses));
  if (allWritten && flushed) JournalDrop(c);
  c.rings.Clear();
  c.bytes = 0;
  c.counts = {};
  c.names.clear();
  c.journalKept = false;
}

DupeCacheCounts DupeRings::Counts() const { return c_->counts; }

}  // namespace tosser::mailstore
