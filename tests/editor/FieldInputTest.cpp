// The field input line on a fake key source: what each class admits, the
// editing keys, and what the caller gets back.
#include "EditorTestSupport.h"
#include "editor/FieldInput.h"

namespace {

using namespace edtest;
using namespace kandrel::fieldclass;

// One scripted run of the field. It holds the starting text, the visible width, the most
// characters the text may hold, the class flags, the keys typed, and the expected return value and
// final text.
struct FieldCase {
  const char* what;
  std::string initial;
  int width, maxLength, cls;
  std::string keys;
  bool accepted;
  std::string result;
};

// The cases trace the editing rules. In "fixed flags field", the script "xq-x" overwrites
// positions 0, 1 and 2 with "X", "-" and "X", and "q" is refused; Insert, Delete and Backspace
// then leave the 32 characters alone. In the second date case, "0" overwrites the "1", two Rights
// step over the slash, "01" replaces "31", and two more zeros after a Right turn "98" into "00".
TEST(FieldInput, KeyScripts) {
  const FieldCase cases[] = {
      {"typing inserts at the start", "bc", 10, 10, 0, "a\r", true, "abc"},
      {"end of text then type appends", "ab", 10, 10, 0, kRight + kRight + "c\r", true, "abc"},
      {"escape keeps the old text", "old", 10, 10, 0, "xyz" + kEsc, false, "old"},
      {"alt-x accepts", "", 10, 10, 0, "hi" + kAltX, true, "hi"},
      {"insert mode refuses past max", "", 15, 12, kText | kHidden, "abcdefghijklm\r", true, "abcdefghijkl"},
      {"overwrite after Insert", "abc", 10, 10, 0, kIns + "X\r", true, "Xbc"},
      {"backspace removes left", "abc", 10, 10, 0, kRight + kRight + kBs + "\r", true, "ac"},
      {"backspace at start does nothing", "abc", 10, 10, 0, kBs + "\r", true, "abc"},
      {"delete under cursor", "abc", 10, 10, 0, kDel + "\r", true, "bc"},
      {"delete after the end does nothing", "abc", 10, 10, 0, kRight + kRight + kRight + kDel + "\r", true, "abc"},
      {"ctrl-b and ctrl-f move", "ac", 10, 10, 0, "\x06\x02\x06" "b\r", true, "abc"},
      {"ctrl-d is an ordinary key", "", 10, 10, 0, "\x04\r", true, "\x04"},
      {"text class refuses punctuation", "", 10, 10, kText, "a,b.c d!\r", true, "ab.c d"},
      {"letters only", "", 10, 10, kAlpha, "a1b\r", true, "ab"},
      {"digits only", "", 10, 10, kDigits, "1a2\r", true, "12"},
      {"alnum", "", 10, 10, kAlnum, "a-1\r", true, "a1"},
      {"number list", "", 10, 10, kNumberList, "4-6,2;\r", true, "4-6,2"},
      {"file name refuses wildcards and separators", "", 30, 30, kFileName, "A*B?C/D\\E:F G.ZIP\r", true, "ABCDEFG.ZIP"},
      {"pattern admits wildcards", "", 35, 30, kFilePattern, "R*.?IP/\r", true, "R*.?IP"},
      {"fixed flags field: x becomes X, others refused", std::string(32, '-'), 32, 32, kFixed | kFlags,
       "xq-x" + kIns + kDel + kBs + "\r", true, "X-X" + std::string(29, '-')},
      {"date field overwrites and refuses slash", "12/31/98", 8, 8, kDate, "01/\r", true, "01/31/98"},
      {"date field digits replace digits", "12/31/98", 8, 8, kDate, "0" + kRight + kRight + "01" + kRight + "0" + "0\r",
       true, "02/01/00"},
      {"long initial text cut to max", "abcdefghij", 5, 5, 0, "\r", true, "abcde"},
      {"fixed field cursor stops on last char", "ab", 5, 5, kFixed, kRight + kRight + kRight + "Z\r", true, "aZ"},
  };
  // Each case gets a fresh TestConsole, so neither keys nor captured output carry over into the
  // next case.
  for (const FieldCase& c : cases) {
    TestConsole t;
    t.keys.Add(c.keys);
    std::string text = c.initial;
    EXPECT_EQ(kandrel::FieldInput(t.con, 5, 19, c.width, text, c.maxLength, c.cls), c.accepted) << c.what;
    EXPECT_EQ(text, c.result) << c.what;
    // No keys may be left over. The field must take every key up to the accepting or escaping one
    // and stop there.
    EXPECT_EQ(t.keys.Left(), 0u) << c.what;
  }
}

// Six stars for "secret" plus nine shade characters fill the 15-wide field (15 - 6 = 9). The plain
// text must never reach the screen, but the caller still gets it.
TEST(FieldInput, HiddenFieldShowsStarsAndShades) {
  TestConsole t;
  t.keys.Add("secret" + kEnter);
  std::string text;
  kandrel::FieldInput(t.con, 4, 24, 15, text, 12, kText | kHidden);
  const std::string screen = t.screen.TakeCaptured();
  EXPECT_NE(screen.find("******" + std::string(9, '\xB0')), std::string::npos);
  EXPECT_EQ(screen.find("secret"), std::string::npos);
  EXPECT_EQ(text, "secret");
}

// Finding no "cdefg" shows that the sixth Right moved the view by exactly one character, not by a
// page.
TEST(FieldInput, LongTextScrollsOneCharacterPerStep) {
  TestConsole t;
  // Width 5 over "abcdefgh": five steps right reach the last column, the
  // sixth scrolls the view by one.
  t.keys.Add(kRight + kRight + kRight + kRight + kRight + kEnter);
  std::string text = "abcdefgh";
  kandrel::FieldInput(t.con, 2, 19, 5, text, 20, 0);
  const std::string screen = t.screen.TakeCaptured();
  EXPECT_NE(screen.find("abcde"), std::string::npos);
  EXPECT_NE(screen.find("bcdef"), std::string::npos);
  EXPECT_EQ(screen.find("cdefg"), std::string::npos);
  // A "%" is shown as typed.
  TestConsole p;
  p.keys.Add(kEnter);
  // "%d" is the kind of sequence a printf-style format would replace, so seeing it verbatim shows
  // the text is drawn as plain characters.
  std::string pct = "100%d";
  kandrel::FieldInput(p.con, 2, 19, 10, pct, 20, 0);
  EXPECT_NE(p.screen.TakeCaptured().find("100%d"), std::string::npos);
}

}  // namespace
