/*
 * Builds and parses chat packets, plus two C-callable CRC helpers. A packet is a header whose
 * check field holds the CRC of the block after it, followed by either a registration block or a
 * message body, and the body may be followed by text. The encoders and decoders move each field as
 * little-endian at a fixed offset. The Build functions encode the block first, so the header can
 * carry its CRC. ChatPacketParser takes bytes in chunks of any size through Feed, holds one
 * finished packet until Take hands it out, and stops consuming at the first bad check or over-long
 * text.
 */
#include "chat/ChatPacket.h"

#include <algorithm>
#include <cstring>

#include "platform/Crc.h"
#include "platform/LittleEndian.h"
#include "platform/TextCase.h"

// For a null pointer or a count of zero or less, the seed comes back unchanged, so an empty
// message text checks as 0xFFFFFFFF.
extern "C" uint32_t Crc32Buffer(const void* data, int32_t count) {
  if (count <= 0 || !data) return 0xFFFFFFFFu;
  return plat::Crc32Update(0xFFFFFFFFu, data, static_cast<size_t>(count));
}

// Each character is upper-cased before it is mixed in, so texts that differ only in ASCII case
// give the same value. Null or empty text returns the starting value 0xFFFFFFFF.
extern "C" uint32_t Crc32UpperShift4(const char* text) {
  uint32_t crc = 0xFFFFFFFFu;
  if (!text) return crc;
  for (const char* p = text; *p; ++p) {
    const uint8_t b = static_cast<uint8_t>(plat::AsciiUpper(*p));
    // table[(crc ^ b) & 0xFF] is the one-byte step from a value whose upper
    // 24 bits are clear; combine it with the 4-bit shift kept to 24 bits.
    const uint32_t entry = plat::Crc32Byte((crc ^ b) & 0xFFu, 0);
    crc = entry ^ ((crc >> 4) & 0x00FFFFFFu);
  }
  return crc;
}

namespace chat {

ChatPacketHeader DecodeHeader(std::span<const uint8_t, kHeaderSize> b) {
  return {plat::GetLe32(&b[0]), plat::GetLe32(&b[4]), plat::GetLe32(&b[8]), plat::GetLe32(&b[12])};
}

// Each field is read from its own offset in the block: from at 0, the reserved bytes from 2, then
// to at 14, length at 18 and textcheck at 22.
ChatMessageBody DecodeBody(std::span<const uint8_t, kBodySize> b) {
  ChatMessageBody body{};
  body.from = plat::GetLe16(&b[0]);
  std::memcpy(body.reserved, &b[2], sizeof body.reserved);
  body.to = static_cast<int32_t>(plat::GetLe32(&b[14]));
  body.length = plat::GetLe32(&b[18]);
  body.textcheck = plat::GetLe32(&b[22]);
  return body;
}

ChatRegistration DecodeRegistration(std::span<const uint8_t, kRegistrationSize> b) {
  ChatRegistration r{};
  std::memcpy(r.name, &b[0], sizeof r.name);
  // The field is copied byte for byte from the wire, so forcing the last byte to NUL keeps a name
  // that fills the whole slot terminated.
  r.name[sizeof r.name - 1] = '\0';  // a name of 511 characters at most
  r.node = plat::GetLe32(&b[512]);
  std::memcpy(r.reserved, &b[516], sizeof r.reserved);
  return r;
}

void EncodeHeader(const ChatPacketHeader& h, uint8_t* out) {
  plat::PutLe32(out, h.type);
  plat::PutLe32(out + 4, h.time);
  plat::PutLe32(out + 8, h.reserved);
  plat::PutLe32(out + 12, h.check);
}

void EncodeBody(const ChatMessageBody& b, uint8_t* out) {
  plat::PutLe16(out, b.from);
  std::memcpy(out + 2, b.reserved, sizeof b.reserved);
  plat::PutLe32(out + 14, static_cast<uint32_t>(b.to));
  plat::PutLe32(out + 18, b.length);
  plat::PutLe32(out + 22, b.textcheck);
}

void EncodeRegistration(const ChatRegistration& r, uint8_t* out) {
  std::memcpy(out, r.name, sizeof r.name);
  plat::PutLe32(out + 512, r.node);
  std::memcpy(out + 516, r.reserved, sizeof r.reserved);
}

// Appends one packet after whatever out already holds, so several packets can share one buffer.
// The body goes first because the header's check is the CRC of the encoded body bytes. For
// example, a text of "hi" grows out by kHeaderSize + kBodySize + 2.
void AppendMessagePacket(std::vector<uint8_t>& out, uint32_t type, uint32_t time, uint16_t from, int32_t to,
                         std::string_view text) {
  text = CutAtNul(text);
  ChatMessageBody body{};
  body.from = from;
  body.to = to;
  body.length = static_cast<uint32_t>(text.size());
  body.textcheck = Crc32Buffer(text.data(), static_cast<int32_t>(text.size()));
  // The packet starts at the old end of out; p is taken only after the resize, because a resize
  // may move the buffer.
  const size_t at = out.size();
  out.resize(at + kHeaderSize + kBodySize + text.size());
  uint8_t* p = out.data() + at;
  EncodeBody(body, p + kHeaderSize);
  EncodeHeader({type, time, 0, Crc32Buffer(p + kHeaderSize, kBodySize)}, p);
  if (!text.empty()) std::memcpy(p + kHeaderSize + kBodySize, text.data(), text.size());
}

std::vector<uint8_t> BuildMessagePacket(uint32_t type, uint32_t time, uint16_t from, int32_t to,
                                        std::string_view text) {
  std::vector<uint8_t> out;
  AppendMessagePacket(out, type, time, from, to, text);
  return out;
}

std::vector<uint8_t> BuildRegistrationPacket(std::string_view name, uint32_t node, uint32_t time) {
  ChatRegistration r{};
  // The value-initialised record is zero-filled, and at most one byte short of the slot is copied,
  // so the name stays NUL-terminated and longer names are cut.
  std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name - 1));
  r.node = node;
  std::vector<uint8_t> out(kHeaderSize + kRegistrationSize);
  EncodeRegistration(r, out.data() + kHeaderSize);
  EncodeHeader({kTypeRegister, time, 0, Crc32Buffer(out.data() + kHeaderSize, kRegistrationSize)}, out.data());
  return out;
}

