// What the stages of one run work with: the configuration, read-only once
// it is loaded, the node lists with their run-time marks, and the run state.
#pragma once
#include <memory>

#include "tosser/config/Config.h"
#include "tosser/config/NodeLists.h"
#include "tosser/base/RunState.h"

namespace tosser::run {

struct RunContext {
  RunContext(config::TosserConfig& config, config::NodeLists& nodeLists, TosserRun& runState)
      : cfg(config), nodes(nodeLists), run(runState), mutableCfg_(config) {}

  const config::TosserConfig& cfg;
  config::NodeLists& nodes;
  TosserRun& run;

  // The same configuration, writable: for the worker's start-up (the load
  // and the command letters' options) and area control, the one stage that
  // changes it (echo areas and their links, the area file's rewrite mark).
  config::TosserConfig& MutableCfg() const { return mutableCfg_; }

 private:
  config::TosserConfig& mutableCfg_;
};

// A configuration, its node lists and a run state owned together: each of
// the two programs' mains owns one and hands its context to the worker; a
// test owns one of its own.
struct RunStore {
  config::TosserConfig cfg;
  config::NodeLists nodes;
  TosserRun run;

  RunContext Context() { return RunContext{cfg, nodes, run}; }
};

// Area control's changes to the echo area list. Appending returns the area;
// removing also drops what the run counted for the area, and the pointer is
// invalid afterwards.
config::EchoArea* EchoAreaAppend(const RunContext& ctx, std::unique_ptr<config::EchoArea> area);
void EchoAreaRemove(const RunContext& ctx, config::EchoArea* area);

}  // namespace tosser::run
