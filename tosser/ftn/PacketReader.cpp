#include "tosser/ftn/PacketReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <ctime>

#include "platform/DateNames.h"
#include "platform/FtnText.h"
#include "platform/FileLock.h"
#include "platform/TextCase.h"
#include "tosser/base/Log.h"
#include "tosser/base/Utility.h"
#include "tosser/ftn/HeaderAddress.h"

namespace tosser::ftn {
using namespace msgbase;
using namespace tosser::run;

namespace {

// A message is looked for, and its text grown, in pieces of this size.
constexpr size_t kChunk = 4096;
constexpr size_t kInputBuffer = 65536;
// Longest domain kept for a message's origin and destination.
constexpr size_t kMaxMessageDomain = 37;

// The fixed part of a packed message: the marker, then little-endian words
// at these offsets.
constexpr size_t kPackedOrigNodeAt = 2;
constexpr size_t kPackedDestNodeAt = 4;
constexpr size_t kPackedOrigNetAt = 6;
constexpr size_t kPackedDestNetAt = 8;
constexpr size_t kPackedAttributeAt = 10;
// Longest fields of a packed message kept in the header's slots (the date
// slot's 20th byte is its NUL).
constexpr size_t kPackedDateWidth = 19;
constexpr size_t kPackedNameWidth = 35;
// The date as the fixed field of the type 2 layout, its NUL included.
constexpr size_t kFixedDateSize = kPackedDateWidth + 1;
// A high-bit limit of the name width or more turns its test off.
constexpr uint8_t kHibitTestOff = kPackedNameWidth;
constexpr unsigned char kHighBit = 0x80;
// The soft carriage return some editors put for a line break; dropped with
// the line feeds.
constexpr unsigned char kSoftCr = 0x8D;
// What stands for the missing characters of a date shorter than its slot.
constexpr char kDateFill = 'Q';
// Characters of the subject that go into a pseudo key.
constexpr size_t kPseudoKeySubject = 25;
// Where decimal numbers of kludges stop growing (plain digits: lower).
constexpr long kDecimalCap = 1L << 30;
constexpr long kPlainDigitsCap = 1L << 20;


using plat::IsBlank;

bool StartsWith(const char* s, const char* prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }
// A C string looked at only as far as the prefix reaches, so a long text is
// not measured to its end.
bool StartsWithNoCase(const char* s, std::string_view prefix) {
  return plat::StartsWithNoCase(std::string_view(s, strnlen(s, prefix.size())), prefix);
}

// The first place where the kludge stands at the start of the text or of a
// line; null when it does not. Kludges begin with a control byte, which has
// no other case: a line is compared only when its first byte is that one.
const char* FindAtLineStart(const char* text, const char* kludge, bool noCase = false) {
  const size_t n = std::strlen(kludge);
  const bool controlFirst = static_cast<unsigned char>(kludge[0]) < 0x20;
  for (const char* line = text; line && *line;) {
    if ((!controlFirst || *line == kludge[0]) &&
        (noCase ? StartsWithNoCase(line, std::string_view(kludge, n)) : std::strncmp(line, kludge, n) == 0))
      return line;
    line = std::strchr(line, '\r');
    if (line) ++line;
  }
  return nullptr;
}

// A decimal number as the run-time's atoi reads it (leading blanks, a
// sign), bounded so that outside digits cannot overflow.
long DecimalValue(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  long value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) value = std::min<long>(value * 10 + (*s - '0'), kDecimalCap);
  return negative ? -value : value;
}

// An unsigned hexadecimal number of at most 32 bits; 0 when it is longer.
uint32_t HexSerial(const char* s) {
  uint64_t value = 0;
  for (;; ++s) {
    int d;
    if (*s >= '0' && *s <= '9')
      d = *s - '0';
    else if (*s >= 'a' && *s <= 'f')
      d = *s - 'a' + 10;
    else if (*s >= 'A' && *s <= 'F')
      d = *s - 'A' + 10;
    else
      break;
    value = value * 16 + static_cast<uint64_t>(d);
    if (value > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(value);
}

std::string DomainCut(std::string_view domain) {
  const size_t dot = domain.find('.');
  if (dot != std::string_view::npos) domain = domain.substr(0, dot);
  return std::string(domain.substr(0, kMaxMessageDomain));
}

// Messages of one feed mostly carry the same address (in their MSGIDs):
// the last text that parsed is kept with its result and the own addresses
// it was completed against.
struct AddressMemo {
  std::string text;
  std::vector<FtnAddress> own;
  FtnAddress result;
  bool valid = false;
};

// Parses an address against the own addresses and completes it when zone,
// net or domain is missing. False when it is no address.
bool AddressFromText(const std::string& text, NodeEntry& out, const NodeEntry* ownList) {
  // Per thread: its answer depends only on its key (the text and the own addresses).
  thread_local AddressMemo memo;
  if (memo.valid && memo.text == text && SameAddresses(memo.own, NodeChain{ownList})) {
    static_cast<FtnAddress&>(out) = memo.result;
    out.pktPassword.clear();
    return true;
  }
  const char* cursor = text.c_str();
  if (FtnAddressParse(&cursor, &out, ownList) != 0) return false;
  if (out.zone == 0 || out.net == 0 || out.domain.empty()) FtnAddressComplete(&out, ownList);
  memo.valid = false;
  memo.text = text;
  AddressesKeep(memo.own, NodeChain{ownList});
  memo.result = out;
  memo.valid = true;
  return true;
}

// The first word of a kludge value: blanks and tabs skipped before it; it
// ends at a blank, tab, CR or the end. *after gets what follows it.
std::string FirstWord(const char* value, const char** after) {
  while (IsBlank(*value)) ++value;
  const char* end = value;
  while (*end && !IsBlank(*end) && *end != '\r') ++end;
  if (after) *after = end;
  return std::string(value, end);
}

int MonthIndex(const char* word) {
  if (std::strlen(word) < 3) return -1;
  for (int i = 0; i < plat::kMonthCount; ++i)
    if (plat::SameTextNoCase(std::string_view(word, 3), plat::kMonthNames[i])) return i;
  return -1;
}

uint32_t LocalSeconds(int day, int month, int year, int hour, int minute) {
  std::tm tm{};
  tm.tm_mday = day;
  tm.tm_mon = month;
  tm.tm_year = year > 1900 ? year - 1900 : year;
  tm.tm_hour = hour > 23 ? 0 : hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<uint32_t>(std::mktime(&tm));
}

// The serial of a pseudo key: the message's date as local seconds since 1970.
uint32_t PseudoSerial(const char* date) {
  int d = 0, y = 0, h = 0, mi = 0, s = 0, mo = 0;
  char month[32] = {};
  if (std::sscanf(date, "%d %31s %d %d:%d:%d", &d, month, &y, &h, &mi, &s) >= 5 && MonthIndex(month) >= 0)
    return LocalSeconds(d, MonthIndex(month), y, h, mi);
  if (std::sscanf(date, "%d-%d-%d %d:%d:%d", &d, &mo, &y, &h, &mi, &s) >= 5)
    return LocalSeconds(d, mo - 1, y, h, mi);
  month[0] = '\0';
  if (std::strlen(date) > 4 && std::sscanf(date + 4, "%d %31s %d %d:%d", &d, month, &y, &h, &mi) >= 5 &&
      MonthIndex(month) >= 0)
    return LocalSeconds(d, MonthIndex(month), y, h, mi);
  std::string_view cut(date);
  const size_t blank = cut.rfind(' ');
  if (blank != std::string_view::npos) cut = cut.substr(0, blank);
  return 0xFFFF0000u | (Crc16Text(cut) & 0xFFFFu);
}

int32_t Crc16Signed(std::string_view text) { return static_cast<int16_t>(Crc16Text(text) & 0xFFFF); }

std::string_view FirstWordOf(const char* text) {
  const char* end = text;
  while (*end && !IsBlank(*end)) ++end;
  return std::string_view(text, static_cast<size_t>(end - text));
}

// The PSEUDOEIDS key of a message without MSGID: CRCs of the names and the
// subject (without its "RE:"s), and the date as the serial.
void PseudoKey(const MsgHeader& header, TossMessageState& st) {
  const char* subject = header.subject;
  while (StartsWithNoCase(subject, "RE:")) {
    subject += 3;
    while (*subject == ' ') ++subject;
  }
  const std::string_view subj(subject, std::min<size_t>(std::strlen(subject), kPseudoKeySubject));
  const int32_t sum = Crc16Signed(FirstWordOf(header.to)) + Crc16Signed(FirstWordOf(header.from)) +
                      Crc16Signed(subj);
  st.msgIdCrc = static_cast<uint32_t>(sum);
  if (sum != 0) st.msgIdSerial = PseudoSerial(header.date);
}

// The buffer of one message: `have` bytes read from the packet at `start`,
// always followed by a NUL, growing up to `limit`.
struct MessageBuffer {
  char* data;
  size_t limit;
  size_t have;
  PacketInput& in;
  bool cut = false;
  bool failed = false;

  // The position of the next NUL from `from` on, reading more of the packet
  // while there is room; `have` (the terminating NUL) when none came.
  // `cut` is set when the end of the packet came first, `failed` when a
  // read failed.
  size_t NulFrom(size_t from) {
    from = std::min(from, have);
    for (;;) {
      if (const void* nul = std::memchr(data + from, '\0', have - from))
        return static_cast<size_t>(static_cast<const char*>(nul) - data);
      if (have >= limit) return have;
      const size_t got = in.Read(data + have, std::min(kChunk, limit - have));
      if (got == 0) {
        if (in.Error())
          failed = true;
        else
          cut = true;
        return have;
      }
      from = have;
      have += got;
      data[have] = '\0';
    }
  }

  // Copies the string at *cursor (at most maxCopy characters) into the
  // slot and moves the cursor behind its NUL.
  void Field(size_t* cursor, char* slot, size_t maxCopy) {
    const size_t nul = NulFrom(*cursor);
    if (*cursor < nul) std::memcpy(slot, data + *cursor, std::min(nul - *cursor, maxCopy));
    *cursor = std::min(nul + 1, have + 1);
  }
};

// Removes every byte of the set from the text in one pass; returns the new length.
size_t RemoveBytes(char* t, size_t len, unsigned char a, unsigned char b) {
  // Most texts hold neither: then nothing moves.
  const void* pa = std::memchr(t, a, len);
  const void* pb = std::memchr(t, b, len);
  if (!pa && !pb) {
    t[len] = '\0';
    return len;
  }
  size_t w = static_cast<size_t>(static_cast<const char*>(!pa ? pb : !pb ? pa : std::min(pa, pb)) - t);
  for (size_t r = w; r < len; ++r) {
    const auto c = static_cast<unsigned char>(t[r]);
    if (c != a && c != b) t[w++] = t[r];
  }
  t[w] = '\0';
  return w;
}

// Empties the lines that begin with "\001EID:" (case as written) or "\001VIA"
// (any case), keeping their CRs; a kludge without CR goes to the end.
size_t RemoveEidAndVia(char* t, size_t len) {
  size_t w = 0, r = 0;
  while (r < len) {
    const char* cr = static_cast<const char*>(std::memchr(t + r, '\r', len - r));
    const size_t end = cr ? static_cast<size_t>(cr - t) : len;
    const bool kill = t[r] == '\001' && (StartsWith(t + r, "\001EID:") || StartsWithNoCase(t + r, "\001VIA"));
    if (!kill) {
      if (w != r) std::memmove(t + w, t + r, end - r);
      w += end - r;
    }
    r = end;
    if (r < len) t[w++] = t[r++];  // the CR
  }
  t[w] = '\0';
  return w;
}

// The last "\r * Origin:" of the text; null when there is none.
char* LastOrigin(char* t, size_t len) {
  static const char kOrigin[] = "\r * Origin:";
  constexpr size_t n = sizeof kOrigin - 1;
  if (len < n) return nullptr;
  for (size_t end = len - n + 1; end > 0;) {
    char* cr = static_cast<char*>(memrchr(t, '\r', end));
    if (!cr) return nullptr;
    if (std::memcmp(cr, kOrigin, n) == 0) return cr;
    end = static_cast<size_t>(cr - t);
  }
  return nullptr;
}

std::string AddressLogText(uint16_t z, uint16_t n, uint16_t f, uint16_t p, const std::string& d) {
  return plat::FtnAddressDomainLast(z, n, f, p, d);
}

}  // namespace

// ---------------------------------------------------------------- PacketInput

PacketInput::~PacketInput() { Close(); }

int PacketInput::Open(const std::string& path) {
  Close();
  plat::UniqueFd fd(plat::OpenFile(path, O_RDONLY));
  if (!fd) return errno;
  Attach(fd.get());
  owned_ = std::move(fd);
  return 0;
}

void PacketInput::Attach(int fd) {
  Close();
  fd_ = fd;
  buf_.resize(kInputBuffer);
}

void PacketInput::Close() {
  owned_.reset();
  fd_ = -1;
  pos_ = 0;
  eof_ = false;
  error_ = 0;
  bufStart_ = 0;
  bufLen_ = 0;
  bufValid_ = false;
}

void PacketInput::Seek(uint64_t pos) {
  pos_ = pos;
  eof_ = false;
}

bool PacketInput::Fill(uint64_t pos, size_t n) {
  if (buf_.size() < n) buf_.resize(n);
  bufStart_ = pos;
  bufLen_ = 0;
  bufValid_ = false;
  while (bufLen_ < buf_.size()) {
    const ssize_t got = ::pread(fd_, buf_.data() + bufLen_, buf_.size() - bufLen_,
                                static_cast<off_t>(pos + bufLen_));
    if (got < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    if (got == 0) break;
    bufLen_ += static_cast<size_t>(got);
  }
  bufValid_ = true;
  return true;
}

std::string_view PacketInput::Peek(uint64_t pos, size_t n) {
  if (fd_ < 0) return {};
  // A buffer that ends short of its size ends where the file ended.
  const bool inside = bufValid_ && pos >= bufStart_ && pos - bufStart_ <= bufLen_;
  const bool enough = inside && (bufLen_ - (pos - bufStart_) >= n || bufLen_ < buf_.size());
  if (!enough && !Fill(pos, n)) return {};
  const size_t off = static_cast<size_t>(pos - bufStart_);
  return std::string_view(buf_.data() + off, std::min(n, bufLen_ - off));
}

size_t PacketInput::Read(char* dst, size_t n) {
  const std::string_view got = Peek(pos_, n);
  if (!got.empty()) std::memcpy(dst, got.data(), got.size());
  pos_ += got.size();
  if (got.size() < n && !error_) eof_ = true;
  return got.size();
}

// ------------------------------------------------------------ header reading

void TossMessageState::Reset() { *this = TossMessageState{}; }

std::optional<InboundPacketHeader> PacketHeaderRead(PacketInput& in, const std::string& name,
                                                    const NodeEntry* ownList) {
  uint8_t bytes[kPacketHeaderSize];
  in.Seek(0);
  if (in.Read(reinterpret_cast<char*>(bytes), sizeof bytes) != sizeof bytes) return std::nullopt;
  const auto info = PacketHeaderDecode(bytes);
  if (!info) return std::nullopt;
  InboundPacketHeader h;
  h.type22 = info->type22;
  h.orig.zone = info->orig.zone;
  h.orig.net = info->orig.net;
  h.orig.node = info->orig.node;
  h.orig.point = info->orig.point;
  h.orig.domain = info->orig.domain;
  h.dest.zone = info->dest.zone;
  h.dest.net = info->dest.net;
  h.dest.node = info->dest.node;
  h.dest.point = info->dest.point;
  h.dest.domain = info->dest.domain;
  h.password = info->password;
  if (h.type22 && h.orig.domain.empty())
    LogVerbose(2, "Type 2.2 packet %s has no domain...guessing\n", name.c_str());
  if (!h.type22) LogVerbose(2, "Type 2 packet %s has no domain...guessing\n", name.c_str());
  if (h.orig.zone || h.orig.net || h.orig.node || h.orig.point || !h.orig.domain.empty())
    FtnAddressComplete(&h.orig, ownList);
  return h;
}

// The places of the control-A bytes of a text, up to its NUL: every kludge
// the reader looks for begins with one, so a look-up compares only there.
class KludgePlaces {
 public:
  explicit KludgePlaces(const char* text) : text_(text) {
    for (const char* p = std::strchr(text, '\001'); p; p = std::strchr(p + 1, '\001')) {
      if (count_ == kMost) {
        complete_ = false;
        break;
      }
      at_[count_++] = p;
    }
  }
  // The first place where `what` (beginning with control-A) stands: anywhere,
  // as strstr finds it, or at the start of the text or of a line.
  const char* Find(const char* what, bool lineStart) const {
    if (!complete_) return lineStart ? FindAtLineStart(text_, what) : std::strstr(text_, what);
    const size_t n = std::strlen(what);
    for (size_t i = 0; i < count_; ++i) {
      const char* p = at_[i];
      if (lineStart && p != text_ && p[-1] != '\r') continue;
      if (std::strncmp(p, what, n) == 0) return p;
    }
    return nullptr;
  }

 private:
  static constexpr size_t kMost = 32;  // more than this: looked up the long way
  const char* text_;
  const char* at_[kMost];
  size_t count_ = 0;
  bool complete_ = true;
};

// A point number from an FMPT or TOPT kludge (`plain` "\001FMPT " or
// `colon` "\001FMPT: "): the first plain one anywhere in the text, else the
// first with colon; nothing when the kludge is absent. (A value, not a
// reference: the header fields are packed.)
static std::optional<uint16_t> KludgePoint(const KludgePlaces& places, const char* plain, const char* colon,
                                           bool trace) {
  const char* at = places.Find(plain, false);
  size_t skip = std::strlen(plain);
  if (!at) {
    at = places.Find(colon, false);
    skip = std::strlen(colon);
  }
  if (!at) return std::nullopt;
  const auto point = static_cast<uint16_t>(DecimalValue(at + skip - 1));
  if (trace) LogVerbose(2, "%.*s Found: '%.10s' (%d)", static_cast<int>(std::strlen(plain) - 1), plain, at, point);
  return point;
}


// ------------------------------------------------------------ message reading

namespace {

// The text of the message being read: where it stands in the buffer and
// how long it is. The steps below cut it in place; it stays NUL-terminated.
struct MessageText {
  char* t;
  size_t len;
  bool headerCut = false;  // the end of the packet came inside the strings
};

// Moves the input to the next message marker, skipping what stands before
// it; `start` gets the marker's position. kPackedReadOk when one was found.
// (Resync::kLookAhead.)
int FindMessageMarker(PacketInput& in, char* buf, size_t limit, int32_t grungeAttempts, bool cutDamaged,
                      uint64_t& start) {
  int failedSearches = 0;
  for (;;) {
    if (in.AtEnd()) return kPackedReadEnd;
    start = in.Tell();
    const std::string_view chunk = in.Peek(start, std::min(limit, kChunk));
    if (chunk.empty()) {
      if (in.Error()) {
        LogWrite("\nRead error: %d (%d)\n", 1, in.ErrorNumber());
        return kPackedReadError;
      }
      in.Seek(start);
      in.Read(buf, 1);  // marks the end
      return kPackedReadEnd;
    }
    if (chunk.size() >= 2 && chunk[0] == 2 && chunk[1] == 0) return kPackedReadOk;
    if (chunk.size() >= 2 && chunk[0] == 0 && chunk[1] == 0) return kPackedReadEnd;
    // One byte left where the next word begins: the packet ends inside a
    // message's first word or inside its end word. A packet ends right
    // behind a whole message (with or without its end word), never one
    // byte into what comes next.
    if (chunk.size() == 1 && cutDamaged) return kPackedReadDamaged;
    if (const void* two = std::memchr(chunk.data() + 1, 2, chunk.size() - 1)) {
      in.Seek(start + static_cast<uint64_t>(static_cast<const char*>(two) - chunk.data()));
      continue;
    }
    if (++failedSearches == 1)
      LogWrite("\n **0x0002 msg header marker not found @ offset %lu; resynching from pos %lu\n",
               static_cast<unsigned long>(start), static_cast<unsigned long>(start + chunk.size()));
    if (failedSearches > grungeAttempts) {
      LogWrite("\n **Too many errors attempting to find 0x0002 msg header marker; giving up\n");
      return kPackedReadGrunged;
    }
    in.Seek(start + chunk.size());
  }
}

// Resync::kReadEach: reads the whole limit at the position until a read
// begins with the marker, which then stands in the buffer (`mb.have` bytes
// from `start`, the input behind them). kPackedReadOk when one was found.
int ReadToMessageMarker(MessageBuffer& mb, int32_t grungeAttempts, uint64_t& start) {
  PacketInput& in = mb.in;
  char* const buf = mb.data;
  int resyncs = 0;
  for (;;) {
    if (in.AtEnd()) return kPackedReadEnd;
    start = in.Tell();
    mb.have = in.Read(buf, mb.limit);
    if (in.Error()) return kPackedReadError;
    buf[mb.have] = '\0';
    if (mb.have < 2) return kPackedReadEnd;
    if (buf[0] == 2 && buf[1] == 0) return kPackedReadOk;
    if (buf[0] == 0 && buf[1] == 0) return kPackedReadEnd;
    if (++resyncs == 1) LogWrite("0x0002 msg header marker not found; resynching...");
    if (resyncs > grungeAttempts) return kPackedReadGrunged;
    const void* next = std::memchr(buf + 1, 2, mb.have - 1);
    in.Seek(start + (next ? static_cast<size_t>(static_cast<const char*>(next) - buf) : mb.have));
  }
}

// Takes the words of the message's fixed part into the header, reading the
// first piece of the message at `start` unless the marker search already
// did. kPackedReadOk, or what a message cut short gives.
int ReadFixedPart(MessageBuffer& mb, uint64_t start, MsgHeader& header, const PackedMessageRules& rules) {
  PacketInput& in = mb.in;
  if (rules.resync != PackedMessageRules::Resync::kReadEach) {
    mb.have = in.Read(mb.data, std::min(mb.limit, kChunk));
    mb.data[mb.have] = '\0';
    if (in.Error()) return kPackedReadError;
  }
  if (rules.date == PackedMessageRules::Date::kFixedField && mb.have < kPackedMessageFixedSize + kFixedDateSize) {
    in.Seek(start + mb.have);
    return kPackedReadEnd;
  }
  if (mb.have < kPackedMessageFixedSize) {
    // A message cut short by the end of the file ends the packet; one that
    // does not fit a tiny buffer is passed over.
    const bool atEnd = in.AtEnd();
    if (atEnd && rules.cutMessageDamaged) return kPackedReadDamaged;
    in.Seek(start + mb.have);
    if (!atEnd) return kPackedReadSkipped;
    in.Read(mb.data + mb.have, 1);
    return kPackedReadEnd;
  }
  const std::span<const uint8_t> fixed(reinterpret_cast<const uint8_t*>(mb.data), kPackedMessageFixedSize);
  header.origNode = LoadU16(fixed, kPackedOrigNodeAt);
  header.destNode = LoadU16(fixed, kPackedDestNodeAt);
  header.origNet = LoadU16(fixed, kPackedOrigNetAt);
  header.destNet = LoadU16(fixed, kPackedDestNetAt);
  header.attribute = LoadU16(fixed, kPackedAttributeAt);
  header.cost = 0;
  return kPackedReadOk;
}

// Takes the date and the three strings (to, from, subject) into the
// header's slots and finds the text behind them; the input is left behind
// the text's NUL.
MessageText ReadStringsAndText(MessageBuffer& mb, uint64_t start, MsgHeader& header,
                               const PackedMessageRules& rules) {
  size_t cursor = kPackedMessageFixedSize;
  if (rules.date == PackedMessageRules::Date::kFixedField) {
    std::memcpy(header.date, mb.data + cursor, kFixedDateSize);
    header.date[kFixedDateSize - 1] = '\0';
    cursor += kFixedDateSize;
  } else {
    mb.Field(&cursor, header.date, kPackedDateWidth);
  }
  mb.Field(&cursor, header.to, kPackedNameWidth);
  mb.Field(&cursor, header.from, kPackedNameWidth);
  mb.Field(&cursor, header.subject, std::min(rules.subjectWidth, sizeof header.subject - 1));
  const bool headerCut = mb.cut;
  const size_t textStart = std::min(cursor, mb.have);
  const size_t textEnd = mb.NulFrom(textStart);
  // Behind the text's NUL, or behind what the buffer could hold of it.
  mb.in.Seek(start + std::min(textEnd + 1, mb.have));
  MessageText m{mb.data + textStart, textEnd - textStart, headerCut};
  m.t[m.len] = '\0';
  return m;
}

// Refuses a message with an empty header; where the rules screen messages,
// one with an empty body or too many high-bit characters in its names or
// subject, and one with a short date when bad dates are killed; a short
// date kept is filled out. kPackedReadOk or kPackedReadSkipped.
int CheckHeader(MsgHeader& header, size_t textLength, const PackedReadLimits& limits) {
  if (!header.to[0] && !header.from[0] && !header.subject[0]) {
    if (limits.rules.trace) LogVerbose(2, " **Ignoring msg with empty header.");
    return kPackedReadSkipped;
  }
  if (!limits.rules.screenMessage) return kPackedReadOk;
  if (textLength == 0) {
    LogVerbose(2, " **Ignoring msg with empty body.");
    return kPackedReadSkipped;
  }

  struct Grunge {
    const char* field;
    uint8_t limit;
    const char* what;
  } const grunge[] = {{header.to, limits.maxToHibit, "To:"},
                      {header.from, limits.maxFromHibit, "From:"},
                      {header.subject, limits.maxSubjHibit, "subject"}};
  for (const Grunge& g : grunge) {
    if (g.limit >= kHibitTestOff) continue;
    unsigned high = 0;
    for (const char* p = g.field; *p; ++p)
      if (static_cast<unsigned char>(*p) >= kHighBit) ++high;
    if (high > g.limit) {
      LogVerbose(2, " **Ignoring msg w/ \"grunged\" %s field.", g.what);
      return kPackedReadSkipped;
    }
  }

  if (plat::SlotText(header.date).size() < kPackedDateWidth) {
    if (limits.killBadDates) {
      LogVerbose(2, " **Ignoring msg with broken date.");
      return kPackedReadSkipped;
    }
    for (size_t i = 0; i < kPackedDateWidth; ++i)
      if (header.date[i] == '\0') header.date[i] = kDateFill;
  }
  return kPackedReadOk;
}

// Takes a leading "\001AREA:" as a plain AREA line (its control-A dropped).
void TakeAreaKludge(MessageText& m, TossMessageState& st) {
  if (!StartsWithNoCase(m.t, "\001AREA:")) return;
  std::memmove(m.t, m.t + 1, m.len);  // the NUL moves along
  --m.len;
  st.areaKludge = true;
}

// Takes the AREA line's tag and moves the text behind the line and the
// empty lines that follow it.
void TakeAreaLine(MessageText& m, TossMessageState& st) {
  const char* cr = std::strchr(m.t, '\r');
  std::string tag(static_cast<const char*>(m.t + 5), cr ? cr : m.t + m.len);
  StripLeading(tag);
  StripTrailing(tag);
  st.areaTag = std::move(tag);
  size_t skip = cr ? static_cast<size_t>(cr - m.t) : m.len;
  while (skip < m.len && m.t[skip] == '\r') ++skip;
  m.t += skip;
  m.len -= skip;
}

// The SPTH lines are cut out; what stood before them stays in the text.
void CutSpthLines(MessageText& m, TossMessageState& st) {
  char* spth = const_cast<char*>(FindAtLineStart(m.t, "\001SPTH:", true));
  if (!spth) return;
  char* end = spth;
  while (StartsWithNoCase(end, "\001SPTH:")) {
    char* cr = std::strchr(end, '\r');
    end = cr ? cr + 1 : m.t + m.len;
  }
  st.spth.assign(spth, end);
  while (!st.spth.empty() && st.spth.back() == '\r') st.spth.pop_back();
  while (*end == '\r') ++end;
  const size_t before = static_cast<size_t>(spth - m.t);
  std::memmove(end - before, m.t, before);
  m.len -= static_cast<size_t>(end - m.t) - before;
  m.t = end - before;
}

// Behind the last Origin line (at `origin`): the SEEN-BY lines (kludged
// ones made plain) and the PATH lines are cut off the text and left as
// views in the state.
void SplitSeenByAndPath(MessageText& m, char* origin, TossMessageState& st) {
  char* const t = m.t;
  const size_t from = static_cast<size_t>(origin - t) + 1;
  auto find = [&](const char* what) -> char* {
    const char* p = std::strstr(t + from, what);
    return const_cast<char*>(p);
  };
  char* seenBy = find("\rSEEN-BY:");
  if (!seenBy && find("\r\001SEEN-BY:")) {
    st.seenByKludges = true;
    // Drop the control-A of every kludged SEEN-BY line behind the Origin line.
    size_t w = from, r = from;
    while (r < m.len) {
      if (t[r] == '\r' && StartsWith(t + r, "\r\001SEEN-BY:")) {
        t[w++] = '\r';
        r += 2;
        continue;
      }
      t[w++] = t[r++];
    }
    t[w] = '\0';
    m.len = w;
    seenBy = find("\rSEEN-BY:");
  }
  char* path = find("\r\001PATH:");
  size_t bodyEnd = m.len;
  if (seenBy) {
    *seenBy = '\0';
    bodyEnd = std::min(bodyEnd, static_cast<size_t>(seenBy - t));
  }
  if (path) {
    *path = '\0';
    bodyEnd = std::min(bodyEnd, static_cast<size_t>(path - t));
  }
  if (seenBy) st.seenBy = std::string_view(seenBy + 1);
  if (path) st.path = std::string_view(path + 1);
  m.len = bodyEnd;
}

// The text of an echomail message behind its AREA line taken apart
// (EchoText::kSplitBlocks): the EID and VIA lines emptied, the SPTH lines
// cut out, the SEEN-BY and PATH blocks split off. The last Origin line, or
// null.
char* SplitEchomailText(MessageText& m, TossMessageState& st) {
  m.len = RemoveEidAndVia(m.t, m.len);
  while (*m.t == '\r') ++m.t, --m.len;
  CutSpthLines(m, st);
  if (StartsWith(m.t, " * Origin: ")) {
    m.t[0] = '\0';
    m.len = 0;
  }
  char* origin = LastOrigin(m.t, m.len);
  if (origin) SplitSeenByAndPath(m, origin, st);
  return origin;
}

// The text of an echomail message behind its AREA line cut short
// (EchoText::kCutAtPath): no EIDs, nothing of SEEN-BY or PATH behind the
// last Origin line, one CR at the end. `capacity` counts the bytes the text
// may grow into (its NUL included).
void CutEchomailText(MessageText& m, size_t capacity) {
  const auto find = [&m](std::string_view what, size_t from) { return std::string_view(m.t, m.len).find(what, from); };
  constexpr size_t npos = std::string_view::npos;
  for (size_t at; (at = find("\001EID:", 0)) != npos;) {
    const size_t cr = find("\r", at);
    const size_t to = cr == npos ? m.len : cr + 1;
    std::memmove(m.t + at, m.t + to, m.len - to);
    m.len -= to - at;
    m.t[m.len] = '\0';
  }
  size_t lead = 0;
  while (lead < m.len && m.t[lead] == '\r') ++lead;
  m.t += lead;
  m.len -= lead;
  capacity -= lead;
  if (StartsWith(m.t, " * Origin: ")) {
    m.len = 0;
    m.t[0] = '\0';
    return;
  }
  const size_t origin = std::string_view(m.t, m.len).rfind("\r * Origin:");
  if (origin != npos) {
    size_t cut = find("\r\001PATH:", origin + 1);
    if (cut == npos) cut = std::min(find("\rSEEN-BY:", origin + 1), find("\r\001SEEN-BY:", origin + 1));
    if (cut != npos) {
      m.len = cut;
      m.t[m.len] = '\0';
    }
  }
  if (m.len > 0 && m.t[m.len - 1] != '\r') {
    if (m.len + 1 < capacity) ++m.len;
    m.t[m.len - 1] = '\r';
    m.t[m.len] = '\0';
  }
}

// Decimal digits right at p, growing no further than 2^20; -1 when there
// are none.
long PlainDigits(const char* p) {
  long value = -1;
  for (; *p >= '0' && *p <= '9'; ++p)
    value = std::min<long>((value < 0 ? 0 : value) * 10 + (*p - '0'), kPlainDigitsCap);
  return value;
}

// PointsAndZones::kFmptDigitsOnly: the origin's point from the first plain
// FMPT, its zone from the second word of INTL.
void ReadFmptDigitsAndIntlOrigin(const KludgePlaces& kludges, MsgHeader& header) {
  if (const char* fmpt = kludges.Find("\001FMPT ", false)) {
    const long point = PlainDigits(fmpt + 6);
    if (point >= 0) header.origPoint = static_cast<uint16_t>(point);
  }
  if (const char* intl = kludges.Find("\001INTL ", false)) {
    // "\001INTL 2:5047/13 1:2/3": the origin is the second address.
    std::string_view line(intl + 6, std::strcspn(intl + 6, "\r"));
    auto word = [&line]() {
      line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
      const std::string_view w = line.substr(0, std::min(line.find(' '), line.size()));
      line.remove_prefix(w.size());
      return std::string(w);
    };
    word();
    const std::string second = word();
    const long zone = second.find(':') != std::string::npos ? PlainDigits(second.c_str()) : -1;
    if (zone > 0) header.origZone = static_cast<uint16_t>(zone);
  }
}

// PointsAndZones::kSignedBothForms: points and zones from the FMPT, TOPT and
// INTL kludges.
void ReadPointsAndZones(const KludgePlaces& kludges, MsgHeader& header, bool trace) {
  if (const auto point = KludgePoint(kludges, "\001FMPT ", "\001FMPT: ", trace)) header.origPoint = *point;
  if (const auto point = KludgePoint(kludges, "\001TOPT ", "\001TOPT: ", trace)) header.destPoint = *point;
  if (const char* intl = kludges.Find("\001INTL ", false)) {
    if (trace) LogVerbose(2, "\001INTL Found: '%.30s'", intl);
    const char* after = nullptr;
    const std::string dest = FirstWord(intl + 6, &after);
    const std::string orig = *after == '\r' ? std::string() : FirstWord(after, nullptr);
    header.destZone = static_cast<uint16_t>(DecimalValue(dest.c_str()));
    const auto origZone = static_cast<uint16_t>(DecimalValue(orig.c_str()));
    if (origZone != 0) {
      header.origZone = origZone;
      if (trace) LogVerbose(2, "\001INTL Zone: %d", origZone);
      if (header.destZone == 0) header.destZone = header.origZone;
    }
  }
}

// KludgeAddresses::kAsWritten: the address behind the kludge's blanks,
// parsed as it stands. False when it is no address.
bool AddressAsWritten(const char* value, NodeEntry& out, const NodeEntry* ownList) {
  while (*value == ' ') ++value;
  return FtnAddressParse(&value, &out, ownList) == 0;
}


// A kludge's address taken as the message's origin or destination; with
// `zeroZoneKeeps` a zone of 0 leaves the header's zone as it is.
void TakeOrigin(const NodeEntry& a, MsgHeader& header, TossMessageState& st, bool zeroZoneKeeps) {
  if (a.zone || !zeroZoneKeeps) header.origZone = a.zone;
  header.origNet = a.net;
  header.origNode = a.node;
  header.origPoint = a.point;
  st.origDomain = DomainCut(a.domain);
}

void TakeDestination(const NodeEntry& a, MsgHeader& header, TossMessageState& st, bool zeroZoneKeeps) {
  if (a.zone || !zeroZoneKeeps) header.destZone = a.zone;
  header.destNet = a.net;
  header.destNode = a.node;
  header.destPoint = a.point;
  st.destDomain = DomainCut(a.domain);
}

// The MSGID kludge: the origin's address and, for echomail, the dupe key
// (the address's CRC and the serial). The kludge, or null.
const char* ReadMsgId(const KludgePlaces& kludges, MsgHeader& header, TossMessageState& st,
                      const NodeEntry* ownAddresses, const PackedMessageRules& rules) {
  const char* msgId = kludges.Find("\001MSGID: ", true);
  if (!msgId) return nullptr;
  if (rules.kludgeAddresses == PackedMessageRules::KludgeAddresses::kAsWritten) {
    NodeEntry a;
    if (AddressAsWritten(msgId + 8, a, ownAddresses)) TakeOrigin(a, header, st, false);
    return msgId;
  }
  const bool trace = rules.trace;
  if (trace) LogVerbose(2, "\001MSGID Found: '%.30s'", msgId);
  const char* value = msgId + 8;
  if (header.origZone == 0) header.origZone = static_cast<uint16_t>(DecimalValue(value));
  if (header.destZone == 0) header.destZone = header.origZone;
  const char* after = nullptr;
  const std::string address = FirstWord(value, &after);
  if (st.echomail && !st.areaTag.empty() && IsBlank(*after)) {
    st.msgIdCrc = TextCrc32(address, false);
    if (trace) LogVerbose(2, "MSGID addr: \"%s\"  crc: %08X", address.c_str(), st.msgIdCrc);
    const char* serial = after + 1;
    if (*serial && *serial != '\r') {
      st.msgIdSerial = HexSerial(serial);
      if (trace) LogVerbose(2, "MSGID serialno: \"%.8s\"  #: %08X", serial, st.msgIdSerial);
    }
  }
  NodeEntry a;
  if (AddressFromText(address, a, ownAddresses)) TakeOrigin(a, header, st, true);
  return msgId;
}

// The MSGTO kludge: the destination's address.
void ReadMsgTo(const KludgePlaces& kludges, MsgHeader& header, TossMessageState& st,
               const NodeEntry* ownAddresses, const PackedMessageRules& rules) {
  const char* msgTo = kludges.Find("\001MSGTO: ", true);
  if (!msgTo) return;
  if (rules.kludgeAddresses == PackedMessageRules::KludgeAddresses::kAsWritten) {
    NodeEntry a;
    if (AddressAsWritten(msgTo + 8, a, ownAddresses)) TakeDestination(a, header, st, false);
    return;
  }
  if (rules.trace) LogVerbose(2, "\001MSGTO Found: '%.30s'", msgTo);
  NodeEntry a;
  if (AddressFromText(FirstWord(msgTo + 8, nullptr), a, ownAddresses)) TakeDestination(a, header, st, true);
}

// The origin's address from the Origin line: "(2:5047/13.1)" at its end.
void ReadOriginLineAddress(const char* origin, MsgHeader& header, TossMessageState& st,
                           const NodeEntry* ownAddresses, bool trace) {
  const char* line = origin + 1;
  const char* lineEnd = line + std::strcspn(line, "\r");
  for (const char* p = lineEnd; p-- > line + 10;) {
    if (*p != '(') continue;
    const char* close = static_cast<const char*>(std::memchr(p, ')', static_cast<size_t>(lineEnd - p)));
    NodeEntry a;
    if (AddressFromText(std::string(p + 1, close ? close : lineEnd), a, ownAddresses)) {
      if (trace) LogVerbose(2, " *Set originating addr from Origin line.");
      TakeOrigin(a, header, st, false);
    }
    break;
  }
}

// The addresses, the return receipt bit and the ASSOC pointer from the
// text's kludges (and, for echomail without MSGID, from its Origin line).
void ReadKludges(const MessageText& m, const char* origin, MsgHeader& header, TossMessageState& st,
                 const PackedReadLimits& limits) {
  const PackedMessageRules& rules = limits.rules;
  const KludgePlaces kludges(m.t);
  if (rules.pointsAndZones == PackedMessageRules::PointsAndZones::kFmptDigitsOnly)
    ReadFmptDigitsAndIntlOrigin(kludges, header);
  else
    ReadPointsAndZones(kludges, header, rules.trace);
  if (rules.returnReceipt && kludges.Find("\001RRQ", false)) MsgAttributeSet(header, kMsgAttrReturnReceiptRequest);
  const char* msgId = ReadMsgId(kludges, header, st, limits.ownAddresses, rules);
  ReadMsgTo(kludges, header, st, limits.ownAddresses, rules);
  if (rules.originLineAddress && st.echomail && !msgId && origin)
    ReadOriginLineAddress(origin, header, st, limits.ownAddresses, rules.trace);
  if (const char* assoc = kludges.Find("\001ASSOC: ", true)) st.assoc = assoc + 8;
}

void LogAddresses(const char* indent, const MsgHeader& header, const TossMessageState& st) {
  LogVerbose(2, "%sTo Addr %s", indent,
             AddressLogText(header.destZone, header.destNet, header.destNode, header.destPoint, st.destDomain)
                 .c_str());
  LogVerbose(2, "%sFm Addr %s", indent,
             AddressLogText(header.origZone, header.origNet, header.origNode, header.origPoint, st.origDomain)
                 .c_str());
}

// A netmail's addresses completed from the own addresses; both logged as
// they stand before and after.
void CompleteNetmailAddresses(MsgHeader& header, TossMessageState& st, const NodeEntry* ownAddresses,
                              bool logAddresses) {
  if (logAddresses) {
    LogVerbose(2, "Netmail Address Completion");
    LogVerbose(2, "%s", " Start:");
    LogAddresses("  ", header, st);
  }
  NodeEntry o;
  OriginOfHeader(o, header);
  o.domain = st.origDomain;
  FtnAddressComplete(&o, ownAddresses);
  if (o.zone) header.origZone = o.zone;
  st.origDomain = DomainCut(o.domain);
  NodeEntry d;
  DestOfHeader(d, header);
  d.domain = st.destDomain;
  FtnAddressComplete(&d, ownAddresses);
  if (d.zone) header.destZone = d.zone;
  header.destNet = d.net;
  st.destDomain = DomainCut(d.domain);
  if (logAddresses) {
    LogVerbose(2, "%s", " End:");
    LogAddresses("  ", header, st);
  }
}

void LogMessage(const MsgHeader& header, const TossMessageState& st) {
  LogAddresses(" ", header, st);
  LogVerbose(2, " Area='%s'  MsgLen=%u", st.echomail ? st.areaTag.c_str() : "<netmail>", header.textLength);
  LogVerbose(2, " To: '%s'  From: '%s'", header.to, header.from);
  LogVerbose(2, " Date: '%s' Subj: '%s'\n", header.date, header.subject);
}

}  // namespace

int PackedMessageRead(std::span<char> buffer, PacketInput& in, MsgHeader& header, TossMessageState& st,
                      const PackedReadLimits& limits) {
  st.Reset();
  std::memset(&header, 0, sizeof header);
  if (buffer.size() < 2) return kPackedReadError;
  const size_t limit = buffer.size() - 1;

  const PackedMessageRules& rules = limits.rules;
  uint64_t start = 0;
  MessageBuffer mb{buffer.data(), limit, 0, in};
  if (const int rc = rules.resync == PackedMessageRules::Resync::kReadEach
                         ? ReadToMessageMarker(mb, limits.grungeAttempts, start)
                         : FindMessageMarker(in, buffer.data(), limit, limits.grungeAttempts,
                                             rules.cutMessageDamaged, start);
      rc != kPackedReadOk) {
    if (rc == kPackedReadDamaged) {
      st.damageOffset = start;
      st.damage = "a stray byte behind the last whole message: the packet ends inside a word";
    }
    return rc;
  }
  if (const int rc = ReadFixedPart(mb, start, header, rules); rc != kPackedReadOk) {
    if (rc == kPackedReadDamaged) {
      st.damageOffset = start;
      st.damage = "its header is cut short by the end of the packet";
    }
    return rc;
  }
  MessageText m = ReadStringsAndText(mb, start, header, rules);
  if (mb.failed) {
    LogWrite("\nRead error: %d (%d)\n", 1, in.ErrorNumber());
    return kPackedReadError;
  }
  if (mb.cut && rules.cutMessageDamaged) {
    // A message is whole only up to the NUL of its text: one that the end
    // of the packet cuts off before that is not the message that was sent.
    st.damageOffset = start;
    st.damage = m.headerCut ? "its header is cut short by the end of the packet"
                            : "its text has no end before the end of the packet";
    return kPackedReadDamaged;
  }
  if (const int rc = CheckHeader(header, m.len, limits); rc != kPackedReadOk) return rc;

  m.len = RemoveBytes(m.t, m.len, kSoftCr, '\n');
  if (rules.areaKludge) TakeAreaKludge(m, st);
  char* origin = nullptr;
  if (StartsWithNoCase(m.t, "AREA:")) {
    TakeAreaLine(m, st);
    if (!rules.echomailNeedsTag || !st.areaTag.empty()) {
      st.echomail = true;
      if (rules.echoText == PackedMessageRules::EchoText::kCutAtPath)
        CutEchomailText(m, static_cast<size_t>(mb.data + limit + 1 - m.t));
      else
        origin = SplitEchomailText(m, st);
    }
  }
  ReadKludges(m, origin, header, st, limits);

  if (!limits.keepTrailingBlankLines)
    while (m.len >= 2 && m.t[m.len - 1] == '\r' && m.t[m.len - 2] == '\r') m.t[--m.len] = '\0';
  m.t[m.len] = '\0';

  header.textLength = static_cast<uint32_t>(m.len);
  header.status = st.echomail ? kMsgStatusEchomail : kMsgStatusNetmail;

  if (st.echomail && !st.areaTag.empty() && st.msgIdCrc == 0 && limits.pseudoEids) PseudoKey(header, st);

  const bool logAddresses = rules.trace && LogVerboseLevel() >= 2;
  if (!st.echomail && rules.completeNetmail) CompleteNetmailAddresses(header, st, limits.ownAddresses, logAddresses);
  if (logAddresses) LogMessage(header, st);
  st.text = m.t;
  st.textLength = m.len;
  return kPackedReadOk;
}

std::string TextWithBlocks(const TossMessageState& msg) {
  std::string text(msg.text ? std::string_view(msg.text, msg.textLength) : std::string_view());
  std::string_view first = msg.seenBy, second = msg.path;
  if (!first.empty() && !second.empty() && second.data() < first.data()) std::swap(first, second);
  for (std::string_view block : {first, second}) {
    if (block.empty()) continue;
    text += '\r';
    text.append(block);
  }
  return text;
}

}  // namespace tosser::ftn
