// What the toss keeps for the whole run, across the tosses of its folders.
#pragma once
#include <cstdint>
#include <unordered_map>

#include "tosser/ftn/Address.h"
#include "tosser/mailstore/StoredMessages.h"

namespace tosser::toss {

struct TossRun {
  // The next "*.MSG" number of each folder the toss's TONAME ... MSG
  // stores netmail in.
  mailstore::StoredMessageNumbers storedMessages;
  // Echomail bytes the toss wrote per link (the toss report's traffic
  // breakdown), and the messages passed on since the last MAXFEED routing.
  std::unordered_map<const ftn::NodeEntry*, uint64_t> forwardBytes;
  uint32_t forwardFeed = 0;
  // The batch a killed run left could not be completed at the start
  // (TossBatchRecover): nothing is tossed in this run.
  bool batchBlocked = false;
};

}  // namespace tosser::toss
