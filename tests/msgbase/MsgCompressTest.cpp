#include "msgbase/MsgCompress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

using namespace msgbase;

namespace {

// Packed record fields are copied out before gtest binds references to them.
template <typename T>
T Val(T v) {
  return v;
}

MsgHeader BlankHeader() {
  MsgHeader h{};
  h.textLength = 0xDEADBEEF;  // must stay untouched when nothing is compressed
  return h;
}

std::string Expand(const std::vector<char>& stored) {
  std::vector<char> text = MsgTextUncompress(stored);
  if (text.empty()) return "<refused>";
  EXPECT_EQ(text.back(), '\0');
  return std::string(text.data(), text.size() - 1);
}

std::string RandomText(std::mt19937& rng, size_t n, int lowByte) {
  std::uniform_int_distribution<int> byte(lowByte, 255);
  std::string s(n, ' ');
  for (auto& c : s) c = static_cast<char>(byte(rng));
  return s;
}

// A message-like text: words from a small vocabulary, lines ended by CR.
std::string Prose(std::mt19937& rng, size_t n) {
  static const char* kWords[] = {"the", "tosser", "packet", "echo", "area", "message", "SEEN-BY:",
                                 "1:234/5", "and", "of", "to", "fidonet", "node", "PATH:", "reply"};
  std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1), lineLen(40, 78);
  std::string s;
  size_t col = 0, limit = lineLen(rng);
  while (s.size() < n) {
    std::string w = kWords[pick(rng)];
    if (col + w.size() > limit) {
      s += '\r';
      col = 0;
      limit = lineLen(rng);
    }
    s += w + ' ';
    col += w.size() + 1;
  }
  s.resize(n);
  return s;
}

// The golden stored form was worked out by hand from the coder's rules, not
// taken from this implementation:
//  - The ring starts with 4036 blanks and the first 60 input blanks, so the
//    string at 4036 matches all 60 bytes of the last string inserted before
//    it (at 3976): symbol 253 + 60 = 313, position (4036 - 3976) - 1 = 59.
//    Every later string matches the one just before it: position 0.
//  - 128 blanks are therefore three symbols: 313/59, 313/0 and 253 + 8 =
//    261/0 (the look-ahead has shrunk to the last 8 bytes).
//  - In the starting tree, node j >= 314 has the sons 2(j-314) and
//    2(j-314)+1, so leaf 313 hangs from 470, 549, 588, 608, 618, 623, 625,
//    626 (root): code 1 1 0 0 0 1 0 1 read from the root (1 for an odd node).
//    The first update changes frequencies only (nothing overtakes its
//    neighbour); the second swaps leaf 313 with node 469, which is not on the
//    path of 261: 261, 444, 536, 582, 605, 616, 622, 625 gives 1 0 0 1 0 0 0 1.
//  - Position 59: prefix of index 0 is the 3 bits 000, then 111011; position
//    0: 000 000000.
//  - Bits: 11000101 000111011 11000101 000000000 10010001 000000000, padded
//    with zero bits to 7 bytes: C5 1D E2 80 24 40 00.
TEST(MsgCompress, GoldenStoredFormOfBlanks) {
  MsgHeader h = BlankHeader();
  std::vector<char> stored = MsgTextCompress(std::string(128, ' '), h);
  const unsigned char expected[] = {'1', '2', '9', '\r', '\r', '\r', 0xC5, 0x1D, 0xE2, 0x80, 0x24, 0x40, 0x00, 0x00};
  ASSERT_EQ(stored.size(), sizeof expected);
  EXPECT_EQ(std::memcmp(stored.data(), expected, sizeof expected), 0);
  EXPECT_EQ(Val(h.textLength), sizeof expected);
  EXPECT_EQ(Expand(stored), std::string(128, ' '));
}

TEST(MsgCompress, ShortTextsStayPlain) {
  MsgHeader h = BlankHeader();
  EXPECT_TRUE(MsgTextCompress(std::string(127, 'x'), h).empty());
  EXPECT_TRUE(MsgTextCompress("", h).empty());
  // The text ends at its NUL, whatever the view holds behind it.
  std::string withNul = std::string(100, 'x') + '\0' + std::string(100, 'y');
  EXPECT_TRUE(MsgTextCompress(withNul, h).empty());
  EXPECT_EQ(Val(h.textLength), 0xDEADBEEFu);
  EXPECT_FALSE(MsgTextCompress(std::string(128, 'x'), h).empty());
  EXPECT_NE(Val(h.textLength), 0xDEADBEEFu);
}

