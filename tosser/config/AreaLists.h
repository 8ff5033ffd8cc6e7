// The message and file area lists and the toss log, loaded once at start-up
// on three threads and read-only afterwards.
//
// The message areas come from "System\Message_Areas": each echo area and
// group names its message base by NUMBER, looked up here. The file areas
// come from "System\File_Areas" (the TIC areas' directories). The toss log
// "VantriToss.Log" lists the message areas the BBS stored new local
// messages in since the last run.
#pragma once
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filebase/AreaList.h"
#include "tosser/base/RunState.h"
#include "tosser/config/NodeLists.h"

namespace tosser::config {
using tosser::ftn::FtnAddress;
using tosser::ftn::NodeEntry;

// One message area, as the tosser keeps it.
struct MsgAreaRecord {
  // NAME with every '\', '/', '^', '*', '?' and '|' made '_' ('%' is kept):
  // the base name of the area's ".Data", ".Text" and ".Index" files.
  std::string name;
  std::string description;  // DESC
  std::string forceTo;      // FORCETO, at most 35 characters
  // PATH with '/' made '\' and trailing separators removed; empty: the
  // message bases lie in MSGDIR.
  std::string path;
  int32_t age = 0;          // AGE
  int32_t readSecurity1 = 0, readSecurity2 = 0, readFlags1 = 0, readFlags2 = 0;      // RSEC1 .. RFLAGS2
  int32_t writeSecurity1 = 0, writeSecurity2 = 0, writeFlags1 = 0, writeFlags2 = 0;  // WSEC1 .. WFLAGS2
  int32_t sysopSecurity1 = 0, sysopSecurity2 = 0, sysopFlags1 = 0, sysopFlags2 = 0;  // SSEC1 .. SFLAGS2
  int32_t flags = 0;        // FLAGS
  // The own address given by ADDRESS (or the main address when ADDRESS
  // names none of them); null without ADDRESS.
  NodeEntry* address = nullptr;
  int32_t number = 0;       // NUMBER, 1 to 10240
  std::string password;     // PASSWORD, at most 35 characters
};

// FLAGS bits of message areas the tosser tests.
enum MsgAreaFlags : int32_t {
  kMsgAreaRestricted = 0x02,
  kMsgAreaNews = 0x2000,
  kMsgAreaSquish = 0x8000,
  kMsgAreaIgnored1 = 0x100000,
  kMsgAreaIgnored2 = 0x200000,
};
// A message area with any of these bits is not loaded by the tosser.
inline constexpr int32_t kMsgAreaNotLoaded = kMsgAreaSquish | kMsgAreaIgnored1 | kMsgAreaIgnored2;

// The tosser's area keyword table.
extern const AreaKeyword kTosserAreaKeywordTable[];

// The message and file area lists of a run, loaded at start-up and
// read-only afterwards (they live in the run's configuration). Each loader
// fills its own list, so the two may load side by side on two threads.
class AreaLists {
 public:
  // Builds the message area list from "System\Message_Areas" in the current
  // directory; 0 at the end of the file, 1 when it is not there (logged
  // "Message Area file '...' not found!"), -1 when it is there but cannot
  // be opened or read to its end, or memory runs out (logged with the
  // error): the areas loaded then are not the whole list. Areas with a
  // FLAGS bit of kMsgAreaNotLoaded, an ADDRESS that is no address, or a
  // NUMBER outside 1 to 10240 are left out without a word. ADDRESS is looked
  // up among the own addresses of `nodes`.
  int MessageAreasLoad(const NodeLists& nodes);
  // Builds the file area list from "System\File_Areas"; 0, -1 when the
  // file is missing (silently), -2 when it is there but cannot be opened or
  // read to its end, or memory runs out (logged with the error): the areas
  // loaded then are not the whole list. Invalid areas are logged
  // ("Invalid filearea <name>").
  int FileAreasLoad();

  // The lists as loaded, in file order.
  const std::vector<std::unique_ptr<MsgAreaRecord>>& MsgAreas() const { return msgAreas_; }
  const std::vector<FileAreaRecord>& FileAreas() const { return fileAreas_; }

  // The first message area with the number, in list order; null when none.
  // A direct lookup: no walk over the list.
  MsgAreaRecord* MsgAreaByNumber(int32_t number) const {
    if (number < 1 || static_cast<size_t>(number) >= byNumber_.size()) return nullptr;
    return byNumber_[static_cast<size_t>(number)];
  }

 private:
  void MsgAreaAppend(std::unique_ptr<MsgAreaRecord> area);

  std::vector<std::unique_ptr<MsgAreaRecord>> msgAreas_;
  std::vector<MsgAreaRecord*> byNumber_;  // by NUMBER, sized at the first area
  std::vector<FileAreaRecord> fileAreas_;
};

// The own address equal to `address` in zone, net, node, point and domain
// (domains compared without regard to case), else the first of the list;
// an absent address or list gives the list's first entry.
NodeEntry* OwnAddressOrMain(const FtnAddress* address, NodeEntry* ownList);

// The areas the BBS's toss log named ("VantriToss.Log", read at start-up):
// in file order, and as a set for the export's look-up of each area.
struct TossLogList {
  std::vector<int32_t> areas;
  std::bitset<10241> set;
  bool read = false;  // the file held a line
};

// Reads and deletes "VantriToss.Log"; 0, or -1 when it cannot be opened.
// Every line holds one message area number; blank and non-numeric lines are
// skipped (they do not end the list).
// The areas go into the run's list (`ctx.tossLog`).
int TossLogRead(TossLogList& log);
// 1 when the area number is in the toss-log area list, else 0.
int TossLogHasArea(const TossLogList& log, int32_t areaNumber);
// The toss-log area list as read, and whether the file held a line.
const std::vector<int32_t>& TossLogAreas(const TossLogList& log);
bool TossLogWasRead(const TossLogList& log);

}  // namespace tosser::config
