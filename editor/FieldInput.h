// The one-line field editor every typed value goes through: drawn at a fixed
// place with a visible width, a maximum length, a character class that
// filters the keys, optional hidden echo and optional overwrite-only
// (fixed) editing.
#pragma once
#include <string>

#include "editor/Console.h"

namespace kandrel {

// Character classes; a field combines them.
namespace fieldclass {
inline constexpr int kFixed = 0x001;        // overwrite only, no Insert/Delete/Backspace
inline constexpr int kHidden = 0x002;       // "*" per character
inline constexpr int kFlags = 0x004;        // upper-cased, only "X" and "-"
inline constexpr int kAlnum = 0x008;        // letters and digits
inline constexpr int kAlpha = 0x010;        // letters
inline constexpr int kDigits = 0x020;       // digits
inline constexpr int kDate = 0x040;         // digits and "-", starts in overwrite mode
inline constexpr int kText = 0x080;         // letters, digits, blank and "."
inline constexpr int kFileName = 0x100;     // no : ; , = + " \ / * ? [ ] < > | blank tab
inline constexpr int kNumberList = 0x200;   // letters, digits, "-" and ","
inline constexpr int kFilePattern = 0x400;  // as kFileName, but "*" and "?" pass
}  // namespace fieldclass

// Whether a key may be typed into a field of the class; *key is upper-cased
// for kFlags.
bool FieldKeyAllowed(int fieldClass, int* key);

// Edits `text` at (row, column). Enter and Alt-X accept: the text then holds
// the new value (at most maxLength characters). Escape keeps the old value.
// Returns true when the edit was accepted. A longer initial text is cut to
// maxLength.
bool FieldInput(Console& con, int row, int column, int width, std::string& text, int maxLength, int fieldClass);

}  // namespace kandrel
