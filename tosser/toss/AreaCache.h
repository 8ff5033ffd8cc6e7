// The message areas the toss keeps open. Packets interleave areas message
// by message, so an area's three files stay open across changes of area:
// up to a bound of areas, the bound kept well inside the process's limit of
// open descriptors. Which areas stay when more areas come than the bound
// holds: see KeptCache (most stay put; a small part takes turns), so a
// packet that goes round thousands of areas still finds most of them open.
// Opening an area checks its ends once (what a writer that died half-way
// left behind); the appends then take their end locks on the open files,
// once each.
//
// Worker thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "msgbase/MsgArea.h"
#include "tosser/mailstore/KeptCache.h"

namespace tosser::toss {

class TossBatch;

class AreaCache {
 public:
  // Areas kept open at most; 0 takes the default (see DefaultCapacity).
  explicit AreaCache(size_t capacity = 0);
  AreaCache(const AreaCache&) = delete;
  AreaCache& operator=(const AreaCache&) = delete;

  // The open files of an area, opening "<base>.Text", ".Data" and, with
  // `indexes`, ".Index" when the area is not open yet, or when one of its
  // open files has gone from the folder meanwhile (see MsgArea::Open);
  // null when they cannot be opened (then nothing of that area stays open).
  // The pointer stays good until the next Get or Close.
  msgbase::MsgArea* Get(int32_t areaNumber, const std::string& base, bool indexes);
  // The toss's batch, whose writes of an area go before the area closes
  // (none: nothing is kept for a batch).
  void UseBatch(TossBatch* batch) { batch_ = batch; }
  // Calls fn for every open area.
  void ForEachOpen(const std::function<void(msgbase::MsgArea&)>& fn);
  // Closes every open area.
  void Close();

  size_t Capacity() const { return open_.Capacity(); }
  size_t OpenCount() const { return open_.Size(); }

  // Up to 8192 areas, but no more than the descriptors left when 256 are
  // kept for everything else allow at three files an area (a soft limit of
  // 1024 gives 256 areas); at least 1.
  static size_t DefaultCapacity();
  // The soft descriptor limit at which the default capacity is the largest.
  static size_t DescriptorsWanted();

 private:
  struct Entry {
    bool indexes;
    msgbase::MsgArea files;
  };
  TossBatch* batch_ = nullptr;
  mailstore::KeptCache<int32_t, Entry> open_;
  // The ends areas had when the cache closed them: their next open starts
  // from there (a guess its first append checks under its locks).
  std::unordered_map<int32_t, msgbase::MsgArea::Ends> closedEnds_;
};

}  // namespace tosser::toss
