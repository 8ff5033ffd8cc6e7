// A compressed message text wrapped as a level-0 "-lh1-" archive member, so
// that an outside LHA decoder can read the code the message base stores.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace vmsgtest {

// `stored`: the stored form (header lines, code, final 0) as the header's
// length gives it; `plain`: the text it holds (without its NUL).
inline std::string Lh1Member(std::string_view stored, std::string_view plain, const std::string& name) {
  size_t code = 0;
  for (int crs = 0; crs < 3 && code < stored.size(); ++code)
    if (stored[code] == '\r') ++crs;
  const std::string_view body = stored.substr(code, stored.size() - 1 - code);  // without the final 0
  uint16_t crc = 0;  // CRC-16 (0xA001, reflected) of the original
  for (unsigned char b : plain) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = static_cast<uint16_t>(crc & 1 ? (crc >> 1) ^ 0xA001 : crc >> 1);
  }
  std::string hdr = "-lh1-";
  auto le32 = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) hdr.push_back(static_cast<char>(v >> (8 * k)));
  };
  le32(static_cast<uint32_t>(body.size()));
  le32(static_cast<uint32_t>(plain.size()));
  le32(0x5A210000);  // a DOS date and time
  hdr.push_back(0x20);
  hdr.push_back(0);
  hdr.push_back(static_cast<char>(name.size()));
  hdr += name;
  hdr.push_back(static_cast<char>(crc & 0xFF));
  hdr.push_back(static_cast<char>(crc >> 8));
  uint8_t sum = 0;
  for (unsigned char b : hdr) sum = static_cast<uint8_t>(sum + b);
  std::string member;
  member.push_back(static_cast<char>(hdr.size()));
  member.push_back(static_cast<char>(sum));
  member += hdr;
  member += body;
  return member;
}

}  // namespace vmsgtest