// Copies bytes into buf_ until need_ of them are in hand, then acts on the current stage. A chunk
// that ends mid-block leaves the count in have_, and the next call continues from there. It
// returns how many bytes it consumed. It stops early once a packet is ready, so the caller must
// call Take and feed the rest again. After an error it consumes nothing more.
size_t ChatPacketParser::Feed(std::span<const uint8_t> bytes) {
  size_t used = 0;
  while (used < bytes.size() && !ready_ && error_ == Error::None) {
    // buf_ only grows here, to the size of the largest block needed so far.
    if (buf_.size() < need_) buf_.resize(need_);
    const size_t take = std::min(need_ - have_, bytes.size() - used);
    std::memcpy(buf_.data() + have_, bytes.data() + used, take);
    have_ += take;
    used += take;
    if (have_ < need_) break;
    // The block is complete, so counting restarts for the next block, whatever the stage decides.
    have_ = 0;
    switch (stage_) {
      case Stage::Header:
        cur_ = ChatPacket{};
        cur_.header = DecodeHeader(std::span<const uint8_t, kHeaderSize>(buf_.data(), kHeaderSize));
        if (cur_.header.type == kTypeRegister) {
          stage_ = Stage::Registration;
          need_ = kRegistrationSize;
        } else if (HasBody(cur_.header.type)) {
          stage_ = Stage::Body;
          need_ = kBodySize;
        } else {
          Complete();  // nothing follows the header of any other type
        }
        break;
      case Stage::Registration:
        // The check is compared before anything is decoded, so a corrupt registration never
        // reaches cur_.
        if (Crc32Buffer(buf_.data(), kRegistrationSize) != cur_.header.check) {
          error_ = Error::BadCheck;
          break;
        }
        cur_.registration =
            DecodeRegistration(std::span<const uint8_t, kRegistrationSize>(buf_.data(), kRegistrationSize));
        Complete();
        break;
      case Stage::Body:
        if (Crc32Buffer(buf_.data(), kBodySize) != cur_.header.check) {
          error_ = Error::BadCheck;
          break;
        }
        cur_.body = DecodeBody(std::span<const uint8_t, kBodySize>(buf_.data(), kBodySize));
        // Leaving an area carries no text whatever its length says.
        if (cur_.header.type == kTypeLeaveArea || cur_.body.length == 0) {
          Complete();
        } else if (cur_.body.length > maxText_) {
          error_ = Error::TooLong;
        } else {
          stage_ = Stage::Text;
          need_ = cur_.body.length;
        }
        break;
      case Stage::Text:
        cur_.text.assign(reinterpret_cast<const char*>(buf_.data()), need_);
        Complete();
        break;
    }
  }
  return used;
}

// Ends the packet and rearms for the next header. Because ready_ is set, Feed stops until Take
// clears it.
void ChatPacketParser::Complete() {
  ready_ = true;
  stage_ = Stage::Header;
  need_ = kHeaderSize;
  have_ = 0;
}

std::optional<ChatPacket> ChatPacketParser::Take() {
  if (!ready_) return std::nullopt;
  ready_ = false;
  // A long text can leave buf_ large, so once its capacity passes four registration blocks it is
  // released. The next Feed grows it again only as far as needed.
  if (buf_.capacity() > 4 * kRegistrationSize) std::vector<uint8_t>().swap(buf_);
  return std::move(cur_);
}

}  // namespace chat
