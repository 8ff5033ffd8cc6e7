/*
 * A test client that writes raw bytes over a TCP loopback socket and reads chat packets with a
 * deadline. The constructor stores the socket in fd_ only after bind and connect succeed, so
 * connected() is false after any failure, and Send and Read then fail. Read moves received bytes
 * through pending_ into parser_, keeping the bytes of later packets until they are taken.
 * ClosedWithin throws data away until recv reports an end.
 */
#include "ChatClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/FdIo.h"

namespace chattest {

ChatClient::ChatClient(uint16_t port, const char* from) {
  plat::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The optional local address must parse as IPv4 and bind, or the client stays unconnected.
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
        bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  const int on = 1;
  // Turns off Nagle so that small test packets go out at once; a failure here is ignored.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  fd_ = std::move(fd);
}

bool ChatClient::Send(const std::vector<uint8_t>& bytes) { return fd_ && plat::WriteAll(fd_.get(), bytes.data(), bytes.size()); }
bool ChatClient::Send(std::string_view bytes) { return fd_ && plat::WriteAll(fd_.get(), bytes.data(), bytes.size()); }

std::optional<chat::ChatPacket> ChatClient::Read(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // A packet already parsed is returned before any more bytes are fed or read.
    if (auto p = parser_.Take()) return p;
    if (parser_.error() != chat::ChatPacketParser::Error::None) return std::nullopt;
    // Bytes of the packets after a ready one wait here until it is taken.
    if (!pending_.empty()) {
      // Feed may take only a prefix. The rest stays for after the next Take, and a zero take falls
      // through to the socket.
      const size_t used = parser_.Feed(std::span<const uint8_t>(pending_.data(), pending_.size()));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
      if (used > 0) continue;
    }
    if (!fd_) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_.get(), POLLIN, 0};
    // A timeout or an interrupted poll loops back, and the recomputed time left then ends the
    // wait.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    uint8_t buf[4096];
    const ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
    // Zero means the server closed and a negative value is an error; both end the read with
    // nothing.
    if (n <= 0) return std::nullopt;
    pending_.insert(pending_.end(), buf, buf + n);
  }
}

bool ChatClient::ClosedWithin(int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (fd_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    uint8_t buf[4096];
    const ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
    // Received data is dropped; only an end or an error counts as closed.
    if (n <= 0) return true;
  }
  // An unconnected or Close()d client counts as closed.
  return true;
}

}  // namespace chattest
