// gorvane: stores one mail from standard input for the BBS.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "msgmaint/Gorvane.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return gorvane::GorvaneRun(args, STDIN_FILENO, stdout);
}