TEST(MsgCompress, HeaderLines) {
  struct Case {
    std::string text;
    std::string msgIdAndReply;  // the two lines behind the length line
  };
  const std::string body(200, 'b');
  const Case cases[] = {
      {body, "\r\r"},
      {"\001MSGID: 1:2/3 abcdef01\r\001REPLY: 2:5/6 12\r" + body, "1:2/3 abcdef01\r2:5/6 12\r"},
      // Blanks and tabs are stripped on both sides; the value ends at CR.
      {"\001MSGID:\t  1:2/3 1 \t\r" + body, "1:2/3 1\r\r"},
      // The first kludge anywhere in the text counts, at most 79 characters.
      {body + "\r\001REPLY: " + std::string(100, 'r') + "\r\001REPLY: second\r", "\r" + std::string(78, 'r') + "\r"},
  };
  for (const auto& c : cases) {
    MsgHeader h = BlankHeader();
    std::vector<char> stored = MsgTextCompress(c.text, h);
    ASSERT_FALSE(stored.empty());
    const std::string expected = std::to_string(c.text.size() + 1) + "\r" + c.msgIdAndReply;
    EXPECT_EQ(std::string(stored.data(), expected.size()), expected);
    EXPECT_EQ(Val(h.textLength), stored.size());
    EXPECT_EQ(stored.back(), '\0');
    EXPECT_EQ(Expand(stored), c.text);
  }
}

TEST(MsgCompress, RoundTrips) {
  std::mt19937 rng(20240601);
  std::vector<std::string> texts = {
      std::string(128, 'a'),
      Prose(rng, 128),
      std::string(4096, ' '),       // matches reach into the blank-filled ring
      std::string(10000, ' '),
      Prose(rng, 32 * 1024),
      Prose(rng, 1 << 20),          // long enough for the tree to be rebuilt many times
      RandomText(rng, 128, 1),
      RandomText(rng, 3000, 1),
  };
  std::string periodic;
  for (int i = 0; periodic.size() < 70000; ++i) periodic += static_cast<char>('A' + i % 61);
  texts.push_back(periodic);
  for (const auto& text : texts) {
    MsgHeader h = BlankHeader();
    std::vector<char> stored = MsgTextCompress(text, h);
    ASSERT_FALSE(stored.empty()) << text.size();
    ASSERT_EQ(Val(h.textLength), stored.size());
    EXPECT_EQ(Expand(stored), text) << text.size();
    // Bytes behind the stored form (the writer's two NULs, the next text)
    // change nothing.
    std::vector<char> padded = stored;
    padded.insert(padded.end(), {'\0', '\0', 'x', 'y', 'z'});
    EXPECT_EQ(Expand(padded), text);
  }
}

// The compressor's worst case, kept as fixtures: "worst-case.txt" holds
// 8000 bytes each of which was, when it came, the literal with the longest
// code in the adaptive tree, never forming a three-byte string seen within
// the ring (so no match shortens it and each byte costs about nine bits);
// "worst-case-1000.stored" is the stored form of its first 1000 bytes. A
// missing fixture fails the test.
std::string Fixture(const std::string& name) {
  const std::string path = std::string(VANTRI_SOURCE_DIR) + "/tests/msgbase/fixtures/" + name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MsgCompress, WorstCaseIsBoundedOrStoredPlain) {
  const size_t bound = 256;  // code bytes allowed beyond the text's own length
  // Short enough to fit: kept compressed, within the bound, and exact.
  const std::string worst = Fixture("worst-case.txt");
  const std::string expected = Fixture("worst-case-1000.stored");
  ASSERT_EQ(worst.size(), 8000u);
  const std::string fits = worst.substr(0, 1000);
  MsgHeader h = BlankHeader();
  std::vector<char> stored = MsgTextCompress(fits, h);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(std::string(stored.data(), stored.size()), expected);  // byte for byte
  EXPECT_GT(stored.size(), fits.size());  // the worst case does grow
  EXPECT_LE(stored.size(), std::string("1001\r\r\r").size() + 1001 + bound + 1);
  EXPECT_EQ(Expand(stored), fits);
  // Longer ones would overrun: they are left to be stored plain.
  for (size_t n : {2000, 8000}) {
    MsgHeader big = BlankHeader();
    EXPECT_TRUE(MsgTextCompress(worst.substr(0, n), big).empty()) << n;
    EXPECT_EQ(Val(big.textLength), 0xDEADBEEFu);
  }
  // Random bytes cost about eight bits each and still fit, at any length.
  std::mt19937 rng(7);
  for (size_t n : {128, 129, 1000, 40000, 300000}) {
    std::string text = RandomText(rng, n, 1);
    MsgHeader r = BlankHeader();
    std::vector<char> v = MsgTextCompress(text, r);
    ASSERT_FALSE(v.empty()) << n;
    EXPECT_LE(v.size(), std::to_string(n + 1).size() + 3 + (n + 1) + bound + 1);
    EXPECT_EQ(Expand(v), text);
  }
}

