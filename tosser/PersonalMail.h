// Personal mail: for every message stored for a user of the BBS the tosser
// appends an entry to that user's file "Personal_Mail\<user name>", which
// the BBS reads to tell the user about new mail. The personal mail indexer
// rebuilds the same files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tosser/MsgHeader.h"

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

// -1 when the header's to name is no user of the open user base (see
// UserLookup.h), else the result of PersonalMailAppend.
int PersonalMailNotice(const MsgHeader& header, uint32_t messageNumber, int32_t areaNumber);

// Appends an entry to the personal-mail file of the user whose record lies
// at `recordOffset` of "Users". The file is named by the record's name, and
// only when that name is one plain file name (else the entry is logged and
// left out). The file is taken exclusively while it is written: up to 6
// attempts, 500 ms apart, while the BBS holds it. 0, or an errno value.
int PersonalMailAppend(int64_t recordOffset, std::string_view to, uint32_t messageNumber, int32_t areaNumber,
                       std::string_view from, std::string_view subject, std::string_view date);

// The pause between attempts on a personal-mail file held by the BBS
// (500 ms); tests shorten it.
void PersonalMailSetRetryPause(uint32_t ms);
