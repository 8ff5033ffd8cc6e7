// Quorrin, the file base re-indexer: rebuilds the three indexes of the base
// in "Files" from File.Data (/N), or re-links every record to its
// description (/D), after dropping dead description blocks (/P).
#pragma once
#include <cstdio>
#include <string>

namespace quorrin {

struct Options {
  bool nuke = false;          // /N
  bool descriptions = false;  // /D
  bool prune = false;         // /P
  bool usage = false;         // /?, no arguments, none of the three, or an error
  // Why the command line is refused: an argument that is no option or an
  // option letter other than N, D, P and ?.
  std::string error;
};

// Options begin with '-' or '/'; only their first letter counts, any case
// ("/Nonsense" is /NUKE).
Options ParseOptions(int argc, const char* const* argv);

// The whole run in the current directory. The exit code (its message
// written to `out`): 0 "Completed.", 1 usage, a refused command line,
// conflicting options, or "Unable to open file system." after a failure
// (one that could not open or read a file of the base, write or flush one,
// or sync the folder after a rename; the line before names it).
int RunQuorrin(const Options& options, std::FILE* out);

}  // namespace quorrin
