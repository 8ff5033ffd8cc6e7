// Last-read files of the message areas: "<area>.LMR" in the area's message
// base directory, an array of little-endian u32 without a header. Entry k
// belongs to the user whose record lies at byte offset k * 1266 in "Users";
// its value is the number of the last message that user has read in the
// area (from 1; 0 = none). A partial entry at the end is not counted.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "userbase/UserRecord.h"

namespace userbase {

inline constexpr const char* kLastReadPattern = "*.LMR";
// A user that the packer removes has no new record.
inline constexpr int32_t kNoNewRecord = -1;

using LastReadTable = std::vector<uint32_t>;

inline uint32_t LastReadEntryOfOffset(uint32_t recordOffset) { return recordOffset / kUserRecordSize; }

// The table after a pack: a fresh table of newCount zeros, into which entry k
// of the old table (for k below both its length and the remap's) moves to
// position remap[k] unless that is kNoNewRecord or out of range. Entries for
// users the old table did not cover stay 0; entries past the old user count
// are dropped. Example: old {7, 8, 9}, remap {-1, 0, 1}, newCount 2 -> {8, 9}.
LastReadTable RemapLastRead(std::span<const uint32_t> old, std::span<const int32_t> remap, uint32_t newCount);

}  // namespace userbase
