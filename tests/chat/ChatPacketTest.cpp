/*
 * Tests the chat packet codec: both CRC functions against zlib and a bit-by-bit reference, the
 * byte layout of built packets, and the streaming parser. ParseAll drives the parser the way a
 * reader would, feeding pieces, taking every ready packet and stopping on an error. The stream
 * tests cut the same bytes at many piece sizes to show that framing does not depend on how the
 * bytes arrive.
 */
#include <zlib.h>

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "chat/ChatPacket.h"

using namespace chat;

namespace {

// Crc32Buffer is expected to equal zlib's CRC with the final inversion undone. The empty string
// gives zlib 0, so the expected value is 0xFFFFFFFF, the first case below.
uint32_t ZlibComplement(const std::string& s) {
  return ~static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::vector<ChatPacket> ParseAll(const std::vector<uint8_t>& bytes, ChatPacketParser& parser, size_t piece = 0) {
  std::vector<ChatPacket> out;
  size_t off = 0;
  while (off < bytes.size()) {
    // Piece 0 feeds all the remaining bytes at once; otherwise each call gets at most `piece`
    // bytes.
    const size_t n = piece ? std::min(piece, bytes.size() - off) : bytes.size() - off;
    const size_t used = parser.Feed(std::span<const uint8_t>(bytes.data() + off, n));
    off += used;
    while (auto p = parser.Take()) out.push_back(std::move(*p));
    if (parser.error() != ChatPacketParser::Error::None) break;
    // Stops a loop that could never advance when the parser takes nothing from a non-empty piece.
    if (used == 0 && n != 0) break;
  }
  return out;
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

TEST(ChatCrc, MatchesZlibComplementAndKnownValues) {
  struct Case {
    std::string bytes;
    uint32_t expected;  // 0: only the comparison with zlib
  } cases[] = {
      {"", 0xFFFFFFFFu},
      {"abc", 0xCADBBE3Du},
      {"123456789", ~0xCBF43926u},
      {std::string(528, '\0'), 0},
      {std::string("\xFF\x00\x80 text with \x01 bytes", 22), 0},
  };
  for (const auto& c : cases) {
    const uint32_t got = Crc32Buffer(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(got, ZlibComplement(c.bytes)) << c.bytes.size();
    if (c.expected) {
      EXPECT_EQ(got, c.expected);
    }
  }
  // A fixed seed makes the random cases the same on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 50; ++i) {
    std::string s(rng() % 3000, '\0');
    for (char& ch : s) ch = static_cast<char>(rng());
    EXPECT_EQ(Crc32Buffer(s.data(), static_cast<int32_t>(s.size())), ZlibComplement(s));
  }
  // A negative length leaves the starting register untouched, the same as empty input.
  EXPECT_EQ(Crc32Buffer("abc", -1), 0xFFFFFFFFu);
}

TEST(ChatCrc, UpperShift4FollowsItsDefinition) {
  // The definition written out bit by bit, independent of the table.
  auto reference = [](const char* text) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const char* p = text; *p; ++p) {
      uint8_t b = static_cast<uint8_t>(*p);
      // Only ASCII a-z are upper-cased, so a byte such as 0xE9 passes through unchanged.
      if (b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 32);
      uint32_t e = (crc ^ b) & 0xFF;
      for (int k = 0; k < 8; ++k) e = (e & 1) ? (e >> 1) ^ 0xEDB88320u : e >> 1;
      // The rest of the register is shifted right by 4, not 8, and masked to 24 bits, with no
      // final inversion.
      crc = e ^ ((crc >> 4) & 0x00FFFFFFu);
    }
    return crc;
  };
  for (const char* t : {"", "a", "Bob", "bob", "Chat Area 51", "\xE9t\xE9"}) EXPECT_EQ(Crc32UpperShift4(t), reference(t)) << t;
  EXPECT_EQ(Crc32UpperShift4("bob"), Crc32UpperShift4("BOB"));
}

TEST(ChatPacketCodec, MessagePacketBytesFieldByField) {
  const auto bytes = BuildMessagePacket(102, 0x01020304u, 7, -1, std::string_view("hi\0there", 8));
  // The text stops at its embedded NUL, so only "hi" follows the body.
  ASSERT_EQ(bytes.size(), kHeaderSize + kBodySize + 2);  // cut at the NUL
  // Header: the type in 4 little-endian bytes, 0x01020304 as 04 03 02 01, then 4 zero bytes. The
  // check follows at offset 12.
  const uint8_t expectHeaderStart[] = {102, 0, 0, 0, 4, 3, 2, 1, 0, 0, 0, 0};
  EXPECT_EQ(0, std::memcmp(bytes.data(), expectHeaderStart, sizeof expectHeaderStart));
  const uint8_t* body = bytes.data() + kHeaderSize;
  EXPECT_EQ(body[0], 7);
  EXPECT_EQ(body[1], 0);
  for (int i = 2; i < 14; ++i) EXPECT_EQ(body[i], 0);
  const uint8_t toMinusOne[] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(0, std::memcmp(body + 14, toMinusOne, 4));
  EXPECT_EQ(body[18], 2);
  uint32_t check, textcheck;
  std::memcpy(&check, bytes.data() + 12, 4);
  std::memcpy(&textcheck, body + 22, 4);
  // The header check covers the fixed body only, and the body carries a separate check of the
  // text.
  EXPECT_EQ(check, ZlibComplement(std::string(reinterpret_cast<const char*>(body), kBodySize)));
  EXPECT_EQ(textcheck, ZlibComplement("hi"));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(body + kBodySize), 2), "hi");

  const auto reg = BuildRegistrationPacket("Alice", 0x0A0B0C0Du, 5);
  ASSERT_EQ(reg.size(), kHeaderSize + kRegistrationSize);
  EXPECT_EQ(reg[0], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reg.data() + 16)), "Alice");
  // The node is stored little-endian at offset 512 of the registration.
  EXPECT_EQ(reg[16 + 512], 0x0D);
  EXPECT_EQ(reg[16 + 515], 0x0A);
  std::memcpy(&check, reg.data() + 12, 4);
  EXPECT_EQ(check, ZlibComplement(std::string(reinterpret_cast<const char*>(reg.data() + 16), kRegistrationSize)));
}

