/*
 * Tests the console layer against the system and a real terminal. CP437 text is checked against
 * iconv, for a round trip of all 256 bytes, and for how bad or unmappable UTF-8 is replaced. The
 * locale decides whether input is UTF-8 at all. KeyDecoder turns terminal escape sequences into
 * two-byte console keys, and ConsoleKeys reads those keys from a descriptor. RawMode is checked on
 * a pseudo-terminal both when its scope ends and when a child holding it is killed by a signal.
 */
#include <gtest/gtest.h>
#include <iconv.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "ChildProcess.h"
#include "platform/CodePage437.h"
#include "platform/Terminal.h"
#include "platform/UniqueFd.h"

namespace {

using namespace std::chrono_literals;
using Keys = std::vector<int>;

// The output gets four bytes per input byte, the most one UTF-8 character takes. A failure returns
// a marker string, so the comparison fails with a readable message instead of the test crashing.
std::string IconvCp437ToUtf8(std::string_view in) {
  iconv_t cd = iconv_open("UTF-8", "CP437");
  if (cd == reinterpret_cast<iconv_t>(-1)) return "<no CP437 converter>";
  std::string src(in), out(in.size() * 4 + 4, '\0');
  char* ip = src.data();
  char* op = out.data();
  size_t il = src.size(), ol = out.size();
  const size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (rc == static_cast<size_t>(-1)) return "<iconv failed>";
  // ol is the room iconv left unused, so this trims to exactly the bytes written.
  out.resize(out.size() - ol);
  return out;
}

// Only bytes 0x20 to 0xFF minus 0x7F are compared. Control bytes are covered separately, where
// Cp437ToUnicode keeps them as controls.
TEST(CodePage437, EveryByteAgreesWithTheSystemConverter) {
  std::string all;
  for (int b = 0x20; b < 0x100; ++b)
    if (b != 0x7F) all += static_cast<char>(b);
  EXPECT_EQ(plat::Cp437ToUtf8(all), IconvCp437ToUtf8(all));
}

TEST(CodePage437, EveryByteComesBackFromUtf8) {
  std::string all;
  for (int b = 0; b < 0x100; ++b) all += static_cast<char>(b);
  EXPECT_EQ(plat::Utf8ToCp437(plat::Cp437ToUtf8(all)), all);
}

TEST(CodePage437, Utf8InputWithoutACodePageFormBecomesQuestionMarks) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97", "\xC9\xCD\xBB"},  // box corners
      {"caf\xC3\xA9", "caf\x82"},
      {"\xE2\x82\xAC", "?"},              // euro sign: none in 437
      {"\xF0\x9F\x98\x80x", "?x"},        // emoji
      {"\xE2\x94", "??"},                 // cut short
      {"\xC0\xAF", "??"},                 // overlong '/'
      {"\xED\xA0\x80", "???"},            // surrogate
      {"\xC3" "A", "?A"},                 // lead byte without its continuation
      {"\x80plain", "?plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::Utf8ToCp437(c.in), c.out) << testing::PrintToString(c.in);
  EXPECT_EQ(plat::UnicodeToCp437(U'\u2592'), 0xB1);
  EXPECT_FALSE(plat::UnicodeToCp437(U'\u20AC'));
  EXPECT_EQ(plat::Cp437ToUnicode(0x1B), U'\x1B');  // control bytes stay controls
}

// LC_ALL overrides LC_CTYPE, which overrides LANG, and an empty value counts as unset. So LC_ALL=C
// gives false despite two UTF-8 values, while "" "" de_DE.utf8 gives true.
TEST(CodePage437, LocaleDecidesWhetherTheTerminalSpeaksUtf8) {
  struct Case {
    const char *all, *ctype, *lang;
    bool utf8;
  };
  const Case cases[] = {
      {nullptr, nullptr, "en_US.UTF-8", true}, {nullptr, "C.utf8", "en_US.ISO-8859-1", true},
      {"C", "C.UTF-8", "C.UTF-8", false},      {nullptr, nullptr, nullptr, false},
      {"", "", "de_DE.utf8", true},
  };
  for (const auto& c : cases) {
    // Each case sets or unsets all three variables, so no value leaks from the previous case.
    for (auto [var, val] : {std::pair{"LC_ALL", c.all}, {"LC_CTYPE", c.ctype}, {"LANG", c.lang}}) {
      if (val) {
        setenv(var, val, 1);
      } else {
        unsetenv(var);
      }
    }
    EXPECT_EQ(plat::LocaleIsUtf8(), c.utf8) << (c.lang ? c.lang : "-");
  }
}

Keys Decode(std::string_view bytes, bool utf8, bool byteByByte) {
  plat::KeyDecoder d(utf8);
  if (byteByByte) {
    for (char c : bytes) d.Feed(std::string_view(&c, 1));
  } else {
    d.Feed(bytes);
  }
  // Flush releases whatever is still buffered, such as a lone ESC becoming 27 or a trailing UTF-8
  // lead byte becoming '?'.
  d.Flush();
  Keys keys;
  uint8_t k;
  while (d.Next(&k)) keys.push_back(k);
  return keys;
}

// Cursor and editing keys come out as 224 plus a scan code, and function keys as 0 plus a scan
// code. Modifiers are dropped, an unknown sequence is discarded along with its terminator, and DEL
// becomes 8.
TEST(KeyDecoder, TerminalSequencesBecomeTheConsolesTwoByteKeys) {
  struct Case {
    std::string in;
    bool utf8;
    Keys keys;
  };
  const Case cases[] = {
      {"\x1b[C", false, {224, 77}},
      {"\x1b[A\x1b[B\x1b[D", false, {224, 72, 224, 80, 224, 75}},
      {"\x1bOA", false, {224, 72}},
      {"\x1b[H\x1b[F\x1b[1~\x1b[4~", false, {224, 71, 224, 79, 224, 71, 224, 79}},
      {"\x1b[2~\x1b[3~\x1b[5~\x1b[6~", false, {224, 82, 224, 83, 224, 73, 224, 81}},
      {"\x1bOP\x1b[15~\x1b[21~", false, {0, 0x3B, 0, 0x3F, 0, 0x44}},
      {"\x1b[[A\x1b[[E", false, {0, 0x3B, 0, 0x3F}},  // Linux console F1, F5
      {"\x1b[1;5C", false, {224, 77}},                  // Ctrl+Right: the key itself
      {"\x1b[24~\x1b[Z", false, {0, 0x86, 0, 0x0F}},
      {"\x1b[99~x", false, {'x'}},                      // unknown: dropped whole
      {"\x1b", false, {27}},
      {"\x1bx", false, {27, 'x'}},
      {"\x1b\x1b[A", false, {27, 224, 72}},
      {"a\rb\x7f", false, {'a', 13, 'b', 8}},
      {"\xC3\xA9", true, {0x82}},
      {"\xC3\xA9", false, {0xC3, 0xA9}},
      {"\xE2\x82\xAC!", true, {'?', '!'}},
      {"\xC3", true, {'?'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Decode(c.in, c.utf8, false), c.keys) << testing::PrintToString(c.in);
    // Feeding one byte at a time must give the same keys, so partial sequences have to survive
    // across Feed calls.
    EXPECT_EQ(Decode(c.in, c.utf8, true), c.keys) << "byte by byte " << testing::PrintToString(c.in);
  }
}

TEST(KeyDecoder, WaitsForTheRestOfASequence) {
  plat::KeyDecoder d;
  uint8_t k;
  d.Feed("\x1b[");
  EXPECT_TRUE(d.Incomplete());
  EXPECT_FALSE(d.Next(&k));
  d.Feed("3~");
  EXPECT_FALSE(d.Incomplete());
  ASSERT_TRUE(d.Next(&k));
  EXPECT_EQ(k, 224);
  ASSERT_TRUE(d.Next(&k));
  EXPECT_EQ(k, 83);
}

// The trailing ESC has nothing after it; Get is expected to give it up as 27 after a short wait,
// and the 2 s bound only guards against hanging.
TEST(ConsoleKeys, ReadsKeysFromAPipeAndTimesOutALoneEscape) {
  plat::UniqueFd in, out;
  ASSERT_TRUE(plat::MakePipe(in, out, 0));
  plat::ConsoleKeys keys(in.get());
  ASSERT_EQ(write(out.get(), "\x1b[Ca\x1b", 5), 5);
  EXPECT_EQ(keys.Get(), 224);
  EXPECT_EQ(keys.Get(), 77);
  EXPECT_EQ(keys.Get(), 'a');
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(keys.Get(), 27);  // nothing follows within 50 ms
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_EQ(write(out.get(), "z", 1), 1);
  // Closing the write end makes Get return the buffered 'z' and then -1 for end of input.
  out.reset();
  EXPECT_EQ(keys.Get(), 'z');
  EXPECT_EQ(keys.Get(), -1);
}

// A pseudo-terminal pair, both ends owned.
struct PtyPair {
  PtyPair() {
    int m = -1, s = -1;
    // On failure both ends stay empty, which callers detect through the master check.
    if (openpty(&m, &s, nullptr, nullptr, nullptr) == 0) {
      master.reset(m);
      slave.reset(s);
    }
  }
  plat::UniqueFd master, slave;
};

bool Canonical(int fd) {
  termios t;
  // A fresh pseudo-terminal starts with both flags set, and restoring must bring both back.
  return tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

TEST(RawMode, EntersAndRestoresAPseudoTerminal) {
  const PtyPair pty;
  ASSERT_TRUE(pty.master);
  const int master = pty.master.get(), slave = pty.slave.get();
  ASSERT_TRUE(Canonical(slave));
  {
    plat::RawMode raw;
    ASSERT_TRUE(raw.Enter(slave));
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO));
    EXPECT_FALSE(t.c_iflag & ICRNL);  // Enter stays 13
    EXPECT_TRUE(t.c_lflag & ISIG);
    plat::RawMode second;
    // A second RawMode is refused while one is active, even for another descriptor.
    EXPECT_FALSE(second.Enter(master));  // one terminal at a time
    // Keys typed on the terminal arrive one by one, CR kept.
    ASSERT_EQ(write(master, "\r\x1b[B", 4), 4);
    plat::ConsoleKeys keys(slave);
    EXPECT_EQ(keys.Get(), 13);
    EXPECT_EQ(keys.Get(), 224);
    EXPECT_EQ(keys.Get(), 80);
  }
  EXPECT_TRUE(Canonical(slave));
  plat::UniqueFd in, out;
  ASSERT_TRUE(plat::MakePipe(in, out, 0));
  plat::RawMode onPipe;
  // Enter fails on a descriptor that is not a terminal.
  EXPECT_FALSE(onPipe.Enter(in.get()));
}

TEST(RawMode, AProgramEndedBySignalLeavesTheTerminalUsable) {
  const PtyPair pty;
  ASSERT_TRUE(pty.master);
  const int slave = pty.slave.get();
  plattest::Child child([slave](int ready) {
    plat::RawMode raw;
    if (!raw.Enter(slave)) return 1;
    plattest::Child::Signal(ready);
    pause();  // until SIGTERM
    // Reached only if pause returned, which tells a signal death apart from a normal exit.
    return 2;
  });
  ASSERT_TRUE(child.WaitReady());
  EXPECT_FALSE(Canonical(slave));
  child.Kill(SIGTERM);
  // Join is expected to report a signal death as 100 plus the signal number.
  EXPECT_EQ(child.Join(), 100 + SIGTERM);
  EXPECT_TRUE(Canonical(slave));
}

}  // namespace
