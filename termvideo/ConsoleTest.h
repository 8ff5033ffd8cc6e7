// The console test: keyboard input and thread start-up on the console.
#pragma once

namespace kur {

// The identifier the second thread gets: threads are numbered in the order
// they start, the main thread being 1.
inline constexpr int kSecondThreadId = 2;

// Prints "ok....", waits for one key from standard input (raw, no echo),
// prints "ok2", starts a second thread doing the same and returns that
// thread's identifier (-1 when it does not start) for the exit code. The
// process is meant to end at once: the second thread gets only that moment.
int RunConsoleTest();

}  // namespace kur
