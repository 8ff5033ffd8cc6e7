// The exports without a terminal: creating screens, the cell operations
// with coordinates from anywhere, the modes, the getters and null screens.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "KurTestSupport.h"

using kurtest::Screen;

namespace {

// Each row gives a status-line count, whether KURINIT must return a screen, and the expected last
// text row, 24 minus the count (1 gives 23, 24 gives 0); 25 and more, up to UINT_MAX, give null.
TEST(Exports, StatusLinesShrinkTheTextAreaAndTooManyAreRefused) {
  struct Row {
    unsigned status;
    bool made;
    int lastRow;
  };
  for (const Row& r : {Row{0, true, 24}, Row{1, true, 23}, Row{24, true, 0}, Row{25, false, 0},
                       Row{1000, false, 0}, Row{UINT_MAX, false, 0}}) {
    VirtualScreen* s = KURINIT(r.status, 0);
    EXPECT_EQ(s != nullptr, r.made) << r.status;
    if (s == nullptr) continue;
    EXPECT_EQ(s->lastRow, r.lastRow);
    EXPECT_EQ(s->lastCol, 79);
    EXPECT_EQ(s->cols, 80);
    EXPECT_EQ(s->rows, 25);
    // Made with a window value of 0, the screen points its cells at its own buffer.
    EXPECT_EQ(s->cells, s->ownCells);
    EXPECT_STREQ(s->lastSgr, "\033[0m");
    EXPECT_STREQ(s->stopChars, "\033\r\n\b\a\t");
    EXPECT_EQ(KURGETATTR(s), 7);
    EXPECT_EQ(KURGETLASTATTR(s), 7);
    // A new screen counts its last attribute change as ANSI and its line counter starts at 1.
    EXPECT_EQ(KURGETLASTWAS(s), 1);
    EXPECT_EQ(KURGETLINECOUNT(s), 1);
    EXPECT_EQ(KURDEINIT(s), 0);
  }
}

// ESC[30;5H asks for row 30: with one status line it is held to 23, the last text row, and column
// 5 becomes index 4.
TEST(Exports, OneStatusLineWorksWithoutATerminal) {
  Screen s(1);
  s.Put("\033[30;5H");
  uint16_t col = 0, row = 0;
  KURGETXY(s, &col, &row);
  EXPECT_EQ(col, 4);
  EXPECT_EQ(row, 23);
  EXPECT_EQ(KURQUERYX(s), 4);
  EXPECT_EQ(KURQUERYY(s), 23);
  EXPECT_EQ(KURPOSHARDCURSOR(s, 1, 1), 0);
  EXPECT_EQ(KURHARDCURSOROFF(s), 0);
  EXPECT_EQ(KURHARDCURSORON(s, 1, 1), 0);
  EXPECT_EQ(KURSHOWBUF(s), 0);
  EXPECT_EQ(KURSETXY(s, 10, 24), 0);  // the status line may be written by the caller
  EXPECT_EQ(KURQUERYY(s), 24);
}

TEST(Exports, CoordinatesAreHeldToTheScreen) {
  struct Put {
    int col, row;
    int atCol, atRow;
  };
  // Each case gives the requested column and row, then the cell they must land on; each coordinate
  // is held to its range on its own, so INT_MAX,INT_MIN lands on 79,0.
  for (const Put& p : {Put{0, 0, 0, 0}, Put{79, 24, 79, 24}, Put{80, 25, 79, 24}, Put{-1, -1, 0, 0},
                       Put{INT_MAX, INT_MIN, 79, 0}, Put{40, 1000, 40, 24}}) {
    Screen s;
    // KURPUTCHAR returns the row it wrote, marks it changed and leaves the cursor where it was.
    EXPECT_EQ(KURPUTCHAR(s, 'Q', 0x1F, p.col, p.row), p.atRow);
    EXPECT_EQ(s.CellAt(p.atCol, p.atRow), 0x1F00 | 'Q') << p.col << "," << p.row;
    EXPECT_TRUE(s->changed[p.atRow]);
    EXPECT_EQ(KURQUERYX(s), 0);  // the cursor stays
    KURSETXY(s, p.col, p.row);
    EXPECT_EQ(KURQUERYX(s), p.atCol);
    EXPECT_EQ(KURQUERYY(s), p.atRow);
  }

  Screen s;
  KURPUTCHAR(s, 'x', 7, 0, 0);
  // The rectangle reaches past every edge, so every cell becomes a blank in attribute 0x20
  // (0x2020).
  EXPECT_EQ(KURCLEARWINDOW(s, -10, -10, 500, 500, 0x20), 0);
  for (int r = 0; r < 25; ++r) {
    EXPECT_EQ(s.CellAt(0, r), 0x2020);
    EXPECT_EQ(s.CellAt(79, r), 0x2020);
  }
  // Row 99 is held to 24 and end column 1000 to 79: columns 70 to 79 take 0x30, column 69 keeps
  // 0x2020.
  EXPECT_EQ(KURCLEARTOEOL(s, 70, 99, 1000, 0x30), 0);
  EXPECT_EQ(s.CellAt(69, 24), 0x2020);
  EXPECT_EQ(s.CellAt(70, 24), 0x3020);
  EXPECT_EQ(s.CellAt(79, 24), 0x3020);
  // A range that ends before it starts clears nothing.
  KURCLEARTOEOL(s, 50, 3, 10, 0x40);
  EXPECT_EQ(s.CellAt(50, 3), 0x2020);
  KURCLEARWINDOW(s, 60, 0, 10, 5, 0x40);
  EXPECT_EQ(s.CellAt(10, 0), 0x2020);
}

TEST(Exports, ClearWindowHomesTheCursorAndFillsOnlyItsRectangle) {
  Screen s;
  s.Put("\033[5;5Habc\ndef");
  // abc sits in columns 4-6 of row 4, def in columns 7-9 of row 5 (LF keeps the column); the
  // window covers columns 4-5 of rows 4-5 only, so c and def stay.
  KURCLEARWINDOW(s, 4, 4, 5, 5, 0x12);
  EXPECT_EQ(KURQUERYX(s), 0);
  EXPECT_EQ(KURQUERYY(s), 0);
  EXPECT_EQ(KURGETLINECOUNT(s), 1);
  EXPECT_EQ(s.Row(4), "    " + std::string("  c"));
  EXPECT_EQ(s.Attr(4, 4), 0x12);
  EXPECT_EQ(s.Row(5), "       def");
}

TEST(Exports, ScrollUpMovesAllRowsTheStatusLinesToo) {
  Screen s(1);
  // Row r holds 'a' + r; after one scroll row 23 shows the old status letter y and row 24 is blank
  // in 0x70.
  for (int r = 0; r < 25; ++r) KURPUTCHAR(s, 'a' + r, 7, 0, r);
  EXPECT_EQ(KURSCROLLUP(s, 0x70), 0);
  EXPECT_EQ(s.Char(0, 0), 'b');
  EXPECT_EQ(s.Char(0, 23), 'y');
  EXPECT_EQ(s.CellAt(0, 24), 0x7020);
  for (int r = 0; r < 25; ++r) EXPECT_TRUE(s->changed[r]);
}

// Each mode appends its stop characters when turned on (ANSI: ESC; AVATAR: ^V, ^Y) and removes
// only its own when turned off.
TEST(Exports, ModesChangeTheStopCharacters) {
  Screen s;
  EXPECT_STREQ(KURSETANSIMODE(s, 1), "\033\r\n\b\a\t");  // twice on: ESC once
  EXPECT_STREQ(KURSETANSIMODE(s, 0), "\r\n\b\a\t");
  EXPECT_STREQ(KURSETAVATARMODE(s, 1), "\r\n\b\a\t\x16\x19");  // also while ANSI is off
  EXPECT_STREQ(KURSETAVATARMODE(s, 1), "\r\n\b\a\t\x16\x19");
  EXPECT_STREQ(KURSETANSIMODE(s, 1), "\r\n\b\a\t\x16\x19\033");
  EXPECT_STREQ(KURSETAVATARMODE(s, 0), "\r\n\b\a\t\033");  // also while ANSI is on
  EXPECT_EQ(s->ansiOn, 1);
  EXPECT_EQ(s->avatarOn, 0);
}

TEST(Exports, GettersAndSetters) {
  Screen s;
  char sgr[12] = "junk";
  // Before any SGR the reset sequence comes back; after one, only its parameters, without ESC [
  // and m, are copied into the caller's buffer, which is returned.
  EXPECT_STREQ(KURGETLASTANSISTR(s, sgr), "\033[0m");
  s.Put("\033[1;44m");
  EXPECT_EQ(KURGETLASTANSISTR(s, sgr), sgr);
  EXPECT_STREQ(sgr, "1;44");
  EXPECT_EQ(KURSETATTR(s, 0x1E), 0x1E);
  EXPECT_EQ(KURGETATTR(s), 0x1E);
  s.Put("z");
  EXPECT_EQ(s.CellAt(0, 0), 0x1E00 | 'z');
}

// On a null screen each export returns a fixed value and KURGETXY leaves its outputs as they were.
TEST(Exports, NullScreens) {
  char sgr[12] = "junk";
  uint16_t col = 9, row = 9;
  EXPECT_EQ(KURGETATTR(nullptr), 7);
  EXPECT_EQ(KURGETLASTATTR(nullptr), 7);
  EXPECT_STREQ(KURGETLASTANSISTR(nullptr, sgr), "");
  EXPECT_EQ(KURGETLASTWAS(nullptr), 0);
  KURGETXY(nullptr, &col, &row);
  EXPECT_EQ(col, 9);
  EXPECT_EQ(KURDEINIT(nullptr), 0);
  EXPECT_EQ(KURINITVIOWINDOW(nullptr, 1), 1);
  EXPECT_EQ(KURDEINITVIOWINDOW(nullptr), 1);
  EXPECT_EQ(KURSTOPVIDEOUPDATES(nullptr), 0);
  EXPECT_EQ(KURRESUMEVIDEOUPDATES(nullptr), 1);
  EXPECT_EQ(KURSETANSIMODE(nullptr, 1), nullptr);
  EXPECT_EQ(KURSETAVATARMODE(nullptr, 1), nullptr);
  EXPECT_EQ(KURPUTCHAR(nullptr, 'a', 7, 0, 3), 0);
  EXPECT_EQ(KURSCROLLUP(nullptr, 7), 1);
  EXPECT_EQ(KURCLEARWINDOW(nullptr, 0, 0, 1, 1, 7), 1);
  EXPECT_EQ(KURCLEARTOEOL(nullptr, 0, 0, 1, 7), 1);
}

// Stops nest as a count: resuming at 0 is refused, two stops give 2, two resumes bring it back to
// 0.
TEST(Exports, StopAndResumePairWithoutATerminal) {
  Screen s;
  EXPECT_EQ(KURRESUMEVIDEOUPDATES(s), KUR_RESULT_NOT_OWNER);
  EXPECT_EQ(KURSTOPVIDEOUPDATES(s), 0);
  EXPECT_EQ(KURSTOPVIDEOUPDATES(s), 0);
  EXPECT_EQ(s->updatesStopped, 2);
  EXPECT_EQ(KURRESUMEVIDEOUPDATES(s), 0);
  EXPECT_EQ(KURRESUMEVIDEOUPDATES(s), 0);
  EXPECT_EQ(KURRESUMEVIDEOUPDATES(s), KUR_RESULT_NOT_OWNER);
  EXPECT_EQ(s->updatesStopped, 0);
}

TEST(Exports, AttachingANonDescriptorIsRefused) {
  Screen s(0, 4000);  // no such descriptor: the screen is made without a terminal
  ASSERT_NE(s.get(), nullptr);
  EXPECT_EQ(s->windowAttached, 0);
  EXPECT_EQ(KURINITVIOWINDOW(s, 4000), KUR_RESULT_INVALID_HANDLE);
  EXPECT_EQ(KURDEINITVIOWINDOW(s), 0);
}

}  // namespace
