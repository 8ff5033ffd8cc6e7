// The chat packet: what a chat client and the chat server send each other
// over TCP, in both directions. All integers are little-endian.
//
// A packet is a 16-byte header, then a block whose kind the header's type
// fixes (the 528-byte registration for type 1, the 26-byte message body for
// the message types and 104, nothing for any other type), then, for a
// message with a non-zero length, that many text bytes (no NUL on the wire).
#ifndef CHAT_CHATPACKET_H
#define CHAT_CHATPACKET_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The reflected CRC-32 of the IEEE 802.3 table, started at 0xFFFFFFFF and
 * not inverted at the end: the complement of the usual CRC-32 of the same
 * bytes. "abc" -> 0xCADBBE3D; no bytes -> 0xFFFFFFFF; a negative count
 * counts as none. It guards the blocks of chat packets and the header of
 * packed scripts. */
uint32_t Crc32Buffer(const void* data, int32_t count);

/* The same table over a NUL-terminated text, each character upper-cased,
 * the running value shifted by 4 bits (keeping 24 of them) instead of 8. */
uint32_t Crc32UpperShift4(const char* text);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chat {

// Packet types.
inline constexpr uint32_t kTypeRegister = 1;
inline constexpr uint32_t kTypeAreaMsg = 100;
inline constexpr uint32_t kTypeAreaMsg2 = 101;
inline constexpr uint32_t kTypeNodeMsg = 102;
inline constexpr uint32_t kTypeLeaveArea = 104;
inline constexpr uint32_t kTypeNodeMsg2 = 105;
inline constexpr uint32_t kTypeJoinArea = 500;
inline constexpr uint32_t kTypeAppFirst = 1000;  // 1000 and above: application messages

// Types that carry a body and, with a non-zero length, a text.
constexpr bool IsMessageType(uint32_t type) {
  return type == kTypeAreaMsg || type == kTypeAreaMsg2 || type == kTypeNodeMsg || type == kTypeNodeMsg2 ||
         type == kTypeJoinArea || type >= kTypeAppFirst;
}
// Types after whose header a 26-byte body follows.
constexpr bool HasBody(uint32_t type) { return IsMessageType(type) || type == kTypeLeaveArea; }

#pragma pack(push, 1)
// Offsets: 0 type, 4 time (seconds since 1970, the sender's clock),
// 8 reserved (0), 12 check (Crc32Buffer of the block after the header).
struct ChatPacketHeader {
  uint32_t type;
  uint32_t time;
  uint32_t reserved;
  uint32_t check;
};
// Offsets: 0 name (NUL-terminated, 512 bytes), 512 node, 516 reserved (12, zero).
struct ChatRegistration {
  char name[512];
  uint32_t node;
  uint8_t reserved[12];
};
// Offsets: 0 from (sender's node), 2 reserved (12), 14 to (target node,
// -1 nobody), 18 length (text bytes after the body), 22 textcheck
// (Crc32Buffer of the text; filled by the server, not tested on receipt).
struct ChatMessageBody {
  uint16_t from;
  uint8_t reserved[12];
  int32_t to;
  uint32_t length;
  uint32_t textcheck;
};
#pragma pack(pop)

static_assert(sizeof(ChatPacketHeader) == 16);
static_assert(offsetof(ChatPacketHeader, time) == 4);
static_assert(offsetof(ChatPacketHeader, check) == 12);
static_assert(sizeof(ChatRegistration) == 528);
static_assert(offsetof(ChatRegistration, node) == 512);
static_assert(offsetof(ChatRegistration, reserved) == 516);
static_assert(sizeof(ChatMessageBody) == 26);
static_assert(offsetof(ChatMessageBody, to) == 14);
static_assert(offsetof(ChatMessageBody, length) == 18);
static_assert(offsetof(ChatMessageBody, textcheck) == 22);

inline constexpr size_t kHeaderSize = sizeof(ChatPacketHeader);
inline constexpr size_t kRegistrationSize = sizeof(ChatRegistration);
inline constexpr size_t kBodySize = sizeof(ChatMessageBody);

// The longest text a packet may carry; a longer length ends the connection.
// Texts of several kilobytes must pass.
inline constexpr uint32_t kMaxTextLength = 64 * 1024;

// Field-by-field little-endian codecs of the three records.
ChatPacketHeader DecodeHeader(std::span<const uint8_t, kHeaderSize> bytes);
ChatMessageBody DecodeBody(std::span<const uint8_t, kBodySize> bytes);
ChatRegistration DecodeRegistration(std::span<const uint8_t, kRegistrationSize> bytes);
void EncodeHeader(const ChatPacketHeader& h, uint8_t* out);
void EncodeBody(const ChatMessageBody& b, uint8_t* out);
void EncodeRegistration(const ChatRegistration& r, uint8_t* out);

// The text as the server forwards it: up to its first NUL.
inline std::string_view CutAtNul(std::string_view text) { return text.substr(0, text.find('\0')); }

// A whole message packet as the server sends it: type, time, check of the
// body; the body's length and textcheck are those of the text cut at its
// first NUL, which follows the body.
std::vector<uint8_t> BuildMessagePacket(uint32_t type, uint32_t time, uint16_t from, int32_t to,
                                        std::string_view text);
// Appends the same bytes to `out` (the server's send path batches packets).
void AppendMessagePacket(std::vector<uint8_t>& out, uint32_t type, uint32_t time, uint16_t from, int32_t to,
                         std::string_view text);
// A registration packet (type 1) for the name and node; the name is cut to
// 511 bytes.
std::vector<uint8_t> BuildRegistrationPacket(std::string_view name, uint32_t node, uint32_t time = 0);

// One packet as the parser hands it on.
struct ChatPacket {
  ChatPacketHeader header{};
  ChatRegistration registration{};  // type 1
  ChatMessageBody body{};           // message types and 104
  std::string text;                 // message types: the text as received (length bytes)
};

// Splits a byte stream into packets. Bytes may arrive in any pieces; the
// parser keeps a partial packet between calls. A block whose check does not
// match, or a length above the cap, is an error: the framing after it cannot
// be trusted, so the parser stops and the connection is to be closed.
class ChatPacketParser {
 public:
  enum class Error { None, BadCheck, TooLong };

  explicit ChatPacketParser(uint32_t maxText = kMaxTextLength) : maxText_(maxText) {}

  // Takes bytes; returns how many it consumed (all of them unless it stopped
  // on an error or a packet is ready and not yet taken).
  size_t Feed(std::span<const uint8_t> bytes);
  // The next complete packet, if one is ready.
  std::optional<ChatPacket> Take();
  Error error() const { return error_; }
  // True while a packet has begun and is not complete.
  bool InPacket() const { return error_ == Error::None && !ready_ && (have_ > 0 || stage_ != Stage::Header); }

 private:
  enum class Stage { Header, Registration, Body, Text };
  void Complete();
  uint32_t maxText_;
  Stage stage_ = Stage::Header;
  std::vector<uint8_t> buf_;
  size_t need_ = kHeaderSize;
  size_t have_ = 0;
  ChatPacket cur_;
  bool ready_ = false;
  Error error_ = Error::None;
};

}  // namespace chat
#endif

#endif
