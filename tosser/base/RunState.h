// The state of one tosser run, kept for the whole process (one instance).
#pragma once
#include <array>
#include <bitset>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/NamedSem.h"

namespace tosser::ftn {
struct NodeEntry;
}  // namespace tosser::ftn

namespace tosser::config {
struct EchoArea;
struct GroupArea;
}  // namespace tosser::config

namespace tosser::run {

// Which build is running and how it shows its status lines.
enum class RunMode {
  Vio,          // tollmr_vio: status lines and LogText on standard output
  Windowed,     // tollmr with its status window
  NonWindowed,  // tollmr without a display: status lines on standard output
};

// Phase word bits built from the command letters.
enum PhaseBits : uint32_t {
  kPhaseExport = 0x01,      // E
  kPhaseToss = 0x02,        // I
  kPhasePurge = 0x04,       // C
  kPhaseUpdateReq = 0x08,   // M
  kPhaseNoGroups = 0x10,    // NG
  kPhaseNoEchoes = 0x20,    // NE
  kPhaseRouting = 0x40,     // RO, and after the export phase
  kPhaseTic = 0x80,         // FI
};

// What the run counted for one echo area.
struct EchoAreaCounts {
  uint32_t tossed = 0, sent = 0, dupes = 0, exported = 0;
};

// What the run counted for one group (see the groupmail phases for the
// meaning of each slot).
using GroupCounts = std::array<uint32_t, 3>;

// What the routing of the outbound counted (outbound/Routing.h).
struct RoutingTotals {
  uint32_t hostRouted = 0, pointRouted = 0, straight = 0;  // of the last pass
  std::map<const ftn::NodeEntry*, uint32_t> viaCounts;     // the run's bundles per via node
  uint32_t tempNames = 0;  // temporary bundle and packet names handed out
};

// The next "*.MSG" number to try, per folder, of the messages a run
// stores: the run does not probe a folder from 1 again for every message.
using StoredMessageNumbers = std::unordered_map<std::string, uint32_t>;

enum class KeptState { kWaiting, kRedoing, kDone };

// What area control did in this run: the areas it created (in the order
// they were made, not yet in the area file), the areas whose links changed
// (their line not yet rewritten), and the last MSGID serial its replies
// took (serials never repeat within a run).
struct AreaControlRun {
  std::vector<config::EchoArea*> created;
  std::unordered_set<const config::EchoArea*> changed;
  uint64_t lastMsgIdSerial = 0;
  // The requests an earlier run kept (their changes not saved): waiting to
  // be done again, being done, done (and kept until saved).
  KeptState kept = KeptState::kWaiting;
  bool keptPinned = false;  // a request is kept for the next run whatever this run saves
  // The nodes with a request in the kept ones: their later requests of the
  // run are kept behind it, in their order, not done now.
  std::vector<const ftn::NodeEntry*> keptNodes;
};

// The areas the BBS's toss log named ("VantriToss.Log", read at start-up):
// in file order, and as a set for the export's look-up of each area.
struct TossLogList {
  std::vector<int32_t> areas;
  std::bitset<10241> set;
  bool read = false;  // the file held a line
};

struct TosserRun {
  RunMode mode = RunMode::Vio;
  std::vector<std::string> args;  // as given to the process, args[0] the program

  // Run counters: packed messages read (Proc), imported (Toss), written
  // into outbound packets (Sent).
  std::atomic<uint32_t> proc{0}, toss{0}, sent{0};

  // Per-area run counters, by the configuration's area records (the
  // configuration itself stays read-only). Raised by the toss thread only.
  std::unordered_map<const config::EchoArea*, EchoAreaCounts> echoCounts;
  std::unordered_map<const config::GroupArea*, GroupCounts> groupCounts;

  std::time_t startTime = 0;           // seconds since 1970
  std::atomic<uint32_t> excludedSeconds{0};  // time spent routing inside the toss
  std::string startDirectory;          // current directory when the run began

  plat::NamedMutex runMutex;       // "\SEM32\TOLLMR.RUN"
  bool runMutexHeld = false;       // this process has held it in this run
  plat::NamedMutex scannerMutex;   // the BBS's "\SEM32\VantriVorex\Scanner"

  int archiversLoaded = -1;  // result of Archivers::Load
  // The batch a killed run left could not be completed at the start
  // (TossBatchRecover): nothing is tossed in this run.
  bool batchBlocked = false;

  StoredMessageNumbers storedMessages;  // of the toss's TONAME ... MSG
  AreaControlRun areaControl;
  TossLogList tossLog;
  RoutingTotals routing;
  // Echomail bytes the toss wrote per link (the toss report's traffic
  // breakdown), and the messages passed on since the last MAXFEED routing.
  std::unordered_map<const ftn::NodeEntry*, uint64_t> forwardBytes;
  uint32_t forwardFeed = 0;
  // The masks of the temporary crash routes the netmail export added.
  std::set<std::string> crashRouteMasks;

  bool noTossLogRequest = false;   // S
  bool exportTossLogOnly = false;  // T or X
  bool waitForRunning = false;     // W, or H/L not followed by P

  uint32_t phases = 0;

  // The clock of the notices' dates and the packet headers; null: the
  // system clock (tests fix it).
  std::time_t (*clock)() = nullptr;
  std::time_t Now() const { return clock ? clock() : std::time(nullptr); }

  // Milliseconds between attempts on a busy flag file another program
  // holds.
  std::atomic<uint32_t> flagRetryPauseMs{65};

  // Milliseconds between polls of the BBS's answer to the toss-log request.
  uint32_t tossLogPollMs = 1024;
  // Poll count of the toss-log request.
  uint32_t tossLogPolls = 300;
};

// The BBS directory: the directory the run started in (the current
// directory before the run began; the current one while it has not begun).
std::string BbsDirectory(const TosserRun& run);

}  // namespace tosser::run
