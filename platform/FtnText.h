// FTN text helpers shared by every program that reads or writes FidoNet
// records: the text of fixed-size slots (NUL-terminated unless full), the
// blank test of FTN lines, and the "zone:net/node.point" address forms.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/TextCase.h"

namespace plat {

// The text of a fixed-size slot: up to its first NUL, or all of it when it
// holds none ("Ann\0\0" -> "Ann"; a full 20-byte date slot -> 20 characters).
inline std::string_view SlotText(const char* slot, size_t width) { return {slot, strnlen(slot, width)}; }
template <size_t N>
std::string_view SlotText(const char (&slot)[N]) {
  return SlotText(slot, N);
}

// A text up to its first NUL, or the whole view when it holds none.
inline std::string_view UpToNul(std::string_view text) { return text.substr(0, text.find('\0')); }

// Fills a slot with a text (up to its first NUL) and zeros behind it; the
// text is cut to width-1 bytes when `terminated`, else to the full width.
void SlotCopy(char* slot, size_t width, std::string_view text, bool terminated = true);
template <size_t N>
void SlotCopy(char (&slot)[N], std::string_view text, bool terminated = true) {
  SlotCopy(slot, N, text, terminated);
}

// The blanks that separate words on FTN lines: space and tab.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// The words of a text, split at blanks (at most `most` of them).
std::vector<std::string> Words(std::string_view text, size_t most = std::string_view::npos);

// "2:5047/13.1"
std::string FtnAddress4D(unsigned zone, unsigned net, unsigned node, unsigned point);
// "fidonet#2:5047/13.1" (area-control and SPTH texts; "#2:5047/13.1" without a domain).
std::string FtnAddressDomainFirst(std::string_view domain, unsigned zone, unsigned net, unsigned node,
                                  unsigned point);
// "2:5047/13.1@fidonet" ("2:5047/13.1@" without a domain).
std::string FtnAddressDomainLast(unsigned zone, unsigned net, unsigned node, unsigned point,
                                 std::string_view domain);

// Domains of two addresses that are the same: equal without regard to
// case, or one of them absent ("" matches any domain).
inline bool FtnDomainSame(std::string_view a, std::string_view b) {
  return a.empty() || b.empty() || SameTextNoCase(a, b);
}

// The zone:net/node.point part of an address, for comparisons.
struct Ftn4D {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
  friend bool operator==(const Ftn4D&, const Ftn4D&) = default;
};

// Two FTN addresses are the same when zone, net, node and point are equal
// and their domains are the same (FtnDomainSame): "2:5047/13.0@FidoNet" ==
// "2:5047/13.0" == "2:5047/13.0@fidonet", != "2:5047/13.0@othernet".
inline bool FtnAddressSame(const Ftn4D& a, std::string_view domainA, const Ftn4D& b, std::string_view domainB) {
  return a == b && FtnDomainSame(domainA, domainB);
}

}  // namespace plat
