// The chat packet parser under random input: random bytes, valid streams
// with bytes flipped, cut short or split anywhere. The parser must never
// read outside what it was given, must stop for good on a broken block, and
// must hand out only packets whose blocks carry a matching check.
#include <random>

#include <gtest/gtest.h>

#include "chat/ChatPacket.h"

using namespace chat;

namespace {

std::vector<uint8_t> ValidStream(std::mt19937& rng) {
  std::vector<uint8_t> out;
  const int packets = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < packets; ++i) {
    std::vector<uint8_t> p;
    switch (rng() % 5) {
      case 0:
        p = BuildRegistrationPacket(std::string(rng() % 40, static_cast<char>('a' + rng() % 26)), static_cast<uint32_t>(rng()));
        break;
      case 1: {
        const uint8_t lone[16] = {static_cast<uint8_t>(2 + rng() % 90)};
        p.assign(lone, lone + 16);
        break;
      }
      default: {
        const uint32_t types[] = {100, 101, 102, 104, 105, 500, 1000, 4000000000u};
        std::string text(rng() % 300, '\0');
        for (char& c : text) c = static_cast<char>(rng());
        p = BuildMessagePacket(types[rng() % 8], static_cast<uint32_t>(rng()), static_cast<uint16_t>(rng()), static_cast<int32_t>(rng()),
                               text);
      }
    }
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Feeds the bytes in random pieces; checks what the parser hands out.
void Drive(const std::vector<uint8_t>& bytes, std::mt19937& rng, uint32_t cap) {
  ChatPacketParser parser(cap);
  size_t off = 0;
  while (off < bytes.size()) {
    const size_t piece = std::min<size_t>(1 + rng() % 700, bytes.size() - off);
    // A copy of just the piece, so the sanitizer sees any read past it.
    std::vector<uint8_t> chunk(bytes.begin() + static_cast<long>(off), bytes.begin() + static_cast<long>(off + piece));
    size_t used = 0;
    for (;;) {
      const size_t n = parser.Feed(std::span<const uint8_t>(chunk.data() + used, chunk.size() - used));
      ASSERT_LE(n, chunk.size() - used);
      used += n;
      while (auto p = parser.Take()) {
        if (HasBody(p->header.type)) {
          uint8_t body[kBodySize];
          EncodeBody(p->body, body);
          ASSERT_EQ(Crc32Buffer(body, kBodySize), +p->header.check);
          if (p->header.type != kTypeLeaveArea) {
            ASSERT_EQ(p->text.size(), +p->body.length);
            ASSERT_LE(p->text.size(), cap);
          }
        } else if (p->header.type == kTypeRegister) {
          ASSERT_EQ(p->registration.name[511], '\0');
        } else {
          ASSERT_TRUE(p->text.empty());
        }
      }
      if (parser.error() != ChatPacketParser::Error::None) {
        ASSERT_EQ(parser.Feed(std::span<const uint8_t>(chunk.data(), chunk.size())), 0u);
        return;
      }
      if (used == chunk.size()) break;
    }
    off += piece;
  }
}

TEST(ChatPacketFuzz, RandomBytes) {
  std::mt19937 rng(20261212);
  for (int round = 0; round < 10000; ++round) {
    std::vector<uint8_t> bytes(rng() % 2000);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    // Random headers mostly name unknown types; make some name the known ones.
    if (bytes.size() >= 4 && rng() % 2) {
      const uint32_t types[] = {1, 100, 102, 104, 500, 1000};
      const uint32_t t = types[rng() % 6];
      for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(t >> (8 * i));
    }
    Drive(bytes, rng, static_cast<uint32_t>(1 + rng() % 600));
  }
}

TEST(ChatPacketFuzz, MutatedValidStreams) {
  std::mt19937 rng(4711);
  for (int round = 0; round < 10000; ++round) {
    std::vector<uint8_t> bytes = ValidStream(rng);
    const int flips = static_cast<int>(rng() % 4);
    for (int i = 0; i < flips && !bytes.empty(); ++i) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (rng() % 3 == 0 && !bytes.empty()) bytes.resize(rng() % bytes.size());
    Drive(bytes, rng, static_cast<uint32_t>(rng() % 2 ? kMaxTextLength : 1 + rng() % 200));
  }
}

}  // namespace
