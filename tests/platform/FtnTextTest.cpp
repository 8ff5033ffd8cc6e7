/*
 * Checks the text helpers for fixed-width record slots, blank detection and word splitting, and
 * the FTN address formatters and comparison, each test feeding literal inputs and comparing exact
 * results.
 */
#include "platform/FtnText.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(FtnText, SlotTextStopsAtNulOrWidth) {
  // The slot holds junk after the NUL at index 3, so only the bytes before the first NUL may come
  // back.
  char name[8] = {'A', 'n', 'n', 0, 'x', 'x', 'x', 'x'};
  EXPECT_EQ(plat::SlotText(name), "Ann");
  // With no NUL anywhere, the whole 4-byte width of the array is the text, and nothing beyond it
  // is read.
  char full[4] = {'1', '2', '3', '4'};
  EXPECT_EQ(plat::SlotText(full), "1234");  // a full slot has no NUL; never read past it
  EXPECT_EQ(plat::SlotText(full, 2), "12");
  // The length 5 is given explicitly so the NUL sits inside the view and UpToNul has to stop at
  // it.
  EXPECT_EQ(plat::UpToNul(std::string_view("ab\0cd", 5)), "ab");
  EXPECT_EQ(plat::UpToNul("abc"), "abc");
}

TEST(FtnText, SlotCopyCutsAndZeroFills) {
  struct Case {
    const char* what;
    std::string_view text;
    bool terminated;
    std::string_view expect;  // all 5 bytes of the slot
  };
  // With a 5-byte slot, terminated text keeps at most 4 bytes plus a NUL ("abcd\0"), unterminated
  // text may fill all 5 ("abcde"), and text is taken only up to its own NUL.
  const Case cases[] = {
      {"short text, zeros behind", "ab", true, std::string_view("ab\0\0\0", 5)},
      {"terminated: cut to width-1", "abcdefg", true, std::string_view("abcd\0", 5)},
      {"unterminated: fills the width", "abcdefg", false, "abcde"},
      {"text ends at its NUL", std::string_view("a\0bc", 4), false, std::string_view("a\0\0\0\0", 5)},
      {"empty", "", true, std::string_view("\0\0\0\0\0", 5)},
  };
  for (const Case& c : cases) {
    char slot[5];
    // Prefilling with 'x' makes any byte that SlotCopy leaves unwritten show up in the comparison,
    // which proves the zero fill.
    std::memset(slot, 'x', sizeof slot);
    plat::SlotCopy(slot, c.text, c.terminated);
    EXPECT_EQ(std::string_view(slot, sizeof slot), c.expect) << c.what;
  }
}

TEST(FtnText, BlanksAreSpaceAndTab) {
  EXPECT_TRUE(plat::IsBlank(' '));
  EXPECT_TRUE(plat::IsBlank('\t'));
  // Carriage return, line feed and vertical tab are not blanks here; int(c) prints the NUL case as
  // a number.
  for (char c : {'\r', '\n', '\0', 'a', '\v'}) EXPECT_FALSE(plat::IsBlank(c)) << int(c);
}

TEST(FtnText, WordsSplitAtRunsOfBlanks) {
  using W = std::vector<std::string>;
  EXPECT_EQ(plat::Words("  one\ttwo   three "), (W{"one", "two", "three"}));
  EXPECT_EQ(plat::Words(""), W{});
  EXPECT_EQ(plat::Words(" \t "), W{});
  // The second argument caps the word count, so words after the first two are dropped.
  EXPECT_EQ(plat::Words("a b c d", 2), (W{"a", "b"}));
}

TEST(FtnText, AddressForms) {
  EXPECT_EQ(plat::FtnAddress4D(2, 5047, 13, 1), "2:5047/13.1");
  // The largest values in every field are printed in full, with no truncation.
  EXPECT_EQ(plat::FtnAddress4D(65535, 65535, 65535, 65535), "65535:65535/65535.65535");
  EXPECT_EQ(plat::FtnAddressDomainFirst("fidonet", 2, 5047, 13, 0), "fidonet#2:5047/13.0");
  // An empty domain still writes its separator.
  EXPECT_EQ(plat::FtnAddressDomainFirst("", 2, 5047, 13, 0), "#2:5047/13.0");
  EXPECT_EQ(plat::FtnAddressDomainLast(2, 5047, 13, 0, "fidonet"), "2:5047/13.0@fidonet");
  EXPECT_EQ(plat::FtnAddressDomainLast(2, 5047, 13, 0, ""), "2:5047/13.0@");
}

TEST(FtnText, AddressEquality) {
  const plat::Ftn4D a{2, 5047, 13, 0}, point{2, 5047, 13, 1}, otherZone{1, 5047, 13, 0};
  struct Case {
    const char* what;
    plat::Ftn4D x;
    std::string_view dx;
    plat::Ftn4D y;
    std::string_view dy;
    bool same;
  };
  // An empty domain on one side matches any domain, domains compare case-insensitively but as
  // whole words, and any differing number makes the addresses differ.
  const Case cases[] = {
      {"same, no domains", a, "", a, "", true},
      {"domain on one side only", a, "fidonet", a, "", true},
      {"domains differ in case", a, "FidoNet", a, "fidonet", true},
      {"other domain", a, "fidonet", a, "othernet", false},
      {"domain prefix is not the domain", a, "fido", a, "fidonet", false},
      {"other point", a, "", point, "", false},
      {"other zone", a, "fidonet", otherZone, "fidonet", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plat::FtnAddressSame(c.x, c.dx, c.y, c.dy), c.same) << c.what;
  EXPECT_TRUE(plat::SameTextNoCase("ABC", "abc"));
  EXPECT_FALSE(plat::SameTextNoCase("abc", "abd"));
  EXPECT_FALSE(plat::SameTextNoCase("", "a"));
}

}  // namespace
