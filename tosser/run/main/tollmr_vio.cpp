// The text-mode build: the run on the only thread, status lines on standard output.
#include "tosser/run/RunStore.h"
#include "tosser/run/Worker.h"

using namespace tosser::run;

int main(int argc, char** argv) {
  // The process's one store of the configuration, node lists and run
  // state; static, so that it lasts until the process ends.
  static RunStore store;
  TosserRun& run = store.run;
  run.mode = RunMode::Vio;
  run.args.assign(argv, argv + argc);
  return WorkerMain(store);
}
