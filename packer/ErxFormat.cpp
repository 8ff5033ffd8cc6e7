/*
 * Writes the .erx header as bytes whose order does not depend on the host's byte order.
 */
#include "ErxFormat.h"

namespace trasko {

void EncodeErxHeader(const ErxHeader& header, std::span<uint8_t, kErxHeaderSize> out) {
  const uint32_t words[] = {header.mark,         header.sourceCrc,    header.bodyCrc,
                            header.deflatedCrc,  header.sourceLength, header.deflatedLength};
  uint8_t* p = out.data();
  // Lowest byte first: a length of 0x00000102 is stored as 02 01 00 00.
  for (const uint32_t w : words) {
    *p++ = static_cast<uint8_t>(w);
    *p++ = static_cast<uint8_t>(w >> 8);
    *p++ = static_cast<uint8_t>(w >> 16);
    *p++ = static_cast<uint8_t>(w >> 24);
  }
}

}  // namespace trasko
