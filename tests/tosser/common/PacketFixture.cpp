/*
 * Builds raw packet bytes by hand and reads packets back through the tosser's own packed-message
 * reader, on top of BbsFixture. SetUp pins the time zone and the run's clock and shortens
 * busy-flag retries. Configure writes a control file that names the in, out and flags directories,
 * then restarts the log. ReadAll and ReadOne copy each read result out of the reader's state into
 * a ReadMessage.
 */
#include "PacketFixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "tosser/toss/PacketToss.h"
#include "tosser/outbound/BusyFlags.h"
#include "tosser/base/Log.h"
#include "tosser/toss/Notices.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/ftn/PacketWriter.h"
#include "tosser/outbound/Routing.h"
#include "tosser/base/RunState.h"
#include "tosser/base/Utility.h"
#include "TestRunStore.h"

using namespace tosser::toss;
using namespace tosser::outbound;
using namespace tosser::run;
using namespace tosser::ftn;

namespace {

std::time_t FixedClock() { return kFixedTime; }

void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  // Little-endian order, so 0x1234 is written as 0x34 and then 0x12.
  out += static_cast<char>(v >> 8);
}

}  // namespace

std::string EncodeMessage(const RawMessage& m) {
  std::string out;
  // A leading word of 2, then six header words, then five NUL-terminated strings.
  PutU16(out, 2);
  PutU16(out, m.origNode);
  PutU16(out, m.destNode);
  PutU16(out, m.origNet);
  PutU16(out, m.destNet);
  PutU16(out, m.attribute);
  PutU16(out, m.cost);
  for (const std::string* s : {&m.date, &m.to, &m.from, &m.subject, &m.text}) {
    out += *s;
    out += '\0';
  }
  return out;
}

std::string RawHeader() {
  // 58 zero bytes with a few little-endian words set and two domain names, matching the 58-byte
  // skip in ReadAll and ReadOne.
  std::string h(58, '\0');
  auto put = [&](size_t off, uint16_t v) {
    h[off] = static_cast<char>(v & 0xFF);
    h[off + 1] = static_cast<char>(v >> 8);
  };
  put(0, 3);
  put(2, 1);
  put(16, 2);
  put(18, 2);
  put(20, 2);
  put(22, 2);
  put(34, 1);
  put(36, 1);
  h.replace(38, 7, "fidonet");
  h.replace(46, 7, "fidonet");
  return h;
}

std::string RawPacket(const std::string& body) { return RawHeader() + body + std::string(2, '\0'); }

void PacketFixture::SetUp() {
  BbsFixture::SetUp();
  // UTC0 with tzset makes local-time conversions agree with the fixed clock's UTC.
  setenv("TZ", "UTC0", 1);
  tzset();
  TestRunStore().run.clock = FixedClock;
  // Keeps busy-flag retry pauses at 1 ms so that contention tests finish quickly.
  TestRunStore().busyFlags.flagRetryPauseMs = 1;
}

void PacketFixture::TearDown() {
  // Packets are closed and flags cleared while the run store and the scratch folder still exist;
  // the base TearDown then removes both.
  packets_.NodePacketsClose();
  packets_.SpecialPacketsClose();
  BusyFlagsClear(TestRunStore().Context());
  BbsFixture::TearDown();
}

int PacketFixture::Configure(const std::string& extra) {
  for (const char* dir : {"in", "out", "flags"}) std::filesystem::create_directories(PathOf(dir));
  const int rc = ReadControl(
      "ADDRESS 1:2/1@fidonet\n"
      "NETAREA 1\n"
      "INBOUND in\n"
      "OUTBOUND out\n"
      "FLAGSPATH flags\n" +
      extra);
  // Restarting the log deletes the lines from reading the control file, so Log() shows only what
  // the test does next.
  StartLog();
  return rc;
}

static ReadMessage Capture(int rc, const MsgHeader& h, const TossMessageState& st) {
  ReadMessage m;
  m.rc = rc;
  m.header = h;
  // On a failed read, only the result code and the header as read are kept; the state's text is
  // not copied.
  if (rc != 0) return m;
  m.text.assign(st.text, st.textLength);
  m.tag = st.areaTag;
  m.seenBy = st.seenBy;
  m.path = st.path;
  m.spth = st.spth;
  m.origDomain = st.origDomain;
  m.destDomain = st.destDomain;
  m.echomail = st.echomail;
  m.areaKludge = st.areaKludge;
  m.seenByKludges = st.seenByKludges;
  m.msgIdCrc = st.msgIdCrc;
  m.msgIdSerial = st.msgIdSerial;
  // The associated text is cut at its first CR.
  if (st.assoc) m.assoc.assign(st.assoc, std::strcspn(st.assoc, "\r"));
  return m;
}

std::vector<ReadMessage> PacketFixture::ReadAll(const std::string& name, size_t limit) {
  std::vector<ReadMessage> out;
  PacketInput in;
  if (in.Open(PathOf(name)) != 0) {
    ADD_FAILURE() << "cannot open " << name;
    return out;
  }
  in.Seek(58);
  std::vector<char> buffer(limit + 1);
  for (int guard = 0; guard < 100000; ++guard) {
    MsgHeader h{};
    TossMessageState st;
    const int rc = PackedMessageRead(buffer, in, h, st, PackedReadLimitsOf(TestRunStore().cfg, TestRunStore().nodes));
    out.push_back(Capture(rc, h, st));
    // A result of -3 is recorded and reading goes on with the next message, while any other
    // nonzero result is pushed and ends the loop. The guard caps a reader that never stops.
    if (rc != 0 && rc != -3) break;
  }
  return out;
}

ReadMessage PacketFixture::ReadOne(const std::string& packetBytes, size_t limit) {
  WriteBytes("one.pkt", packetBytes);
  PacketInput in;
  EXPECT_EQ(in.Open(PathOf("one.pkt")), 0);
  in.Seek(58);
  std::vector<char> buffer(limit + 1);
  MsgHeader h{};
  TossMessageState st;
  const int rc = PackedMessageRead(buffer, in, h, st, PackedReadLimitsOf(TestRunStore().cfg, TestRunStore().nodes));
  return Capture(rc, h, st);
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Skips every non-hex character, so "41 42" and "4142" both give "AB"; a lone trailing digit is
// dropped.
std::string FromHex(const std::string& hex) {
  std::string out;
  int nibbles = 0, value = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else
      continue;
    value = value * 16 + d;
    if (++nibbles == 2) {
      out += static_cast<char>(value);
      nibbles = value = 0;
    }
  }
  return out;
}
