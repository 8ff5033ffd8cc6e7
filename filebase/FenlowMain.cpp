/*
 * Runs Fenlow on the parsed command line, with unbuffered standard output.
 */
#include <cstdio>

#include "filebase/Fenlow.h"

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return fenlow::RunFenlow(fenlow::ParseOptions(argc, argv), stdout);
}
