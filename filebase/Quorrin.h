// Quorrin, the file base re-indexer: rebuilds the three indexes of the base
// in "Files" from File.Data (/N), or re-links every record to its
// description (/D), after dropping dead description blocks (/P).
#pragma once
#include <cstdio>

namespace quorrin {

struct Options {
  bool nuke = false;          // /N
  bool descriptions = false;  // /D
  bool prune = false;         // /P
  bool usage = false;         // /?, no arguments, or none of the three
};

// Options begin with '-' or '/'; only their first letter counts, any case.
Options ParseOptions(int argc, const char* const* argv);

// The whole run in the current directory. The exit code (its message
// written to `out`): 0 "Completed.", 1 usage, conflicting options, or
// "Unable to open file system." after a failure.
int RunQuorrin(const Options& options, std::FILE* out);

}  // namespace quorrin
