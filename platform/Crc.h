// The project's one CRC-32 table and one CRC-16 table. Every CRC of the
// system is built on these: the user-index key (Crc32Upper), message index
// CRCs (TextCrc32), the chat and script headers (Crc32Buffer), the
// communications library's Crc32Blk/Crc16Blk and the transfer protocols.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plat {

// Reflected IEEE 802.3 polynomial (0xEDB88320): carry-less multiply folding
// where the processor has it, else table-driven slicing by 16.
// No initial value or final inversion is applied here: callers start with
// 0xFFFFFFFF (or 0) and invert at the end where their format says so.
// zlib's crc32(0, p, n) == ~Crc32Update(0xFFFFFFFF, p, n).
uint32_t Crc32Update(uint32_t crc, const void* data, size_t len);

// The same over the bytes with 'a'..'z' upper-cased (other bytes unchanged).
uint32_t Crc32UpdateUpper(uint32_t crc, const void* data, size_t len);

inline uint32_t Crc32Update(uint32_t crc, std::string_view s) { return Crc32Update(crc, s.data(), s.size()); }

// CRC-16/XMODEM: polynomial 0x1021, MSB first, no reflection, no final
// inversion; callers choose the start value (0 for XModem/ZModem).
// "123456789" from 0 gives 0x31C3.
uint16_t Crc16Update(uint16_t crc, const void* data, size_t len);

// One step of each, for byte-at-a-time protocol code.
uint32_t Crc32Byte(uint32_t crc, uint8_t b);
uint16_t Crc16Byte(uint16_t crc, uint8_t b);

}  // namespace plat
