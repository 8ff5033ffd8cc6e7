// The interpreter of KURPUTS: its text steps, ANSI and AVATAR commands, and
// the same results whatever way the input is cut into calls.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "KurTestSupport.h"

using kurtest::Screen;

namespace {

// One table row: cursor and attribute are checked after all calls, then `check` runs on the same
// screen and may feed more input.
struct Case {
  const char* name;
  bool avatar;          // AVATAR on (ANSI stays on unless ansiOff)
  bool ansiOff;
  int startCol, startRow;
  std::vector<std::string> calls;  // fed one KURPUTS each
  int col, row;                    // cursor afterwards
  int attr;                        // current attribute afterwards
  std::function<void(const Screen&)> check;  // more, where the case needs it
};

// Builds a string from byte values, so AVATAR commands and their numeric bytes (5, 100, 200) are
// written as numbers.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// Modes are set before the cursor is placed, and every call must report all its bytes consumed.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  Screen s;
  if (c.avatar) KURSETAVATARMODE(s, 1);
  if (c.ansiOff) KURSETANSIMODE(s, 0);
  KURSETXY(s, c.startCol, c.startRow);
  for (const auto& call : c.calls) EXPECT_EQ(s.Put(call), static_cast<int>(call.size()));
  EXPECT_EQ(KURQUERYX(s), c.col);
  EXPECT_EQ(KURQUERYY(s), c.row);
  EXPECT_EQ(KURGETATTR(s), c.attr);
  if (c.check) c.check(s);
}

