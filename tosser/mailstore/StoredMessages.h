// Netmail stored as numbered "*.MSG" files (the stored-message form other
// FidoNet programs read) in the MESSAGES directory, for TONAME ... MSG and
// PROG.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "msgbase/MsgHeader.h"
#include "tosser/config/Config.h"

namespace tosser::mailstore {
using msgbase::MsgHeader;

#pragma pack(push, 1)
// The 190-byte header of a "*.MSG" file, little-endian:
//   offset width field
//     0    36   from name, NUL-terminated
//    36    36   to name
//    72    72   subject
//   144    20   date text
//   164     2   times read (0)
//   166     2   dest node
//   168     2   orig node
//   170     2   cost
//   172     2   orig net
//   174     2   dest net
//   176     8   dest zone, orig zone, dest point, orig point (0)
//   184     2   reply to (0)
//   186     2   attribute word
//   188     2   next reply (0)
struct StoredMsgHeader {
  char from[36];
  char to[36];
  char subject[72];
  char date[20];
  uint16_t timesRead;
  uint16_t destNode;
  uint16_t origNode;
  uint16_t cost;
  uint16_t origNet;
  uint16_t destNet;
  uint16_t zonesAndPoints[4];
  uint16_t replyTo;
  uint16_t attribute;
  uint16_t nextReply;
};
#pragma pack(pop)
static_assert(sizeof(StoredMsgHeader) == 190);
static_assert(offsetof(StoredMsgHeader, to) == 36);
static_assert(offsetof(StoredMsgHeader, subject) == 72);
static_assert(offsetof(StoredMsgHeader, date) == 144);
static_assert(offsetof(StoredMsgHeader, timesRead) == 164);
static_assert(offsetof(StoredMsgHeader, destNode) == 166);
static_assert(offsetof(StoredMsgHeader, origNode) == 168);
static_assert(offsetof(StoredMsgHeader, cost) == 170);
static_assert(offsetof(StoredMsgHeader, origNet) == 172);
static_assert(offsetof(StoredMsgHeader, destNet) == 174);
static_assert(offsetof(StoredMsgHeader, zonesAndPoints) == 176);
static_assert(offsetof(StoredMsgHeader, replyTo) == 184);
static_assert(offsetof(StoredMsgHeader, attribute) == 186);
static_assert(offsetof(StoredMsgHeader, nextReply) == 188);

// The next "*.MSG" number to try, per folder, of the messages a run
// stores: the run does not probe a folder from 1 again for every message.
using StoredMessageNumbers = std::unordered_map<std::string, uint32_t>;

// Writes the message as "<MESSAGES>/<n>.MSG" (or "<n>.MSG" in the current
// directory without MESSAGES): the header, the text up to its NUL and one
// NUL. n is the smallest free number from 1, or from behind the last number
// written into the folder with the same `numbers` (the run's keep them, so
// a run does not probe the folder from 1 again for every message); the file
// is created exclusively, never opening one that another program has just
// made. Its number, or 0 when no file could be written (a half-written file
// is removed).
[[nodiscard]] uint32_t StoredMessageWrite(const config::TosserConfig& cfg, StoredMessageNumbers& numbers,
                                          std::string_view text, const MsgHeader& header);

}  // namespace tosser::mailstore
