// One run of the tosser: start-up, coordination with the message base
// utility and a second tosser, the start-up threads, the phases in their
// fixed order, the end steps and the one exit path.
#pragma once
#include "tosser/config/RunContext.h"

namespace tosser::run {

// The process entry of the text-mode build and of the windowed build's
// non-windowed mode calls this on its own thread; the windowed build runs
// it on its worker thread. The run works in `ctx`, the main's store. Always 0.
int WorkerMain(const RunContext& ctx);

void UsageShow();
void InitThreadsRun(const RunContext& ctx);
void ExitCleanup(const RunContext& ctx);

// The windowed build's way to end its window's loop once the worker is done.
void WorkerSetQuitPoster(bool (*postQuit)());

}  // namespace tosser::run
