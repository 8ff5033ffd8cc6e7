#include "tosser/groupmail/GroupPacket.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/TextCase.h"
#include "tosser/base/Log.h"

namespace tosser::groupmail {
using namespace tosser::ftn;
using namespace tosser::run;
using msgbase::MsgHeader;

namespace {

// The fixed part of a packed message: the marker, six words, the date.
constexpr size_t kFixedPart = 14;
constexpr size_t kDateWidth = 20;
constexpr size_t kNameWidth = 35;
constexpr size_t kSubjectWidth = 63;
constexpr size_t kMaxKludgeDomain = 38;
constexpr char kMarker = 2;
constexpr unsigned char kSoftCr = 0x8D;

uint16_t Word(const char* p) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}

// A NUL-terminated field at *pos, bounded by `end`; *pos moves past its NUL
// (or to `end`).
std::string_view Field(const char* buf, size_t end, size_t* pos) {
  const char* start = buf + *pos;
  const size_t len = strnlen(start, end - *pos);
  *pos = std::min(end, *pos + len + 1);
  return {start, len};
}

void SlotCopy(char* slot, std::string_view value, size_t width) {
  const size_t n = std::min(value.size(), width);
  std::memcpy(slot, value.data(), n);
  slot[n] = '\0';
}

// Removes [from, to) of the text in place; `len` follows.
void Erase(char* text, size_t& len, size_t from, size_t to) {
  std::memmove(text + from, text + to, len - to);
  len -= to - from;
  text[len] = '\0';
}

size_t Find(const char* text, size_t len, std::string_view what, size_t from = 0) {
  const std::string_view t(text, len);
  return t.find(what, from);
}

bool StartsAt(const char* text, size_t len, size_t pos, std::string_view what) {
  return pos + what.size() <= len && std::memcmp(text + pos, what.data(), what.size()) == 0;
}

// A MSGID or MSGTO kludge at the start of the text or of a line: the
// address behind it, parsed and completed; false when none is there.
bool KludgeAddress(const char* text, size_t len, std::string_view kludge, const NodeEntry* own, NodeEntry& out) {
  for (size_t at = 0; at < len;) {
    if (StartsAt(text, len, at, kludge)) {
      const char* cursor = text + at + kludge.size();
      while (*cursor == ' ') ++cursor;
      return FtnAddressParse(&cursor, &out, own) == 0;
    }
    const size_t cr = Find(text, len, "\r", at);
    if (cr == std::string_view::npos) break;
    at = cr + 1;
  }
  return false;
}

std::string KludgeDomain(const std::string& domain) {
  return domain.substr(0, std::min(domain.find('.'), kMaxKludgeDomain));
}

// Decimal digits at p (bounded by the text's NUL); -1 when none.
long Number(const char* p) {
  long value = -1;
  for (; *p >= '0' && *p <= '9'; ++p) value = std::min<long>((value < 0 ? 0 : value) * 10 + (*p - '0'), 1L << 20);
  return value;
}

void KludgesApply(const char* text, size_t len, MsgHeader& header, GroupMessage& msg, const NodeEntry* own) {
  const std::string_view t(text, len);
  if (const size_t at = t.find("\001FMPT "); at != std::string_view::npos) {
    const long point = Number(text + at + 6);
    if (point >= 0) header.origPoint = static_cast<uint16_t>(point);
  }
  if (const size_t at = t.find("\001INTL "); at != std::string_view::npos) {
    // "\001INTL 2:5047/13 1:2/3": the origin is the second address.
    const size_t lineEnd = std::min(t.find('\r', at), len);
    std::string_view line = t.substr(at + 6, lineEnd - at - 6);
    auto word = [&line]() {
      const size_t begin = std::min(line.find_first_not_of(' '), line.size());
      line.remove_prefix(begin);
      const size_t end = std::min(line.find(' '), line.size());
      const std::string_view w = line.substr(0, end);
      line.remove_prefix(end);
      return std::string(w);
    };
    word();
    const std::string second = word();
    const long zone = second.find(':') != std::string::npos ? Number(second.c_str()) : -1;
    if (zone > 0) header.origZone = static_cast<uint16_t>(zone);
  }
  NodeEntry a;
  if (KludgeAddress(text, len, "\001MSGID: ", own, a)) {
    header.origZone = a.zone;
    header.origNet = a.net;
    header.origNode = a.node;
    header.origPoint = a.point;
    msg.origDomain = KludgeDomain(a.domain);
  }
  NodeEntry b;
  if (KludgeAddress(text, len, "\001MSGTO: ", own, b)) {
    header.destZone = b.zone;
    header.destNet = b.net;
    header.destNode = b.node;
    header.destPoint = b.point;
    msg.destDomain = KludgeDomain(b.domain);
  }
}

// The echomail part of the text: no EIDs, nothing of SEEN-BY or PATH behind
// the last origin line, one CR at the end. `capacity` counts the bytes the
// text may grow into (its NUL included).
void EchoTextTrim(char*& text, size_t& len, size_t capacity) {
  for (size_t at; (at = Find(text, len, "\001EID:")) != std::string_view::npos;) {
    const size_t cr = Find(text, len, "\r", at);
    Erase(text, len, at, cr == std::string_view::npos ? len : cr + 1);
  }
  size_t lead = 0;
  while (lead < len && text[lead] == '\r') ++lead;
  text += lead;
  len -= lead;
  capacity -= lead;
  if (StartsAt(text, len, 0, " * Origin: ")) {
    len = 0;
    text[0] = '\0';
    return;
  }
  const size_t origin = std::string_view(text, len).rfind("\r * Origin:");
  if (origin != std::string_view::npos) {
    size_t cut = Find(text, len, "\r\001PATH:", origin + 1);
    if (cut == std::string_view::npos)
      cut = std::min(Find(text, len, "\rSEEN-BY:", origin + 1), Find(text, len, "\r\001SEEN-BY:", origin + 1));
    if (cut != std::string_view::npos) {
      len = cut;
      text[len] = '\0';
    }
  }
  if (len > 0 && text[len - 1] != '\r') {
    if (len + 1 < capacity) ++len;
    text[len - 1] = '\r';
    text[len] = '\0';
  }
}

}  // namespace

