// Inbound mail for the toss tests, the fuzz test, the benchmark and the
// sample mail of the demo: packets built byte by byte (independently of the
// tosser's own packet writer), echomail texts as other tossers send them,
// and a reader that takes outbound packets apart again.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tossmail {

struct Address {
  uint16_t zone = 0, net = 0, node = 0, point = 0;
  std::string domain;  // written only into type 2.2 headers
};

// A packed message as it goes into a packet.
struct Message {
  Address orig, dest;  // only net and node go into the packed header
  uint16_t attribute = 0;
  std::string date = "05 Mar 24  06:07:08";
  std::string to = "All", from = "Sender", subject = "Subject";
  std::string text;  // lines ended by CR; written with its NUL
};

// An echomail text: "AREA:" line, MSGID (when `msgid` is not empty, e.g.
// "2:5047/14 0000abcd"), the body, tear and Origin lines, then the SEEN-BY
// and PATH lines given (whole lines without their CR, e.g. "SEEN-BY: 5047/14").
std::string EchoText(const std::string& area, const std::string& msgid, const std::string& body,
                     const Address& originAddress, const std::vector<std::string>& trailer);

enum class HeaderKind { Type2Plus, Type22 };

struct Packet {
  HeaderKind kind = HeaderKind::Type2Plus;
  Address orig, dest;
  std::string password;  // at most 8 characters
  std::vector<Message> messages;
  std::vector<std::string> between;  // bytes written before message i (garbage), when given
};

// The packet's bytes: header, messages, the two end bytes.
std::string Encode(const Packet& p);
std::string EncodeHeader(const Packet& p);
std::string EncodeMessage(const Message& m);

// A message read back out of a packet the tosser wrote.
struct ReadBack {
  uint16_t origNode = 0, destNode = 0, origNet = 0, destNet = 0, attribute = 0;
  std::string date, to, from, subject, text;
};
struct ReadPacket {
  bool ok = false;  // the header and every message were whole, with the end bytes
  uint16_t origZone = 0, origNet = 0, origNode = 0, origPoint = 0;
  uint16_t destZone = 0, destNet = 0, destNode = 0, destPoint = 0;
  std::string password;
  std::vector<ReadBack> messages;
};
ReadPacket Decode(const std::string& bytes);

// Writes bytes to a file; false on failure.
bool WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

}  // namespace tossmail

namespace tossmail {

// Writes "Users" and "User.Name.Index" into the directory, one record per
// name (handles given as "Name|Handle"), as the user base tools leave them.
// False on failure.
bool WriteUserBase(const std::string& directory, const std::vector<std::string>& users);

}  // namespace tossmail
