// Terminal escape sequences to console keys as the editor reads them: keys
// pressed with Shift, Ctrl or Alt keep the console's own codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Terminal.h"

namespace {

// Builds a fresh decoder with the console's own modifier codes, feeds all bytes at once, flushes
// by default so anything still pending is settled, and drains every key into ints.
std::vector<int> Decode(const std::string& bytes, bool flush = true) {
  plat::KeyDecoder d(false, plat::ModifiedKeys::OwnCodes);
  d.Feed(bytes);
  // Flushing settles what is still pending; for example, a trailing lone ESC comes out as 27 only
  // after the flush.
  if (flush) d.Flush();
  std::vector<int> out;
  uint8_t k;
  while (d.Next(&k)) out.push_back(k);
  return out;
}

struct SeqCase {
  const char* what;
  std::string bytes;
  std::vector<int> keys;
};

TEST(KeyDecode, TerminalSequencesBecomeConsoleKeys) {
  // Cursor and editing keys come out as 224 followed by a code, function keys as 0 followed by a
  // code, and plain bytes as themselves. For example, "\033[C" gives 224,77, while the Ctrl form
  // "\033[1;5C" gives its own 224,116 and the Shift form of Up keeps Up's 224,72.
  const SeqCase cases[] = {
      {"xterm up", "\033[A", {224, 72}},
      {"SS3 up", "\033OA", {224, 72}},
      {"home xterm", "\033[H", {224, 71}},
      {"end xterm", "\033[F", {224, 79}},
      {"VT220 insert", "\033[2~", {224, 82}},
      {"VT220 delete", "\033[3~", {224, 83}},
      {"VT220 pgup", "\033[5~", {224, 73}},
      {"linux home", "\033[1~", {224, 71}},
      {"linux end", "\033[4~", {224, 79}},
      {"linux F1", "\033[[A", {0, 59}},
      {"xterm F1", "\033OP", {0, 59}},
      {"F5", "\033[15~", {0, 63}},
      {"F10", "\033[21~", {0, 68}},
      {"F11", "\033[23~", {0, 133}},
      {"F12", "\033[24~", {0, 134}},
      {"ctrl-right", "\033[1;5C", {224, 116}},
      {"ctrl-left", "\033[1;5D", {224, 115}},
      {"ctrl-home", "\033[1;5H", {224, 119}},
      {"ctrl-pgdn", "\033[6;5~", {224, 118}},
      {"ctrl-pgup", "\033[5;5~", {224, 132}},
      {"shift-up is up", "\033[1;2A", {224, 72}},
      {"alt-down", "\033[1;3B", {0, 160}},
      {"ctrl-alt-left is ctrl-left", "\033[1;7D", {224, 115}},
      {"shift-F1", "\033[1;2P", {0, 84}},
      {"ctrl-F5", "\033[15;5~", {0, 98}},
      {"alt-F12", "\033[24;3~", {0, 140}},
      {"keypad insert", "\033Op", {224, 82}},
      {"keypad delete", "\033On", {224, 83}},
      {"keypad home", "\033Ow", {224, 71}},
      {"keypad end", "\033Oq", {224, 79}},
      {"keypad pgup", "\033Oy", {224, 73}},
      {"keypad pgdn", "\033Os", {224, 81}},
      {"keypad enter", "\033OM", {13}},
      {"rxvt-style ctrl-right", "\033O5C", {224, 116}},
      {"shift-tab", "\033[Z", {0, 15}},
      {"backspace DEL", "\x7f", {8}},
      {"plain text", "ab", {'a', 'b'}},
      {"lone escape after wait", "\033", {27}},
      {"escape then letter", "\033x", {27, 'x'}},
      {"unknown CSI dropped whole", "\033[99~x", {'x'}},
      {"unknown CSI letter dropped", "\033[5Mq", {'q'}},
      {"private-mode reply dropped", "\033[?1;2cz", {'z'}},
      {"unknown SS3 dropped", "\033Ojk", {'k'}},
      {"key after sequence", "\033[Ca", {224, 77, 'a'}},
  };
  for (const SeqCase& c : cases) EXPECT_EQ(Decode(c.bytes), c.keys) << c.what;
}

TEST(KeyDecode, SequenceSplitOverReadsWaitsForTheRest) {
  plat::KeyDecoder d(false, plat::ModifiedKeys::OwnCodes);
  // After only "\033[", no key is ready yet and the decoder reports that it is in the middle of a
  // sequence.
  d.Feed("\033[");
  uint8_t k;
  EXPECT_FALSE(d.Next(&k));
  EXPECT_TRUE(d.Incomplete());
  // Parameter bytes alone still do not finish the sequence.
  d.Feed("1;5");
  EXPECT_FALSE(d.Next(&k));
  // The final byte completes the sequence, which yields both bytes of Ctrl-Right and ends the
  // incomplete state.
  d.Feed("C");
  ASSERT_TRUE(d.Next(&k));
  EXPECT_EQ(k, 224);
  ASSERT_TRUE(d.Next(&k));
  EXPECT_EQ(k, 116);
  EXPECT_FALSE(d.Incomplete());
}

TEST(KeyDecode, CutShortSequenceIsNeverTypedAsText) {
  // A CSI sequence cut short after its parameters is dropped on flush, while an SS3 prefix with no
  // final byte is typed as ESC followed by O.
  EXPECT_EQ(Decode("\033[1;"), std::vector<int>{});
  EXPECT_EQ(Decode("\033O"), (std::vector<int>{27, 'O'}));  // ESC, then O typed on its own
}

// Without the modifier codes every form of a key is the key itself, and
// what is not a key is never typed as text either.
TEST(KeyDecode, ModifiedKeysAsPlainKeys) {
  // With the default decoder, each modified form gives the unmodified key, for example Ctrl-Right
  // gives 224,77. A CR inside a CSI sequence abandons it, so the digits before it are lost and the
  // CR and the byte after it are typed.
  const SeqCase cases[] = {
      {"ctrl-right", "\033[1;5C", {224, 77}},
      {"alt-down", "\033[1;3B", {224, 80}},
      {"ctrl-pgup", "\033[5;5~", {224, 73}},
      {"shift-F1", "\033[1;2P", {0, 59}},
      {"alt-F12", "\033[24;3~", {0, 134}},
      {"rxvt-style ctrl-right", "\033O5Cx", {224, 77, 'x'}},
      {"keypad delete", "\033On", {224, 83}},
      {"keypad enter", "\033OM", {13}},
      {"shift-tab with modifier", "\033[1;2Z", {0, 15}},
      {"cut short", "\033[1;", {}},
      {"cut short console F-key", "\033[[", {}},
      {"control byte inside", "\033[12\ra", {13, 'a'}},
  };
  for (const SeqCase& c : cases) {
    // Each case runs both whole and one byte per Feed, so the result must not depend on how reads
    // split the input.
    for (const bool byteByByte : {false, true}) {
      plat::KeyDecoder d;
      if (byteByByte) {
        for (const char b : c.bytes) d.Feed(std::string_view(&b, 1));
      } else {
        d.Feed(c.bytes);
      }
      // Flushing settles sequences that are cut short, as in the "cut short" cases.
      d.Flush();
      std::vector<int> keys;
      uint8_t k;
      while (d.Next(&k)) keys.push_back(k);
      EXPECT_EQ(keys, c.keys) << c.what << (byteByByte ? " (byte by byte)" : "");
    }
  }
}

}  // namespace
