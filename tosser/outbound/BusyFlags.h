// The mailer's busy flags. Per node a 10-byte file in FLAGSPATH, named
// "<zone>.<net>.<node>.<point>.<domain>", tells the tosser and the BBS's
// mailer that the other side is working on that node's mail: the tosser
// marks a node from the moment it opens a packet for it, does not add to a
// bundle of a node the mailer has marked, and takes its own marks away when
// it ends. Every access happens under the BBS's mutex
// "\SEM32\VantriVorex\Scanner" when the BBS has made it; a flag file is
// opened exclusively (others neither read nor write it meanwhile).
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/NamedSem.h"
#include "tosser/ftn/Address.h"
#include "tosser/config/PausedList.h"  // NodePause, NodeUnpause
#include "tosser/config/RunContext.h"

namespace tosser::outbound {
using tosser::ftn::FtnAddress;

#pragma pack(push, 1)
// The whole content of a flag file, little-endian:
//   off size
//    0   2   word 0: 0 means no mark
//    2   2   word 1: 0xFFFF marks the tosser's own mark
//    4   2   word 2: the tosser writes 0x00FF
//    6   4   kept as found (zero in a file the tosser creates)
struct BusyFlagRecord {
  uint16_t word0;
  uint16_t word1;
  uint16_t word2;
  uint8_t kept[4];
};
#pragma pack(pop)
static_assert(sizeof(BusyFlagRecord) == 10);
static_assert(offsetof(BusyFlagRecord, word1) == 2);
static_assert(offsetof(BusyFlagRecord, word2) == 4);
static_assert(offsetof(BusyFlagRecord, kept) == 6);

// What the busy flags keep for the run: the BBS's scanner mutex (open
// while a node runs) and the pause between attempts on a flag file another
// program holds, in milliseconds (tests shorten it).
struct BusyFlagsRun {
  plat::NamedMutex scannerMutex;  // the BBS's "\SEM32\VantriVorex\Scanner"
  std::atomic<uint32_t> flagRetryPauseMs{65};
};

inline constexpr uint16_t kBusyTosserMark = 0xFFFF;

// 1 when the node of the flag file (its name, "2.250.5.0.fidonet") is busy
// for the tosser: the file exists, holds 10 bytes, word 0 is not 0 and word
// 1 is not the tosser's mark; also when it cannot be opened within 50
// attempts or not read. 0 otherwise, and for an empty or unfit name.
int BusyFlagTest(const run::RunContext& ctx, const std::string& fileName);

// Marks the node busy: words 0 and 1 become 0xFFFF, word 2 0x00FF, bytes 6
// to 9 stay. 0 marked (or zone 0: not marked), 1 the file could not be
// opened (or the node's domain is unfit for a file name).
int BusyFlagSet(const run::RunContext& ctx, const FtnAddress& node);

// Takes away the marks this process set, in the files it set them in: a
// file whose word 1 is still the tosser's mark gets words 0 to 2 zeroed.
// Marks of other processes (another tosser's, the mailer's) stay.
void BusyFlagsClear(const run::RunContext& ctx);

}  // namespace tosser::outbound
