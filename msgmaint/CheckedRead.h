// Reading the text files of the message base utility (the area list, an
// action file) whole, so that a read error is told from the end of the file:
// a list or a command file cut short by an error is never taken for the
// whole of it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace msgmaint {

// Reads the file (its name found case-blind) into `bytes`; 0, or the errno
// of the open or of a read (ENOENT: the file is not there).
[[nodiscard]] int WholeFileRead(const std::string& path, std::string& bytes);

// The lines of a text (a byte-order mark at its start passed over): each
// LF ends one, a CR before it is dropped; with
// `stopAtCtrlZ` a ^Z ends the text (what stood before it on its line counts).
std::vector<std::string> TextLines(std::string_view text, bool stopAtCtrlZ);

}  // namespace msgmaint
