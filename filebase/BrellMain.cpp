#include <cstdio>

#include "filebase/Brell.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  return brell::RunBrell(brell::ParseCommandLine(argc, argv), stdout, stdin);
}
