// The message and file area lists and the toss log.
#pragma once
#include <cstdint>
#include <vector>

// Builds the message area list; 0 at the end of the file, 1 on failure.
int MessageAreasLoad();
// Builds the file area list; 0 or -1.
int FileAreasLoad();
// Reads and deletes "VantriToss.Log"; 0 or -1.
int TossLogRead();
// 1 when the area number is in the toss-log area list, else 0.
int TossLogHasArea(int32_t areaNumber);
// The toss-log area list as read, and whether the file held a line.
const std::vector<int32_t>& TossLogAreas();
bool TossLogWasRead();
