// The text-mode build: the run on the only thread, status lines on standard output.
#include "tosser/config/RunContext.h"
#include "tosser/run/Worker.h"

using namespace tosser::run;

int main(int argc, char** argv) {
  TosserRun& run = ProcessRunContext().run;
  run.mode = RunMode::Vio;
  run.args.assign(argv, argv + argc);
  return WorkerMain(0);
}
