#include "tosser/toss/AreaCache.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace tosser::toss {

namespace {
constexpr size_t kMaxAreas = 4096;
constexpr size_t kReservedDescriptors = 256;
constexpr size_t kFilesPerArea = 3;
}  // namespace

size_t AreaCache::DefaultCapacity() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxAreas;
  const size_t soft = static_cast<size_t>(lim.rlim_cur);
  if (soft <= kReservedDescriptors + kFilesPerArea) return 1;
  return std::clamp<size_t>((soft - kReservedDescriptors) / kFilesPerArea, 1, kMaxAreas);
}

AreaCache::AreaCache(size_t capacity) : capacity_(capacity == 0 ? DefaultCapacity() : capacity) {}

msgbase::MsgArea* AreaCache::Get(int32_t areaNumber, const std::string& base, bool indexes) {
  if (auto found = byArea_.find(areaNumber); found != byArea_.end()) {
    // Files that went from their folder meanwhile are found (and opened
    // again) by the append itself, under its locks; an area that could not
    // be opened again then is tried afresh here.
    if (found->second->indexes == indexes && found->second->files.IsOpen()) {
      open_.splice(open_.begin(), open_, found->second);
      return &open_.front().files;
    }
    open_.erase(found->second);
    byArea_.erase(found);
  }
  msgbase::MsgArea files;
  if (!files.Open(base, indexes)) return nullptr;
  while (open_.size() >= capacity_) {
    byArea_.erase(open_.back().area);
    open_.pop_back();
  }
  open_.push_front(Entry{areaNumber, indexes, std::move(files)});
  byArea_[areaNumber] = open_.begin();
  return &open_.front().files;
}

void AreaCache::ForEachOpen(const std::function<void(msgbase::MsgArea&)>& fn) {
  for (Entry& e : open_) fn(e.files);
}

void AreaCache::Close() {
  byArea_.clear();
  open_.clear();
}

}  // namespace tosser::toss
