// The archive of removed messages: one plain-text entry per message.
#include <cstdio>
#include <string>

#include "msgmaint/MsgPack.h"

namespace msgbase {}
using namespace msgbase;

namespace msgmaint {
namespace {

// Copies a fixed-size field up to its first NUL, or all `size` bytes when it has none, so an
// unterminated field is never read past its end.
std::string Field(const char* field, size_t size) {
  size_t n = 0;
  while (n < size && field[n]) ++n;
  return std::string(field, n);
}
template <size_t N>
std::string Field(const char (&field)[N]) {
  return Field(field, N);
}

// A NUL inside the view ends the text just as its end does.
bool AtEnd(std::string_view text, size_t i) { return i >= text.size() || text[i] == '\0'; }
// LF and soft CR (0x8D) are dropped wherever they stand.
bool Skipped(char c) { return c == '\n' || static_cast<unsigned char>(c) == 0x8D; }

}  // namespace

// Fills `line` with at most `width` characters from `cursor` on and moves `cursor` past them;
// false once only skipped bytes or lines remain.
bool ArchiveLineWrap(std::string& line, std::string_view text, size_t& cursor, size_t width) {
  line.clear();
  while (!AtEnd(text, cursor) && Skipped(text[cursor])) ++cursor;
  // A line that starts with 0x01 is skipped whole, through its CR.
  while (!AtEnd(text, cursor) && text[cursor] == '\001') {
    while (!AtEnd(text, cursor) && text[cursor] != '\r') ++cursor;
    while (!AtEnd(text, cursor) && (text[cursor] == '\r' || Skipped(text[cursor]))) ++cursor;
  }
  if (AtEnd(text, cursor)) return false;
  // Lets a wrap move the cursor back to a blank's place in `text`, since skipped bytes make line
  // and text positions differ.
  std::vector<size_t> from;  // where each copied character stood
  while (!AtEnd(text, cursor) && text[cursor] != '\r' && line.size() < width) {
    if (!Skipped(text[cursor])) {
      line.push_back(text[cursor]);
      from.push_back(cursor);
    }
    ++cursor;
  }
  if (!AtEnd(text, cursor) && text[cursor] == '\r') {
    ++cursor;
  } else if (line.size() == width && !AtEnd(text, cursor)) {
    if (text[cursor] == ' ') {
      while (!AtEnd(text, cursor) && text[cursor] == ' ') ++cursor;
    } else {
      const size_t blank = line.rfind(' ');
      // A word longer than the line is cut hard where the line is full.
      if (blank != std::string::npos && blank > 0) {
        cursor = from[blank] + 1;
        line.resize(blank);
      }
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return true;
}

std::string ArchiveEntry(int32_t board, uint32_t oldNumber, const MsgHeader& h, std::string_view text) {
  std::string out = "\r\n\r\n" + std::string(77, '-');
  char buf[160];
  std::snprintf(buf, sizeof buf, "\r\nBoard #%u  *  Message #%u: ", static_cast<unsigned>(board), oldNumber);
  out += buf;
  static const struct {
    uint16_t bit;
    const char* tag;
  } kTags[] = {{0x0001, "(Priv)"},    {0x0002, "(CRASH)"},   {0x0080, "(Kill)"},    {0x0008, "(Sent)"},
               {0x0020, "(Fwd)"},     {0x0004, "(Recd)"},    {0x1000, "(Rec.Req)"}, {0x2000, "(Recpt)"},
               {0x4000, "(Aud.Req)"}, {0x8000, "(Up.Req)"}};
  // Every set bit adds its tag, in table order.
  for (const auto& t : kTags)
    if (h.attribute & t.bit) out += t.tag;
  const bool netmail = (h.status & kMsgStatusNetmail) != 0;
  out += "\r\nTo:   " + Field(h.to);
  if (netmail) {
    std::snprintf(buf, sizeof buf, " (%u/%u)", h.destNet, h.destNode);
    out += buf;
  }
  out += "\r\nFrom: ";
  if (h.status & kMsgStatusAnonymous)
    out += "*Anonymous* (" + Field(h.from) + ")";
  else
    out += Field(h.from);
  if (netmail) {
    std::snprintf(buf, sizeof buf, " (%u:%u/%u.%u)", h.origZone, h.origNet, h.origNode, h.origPoint);
    out += buf;
  }
  out += "\r\nOn:   " + Field(h.date) + "\r\n";
  // The first file bit found picks the label; none gives "Subj: ".
  const char* label = (h.attribute & kMsgAttrFileAttached) ? "File: "
                      : (h.attribute & kMsgAttrFileRequest) ? "FReq: "
                      : (h.attribute & kMsgAttrFileUpdateRequest) ? "UReq: "
                                                                   : "Subj: ";
  out += label + Field(h.subject) + "\r\n\r\n";
  std::string line;
  size_t cursor = 0;
  while (ArchiveLineWrap(line, text, cursor, 72)) out += line + "\r\n";
  return out;
}

}  // namespace msgmaint
