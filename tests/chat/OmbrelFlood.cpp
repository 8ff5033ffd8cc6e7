// Measures what a flood of callers from one address leaves to the others:
//   ombrel_flood PORT COUNT [SERVER_PID]
// opens COUNT connections to 127.0.0.1:PORT from 127.0.0.1, each sending a
// registration, and keeps them; then two users from 127.0.0.2 register and
// one sends the other a message, again every 200 ms, until it arrives
// (120 s at most). Prints how long the pair took, how many of the flood's
// connections the server had closed, and with SERVER_PID the server's
// threads and resident memory at that point. Loopback only.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChatClient.h"

namespace {

bool ClosedNow(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

std::string StatusLine(const char* pid, const char* key) {
  std::ifstream in(std::string("/proc/") + pid + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return line;
  return std::string(key) + " ?";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ombrel_flood PORT COUNT [SERVER_PID]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
  };
  const auto floodStart = Clock::now();
  std::vector<std::unique_ptr<chattest::ChatClient>> flood;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    auto c = std::make_unique<chattest::ChatClient>(port, "127.0.0.1");
    if (!c->connected()) {
      ++failed;
      continue;
    }
    c->Register("Flood" + std::to_string(i), 1000u + static_cast<uint32_t>(i));
    flood.push_back(std::move(c));
  }
  std::printf("flood: %d connections in %.2f s (%d did not connect)\n", count, seconds(floodStart), failed);
  const auto start = Clock::now();
  chattest::ChatClient one(port, "127.0.0.2");
  chattest::ChatClient two(port, "127.0.0.2");
  one.Register("PairOne", 1);
  two.Register("PairTwo", 2);
  std::optional<chat::ChatPacket> got;
  while (!got && seconds(start) < 120) {
    one.Message(chat::kTypeNodeMsg, 2, "hello");
    got = two.Read(200);
  }
  if (got) {
    std::printf("pair served after %.3f s\n", seconds(start));
  } else {
    std::printf("pair not served within 120 s\n");
  }
  int closed = 0;
  for (auto& c : flood) closed += ClosedNow(c->fd()) ? 1 : 0;
  std::printf("flood connections closed by the server: %d of %zu\n", closed, flood.size());
  if (argc > 3) {
    std::printf("server: %s, %s\n", StatusLine(argv[3], "Threads:").c_str(), StatusLine(argv[3], "VmRSS:").c_str());
  }
  return got ? 0 : 1;
}
