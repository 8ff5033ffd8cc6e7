/*
 * Keeps dupe rings: for each echo area, a fixed number of (crc, serial) slots overwritten in a
 * circle. The file holds a 4-byte little-endian next index followed by 8 bytes per slot. A
 * process-wide cache holds the rings in most-recently-used order, bounded by kCacheBytes.
 * DupeRingLoad makes one ring the loaded one, and DupeRingHas, DupeAdd and DupeRingMarkChanged act
 * only on that ring. A ring is written only after DupeRingMarkChanged; that happens when it is
 * trimmed, in DupeRingSave and in DupeCacheEnd, while DupeCacheStart drops every ring unwritten.
 */
#include "tosser/toss/DupeRing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/UniqueFd.h"
#include "platform/FdIo.h"
#include "platform/Path.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/Config.h"
#include "tosser/run/Log.h"

namespace tosser::toss {
using namespace tosser::config;
using namespace tosser::run;

namespace {

// Rings kept in memory at once are bounded by their size: a ring of 8100
// slots with its key table takes about half a megabyte.
constexpr size_t kCacheBytes = size_t{96} << 20;
constexpr size_t kRingOverheadPerSlot = 8 + 48;  // slot and key table entry

// The crc goes in the high word and the serial in the low word; the file stores them as two
// little-endian words, crc first.
uint64_t KeyOf(uint32_t crc, uint32_t serial) { return (uint64_t{crc} << 32) | serial; }

struct Ring {
  std::string file;
  const EchoArea* area = nullptr;
  std::vector<uint64_t> slots;  // KeyOf(crc, serial); 0 words make an empty slot
  uint32_t next = 0;
  // How often each stored key stands in the ring, for lookups that do not
  // walk the slots.
  std::unordered_map<uint64_t, uint32_t> keys;
  bool changed = false;
  bool unreadable = false;  // the file exists but could not be read: never written over