TEST(ChatPacketParser, SplitsAStreamInAnyPieces) {
  std::vector<uint8_t> stream;
  Append(stream, BuildRegistrationPacket("Bob", 3));
  // A header of an unknown type is consumed alone: the next 16 bytes are the next header.
  const uint8_t lone[16] = {7};
  stream.insert(stream.end(), lone, lone + 16);
  Append(stream, BuildMessagePacket(500, 0, 3, 0, "Lobby"));
  Append(stream, BuildMessagePacket(104, 0, 3, 0, ""));
  Append(stream, BuildMessagePacket(1000, 0, 3, 9, std::string(5000, 'x')));
  for (const size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{16}, size_t{529}}) {
    ChatPacketParser parser;
    const auto packets = ParseAll(stream, parser, piece);
    ASSERT_EQ(packets.size(), 5u) << piece;
    EXPECT_EQ(parser.error(), ChatPacketParser::Error::None);
    EXPECT_FALSE(parser.InPacket());
    EXPECT_STREQ(packets[0].registration.name, "Bob");
    // Unary + passes a copy of the field, so EXPECT_EQ binds no reference to the field itself.
    EXPECT_EQ(+packets[0].registration.node, 3u);
    EXPECT_EQ(+packets[1].header.type, 7u);
    EXPECT_EQ(packets[2].text, "Lobby");
    EXPECT_EQ(+packets[3].header.type, 104u);
    EXPECT_EQ(packets[4].text.size(), 5000u);
    EXPECT_EQ(+packets[4].body.to, 9);
  }
}

TEST(ChatPacketParser, RefusesWhatBreaksTheFraming) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ChatPacketParser::Error error;
  };
  auto badBody = BuildMessagePacket(100, 0, 1, 0, "x");
  // The check was computed before this change, so the body no longer matches it.
  badBody[kHeaderSize + 3] ^= 1;  // a reserved byte changed after the check
  auto badReg = BuildRegistrationPacket("Bob", 1);
  badReg[20] ^= 0x20;
  auto tooLong = BuildMessagePacket(100, 0, 1, 0, "");
  {
    ChatMessageBody b{};
    b.length = kMaxTextLength + 1;
    // The body is rebuilt with the oversized length and the header check recomputed over it, so
    // only the length rule can fail.
    EncodeBody(b, tooLong.data() + kHeaderSize);
    EncodeHeader({100, 0, 0, Crc32Buffer(tooLong.data() + kHeaderSize, kBodySize)}, tooLong.data());
  }
  auto badLeave = BuildMessagePacket(104, 0, 1, 0, "");
  // A type-104 packet with no text still has its body checked.
  badLeave[kHeaderSize] ^= 1;
  const Case cases[] = {
      {"body check", badBody, ChatPacketParser::Error::BadCheck},
      {"registration check", badReg, ChatPacketParser::Error::BadCheck},
      {"leave check", badLeave, ChatPacketParser::Error::BadCheck},
      {"length above the cap", tooLong, ChatPacketParser::Error::TooLong},
  };
  for (const auto& c : cases) {
    ChatPacketParser parser;
    auto bytes = c.bytes;
    // A valid packet after the broken one shows that nothing is parsed past a framing error.
    Append(bytes, BuildMessagePacket(100, 0, 1, 0, "after"));
    const auto packets = ParseAll(bytes, parser);
    EXPECT_TRUE(packets.empty()) << c.what;
    EXPECT_EQ(parser.error(), c.error) << c.what;
    // Nothing more is taken once the framing is lost.
    EXPECT_EQ(parser.Feed(std::span<const uint8_t>(bytes.data(), 4)), 0u) << c.what;
  }
}

TEST(ChatPacketParser, TextOfSeveralKilobytesAndHalfPackets) {
  ChatPacketParser parser;
  const auto full = BuildMessagePacket(102, 0, 1, 2, std::string(kMaxTextLength, 'k'));
  // The cut falls inside the text: the parser takes the whole half and waits mid-packet.
  std::vector<uint8_t> half(full.begin(), full.begin() + static_cast<long>(full.size() / 2));
  EXPECT_EQ(parser.Feed(half), half.size());
  EXPECT_TRUE(parser.InPacket());
  EXPECT_FALSE(parser.Take());
  parser.Feed(std::span<const uint8_t>(full.data() + half.size(), full.size() - half.size()));
  auto p = parser.Take();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text.size(), kMaxTextLength);
  EXPECT_FALSE(parser.InPacket());
}
