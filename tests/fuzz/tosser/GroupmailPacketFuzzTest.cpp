// Random group packets through the group packet parser: whatever the bytes,
// it ends, stays inside its buffer and hands back bounded fields.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ScratchBbs.h"
#include "tosser/groupmail/GroupPacket.h"

using namespace tosser::groupmail;
using namespace tosser::ftn;

namespace {

// Pieces that make the parser take its longer paths.
const char* const kPieces[] = {
    "\x02", "\x02\x00", "\x00\x00", "AREA:", "AREA:G\r", "\r", "\n", "\x8D", "\x01" "EID:", "\r * Origin: x",
    "\rSEEN-BY: 1/2", "\r\x01SEEN-BY: 1", "\r\x01PATH: 1/2", "\x01" "FMPT ", "\x01INTL 1:2/3 4:5/6", "\x01MSGID: ",
    "\x01MSGTO: ", "2:5047/13.1@fidonet 1", "mid__x", "99999:99999/99999", "@", ".",
};

// Builds 0 to 39 parts. The length is at least 1, so a piece that starts with NUL still adds one
// NUL byte.
std::string RandomBody(std::mt19937& rng) {
  std::string body;
  const int parts = static_cast<int>(rng() % 40);
  for (int i = 0; i < parts; ++i) {
    switch (rng() % 4) {
      case 0: {
        const char* piece = kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
        body.append(piece, std::max<size_t>(1, std::strlen(piece)));
        break;
      }
      // Case 1 adds 0x02 0x00 and then falls through to the random bytes of case 2.
      case 1: body.append("\x02\x00", 2); [[fallthrough]];
      case 2: {
        const size_t n = rng() % 40;
        for (size_t k = 0; k < n; ++k) body += static_cast<char>(rng() % 256);
        break;
      }
      // Otherwise a run of up to 199 copies of one letter.
      default: body.append(rng() % 200, static_cast<char>('A' + rng() % 26)); break;
    }
  }
  return body;
}

TEST(GroupmailPacketFuzz, RandomPacketsEndInsideTheirBuffers) {
  ScratchBbs bbs;
  std::mt19937 rng(20240305);
  for (int round = 0; round < 1000; ++round) {
    // 58 zero bytes stand before the body. Half the packets end with two NULs, half stop without
    // them.
    const std::string packet = std::string(58, '\0') + RandomBody(rng) + (rng() % 2 ? std::string(2, '\0') : "");
    std::ofstream(bbs.PathOf("f.pkt"), std::ios::binary) << packet;
    PacketInput in;
    ASSERT_EQ(in.Open(bbs.PathOf("f.pkt")), 0);
    // Parsing starts right after the 58 leading bytes.
    in.Seek(58);
    // The read size is 1 to 700 bytes, and the buffer is 1 to 3 bytes larger than that.
    const size_t readSize = 1 + rng() % 700;
    std::vector<char> buffer(readSize + 1 + rng() % 3);
    const GroupParseLimits limits{static_cast<int32_t>(rng() % 12), nullptr};
    int rc = 0;
    // Parsing goes on while a message or an empty result comes back. The 5000-call guard, with the
    // assertion after the loop, requires that the parser stop by itself.
    for (int guard = 0; guard < 5000 && (rc == 0 || rc == kGroupParseEmpty); ++guard) {
      msgbase::MsgHeader h;
      GroupMessage msg;
      rc = GroupPacketParse(readSize, buffer, in, h, msg, limits);
      if (rc != 0) continue;
      // The text must lie inside the buffer, end at its NUL and hold no earlier NUL.
      ASSERT_GE(msg.text, buffer.data());
      ASSERT_LT(msg.text + msg.textLength, buffer.data() + buffer.size());
      ASSERT_EQ(msg.text[msg.textLength], '\0');
      ASSERT_EQ(std::strlen(msg.text), msg.textLength);
      ASSERT_EQ(+h.textLength, msg.textLength);
      // Names, subject and date must stay within their limits whatever the packet held.
      ASSERT_LE(strnlen(h.to, sizeof h.to), 35u);
      ASSERT_LE(strnlen(h.from, sizeof h.from), 35u);
      ASSERT_LE(strnlen(h.subject, sizeof h.subject), 63u);
      ASSERT_EQ(h.date[19], '\0');
    }
    ASSERT_NE(rc, 0) << "round " << round;
  }
}

}  // namespace
