// The builder's file list parser and the tools' description header parser
// on random text: lists from download directories are outside input.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "filebase/FbTools.h"
#include "filebase/Fenlow.h"

namespace {

// Random text biased towards what lists are made of: names, blanks, line
// ends, '|', ';', ^Z, NUL and high bytes.
std::string RandomList(std::mt19937& rng) {
  static const std::string pieces[] = {"A.ZIP", " ", "  ", "\t", "\r\n", "\n", "\r", "|", ";", "\x1A", std::string(1, '\0'),
                                       "word", "\xB0\xDB", "12345", "01-02-99", ":"};
  std::string out;
  // Up to 199 pieces. One in fifty is a run of up to 699 blanks or x's, and one in four of the
  // rest is a single random byte.
  const size_t n = rng() % 200;
  for (size_t i = 0; i < n; ++i) {
    if (rng() % 50 == 0)
      out.append(rng() % 700, static_cast<char>(rng() % 3 == 0 ? ' ' : 'x'));
    else if (rng() % 4 == 0)
      out += static_cast<char>(rng() % 256);
    else
      out += pieces[rng() % std::size(pieces)];
  }
  return out;
}

TEST(FileListFuzz, ParserKeepsItsInvariants) {
  std::mt19937 rng(20261212);
  for (int round = 0; round < 10000; ++round) {
    const std::string list = RandomList(rng);
    // Each list is parsed with the four flag both off and on.
    for (bool four : {false, true}) {
      for (const fenlow::ListEntry& e : fenlow::ParseFileList(list, four)) {
        ASSERT_FALSE(e.name.empty());
        // The explicit length of 5 keeps NUL in the set of characters a name must not contain.
        ASSERT_EQ(e.name.find_first_of(std::string(" \t\r\n\0", 5)), std::string::npos);
        ASSERT_EQ(e.text.find('\r'), std::string::npos);
        ASSERT_EQ(e.text.find('\0'), std::string::npos);
        // Entry text is capped at 20 times 520 bytes.
        ASSERT_LE(e.text.size(), 20u * 520u);
        // Non-empty text ends with a newline and never starts with a blank.
        if (!e.text.empty()) {
          ASSERT_EQ(e.text.back(), '\n');
          ASSERT_NE(e.text.front(), ' ');
        }
      }
    }
  }
}

// Descriptions of 1 to 400 characters, about one in five of them blanks, are built with an empty
// second argument.
TEST(FileListFuzz, WrappedLinesFitSeventyColumns) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string desc;
    const size_t n = 1 + rng() % 400;
    for (size_t i = 0; i < n; ++i) desc += rng() % 5 == 0 ? ' ' : static_cast<char>('a' + rng() % 26);
    const std::string text = fenlow::BuildDescription(desc, {});
    // Skips descriptions that fit in 70 columns with two characters to spare.
    if (desc.size() + 2 <= 70) continue;
    // s is the start of a line and e its newline, so e - s is the line's length without the
    // newline; any text after the last newline is not checked.
    for (size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) ASSERT_LE(e - s, 70u) << desc;
  }
}

TEST(FileListFuzz, HeaderParserTakesAnyLine) {
  std::mt19937 rng(99);
  for (int round = 0; round < 20000; ++round) {
    std::string line(rng() % 80, '\0');
    for (char& c : line) c = rng() % 3 == 0 ? ' ' : static_cast<char>(rng() % 256);
    // Half of the non-empty lines start with ';'.
    if (!line.empty() && rng() % 2) line[0] = ';';
    std::string name;
    uint32_t area = 0;
    if (!fbtools::ParseDescriptionHeader(line, &name, &area)) continue;
    // An accepted header yields a name with no blank at either end.
    ASSERT_TRUE(name.empty() || (name.front() != ' ' && name.back() != ' '));
  }
}

}  // namespace