  void Index(uint64_t key) {
    // Only keys whose two words are both non-zero are counted, matching DupeRingHas and DupeAdd,
    // which ignore a zero crc or serial.
    if ((key >> 32) != 0 && (key & 0xFFFFFFFFu) != 0) ++keys[key];
  }
  void Unindex(uint64_t key) {
    auto it = keys.find(key);
    // The entry goes when its count reaches zero, so keys.count tells whether the key is in the
    // ring.
    if (it != keys.end() && --it->second == 0) keys.erase(it);
  }
};

struct Cache {
  // Most recently used first.
  std::list<std::unique_ptr<Ring>> rings;
  // Splicing list nodes keeps their iterators valid, so these entries survive the moves to the
  // front.
  std::unordered_map<std::string, std::list<std::unique_ptr<Ring>>::iterator> byFile;
  // The ring that the lookups and adds act on; it is null after a failed load, Save or Start.
  Ring* loaded = nullptr;
  DupeCacheCounts counts;
};

Cache& TheCache() {
  static Cache c;
  return c;
}

uint32_t Get32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
void Put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// A pass-through echo's tag as one plain file name.
std::string TagFileName(const std::string& tag) {
  std::string name = tag;
  for (char& c : name) {
    const unsigned char u = static_cast<unsigned char>(c);
    // "A/B:C" becomes "A_B_C".
    if (c == '/' || c == '\\' || c == '*' || c == ':' || u < 0x20 || u == 0x7F) c = '_';
  }
  // "" becomes "_", "." becomes "__" and ".." becomes "___", so the name never refers to a
  // directory.
  if (name.empty() || name == "." || name == "..") name = std::string(name.size() + 1, '_');
  return name;
}

// Reads the ring file. A missing file gives an empty ring; an empty one is
// deleted; one that exists but cannot be read marks the ring unreadable.
void RingRead(Ring& ring, size_t maxDupes) {
  // The ring always has maxDupes slots; a file written with another size fills only what fits, and
  // the rest stays zero.
  ring.slots.assign(maxDupes, 0);
  ring.next = 0;
  const plat::UniqueFd fd(::open(plat::ResolveForCreate(ring.file).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A missing file or folder just means an empty ring, created at the first write.
    if (errno != ENOENT && errno != ENOTDIR) {
      ring.unreadable = true;
      LogWrite("Dupe file '%s' can't be read (errno %d); it is left as it is", ring.file.c_str(), errno);
    }
    return;
  }
  // The header plus maxDupes slots: 8100 slots give 64804 bytes, and anything beyond that in the
  // file is ignored.
  const size_t want = 4 + 8 * maxDupes;
  std::vector<unsigned char> raw(want);
  const ssize_t read = plat::ReadFull(fd.get(), raw.data(), want);
  const bool failed = read < 0;
  const size_t got = failed ? 0 : static_cast<size_t>(read);
  if (failed) {
    ring.unreadable = true;
    LogWrite("Dupe file '%s' can't be read (errno %d); it is left as it is", ring.file.c_str(), errno);
    return;
  }
  if (got == 0) {
    ::unlink(plat::ResolveForCreate(ring.file).c_str());
    return;
  }
  if (got >= 4) {
    ring.next = Get32(raw.data());
    // A stored index outside the slots restarts at 0.
    if (ring.next >= maxDupes) ring.next = 0;
  }
  // Only whole slots count: 4+8*10+5 bytes fill 10 slots.
  for (size_t i = 0; i < maxDupes && 4 + 8 * i + 8 <= got; ++i) {
    const unsigned char* p = raw.data() + 4 + 8 * i;
    ring.slots[i] = KeyOf(Get32(p), Get32(p + 4));
    ring.Index(ring.slots[i]);
  }
}

// 0, or -1 after a log line when the ring could not be written.
int RingWrite(Ring& ring) {
  if (!ring.changed) return 0;
  // An unreadable ring drops its changes and keeps its file, and this is not reported as an error.
  if (ring.unreadable) {
    ring.changed = false;
    return 0;
  }
  std::string data(4 + 8 * ring.slots.size(), '\0');
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  Put32(p, ring.next);
  for (size_t i = 0; i < ring.slots.size(); ++i) {
    Put32(p + 4 + 8 * i, static_cast<uint32_t>(ring.slots[i] >> 32));
    Put32(p + 8 + 8 * i, static_cast<uint32_t>(ring.slots[i]));
  }
  // On failure, changed stays set, so a later save tries again.
  if (plat::WriteFileReplacing(ring.file, data) != 0) {
    LogWrite("Error opening Dup file='%s'", ring.file.c_str());
    return -1;
  }
  ring.changed = false;
  return 0;
}

// 8100 slots give 8100*56+256 = 453856 bytes, so 96 MiB holds 221 rings.
size_t RingBytes(size_t maxDupes) { return maxDupes * kRingOverheadPerSlot + 256; }

// Drops least recently used rings (written back first) while the cache is
// over its size; the loaded ring stays.
void CacheTrim(Cache& c, size_t maxDupes) {
  // At least two rings are kept. Trimming stops when the oldest ring is the loaded one.
  const size_t limit = std::max<size_t>(2, kCacheBytes / RingBytes(maxDupes));
  while (c.rings.size() > limit) {
    auto last = std::prev(c.rings.end());
    if (last->get() == c.loaded) break;
    RingWrite(**last);
    c.byFile.erase((*last)->file);
    c.rings.erase(last);
  }
}

}  // namespace

std::string DupeRingFileName(const TosserConfig& cfg, const EchoArea& area) {
  // Area number 0 is a pass-through echo, whose file is named after its tag in dupePath. Other
  // areas use "<name>.Dupe" in the message area's path, or in msgDir when that path is empty, and
  // get an empty name when the area is not found.
  if (area.areaNumber == 0) {
    const std::string& dir = cfg.dupePath;
    return plat::JoinPath(dir, TagFileName(area.tag));
  }
  const MsgAreaRecord* msgArea = MsgAreaByNumber(area.areaNumber);
  if (!msgArea) return {};
  return plat::JoinPath(plat::NormalizePath(msgArea->path.empty() ? cfg.msgDir : msgArea->path),
                        msgArea->name + ".Dupe");
}

int DupeRingLoad(const TosserConfig& cfg, const EchoArea& area) {
  Cache& c = TheCache();
  // Cleared first, so a failed load leaves no ring loaded.
  c.loaded = nullptr;
  const size_t maxDupes = cfg.maxDupes;
  if (maxDupes == 0) return -1;
  const std::string file = DupeRingFileName(cfg, area);
  if (file.empty()) {
    LogWrite("LoadDupe Area %d not found!\n", static_cast<int>(area.areaNumber));
    return -1;
  }
  auto found = c.byFile.find(file);
  if (found != c.byFile.end()) {
    // The area pointer is refreshed, since another EchoArea may reach the same file.
    ++c.counts.hits;
    c.rings.splice(c.rings.begin(), c.rings, found->second);
    c.loaded = c.rings.front().get();
    c.loaded->area = &area;
    return 0;
  }
  ++c.counts.misses;
  if (area.areaNumber == 0) {
    const std::string& dir = cfg.dupePath;
    if (!plat::DirectoryExists(dir)) plat::MakeDirectories(dir);
  }
  auto ring = std::make_unique<Ring>();
  ring->file = file;
  ring->area = &area;
  RingRead(*ring, maxDupes);
  c.rings.push_front(std::move(ring));
  c.byFile[file] = c.rings.begin();
  c.loaded = c.rings.front().get();
  // The new ring is at the front and loaded, so the trim never drops it.
  CacheTrim(c, maxDupes);
  return 0;
}

const EchoArea* DupeRingLoadedArea() {
  const Cache& c = TheCache();
  return c.loaded ? c.loaded->area : nullptr;
}

bool DupeRingHas(uint32_t crc, uint32_t serial) {
  const Cache& c = TheCache();
  if (!c.loaded || crc == 0 || serial == 0) return false;
  return c.loaded->keys.count(KeyOf(crc, serial)) != 0;
}

void DupeAdd(uint32_t crc, uint32_t serial) {
  Cache& c = TheCache();
  if (!c.loaded || crc == 0 || serial == 0 || c.loaded->slots.empty()) return;
  Ring& r = *c.loaded;
  // The oldest slot is overwritten, and its key is uncounted first. Nothing is marked changed
  // here.
  r.Unindex(r.slots[r.next]);
  r.slots[r.next] = KeyOf(crc, serial);
  r.Index(r.slots[r.next]);
  if (++r.next >= r.slots.size()) r.next = 0;
}

void DupeRingMarkChanged() {
  Cache& c = TheCache();
  if (c.loaded) c.loaded->changed = true;
}

int DupeRingSave() {
  Cache& c = TheCache();
  int rc = 0;
  for (auto& ring : c.rings)
    if (RingWrite(*ring) != 0) rc = -1;
  // Every cached ring is written, not only the loaded one; -1 if any write failed.
  c.loaded = nullptr;
  return rc;
}

void DupeCacheStart() {
  Cache& c = TheCache();
  // Rings are discarded without being written.
  c.rings.clear();
  c.byFile.clear();
  c.loaded = nullptr;
  c.counts = {};
}

void DupeCacheEnd() {
  Cache& c = TheCache();
  DupeRingSave();
  LogWrite("Dupe Cache Hits %d   Cache Misses %d", static_cast<int>(c.counts.hits),
           static_cast<int>(c.counts.misses));
  c.rings.clear();
  c.byFile.clear();
  c.counts = {};
}

DupeCacheCounts DupeCacheCountsGet() { return TheCache().counts; }

}  // namespace tosser::toss
