// FidoNet packet records: the 58-byte packet header in the three variants
// the tosser writes, and the fixed part of a packed message. Both are
// little-endian and are encoded and decoded field by field, so a short or
// truncated input is an error, never a read past its end; the packed structs
// below document the layouts and pin them with static_asserts.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/LittleEndian.h"

inline constexpr size_t kPacketHeaderSize = 58;
// A packet is its header, its packed messages and two NUL bytes.
inline constexpr size_t kPacketEndSize = 2;
// The fixed part of a packed message: the 0x0002 marker and six words.
inline constexpr size_t kPackedMessageFixedSize = 14;
inline constexpr uint16_t kPackedMessageMarker = 0x0002;

// The header variants, by the ADDRCONTROL packet option of the node.
enum class PacketVariant : uint8_t {
  Type2,      // TYPE2, TYPE2QM: date and time of writing, domain at 38
  Type2Plus,  // TYPE2+, TYPE2+QM: capability word 0x0001 (and its swapped copy)
  Type22,     // anything else: points at 4 and 6, sub-version 2, two domains
};

#pragma pack(push, 1)
// Offsets common to all variants, then per variant (unnamed bytes are 0):
//
//   off  all            type 2             type 2+            type 2.2
//    0   origin node
//    2   dest node
//    4                  year (4 digits)    year               origin point
//    6                  month 0-11         month 0-11         dest point
//    8                  day                day                0
//   10                  hour               hour               0
//   12                  minute             minute             0
//   14                  second             second             0
//   16                  0 (baud)           0                  sub-version 2
//   18   version 2
//   20   origin net
//   22   dest net
//   24   product code (0), 25 product revision (0)
//   26   password, 8 bytes NUL-padded (not always NUL-terminated)
//   34   origin zone
//   36   dest zone
//   38                  dest domain (8)    0                  origin domain (8)
//   40                                     0x0100 (swapped capability word)
//   44                                     0x0001 (capability word)
//   46                  origin zone        origin zone        dest domain (8)
//   48                  dest zone          dest zone
//   50                  origin point       origin point
//   52                  dest point         dest point
//   54   4 bytes 0
struct PacketHeaderRecord {
  uint16_t origNode;
  uint16_t destNode;
  uint16_t word4;   // year, or origin point (2.2)
  uint16_t word6;   // month, or dest point (2.2)
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t word16;  // baud, or sub-version (2.2)
  uint16_t version;
  uint16_t origNet;
  uint16_t destNet;
  uint8_t productCode;
  uint8_t productRevision;
  char password[8];
  uint16_t origZone;
  uint16_t destZone;
  uint8_t area38[8];  // domain (type 2, 2.2), or aux net and capability words (2+)
  uint8_t area46[8];  // zones and points (type 2, 2+), or dest domain (2.2)
  uint8_t productData[4];
};

// The fixed part of a packed message (FTS-0001); the date (20 bytes written,
// read up to its NUL) and the NUL-terminated to, from, subject and text follow.
struct PackedMessageRecord {
  uint16_t marker;  // 0x0002
  uint16_t origNode;
  uint16_t destNode;
  uint16_t origNet;
  uint16_t destNet;
  uint16_t attribute;
  uint16_t cost;
};
#pragma pack(pop)

static_assert(sizeof(PacketHeaderRecord) == kPacketHeaderSize);
static_assert(offsetof(PacketHeaderRecord, destNode) == 2);
static_assert(offsetof(PacketHeaderRecord, word4) == 4);
static_assert(offsetof(PacketHeaderRecord, word16) == 16);
static_assert(offsetof(PacketHeaderRecord, version) == 18);
static_assert(offsetof(PacketHeaderRecord, origNet) == 20);
static_assert(offsetof(PacketHeaderRecord, destNet) == 22);
static_assert(offsetof(PacketHeaderRecord, productCode) == 24);
static_assert(offsetof(PacketHeaderRecord, password) == 26);
static_assert(offsetof(PacketHeaderRecord, origZone) == 34);
static_assert(offsetof(PacketHeaderRecord, destZone) == 36);
static_assert(offsetof(PacketHeaderRecord, area38) == 38);
static_assert(offsetof(PacketHeaderRecord, area46) == 46);
static_assert(offsetof(PacketHeaderRecord, productData) == 54);
static_assert(sizeof(PackedMessageRecord) == kPackedMessageFixedSize);
static_assert(offsetof(PackedMessageRecord, attribute) == 10);
static_assert(offsetof(PackedMessageRecord, cost) == 12);

// The address fields a header carries; domains at most 8 characters are
// written (cut at their first '.').
struct PacketAddress {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
  std::string domain;
};

// What the writers put into a header.
struct PacketHeaderFields {
  PacketVariant variant = PacketVariant::Type22;
  PacketAddress orig, dest;
  std::string password;  // at most 8 characters are written
  std::tm local{};       // time of writing (type 2 and 2+ only)
};

// The 58 header bytes of the fields. Example: type 2.2 from 1:2/3.4@fidonet
// to 1:2/5@fidonet starts 03 00 05 00 04 00 00 00 and has 02 00 at 16.
std::array<uint8_t, kPacketHeaderSize> PacketHeaderEncode(const PacketHeaderFields& fields);

// What an inbound header says, read as the toss reads it.
struct PacketHeaderInfo {
  bool type22 = false;     // sub-version word 2 at offset 16
  PacketAddress orig;      // type 2/2+: zone at 34 (else 46), point at 50, no domain
  PacketAddress dest;      // type 2/2+: point at 52
  std::string password;    // the 8 bytes at 26 up to the first NUL
};

// Decodes a header: nothing when fewer than 58 bytes are given or the
// version word at 18 is not 2. Domains are cut at their first '.'; an empty
// one is none.
std::optional<PacketHeaderInfo> PacketHeaderDecode(std::span<const uint8_t> bytes);

// Little-endian field access over a bounds-checked span.
inline uint16_t LoadU16(std::span<const uint8_t> b, size_t off) { return plat::GetLe16(b.subspan(off, 2).data()); }
inline void StoreU16(std::span<uint8_t> b, size_t off, uint16_t v) { plat::PutLe16(b.subspan(off, 2).data(), v); }
