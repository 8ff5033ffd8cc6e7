// Numbered kill points for the crash tests. A program that rewrites a base
// passes a kill point at every step that changes what is on disk (a file
// finished, a rename, a deletion, a journal written), naming the
// environment variable its tests set:
//   <variable>=N (N > 0)  the N-th point passed ends the process with
//                         SIGKILL, as a power cut or an operator's kill
//                         would at that very moment;
//   <variable>=-1         each point writes the line "<kill point>" to
//                         standard error, so a test can count a run's points;
//   unset, empty or 0     a point does nothing (it costs one getenv).
// The variable is read at every point, so a test may arm it in a child it
// forks. The count is one per process and variable (this layer is one
// shared library), so a program and the libraries it loads count the same
// steps.
#pragma once

namespace plat {

void KillPoint(const char* variable);

// Counts every variable's points from the start again (a test that forks a
// child and arms it there).
void KillPointsReset();

}  // namespace plat
