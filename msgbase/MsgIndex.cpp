// The index record of a message and the hashes behind it. The BBS finds
// messages to a user by the name hashes and threads replies by comparing a
// REPLY's CRC and serial with a MSGID's, so these values must come out exactly
// as the BBS computes them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/FtnText.h"
#include "platform/Crc.h"
#include "platform/TextCase.h"
#include "msgbase/MsgHeader.h"

namespace msgbase {

namespace {

using plat::SlotText;
using plat::UpToNul;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The serial as the BBS reads it: a hexadecimal number converted into a
// signed 32-bit value, saturating, so "A1B2C3D4" is stored as 0x7FFFFFFF and
// "12345678" as 0x12345678. Leading white space, a sign and a "0x" are
// accepted; no digits give 0.
uint32_t SerialParse(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && HexValue(s[i + 2]) >= 0) i += 2;
  int64_t value = 0;
  bool overflow = false;
  for (; i < s.size() && HexValue(s[i]) >= 0; ++i) {
    value = value * 16 + HexValue(s[i]);
    if (value > int64_t{0x80000000}) overflow = true, value = int64_t{0x80000000};
  }
  int32_t result;
  if (negative)
    result = overflow || value >= int64_t{0x80000000} ? INT32_MIN : static_cast<int32_t>(-value);
  else
    result = overflow || value >= int64_t{0x80000000} ? INT32_MAX : static_cast<int32_t>(value);
  return static_cast<uint32_t>(result);
}

// One MSGID or REPLY value starting at `pos`: the address (leading blanks
// belong to it) up to the blank behind it, then the serial. A value without
// a blank before the end of its line has no serial.
void KludgeValue(std::string_view text, size_t pos, uint32_t& crc, uint32_t& serial) {
  size_t end = pos;
  while (end < text.size() && text[end] == ' ') ++end;
  while (end < text.size() && text[end] != ' ' && text[end] != '\r' && text[end] != '\0') ++end;
  crc = TextCrc32(text.substr(pos, end - pos), true);
  serial = end < text.size() && text[end] == ' ' ? SerialParse(UpToNul(text.substr(end + 1))) : 0;
}

// The start of a kludge `pattern` ("\r\001...") when it lies wholly within
// the first `limit` bytes. The kludge mark is looked for first: it is far
// rarer in a text than CR.
size_t FindWithin(std::string_view text, size_t limit, std::string_view pattern) {
  text = text.substr(0, std::min(limit, text.size()));
  const char* base = text.data();
  for (size_t from = 1; from < text.size();) {
    const auto* mark = static_cast<const char*>(std::memchr(base + from, '\001', text.size() - from));
    if (!mark) break;
    const size_t at = static_cast<size_t>(mark - base) - 1;
    if (base[at] == '\r' && text.size() - at >= pattern.size() && text.compare(at, pattern.size(), pattern) == 0)
      return at;
    from = at + 2;
  }
  return std::string_view::npos;
}

}  // namespace

uint16_t NameHash16(std::string_view text) {
  uint16_t h = 0;
  for (char ch : UpToNul(text)) {
    h ^= static_cast<uint8_t>(plat::AsciiUpper(ch));
    const bool out = h & 1;
    h = static_cast<uint16_t>(h >> 1);
    if (out) h ^= 0xA000;
  }
  return h;
}

uint32_t TextCrc32(std::string_view text, bool exact) {
  text = UpToNul(text);
  return exact ? plat::Crc32Update(0, text.data(), text.size()) : plat::Crc32UpdateUpper(0, text.data(), text.size());
}

uint32_t Crc16Text(std::string_view text) {
  uint32_t crc = 0;
  for (char c : UpToNul(text)) {
    // The table step on the low 16 bits is the XModem CRC; the bits shifted
    // out above bit 15 are kept, as the packet writer's callers expect.
    const uint16_t low = plat::Crc16Byte(static_cast<uint16_t>(crc), static_cast<uint8_t>(c));
    crc = ((crc << 8) & 0xFFFF0000u) | low;
  }
  return crc;
}

void MsgIndexBuild(const MsgHeader& header, MsgIndexRecord& record, std::string_view text) {
  record.toHash = NameHash16(SlotText(header.to));
  record.fromHash = NameHash16(SlotText(header.from));
  record.subjectHash = NameHash16(SlotText(header.subject));
  uint32_t msgIdCrc = 0, msgIdSerial = 0, replyCrc = 0, replySerial = 0;

  if (header.status & kMsgStatusCompressed) {
    // Stored form: length line, MSGID line, REPLY line, each ended by CR.
    size_t cr = text.find('\r');
    if (cr != std::string_view::npos) {
      size_t msgId = cr + 1;
      if (msgId < text.size() && text[msgId] != '\r') KludgeValue(text, msgId, msgIdCrc, msgIdSerial);
      size_t msgIdEnd = text.find('\r', msgId);
      if (msgIdEnd != std::string_view::npos) {
        size_t reply = msgIdEnd + 1;
        if (reply < text.size() && text[reply] != '\r') KludgeValue(text, reply, replyCrc, replySerial);
      }
    }
  } else {
    // Only the head of the text is searched: the kludges stand at its start.
    const uint32_t length = header.textLength;
    const size_t limit = length == 0 ? 1024 : std::min<size_t>(length - 1, 1024);
    static constexpr std::string_view kMsgIdAtStart("\001MSGID: ", 8);
    static constexpr std::string_view kMsgId("\r\001MSGID: ", 9);
    static constexpr std::string_view kReply("\r\001REPLY: ", 9);
    if (text.starts_with(kMsgIdAtStart)) {
      KludgeValue(text, kMsgIdAtStart.size(), msgIdCrc, msgIdSerial);
    } else if (size_t at = FindWithin(text, limit, kMsgId); at != std::string_view::npos) {
      KludgeValue(text, at + kMsgId.size(), msgIdCrc, msgIdSerial);
    }
    if (size_t at = FindWithin(text, limit, kReply); at != std::string_view::npos)
      KludgeValue(text, at + kReply.size(), replyCrc, replySerial);
  }
  record.msgIdCrc = msgIdCrc;
  record.msgIdSerial = msgIdSerial;
  record.replyCrc = replyCrc;
  record.replySerial = replySerial;
}

}  // namespace msgbase
