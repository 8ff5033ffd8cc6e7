// Prints the state of the base in a folder (see BaseState.h) for the crash
// campaign: fbcheck FILESDIR. Exit 0, or 1 when the base does not open.
#include <cstdio>

#include "BaseState.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fbcheck FILESDIR\n");
    return 2;
  }
  ZARNINIT();
  const std::string state = filebasetest::BaseState(argv[1]);
  ZARNDEINIT();
  std::fputs(state.c_str(), stdout);
  return state.rfind("the base does not open", 0) == 0 ? 1 : 0;
}
