// A host program of the conference library for the tests: it loads
// libmirrow.so, starts the server for the number of nodes given, and then
// obeys its standard input: "restart" stops and starts the server again;
// the end of the input stops it and ends the program.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "chat/Mirrow.h"

namespace {
bool WaitOnline() {
  for (int i = 0; i < 500; ++i) {
    if (ChatServerOnline()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}
}  // namespace

int main(int argc, char** argv) {
  const auto nodes = static_cast<uint16_t>(argc > 1 ? std::atoi(argv[1]) : 8);
  int32_t rc = ChatStartServer(nodes);
  std::printf("start %d\n", rc);
  if (rc != 0) return 2;
  std::printf(WaitOnline() ? "online\n" : "not online\n");
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin)) {
    if (std::strncmp(line, "restart", 7) == 0) {
      ChatStopServer();
      std::printf("offline %d\n", ChatServerOnline());
      rc = ChatStartServer(nodes);
      std::printf("restart %d %s\n", rc, WaitOnline() ? "online" : "not online");
    } else if (std::strncmp(line, "again", 5) == 0) {
      std::printf("again %d\n", ChatStartServer(nodes));  // while running
    }
    std::fflush(stdout);
  }
  ChatStopServer();
  std::printf("stopped\n");
  return 0;
}
