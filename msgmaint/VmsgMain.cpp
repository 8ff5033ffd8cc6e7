// vmsg: the message base utility.
#include <csignal>
#include <cstdio>
#include <new>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "msgmaint/RunControl.h"

namespace {

volatile int gBreak = 0;

void OnBreak(int) {
  gBreak = 1;
  static const char kText[] = "\r\nOkay, I'll stop as soon as it's safe...\r\n";
  (void)!::write(1, kText, sizeof kText - 1);
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = OnBreak;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  try {
    std::vector<std::string> args(argv + 1, argv + argc);
    return msgmaint::VmsgRun(args, &gBreak);
  } catch (const std::bad_alloc&) {
    // A pack writes beside the live files, which stay as they were.
    std::fprintf(stderr, "\n **Out of memory.\n");
    return 2;
  }
}
