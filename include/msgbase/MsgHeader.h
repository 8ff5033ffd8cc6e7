// The message base records: every message area keeps three files in one
// directory, "<name>.Data" (MsgHeader records), "<name>.Text" (the texts one
// behind the other) and "<name>.Index" (MsgIndexRecord records). Message
// number n (counted from 1) is header record n-1 and index record n-1. The
// BBS reads and appends to the same files, so the byte layouts are fixed.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace msgbase {

static_assert(std::endian::native == std::endian::little, "the message base records are little-endian");

// Attribute word: the FidoNet message attribute bits, except that 0x0040
// means "imported by the tosser" (the export side never sends such a message).
enum MsgAttribute : uint16_t {
  kMsgAttrPrivate = 0x0001,
  kMsgAttrCrash = 0x0002,
  kMsgAttrReceived = 0x0004,
  kMsgAttrSent = 0x0008,
  kMsgAttrFileAttached = 0x0010,
  kMsgAttrInTransit = 0x0020,
  kMsgAttrImported = 0x0040,
  kMsgAttrKillSent = 0x0080,
  kMsgAttrLocal = 0x0100,
  kMsgAttrHold = 0x0200,
  kMsgAttrFileRequest = 0x0800,
  kMsgAttrReturnReceiptRequest = 0x1000,
  kMsgAttrIsReturnReceipt = 0x2000,
  kMsgAttrAuditRequest = 0x4000,
  kMsgAttrFileUpdateRequest = 0x8000,
};

// Status word.
enum MsgStatus : uint16_t {
  kMsgStatusDeleted = 0x0001,
  kMsgStatusAnonymous = 0x0002,
  kMsgStatusEchomail = 0x0004,
  kMsgStatusNetmail = 0x0008,      // the address fields are valid
  kMsgStatusSendInTPacket = 0x0010,
  kMsgStatusScanned = 0x0040,      // processed by the export scan
  kMsgStatusKeep = 0x0080,         // never trimmed, purged or killed
  kMsgStatusCleaned = 0x0100,
  kMsgStatusCompressed = 0x0200,   // the text is stored in the compressed form
  kMsgStatusGroupSeen = 0x0400,    // looked at by the groupmail export
  kMsgStatusTagged = 0x8000,
};

#pragma pack(push, 1)
// One message of ".Data", 295 bytes. Text slots are NUL-terminated.
//
//   offset width field
//     0     4   reserved, written 0
//     4    60   from name (the tosser stores at most 35 characters)
//    64    60   to name (at most 35)
//   124    70   subject (at most 69)
//   194    20   date text as the packed message gave it ("01 Jan 99  12:34:56")
//   214    15   reserved, written 0
//   229     1   import date: year minus 1989
//   230     1   import date: month 1 to 12
//   231     1   import date: day of month
//   232     1   written 0
//   233    12   reserved, written 0
//   245     4   text length in ".Text" (plain: the text with its NUL;
//               compressed: the stored form's length)
//   249     4   byte offset of the text in ".Text"
//   253    12   reserved, written 0
//   265    16   origin zone, net, node, point; destination zone, net, node, point
//   281     2   cost (the tosser writes 0)
//   283     2   attribute word (MsgAttribute)
//   285     2   status word (MsgStatus)
//   287     8   reserved, written 0
struct MsgHeader {
  uint32_t reserved0;
  char from[60];
  char to[60];
  char subject[70];
  char date[20];
  uint8_t reserved1[15];
  uint8_t importYear;  // year - 1989
  uint8_t importMonth;
  uint8_t importDay;
  uint8_t importZero;
  uint8_t reserved2[12];
  uint32_t textLength;
  uint32_t textOffset;
  uint8_t reserved3[12];
  uint16_t origZone;
  uint16_t origNet;
  uint16_t origNode;
  uint16_t origPoint;
  uint16_t destZone;
  uint16_t destNet;
  uint16_t destNode;
  uint16_t destPoint;
  uint16_t cost;
  uint16_t attribute;
  uint16_t status;
  uint8_t reserved4[8];
};

