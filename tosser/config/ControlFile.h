// The control file reader: "TOLLMR.CTL" (or the file the command line
// names) and the echo area file it names with AREAFILE, read once at
// start-up into a configuration and its node lists.
//
// Syntax of both files: one keyword and its value per line; text from the
// first ';' on is a comment; a line is read whole, whatever its length
// (nothing cut from it is ever taken for a word); a line ending in '+' continues an ECHO line's links on the
// next line. "APPLICATION <name>" ... "ENDAPP" sections are chosen by the
// application name given after the control file's name on the command line
// ("TOLLMR.CTL(NETMAIL)"); without one, the file is read up to its first
// ENDAPP.
#pragma once
#include <string_view>

#include "tosser/config/Config.h"
#include "tosser/config/NodeLists.h"

namespace tosser::config {

// Reads the control file (default "TOLLMR.CTL"), then the echo area file,
// loads the paused-node list, applies the defaults and checks that the
// vital entries (ADDRESS, NETAREA, INBOUND, and GROUPIN/GROUPOUT with
// GROUP) are there. Returns 0; -1 when the control file is not there
// (after the "Can't Open Config File" message box) or vital entries are
// missing (after the "missing vital info" lines); -2 when the control
// file, the echo area file or the paused-node list is there but could not
// be opened or read whole (logged with the error; for the control file also
// in a message box). `cfg` and `nodes` start empty (the defaults). Worker
// thread only.
int ControlFileRead(TosserConfig& cfg, NodeLists& nodes, const char* name, const char* appName);

// The code (1 to 94) of a control file keyword, compared without regard to
// case over the whole word; 0 for a word that is not a keyword.
int ControlKeywordLookup(std::string_view word);

// Splits the program's first argument: "ALT.CTL(NETMAIL)" -> "ALT.CTL" and
// "NETMAIL". A missing ')' leaves the rest as the application name.
void SplitControlArgument(const std::string& arg, std::string* file, std::string* app);

}  // namespace tosser::config
