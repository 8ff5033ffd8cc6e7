// Dupe rings: every echo area keeps the keys of the messages it has seen
// (the CRC of the MSGID address and the MSGID serial) in a ring of MAXDUPES
// slots, overwritten in a circle. A message whose key is in its area's ring
// is a dupe.
//
// Ring file, one per echo area, little-endian:
//   offset 0   u32 next slot to write, 0 to MAXDUPES - 1
//   offset 4   MAXDUPES slots of u32 CRC, u32 serial (a 0 word: empty slot)
// It lies beside the area's message base as "<PATH or MSGDIR>\<NAME>.Dupe",
// or for an echo without a message base in DUPEPATH under the area's tag.
//
// One ring is the loaded one (the one the toss tests and adds to). Rings
// used during the run stay in memory (up to 64 MB of them, a ring counting
// the slots it has filled; beyond that one is written back and dropped for
// each new one, and which stay is chosen so that a packet that goes round
// more areas than that still finds most of its rings in memory: see
// KeptCache), so a packet that goes back and forth between areas reads each
// ring file once. Changed rings are written back when they leave the cache,
// at the end of the toss (DupeRings::Save) and at the end of the run
// (DupeRings::End): in place, only the changed slots and then the next-slot
// word, without a flush to disk each time; the end of the run flushes the
// file systems the rings lie on once. A ring file of another size (MAXDUPES
// changed) is replaced whole through a ".New" file; a missing one is created
// whole. At the end of every packet only the keys it added are written, in
// one write to a journal, so that a run killed after the packet was deleted
// still has them (DupeRings::Journal, DupeRings::JournalReplay); within a
// large packet they go whenever they fill a window (DupeRings::JournalSpill),
// so the keys waiting in memory do not grow with the packet. The journal
// holds every key until the rings are flushed to disk: a run whose flush
// fails leaves it, and the next run writes its keys into the rings again.
//
// A ring file that exists but cannot be read is never written over: its
// area starts the run with an empty ring (kept in memory only), and the file
// keeps what it had for the next run.
//
// Worker thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tosser::config {
struct EchoArea;
struct TosserConfig;
}  // namespace tosser::config

namespace tosser::mailstore {
using tosser::config::EchoArea;
using tosser::config::TosserConfig;

// The ring file of an echo area; empty when the area's message area is not
// in the message area list. A pass-through echo's tag becomes one plain
// file name ('/', '\', '*' and anything else unfit for a name made '_').
std::string DupeRingFileName(const TosserConfig& cfg, const EchoArea& area);

// Rings kept in memory at once are bounded by their size: 64 MB holds about
// 4,000 rings of 2,000 slots, or 1,000 of the largest (8,100 slots).
inline constexpr size_t kDupeCacheBytes = size_t{64} << 20;
// The keys a packet added wait in memory for the journal up to this many
// bytes of records (a record holds the ring's file name: 64 KiB are some
// hundreds to a few thousand keys).
inline constexpr size_t kJournalWindow = size_t{64} << 10;

struct DupeCacheCounts {
  uint32_t hits = 0, misses = 0;
};

// The rings of one run: the worker makes them at the start of the run and
// hands them to the toss and the export; a new object is an empty cache.
// The bound of the rings' memory is taken here (at least two rings are kept).
class DupeRings {
 public:
  explicit DupeRings(size_t cacheBytes = kDupeCacheBytes);
  ~DupeRings();
  DupeRings(const DupeRings&) = delete;
  DupeRings& operator=(const DupeRings&) = delete;

  // Makes the area's ring the loaded one. 0, or -1 when no ring is loaded:
  // MAXDUPES is 0, or the area's message area is not in the list (logged
  // "LoadDupe Area %d not found!").
  int Load(const TosserConfig& cfg, const EchoArea& area);
  // The area whose ring is loaded; null when none.
  const EchoArea* LoadedArea() const;

  // True when the loaded ring holds the key; a key with a 0 word is never
  // in it.
  bool Has(uint32_t crc, uint32_t serial) const;
  // Takes room on disk for the journal record of one more key of the
  // loaded ring, before anything of its message is written: a key given
  // room reaches the journal at the end of its packet even when the disk
  // fills meanwhile, and so a ring that cannot be written back is played
  // from the journal by the next run. False when no room can be had (logged
  // "No room for the dupe keys in TOLLMR.DU$"): the message must not be
  // handled now. True without a loaded ring.
  bool RoomForKey();
  // Stores a key in the next slot of the loaded ring (nothing without a
  // ring or for a key with a 0 word). The caller marks the ring changed.
  void Add(uint32_t crc, uint32_t serial);
  // The loaded ring is to be written back.
  void MarkChanged();

  // The end of a packet: the keys added since the last time go into the
  // journal "TOLLMR.DU$" (in the current folder) in one write, and the
  // loaded ring is unloaded; the rings stay in memory. When the journal
  // cannot be written the rings are written back instead. 0, or -1 when
  // neither could.
  int Journal();
  // Within a packet, at a point where every key added so far belongs to a
  // message the resume file has passed: once the keys waiting for the
  // journal take kJournalWindow bytes, they are written as at the end of
  // a packet (the loaded ring stays loaded): into the journal, or else the
  // rings are written back; when neither can be, the keys wait for the end
  // of the packet (and this tries again a window later).
  void JournalSpill();
  // Writes the keys waiting into the journal and every changed ring back,
  // and unloads the loaded one (the end of the toss and of the export); the
  // journal stays until End has flushed the rings. 0, or -1 when a ring
  // could not be written (logged "Error opening Dup file='%s'"; it stays
  // changed and is tried again at the next save, its keys kept in the
  // journal).
  int Save();
  // The start of a run: a journal left by a run that stopped early is
  // played over the ring files (each journaled key back in its slot, the
  // next slot behind the last), the rings are written back and flushed, and
  // the journal removed. A journal that cannot be read is logged and kept.
  void JournalReplay(const config::TosserConfig& cfg);
  // The end of the run: writes back what changed, flushes the file systems
  // the rings lie on, frees every ring and logs
  // "Dupe Cache Hits %d   Cache Misses %d". The journal goes only when every
  // ring was written and flushed; a failed flush is logged.
  void End();

  DupeCacheCounts Counts() const;

  struct Cache;

 private:
  std::unique_ptr<Cache> c_;
};

}  // namespace tosser::mailstore