// One message of ".Index", 22 bytes, in the same order as ".Data".
//
//   offset width field
//     0     2   NameHash16 of the to name
//     2     2   NameHash16 of the from name
//     4     2   NameHash16 of the subject
//     6     4   TextCrc32 (exact case) of the MSGID origin address, 0 when none
//    10     4   MSGID serial: the hexadecimal text read as a signed 32-bit
//               number, so 0x80000000 and above are stored as 0x7FFFFFFF
//    14     4   TextCrc32 (exact case) of the REPLY address, 0 when none
//    18     4   REPLY serial, read the same way
struct MsgIndexRecord {
  uint16_t toHash;
  uint16_t fromHash;
  uint16_t subjectHash;
  uint32_t msgIdCrc;
  uint32_t msgIdSerial;
  uint32_t replyCrc;
  uint32_t replySerial;
};
#pragma pack(pop)

static_assert(sizeof(MsgHeader) == 295);
static_assert(offsetof(MsgHeader, from) == 4);
static_assert(offsetof(MsgHeader, to) == 64);
static_assert(offsetof(MsgHeader, subject) == 124);
static_assert(offsetof(MsgHeader, date) == 194);
static_assert(offsetof(MsgHeader, reserved1) == 214);
static_assert(offsetof(MsgHeader, importYear) == 229);
static_assert(offsetof(MsgHeader, importMonth) == 230);
static_assert(offsetof(MsgHeader, importDay) == 231);
static_assert(offsetof(MsgHeader, importZero) == 232);
static_assert(offsetof(MsgHeader, reserved2) == 233);
static_assert(offsetof(MsgHeader, textLength) == 245);
static_assert(offsetof(MsgHeader, textOffset) == 249);
static_assert(offsetof(MsgHeader, reserved3) == 253);
static_assert(offsetof(MsgHeader, origZone) == 265);
static_assert(offsetof(MsgHeader, origNet) == 267);
static_assert(offsetof(MsgHeader, origNode) == 269);
static_assert(offsetof(MsgHeader, origPoint) == 271);
static_assert(offsetof(MsgHeader, destZone) == 273);
static_assert(offsetof(MsgHeader, destNet) == 275);
static_assert(offsetof(MsgHeader, destNode) == 277);
static_assert(offsetof(MsgHeader, destPoint) == 279);
static_assert(offsetof(MsgHeader, cost) == 281);
static_assert(offsetof(MsgHeader, attribute) == 283);
static_assert(offsetof(MsgHeader, status) == 285);
static_assert(offsetof(MsgHeader, reserved4) == 287);

static_assert(sizeof(MsgIndexRecord) == 22);
static_assert(offsetof(MsgIndexRecord, toHash) == 0);
static_assert(offsetof(MsgIndexRecord, fromHash) == 2);
static_assert(offsetof(MsgIndexRecord, subjectHash) == 4);
static_assert(offsetof(MsgIndexRecord, msgIdCrc) == 6);
static_assert(offsetof(MsgIndexRecord, msgIdSerial) == 10);
static_assert(offsetof(MsgIndexRecord, replyCrc) == 14);
static_assert(offsetof(MsgIndexRecord, replySerial) == 18);

inline constexpr size_t kMsgHeaderSize = sizeof(MsgHeader);
inline constexpr size_t kMsgIndexRecordSize = sizeof(MsgIndexRecord);

// What the programs work out from the records: counts and places, whether
// a text lies inside ".Text", bit tests and the import date. Every program
// uses these rather than doing the sums by hand.

// Whole header records in a ".Data" of `dataBytes` bytes (a partial record
// at the end does not count).
inline constexpr uint64_t MsgRecordCount(uint64_t dataBytes) { return dataBytes / kMsgHeaderSize; }
// Where header record `index` (from 0; message number index+1) starts in
// ".Data"; also the bytes `index` records take.
inline constexpr uint64_t MsgRecordOffset(uint64_t index) { return index * kMsgHeaderSize; }
// The bytes of an ".Index" holding `records` records.
inline constexpr uint64_t MsgIndexBytes(uint64_t records) { return records * kMsgIndexRecordSize; }

