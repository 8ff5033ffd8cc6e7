// Random and damaged Squish frames through the frame reader and the news
// export; random mails through the SMTP import's copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "msgmaint/Gorvane.h"
#include "msgmaint/NewsExport.h"
#include "msgmaint/Squish.h"
#include "platform/Path.h"
#include "support/TempDir.h"

using namespace msgmaint;

namespace {

// Returns n bytes, each drawn from the whole 0-255 range.
std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Writes v little-endian at offset at: 0x01020304 becomes 04 03 02 01. The caller must leave four
// bytes of room.
void PutU32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// Lengths near the edges: small, around the header sizes, huge.
uint32_t EdgyLength(std::mt19937& rng) {
  const uint32_t picks[] = {0, 1, 237, 238, 239, 266, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFF0};
  // Half the draws come from the edge list, the rest are spread below 4096.
  return rng() % 2 ? picks[rng() % std::size(picks)] : rng() % 4096;
}

}  // namespace

// 20000 buffers of 0 to 299 random bytes go through the frame decoder.
TEST(SquishFuzz, DecodedTextsStayInsideTheFile) {
  std::mt19937 rng(4105);
  for (int round = 0; round < 20000; ++round) {
    std::string bytes = RandomBytes(rng, rng() % 300);
    // Only buffers that reach byte 27 get edge lengths at offsets 16 and 20; shorter ones stay
    // pure noise.
    if (bytes.size() >= 28) {
      PutU32(bytes, 16, EdgyLength(rng));
      PutU32(bytes, 20, EdgyLength(rng));
    }
    // The frame offset is small half the time, otherwise any 32-bit value.
    const auto frame = static_cast<uint32_t>(rng() % 2 ? rng() % 5000 : rng());
    // Two times in three the file size is below 10000. Otherwise it reaches up to three times a
    // 32-bit value, so that sums beyond 4 GiB occur.
    const uint64_t fileSize = rng() % 3 ? rng() % 10000 : uint64_t{rng()} * 3;
    const auto m = SquishMessageDecode(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), frame, fileSize);
    // The decoder may refuse a frame; only the frames it accepts are checked.
    if (!m) continue;
    // An accepted text must end inside the file size it was given.
    EXPECT_LE(m->textOffset + m->textLength, fileSize);
    EXPECT_LE(m->from.size(), 36u);
    EXPECT_LE(m->to.size(), 36u);
    EXPECT_LE(m->subject.size(), 72u);
    EXPECT_LE(m->date.size(), 20u);
  }
}

TEST(SquishFuzz, DamagedAreasThroughTheNewsExport) {
  std::mt19937 rng(4106);
  for (int round = 0; round < 60; ++round) {
    plattest::TempDir dir;
    // A few frames that are whole, then damage sprinkled over both files.
    std::string sqd(256, '\0'), sqi;
    const int count = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < count; ++i) {
      // Each frame is 28 + 238 header bytes, with the length at 16 set to 238 plus its text. The
      // frames are therefore consistent before the damage below.
      std::string frame(28 + 238, '\0');
      const std::string text = RandomBytes(rng, rng() % 200);
      PutU32(frame, 16, static_cast<uint32_t>(238 + text.size()));
      PutU32(frame, 28, static_cast<uint32_t>(rng()));
      // Bytes from 32 on are capital letters, so the frame's text fields start out printable.
      for (size_t k = 32; k < frame.size(); ++k) frame[k] = static_cast<char>('A' + rng() % 26);
      std::string entry(12, '\0');
      PutU32(entry, 0, static_cast<uint32_t>(sqd.size()));
      sqi += entry;
      sqd += frame + text;
    }
    // Up to 11 hits fall on either file. Each hit is an edge length where four bytes fit, else one
    // random byte. Neither file is empty here: sqd holds at least 256 bytes and sqi at least one
    // entry.
    for (int hits = static_cast<int>(rng() % 12); hits > 0; --hits) {
      std::string& victim = rng() % 2 ? sqd : sqi;
      const size_t at = rng() % victim.size();
      if (rng() % 3 == 0 && at + 4 <= victim.size())
        PutU32(victim, at, EdgyLength(rng));
      else
        victim[at] = static_cast<char>(rng());
    }
    // One time in four the data file is also cut short.
    if (rng() % 4 == 0) sqd.resize(rng() % sqd.size());
    plattest::WriteFile(dir / "News.SQD", sqd);
    plattest::WriteFile(dir / "News.SQI", sqi);
    MsgAreaRecord area;
    area.name = "News";
    area.number = 1;
    area.flags = kMsgAreaNews | kMsgAreaSquish;
    area.newsGroup = "alt.test";
    // The export's output goes to /dev/null; only its return value and counters are checked.
    std::FILE* devnull = std::fopen("/dev/null", "w");
    NewsExportState state;
    state.outDir = dir / "Out";
    state.out = devnull;
    // Damage must not turn into an error result.
    EXPECT_EQ(NewsExportSquish({area}, dir.path(), state), 0);
    std::fclose(devnull);
    // No more messages can be written than there are 12-byte index entries.
    EXPECT_LE(state.written, static_cast<uint32_t>(sqi.size() / 12));
    // The export must leave the data file at the size it was written with.
    EXPECT_EQ(plattest::ReadFile(dir / "News.SQD").size(), sqd.size());
  }
}

