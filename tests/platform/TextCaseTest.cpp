#include "platform/TextCase.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextCase, OnlyAsciiLettersChangeCase) {
  // Every byte: A-Z and a-z swap case, everything else (digits, punctuation,
  // code page 437 letters such as 0x80 and 0x84, NUL) stays as it is.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool lower = b >= 'a' && b <= 'z', upper = b >= 'A' && b <= 'Z';
    EXPECT_EQ(plat::AsciiUpper(c), lower ? static_cast<char>(b - 32) : c) << b;
    EXPECT_EQ(plat::AsciiLower(c), upper ? static_cast<char>(b + 32) : c) << b;
  }
  EXPECT_EQ(plat::AsciiUpper(std::string_view("Sysop \x84rger 1:2/3")), "SYSOP \x84RGER 1:2/3");
  EXPECT_EQ(plat::AsciiLower(std::string_view("README.TXT\x8E")), "readme.txt\x8E");
  std::string s("mIxEd");
  plat::AsciiUpperInPlace(s);
  EXPECT_EQ(s, "MIXED");
  plat::AsciiLowerInPlace(s);
  EXPECT_EQ(s, "mixed");
}

TEST(TextCase, CompareAndAffixes) {
  struct Case {
    std::string_view a, b;
    int order;  // sign of CompareNoCase(a, b)
  };
  const Case cases[] = {
      {"", "", 0},
      {"FidoNet", "fidonet", 0},
      {"AB", "abc", -1},
      {"abc", "AB", 1},
      {"a", "B", -1},          // case does not decide: 'a' < 'b'
      {"_", "a", -1},          // '_' (0x5F) sorts before 'a', as lower-cased bytes
      {"\x80", "z", 1},        // high bytes sort after ASCII (unsigned)
      {"yg0", "YG1", -1},
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), 0},
  };
  for (const auto& c : cases) {
    const int got = plat::CompareNoCase(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(plat::SameTextNoCase(c.a, c.b), c.order == 0) << c.a << " vs " << c.b;
  }

  EXPECT_TRUE(plat::StartsWithNoCase("area:FIDO.TEST", "AREA:"));
  EXPECT_TRUE(plat::StartsWithNoCase("x", ""));
  EXPECT_FALSE(plat::StartsWithNoCase("ARE", "AREA:"));
  EXPECT_TRUE(plat::EndsWithNoCase("00000001.MSG", ".msg"));
  EXPECT_FALSE(plat::EndsWithNoCase("msg", ".msg"));
  EXPECT_FALSE(plat::EndsWithNoCase("file.msh", ".msg"));
}

TEST(TextCase, ContainsNoCase) {
  struct Case {
    std::string_view text, part;
    bool found;
  };
  const Case cases[] = {
      {"Sysop Kallen", "KALL", true},   {"Sysop Kallen", "len", true}, {"Sysop Kallen", "sysop kallen", true},
      {"Sysop Kallen", "", true},       {"", "", true},                {"", "a", false},
      {"Kal", "KALLEN", false},         {"Ka llen", "kall", false},    {"\x84rger", "\x84R", true},
      {"\x84rger", "\x8eR", false},  // code page 437 letters keep their case
  };
  for (const auto& c : cases) EXPECT_EQ(plat::ContainsNoCase(c.text, c.part), c.found) << c.text << " / " << c.part;
}

}  // namespace
