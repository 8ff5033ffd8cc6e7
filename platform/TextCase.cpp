/*
 * ASCII-only case folding and case-blind comparisons on byte strings. Every function goes through
 * the char-level AsciiUpper and AsciiLower, so bytes outside A-Z and a-z are compared and copied
 * exactly as they are.
 */
#include "platform/TextCase.h"

#include <algorithm>

namespace plat {

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  AsciiUpperInPlace(out);
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  AsciiLowerInPlace(out);
  return out;
}

void AsciiUpperInPlace(std::string& text) {
  for (char& c : text) c = AsciiUpper(c);
}

void AsciiLowerInPlace(std::string& text) {
  for (char& c : text) c = AsciiLower(c);
}

bool SameTextNoCase(std::string_view a, std::string_view b) {
  // The four-iterator std::equal also checks that the lengths match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The unsigned cast sorts bytes of 0x80 and above after ASCII. Lower-casing decides where '_'
    // falls: "A_" sorts before "AB", because 0x5F is below 'b' (0x62).
    const auto x = static_cast<unsigned char>(AsciiLower(a[i]));
    const auto y = static_cast<unsigned char>(AsciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && SameTextNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && SameTextNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// An empty part makes std::search return text.begin(), which fails the end() test when text is
// non-empty. The part.empty() check covers that case.
bool ContainsNoCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char x, char y) { return AsciiLower(x) == AsciiLower(y); }) != text.end() ||
         part.empty();
}

}  // namespace plat
