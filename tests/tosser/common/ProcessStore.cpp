// Apart from SampleBbs.cpp, so that the programs' tests, which link no
// tosser code, do not pull it in.
#include "SampleBbs.h"
#include "TestRunStore.h"

namespace {

tosser::run::RunStore* gCurrent = nullptr;

}  // namespace

FreshRunStore::FreshRunStore() : store_(std::make_unique<tosser::run::RunStore>()), previous_(gCurrent) {
  gCurrent = store_.get();
}

FreshRunStore::~FreshRunStore() { gCurrent = previous_; }

tosser::run::RunStore& TestRunStore() {
  if (gCurrent) return *gCurrent;
  static tosser::run::RunStore outside;
  return outside;
}

void TestConfigForget() {
  tosser::run::RunStore& store = TestRunStore();
  store.cfg = tosser::config::TosserConfig{};
  store.nodes.Clear();
  // The counts are keyed by area records that are gone now.
  store.run.echoCounts.clear();
  store.run.groupCounts.clear();
}
