// Kill points for the crash tests: every step of a board's rewrite that
// changes what is on disk (a file finished, a rename, a deletion, a journal
// written) calls FaultPoint. With VMSG_KILL_AT=n in the environment the
// process kills itself (SIGKILL, as a power cut would stop it) on the n-th
// call; without it the call does nothing. The tests run a pack killed at
// each point in turn and look at what the next run makes of the board.
#pragma once

namespace msgmaint {

void FaultPoint();
// Counts from the start again (a test that forks a child to kill).
void FaultPointsReset();

}  // namespace msgmaint
