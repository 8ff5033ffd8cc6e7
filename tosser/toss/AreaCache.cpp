#include "tosser/toss/AreaCache.h"

#include "tosser/toss/TossBatch.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

namespace tosser::toss {

namespace {
constexpr size_t kMaxAreas = 8192;
constexpr size_t kReservedDescriptors = 256;
constexpr size_t kFilesPerArea = 3;
}  // namespace

size_t AreaCache::DescriptorsWanted() { return kReservedDescriptors + kFilesPerArea * kMaxAreas; }

size_t AreaCache::DefaultCapacity() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxAreas;
  const size_t soft = static_cast<size_t>(lim.rlim_cur);
  if (soft <= kReservedDescriptors + kFilesPerArea) return 1;
  return std::clamp<size_t>((soft - kReservedDescriptors) / kFilesPerArea, 1, kMaxAreas);
}

AreaCache::AreaCache(size_t capacity)
    : open_(capacity == 0 ? DefaultCapacity() : capacity,
            [this](const int32_t& area, Entry& e) {
              // What the toss's batch keeps for the area is written with the
              // rest of the batch before its files close.
              if (batch_ && batch_->HasArea(&e.files)) batch_->Flush();
              closedEnds_[area] = e.files.KnownEnds();
            }) {}

msgbase::MsgArea* AreaCache::Get(int32_t areaNumber, const std::string& base, bool indexes) {
  if (Entry* found = open_.Find(areaNumber)) {
    // Files that went from their folder meanwhile are found (and opened
    // again) by the append itself, under its locks; an area that could not
    // be opened again then is tried afresh here.
    if (found->indexes == indexes && found->files.IsOpen()) return &found->files;
    if (batch_ && batch_->HasArea(&found->files)) batch_->Flush();
    open_.Erase(areaNumber);
  }
  msgbase::MsgArea files;
  if (!files.Open(base, indexes)) return nullptr;
  if (const auto closed = closedEnds_.find(areaNumber); closed != closedEnds_.end()) {
    if (indexes == (closed->second.index >= 0)) files.ExpectEnds(closed->second);
    closedEnds_.erase(closed);
  }
  return &open_.Insert(areaNumber, Entry{indexes, std::move(files)}).files;
}

void AreaCache::ForEachOpen(const std::function<void(msgbase::MsgArea&)>& fn) {
  open_.ForEach([&](int32_t, Entry& e) {
    if (e.files.IsOpen()) fn(e.files);
  });
}

void AreaCache::Close() {
  if (batch_) batch_->Flush();
  open_.Clear();
  closedEnds_.clear();
}

}  // namespace tosser::toss
