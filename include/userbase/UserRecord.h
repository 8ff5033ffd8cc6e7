// The user record of "Users" and the key of "User.Name.Index".
//
// "Users" is an array of 1266-byte records without a header; record n (from
// 1) lies at byte offset (n - 1) * 1266 and a partial record at the end of the
// file is not counted. Deleted users keep their records (flag byte 2 bit
// 0x04) until the user file packer removes them.
//
// "User.Name.Index" (unique keys) maps the key of a user's name, and of the
// handle when it is not empty and differs from the name (A-Z folded), to the
// record's byte offset. The key is "%08X" of Crc32Upper of the text, so names
// and handles share one key space.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace userbase {

inline constexpr uint32_t kUserRecordSize = 1266;
inline constexpr const char* kUsersFileName = "Users";
inline constexpr const char* kUserIndexFileName = "User.Name.Index";
// Names and handles hold at most this many characters before their NUL.
inline constexpr size_t kMaxNameLength = 35;
// Message areas with a bit in the selection bitmap: 1 to 2048.
inline constexpr uint32_t kMaxBitmapArea = 2048;

// Flag byte 1 (offset 642).
inline constexpr uint8_t kFlag1ReadsRestrictedAreas = 0x02;
// Flag byte 2 (offset 643).
inline constexpr uint8_t kFlag2NeverRemove = 0x02;
inline constexpr uint8_t kFlag2Deleted = 0x04;

#pragma pack(push, 1)
// Little-endian; text fields are NUL-terminated inside their slot. Reserved
// and unnamed bytes are written back exactly as they were read.
struct UserRecord {
  char name[36];             //    0 as entered, at most 35 characters
  char handle[36];           //   36 alias; empty = none
  char address1[60];         //   72
  char address2[60];         //  132
  char address3[60];         //  192
  char city[20];             //  252
  char state[5];             //  272
  char zip[10];              //  277
  char voicePhone[21];       //  287
  char dataPhone[21];        //  308
  char faxPhone[21];         //  329
  char businessPhone[21];    //  350
  uint8_t reserved371[160];  //  371
  uint32_t userNumber;       //  531 renumbered from 1 by the packer on request
  uint16_t word535;          //  535 0 in a new record
  uint32_t firstCall;        //  537 seconds since 1970
  uint32_t expiry;           //  541
  uint32_t lastCall;         //  545
  uint32_t created;          //  549 the creation time in a new record
  uint16_t birthYear;        //  553
  uint8_t birthMonth;        //  555 1-12
  uint8_t birthDay;          //  556
  uint8_t reserved557;       //  557
  uint32_t newUserValue558;  //  558 from the new-user defaults
  uint32_t newUserValue562;  //  562 from the new-user defaults
  uint32_t group;            //  566
  uint32_t reserved570;      //  570
  uint32_t value574;         //  574 1 in a new record
  uint32_t timePerDay;       //  578
  uint32_t timePerCall;      //  582
  uint32_t value586;         //  586 1 in a new record
  uint8_t reserved590[8];    //  590
  uint8_t zeroed598[16];     //  598 zero in a new record
  uint32_t maxUlk;           //  614 the group's MAXULK
  uint32_t maxDlk;           //  618 the group's MAXDLK
  uint32_t value622;         //  622 0 in a new record
  uint32_t security1;        //  626
  uint32_t security2;        //  630
  uint32_t flagSet1;         //  634
  uint32_t flagSet2;         //  638
  uint8_t flags1;            //  642 kFlag1...
  uint8_t flags2;            //  643 kFlag2...
  uint8_t reserved644[10];   //  644
  uint16_t word654;          //  654 1 in a new record
  uint16_t word656;          //  656 1 in a new record
  uint8_t reserved658[10];   //  658
  uint16_t maxBank;          //  668 the group's MAXBANK
  uint8_t reserved670[12];   //  670
  uint32_t passwordChanged;  //  682
  uint8_t reserved686[238];  //  686
  uint8_t areaBitmap[256];   //  924 message-area selection, area n = bit (n-1)%8 of byte (n-1)/8
  uint32_t passwordCheck1;   // 1180 from Crc32Upper of the password
  uint32_t passwordCheck2;   // 1184
  uint8_t reserved1188[78];  // 1188
};
#pragma pack(pop)

