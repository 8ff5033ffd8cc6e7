/*
 * Reads a packed script back for the tests. UnpackErx checks the six-word header and the body
 * length, checks the body's checksum, deciphers with FormatEcb, checks the pad bytes and the
 * deflated checksum, then inflates with InflateRaw and checks the source length and checksum.
 * FormatEcb also serves PackingKeyOf and the tests' own block building.
 */
#include "ErxUnpacker.h"

#include <zlib.h>

#include <cryptopp/blowfish.h>

#include <cstring>
#include <utility>

namespace erxtest {

namespace {

// Reverses the bytes inside each 4-byte word, turning the format's little-endian halves into
// Crypto++'s big-endian ones and back; a trailing partial word is left as it is.
void SwapWords(Bytes& b) {
  for (size_t i = 0; i + 4 <= b.size(); i += 4) {
    std::swap(b[i], b[i + 3]);
    std::swap(b[i + 1], b[i + 2]);
  }
}

uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Raw deflate (window bits -15, no zlib header); it fails unless the stream ends and every input
// byte is used.
bool InflateRaw(const Bytes& in, size_t expected, Bytes& out, std::string& error) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK) {
    error = "inflateInit2 failed";
    return false;
  }
  out.assign(expected + 1, 0);  // one spare byte shows a stream longer than the header says
  zs.next_in = const_cast<Bytes::value_type*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  const size_t produced = out.size() - zs.avail_out;
  const uInt leftOver = zs.avail_in;
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    error = "inflate did not reach the end of the stream (" + std::to_string(rc) + ")";
    return false;
  }
  if (leftOver != 0) {
    error = "bytes follow the end of the deflate stream";
    return false;
  }
  out.resize(produced);
  return true;
}

}  // namespace

uint32_t ErxCrc(const uint8_t* data, size_t length) {
  // zlib's crc32 from 0 inverts at both ends, so complementing its result gives the format's
  // checksum; for no bytes crc32 returns 0, and this returns 0xFFFFFFFF.
  return ~static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(length)));
}

Bytes FormatEcb(std::string_view key, const Bytes& data, bool encrypt) {
  Bytes work = data;
  // Only whole 8-byte blocks are kept: a 13-byte input becomes 8 bytes.
  work.resize(data.size() & ~size_t{7});
  SwapWords(work);
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  if (encrypt) {
    CryptoPP::BlowfishEncryption cipher(k, key.size());
    for (size_t i = 0; i < work.size(); i += 8) cipher.ProcessBlock(&work[i]);
  } else {
    CryptoPP::BlowfishDecryption cipher(k, key.size());
    for (size_t i = 0; i < work.size(); i += 8) cipher.ProcessBlock(&work[i]);
  }
  SwapWords(work);
  return work;
}

std::string PackingKeyOf(std::string_view keyText, const Bytes& block) {
  const Bytes plain = FormatEcb(keyText, block, false);
  const auto* text = reinterpret_cast<const char*>(plain.data());
  // strnlen stops at the first NUL, or at the block's end when there is none.
  return std::string(text, strnlen(text, plain.size()));
}

Unpacked UnpackErx(const Bytes& file, std::string_view packingKey) {
  Unpacked u;
  if (file.size() < 24) {
    u.error = "shorter than the 24-byte header";
    return u;
  }
  for (size_t i = 0; i < 6; ++i) u.header[i] = Le32(&file[4 * i]);
  const auto [mark, sourceCrc, bodyCrc, deflatedCrc, sourceLength, deflatedLength] = u.header;
  if (mark != 1) {
    u.error = "the first word is not 1";
    return u;
  }
  const Bytes body(file.begin() + 24, file.end());
  // The body holds the deflated bytes rounded up to whole blocks: 13 deflated bytes need a 16-byte
  // body, since (13 + 7) & ~7 is 16.
  if (body.size() != ((static_cast<size_t>(deflatedLength) + 7) & ~size_t{7})) {
    u.error = "the body is " + std::to_string(body.size()) + " bytes for " + std::to_string(deflatedLength) +
              " deflated bytes";
    return u;
  }
  // The body checksum is taken before deciphering, so a damaged file is told apart from a wrong
  // key, which shows only at the deflated checksum.
  if (ErxCrc(body.data(), body.size()) != bodyCrc) {
    u.error = "the body's checksum does not match";
    return u;
  }
  Bytes deflated = FormatEcb(packingKey, body, false);
  for (size_t i = deflatedLength; i < deflated.size(); ++i) {
    if (deflated[i] != 0) {
      u.error = "a pad byte is not zero";
      return u;
    }
  }
  deflated.resize(deflatedLength);
  if (ErxCrc(deflated.data(), deflated.size()) != deflatedCrc) {
    u.error = "the deflated bytes' checksum does not match (wrong key?)";
    return u;
  }
  if (!InflateRaw(deflated, sourceLength, u.source, u.error)) return u;
  if (u.source.size() != sourceLength) {
    u.error = "inflated to " + std::to_string(u.source.size()) + " bytes, the header says " +
              std::to_string(sourceLength);
    return u;
  }
  if (ErxCrc(u.source.data(), u.source.size()) != sourceCrc) {
    u.error = "the source checksum does not match";
    return u;
  }
  u.ok = true;
  return u;
}

}  // namespace erxtest
