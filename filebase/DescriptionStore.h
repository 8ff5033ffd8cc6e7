// How a description text is stored in File.Descriptions: shared by the
// file base library and the builder, which writes a whole new
// File.Descriptions in one piece.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zarn {

// Stored form of a description text: the lines as they go into the file,
// escaped and wrapped (see Zarn.h), and the text that loading them gives.
struct StoredDescription {
  std::string lines;   // each line followed by CR LF
  std::string text;    // each line followed by LF, at most 4095 characters
  uint32_t count = 0;  // lines
};

// The escape byte put in front of a stored line that would begin with ';',
// ':' or itself.
inline constexpr char kLineEscape = '\x10';
// The longest stored line, escape byte included: a reader's 512-byte buffer
// takes it with its CR in one piece.
inline constexpr size_t kStoredLineMax = 510;
inline constexpr uint32_t kDescriptionLinesMax = 50;
inline constexpr size_t kDescriptionTextMax = 4095;

inline bool NeedsEscape(char first) { return first == ';' || first == ':' || first == kLineEscape; }

inline StoredDescription StoreDescription(const char* text) {
  StoredDescription out;
  if (!text) return out;
  const std::string_view all(text, strnlen(text, kDescriptionTextMax));
  // Store one line: wrapped into pieces a reader takes whole, each escaped
  // when it would look like a header or a dead line. False once full.
  auto store = [&out](std::string_view line) {
    do {
      size_t room = kStoredLineMax - (!line.empty() && NeedsEscape(line[0]) ? 1 : 0);
      std::string_view piece = line.substr(0, room);
      line.remove_prefix(piece.size());
      if (out.count == kDescriptionLinesMax || out.text.size() + piece.size() + 1 > kDescriptionTextMax) return false;
      if (!piece.empty() && NeedsEscape(piece[0])) out.lines += kLineEscape;
      out.lines.append(piece);
      out.lines += "\r\n";
      out.text.append(piece);
      out.text += '\n';
      ++out.count;
    } while (!line.empty());
    return true;
  };
  // Lines end at LF, CR LF or a lone CR; a last line without an end counts.
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] != '\n' && all[i] != '\r') continue;
    if (!store(all.substr(start, i - start))) return out;
    if (all[i] == '\r' && i + 1 < all.size() && all[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < all.size()) store(all.substr(start));
  return out;
}

}  // namespace zarn
