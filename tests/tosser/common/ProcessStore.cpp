// Apart from SampleBbs.cpp, so that the programs' tests, which link no
// tosser code, do not pull it in.
#include "SampleBbs.h"
#include "TestRunStore.h"

tosser::run::RunStore& TestRunStore() {
  static tosser::run::RunStore store;
  return store;
}

void ProcessStoreForget() {
  tosser::run::RunStore& store = TestRunStore();
  store.cfg = tosser::config::TosserConfig{};
  // The counts are keyed by area records that are gone now.
  store.run.echoCounts.clear();
  store.run.groupCounts.clear();
  store.nodes.Clear();
}
