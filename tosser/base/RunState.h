// What every stage of one tosser run shares: the run's counters, switches
// and clock. One instance a run, owned by the run's RunStore.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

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

// What the whole run shares, whichever stage is at work: how it was
// started, what it counted, the switches of the command letters that
// several stages read, and the clock. What one stage keeps for the run is
// that stage's own state object (area control's AreaControlRun, the toss's
// TossRun, routing's RoutingTotals, ...), declared beside the stage and
// owned with this one by the run's RunStore.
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

  bool exportTossLogOnly = false;  // T or X

  // The clock of the notices' dates and the packet headers; null: the
  // system clock (tests fix it).
  std::time_t (*clock)() = nullptr;
  std::time_t Now() const { return clock ? clock() : std::time(nullptr); }
};

// The BBS directory: the directory the run started in (the current
// directory before the run began; the current one while it has not begun).
std::string BbsDirectory(const TosserRun& run);

}  // namespace tosser::run