TEST(Interpreter, TextAndAnsiCases) {
  const std::vector<Case> cases = {
      {"CR LF on the last row scrolls", false, false, 5, 24, {"ab\r\n"}, 0, 24, 0x07,
       [](const Screen& s) {
         // "ab" went to columns 5-6 of row 24; the CR LF there scrolls the screen up one row,
         // leaving row 24 blank and the cursor on it.
         EXPECT_EQ(s.Row(23), "     ab");
         EXPECT_EQ(s.Row(24), "");
       }},
      {"bright red, then blue background, reset, empty SGR", false, false, 0, 0, {"\033[1;31m"}, 0, 0, 0x0C,
       [](const Screen& s) {
         s.Put("\033[44m");
         // Blue background (1) goes into the high nibble next to bright red 0x0C, giving 0x1C.
         EXPECT_EQ(KURGETATTR(s), 0x1C);
         s.Put("\033[0m");
         EXPECT_EQ(KURGETATTR(s), 0x07);
         s.Put("\033[1;31m\033[m");
         // An empty SGR after 1;31 leaves 0x0C, while 0 resets to 0x07.
         EXPECT_EQ(KURGETATTR(s), 0x0C);
       }},
      {"SGR colour order and blink, dim, reverse, hidden", false, false, 0, 0, {"\033[5;33;46m"}, 0, 0, 0xB6,
       [](const Screen& s) {
         s.Put("\033[1;2m");
         // 5;33;46 gave 0xB6: blink 0x80, ANSI yellow 3 as PC colour 6, ANSI cyan 6 as PC
         // background 3; the dim after bold takes the bright bit back, so it stays 0xB6.
         EXPECT_EQ(KURGETATTR(s), 0xB6);
         s.Put("\033[7m");
         // Reverse gives black on white, 0x70, not the current colours swapped (which would be
         // 0x6B).
         EXPECT_EQ(KURGETATTR(s), 0x70);
         s.Put("\033[8m");
         EXPECT_EQ(KURGETATTR(s), 0x00);
         s.Put("\033[99;34m");
         // The unknown 99 is skipped; blue 34 becomes PC colour 1 on the black background that 8
         // left.
         EXPECT_EQ(KURGETATTR(s), 0x01);
       }},
      {"cursor position", false, false, 3, 3, {"\033[10;20H"}, 19, 9, 0x07, nullptr},
      {"cursor position without a column stays", false, false, 3, 3, {"\033[5H"}, 3, 3, 0x07, nullptr},
      {"cursor position home", false, false, 3, 3, {"\033[H"}, 0, 0, 0x07, nullptr},
      {"cursor position f, far off cut to the text area", false, false, 3, 3, {"\033[100;150f"}, 79, 24, 0x07, nullptr},
      {"cursor position row 0 and column 200 keep theirs", false, false, 3, 3, {"\033[0;200H"}, 3, 3, 0x07, nullptr},
      {"SGR split over two calls", false, false, 0, 0, {"x\033[1", "m"}, 1, 0, 0x0F, nullptr},
      {"with ANSI off ESC is a character", false, true, 0, 0, {"\033[1m"}, 4, 0, 0x07,
       [](const Screen& s) { EXPECT_EQ(s.Row(0), "\033[1m"); }},
      {"ESC and another character: the character is text", false, false, 0, 0, {"\033xy"}, 2, 0, 0x07,
       [](const Screen& s) { EXPECT_EQ(s.Row(0), "xy"); }},
      {"ESC then CR is a CR", false, false, 4, 1, {"\033\r"}, 0, 1, 0x07, nullptr},
      {"TAB at column 78 wraps", false, false, 78, 2, {"\033[44m\t"}, 2, 3, 0x17,
       [](const Screen& s) {
         // The TAB writes four blanks in 0x17: columns 78-79 of row 2 and 0-1 of row 3; cell 2 of
         // row 3 stays unwritten.
         for (auto [c, r] : {std::pair{78, 2}, {79, 2}, {0, 3}, {1, 3}}) EXPECT_EQ(s.CellAt(c, r), 0x1720) << c;
         EXPECT_EQ(s.CellAt(2, 3), 0);
       }},
      {"100 characters from row 3", false, false, 0, 3, {std::string(100, 'z')}, 20, 4, 0x07,
       [](const Screen& s) {
         // 80 of the 100 characters fill row 3, 20 wrap onto row 4; only those two rows are
         // flagged, and the wrap raises the line counter from 1 to 2.
         EXPECT_EQ(s.Row(3), std::string(80, 'z'));
         EXPECT_EQ(s.Row(4), std::string(20, 'z'));
         EXPECT_TRUE(s->changed[3] && s->changed[4]);
         EXPECT_FALSE(s->changed[2] || s->changed[5]);
         EXPECT_EQ(KURGETLINECOUNT(s), 2);
       }},
      {"BS stops at column 0", false, false, 1, 0, {"\b\b\b"}, 0, 0, 0x07, nullptr},
      {"BEL does nothing to the cells", false, false, 0, 0, {"\a"}, 0, 0, 0x07,
       [](const Screen& s) { EXPECT_EQ(s.Row(0), ""); }},
      {"FF inside a run is a character", false, false, 0, 0, {"A\fB"}, 3, 0, 0x07,
       [](const Screen& s) { EXPECT_EQ(s.Row(0), "A\fB"); }},
      {"FF at the start clears the text area", false, false, 0, 0, {"hello", "\n\f"}, 0, 0, 0x07,
       [](const Screen& s) {
         // The FF right after the LF begins no run of text, so it clears the text area and sets
         // the line counter back to 1.
         EXPECT_EQ(s.Row(0), "");
         EXPECT_EQ(KURGETLINECOUNT(s), 1);
       }},
      {"J clears whatever its parameter", false, false, 0, 0, {"\033[44mhello\033[1J"}, 0, 0, 0x17,
       [](const Screen& s) { EXPECT_EQ(s.CellAt(0, 0), 0x1720); }},
      {"K clears to the end of the row", false, false, 0, 0, {"abcdef\033[4D\033[41m\033[K"}, 2, 0, 0x47,
       [](const Screen& s) {
         // After "abcdef" the cursor is at 6, 4D brings it to 2, and K blanks columns 2-79 in
         // 0x47; column 1 keeps 0x07.
         EXPECT_EQ(s.Row(0), "ab");
         EXPECT_EQ(s.CellAt(79, 0), 0x4720);
         EXPECT_EQ(s.Attr(1, 0), 0x07);
       }},
      {"A B C D by their counts and limits", false, false, 10, 10, {"\033[3A\033[B\033[0C\033[99D"}, 0, 8, 0x07,
       [](const Screen& s) {
         // From 10,10: 3A gives row 7, B without a count row 8, 0C no move, 99D column 0; the
         // larger counts below stop at the edges.
         s.Put("\033[99B");
         EXPECT_EQ(KURQUERYY(s), 24);
         s.Put("\033[999A");
         EXPECT_EQ(KURQUERYY(s), 0);
         s.Put("\033[200C");
         EXPECT_EQ(KURQUERYX(s), 79);
       }},
      {"save and restore the cursor", false, false, 7, 5, {"\033[s\033[H\033[u"}, 7, 5, 0x07,
       [](const Screen& s) { EXPECT_EQ(KURGETLINECOUNT(s), 6); }},
      {"restore without a save does nothing", false, false, 7, 5, {"\033[u"}, 7, 5, 0x07, nullptr},
      {"n and p do nothing", false, false, 7, 5, {"\033[6n\033[1p"}, 7, 5, 0x07,
       [](const Screen& s) { EXPECT_EQ(s->state, KUR_STATE_TEXT); }},
      {"letters that end no sequence are collected", false, false, 0, 0, {"\033[?25hx"}, 0, 0, 0x07,
       [](const Screen& s) {
         // A CSI sequence ended by none of its recognised letters stays open: everything after ESC
         // [ is collected and nothing is printed.
         EXPECT_EQ(s->state, KUR_STATE_CSI);
         EXPECT_STREQ(s->param, "?25hx");
       }},
  };
  for (const auto& c : cases) RunCase(c);
}

