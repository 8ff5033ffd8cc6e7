// A scratch BBS for the packet, archiver, busy-flag, routing and notice
// tests: a control file with one own address (1:2/1@fidonet), "in" as the
// inbound, "out" as the outbound and "flags" as the flags directory, the
// local time in UTC and a fixed packet clock, and helpers that build raw
// packets and read packets back.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "BbsFixture.h"
#include "msgbase/MsgHeader.h"
#include "tosser/ftn/PacketReader.h"
#include "tosser/outbound/OutboundPackets.h"

using msgbase::MsgHeader;

// 2024-03-05 06:07:08 UTC.
inline constexpr std::time_t kFixedTime = 1709618828;

// One packed message as bytes go into a packet.
struct RawMessage {
  uint16_t origNode = 3, destNode = 1, origNet = 2, destNet = 2, attribute = 0, cost = 0;
  std::string date = "05 Mar 24  06:07:08";  // written with its NUL
  std::string to = "Bob", from = "Al", subject = "Hi";
  std::string text = "Hello\r";              // written with its NUL
};
std::string EncodeMessage(const RawMessage& m);

// A header as written by a type 2.2 sender from 1:2/3 to 1:2/1.
std::string RawHeader();
// Header, the given bytes, and the end bytes.
std::string RawPacket(const std::string& body);

// A message read back.
struct ReadMessage {
  int rc = 0;
  MsgHeader header{};
  std::string text, tag, seenBy, path, spth, origDomain, destDomain;
  bool echomail = false, areaKludge = false, seenByKludges = false;
  uint32_t msgIdCrc = 0, msgIdSerial = 0;
  std::string assoc;
};

class PacketFixture : public BbsFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Reads the base control file with the extra lines (given with "\n"),
  // makes the directories and opens "test.log" as the log. 0 or the
  // reader's result.
  int Configure(const std::string& extra = "");

  // Reads every message of the packet file (from behind its header) with a
  // buffer of `limit` + 1 bytes, until the end or an error; the final
  // result (-1, -2 or -4) is the last element.
  std::vector<ReadMessage> ReadAll(const std::string& name, size_t limit = 65536);
  // Reads one message of the packet bytes (written to "one.pkt").
  ReadMessage ReadOne(const std::string& packetBytes, size_t limit = 65536);

  // Writes a file of bytes (directories made as needed).
  void WriteBytes(const std::string& name, const std::string& bytes) { Write(name, bytes); }

  // The test's outbound packets, as a run's: closed at the test's end.
  tosser::outbound::OutboundPackets& Packets() { return packets_; }

 private:
  tosser::outbound::OutboundPackets packets_;
};

// "41 42" style text of bytes, for failure messages and fixtures.
std::string Hex(const std::string& bytes);
std::string FromHex(const std::string& hex);
