// The run store of the test at work: every fixture makes a fresh one
// (FreshRunStore) for its lifetime, loads its configuration into it and
// hands its context to the stages, as a main hands its store to the worker.
#pragma once
#include <memory>

#include "tosser/run/RunStore.h"

// A fresh configuration, node lists, run state and stage states: the store
// TestRunStore() gives while this lives; the one alive before it comes
// back when it ends.
class FreshRunStore {
 public:
  FreshRunStore();
  ~FreshRunStore();
  FreshRunStore(const FreshRunStore&) = delete;
  FreshRunStore& operator=(const FreshRunStore&) = delete;

  tosser::run::RunStore& Store() { return *store_; }

 private:
  std::unique_ptr<tosser::run::RunStore> store_;
  tosser::run::RunStore* previous_;
};

// The store of the newest FreshRunStore alive; code outside every fixture
// (a benchmark's set-up) gets one of the process's own.
tosser::run::RunStore& TestRunStore();

// Before a test reads a control file again into its store: the
// configuration, the node lists and the per-area counts (keyed by the area
// records) start empty; the rest of the run stays as the test left it.
void TestConfigForget();
