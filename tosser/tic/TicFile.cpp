/*
 * Reads TIC files into a TicRecord and writes a TicRecord back out as the TIC sent to a downlink.
 * TicRead loads the text with TicTextRead, and TicParse passes it line by line to TicParser.
 * TicParser stores known keywords in fields and keeps every other line, tagged with the stored
 * keyword it followed. TicFormat writes the fields in a fixed order, puts each kept line back
 * after the field of its tag, and adds the From, Path, Seenby and Pw values taken from
 * TicOutbound. TicLineSplit and TicKeywordLookup are also used by the control-file reader.
 */
#include "tosser/tic/TicFile.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <cstring>

#include "msgbase/MsgHeader.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/FtnText.h"
#include "platform/TextFile.h"
#include "platform/UniqueFd.h"
#include "tosser/base/Log.h"
#include "tosser/base/Utility.h"
#include "tosser/base/Version.h"

namespace tosser::tic {
using ftn::FtnAddress;
using ftn::NodeEntry;

namespace {

// A keyword's code is its position here plus one, so this order has to match the kTic code
// constants that TicKeywordLookup's results are compared with.
constexpr const char* kKeywords[] = {
    "FILE",  "FLAGS",  "AREA",    "ORIGIN",  "FROM",    "DESC", "CRC",    "CREATED",
    "REPLACES", "PATH", "SEENBY", "PW",      "FILEAREA", "MAGIC", "RELEASE", "SIZE",
    "DATE",  "APP",    "AUTHOR",  "DEST",    "LOG",     "ROUTE", "RTRCPT", "SOURCE",
};

// Keywords whose lines are stored in fields; other lines are written back
// after the last of these before them.
bool IsStoredCode(int code) {
  switch (code) {
    case kTicFile: case kTicArea: case kTicOrigin: case kTicFrom: case kTicDesc: case kTicCrc:
    case kTicReplaces: case kTicPath: case kTicSeenby: case kTicPw: case kTicMagic: case kTicRelease:
    case kTicSize: case kTicDate: case kTicAuthor:
      return true;
    default:
      return false;
  }
}

// A field cut to its length, without the blanks or CR the cut may leave at
// its end (a line written from it would lose them).
std::string Cut(std::string_view text, size_t max) {
  std::string field(text.substr(0, max));
  while (!field.empty() && (plat::IsBlank(field.back()) || field.back() == '\r')) field.pop_back();
  return field;
}

// Reads digits up to the first other character; a text with none gives 0, which TicFormat treats
// as absent for Release, Size and Date.
uint32_t Decimal(const std::string& text) { return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10)); }

