// The text-mode build: the run on the only thread, status lines on standard output.
#include "tosser/run/RunState.h"
#include "tosser/run/Worker.h"

using namespace tosser::run;

int main(int argc, char** argv) {
  TosserRun& run = TosserRunState();
  run.mode = RunMode::Vio;
  run.args.assign(argv, argv + argc);
  return WorkerMain(0);
}