// The header's text lies wholly inside a ".Text" of `textBytes` bytes.
inline constexpr bool MsgTextInside(const MsgHeader& h, uint64_t textBytes) {
  return uint64_t{h.textOffset} + h.textLength <= textBytes;
}
// ... and holds something: a text that can be read.
inline constexpr bool MsgTextReadable(const MsgHeader& h, uint64_t textBytes) {
  return h.textLength != 0 && MsgTextInside(h, textBytes);
}

// Setting and clearing bits of the status and attribute words.
inline constexpr void MsgStatusSet(MsgHeader& h, uint16_t bits) { h.status = static_cast<uint16_t>(h.status | bits); }
inline constexpr void MsgStatusClear(MsgHeader& h, uint16_t bits) {
  h.status = static_cast<uint16_t>(h.status & ~bits);
}
inline constexpr void MsgAttributeSet(MsgHeader& h, uint16_t bits) {
  h.attribute = static_cast<uint16_t>(h.attribute | bits);
}
inline constexpr void MsgAttributeClear(MsgHeader& h, uint16_t bits) {
  h.attribute = static_cast<uint16_t>(h.attribute & ~bits);
}

// A message the addressee has received; with privateOnly, only a private one.
inline constexpr bool MsgReceived(const MsgHeader& h, bool privateOnly) {
  const uint16_t want = privateOnly ? (kMsgAttrReceived | kMsgAttrPrivate) : kMsgAttrReceived;
  return (h.attribute & want) == want;
}
// A message written here and waiting to be sent: not deleted, of the kind
// (kMsgStatusEchomail or kMsgStatusNetmail), local and not imported.
inline constexpr bool MsgLocalToSend(const MsgHeader& h, uint16_t kind) {
  return !(h.status & kMsgStatusDeleted) && (h.status & kind) && (h.attribute & kMsgAttrLocal) &&
         !(h.attribute & kMsgAttrImported);
}

// The import date: the year stored less 1989, the month 1 to 12, the day.
struct MsgDate {
  int year = 0, month = 0, day = 0;
};
inline constexpr MsgDate MsgImportDate(const MsgHeader& h) {
  return MsgDate{h.importYear + 1989, h.importMonth, h.importDay};
}
inline constexpr void MsgImportDateSet(MsgHeader& h, const MsgDate& d) {
  h.importYear = static_cast<uint8_t>(d.year - 1989);
  h.importMonth = static_cast<uint8_t>(d.month);
  h.importDay = static_cast<uint8_t>(d.day);
  h.importZero = 0;
}

// The name hash of the index: h = 0; per byte h ^= the byte upper-cased
// (ASCII a-z only, whatever the locale), then h is shifted right once and
// xor-ed with 0xA000 when the bit shifted out was 1. One shift per character. "" -> 0, "A" -> 0xA020, "abc" -> 0x2839.
// The text ends at its first NUL or at the end of the view.
uint16_t NameHash16(std::string_view text);

// CRC-32 of the index (reflected 0xEDB88320, started at 0, not inverted at
// the end); with exact false each byte is upper-cased (a-z only) first.
// Not the user index key, which starts at all ones. "" -> 0.
uint32_t TextCrc32(std::string_view text, bool exact = true);

// CRC-16/XMODEM (0x1021, MSB first, start 0) kept in a 32-bit accumulator
// whose bits above bit 15 are not cleared; its user takes the low 16 bits.
uint32_t Crc16Text(std::string_view text);

// Fills the index record from a header and the message text as stored: the
// plain text, or for a header with kMsgStatusCompressed the stored
// compressed form (its MSGID and REPLY header lines). The text is only read,
// never past the end of the view.
void MsgIndexBuild(const MsgHeader& header, MsgIndexRecord& record, std::string_view text);

}  // namespace msgbase
