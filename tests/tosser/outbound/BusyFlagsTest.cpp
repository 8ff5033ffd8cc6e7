// The mailer's busy flags: the byte forms, marks kept apart from the marks
// of others, a flag file held by another process and the BBS's mutex.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "PacketFixture.h"
#include "platform/Clock.h"
#include "platform/FileLock.h"
#include "platform/NamedSem.h"
#include "tosser/outbound/BusyFlags.h"
#include "tosser/base/RunState.h"
#include "TestRunStore.h"

using namespace tosser::outbound;
using namespace tosser::run;

namespace {

class BusyFlagsTest : public PacketFixture {
 protected:
  void SetUp() override {
    PacketFixture::SetUp();
    ASSERT_EQ(Configure(), 0);
  }
  FtnAddress Node(uint16_t node) {
    FtnAddress a;
    a.zone = 1, a.net = 2, a.node = node, a.domain = "FidoNet";
    return a;
  }
  std::string FlagName(uint16_t node) { return "1.2." + std::to_string(node) + ".0.fidonet"; }
  std::string Flag(uint16_t node) { return "flags/" + FlagName(node); }
};

// A child process that holds something until told to end: it runs `hold`,
// says it is ready, runs `afterReady` and waits.
class Holder {
 public:
  template <typename Fn, typename After = void (*)()>
  explicit Holder(Fn hold, After afterReady = [] {}) {
    int ready[2], go[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(go), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(go[1]);
      hold();
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) _exit(2);
      afterReady();
      if (read(go[0], &c, 1) < 0) _exit(3);
      _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    goFd_ = go[1];
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
  }
  ~Holder() { End(); }
  void End() {
    if (pid_ <= 0) return;
    close(goFd_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int goFd_ = -1;
};

TEST_F(BusyFlagsTest, WhatCountsAsBusy) {
  struct Case {
    const char* bytes;  // null: no file
    int busy;
  } const cases[] = {
      {nullptr, 0},
      {"01 00 00 00 00 00", 0},                     // fewer than 10 bytes
      {"FF FF FF FF FF 00 00 00 00 00", 0},         // the tosser's own mark
      {"01 00 00 00 00 00 00 00 00 00", 1},         // the mailer's
      {"00 00 01 00 00 00 00 00 00 00", 0},         // word 0 is 0
      {"01 00 FE FF 00 00 00 00 00 00 01 02", 1},   // longer files: the first 10 bytes count
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes ? c.bytes : "no file");
    std::filesystem::remove(PathOf(Flag(5)));
    if (c.bytes) WriteBytes(Flag(5), FromHex(c.bytes));
    EXPECT_EQ(BusyFlagTest(TestRunStore().Context(), FlagName(5)), c.busy);
  }
  EXPECT_EQ(BusyFlagTest(TestRunStore().Context(), ""), 0);
  EXPECT_EQ(BusyFlagTest(TestRunStore().Context(), "../flags/" + FlagName(5)), 0);
}

TEST_F(BusyFlagsTest, MarkingKeepsTheLastFourBytes) {
  WriteBytes(Flag(5), FromHex("01 00 02 00 03 00 04 05 06 07"));
  EXPECT_EQ(BusyFlagSet(TestRunStore().Context(), Node(5)), 0);
  EXPECT_EQ(Hex(Read(Flag(5))), "FF FF FF FF FF 00 04 05 06 07");
  EXPECT_EQ(BusyFlagSet(TestRunStore().Context(), Node(6)), 0);  // a new file
  EXPECT_EQ(Hex(Read(Flag(6))), "FF FF FF FF FF 00 00 00 00 00");
  FtnAddress noZone = Node(7);
  noZone.zone = 0;
  EXPECT_EQ(BusyFlagSet(TestRunStore().Context(), noZone), 0);
  EXPECT_EQ(Files("flags").size(), 2u);
  FtnAddress badDomain = Node(8);
  badDomain.domain = "../x";
  EXPECT_EQ(BusyFlagSet(TestRunStore().Context(), badDomain), 1);
  // Without its flags folder the mark fails; the folder is not made.
  std::filesystem::remove_all(PathOf("flags"));
  EXPECT_EQ(BusyFlagSet(TestRunStore().Context(), Node(5)), 1);
  EXPECT_FALSE(std::filesystem::exists(PathOf("flags")));
}

TEST_F(BusyFlagsTest, ClearingTakesAwayOnlyThisProcesssMarks) {
  WriteBytes(Flag(5), FromHex("01 00 02 00 03 00 04 05 06 07"));
  ASSERT_EQ(BusyFlagSet(TestRunStore().Context(), Node(5)), 0);
  ASSERT_EQ(BusyFlagSet(TestRunStore().Context(), Node(6)), 0);
  // Another tosser's mark, and a mark of ours that the mailer has replaced.
  WriteBytes(Flag(7), FromHex("FF FF FF FF FF 00 04 05 06 07"));
  WriteBytes(Flag(6), FromHex("01 00 02 00 03 00 00 00 00 00"));
  BusyFlagsClear(TestRunStore().Context());
  EXPECT_EQ(Hex(Read(Flag(5))), "00 00 00 00 00 00 04 05 06 07");
  EXPECT_EQ(Hex(Read(Flag(6))), "01 00 02 00 03 00 00 00 00 00");
  EXPECT_EQ(Hex(Read(Flag(7))), "FF FF FF FF FF 00 04 05 06 07");
  // A second clear has nothing left to do.
  WriteBytes(Flag(5), FromHex("FF FF FF FF FF 00 04 05 06 07"));
  BusyFlagsClear(TestRunStore().Context());
  EXPECT_EQ(Hex(Read(Flag(5))), "FF FF FF FF FF 00 04 05 06 07");
}

TEST_F(BusyFlagsTest, AFlagFileHeldByAnotherProcess) {
  WriteBytes(Flag(5), FromHex("00 00 00 00 00 00 00 00 00 00"));
  const std::string path = PathOf(Flag(5));
  {
    Holder mailer([&] {
      const int fd = plat::OpenFile(path, O_RDWR);
      if (fd < 0 || plat::LockRange(fd, 0, 10, plat::LockKind::Exclusive, 0) != plat::kNoError) _exit(4);
    });
    EXPECT_EQ(BusyFlagTest(TestRunStore().Context(), FlagName(5)), 1);
    EXPECT_EQ(BusyFlagSet(TestRunStore().Context(), Node(5)), 1);
    EXPECT_EQ(Hex(Read(Flag(5))), "00 00 00 00 00 00 00 00 00 00");
  }
  EXPECT_EQ(BusyFlagTest(TestRunStore().Context(), FlagName(5)), 0);
  EXPECT_EQ(BusyFlagSet(TestRunStore().Context(), Node(5)), 0);
}

TEST_F(BusyFlagsTest, FlagAccessWaitsForTheBbsMutex) {
  setenv("VIPC", PathOf("IPC").c_str(), 1);
  constexpr const char* kScanner = "\\SEM32\\VantriVorex\\Scanner";
  {
    // The BBS holds its mutex until the test says so through a pipe.
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    static plat::NamedMutex bbsMutex;
    static int releaseFd = -1;
    releaseFd = release[0];
    Holder bbs(
        [] {
          if (bbsMutex.Create(kScanner, true) != plat::kNoError) _exit(5);
        },
        [] {
          char c;
          if (read(releaseFd, &c, 1) < 0) _exit(6);
          bbsMutex.Release();
        });
    close(release[0]);
    plat::NamedMutex& scanner = TestRunStore().busyFlags.scannerMutex;
    ASSERT_EQ(scanner.Open(kScanner), plat::kNoError);
    std::atomic<bool> marked{false};
    std::thread setter([&] {
      EXPECT_EQ(BusyFlagSet(TestRunStore().Context(), Node(5)), 0);
      marked = true;
    });
    // However slow the machine, the mark cannot be made while the BBS
    // holds its mutex: give a mark that does not wait time to show up.
    plat::SleepMs(100);
    EXPECT_FALSE(marked.load());
    EXPECT_FALSE(std::filesystem::exists(PathOf(Flag(5))));
    char c = 'r';
    ASSERT_EQ(write(release[1], &c, 1), 1);
    close(release[1]);
    setter.join();
    EXPECT_TRUE(marked.load());
    EXPECT_EQ(Hex(Read(Flag(5))), "FF FF FF FF FF 00 00 00 00 00");
    scanner.Close();
  }
  unsetenv("VIPC");
}

}  // namespace
