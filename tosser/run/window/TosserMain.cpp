// The windowed build's process entry: the status window on the first
// thread, the run on a worker thread; without a display, the run on this
// thread with its status lines on standard output.
#include "tosser/run/window/TosserMain.h"

#include <cstdio>

#include "tosser/base/Log.h"
#include "tosser/base/Version.h"
#include "tosser/run/RunStore.h"
#include "tosser/run/Worker.h"
#include "tosser/run/window/StatusWindow.h"

namespace tosser::run {

int TosserMain(int argc, char** argv) {
  // The process's one store of the configuration, node lists and run
  // state; static, so that it lasts until the process ends.
  static RunStore store;
  TosserRun& run = store.run;
  run.args.assign(argv, argv + argc);
  LogSetEchoText(false);
  if (StatusWindowInitToolkit(&argc, &argv)) {
    run.mode = RunMode::Windowed;
    // The run's exit code, set on the worker thread before it posts the
    // window's end.
    static int rc = 0;
    if (StatusWindowOpen([] { rc = WorkerMain(store, StatusWindowPostQuit); }) == 0) StatusWindowRun();
    StatusWindowClose();
    return rc;
  }
  run.mode = RunMode::NonWindowed;
  static char outBuf[1024], errBuf[1024];
  std::setvbuf(stdout, outBuf, _IOLBF, sizeof outBuf);
  std::setvbuf(stderr, errBuf, _IOLBF, sizeof errBuf);
  std::printf("Begin, %s v%s\n", std::string(kProductName).c_str(), std::string(kVersionText).c_str());
  std::printf("Tollmr starting non PM single thread mode\n");
  return WorkerMain(store);
}

}  // namespace tosser::run
