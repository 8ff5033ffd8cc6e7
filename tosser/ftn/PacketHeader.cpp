// The packet header codec: the three variants the tosser writes and the
// fields it reads from an inbound header.
#include "tosser/PacketHeader.h"

#include <algorithm>
#include <cstring>

#include "tosser/base/Version.h"

namespace {

// A domain as a header carries it: cut at its first '.', at most 8 bytes,
// NUL-padded.
void StoreDomain(std::span<uint8_t> slot, std::string_view domain) {
  const size_t dot = domain.find('.');
  if (dot != std::string_view::npos) domain = domain.substr(0, dot);
  std::fill(slot.begin(), slot.end(), 0);
  std::copy_n(domain.begin(), std::min(domain.size(), slot.size()), slot.begin());
}

// Reads a domain slot back as the bytes before the first NUL or '.'; a full 8-byte slot with
// neither yields all 8 characters.
std::string LoadDomain(std::span<const uint8_t> slot) {
  std::string text;
  for (uint8_t b : slot) {
    if (b == 0 || b == '.') break;
    text += static_cast<char>(b);
  }
  return text;
}

}  // namespace

// Starts from a zeroed array and writes the fields every variant shares. Type22 then puts the
// points at 4 and 6 and both domains at 38..53. The other variants put the local time at 4..15 and
// zones and points at 46..53.
std::array<uint8_t, kPacketHeaderSize> PacketHeaderEncode(const PacketHeaderFields& f) {
  std::array<uint8_t, kPacketHeaderSize> out{};
  std::span<uint8_t> b(out);
  StoreU16(b, 0, f.orig.node);
  StoreU16(b, 2, f.dest.node);
  // Every variant writes 2 at offset 18, and decode refuses any header without it.
  StoreU16(b, 18, 2);
  StoreU16(b, 20, f.orig.net);
  StoreU16(b, 22, f.dest.net);
  b[24] = tosser::run::kPacketProductCode;
  b[25] = tosser::run::kPacketProductRevision;
  const std::string_view pw(f.password);
  // At most 8 password bytes go to 26..33; a shorter password leaves the zero padding of the
  // initialised array.
  std::copy_n(pw.begin(), std::min<size_t>(pw.size(), 8), b.begin() + 26);
  StoreU16(b, 34, f.orig.zone);
  StoreU16(b, 36, f.dest.zone);

  if (f.variant == PacketVariant::Type22) {
    StoreU16(b, 4, f.orig.point);
    StoreU16(b, 6, f.dest.point);
    StoreU16(b, 16, 2);
    StoreDomain(b.subspan(38, 8), f.orig.domain);
    StoreDomain(b.subspan(46, 8), f.dest.domain);
    return out;
  }
  StoreU16(b, 4, static_cast<uint16_t>(f.local.tm_year + 1900));
  // The month goes out as tm_mon stands, 0-based, so January is 0.
  StoreU16(b, 6, static_cast<uint16_t>(f.local.tm_mon));
  StoreU16(b, 8, static_cast<uint16_t>(f.local.tm_mday));
  StoreU16(b, 10, static_cast<uint16_t>(f.local.tm_hour));
  StoreU16(b, 12, static_cast<uint16_t>(f.local.tm_min));
  StoreU16(b, 14, static_cast<uint16_t>(f.local.tm_sec));
  if (f.variant == PacketVariant::Type2) {
    StoreDomain(b.subspan(38, 8), f.dest.domain);
  } else {
    // Reached for any variant other than Type2 and Type22: fixed words at 40 and 44 take the place
    // of a domain.
    StoreU16(b, 40, 0x0100);
    StoreU16(b, 44, 0x0001);
  }
  StoreU16(b, 46, f.orig.zone);
  StoreU16(b, 48, f.dest.zone);
  StoreU16(b, 50, f.orig.point);
  StoreU16(b, 52, f.dest.point);
  return out;
}

std::optional<PacketHeaderInfo> PacketHeaderDecode(std::span<const uint8_t> b) {
  if (b.size() < kPacketHeaderSize) return std::nullopt;
  if (LoadU16(b, 18) != 2) return std::nullopt;
  PacketHeaderInfo info;
  // A 2 in the word at 16 marks type 2.2; encode writes it only for Type22.
  info.type22 = LoadU16(b, 16) == 2;
  info.orig.net = LoadU16(b, 20);
  info.orig.node = LoadU16(b, 0);
  info.dest.net = LoadU16(b, 22);
  info.dest.node = LoadU16(b, 2);
  info.dest.zone = LoadU16(b, 36);
  if (info.type22) {
    info.orig.zone = LoadU16(b, 34);
    info.orig.point = LoadU16(b, 4);
    info.orig.domain = LoadDomain(b.subspan(38, 8));
    info.dest.point = LoadU16(b, 6);
    info.dest.domain = LoadDomain(b.subspan(46, 8));
  } else {
    // A zero zone at 34 falls back to offset 46, where the non-Type22 layouts also store the
    // origin zone.
    info.orig.zone = LoadU16(b, 34) != 0 ? LoadU16(b, 34) : LoadU16(b, 46);
    info.orig.point = LoadU16(b, 50);
    info.dest.point = LoadU16(b, 52);
  }
  // Takes the password up to its first NUL or 8 bytes, whichever comes first.
  for (size_t i = 0; i < 8 && b[26 + i] != 0; ++i) info.password += static_cast<char>(b[26 + i]);
  return info;
}
