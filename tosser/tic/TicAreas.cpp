/*
 * Reads the file-area control file into areas with their nodes, finds an area by its tag, and
 * appends areas found by the TIC processing to the end of that file. TicAreasLoad reads lines
 * through TicTextRead, TicTextLine, TicLineSplit and TicKeywordLookup, shared with the TIC parser,
 * so comments and line ends are handled the same way in both. A FILEAREA line opens an area, and
 * FLAGS and node lines attach to the area opened last. New areas are checked with
 * TicNewAreaWritable, turned into text by TicNewAreasText and written by TicNewAreasAppend.
 */
#include "tosser/tic/TicAreas.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/FtnText.h"
#include "platform/TextCase.h"
#include "platform/UniqueFd.h"
#include "tosser/base/Log.h"
#include "tosser/base/Utility.h"
#include "tosser/tic/TicFile.h"

namespace tosser::tic {
using ftn::FtnAddress;
using ftn::NodeEntry;

namespace {


// Returns the text up to the first blank and sets rest to the index of the next word after the
// blanks; a text starting with a blank gives an empty word, and a one-word text sets rest to its
// size.
std::string FirstWord(const std::string& text, size_t& rest) {
  size_t end = 0;
  while (end < text.size() && !plat::IsBlank(text[end])) ++end;
  rest = end;
  while (rest < text.size() && plat::IsBlank(text[rest])) ++rest;
  return text.substr(0, end);
}

// A substring match without regard to case, so the options may stand in any order and case on the
// FLAGS line.
bool ContainsNoCase(const std::string& text, const char* word) {
  return run::TextFindNoCase(text.c_str(), word) != nullptr;
}

// Letters not listed are ignored and repeated ones change nothing; "CH", for instance, gives
// kTicNodeCrash|kTicNodeHold, 0x0C.
uint8_t FlagBits(const std::string& letters) {
  uint8_t flags = 0;
  for (char c : letters) {
    switch (plat::AsciiUpper(c)) {
      case 'R': flags |= kTicNodeRead; break;
      case 'W': flags |= kTicNodeWrite; break;
      case 'H': flags |= kTicNodeHold; break;
      case 'C': flags |= kTicNodeCrash; break;
      case 'D': case 'P': flags |= kTicNodeDirect; break;
      case 'N': case 'M': flags |= kTicNodeNormal; break;
      case '5': flags |= kTicNodeDomain; break;
      case 'S': flags |= kTicNodeSecure; break;
      default: break;
    }
  }
  return flags;
}

// Writes one log line per area and per node, then one more line for each flag bit set in the table
// below.
void Dump(const std::vector<TicArea>& areas) {
  run::LogVerbose(2, "TIC Areas:");
  for (const TicArea& a : areas) {
    run::LogVerbose(2, "Area %d (%s)", a.number, a.tag.c_str());
    for (const TicNode& n : a.nodes) {
      // Passwords never reach the log.
      run::LogVerbose(2, "%u:%u/%u.%u@%s %s", n.address.zone, n.address.net, n.address.node, n.address.point,
                      n.address.domain.c_str(), n.password.empty() ? "" : "********");
      static const struct {
        uint8_t bit;
        const char* text;
      } kFlags[] = {{kTicNodeRead, "  (Read)"},     {kTicNodeWrite, "  (Write)"},   {kTicNodeHold, "  (Hold)"},
                    {kTicNodeCrash, "  (Crash)"},   {kTicNodeDirect, "  (Direct)"}, {kTicNodeNormal, "  (Normal)"},
                    {kTicNodeNormal, "  (Manual)"}};
      for (const auto& f : kFlags)
        if (n.flags & f.bit) run::LogVerbose(2, "%s", f.text);
    }
  }
}

// True only for a non-empty word with no blank, control byte, ';' or DEL, so it reads back as one
// word and is not cut off as a comment; bytes from 0x80 up pass.
bool WordIsPlain(const std::string& text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (c <= ' ' || c == ';' || c == 0x7F) return false;
  return true;
}

}  // namespace

int TicAreasLoad(const std::string& path, const NodeEntry* ownList, std::vector<TicArea>& areas, bool dump) {
  areas.clear();
  std::string text;
  if (const int err = TicTextRead(path, text); err != 0) {
    errno = err;
    return err == ENOENT ? -1 : -2;
  }
  // previous holds the address of the last node line that parsed and completes partial addresses
  // on the next one; until a line parses, ownList does this.
  NodeEntry previous;
  bool havePrevious = false;
  std::string lastPassword;
  std::string line;
  std::string word, tail;
  int lineNumber = 0;
  size_t pos = 0;
  for (std::string_view piece; TicTextLine(text, pos, piece);) {
    line = piece;
    ++lineNumber;
    if (!TicLineSplit(line, word, tail)) continue;
    const int code = TicKeywordLookup(word);
    if (code == kTicFileArea) {
      TicArea area;
      size_t after = 0;
      const std::string number = FirstWord(tail, after);
      // strtol gives 0 for a missing or non-numeric number, and 0 makes the area a pass-through
      // one.
      area.number = static_cast<int32_t>(std::strtol(number.c_str(), nullptr, 10));
      size_t unused = 0;
      // The tag is the second word, cut to kTicTagMax; anything after it is ignored.
      area.tag = FirstWord(tail.substr(after), unused).substr(0, kTicTagMax);
      areas.push_back(std::move(area));
    } else if (code == kTicFlags) {
      if (areas.empty()) continue;
      const std::string& options = tail;
      uint8_t& o = areas.back().options;
      if (ContainsNoCase(options, "DLDIR")) o |= kTicAreaDlDir;
      if (ContainsNoCase(options, "NOTICCRC")) o |= kTicAreaNoTicCrc;
      if (ContainsNoCase(options, "CHECKDUPES")) o |= kTicAreaCheckDupes;
    } else if (code == kTicNone) {
      if (areas.empty()) continue;
      NodeEntry parsed;
      // parsed starts as the previous address (or ownList's), so the parts a line leaves out, such
      // as zone and net in "/20", keep those values.
      const NodeEntry* base = ownList;
      if (havePrevious) {
        static_cast<FtnAddress&>(parsed) = previous;
        base = &previous;
      } else if (ownList) {
        static_cast<FtnAddress&>(parsed) = *ownList;
      }
      // The address is the line's first word, so parsing starts at the line itself, which
      // TicLineSplit has already stripped of its comment and outer blanks.
      const char* cursor = line.c_str();
      // The sysop writes this file: a mistyped address is refused (and said),
      // never read as another node.
      if (ftn::FtnAddressParseWhole(&cursor, &parsed, base) != 0) {
        size_t unused = 0;
        const std::string bad = FirstWord(line, unused);
        run::LogText("Address \"%s\" does not parse (%s line %d): node line skipped",
                     bad.substr(0, bad.find('(')).c_str(), path.c_str(), lineNumber);
        continue;
      }
      std::string rest(cursor);
      run::StripLeading(rest);
      size_t after = 0;
      std::string password = FirstWord(rest, after);
      // '.' takes the last password given anywhere earlier in the file, across areas, and is empty
      // when none has been given yet; an explicit password becomes the new last one.
      if (password == ".") password = lastPassword;
      else if (!password.empty()) lastPassword = password;
      size_t unused = 0;
      const std::string letters = FirstWord(rest.substr(after), unused);
      TicNode node;
      node.address = parsed;
      node.password = password;
      node.flags = FlagBits(letters);
      areas.back().nodes.push_back(std::move(node));
      // Cleared before the address is copied in, so only the address carries over to the next
      // line.
      previous = NodeEntry{};
      static_cast<FtnAddress&>(previous) = parsed;
      havePrevious = true;
    }
  }
  if (dump) Dump(areas);
  return 0;
}

const TicArea* TicAreaByTag(const std::vector<TicArea>& areas, const std::string& tag) {
  for (const TicArea& a : areas)
    if (plat::SameTextNoCase(a.tag, tag)) return &a;
  return nullptr;
}

// '.' is refused as a password because TicAreasLoad would read it back as a repeat of the previous
// password.
bool TicNewAreaWritable(const TicNewArea& area) {
  return WordIsPlain(area.tag) && area.tag.size() <= kTicTagMax && WordIsPlain(area.password) &&
         area.password != "." && ftn::DomainIsValid(area.from.domain);
}

std::string TicNewAreasText(const std::vector<TicNewArea>& areas, int32_t number, std::time_t now) {
  std::string text;
  char buf[512];
  for (const TicNewArea& a : areas) {
    std::snprintf(buf, sizeof buf, "%-13s %-10d %s\r\n", "FILEAREA", number, a.tag.c_str());
    text += buf;
    // The sender is written in 4D form, with "@domain" only when it has a domain, and gets the
    // flag R, so it may send in the area and receives nothing.
    std::string address = ftn::Ftn4DText(a.from);
    if (!a.from.domain.empty()) address += "@" + a.from.domain;
    std::snprintf(buf, sizeof buf, "%-13s %-10s R\r\n\r\n", address.c_str(), a.password.c_str());
    text += buf;
  }
  struct tm local {};
  localtime_r(&now, &local);
  // "Tue 14 Nov 23 22:13": the year in two digits, as the file always had it.
  char day[32], hour[16], year[8];
  std::strftime(day, sizeof day, "%a %d %b", &local);
  std::strftime(hour, sizeof hour, "%H:%M", &local);
  // The year is computed from tm_year: 123 gives 2023 and then "23".
  std::snprintf(year, sizeof year, "%02d", (local.tm_year + 1900) % 100);
  text += ";File Area Control Edited On ";
  text += std::string(day) + " " + year + " " + hour;
  text += "\r\n";
  return text;
}

int TicNewAreasAppend(const std::string& path, const std::vector<TicNewArea>& areas, int32_t number,
                      std::time_t now) {
  // With O_APPEND every write goes to the current end of the file.
  const plat::UniqueFd fd(plat::OpenFile(path, O_RDWR | O_CREAT | O_APPEND, 0644));
  if (!fd) return errno ? errno : EIO;
  std::string text = TicNewAreasText(areas, number, now);
  // A last line without its end would swallow the first new one.
  const off_t size = lseek(fd.get(), 0, SEEK_END);
  char last = '\n';
  // An empty file, or a last byte that cannot be read, gets no extra line end; a file whose last
  // line lacks its newline gets a CRLF in front of the first FILEAREA line.
  if (size > 0 && plat::ReadFullAt(fd.get(), &last, 1, size - 1) == 1 && last != '\n') text.insert(0, "\r\n");
  // A failure returns its errno, with EIO used when errno is 0, so a failure never comes back as
  // 0.
  if (!plat::WriteAll(fd.get(), text.data(), text.size())) return errno ? errno : EIO;
  return 0;
}

}  // namespace tosser::tic
