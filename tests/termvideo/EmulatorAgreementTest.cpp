// The ANSI subset that this screen and a VT-style terminal treat alike must
// give the same cells in libvterm, written and fed independently: fixed
// streams and random streams of that subset, cut into calls at random.
//
// The subset: printable ASCII, CR, LF, BS, BEL; ESC [ r ; c H and f with
// both numbers, ESC [ H; ESC [ n A/B/C/D; ESC [ K and ESC [ 0 K; ESC [ 2 J
// followed by ESC [ H (here J homes the cursor, there it does not); SGR
// lists of 0, 1, 5, 30-37, 40-47. Left out where the two differ by design:
// TAB (four blanks here, tab stops there), FF, lone ESC, empty SGR, SGR 2,
// 7 and 8, a row or column of 0; and ESC [ s and ESC [ u, which libvterm
// does not know (the interpreter's own tables cover them).
//
// One more difference is steered around: a terminal keeps the cursor on
// the last column after writing there ("pending wrap"), this screen wraps
// at once. A text run that ends exactly there gets one more character.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "KurTestSupport.h"
#include "VTermModel.h"

using kurtest::Screen;

namespace {

// Compares every cell and the cursor. A cell this screen never wrote (0)
// is a blank in the default colours there; a blank compares by character
// and background only (a blank's foreground shows nowhere).
void ExpectSameScreen(const Screen& ours, const kurtest::VTermModel& vt, const std::string& what) {
  int mismatches = 0;
  for (int r = 0; r < 25 && mismatches < 5; ++r) {
    for (int c = 0; c < 80 && mismatches < 5; ++c) {
      const uint16_t cell = ours.CellAt(c, r);
      uint32_t ch = cell & 0xFF;
      uint8_t attr = static_cast<uint8_t>(cell >> 8);
      if (cell == 0) {
        ch = ' ';
        attr = 0x07;
      }
      auto theirs = vt.At(r, c);
      if (theirs.ch == 0) theirs.ch = ' ';
      const bool same = ch == ' ' ? theirs.ch == ' ' && (attr & 0xF0) == (theirs.attr & 0xF0)
                                  : theirs.ch == ch && theirs.attr == attr;
      if (!same) {
        ++mismatches;
        ADD_FAILURE() << what << ": cell row " << r << " col " << c << ": ours '" << static_cast<char>(ch) << "' "
                      << std::hex << int(attr) << ", libvterm '" << static_cast<char>(theirs.ch) << "' "
                      << int(theirs.attr);
      }
    }
  }
  const VTermPos pos = vt.Cursor();
  EXPECT_EQ(KURQUERYY(ours), pos.row) << what;
  EXPECT_EQ(KURQUERYX(ours), pos.col) << what;
}

TEST(EmulatorAgreement, FixedStreams) {
  const std::vector<std::string> streams = {
      "Hello, world\r\nsecond line\r\n\033[1;31mred\033[0m plain \033[44;33mon blue\033[0m",
      "\033[10;20Habc\033[3Aup\033[2Bdown\033[5Cright\033[7Dleft\033[K",
      std::string(50, 'x') + "\033[1;1H" + std::string(30, 'y') + "\033[40D\033[K",
      "\033[5;37;41mblink\033[2J\033[Hcleared\r\n\033[0mnext",
      "\033[25;1Hbottom\r\n\n\nscrolled\033[1;5;36;40mX\r\nY",
      "\033[20;70Hnear the end\b\b\a!\033[99;99Hcorner",
      "\033[12;40H\033[1A\033[1B\033[0C\033[0D\033[99A\033[99B\033[99C\033[99D*",
  };
  for (const auto& stream : streams) {
    Screen ours;
    kurtest::VTermModel vt;
    ours.Put(stream);
    vt.Feed(stream);
    ExpectSameScreen(ours, vt, stream);
  }
}

class SubsetStream {
 public:
  explicit SubsetStream(uint32_t seed) : rng_(seed) {}

  // The next piece of the stream; `oracle` is fed along so that a text run
  // that ends on the wrap can be lengthened.
  std::string Next(const Screen& oracle) {
    std::string item;
    switch (Pick(13)) {
      case 0:
      case 1:
      case 2: {
        const int n = 1 + Pick(Pick(4) == 0 ? 200 : 20);
        for (int i = 0; i < n; ++i) item += static_cast<char>(0x20 + Pick(0x5F));
        oracle.Put(item);
        if (KURQUERYX(oracle) == 0) {
          const std::string more(1, static_cast<char>('a' + Pick(26)));
          oracle.Put(more);
          item += more;
        }
        return item;
      }
      case 3: item = std::vector<std::string>{"\r", "\n", "\r\n", "\b", "\a"}[Pick(5)]; break;
      case 4: item = "\033[" + std::to_string(1 + Pick(30)) + ";" + std::to_string(1 + Pick(90)) + (Pick(2) ? "H" : "f"); break;
      case 5: item = Pick(2) ? "\033[H" : "\033[f"; break;
      case 6:
      case 7: {
        const int n = Pick(3) == 0 ? -1 : Pick(30);
        item = "\033[" + (n < 0 ? std::string() : std::to_string(n)) + "ABCD"[Pick(4)];
        break;
      }
      case 8: item = Pick(2) ? "\033[K" : "\033[0K"; break;
      case 9: item = Pick(4) == 0 ? "\033[2J\033[H" : "\r\n"; break;
      case 10:
      case 11: {
        static const int kCodes[] = {0, 1, 5, 30, 31, 32, 33, 34, 35, 36, 37, 40, 41, 42, 43, 44, 45, 46, 47};
        item = "\033[";
        const int count = 1 + Pick(4);
        for (int i = 0; i < count; ++i) item += (i ? ";" : "") + std::to_string(kCodes[Pick(19)]);
        item += "m";
        break;
      }
      default: item = std::string(1 + Pick(3), '\b'); break;
    }
    oracle.Put(item);
    return item;
  }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::mt19937 rng_;
};

TEST(EmulatorAgreement, RandomStreamsOfTheSubsetCutAnywhere) {
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    Screen oracle;
    SubsetStream gen(seed);
    std::string stream;
    for (int i = 0; i < 400; ++i) stream += gen.Next(oracle);

    // Fed to this screen in random pieces, to libvterm whole.
    Screen ours;
    std::mt19937 cuts(seed * 7919u);
    for (size_t at = 0; at < stream.size();) {
      const size_t n = 1 + cuts() % 64;
      ours.Put(stream.substr(at, n));
      at += n;
    }
    kurtest::VTermModel vt;
    vt.Feed(stream);
    ExpectSameScreen(ours, vt, "seed " + std::to_string(seed));
    if (HasFailure()) break;
  }
}

}  // namespace