TEST(MsgCompress, ExpanderRefusesBrokenStoredForms) {
  MsgHeader h = BlankHeader();
  std::vector<char> good = MsgTextCompress(std::string(300, 'q'), h);
  ASSERT_FALSE(good.empty());
  auto withFirstLine = [&](const std::string& line) {
    std::vector<char> v(line.begin(), line.end());
    v.insert(v.end(), good.begin() + 3, good.end());  // "301" replaced
    return v;
  };
  struct Case {
    const char* what;
    std::vector<char> stored;
  };
  const Case cases[] = {
      {"length below 128", withFirstLine("100")},
      {"length 127", withFirstLine("127")},
      {"no number", withFirstLine("abc")},
      {"absurd length", withFirstLine("4000000000")},
      {"more digits than any length", withFirstLine("99999999999999999999999")},
      {"missing third CR", std::vector<char>{'3', '0', '0', '\r', 'a', '\r', 'b'}},
      {"empty", {}},
  };
  for (const auto& c : cases) EXPECT_TRUE(MsgTextUncompress(c.stored).empty()) << c.what;
  // A length a little beyond the real one is within what the code could
  // hold: the tail comes from the padding bits, the text still ends in NUL.
  std::vector<char> longer = MsgTextUncompress(withFirstLine("305"));
  ASSERT_EQ(longer.size(), 305u);
  EXPECT_EQ(std::string(longer.data(), 300), std::string(300, 'q'));
  EXPECT_EQ(longer.back(), '\0');
}

// Random and damaged stored forms: the expander may refuse them or produce
// junk, but never reads or writes outside its buffers (run under ASan).
TEST(MsgCompressFuzz, ExpanderSurvivesDamagedInput) {
  std::mt19937 rng(12345);
  std::vector<std::vector<char>> seeds;
  for (size_t n : {128, 500, 5000}) {
    MsgHeader h{};
    std::string text = Prose(rng, n);
    text.insert(0, "\001MSGID: 1:2/3 12345678\r");
    seeds.push_back(MsgTextCompress(text, h));
  }
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 3000; ++round) {
    std::vector<char> v;
    const int kind = round % 4;
    if (kind == 0) {
      // Pure noise behind a plausible head.
      std::string head = std::to_string(128 + byte(rng) * 37) + "\r\r\r";
      v.assign(head.begin(), head.end());
      const int len = byte(rng) % 200;
      for (int i = 0; i < len; ++i) v.push_back(static_cast<char>(byte(rng)));
    } else {
      v = seeds[static_cast<size_t>(round) % seeds.size()];
      if (kind == 1) {
        for (int flips = 1 + byte(rng) % 8; flips > 0; --flips)
          v[static_cast<size_t>(byte(rng) * 131) % v.size()] = static_cast<char>(byte(rng));
      } else if (kind == 2) {
        v.resize(static_cast<size_t>(byte(rng) * 97) % v.size());
      } else {
        for (int i = 0; i < 20; ++i) v.insert(v.begin() + static_cast<long>(byte(rng) % 10), static_cast<char>(byte(rng)));
      }
    }
    std::vector<char> out = MsgTextUncompress(v);
    if (!out.empty()) {
      EXPECT_GE(out.size(), kMsgCompressMinText);
      EXPECT_EQ(out.back(), '\0');
    }
  }
}

}  // namespace
