#include <csignal>
#include <cstdio>

#include "filebase/Brell.h"

int main(int argc, char** argv) {
  // A file size limit makes writes fail (and be reported) rather than end
  // the program in the middle of one.
  std::signal(SIGXFSZ, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  return brell::RunBrell(brell::ParseCommandLine(argc, argv), stdout, stdin);
}
