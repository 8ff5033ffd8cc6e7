// TIC file echo processing: every TIC in the inbound directories is
// checked (its file there and intact, the area one we carry, the sender
// one of the area's R nodes with the right password, not a dupe), its file
// goes into the file area's directory and the file base (or into HOLD for
// a pass-through area), and file and a new TIC go on to every downlink of
// the area through the mailer's flow files.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "filebase/AreaList.h"
#include "tosser/config/RunContext.h"
#include "tosser/tic/TicAreas.h"
#include "tosser/tic/TicFile.h"

typedef struct FileBaseHandle FileBaseHandle;

namespace tosser::tic {

// Loads the file-area control file named by FILEAREA (nothing without it)
// and handles the TICs of every inbound directory in order, with the file
// base "Files" open when it opens. 0, or -1 when HOLD is not an existing
// directory (nothing is touched then).
int TicProcess(const run::RunContext& ctx);

// What one inbound directory's TICs are checked against.
struct TicSetup {
  const std::vector<TicArea>* areas = nullptr;
  const std::vector<FileAreaRecord>* fileAreas = nullptr;
  std::string hold;        // HOLD, as a path of this system
  std::string controlFile; // the file-area control file new areas are appended to
  std::string waiting;     // a TIC a stopped run left, waiting for the file base: not taken afresh
  bool baseWaits = false;  // the file base is there but did not open (no room, an I/O error): its TICs wait
};

// Handles every "*.TIC" of the directory. 0, or -1 when new areas could not
// be appended to the control file. A TIC that stopped for the disk's sake
// (no room, an I/O error: its journal kept for the next run) ends the
// directory's TICs for this run, with *halted set.
int TicDirProcess(const run::RunContext& ctx, const TicSetup& setup, FileBaseHandle* handle,
                  const std::string& directory, bool* halted = nullptr);

// CRC-32 of a file's bytes (reflected 0xEDB88320, start and final inversion
// all ones, as zip has it); the file is opened without following a link.
// Nothing when it cannot be opened or read whole (errno set).
std::optional<uint32_t> TicFileCrc(const std::string& path);

// The dupe log "<HOLD>/<tag>.Dupes": 2 when a line holds the file's name
// (without regard to case), the area number and the CRC; 1 when only name
// and number match; else 0 (also when there is no dupe log); -1 (errno
// set) when it is there and cannot be read whole.
int TicDupeFind(const std::string& hold, const TicRecord& record, const TicArea& area);
// Appends "name number CRC time" to the area's dupe log, the whole line or
// nothing. 0 or -1 (errno set).
int TicDupeLog(const std::string& hold, const std::string& tag, const std::string& name, int32_t number,
               uint32_t crc, std::time_t now);

// Whether a node is the FROM address: zone, net, node and point, and with
// the flag 5 the domains when both have one (without regard to case).
bool TicNodeMatch(const TicNode& node, const ftn::FtnAddress& from);
bool TicSeenByHas(const std::vector<ftn::FtnAddress>& seenby, const TicNode& node);

// The password check of a sender: with the flag S the TIC's PW must be the
// 8 hexadecimal digits of the CRC of the node's password upper-cased,
// else the two passwords must be equal without regard to case.
bool TicPasswordGood(const TicNode& node, const std::string& ticPassword);

// A free name for a file in its directory: the end of its extension
// becomes a number, counting up while the name is taken ("FOO.ZIP" ->
// "FOO.ZI1" ... "FOO.ZI9", "FOO.Z10" ...; "README" -> "README.1").
// Nothing when every number is taken.
std::optional<std::string> TicFreeName(const std::string& directory, const std::string& name);

// Adds a file to the file base in a file area: the record (name, size,
// today's date, the directory's File.Paths record, area, age, security,
// copy flag) with its index entries, then its description; the directory
// is the path's part before its last separator and goes into File.Paths
// when no record holds it. ZARN result of the index update (0 success).
uint32_t FileEntryAdd(FileBaseHandle* handle, const std::string& description, const std::string& path,
                      const std::string& name, const FileAreaRecord& area);

// Writes the current record with its index entries; as a new record
// (appended) or in place. ZARN result.
uint32_t FileIndexAdd(FileBaseHandle* handle, bool asNew);

// Appends the file's entry to "Files.BBS" in `directory`: the name in 12
// columns and the description wrapped to the TIC2FILESBBS widths, whole or
// not at all. 0, or the errno of the open or write that failed.
int FilesBbsAppend(const std::string& directory, const std::string& name, const std::string& description,
                   const std::array<int32_t, 3>& widths);
// The text FilesBbsAppend writes.
std::string FilesBbsEntry(const std::string& name, const std::string& description,
                          const std::array<int32_t, 3>& widths);

}  // namespace tosser::tic
