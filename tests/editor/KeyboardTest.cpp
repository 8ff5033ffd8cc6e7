// Terminal escape sequences to console keys, and the keyboard ring with its
// reader thread on a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "EditorTestSupport.h"
#include "editor/KeyDecode.h"
#include "editor/Keyboard.h"
#include "platform/FdIo.h"
#include "platform/UniqueFd.h"

namespace {

using kandrel::EditorKeyDecoder;

std::vector<int> Decode(const std::string& bytes, bool flush = true) {
  EditorKeyDecoder d;
  d.Feed(bytes);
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
  EditorKeyDecoder d;
  d.Feed("\033[");
  uint8_t k;
  EXPECT_FALSE(d.Next(&k));
  EXPECT_TRUE(d.Incomplete());
  d.Feed("1;5");
  EXPECT_FALSE(d.Next(&k));
  d.Feed("C");
  ASSERT_TRUE(d.Next(&k));
  EXPECT_EQ(k, 224);
  ASSERT_TRUE(d.Next(&k));
  EXPECT_EQ(k, 116);
  EXPECT_FALSE(d.Incomplete());
}

TEST(KeyDecode, CutShortSequenceIsNeverTypedAsText) {
  EXPECT_EQ(Decode("\033[1;"), std::vector<int>{});
  EXPECT_EQ(Decode("\033O"), (std::vector<int>{27, 'O'}));  // ESC, then O typed on its own
}

class PipeKeys {
 public:
  PipeKeys() {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    read_.reset(p[0]);
    write_.reset(p[1]);
  }
  void Send(const std::string& s) { ASSERT_TRUE(plat::WriteAll(write_.get(), s.data(), s.size())); }
  void End() { write_.reset(); }
  int fd() const { return read_.get(); }

 private:
  plat::UniqueFd read_, write_;
};

TEST(Keyboard, KeysArriveInOrderAndEndOfInputEndsThem) {
  PipeKeys pipe;
  kandrel::Keyboard kb(std::make_unique<kandrel::FdKeySource>(pipe.fd(), false, 20));
  ASSERT_TRUE(kb.Start());
  pipe.Send("ab\033[C");
  EXPECT_EQ(kb.GetKey(), 'a');
  EXPECT_EQ(kb.GetKey(), 'b');
  EXPECT_EQ(kb.GetKey(), 224);
  EXPECT_EQ(kb.GetKey(), 77);
  pipe.Send("\033");  // a bare Escape: given after the short wait
  EXPECT_EQ(kb.GetKey(), 27);
  pipe.Send("z");
  pipe.End();
  EXPECT_EQ(kb.GetKey(), 'z');
  // Nothing more can come: the program is told so instead of spinning.
  EXPECT_THROW(kb.GetKey(), kandrel::InputEnded);
  EXPECT_THROW(kb.Pop(), kandrel::InputEnded);
  EXPECT_TRUE(kb.SourceEnded());
}

TEST(Keyboard, StopEndsAThreadBlockedInRead) {
  PipeKeys pipe;
  auto kb = std::make_unique<kandrel::Keyboard>(std::make_unique<kandrel::FdKeySource>(pipe.fd(), false));
  ASSERT_TRUE(kb->Start());
  const auto start = std::chrono::steady_clock::now();
  kb->Stop();  // joins; the source may go right after
  kb.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Keyboard, FullRingHoldsTheNextKeyUntilOneIsTaken) {
  PipeKeys pipe;
  kandrel::Keyboard kb(std::make_unique<kandrel::FdKeySource>(pipe.fd(), false));
  ASSERT_TRUE(kb.Start());
  std::string many;
  for (int i = 0; i < 300; ++i) many += static_cast<char>('a' + i % 26);
  pipe.Send(many);
  // The ring holds 255; wait until it is full.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int peeked = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    peeked = kb.Peek();
    if (peeked >= 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(peeked, 'a');
  for (int i = 0; i < 300; ++i) ASSERT_EQ(kb.GetKey(), 'a' + i % 26) << i;
  EXPECT_FALSE(kb.Available());
  kb.Stop();
}

}  // namespace
