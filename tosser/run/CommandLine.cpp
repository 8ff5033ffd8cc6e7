/*
 * Turns the command-line words into one CommandLetters record. Leading '-' and '/' are dropped
 * from each word, and its first letter, in any case, sets a phase bit, a flag or a priority; for
 * some letters the second letter picks which. Parsing stops at '?', at an unknown letter, or at a
 * lowercase 'r', whose rescan takes the words after it as its arguments. The caller learns why it
 * stopped from `stop`.
 */
#include "tosser/run/CommandLine.h"

#include <charconv>
#include <system_error>

#include "platform/TextCase.h"
#include "tosser/base/RunState.h"

namespace tosser::run {

namespace {

// The rescan command: address, tag and an optional count as the arguments
// after the one holding the 'r'.
void ParseRescan(const std::vector<std::string>& letters, size_t index, CommandLetters& out) {
  // The address and the tag must both be there.
  if (index + 2 >= letters.size()) {
    // Both the address and the tag words must follow the 'r' word: with {"-r", "2:250/5"} index is
    // 0, 0 + 2 >= 2, and the syntax stop is set.
    out.stop = CommandStop::RescanSyntax;
    return;
  }
  RescanRequest r;
  // The address is one word the sysop typed: a slip in it never reads as
  // another node.
  const char* cursor = letters[index + 1].c_str();
  // The parse must use up the whole word, so "2:250/5x" stops here instead of rescanning 2:250/5.
  if (FtnAddressParseWhole(&cursor, &r.node, nullptr) != 0 || *cursor != '\0') {
    out.stop = CommandStop::RescanSyntax;
    return;
  }
  std::string tag = letters[index + 2];
  // At most one quote is taken off each end, so a tag given as "" becomes empty.
  if (!tag.empty() && tag.front() == '"') tag.erase(0, 1);
  if (!tag.empty() && tag.back() == '"') tag.pop_back();
  r.tag = tag;
  if (index + 3 < letters.size()) {
    // All digits and in range, else nothing is rescanned: "5O" is no 5.
    const std::string& word = letters[index + 3];
    int count = 0;
    // from_chars would read "-5" as a number, so the check on the first character turns it away; a
    // count too big for int fails through ec.
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), count);
    if (word.empty() || word.front() < '0' || word.front() > '9' || ec != std::errc() ||
        end != word.data() + word.size()) {
      out.stop = CommandStop::BadNumber;
      out.badWord = word;
      return;
    }
    r.count = count;
  }
  out.rescan = r;
}

}  // namespace

CommandLetters ParseCommandLetters(const std::vector<std::string>& letters) {
  CommandLetters out;
  for (size_t index = 0; index < letters.size(); ++index) {
    const std::string& arg = letters[index];
    size_t i = 0;
    while (i < arg.size() && (arg[i] == '-' || arg[i] == '/')) ++i;
    // A word made only of dashes or slashes is skipped, not an error.
    if (i >= arg.size()) continue;
    const char c = plat::AsciiUpper(arg[i]);
    const char next = i + 1 < arg.size() ? plat::AsciiUpper(arg[i + 1]) : '\0';
    switch (c) {
      // 'A' is accepted and changes nothing.
      case 'A': break;
      case 'C': out.phases |= kPhasePurge; break;
      case 'E': out.phases |= kPhaseExport; break;
      case 'M':
        if (next == 'P') out.priorities.push_back(PriorityLetter::Max);
        else out.phases |= kPhaseUpdateReq;
        break;
      case 'I':
        if (next == 'P') out.priorities.push_back(PriorityLetter::Idle);
        else out.phases |= kPhaseToss;
        break;
      case 'F':
        if (next == 'I') out.phases |= kPhaseTic;
        else out.allowFullModerated = true;
        break;
      case 'P': out.allowPartialModerated = true; break;
      case 'N':
        if (next == 'G') out.phases |= kPhaseNoGroups;
        else if (next == 'E') out.phases |= kPhaseNoEchoes;
        else if (next == 'P') out.priorities.push_back(PriorityLetter::Normal);
        else {
          out.stop = CommandStop::UnknownN;
          out.offending = next;
          return out;
        }
        break;
      case 'R':
        if (next == 'O') {
          out.phases |= kPhaseRouting;
        } else if (arg[i] == 'r') {
          ParseRescan(letters, index, out);
          return out;
        }
        break;
      case 'S': out.noTossLogRequest = true; break;
      case 'T':
      // 'T' and 'X' set the same flag.
      case 'X': out.exportTossLogOnly = true; break;
      case 'W': out.waitForRunning = true; break;
      case 'H':
        if (next == 'P') out.priorities.push_back(PriorityLetter::High);
        else out.waitForRunning = true;
        break;
      case 'L':
        if (next == 'P') out.priorities.push_back(PriorityLetter::Low);
        else out.waitForRunning = true;
        break;
      case '?':
        out.stop = CommandStop::Usage;
        return out;
      default:
        out.stop = CommandStop::UnknownCommand;
        out.offending = c;
        return out;
    }
  }
  return out;
}

}  // namespace tosser::run
