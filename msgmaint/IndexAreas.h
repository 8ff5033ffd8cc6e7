// The message areas as the personal-mail pass, the news export and the
// personal mail indexer see them: access rules, flags, the news group and
// where the files lie, loaded from "System\Message_Areas".
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace msgmaint {

// FLAGS bits of message areas that these passes look at.
enum MsgAreaFlags : int32_t {
  kMsgAreaRestricted = 0x02,        // readable only with user flag byte 1 bit 0x02
  kMsgAreaNews = 0x2000,            // posted to Usenet by the news export
  kMsgAreaSquish = 0x8000,          // kept in the Squish layout
  kMsgAreaNotIndexed1 = 0x100000,   // left out by the message base utility's
  kMsgAreaNotIndexed2 = 0x200000,   // personal-mail pass (the tosser ignores them too)
};

struct MsgAreaRecord {
  std::string name;       // NAME; in the message base utility \ / ^ * ? | become _
  std::string forceTo;    // FORCETO, at most 35 characters
  std::string path;       // PATH; empty = the message directory
  std::string newsGroup;  // USENET
  bool hasNewsGroup = false;
  int32_t age = 0;        // AGE: minimum age, 0 = none
  int32_t readSecurity1 = 0, readSecurity2 = 0, readFlags1 = 0, readFlags2 = 0;
  int32_t writeSecurity1 = 0, writeSecurity2 = 0, writeFlags1 = 0, writeFlags2 = 0;
  int32_t sysopSecurity1 = 0, sysopSecurity2 = 0, sysopFlags1 = 0, sysopFlags2 = 0;
  int32_t flags = 0;      // FLAGS (MsgAreaFlags)
  int32_t number = 0;     // NUMBER
};

// The message base utility's list: lines of up to 255 characters, all 34
// keywords, names with \ / ^ * ? | turned into _, an empty PATH value giving
// `messageDir`, no range check on NUMBER. A file that is missing or cannot
// be read whole gives an empty list and, in `error`, the errno (0 when read).
std::vector<MsgAreaRecord> IndexAreasLoad(const std::string& file, const std::string& messageDir,
                                          int* error = nullptr);

// The personal mail indexer's list: lines of up to 99 characters, 29
// keywords (no LIST, ORIGIN, PATH, TIMEBACK, USENET), names unchanged, and a
// NUMBER of 0 or above 10240 drops its block ("Invalid Msg Area #%d" on `out`
// for the latter). A file that does not open or cannot be read whole prints
// "Unable to Open" with the error and gives an empty list and, in `error`,
// the errno (0 when read).
std::vector<MsgAreaRecord> VarnockAreasLoad(const std::string& file, std::FILE* out, int* error = nullptr);

}  // namespace msgmaint
