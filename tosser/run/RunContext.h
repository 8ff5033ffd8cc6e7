// What the stages of one run work with: the configuration, read-only once
// it is loaded, the node lists with their run-time marks, and the run state.
#pragma once
#include "tosser/config/Config.h"
#include "tosser/config/NodeLists.h"
#include "tosser/run/RunState.h"

namespace tosser::run {

struct RunContext {
  const config::TosserConfig& cfg;
  config::NodeLists& nodes;
  TosserRun& run;
};

// The context over this process's configuration, node lists and run state;
// the worker builds it once the configuration is loaded, tests after their
// own load.
RunContext ProcessRunContext();

}  // namespace tosser::run