// Exactly 8 hexadecimal digits at the start, ended by the end or a blank.
bool Hex8(const std::string& text, uint32_t& value) {
  if (text.size() < 8) return false;
  for (size_t i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  if (text.size() > 8 && !plat::IsBlank(text[8])) return false;
  // Eight hex digits always fit in 32 bits; "1A2B3C4D rest" is accepted, while "1A2B3C4D5" is
  // refused at the ninth character.
  value = static_cast<uint32_t>(std::strtoul(text.substr(0, 8).c_str(), nullptr, 16));
  return true;
}

// Parses an address; partial forms are completed from `base` (the one
// address before, or this system's first).
bool ParseAddress(const std::string& text, const NodeEntry* base, FtnAddress& out) {
  // The result and the base both start as copies of base's address, so the parse changes only what
  // the text gives; with no base nothing is filled in beforehand.
  NodeEntry parsed;
  if (base) static_cast<FtnAddress&>(parsed) = *base;
  NodeEntry baseEntry;
  if (base) static_cast<FtnAddress&>(baseEntry) = *base;
  const char* cursor = text.c_str();
  if (ftn::FtnAddressParse(&cursor, &parsed, base ? &baseEntry : nullptr) != 0) return false;
  // Only the FtnAddress part of the entry is kept.
  out = parsed;
  return true;
}

class TicParser {
 public:
  TicParser(TicRecord& record, const NodeEntry* own) : r_(record), own_(own) {
    // The record is cleared here, so every parse starts from empty fields.
    r_ = TicRecord{};
  }

  void Line(std::string line) {
    std::string word, value;
    if (!TicLineSplit(line, word, value)) return;
    const int code = TicKeywordLookup(word);
    switch (code) {
      case kTicFile: r_.file = Cut(value, kTicNameMax); break;
      case kTicReplaces: r_.replaces = Cut(value, kTicNameMax); break;
      case kTicArea: r_.area = Cut(value, kTicTagMax); break;
      case kTicOrigin:
      case kTicFrom: {
        FtnAddress& target = code == kTicOrigin ? r_.origin : r_.from;
        // A bad FROM or ORIGIN is set to zero and marks the whole result as bad, but the remaining
        // lines are still read.
        if (!ParseAddress(value, own_, target)) {
          target = FtnAddress{};
          result_ = kTicReadBadAddress;
        }
        break;
      }
      case kTicDesc:
        // A line that would take the description past kTicDescriptionMax, counting its newline, is
        // dropped whole; a shorter line later may still fit.
        if (r_.description.size() + value.size() + 1 <= kTicDescriptionMax) r_.description += value + "\n";
        break;
      // An invalid CRC leaves hasCrc false and crc 0, so TicFormat writes no CRC line for it.
      case kTicCrc: r_.hasCrc = Hex8(value, r_.crc); if (!r_.hasCrc) r_.crc = 0; break;
      case kTicSize: r_.size = Decimal(value); break;
      case kTicDate: r_.date = Decimal(value); break;
      case kTicRelease: r_.release = Decimal(value); break;
      case kTicPw: r_.password = Cut(value, kTicPasswordMax); break;
      case kTicAuthor: r_.author = Cut(value, kTicAuthorMax); break;
      // PATH and MAGIC values are kept whole and in order, without the cut applied to the single
      // fields.
      case kTicPath: r_.paths.push_back(value); break;
      case kTicMagic: r_.magics.push_back(value); break;
      case kTicSeenby: {
        // Each SEENBY address is completed from the one before it, and the first from this
        // system's address; an address that does not parse is dropped.
        NodeEntry base;
        const NodeEntry* basePtr = own_;
        if (!r_.seenby.empty()) {
          static_cast<FtnAddress&>(base) = r_.seenby.back();
          basePtr = &base;
        }
        FtnAddress a;
        if (ParseAddress(value, basePtr, a)) r_.seenby.push_back(a);
        break;
      }
      // The kept text is the line as TicLineSplit left it, without its comment and outer blanks,
      // tagged with the last stored keyword before it (0 before any).
      case kTicApp: r_.apps.push_back({lastCode_, line}); break;
      default: r_.others.push_back({lastCode_, line}); break;
    }
    // This is updated after the line is stored, so a kept line is tied to the stored keyword
    // before it and never to itself.
    if (IsStoredCode(code)) lastCode_ = code;
  }

  int Result() const { return result_; }

 private:
  TicRecord& r_;
  const NodeEntry* own_;
  int lastCode_ = 0;
  int result_ = kTicReadOk;
};

void Append(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& out, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // Output beyond 1023 characters is cut off, and a formatting error still leaves an empty line,
  // because the CRLF is always added.
  if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
  out += "\r\n";
}

void Lines(std::string& out, const std::vector<TicKeptLine>& list, int code) {
  for (const TicKeptLine& l : list)
    if (l.code == code) out += l.text + "\r\n";
}

// The kept lines of a code: the other lines, then the APP lines.
void Kept(std::string& out, const TicRecord& r, int code) {
  Lines(out, r.others, code);
  Lines(out, r.apps, code);
}

std::string Address4D(const FtnAddress& a) { return ftn::Ftn4DText(a); }

}  // namespace

// The comment from ';' on, the line ends and the outer blanks are removed from line itself, and
// callers see this change; word is the first run without blanks, and rest starts at the next
// non-blank. Returns false when the line ends up empty, as a comment-only line does.
bool TicLineSplit(std::string& line, std::string& word, std::string& rest) {
  const size_t semi = line.find(';');
  if (semi != std::string::npos) line.resize(semi);
  run::StripCrLf(line);
  run::StripLeading(line);
  run::StripTrailing(line);
  size_t end = 0;
  while (end < line.size() && !plat::IsBlank(line[end])) ++end;
  size_t v = end;
  while (v < line.size() && plat::IsBlank(line[v])) ++v;
  word = line.substr(0, end);
  rest = line.substr(v);
  return !line.empty();
}

int TicKeywordLookup(std::string_view word) {
  for (size_t i = 0; i < std::size(kKeywords); ++i)
    if (plat::SameTextNoCase(word, kKeywords[i])) return static_cast<int>(i + 1);
  return kTicNone;
}

bool TicTextLine(std::string_view text, size_t& pos, std::string_view& line) {
  return plat::NextTextLine(text, pos, line);
}

int TicParse(std::string_view text, TicRecord& record, const NodeEntry* ownList) {
  TicParser parser(record, ownList);
  size_t pos = 0;
  for (std::string_view line; TicTextLine(text, pos, line);) {
    // A longer line is read in pieces, as a fixed buffer read it.
    do {
      // If kTicLineMax is N, a line of 2N+5 characters becomes three pieces, and each later piece
      // is parsed as a line of its own, whose first word is looked up as a keyword.
      parser.Line(std::string(line.substr(0, kTicLineMax)));
      line.remove_prefix(std::min(line.size(), kTicLineMax));
    } while (!line.empty());
  }
  return parser.Result();
}

