#include "ScratchBbs.h"

#include <unistd.h>

#include <cstdlib>

ScratchBbs::ScratchBbs() {
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) std::abort();
  oldDir_ = cwd;
  if (chdir(dir_.path().c_str()) != 0) std::abort();
}

ScratchBbs::~ScratchBbs() {
  // Leave the folder before it goes; a test that cannot go back stops here.
  if (chdir(oldDir_.c_str()) != 0) std::abort();
}
