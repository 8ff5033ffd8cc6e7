// The FTP command line: its command word, its argument and the PORT
// argument. Pure functions of the text, so the session, the tests and the
// fuzz test use the same code.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace welkaftp {

// Command indexes, in the order of the command table.
enum Command : int {
  kUser, kPass, kAcct, kCwd, kCdup, kSmnt, kQuit, kRein, kPort, kPasv, kType, kStru, kMode, kRetr, kStor,
  kStou, kAppe, kAllo, kRest, kRnfr, kRnto, kAbor, kDele, kRmd, kMkd, kPwd, kList, kNlst, kSite, kSyst,
  kStat, kHelp, kNoop, kUnknown  // 33: no word of the table
};

struct CommandLine {
  int command = kUnknown;
  std::string_view word;      // as the client wrote it
  std::string_view argument;  // the text after the word and one space; empty without a space
};

// Splits one line (without its CR). The word is matched without regard to
// case. An empty line gives kUnknown with an empty word.
CommandLine ParseCommandLine(std::string_view line);

struct PortArgument {
  std::array<uint8_t, 4> address{};
  uint16_t port = 0;
};

// "h1,h2,h3,h4,p1,p2": six decimal numbers of 0..255 separated by commas
// (blanks around a number are allowed). Nothing, when a field is missing,
// empty, not a number or out of range.
std::optional<PortArgument> ParsePortArgument(std::string_view text);

// The longest reply line, its code, separator and CR LF included.
inline constexpr size_t kReplyLineMax = 256;

// One reply line "code text\r\n" ("code-text\r\n" when `more` lines follow):
// the text cut so that the line stays within kReplyLineMax, CR and LF in it
// made blanks (a line of text cannot start a reply of its own).
std::string FormatReplyLine(int code, bool more, std::string_view text);

}  // namespace welkaftp
