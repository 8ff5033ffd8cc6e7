#include <unistd.h>

#include <cstdio>

#include "userbase/Quellin.h"

int main() {
  // Progress shows at once on a terminal; elsewhere the lines are written
  // in blocks.
  if (::isatty(1)) std::setvbuf(stdout, nullptr, _IONBF, 0);
  return userbase::RunQuellin(stdout);
}
