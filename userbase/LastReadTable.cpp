/*
 * Moves last-read values from old record numbers to new ones; new slots that no old record maps to
 * stay 0.
 */
#include "userbase/LastReadTable.h"

namespace userbase {

LastReadTable RemapLastRead(std::span<const uint32_t> old, std::span<const int32_t> remap, uint32_t newCount) {
  LastReadTable out(newCount, 0);
  // Entries beyond the shorter span are ignored.
  size_t covered = old.size() < remap.size() ? old.size() : remap.size();
  for (size_t k = 0; k < covered; ++k) {
    int32_t r = remap[k];
    if (r != kNoNewRecord && r >= 0 && static_cast<uint32_t>(r) < newCount) out[static_cast<size_t>(r)] = old[k];
  }
  return out;
}

}  // namespace userbase
