// One run of the tosser: start-up, coordination with the message base
// utility and a second tosser, the start-up threads, the phases in their
// fixed order, the end steps and the one exit path.
#pragma once
#include "tosser/run/RunStore.h"

namespace tosser::run {

// The process entry of the text-mode build and of the windowed build's
// non-windowed mode calls this on its own thread; the windowed build runs
// it on its worker thread. The run works in `store`, the main's: the
// worker loads the configuration into it and applies the command letters,
// and hands its context to the stages. `postQuit`, when given, is called
// once the run has ended (the windowed build ends its window's loop with
// it). 0, 2 for a refused rescan count, 3 when an area list is there but
// cannot be read whole (nothing is tossed or sent: the mail waits for the
// next run).
int WorkerMain(RunStore& store, bool (*postQuit)() = nullptr);

void UsageShow();
// Loads the two area lists side by side, then reads the toss log; false
// (the toss log left alone) when an area list is there but could not be
// read whole (logged).
bool InitThreadsRun(RunStore& store);
void ExitCleanup(RunStore& store);

}  // namespace tosser::run
