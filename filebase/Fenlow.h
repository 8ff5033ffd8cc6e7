// Fenlow, the file base builder: makes a new base in "Files" from the file
// areas' download directories and gives the records the descriptions of the
// file lists kept beside the files. It runs in the BBS directory.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace fenlow {

struct Options {
  std::string areaFile = "System\\File_Areas";  // /Cfilename
  bool fourColumn = false;                      // /4: name, size, date, description
  bool usage = false;                           // /?
  // Why the command line is refused (empty when it is not): an argument
  // that is no option, an unknown letter, "/C" without a file name, /2 or
  // /4 with anything behind it, or both of them.
  std::string error;
};

// Arguments after the program name: '-' or '/' and a letter, any case.
Options ParseOptions(int argc, const char* const* argv);

// One entry of a file list: the file's name and the description text built
// from its line and its continuation lines (lines separated by LF, first
// line's indentation stripped; empty when the entry has no description).
struct ListEntry {
  std::string name;
  std::string text;
};

// Parses a whole file list ("Files.BBS", "00_index.txt", "<area>.BBS"):
// entry lines, up to 19 continuation lines (beginning with a blank) each,
// comment lines (';') and ^Z lines skipped. Lines are read as the system's
// line reader gives them: at most 511 bytes, a longer one in pieces.
std::vector<ListEntry> ParseFileList(std::string_view content, bool fourColumn);

// The description text of one entry before stripping: a long single line
// wrapped at blanks into lines of at most 70 characters, else the
// description and the continuation lines indented by four blanks.
std::string BuildDescription(std::string_view description, const std::vector<std::string>& continuations);

// The whole run in the current directory; progress and messages go to
// `out`. The exit code: 0, 1 usage (a refused command line too: nothing
// runs), 2 area list not found or no file, 3 base not created or the old
// base not readable, 6 a download folder or file list that is there cannot
// be read, or a missing download folder of an area the base holds files of,
// 7 areas not loaded (a list cut short, one that cannot be read whole, or
// while the base holds records one empty or of no valid area), 92 the file base busy (another program held
// "\SEM32\ZarnSaveSem" past its time-out; the base is incomplete).
int RunFenlow(const Options& options, std::FILE* out);

}  // namespace fenlow
