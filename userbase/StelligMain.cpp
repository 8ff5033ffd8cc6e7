#include <cstdio>
#include <ctime>

#include "userbase/Stellig.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  auto opts = userbase::ParseStelligOptions(argc, argv);
  return userbase::RunStellig(opts, stdout, std::time(nullptr));
}
