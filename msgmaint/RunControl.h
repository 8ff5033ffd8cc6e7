// VMSG's run: the command line or an action file, the option words, the
// maintenance area list and the loops over ranges of boards, in step with
// the tosser's run mutex.
#pragma once
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "msgmaint/MarkPasses.h"
#include "msgmaint/MsgPack.h"

namespace msgmaint {

// One board of "System\Message_Areas" as the maintenance passes see it.
struct MaintArea {
  std::string name;  // \ / ^ * ? | turned into _
  std::string path;  // empty = the message directory option
  int32_t number = 0;
};

// Loads the maintenance area list. A file that is missing or cannot be read
// whole gives an empty list and, in `error`, the errno (0 when read).
std::vector<MaintArea> MaintAreasLoad(const std::string& path, int* error = nullptr);

// The run's options. Those that carry over from one action line to the
// next are M, X, Z and !; the rest return to their defaults.
struct RunOptions {
  bool deleteBackups = false;
  bool dontPack = false;
  bool noVerify = false;
  bool noIndex = false;      // toggled by each X
  bool presize = false;
  bool verbose = false;
  uint16_t compress = 0;
  bool uncompress = false;
  bool archive = false;
  JunkCriteria junk;
  uint16_t trimOnlyFrom = 0;
  std::string messageDir = "./Message_Bases";
  void ResetForCommand();
};

// Reads option words (the first character is the letter, case-blind; the
// rest is the value as written, so paths keep their case).
void OptionWordsRead(const std::vector<std::string>& words, size_t first, RunOptions& o, std::FILE* err);

struct RunContext {
  std::vector<MaintArea> areas;
  RunOptions options;
  uint64_t savedBytes = 0;
  PackStreams streams;
  Date today{};  // 0: the real date
  const volatile int* breakFlag = nullptr;
  // Boards packed, and boards that needed a pack but were left as they were
  // (no space, a failure, a writer that held on).
  uint32_t packed = 0, refused = 0;
  // Boards whose work is not finished: a pass that could not write its
  // marks, a pack (or what a killed one left) that waits for the next run.
  std::set<int32_t> unfinished;
  // Set when a pack ran out of memory: the run ends with it at once.
  int exitCode = 0;
  bool Stopped() const { return exitCode != 0 || (breakFlag && *breakFlag); }
};

// Exit code of a run in which a board that needed a pack was left unpacked
// (for lack of space, most often) or its work was not finished.
inline constexpr int kExitNothingPacked = 4;

// Finishes what killed packs left in any board of the list (journals,
// half-done swaps), with the message directory of the current options; a
// board where that cannot be done now is noted as unfinished.
void BoardsRecover(RunContext& ctx);

enum class CommandOutcome { Done, Refused, UsageError };

// Checks and runs one command (letter, lo, hi, days/count, private) with the
// options already read. `actionLine` is the line for the verbose echo, or
// empty on the command line; a refusal there is a usage error.
CommandOutcome CommandRun(RunContext& ctx, char letter, uint32_t lo, uint32_t hi, uint32_t number, bool privateMode,
                          const std::string& actionLine);

enum class ActionFileResult {
  Ran,        // its lines ran (or were skipped as unknown)
  Missing,    // no such file
  ReadError,  // it could not be read whole: nothing ran
  Refused,    // a line has a number that is no number in range, or an
              // option without its value: nothing ran
};

// Reads and checks every line of an action file, then runs them.
ActionFileResult ActionFileRun(RunContext& ctx, const std::string& path);

// The whole program over its arguments (without the program name); the
// exit code.
int VmsgRun(const std::vector<std::string>& args, const volatile int* breakFlag);

}  // namespace msgmaint
