#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "userbase/Stellig.h"

int main(int argc, char** argv) {
  // Progress shows at once on a terminal; elsewhere the lines are written
  // in blocks.
  if (::isatty(1)) std::setvbuf(stdout, nullptr, _IONBF, 0);
  auto opts = userbase::ParseStelligOptions(argc, argv);
  return userbase::RunStellig(opts, stdout, std::time(nullptr));
}