int GroupPacketParse(size_t readSize, std::span<char> buffer, PacketInput& in, MsgHeader& header, GroupMessage& msg,
                     const GroupParseLimits& limits) {
  std::memset(&header, 0, sizeof header);
  msg = GroupMessage{};
  if (buffer.size() < 2) return kGroupParseMinor;
  readSize = std::min(readSize, buffer.size() - 1);
  char* const buf = buffer.data();

  int resyncs = 0;
  uint64_t start = 0;
  size_t got = 0;
  for (;;) {
    if (in.AtEnd()) return kGroupParseEnd;
    start = in.Tell();
    got = in.Read(buf, readSize);
    if (in.Error()) return kGroupParseMinor;
    buf[got] = '\0';
    if (got < 2) return kGroupParseEnd;
    if (buf[0] == kMarker && buf[1] == 0) break;
    if (buf[0] == 0 && buf[1] == 0) return kGroupParseEnd;
    if (++resyncs == 1) LogWrite("0x0002 msg header marker not found; resynching...");
    if (resyncs > limits.grungeAttempts) return kGroupParseGrunged;
    const void* next = std::memchr(buf + 1, kMarker, got - 1);
    in.Seek(start + (next ? static_cast<size_t>(static_cast<const char*>(next) - buf) : got));
  }
  if (got < kFixedPart + kDateWidth) {
    in.Seek(start + got);
    return kGroupParseEnd;
  }

  header.origNode = Word(buf + 2);
  header.destNode = Word(buf + 4);
  header.origNet = Word(buf + 6);
  header.destNet = Word(buf + 8);
  header.attribute = Word(buf + 10);
  std::memcpy(header.date, buf + kFixedPart, kDateWidth);
  header.date[kDateWidth - 1] = '\0';
  size_t pos = kFixedPart + kDateWidth;
  const std::string_view to = Field(buf, got, &pos);
  const std::string_view from = Field(buf, got, &pos);
  const std::string_view subject = Field(buf, got, &pos);
  SlotCopy(header.to, to, kNameWidth);
  SlotCopy(header.from, from, kNameWidth);
  SlotCopy(header.subject, subject, kSubjectWidth);

  char* text = buf + pos;
  size_t len = strnlen(text, got - pos);
  in.Seek(start + std::min(got, pos + len + 1));
  if (to.empty() && from.empty() && subject.empty()) return kGroupParseEmpty;

  // Soft CRs and line feeds go.
  size_t kept = 0;
  for (size_t i = 0; i < len; ++i)
    if (static_cast<unsigned char>(text[i]) != kSoftCr && text[i] != '\n') text[kept++] = text[i];
  len = kept;
  text[len] = '\0';

  if (plat::StartsWithNoCase(std::string_view(text, len), "AREA:")) {
    const size_t cr = Find(text, len, "\r");
    std::string_view tag(text + 5, (cr == std::string_view::npos ? len : cr) - 5);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    msg.areaTag.assign(tag);
    size_t skip = cr == std::string_view::npos ? len : cr;
    while (skip < len && text[skip] == '\r') ++skip;
    text += skip;
    len -= skip;
    if (!msg.areaTag.empty()) {
      EchoTextTrim(text, len, static_cast<size_t>(buf + readSize + 1 - text));
      msgbase::MsgAttributeSet(header, msgbase::kMsgAttrImported);
    }
  }

  KludgesApply(text, len, header, msg, limits.ownAddresses);

  while (len > 1 && text[len - 1] == '\r' && text[len - 2] == '\r') --len;
  text[len] = '\0';
  msg.text = text;
  msg.textLength = len;
  header.textLength = static_cast<uint32_t>(len);
  header.status = msg.areaTag.empty() ? msgbase::kMsgStatusNetmail : msgbase::kMsgStatusEchomail;
  msgbase::MsgAttributeClear(header, msgbase::kMsgAttrLocal);
  msgbase::MsgAttributeSet(header, msgbase::kMsgAttrImported);
  return kGroupParseOk;
}

}  // namespace tosser::groupmail
