/*
 * Builds the run context from this process's configuration, node lists and run state.
 */
#include "tosser/run/RunContext.h"

namespace tosser::run {

RunContext ProcessRunContext() { return RunContext{config::Cfg(), config::Nodes(), TosserRunState()}; }

}  // namespace tosser::run
