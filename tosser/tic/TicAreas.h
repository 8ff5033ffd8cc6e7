// The TIC file-area control file (FILEAREA in the control file): which
// file echoes this system carries, the file base area each goes into, the
// nodes that may send files in it (and their passwords) and the nodes that
// receive them.
//
//   FILEAREA 12 TESTFILES
//   FLAGS    DLDIR CHECKDUPES
//   2:5047/1   SECRET  R          ; our hub sends
//   /20        .       CH         ; a downlink, same password, crash + hold
//
// A node line gives an address (omitted parts from the node before, the
// first from this system's first address), a password ('.' repeats the
// password given last) and flag letters in any case.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "tosser/ftn/Address.h"

namespace tosser::tic {

// Flag letters of a node.
enum TicNodeFlags : uint8_t {
  kTicNodeRead = 0x01,    // R: may send files in the area; gets none
  kTicNodeWrite = 0x02,   // W: stored only
  kTicNodeHold = 0x04,    // H
  kTicNodeCrash = 0x08,   // C
  kTicNodeDirect = 0x10,  // D or P
  kTicNodeNormal = 0x20,  // N or M
  kTicNodeDomain = 0x40,  // 5: the domain counts when FROM is compared
  kTicNodeSecure = 0x80,  // S: the TIC's PW is the CRC of the password
};

// Options of an area (its FLAGS line).
enum TicAreaOptions : uint8_t {
  kTicAreaDlDir = 0x01,       // files go to the file area's DLPATH, not its ULPATH
  kTicAreaNoTicCrc = 0x02,    // no CRC check
  kTicAreaCheckDupes = 0x04,  // keep and check the area's dupe log
};

struct TicNode {
  ftn::FtnAddress address;
  std::string password;
  uint8_t flags = 0;
};

struct TicArea {
  int32_t number = 0;  // file area NUMBER; 0: pass-through, no file base
  std::string tag;
  uint8_t options = 0;
  std::vector<TicNode> nodes;
};

// Reads the file into `areas` (cleared first), in file order. Lines are
// read whole, whatever their length; text from ';' on is a comment.
// A node line whose address does not parse is skipped; node lines before
// the first FILEAREA line and lines of other TIC keywords are ignored.
// With `dump` the areas are written to the log at verbose level 2, the
// passwords masked. 0, -1 when the file is not there, or -2 (errno set,
// no areas) when it is there and cannot be opened or read whole.
int TicAreasLoad(const std::string& path, const ftn::NodeEntry* ownList, std::vector<TicArea>& areas,
                 bool dump = false);

// The area with the tag, compared without regard to case; null when none.
const TicArea* TicAreaByTag(const std::vector<TicArea>& areas, const std::string& tag);

// An area the TIC processing found and may add to the control file.
struct TicNewArea {
  std::string tag;
  std::string password;  // the sender's TIC password
  ftn::FtnAddress from;  // the sender
};

// Whether a new area can be written so that it reads back as it was: a tag
// and a password of one word each, without ';' or control bytes.
bool TicNewAreaWritable(const TicNewArea& area);

// The lines of new areas as appended to the control file: per area a
// FILEAREA line with the area number and the tag, the sender's node line
// with its password and the flag R, an empty line; then the edit note with
// the local time of `now`. Every field is followed by at least one blank,
// so long addresses and passwords stay whole.
std::string TicNewAreasText(const std::vector<TicNewArea>& areas, int32_t number, std::time_t now);

// Appends them to the file. 0, or the errno of the open or write.
int TicNewAreasAppend(const std::string& path, const std::vector<TicNewArea>& areas, int32_t number,
                      std::time_t now);

}  // namespace tosser::tic
