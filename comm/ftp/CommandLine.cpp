/*
 * Parses FTP command lines and formats reply lines without keeping state. ParseCommandLine splits
 * off the word at the first space and looks it up, ignoring case, in a table kept in the order of
 * the Command enum, so a table index is the command value. The word and argument are views into
 * the caller's text and stay valid only as long as it does.
 */
#include "comm/ftp/CommandLine.h"

#include <cstdio>

#include "platform/TextCase.h"

namespace welkaftp {

namespace {

// 33 words, one per Command value before kUnknown; the two orders must match.
constexpr std::array<const char*, 33> kWords = {
    "USER", "PASS", "ACCT", "CWD",  "CDUP", "SMNT", "QUIT", "REIN", "PORT", "PASV", "TYPE",
    "STRU", "MODE", "RETR", "STOR", "STOU", "APPE", "ALLO", "REST", "RNFR", "RNTO", "ABOR",
    "DELE", "RMD",  "MKD",  "PWD",  "LIST", "NLST", "SITE", "SYST", "STAT", "HELP", "NOOP"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

CommandLine ParseCommandLine(std::string_view line) {
  CommandLine out;
  const size_t space = line.find(' ');
  out.word = line.substr(0, space);
  if (space != std::string_view::npos) out.argument = line.substr(space + 1);
  for (size_t i = 0; i < kWords.size(); ++i) {
    const std::string_view w = kWords[i];
    if (plat::SameTextNoCase(out.word, w)) {
      out.command = static_cast<int>(i);
      break;
    }
  }
  return out;
}

std::optional<PortArgument> ParsePortArgument(std::string_view text) {
  unsigned values[6];
  size_t pos = 0;
  for (int field = 0; field < 6; ++field) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    unsigned v = 0;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      v = v * 10 + static_cast<unsigned>(text[pos] - '0');
      // Checked after each digit, so an overlong number is refused before v can overflow: "256"
      // fails at its last digit.
      if (v > 255) return std::nullopt;
      ++pos;
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    values[field] = v;
    if (field < 5) {
      if (pos >= text.size() || text[pos] != ',') return std::nullopt;
      ++pos;
    }
  }
  // Any text after the sixth field fails the parse.
  if (pos != text.size()) return std::nullopt;
  PortArgument p;
  for (int i = 0; i < 4; ++i) p.address[static_cast<size_t>(i)] = static_cast<uint8_t>(values[i]);
  // For example, "192,168,1,2,4,1" gives port 4 * 256 + 1 = 1025.
  p.port = static_cast<uint16_t>(values[4] * 256 + values[5]);
  return p;
}

std::string FormatReplyLine(int code, bool more, std::string_view text) {
  char head[16];
  const int n = std::snprintf(head, sizeof head, "%i%c", code, more ? '-' : ' ');
  std::string line(head, static_cast<size_t>(n > 0 ? n : 0));
  // The room for text keeps the line within kReplyLineMax with its CR LF: code 220 gives the head
  // "220 " of 4 bytes and room for 250 text bytes.
  const size_t room = kReplyLineMax - 2 > line.size() ? kReplyLineMax - 2 - line.size() : 0;
  for (size_t i = 0; i < text.size() && i < room; ++i) {
    const char c = text[i];
    // The text stops at a NUL.
    if (c == '\0') break;
    line.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  line += "\r\n";
  return line;
}

}  // namespace welkaftp
