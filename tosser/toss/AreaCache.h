// The message areas the toss keeps open. Packets interleave areas message
// by message, so an area's three files stay open across changes of area:
// up to a bound of areas (least recently used closed first), the bound
// kept well inside the process's limit of open descriptors. Opening an area
// checks its ends once (what a writer that died half-way left behind); the
// appends then take their end locks on the open files, once each.
//
// Worker thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>

#include "msgbase/MsgArea.h"

namespace tosser::toss {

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
  // Closes every open area.
  void Close();
  // Calls `fn` for every open area.
  void ForEachOpen(const std::function<void(msgbase::MsgArea&)>& fn);

  size_t Capacity() const { return capacity_; }
  size_t OpenCount() const { return open_.size(); }

  // Up to 4096 areas, but no more than a third of the descriptors left
  // when 256 are kept for everything else (a soft limit of 1024 gives 256
  // areas); at least 1.
  static size_t DefaultCapacity();

 private:
  struct Entry {
    int32_t area;
    bool indexes;
    msgbase::MsgArea files;
  };
  size_t capacity_;
  // Most recently used first.
  std::list<Entry> open_;
  std::unordered_map<int32_t, std::list<Entry>::iterator> byArea_;
};

}  // namespace tosser::toss
