// Personal mail: for every message stored for a user of the BBS the tosser
// appends an entry to that user's file "Personal_Mail\<user name>", which
// the BBS reads to tell the user about new mail. The personal mail indexer
// rebuilds the same files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/UniqueFd.h"

namespace msgbase {

#pragma pack(push, 1)
// One entry, 158 bytes, little-endian; the bytes the texts leave free are 0.
//
//   offset width field
//     0     4   message area NUMBER
//     4     4   message number in the area (record number in ".Data", from 1)
//     8    60   from name, NUL-terminated
//    68    70   subject, NUL-terminated
//   138    20   date text of the MsgHeader (not terminated when it fills all 20)
struct PersonalMailEntry {
  uint32_t areaNumber;
  uint32_t messageNumber;
  char from[60];
  char subject[70];
  char date[20];
};
#pragma pack(pop)
static_assert(sizeof(PersonalMailEntry) == 158);
static_assert(offsetof(PersonalMailEntry, messageNumber) == 4);
static_assert(offsetof(PersonalMailEntry, from) == 8);
static_assert(offsetof(PersonalMailEntry, subject) == 68);
static_assert(offsetof(PersonalMailEntry, date) == 138);

inline constexpr const char* kPersonalMailDir = "Personal_Mail";


// Attempts at taking a personal-mail file the BBS holds.
inline constexpr int kPersonalMailAttempts = 6;

// An entry with its texts cut to their slots (from and subject stay
// NUL-terminated, the date may fill all 20 bytes).
PersonalMailEntry PersonalMailEntryMake(int32_t areaNumber, uint32_t messageNumber, std::string_view from,
                                        std::string_view subject, std::string_view date);

// Appends one entry to the file at `path` (created when missing, never
// followed through a symbolic link). The file is taken exclusively while it
// is written: up to kPersonalMailAttempts attempts, `retryPauseMs` apart,
// while the BBS holds it. A torn entry is cut off again. 0, or an errno value.
int PersonalMailFileAppend(const std::string& path, const PersonalMailEntry& entry, uint32_t retryPauseMs);

// The two halves of PersonalMailFileAppend, for a caller that takes the
// file before it stores the message the entry is for: the file opened and
// taken (invalid on failure, `error` then holds the errno value; EBUSY while
// the BBS held it), and one entry written to it (a torn entry cut off again;
// 0, or an errno value).
plat::UniqueFd PersonalMailFileTake(const std::string& path, uint32_t retryPauseMs, int& error);
int PersonalMailFileWrite(int fd, const PersonalMailEntry& entry);

}  // namespace msgbase
