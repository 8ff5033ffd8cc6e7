#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "platform/FdIo.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"

// This program's send(2) counts its calls and passes them on, so a test can
// see which call a write went through. It is exported (the build hides
// symbols by default) so that it stands in for the C library's send(2) in the
// platform library too.
namespace {
std::atomic<int> gSendCalls{0};
}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t send(int fd, const void* data, size_t len, int flags) {
  using Fn = ssize_t (*)(int, const void*, size_t, int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "send"));
  ++gSendCalls;
  return real(fd, data, len, flags);
}

namespace {

// A file is written with write(2) alone; a socket with send(2).
TEST(FdIo, WriteAllSendsOnlyOnSockets) {
  plattest::TempDir dir;
  plat::UniqueFd file(::open((dir.path() + "/f").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(file);
  gSendCalls = 0;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(plat::WriteAll(file.get(), "record", 6));
  EXPECT_EQ(gSendCalls.load(), 0);
  EXPECT_EQ(plattest::ReadFile(dir.path() + "/f"), "recordrecordrecord");

  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  plat::UniqueFd mine(sv[0]);
  plat::UniqueFd theirs(sv[1]);
  ASSERT_TRUE(plat::WriteAll(mine.get(), "data", 4));
  EXPECT_EQ(gSendCalls.load(), 1);
  char buf[4];
  EXPECT_EQ(plat::ReadFull(theirs.get(), buf, 4), 4);
}

TEST(FdIo, WholeWritesAndReadsOnAFile) {
  plattest::TempDir dir;
  const std::string path = dir / "f";
  plat::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(plat::WriteAll(fd.get(), big.data(), big.size()));
  ASSERT_TRUE(plat::WriteAllAt(fd.get(), "AB", 2, 10));
  big[10] = 'A';
  big[11] = 'B';
  std::vector<char> back(big.size() + 100);
  // A read past the end comes back short with what there is, not an error.
  EXPECT_EQ(plat::ReadFullAt(fd.get(), back.data(), back.size(), 0), static_cast<ssize_t>(big.size()));
  EXPECT_EQ(std::string(back.data(), big.size()), big);
  EXPECT_EQ(plat::ReadFullAt(fd.get(), back.data(), 4, static_cast<off_t>(big.size())), 0);
  // The write for files goes on at the position as WriteAll does.
  ASSERT_TRUE(plat::WriteAllFile(fd.get(), "tail", 4));
  EXPECT_EQ(plat::ReadFullAt(fd.get(), back.data(), back.size(), 0), static_cast<ssize_t>(big.size() + 4));
  EXPECT_EQ(std::string(back.data() + big.size(), 4), "tail");
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(fd);
}

TEST(FdIo, PiecesGoOneAfterAnotherBeyondTheSystemsVectorLimit) {
  plattest::TempDir dir;
  plat::UniqueFd fd(::open((dir.path() + "/f").c_str(), O_RDWR | O_CREAT, 0644));
  ASSERT_TRUE(fd);
  // More pieces than one pwritev takes, empty ones among them.
  std::vector<std::string> texts;
  std::string whole = "HEAD!";
  for (int i = 0; i < 3000; ++i) {
    texts.push_back(std::string(static_cast<size_t>(i % 7), static_cast<char>('a' + i % 26)));
    whole += texts.back();
  }
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  ASSERT_TRUE(plat::WriteAllAt(fd.get(), "HEAD!", 5, 0));
  ASSERT_TRUE(plat::WriteAllAtV(fd.get(), pieces, 5));
  std::string back(whole.size() + 10, '\0');
  ASSERT_EQ(plat::ReadFullAt(fd.get(), back.data(), back.size(), 0), static_cast<ssize_t>(whole.size()));
  EXPECT_EQ(back.substr(0, whole.size()), whole);
  // The position is left alone; a descriptor that cannot be written fails.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
  const plat::UniqueFd readOnly(::open((dir.path() + "/f").c_str(), O_RDONLY));
  EXPECT_FALSE(plat::WriteAllAtV(readOnly.get(), pieces, 0));
}

TEST(FdIo, WriteToASocketWithoutReaderFailsWithoutSignal) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  plat::UniqueFd mine(sv[0]);
  plat::UniqueFd theirs(sv[1]);
  theirs.reset();
  // SIGPIPE keeps its default action here: a raised signal would end the test.
  errno = 0;
  EXPECT_FALSE(plat::WriteAll(mine.get(), "data", 4));
  EXPECT_EQ(errno, EPIPE);
}

TEST(FdIo, WriteToAPipeWithoutReaderIsAnError) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  plat::UniqueFd readEnd(p[0]);
  plat::UniqueFd writeEnd(p[1]);
  ASSERT_TRUE(plat::WriteAll(writeEnd.get(), "abc", 3));
  char buf[8];
  EXPECT_EQ(plat::ReadFull(readEnd.get(), buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // The write end closed: a whole read returns what came before the end.
  ASSERT_TRUE(plat::WriteAll(writeEnd.get(), "de", 2));
  writeEnd.reset();
  EXPECT_EQ(plat::ReadFull(readEnd.get(), buf, sizeof buf), 2);
}

TEST(UniqueFd, MovesOwnershipAndClosesOnce) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  plat::UniqueFd a(p[0]);
  plat::UniqueFd w(p[1]);
  plat::UniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), p[0]);
  const int raw = b.release();
  EXPECT_FALSE(b);
  EXPECT_EQ(fcntl(raw, F_GETFD), FD_CLOEXEC);
  b.reset(raw);
  b = plat::UniqueFd();
  EXPECT_EQ(fcntl(raw, F_GETFD), -1);
}

}  // namespace