// AVATAR forms used below: ^V ^H row column (1-based), ^Y character count, ^V ^A attribute, ^V ^B
// blink, ^V ^C/^D/^E/^F up/down/left/right, and a count byte after ^V that multiplies the move
// ('4' ^C from row 10 to 6, line counter 1 - 4 = -3).
TEST(Interpreter, AvatarCases) {
  const std::vector<Case> cases = {
      {"^V ^H row 5 column 10", true, false, 0, 0, {Bytes({0x16, 0x08, 5, 10})}, 9, 4, 0x07,
       [](const Screen& s) { EXPECT_TRUE(s->cursorMoved); }},
      {"^V ^H far off is cut", true, false, 0, 0, {Bytes({0x16, 0x08, 200, 200})}, 79, 24, 0x07, nullptr},
      {"^Y repeats A 100 times", true, false, 0, 6, {Bytes({0x19, 'A', 100})}, 20, 7, 0x07,
       [](const Screen& s) {
         // 80 of the 100 A's fill row 6 and the other 20 wrap onto row 7.
         EXPECT_EQ(s.Row(6), std::string(80, 'A'));
         EXPECT_EQ(s.Row(7), std::string(20, 'A'));
       }},
      {"^V ^Y repeats too", true, false, 0, 0, {Bytes({0x16, 0x19, '-', 3})}, 3, 0, 0x07,
       [](const Screen& s) { EXPECT_EQ(s.Row(0), "---"); }},
      {"^V ^A sets the attribute", true, false, 0, 0, {"\033[1m" + Bytes({0x16, 0x01, 0x4E}) + "x"}, 1, 0, 0x4E,
       [](const Screen& s) {
         // ^V ^A 0x4E replaces the bold from ESC[1m; a later SGR marks ANSI as last but keeps the
         // remembered AVATAR attribute.
         EXPECT_EQ(s.CellAt(0, 0), 0x4E00 | 'x');
         EXPECT_EQ(KURGETLASTATTR(s), 0x4E);
         EXPECT_EQ(KURGETLASTWAS(s), 0);
         s.Put("\033[32m");
         EXPECT_EQ(KURGETLASTWAS(s), 1);
         EXPECT_EQ(KURGETLASTATTR(s), 0x4E);
       }},
      {"^V ^B blinks", true, false, 0, 0, {Bytes({0x16, 0x02})}, 0, 0, 0x87, nullptr},
      {"^V ^C ^D ^E ^F move by one", true, false, 10, 10, {Bytes({0x16, 3, 0x16, 3, 0x16, 4, 0x16, 5, 0x16, 6, 0x16, 6})},
       11, 9, 0x07, nullptr},
      {"^V count ^C moves by the count", true, false, 10, 10, {Bytes({0x16, '4', 3})}, 10, 6, 0x07,
       [](const Screen& s) { EXPECT_EQ(KURGETLINECOUNT(s), -3); }},
      {"^V ^G clears to the end of the row", true, false, 2, 0, {"\rabcd\033[3D" + Bytes({0x16, 0x07})}, 1, 0, 0x07,
       [](const Screen& s) { EXPECT_EQ(s.Row(0), "a"); }},
      {"with AVATAR off ^V and ^Y are characters", false, false, 0, 0, {Bytes({0x16, 0x19, 'x'})}, 3, 0, 0x07,
       [](const Screen& s) { EXPECT_EQ(s.Row(0), Bytes({0x16, 0x19, 'x'})); }},
      {"AVATAR with ANSI off", true, true, 0, 0, {Bytes({0x1B, 0x16, 0x01, 0x1F})}, 1, 0, 0x1F,
       [](const Screen& s) { EXPECT_EQ(s.CellAt(0, 0), 0x071B); }},
  };
  for (const auto& c : cases) RunCase(c);
}

