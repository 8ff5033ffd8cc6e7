/*
 * Parses the command line and runs the re-indexer on stdout, returning its exit code.
 */
#include <cstdio>

#include "filebase/Quorrin.h"

int main(int argc, char** argv) {
  // Unbuffered, so each message reaches stdout as soon as it is written.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  return quorrin::RunQuorrin(quorrin::ParseOptions(argc, argv), stdout);
}