static_assert(sizeof(UserRecord) == kUserRecordSize);
static_assert(offsetof(UserRecord, handle) == 36);
static_assert(offsetof(UserRecord, address1) == 72);
static_assert(offsetof(UserRecord, city) == 252);
static_assert(offsetof(UserRecord, zip) == 277);
static_assert(offsetof(UserRecord, businessPhone) == 350);
static_assert(offsetof(UserRecord, reserved371) == 371);
static_assert(offsetof(UserRecord, userNumber) == 531);
static_assert(offsetof(UserRecord, firstCall) == 537);
static_assert(offsetof(UserRecord, lastCall) == 545);
static_assert(offsetof(UserRecord, birthYear) == 553);
static_assert(offsetof(UserRecord, newUserValue558) == 558);
static_assert(offsetof(UserRecord, group) == 566);
static_assert(offsetof(UserRecord, timePerDay) == 578);
static_assert(offsetof(UserRecord, zeroed598) == 598);
static_assert(offsetof(UserRecord, maxUlk) == 614);
static_assert(offsetof(UserRecord, security1) == 626);
static_assert(offsetof(UserRecord, flagSet1) == 634);
static_assert(offsetof(UserRecord, flags1) == 642);
static_assert(offsetof(UserRecord, flags2) == 643);
static_assert(offsetof(UserRecord, word654) == 654);
static_assert(offsetof(UserRecord, maxBank) == 668);
static_assert(offsetof(UserRecord, passwordChanged) == 682);
static_assert(offsetof(UserRecord, areaBitmap) == 924);
static_assert(offsetof(UserRecord, passwordCheck1) == 1180);
static_assert(offsetof(UserRecord, passwordCheck2) == 1184);
static_assert(offsetof(UserRecord, reserved1188) == 1188);

// The text of a fixed slot: up to its NUL, or the whole slot when it has none.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  size_t len = 0;
  while (len < N && field[len] != '\0') ++len;
  return {field, len};
}

// Clears the slot and copies at most N - 1 bytes of the text.
template <size_t N>
void SetFieldText(char (&field)[N], std::string_view text) {
  size_t len = text.size() < N - 1 ? text.size() : N - 1;
  for (size_t i = 0; i < N; ++i) field[i] = i < len ? text[i] : '\0';
}

// CRC-32 (reflected 0xEDB88320, the project's one table) over the bytes of
// the text up to its NUL with a-z taken as A-Z, started at 0xFFFFFFFF,
// without final inversion. "" -> 0xFFFFFFFF, "123456789" -> 0x340BC6D9,
// "abc" and "ABC" -> 0x5C7CFCB7.
uint32_t Crc32Upper(const char* text);
uint32_t Crc32Upper(std::string_view text);

// The index key of a name or handle: "%08X" of Crc32Upper over at most its
// first 35 characters (up to a NUL), NUL-terminated. "abc" -> "5C7CFCB7",
// "" -> "FFFFFFFF".
std::array<char, 9> UserIndexKey(std::string_view name);
// The checksum behind that key (two texts have the same key exactly when
// these are equal).
uint32_t UserKeyCrc(std::string_view name);
// The key text of such a checksum ("%08X").
std::array<char, 9> UserKeyText(uint32_t crc);

// True when the record has a handle that needs a key of its own: not empty
// and not the name again (A-Z folded).
bool HandleNeedsKey(const UserRecord& rec);

// True when the text names this record: its name or its handle, A-Z folded,
// compared over at most 35 characters as the key is. Every lookup through the
// index checks this after the hit, since the key is only a 32-bit checksum.
bool UserAnswersTo(const UserRecord& rec, std::string_view text);
// The same over a record's raw bytes (at least the 72 of name and handle).
bool UserBytesAnswerTo(const void* nameAndHandle, std::string_view text);

// The message-area selection bitmap. Areas outside 1..2048 have no bit:
// they read as not selected and cannot be set.
bool AreaSelected(const UserRecord& rec, uint32_t area);
void SetAreaSelected(UserRecord& rec, uint32_t area, bool selected);

// Records in a "Users" file of this many bytes (a partial record is not counted).
inline uint32_t UserCountForSize(uint64_t bytes) { return static_cast<uint32_t>(bytes / kUserRecordSize); }

}  // namespace userbase
