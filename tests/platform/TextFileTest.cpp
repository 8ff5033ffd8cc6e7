/*
 * Tests plat::LineReader, plat::NextTextLine, ToCrLf and WriteText. Fixtures are written into a
 * TempDir with WriteFile and read back through ReadAll, which drives a LineReader to its end and
 * checks that reading past the end keeps failing. The cases cover CRLF and LF ends, Ctrl-Z as the
 * end of text, a leading UTF-8 byte-order mark, lines split across reads, input from a pipe and
 * case-blind opening.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/TempDir.h"
#include "platform/TextFile.h"

namespace {

using plattest::ReadFile;
using plattest::TempDir;
using plattest::WriteFile;

std::vector<std::string> ReadAll(const std::string& path, bool stopAtCtrlZ = true) {
  plat::LineReader r;
  EXPECT_TRUE(r.Open(path, stopAtCtrlZ));
  std::vector<std::string> lines;
  std::string line;
  while (r.ReadLine(line)) lines.push_back(line);
  EXPECT_FALSE(r.ReadLine(line));  // stays at the end
  return lines;
}

TEST(TextFile, LineReaderTakesEitherLineEndAndStopsAtCtrlZ) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    bool stopAtCtrlZ;
    V lines;
  };
  // A lone CR stays inside its line, "\n\r\n\n" gives three empty lines, Ctrl-Z ends the text only
  // when stopAtCtrlZ is set, and the length-12 string keeps its NUL as a byte.
  const Case cases[] = {
      {"one\r\ntwo\r\n", true, {"one", "two"}},
      {"one\ntwo", true, {"one", "two"}},
      {"mixed\r\nends\nhere\r\n", true, {"mixed", "ends", "here"}},
      {"lone\rcr\n", true, {"lone\rcr"}},
      {"\n\r\n\n", true, {"", "", ""}},
      {"", true, {}},
      {"text\r\n\x1A", true, {"text"}},
      {"before\x1A" "after\r\nmore\r\n", true, {"before"}},
      {"\x1A" "hidden\r\n", true, {}},
      {"before\x1A" "after\r\n", false, {"before\x1A" "after"}},
      {std::string("nul\0inside\r\n", 12), true, {std::string("nul\0inside", 10)}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    WriteFile(dir / "t.txt", c.text);
    EXPECT_EQ(ReadAll(dir / "t.txt", c.stopAtCtrlZ), c.lines) << testing::PrintToString(c.text);
  }
}

TEST(TextFile, LinesLongerThanTheBufferAndEndsSplitAcrossReads) {
  TempDir dir;
  // The CR of the first line is the last byte of the first 4096-byte read,
  // its LF the first byte of the next.
  const std::string first(4095, 'a');
  const std::string second(10000, 'b');
  // The last line "end" has no line end and must still come back.
  WriteFile(dir / "long.txt", first + "\r\n" + second + "\r\nend");
  EXPECT_EQ(ReadAll(dir / "long.txt"), (std::vector<std::string>{first, second, "end"}));
}

// An editor's UTF-8 byte-order mark in front of the first line is no text,
// for the reader of files and for texts read whole alike; anywhere else it
// is text like any other.
TEST(TextFile, AByteOrderMarkBeforeTheFirstLineIsPassedOver) {
  using V = std::vector<std::string>;
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string text;
    V lines;
  };
  // Only one mark at the very start is passed over: a second mark, a mark after the first line, or
  // the first two bytes of a mark alone stay as text.
  const Case cases[] = {
      {bom + "ADDRESS 2:5047/13\r\nNETAREA 1\r\n", {"ADDRESS 2:5047/13", "NETAREA 1"}},
      {bom + "\r\nnext\n", {"", "next"}},
      {bom, {}},
      {bom + "only", {"only"}},
      {"one\r\n" + bom + "two\r\n", {"one", bom + "two"}},
      {bom + bom + "x\n", {bom + "x"}},
      // Part of a mark is text.
      {"\xEF\xBBx\n", {"\xEF\xBBx"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    WriteFile(dir / "t.txt", c.text);
    EXPECT_EQ(ReadAll(dir / "t.txt"), c.lines);
    V whole;
    size_t pos = 0;
    // NextTextLine walks the text in memory by advancing pos; its lines must match the reader's
    // for every case.
    for (std::string_view line; plat::NextTextLine(c.text, pos, line);) whole.emplace_back(line);
    EXPECT_EQ(whole, c.lines);
  }
  // The mark coming through a pipe a byte at a time, read as it comes.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  plat::LineReader r;
  r.Attach(fds[0]);
  std::thread writer([&] {
    // One byte per write, so the reader may see the mark in pieces and must still pass over all
    // three bytes.
    for (char c : bom + "first\r\n") EXPECT_EQ(write(fds[1], &c, 1), 1);
    close(fds[1]);
  });
  std::string line;
  ASSERT_TRUE(r.ReadLine(line));
  EXPECT_EQ(line, "first");
  // After the writer closes its end, the reader reports the end of input.
  EXPECT_FALSE(r.ReadLine(line));
  writer.join();
}

TEST(TextFile, OpenFindsTheFileCaseBlindAndReportsAMissingOne) {
  TempDir dir;
  WriteFile(dir / "Tollmr.Help", "Help\r\n");
  EXPECT_EQ(ReadAll(dir / "TOLLMR.HELP"), std::vector<std::string>{"Help"});
  plat::LineReader r;
  EXPECT_FALSE(r.Open(dir / "missing.txt"));
  EXPECT_FALSE(r.IsOpen());
  std::string line = "stale";
  EXPECT_FALSE(r.ReadLine(line));
  // A failed read clears the output line instead of leaving the old text in it.
  EXPECT_TRUE(line.empty());
}

TEST(TextFile, AttachTakesOverADescriptorAndReopenStartsAfresh) {
  TempDir dir;
  WriteFile(dir / "a.txt", "a1\r\na2\r\n");
  WriteFile(dir / "b.txt", "b1\r\n");
  plat::LineReader r;
  r.Attach(open((dir / "a.txt").c_str(), O_RDONLY | O_CLOEXEC));
  std::string line;
  ASSERT_TRUE(r.ReadLine(line));
  EXPECT_EQ(line, "a1");
  // Opening another file drops what was buffered of the first.
  ASSERT_TRUE(r.Open(dir / "b.txt"));
  ASSERT_TRUE(r.ReadLine(line));
  EXPECT_EQ(line, "b1");
  EXPECT_FALSE(r.ReadLine(line));
}

TEST(TextFile, ToCrLfAddsTheMissingCarriageReturns) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a\nb", "a\r\nb"},   {"a\r\nb\n", "a\r\nb\r\n"}, {"\n\n", "\r\n\r\n"},
      {"", ""},             {"no end", "no end"},       {"cr\ronly", "cr\ronly"},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::ToCrLf(c.in), c.out) << c.in;
}

TEST(TextFile, WriteTextAndTheReaderAgree) {
  TempDir dir;
  std::FILE* f = std::fopen((dir / "out.txt").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // Bare LFs become CRLF and an existing CRLF is not doubled; the "\n" that opens the second call
  // also gets its CR.
  EXPECT_TRUE(plat::WriteText(f, "AREA ONE\nAREA TWO\r\n"));
  EXPECT_TRUE(plat::WriteText(f, "\nlast"));
  std::fclose(f);
  EXPECT_EQ(ReadFile(dir / "out.txt"), "AREA ONE\r\nAREA TWO\r\n\r\nlast");
  EXPECT_EQ(ReadAll(dir / "out.txt"), (std::vector<std::string>{"AREA ONE", "AREA TWO", "", "last"}));
  // A null FILE is reported as a failure.
  EXPECT_FALSE(plat::WriteText(nullptr, "x"));
}

TEST(TextFile, WriteTextReportsAFullDisk) {
  std::FILE* f = std::fopen("/dev/full", "wb");
  if (!f) GTEST_SKIP() << "no /dev/full";
  // Unbuffered, so the write error shows on the WriteText call itself rather than at fclose.
  std::setvbuf(f, nullptr, _IONBF, 0);
  EXPECT_FALSE(plat::WriteText(f, "line\n"));
  std::fclose(f);
}

}  // namespace
