// Apart from SampleBbs.cpp, so that the programs' tests, which link no
// tosser code, do not pull it in.
#include "SampleBbs.h"
#include "tosser/config/Config.h"
#include "tosser/config/NodeLists.h"
#include "tosser/base/RunState.h"

void ProcessStoreForget() {
  tosser::config::ConfigForLoading() = tosser::config::TosserConfig{};
  // The counts are keyed by area records that are gone now.
  tosser::run::TosserRunState().echoCounts.clear();
  tosser::run::TosserRunState().groupCounts.clear();
  tosser::config::Nodes().Clear();
}
