// The keyboard ring with its reader thread on a pipe.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "EditorTestSupport.h"
#include "editor/Keyboard.h"
#include "platform/FdIo.h"
#include "platform/UniqueFd.h"

namespace {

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

// The editor's keys: Ctrl and Alt on the cursor block keep their own codes.
TEST(Keyboard, ModifiedKeysKeepTheirConsoleCodes) {
  PipeKeys pipe;
  kandrel::FdKeySource source(pipe.fd(), false, 20);
  pipe.Send("\033[1;5C\033[1;3A");
  pipe.End();
  for (const int k : {224, 116, 0, 152}) EXPECT_EQ(source.Read(), k);
  EXPECT_EQ(source.Read(), -1);
}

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
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));  // not held by the read
}

TEST(Keyboard, FullRingHoldsTheNextKeyUntilOneIsTaken) {
  PipeKeys pipe;
  kandrel::Keyboard kb(std::make_unique<kandrel::FdKeySource>(pipe.fd(), false));
  ASSERT_TRUE(kb.Start());
  std::string many;
  for (int i = 0; i < 300; ++i) many += static_cast<char>('a' + i % 26);
  pipe.Send(many);
  // The ring holds 255; wait until it is full.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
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
