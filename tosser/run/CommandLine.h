// The tosser's command line: "TOLLMR [configfile[(appid)]] [command] ...".
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tosser/ftn/Address.h"

namespace tosser::run {
using tosser::ftn::NodeEntry;

enum class PriorityLetter { Idle, Low, Normal, High, Max };

// Why the letters stopped the run before any phase.
enum class CommandStop {
  None,
  Usage,           // '?'
  UnknownN,        // 'N' followed by something other than G, E or P
  UnknownCommand,  // any letter the tosser does not know
  RescanSyntax,    // r without a valid address and tag
  BadNumber,       // a number that is not all digits or out of range (badWord)
};

struct RescanRequest {
  NodeEntry node;
  std::string tag;  // one quote at each end removed
  int count = 1;  // 0 to 2147483647, all digits
};

struct CommandLetters {
  uint32_t phases = 0;  // PhaseBits
  bool allowPartialModerated = false;  // P
  bool allowFullModerated = false;     // F
  bool noTossLogRequest = false;       // S
  bool exportTossLogOnly = false;      // T or X
  bool waitForRunning = false;         // W, or H/L not followed by P
  std::vector<PriorityLetter> priorities;  // in the order given
  std::optional<RescanRequest> rescan;     // letters after it are not looked at
  CommandStop stop = CommandStop::None;
  char offending = 0;  // the character of UnknownN / UnknownCommand
  std::string badWord;  // the word of BadNumber
};


// Interprets the arguments that follow the control file, in order.
CommandLetters ParseCommandLetters(const std::vector<std::string>& letters);

}  // namespace tosser::run