int TicTextRead(const std::string& path, std::string& text) {
  text.clear();
  const plat::UniqueFd fd(plat::OpenFile(path, O_RDONLY));
  if (!fd) return errno ? errno : EIO;
  char buf[16384];
  for (;;) {
    const ssize_t n = plat::ReadFull(fd.get(), buf, sizeof buf);
    if (n < 0) {
      const int err = errno ? errno : EIO;
      // A failed read leaves no partial text behind.
      text.clear();
      return err;
    }
    text.append(buf, static_cast<size_t>(n));
    // The loop takes a read shorter than the buffer as the end of the file; a file of exactly
    // 16384 bytes needs one more read, which returns 0.
    if (static_cast<size_t>(n) < sizeof buf) break;
  }
  // ^Z ends the text for good; what stood before it on its line counts.
  if (const size_t eof = text.find('\x1A'); eof != std::string::npos) text.resize(eof);
  return 0;
}

int TicRead(const std::string& path, TicRecord& record, const NodeEntry* ownList) {
  run::LogText("Checking TIC File \"%s\".\n", run::SafeText(path).c_str());
  // The record is cleared even when the file cannot be read, so a caller never sees fields left
  // from an earlier TIC.
  record = TicRecord{};
  std::string text;
  if (const int err = TicTextRead(path, text); err != 0) {
    errno = err;
    return err == ENOENT ? kTicReadCannotOpen : kTicReadError;
  }
  return TicParse(text, record, ownList);
}

uint32_t TicSecurePassword(std::string_view password) { return msgbase::TextCrc32(password, false); }

std::string TicFormat(const TicRecord& r, const TicOutbound& out) {
  std::string t;
  // Kept lines tagged 0, the ones that came before any stored keyword, go first.
  Kept(t, r, 0);
  Append(t, "Area %s", r.area.c_str());
  Kept(t, r, kTicArea);
  Append(t, "Origin %s", Address4D(r.origin).c_str());
  Kept(t, r, kTicOrigin);
  // From is always this system's address, all zero when the outbound has none.
  const FtnAddress from = out.ourAddress ? *out.ourAddress : FtnAddress{};
  Append(t, "From %s", Address4D(from).c_str());
  Kept(t, r, kTicFrom);
  Append(t, "File %s", r.file.c_str());
  Kept(t, r, kTicFile);
  // The Replaces line and the lines kept after it appear only when the TIC had a replacement name.
  if (!r.replaces.empty()) {
    Append(t, "Replaces %s", r.replaces.c_str());
    Kept(t, r, kTicReplaces);
  }
  size_t p = 0;
  // Each newline-separated part of the stored description becomes its own Desc line.
  while (p < r.description.size()) {
    size_t nl = r.description.find('\n', p);
    if (nl == std::string::npos) nl = r.description.size();
    Append(t, "Desc %s", r.description.substr(p, nl - p).c_str());
    p = nl + 1;
  }
  Kept(t, r, kTicDesc);
  for (const std::string& m : r.magics) Append(t, "Magic %s", m.c_str());
  Kept(t, r, kTicMagic);
  // Release, Size and Date are each written only when nonzero.
  if (r.release) {
    Append(t, "Release %lu", static_cast<unsigned long>(r.release));
    Kept(t, r, kTicRelease);
  }
  if (r.size) {
    Append(t, "Size %lu", static_cast<unsigned long>(r.size));
    Kept(t, r, kTicSize);
  }
  if (r.date) {
    Append(t, "Date %lu", static_cast<unsigned long>(r.date));
    Kept(t, r, kTicDate);
  }
  // The CRC line is left out when the TIC had no valid CRC or the outbound sets noTicCrc, but the
  // lines kept after it are still written.
  if (r.hasCrc && !out.noTicCrc) Append(t, "CRC %08X", r.crc);
  Kept(t, r, kTicCrc);
  Append(t, "Created By %s %s", std::string(run::kProductName).c_str(), std::string(run::kVersionText).c_str());
  for (const std::string& path : r.paths) Append(t, "Path %s", path.c_str());
  struct tm gmt {};
  const std::time_t now = out.now;
  gmtime_r(&now, &gmt);
  char when[64];
  std::strftime(when, sizeof when, "%a %b %d %H:%M:%S %Y", &gmt);
  // Every earlier Path line is repeated first, then this system's own Path line with its 3D
  // address, the time in seconds and the UTC text fitted to 24 columns.
  Append(t, "Path %u:%u/%u %lu %-24.24s GMT", from.zone, from.net, from.node, static_cast<unsigned long>(now),
         when);
  Kept(t, r, kTicPath);
  // The TIC's own Seenby lines come first, followed by the area's from the outbound.
  for (const FtnAddress& a : r.seenby) Append(t, "Seenby %s", Address4D(a).c_str());
  for (const FtnAddress& a : out.areaSeenby) Append(t, "Seenby %s", Address4D(a).c_str());
  Kept(t, r, kTicSeenby);
  // For a secure downlink the password goes out as 8 upper-case hex digits of its CRC; otherwise
  // it is sent as plain text.
  if (out.securePassword)
    Append(t, "Pw %08X", TicSecurePassword(out.downlinkPassword));
  else
    Append(t, "Pw %s", out.downlinkPassword.c_str());
  Kept(t, r, kTicPw);
  if (!r.author.empty()) {
    Append(t, "Author %s", r.author.c_str());
    Kept(t, r, kTicAuthor);
  }
  return t;
}

}  // namespace tosser::tic
