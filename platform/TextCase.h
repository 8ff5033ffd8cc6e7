// ASCII case rules shared by every program: names, tags, keywords and file
// names of the system are compared and upper-cased by their ASCII letters
// alone, whatever the locale; bytes outside A-Z/a-z (code page 437 letters
// among them) stay as they are.
#pragma once
#include <string>
#include <string_view>

namespace plat {

constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Copies of a text with its ASCII letters upper- or lower-cased.
std::string AsciiUpper(std::string_view text);
std::string AsciiLower(std::string_view text);
// The same in place.
void AsciiUpperInPlace(std::string& text);
void AsciiLowerInPlace(std::string& text);

// Equal texts without regard to case (ASCII letters): "FidoNet" == "fidonet".
bool SameTextNoCase(std::string_view a, std::string_view b);

// Ordering without regard to case: <0, 0 or >0 as a sorts before, with or
// after b, comparing lower-cased bytes as unsigned values; a text sorts
// before every longer text it begins ("AB" < "abc").
int CompareNoCase(std::string_view a, std::string_view b);

// Whether `text` begins / ends with `affix`, without regard to case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);
// Whether `part` stands anywhere in `text`, without regard to case (an empty
// part stands in every text).
bool ContainsNoCase(std::string_view text, std::string_view part);

}  // namespace plat
