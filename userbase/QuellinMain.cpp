#include <cstdio>

#include "userbase/Quellin.h"

int main() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return userbase::RunQuellin(stdout);
}
