// A raw-socket chat client for the tests: sends bytes as given (whole,
// half or broken packets) and reads the server's packets with a deadline.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/ChatPacket.h"
#include "platform/UniqueFd.h"

namespace chattest {

class ChatClient {
 public:
  // Connects to 127.0.0.1:port, from the loopback address `from` when one
  // is given; check connected().
  explicit ChatClient(uint16_t port, const char* from = nullptr);
  bool connected() const { return fd_.valid(); }

  bool Send(const std::vector<uint8_t>& bytes);
  bool Send(std::string_view bytes);
  bool Register(std::string_view name, uint32_t node) { return Send(chat::BuildRegistrationPacket(name, node)); }
  // A message packet; `claimedFrom` is what the body says the sender is.
  bool Message(uint32_t type, int32_t to, std::string_view text, uint16_t claimedFrom = 0) {
    return Send(chat::BuildMessagePacket(type, 0, claimedFrom, to, text));
  }
  bool Join(std::string_view area) { return Message(chat::kTypeJoinArea, 0, area); }

  // The next packet within the time, or nothing.
  std::optional<chat::ChatPacket> Read(int timeoutMs = 20000);
  // True when the server closes the connection within the time (bytes it
  // still sends are skipped).
  bool ClosedWithin(int timeoutMs);
  void Close() { fd_.reset(); }
  int fd() const { return fd_.get(); }

 private:
  plat::UniqueFd fd_;
  chat::ChatPacketParser parser_;
  std::vector<uint8_t> pending_;  // received, not yet taken into a packet
};

}  // namespace chattest
