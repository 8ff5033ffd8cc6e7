// How the small tools stop on an error: message n of the tool's own table on
// standard output, then exit code n. Message 0 of every table is the tool's
// text for a run without errors ("Complete, No Errors").
#pragma once
#include <cstdio>
#include <span>

namespace userbase {

using ErrorTable = std::span<const char* const>;

// Writes message n of the table and a new line to `out` and returns n; a
// number outside the table writes "Error %d". For tools that finish their
// own clean-up before ending.
int FatalMessage(ErrorTable table, int n, std::FILE* out = stdout);

// FatalMessage to standard output, then ends the process with exit code n.
[[noreturn]] void FatalExit(ErrorTable table, int n);

}  // namespace userbase
