// Damaged message bases through the pack: random bytes in headers and
// texts, cut files, random options. The pack never reads outside the old
// files, and what it leaves is always a consistent base.
#include <gtest/gtest.h>

#include <random>

#include "msgmaint/BoardFixture.h"
#include "msgbase/MsgCompress.h"

using namespace msgbase;
using namespace msgmaint;
using namespace vmsgtest;

TEST(MsgPackFuzz, DamagedBasesPackIntoConsistentOnes) {
  // The fixed seed makes every run draw the same bases, and each assertion streams the round
  // number so that a failing round can be found again.
  std::mt19937 rng(20261212);
  for (int round = 0; round < 150; ++round) {
    plattest::TempDir dir;
    // Each base gets 1 to 20 messages.
    std::vector<Msg> msgs(1 + rng() % 20);
    for (Msg& m : msgs) {
      // A text is 0 to 599 copies of one random letter, closed by CR LF and a 0x8D byte.
      m.text = std::string(rng() % 600, 'a' + static_cast<char>(rng() % 26)) + "\r\n\x8D";
      // About one message in three is stored compressed, from its text padded with 200 'b's. It is
      // left plain when MsgTextCompress returns nothing.
      if (rng() % 3 == 0) {
        const std::string plain = m.text + std::string(200, 'b');
        MsgHeader h{};
        const std::vector<char> stored = MsgTextCompress(plain, h);
        if (!stored.empty()) {
          m.text.assign(stored.data(), h.textLength - 1);
          // This assigns rather than ORs, so that a compressed message starts from the compressed
          // mark alone. The random deleted, keep, tagged and cleaned bits are ORed in below for
          // every message.
          m.status = kMsgStatusCompressed;
        }
      }
      m.status |= static_cast<uint16_t>(rng() & (kMsgStatusDeleted | kMsgStatusKeep | kMsgStatusTagged | kMsgStatusCleaned));
      m.attribute = static_cast<uint16_t>(rng());
    }
    WriteBoard(dir.path(), "Board", msgs);
    // Damage to both files: up to 11 random bytes are overwritten, and one time in four the file
    // is cut to a random shorter length. An empty file is skipped, because `rng() % bytes.size()`
    // would divide by zero.
    for (const char* f : {"Board.Data", "Board.Text"}) {
      std::string bytes = plattest::ReadFile(dir / f);
      if (bytes.empty()) continue;
      for (auto k = static_cast<int>(rng() % 12); k > 0; --k) bytes[rng() % bytes.size()] = static_cast<char>(rng());
      if (rng() % 4 == 0) bytes.resize(rng() % bytes.size());
      plattest::WriteFile(dir / f, bytes);
    }
    // The last-read value is 0 to 29, so it can lie beyond the number of messages the base holds.
    WriteLastRead(dir / "Board.LMR", {static_cast<uint32_t>(rng() % 30), 0, 1});
    PackOptions o;
    o.noVerify = rng() % 2;
    o.archive = rng() % 3 == 0;
    o.noIndex = rng() % 4 == 0;
    o.received = rng() % 4 == 0;
    o.privateOnly = rng() % 2;
    if (rng() % 3 == 0) o.compressThreshold = 256;
    if (rng() % 3 == 0) o.uncompress = true;
    Quiet q;
    const PackReport r = MessageBasePack(dir.path(), "Board", 1, o, q.streams());
    // Only a pack that reports Packed and kept at least one message is checked further.
    if (r.result != PackResult::Packed || r.newCount == 0) continue;
    const auto headers = ReadRecords<MsgHeader>(dir / "Board.Data");
    const std::string text = plattest::ReadFile(dir / "Board.Text");
    ASSERT_EQ(headers.size(), r.newCount) << round;
    for (const MsgHeader& h : headers) {
      // The sum is widened to 64 bits so that a large offset plus length cannot wrap and pass.
      ASSERT_LE(uint64_t{h.textOffset} + h.textLength, text.size()) << round;
      if (h.status & kMsgStatusCompressed) {
        EXPECT_FALSE(MsgTextUncompress(std::string_view(text).substr(h.textOffset, h.textLength)).empty()) << round;
      }
    }
    // The index file is only expected when the options asked for one.
    if (!o.noIndex) {
      EXPECT_EQ(ReadRecords<MsgIndexRecord>(dir / "Board.Index").size(), headers.size()) << round;
    }
    // After a remap, no last-read value may point past the new count.
    if (r.lastReadRemapped) {
      for (uint32_t v : ReadRecords<uint32_t>(dir / "Board.LMR")) EXPECT_LE(v, r.newCount) << round;
    }
  }
}

// Random texts of spaces, line ends, 0x8D and 0x01 through the archive wrap at width 72. The line
// count may not exceed the text length plus one, so a wrap that stops consuming bytes fails
// instead of looping forever.
TEST(MsgPackFuzz, ArchiveLinesStayWithinTheWidth) {
  std::mt19937 rng(7);
  const char alphabet[] = {'a', 'b', ' ', ' ', '\r', '\n', '\x8D', '\x01', 'c'};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (auto k = static_cast<int>(rng() % 400); k > 0; --k) text.push_back(alphabet[rng() % sizeof alphabet]);
    std::string line;
    size_t cursor = 0, lines = 0;
    while (ArchiveLineWrap(line, text, cursor, 72)) {
      ASSERT_LE(line.size(), 72u);
      ASSERT_LE(++lines, text.size() + 1) << "no progress";
    }
  }
}
