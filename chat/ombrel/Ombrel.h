// The chat server program: options, the one-copy rule, the status screen,
// the keyboard, the log and the listening loop.
#pragma once

namespace ombrel {

// Exit codes: -1 when another copy runs; 1 when the listening socket cannot
// be opened; 0 after Q or Esc, or when ended by SIGINT/SIGTERM.
int RunOmbrel(int argc, const char* const* argv);

}  // namespace ombrel
