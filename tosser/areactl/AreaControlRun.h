// What area control keeps for the whole run, and its writable view of the
// configuration.
#pragma once
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "tosser/config/Config.h"
#include "tosser/config/RunContext.h"

namespace tosser::areactl {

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

// Area control is the one stage that changes the configuration while the
// run goes on (echo areas and their links, the area file's rewrite mark);
// every other stage sees it read-only through the context.
struct ConfigWriter {
  static config::TosserConfig& Of(const run::RunContext& ctx) { return ctx.writableCfg_; }
};

}  // namespace tosser::areactl