// 200 parameter characters: only the first 128 are kept, and the SGR they end keeps only its first
// 11 characters.
TEST(Interpreter, ParameterTextKeepsItsFirst128Characters) {
  Screen s;
  s.Put("\033[" + std::string(100, '1') + std::string(100, '2'));
  EXPECT_EQ(s->paramLen, 128);
  EXPECT_EQ(std::string(s->param), std::string(100, '1') + std::string(28, '2'));
  s.Put("m");
  EXPECT_EQ(s->state, KUR_STATE_TEXT);
  EXPECT_EQ(std::string(s->lastSgr), std::string(11, '1'));
}

// A null screen or a null or empty string consumes nothing; otherwise the count is the bytes
// taken.
TEST(Interpreter, NullAndEmptyInputConsumeNothing) {
  Screen s;
  EXPECT_EQ(KURPUTS(nullptr, "abc"), 0);
  EXPECT_EQ(KURPUTS(s, nullptr), 0);
  EXPECT_EQ(KURPUTS(s, ""), 0);
  EXPECT_EQ(KURPUTS(s, "abc"), 3);
}

// Every byte position of these streams is tried as the cut between two
// calls, and all bytes one call each: the screen must end the same as when
// the stream comes in one call. (FF is left out: at the start of a call it
// clears, inside a run it is a character.)
TEST(Interpreter, InputSplitAtEveryByteGivesTheSameScreen) {
  const std::vector<std::string> streams = {
      "Hello\r\n\033[1;33;44mWorld\033[0m \033[10;20Hpos\033[3Aup\033[2Bdn\033[5Cr\033[4Dl\033[K\033[s\033[H\033[u!",
      std::string(170, 'w') + "\033[2J\033[12;1Hx\ty\bz\a" + std::string(100, '\n') + "end",
      Bytes({0x16, 0x01, 0x1E, 'a', 0x16, 0x08, 3, 4, 'b', 0x19, '#', 90, 0x16, '2', 0x04, 0x16, 0x02, 'c',
             0x16, 0x19, '*', 5, 0x16, 0x07, 0x16, 'x', 0x05, 0x1B, '[', '3', '1', 'm', 'd'}),
  };
  // Each stream is fed whole as the reference, then cut in two at every position, then one byte
  // per call; ASSERT stops at the first cut that differs.
  for (const auto& stream : streams) {
    Screen whole;
    KURSETAVATARMODE(whole, 1);
    whole.Put(stream);
    // Snap copies contents and state, not pointers, so screens compare by what they hold.
    const auto expected = kurtest::Snap(whole);
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      Screen split;
      KURSETAVATARMODE(split, 1);
      split.Put(stream.substr(0, cut));
      split.Put(stream.substr(cut));
      ASSERT_EQ(kurtest::Snap(split), expected) << "cut at " << cut << " of stream " << stream.substr(0, 20);
    }
    Screen bytewise;
    KURSETAVATARMODE(bytewise, 1);
    for (char c : stream) bytewise.Put(std::string(1, c));
    EXPECT_EQ(kurtest::Snap(bytewise), expected);
  }
}

TEST(Interpreter, ScrollingKeepsTheStatusLines) {
  Screen s(2);
  KURPUTCHAR(s, 'S', 0x70, 0, 23);
  KURPUTCHAR(s, 'T', 0x70, 0, 24);
  s.Put("top\r\n");
  s.Put("\033[23;1Hbottom\r\nnext");
  // With two status lines the text area is rows 0-22: ESC[23;1H reaches row 22, and the CR LF
  // there scrolls only rows 0-22, pushing "top" out and leaving S and T in place.
  EXPECT_EQ(KURQUERYY(s), 22);
  EXPECT_EQ(s.Row(21), "bottom");
  EXPECT_EQ(s.Row(22), "next");
  EXPECT_EQ(s.Row(0), "");  // "top" went up and out
  EXPECT_EQ(s.CellAt(0, 23), 0x7000 | 'S');
  EXPECT_EQ(s.CellAt(0, 24), 0x7000 | 'T');
}

// The counter starts at 1 and each LF adds 1 (4), an up move subtracts its count (2), a down move
// adds it (7), and ESC[2J sets it back to 1.
TEST(Interpreter, LineCounterCountsLineFeedsAndMoves) {
  Screen s;
  s.Put("a\nb\nc\n");
  EXPECT_EQ(KURGETLINECOUNT(s), 4);
  s.Put("\033[2A");
  EXPECT_EQ(KURGETLINECOUNT(s), 2);
  s.Put("\033[5B");
  EXPECT_EQ(KURGETLINECOUNT(s), 7);
  s.Put("\033[2J");
  EXPECT_EQ(KURGETLINECOUNT(s), 1);
  EXPECT_EQ(KURSETLINECOUNT(s, 42), 42);
  EXPECT_EQ(KURGETLINECOUNT(s), 42);
}

}  // namespace
