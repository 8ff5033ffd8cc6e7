// Random bytes through the interpreter, cut into random calls, with the
// modes switched now and then, and random coordinates through the cell
// exports: nothing may be written outside the screen (the sanitizer build
// sees that), the cursor stays on the screen, the parameter text stays
// within its slot, and the cut never matters.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "termvideo/Kur.h"

namespace {

void ExpectSane(const VirtualScreen* s) {
  ASSERT_LE(s->curCol, s->lastCol);
  ASSERT_LT(s->curRow, KUR_ROWS);
  ASSERT_GE(s->paramLen, 0);
  ASSERT_LE(s->paramLen, KUR_PARAM_MAX);
  ASSERT_GE(s->state, KUR_STATE_TEXT);
  ASSERT_LE(s->state, KUR_STATE_AVATAR_REPEAT);
  ASSERT_LT(strnlen(s->lastSgr, sizeof s->lastSgr), sizeof s->lastSgr);
  ASSERT_LT(strnlen(s->stopChars, sizeof s->stopChars), sizeof s->stopChars);
  ASSERT_EQ(s->cells, s->ownCells);
}

// Bytes 1-255, with the bytes that mean something to the interpreter often.
std::string RandomText(std::mt19937& rng, size_t n) {
  static const char kHot[] = "\033[;0123456789HfABCDnsuJKmp\r\n\b\a\t\f\x16\x19\x01\x02\x03\x04\x05\x06\x07\x08";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    char c = (rng() % 2) ? kHot[rng() % (sizeof kHot - 1)] : static_cast<char>(1 + rng() % 255);
    text += c;
  }
  return text;
}

TEST(KurFuzz, RandomBytesInRandomCalls) {
  std::mt19937 rng(20261212);
  for (int round = 0; round < 400; ++round) {
    const auto status = static_cast<unsigned>(rng() % 25);
    VirtualScreen* whole = KURINIT(status, 0);
    VirtualScreen* cut = KURINIT(status, 0);
    ASSERT_TRUE(whole && cut);
    const int modes = static_cast<int>(rng() % 4);
    for (VirtualScreen* s : {whole, cut}) {
      KURSETANSIMODE(s, modes & 1);
      KURSETAVATARMODE(s, modes & 2);
    }
    // FF is a character inside a run and a clear where a call begins: left
    // out of the comparison of cuts.
    std::string text = RandomText(rng, 1 + rng() % 3000);
    for (char& c : text)
      if (c == '\f') c = 'F';
    KURPUTS(whole, text.c_str());
    ExpectSane(whole);
    for (size_t at = 0; at < text.size();) {
      const size_t n = 1 + rng() % 40;
      KURPUTS(cut, text.substr(at, n).c_str());
      ExpectSane(cut);
      at += n;
    }
    ASSERT_EQ(std::memcmp(whole->ownCells, cut->ownCells, sizeof whole->ownCells), 0) << "round " << round;
    ASSERT_EQ(whole->curCol, cut->curCol);
    ASSERT_EQ(whole->curRow, cut->curRow);
    ASSERT_EQ(whole->attr, cut->attr);
    ASSERT_EQ(whole->state, cut->state);

    // The cell exports with coordinates from anywhere.
    for (int i = 0; i < 50; ++i) {
      const auto any = [&] { return static_cast<int>(rng()); };
      switch (rng() % 5) {
        case 0: KURPUTCHAR(whole, any(), any(), any(), any()); break;
        case 1: KURCLEARTOEOL(whole, any() % 200 - 50, any() % 200 - 50, any() % 200 - 50, any()); break;
        case 2: KURCLEARWINDOW(whole, any(), any(), any(), any(), any()); break;
        case 3: KURSETXY(whole, any() % 300 - 100, any() % 300 - 100); break;
        default: KURPUTS(whole, RandomText(rng, 1 + rng() % 50).c_str()); break;
      }
      ExpectSane(whole);
    }
    KURDEINIT(whole);
    KURDEINIT(cut);
  }
}

}  // namespace