TEST(GorvaneFuzz, RandomMailsAreCopiedLineForLine) {
  std::mt19937 rng(4107);
  plattest::TempDir dir;
  plattest::ScopedIpcDir ipc;
  // getcwd with a null buffer allocates the name, freed at the end. The test works in the temp dir
  // because the delivered file is looked up under the relative IMail path.
  const char* old = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  std::FILE* devnull = std::fopen("/dev/null", "w");
  for (int round = 0; round < 200; ++round) {
    // Mostly line ends and CRs, so that CR LF pairs meet the chunk edges.
    std::string mail(rng() % 3 ? rng() % 300 : 65536 + rng() % 1000, '\0');
    for (char& c : mail) {
      // About a tenth of the bytes are LF and a tenth CR; the rest are random and may add more of
      // either.
      const auto r = static_cast<uint32_t>(rng() % 10);
      c = r == 0 ? '\n' : r == 1 ? '\r' : static_cast<char>(rng());
    }
    // The expected copy is everything after the first LF, with each CR LF taken as one LF and
    // every LF written as CR LF; a lone CR is kept. For example, "x\nA\r\nB\rC\n" gives
    // "A\r\nB\rC\r\n".
    std::string expected;
    const size_t first = mail.find('\n');
    if (first != std::string::npos) {
      const std::string rest = mail.substr(first + 1);
      for (size_t i = 0; i < rest.size(); ++i) {
        // A CR at the very end, with nothing after it, is kept as it is.
        if (rest[i] == '\r' && i + 1 < rest.size() && rest[i + 1] == '\n') continue;
        if (rest[i] == '\n')
          expected += "\r\n";
        else
          expected.push_back(rest[i]);
      }
    }
    const std::string input = dir / "in";
    plattest::WriteFile(input, mail);
    const int fd = ::open(input.c_str(), O_RDONLY);
    // The mail reaches the run through an open descriptor, as standard input would.
    const int rc = gorvane::GorvaneRun({"-f", "fuzz"}, fd, devnull);
    ::close(fd);
    // Nothing behind the first line: refused, and no file is left.
    EXPECT_EQ(rc, expected.empty() ? gorvane::kRefused : gorvane::kDelivered);
    // A delivered mail leaves exactly one file in IMail; a refused one leaves none.
    const auto files = plat::FindFiles("IMail", "*");
    ASSERT_EQ(files.size(), expected.empty() ? 0u : 1u) << round;
    if (files.empty()) continue;
    EXPECT_TRUE(plattest::ReadFile("IMail/" + files[0]) == expected) << round;
    ::unlink(("IMail/" + files[0]).c_str());
  }
  std::fclose(devnull);
  (void)!::chdir(old);
  std::free(const_cast<char*>(old));
}
