// The packed message reader on damaged and random packets: valid packets
// mutated byte by byte, cut, spliced and padded, and plain noise with
// message markers strewn in, read with buffers from tiny to large under
// varying settings. Every read must stay inside its buffer, leave sane
// fields and move on through the packet.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tosser/config/Config.h"
#include "tosser/base/Log.h"
#include "tosser/config/NodeLists.h"
#include "tosser/ftn/PacketReader.h"
#include "tosser/toss/PacketToss.h"
#include "tosser/run/RunStore.h"

using namespace tosser::config;
using namespace tosser::run;
using namespace tosser::ftn;
using namespace tosser::toss;

namespace {

// Appends v little-endian, low byte first.
void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

// Builds one packed message: the 16-bit value 2 that opens it, six random 16-bit fields from 0 to
// 7, a fixed date string with its NUL, then to, from and subject as NUL-ended strings, and finally
// the text with its NUL.
std::string Message(std::mt19937& rng, const std::string& text) {
  std::string m;
  PutU16(m, 2);
  for (int i = 0; i < 6; ++i) PutU16(m, static_cast<uint16_t>(rng() % 8));
  m += "05 Mar 24  06:07:08";
  m += '\0';
  // The explicit length of 15 keeps the embedded NULs; without it the string would end after
  // "Bob".
  m += std::string("Bob\0Al\0Subject\0", 15);
  m += text;
  m += '\0';
  return m;
}

// Texts that reach the reader's kludge, origin and block handling.
const char* const kTexts[] = {
    "Plain netmail\r",
    "AREA:TEST\r\001MSGID: 1:2/3@fidonet 1234abcd\rBody\r * Origin: x (1:2/3)\rSEEN-BY: 2/1 3\r\001PATH: 2/3\r",
    "\001AREA:TEST\r\001SPTH: fidonet#1:2/3\r\001SPTH: 4\rBody\r * Origin: y (2:5/6.7@othernet)\r\001SEEN-BY: 5/6\r",
    "\001INTL 2:3/4 1:5/6\r\001FMPT 7\r\001TOPT: 9\r\001RRQ\r\001MSGTO: 2:3/4\rHi\r",
    "AREA:  SPACED  \r\001EID: x\r\001Via 1:2/3\r\001ASSOC: file.zip\rBody\r\r\r",
    "AREA:T\r * Origin: only\r",
    "AREA:T\r\001MSGID: 1:2/3 \rX\r * Origin: z (\r",
    "AREA:T\r\001MSGID: mid__x 1\rA\x8D\nB\r * Origin: (1:2/3)\r\001PATH: 1/2\rSEEN-BY: 1/2\r",
};

// Builds a 58-byte zeroed header with two bytes set, then one to six messages whose texts come
// from kTexts, then two zero bytes after the last message.
std::string ValidPacket(std::mt19937& rng) {
  std::string p(58, '\0');
  p[18] = 2;
  p[16] = static_cast<char>(rng() % 3);
  const int n = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < n; ++i) p += Message(rng, kTexts[rng() % std::size(kTexts)]);
  p += std::string(2, '\0');
  return p;
}

// Applies 0 to 11 random edits. The loop stops once the packet is empty, so the modulo by p.size()
// never divides by zero.
std::string Mutated(std::mt19937& rng, std::string p) {
  const int edits = static_cast<int>(rng() % 12);
  for (int e = 0; e < edits && !p.empty(); ++e) {
    const size_t at = rng() % p.size();
    switch (rng() % 6) {
      case 0: p[at] = static_cast<char>(rng()); break;
      case 1: p.erase(at, rng() % 40); break;
      case 2: p.insert(at, std::string(rng() % 60, static_cast<char>(rng()))); break;
      // Inserts the same two bytes that open every message, so the reader meets false message
      // starts.
      case 3: p.insert(at, std::string("\x02\x00", 2)); break;
      case 4: p.resize(at); break;
      // Splices in up to 199 bytes copied from elsewhere in the packet; substr clamps a length
      // that runs past the end.
      default: p.insert(at, p.substr(rng() % p.size(), rng() % 200)); break;
    }
  }
  return p;
}

// Makes 58 to 9057 bytes. About one byte in five is 0, 1 or 2, so marker pairs turn up among the
// random bytes.
std::string Noise(std::mt19937& rng) {
  std::string p(58 + rng() % 9000, '\0');
  for (char& c : p) c = static_cast<char>(rng() % 5 == 0 ? (rng() % 3) : rng());
  return p;
}

class PackedMessageReadFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    LogSetVerbose(0);
    auto own = std::make_unique<NodeEntry>();
    own->zone = 1, own->net = 2, own->node = 1, own->domain = "fidonet";
    store_.nodes.own.Append(std::move(own));
  }
  void TearDown() override {
    LogSetVerbose(0);
  }
  RunStore store_;  // the test's own configuration and node lists
};

TEST_F(PackedMessageReadFuzz, RandomPacketsStayInBoundsAndMoveOn) {
  std::mt19937 rng(20240305);
  // An anonymous in-memory file, reused every round, gives the reader a real descriptor without
  // touching disk.
  const int fd = memfd_create("packet", 0);
  ASSERT_GE(fd, 0);
  // Buffer sizes run from a single byte up to 65536, and each buffer gets one byte more when it is
  // made.
  const size_t limits[] = {1, 2, 13, 40, 100, 300, 1000, 4096, 5000, 65536};
  for (int round = 0; round < 10000; ++round) {
    std::string packet;
    switch (round % 3) {
      case 0: packet = ValidPacket(rng); break;
      case 1: packet = Mutated(rng, ValidPacket(rng)); break;
      default: packet = Noise(rng); break;
    }
    // Truncating first makes the file hold exactly this packet, with no tail left over from a
    // longer one.
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(pwrite(fd, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));

    TosserConfig& cfg = store_.cfg;
    // Options restart from the preset each round, so flags drawn in earlier rounds do not carry
    // over.
    cfg.options = kOptPreset;
    if (rng() % 2) cfg.options |= kOptPseudoEids;
    if (rng() % 4 == 0) cfg.options |= kOptKillBadDates;
    if (rng() % 4 == 0) cfg.options |= kOptKeepPath;
    cfg.grungeAttempts = 10 + static_cast<int32_t>(rng() % 40);
    cfg.maxToHibit = static_cast<uint8_t>(rng() % 40);
    LogSetVerbose(rng() % 8 == 0 ? 2 : 0);

    PacketInput in;
    in.Attach(fd);
    // Reading starts right after the 58-byte header.
    in.Seek(58);
    std::vector<char> buffer(limits[rng() % std::size(limits)] + 1);
    uint64_t last = in.Tell();
    // Every continued read must move Tell forward, so more reads than the packet's bytes plus a
    // margin means the reader is stuck.
    for (size_t guard = 0;; ++guard) {
      ASSERT_LT(guard, packet.size() + 10) << "round " << round << ": no progress";
      MsgHeader h{};
      TossMessageState st;
      const int rc = PackedMessageRead(buffer, in, h, st, PackedReadLimitsOf(store_.cfg, store_.nodes));
      ASSERT_TRUE(rc == 0 || rc == -1 || rc == -2 || rc == -3 || rc == -4 || rc == -5) << rc;
      // Only 0 and -3 keep reading this packet, and any other accepted code ends it. A -3 must
      // still move forward, but it has no fields to check.
      if (rc != 0 && rc != -3) break;
      ASSERT_GT(in.Tell(), last) << "round " << round;
      last = in.Tell();
      if (rc != 0) continue;
      const char* begin = buffer.data();
      const char* end = begin + buffer.size();
      ASSERT_GE(st.text, begin);
      // The bound is strictly less than end, so the text's NUL also lies inside the buffer.
      ASSERT_LT(st.text + st.textLength, end);
      ASSERT_EQ(st.text[st.textLength], '\0');
      ASSERT_EQ(std::strlen(st.text), st.textLength);
      // Unary plus promotes the header field, so gtest compares and prints it as a number.
      ASSERT_EQ(+h.textLength, st.textLength);
      // strnlen with the array size never reads past a field that lacks its NUL. The to and from
      // fields may hold at most 35 characters and subject 69, and date must end inside its array.
      ASSERT_LE(strnlen(h.to, sizeof h.to), 35u);
      ASSERT_LE(strnlen(h.from, sizeof h.from), 35u);
      ASSERT_LE(strnlen(h.subject, sizeof h.subject), 69u);
      ASSERT_LT(strnlen(h.date, sizeof h.date), sizeof h.date);
      ASSERT_LE(st.origDomain.size(), 37u);
      ASSERT_LE(st.destDomain.size(), 37u);
      // Seen-by and path blocks, when present, must lie wholly within the read buffer.
      for (std::string_view block : {st.seenBy, st.path}) {
        if (block.empty()) continue;
        ASSERT_GE(block.data(), begin);
        ASSERT_LT(block.data() + block.size(), end);
      }
      if (st.assoc) {
        ASSERT_GE(st.assoc, begin);
        ASSERT_LT(st.assoc, end);
      }
    }
  }
  close(fd);
}

}  // namespace
