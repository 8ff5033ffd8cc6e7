// Keeping clients inside the served folder and away from files that are not
// regular: the path resolver on its own (following links that stay inside,
// and following none), and the library's own refusals through the server, where a
// host that checks nothing hands it a link or a FIFO.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "FtpFixture.h"
#include "comm/ftp/SafePath.h"

namespace ftptest {
namespace {

namespace fs = std::filesystem;
using welkaftp::WalkMode;

// The served folder "root" and a folder beside it that must stay untouched.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path()).string() + "/root";
    out_ = fs::canonical(dir_.path()).string() + "/outside";
    fs::create_directories(root_ + "/pub/sub");
    fs::create_directories(out_);
    plattest::WriteFile(root_ + "/pub/a.txt", "a");
    plattest::WriteFile(out_ + "/secret", "s");
    fs::create_symlink(out_ + "/nothing-yet", root_ + "/pub/dangle");      // dangling, pointing out
    fs::create_symlink("missing-inside", root_ + "/pub/dangle-in");         // dangling, inside
    fs::create_directory_symlink(out_, root_ + "/pub/outdir");              // a folder outside
    fs::create_symlink("../../outside/secret", root_ + "/pub/climb");       // relative, out
    fs::create_symlink("a.txt", root_ + "/pub/alias");                      // inside, to a file
    fs::create_directory_symlink("sub", root_ + "/pub/subalias");           // inside, to a folder
    fs::create_directory_symlink(root_ + "/pub/sub", root_ + "/abssub");    // absolute, inside, to a folder
    fs::create_symlink(root_ + "/pub/a.txt", root_ + "/pub/absalias");      // absolute, inside, to a file
    fs::create_symlink("../pub/a.txt", root_ + "/pub/upback");              // climbs to the root and back in
    fs::create_symlink("loop", root_ + "/pub/loop");                        // leads to itself
    fs::create_directory_symlink(root_, root_ + "/pub/top");                // absolute, the root itself
  }
  plattest::TempDir dir_;
  std::string root_, out_;
};

TEST_F(ResolveTest, NothingLeadsOutInEitherWalk) {
  struct Case {
    const char* cwd;
    const char* arg;
    int followRc;           // links that stay inside followed
    const char* followOut;  // below root; "" for the root itself
    int noLinksRc;          // no link followed
  };
  const Case cases[] = {
      {"/", "pub/a.txt", 0, "/pub/a.txt", 0},
      {"/pub", "a.txt", 0, "/pub/a.txt", 0},
      {"/pub", "../../../pub/a.txt", 0, "/pub/a.txt", 0},  // ".." stops at the root
      {"/pub", "/", 0, "", 0},
      {"/", "pub/new.bin", 0, "/pub/new.bin", 0},           // not there yet: named as given
      {"/", "nodir/f.bin", 0, "/nodir/f.bin", 0},           // a missing folder: the open fails later
      {"/", "pub/dangle", EXDEV, nullptr, ELOOP},           // a create would follow it out
      {"/", "pub/dangle-in", ELOOP, nullptr, ELOOP},
      {"/", "pub/outdir/secret", EXDEV, nullptr, ELOOP},
      {"/pub/outdir", "secret", EXDEV, nullptr, ELOOP},     // a virtual folder through the link
      {"/", "pub/outdir", EXDEV, nullptr, ELOOP},
      {"/", "pub/climb", EXDEV, nullptr, ELOOP},
      {"/", "pub/alias", 0, "/pub/a.txt", ELOOP},            // inside: followed
      {"/", "pub/subalias/x", 0, "/pub/sub/x", ELOOP},
      {"/", "abssub/x", 0, "/pub/sub/x", ELOOP},             // absolute, in the middle, inside
      {"/abssub", "../pub/a.txt", 0, "/pub/a.txt", 0},       // ".." of the client is virtual
      {"/", "pub/absalias", 0, "/pub/a.txt", ELOOP},
      {"/", "pub/upback", 0, "/pub/a.txt", ELOOP},
      {"/", "pub/top/pub/a.txt", 0, "/pub/a.txt", ELOOP},
      {"/", "pub/loop", ELOOP, nullptr, ELOOP},
      {"/", "pub/a.txt/x", ENOTDIR, nullptr, ENOTDIR},
  };
  for (const Case& k : cases) {
    std::string got;
    EXPECT_EQ(welkaftp::ResolveBeneath(root_.c_str(), k.cwd, k.arg, got, WalkMode::kFollowInside), k.followRc)
        << k.cwd << " " << k.arg << " -> " << got;
    if (k.followRc == 0) {
      EXPECT_EQ(got, root_ + k.followOut) << k.arg;
    }
    got.clear();
    EXPECT_EQ(welkaftp::ResolveBeneath(root_.c_str(), k.cwd, k.arg, got, WalkMode::kNoLinks), k.noLinksRc)
        << "no links: " << k.cwd << " " << k.arg << " -> " << got;
    if (k.noLinksRc == 0 && k.followRc == 0) {
      EXPECT_EQ(got, root_ + k.followOut) << k.arg;
    }
  }
}

TEST_F(ResolveTest, ExportedHelperBoundsItsOutput) {
  char out[4096];
  ASSERT_EQ(FtpResolvePath(root_.c_str(), "/pub", "sub/../a.txt", out, sizeof out), 0);
  EXPECT_EQ(std::string(out), root_ + "/pub/a.txt");
  EXPECT_EQ(FtpResolvePath(root_.c_str(), nullptr, "pub/dangle-in", out, sizeof out), ELOOP);
  char tiny[8];
  EXPECT_EQ(FtpResolvePath(root_.c_str(), "/", "pub/a.txt", tiny, sizeof tiny), ENAMETOOLONG);
  EXPECT_EQ(FtpResolvePath(nullptr, "/", "x", out, sizeof out), EINVAL);
  EXPECT_EQ(FtpResolvePath((root_ + "/none").c_str(), "/", "x", out, sizeof out), ENOENT);
}

class ConfinementTest : public FtpFixture {
 protected:
  // PORT, the command, and the data connection when the reply is 150.
  Reply Begin(FtpTestClient& c, const std::string& command) {
    EXPECT_EQ(c.Port().code, 200);
    const Reply r = c.Command(command);
    if (r.code == 150) {
      EXPECT_TRUE(c.AcceptData());
    }
    return r;
  }
  plattest::TempDir outside_;
};

// A dangling link inside the folder pointing outside: a STOR through it
// must not create the file it points at, whether the host checks or not.
TEST_F(ConfinementTest, StorThroughADanglingLinkCreatesNothingOutside) {
  const std::string target = outside_ / "created";
  fs::create_directory(Path("pub"));
  fs::create_symlink(target, Path("pub/dangle"));
  auto c = LoggedIn();
  // The host resolves with the library's helper: refused before any data.
  EXPECT_EQ(c->Command("STOR pub/dangle").code, 530);
  // A host that checks nothing hands the link itself to the library.
  host_->transferPathOverride = Path("pub/dangle");
  const Reply r = Begin(*c, "STOR pub/other");
  EXPECT_EQ(r.text, "550 Can't create file\r\n");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(Path("pub/dangle")));
  // Nor is a file outside sent through a link at the end of the path.
  plattest::WriteFile(outside_ / "secret", "secret");
  fs::create_symlink(outside_ / "secret", Path("pub/secret"));
  host_->transferPathOverride = Path("pub/secret");
  EXPECT_EQ(Begin(*c, "RETR pub/plain").text, "550 File not available\r\n");
  EXPECT_EQ(c->Command("NOOP").code, 200);
}

// FIFOs and devices are refused at once: no session thread waits in open()
// for a writer or a reader that never comes, and a device's endless bytes
// are never sent.
TEST_F(ConfinementTest, OnlyRegularFilesMove) {
  ASSERT_EQ(mkfifo(Path("pipe").c_str(), 0644), 0);
  struct Case {
    const char* command;
    const char* path;  // handed to the library; empty: the client's own
    const char* reply;
  };
  const Case cases[] = {
      {"RETR pipe", "", "550 File not available\r\n"},
      {"STOR pipe", "", "550 Can't create file\r\n"},
      {"RETR zero", "/dev/zero", "550 File not available\r\n"},
      {"STOR null", "/dev/null", "550 Can't create file\r\n"},
      {"RETR somedir", "/", "550 File not available\r\n"},  // a folder
  };
  auto c = LoggedIn();
  for (const Case& k : cases) {
    host_->transferPathOverride = k.path;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Begin(*c, k.command).text, k.reply) << k.command;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << k.command;
    EXPECT_EQ(c->Command("NOOP").code, 200) << k.command;
  }
  EXPECT_TRUE(fs::is_fifo(Path("pipe")));
}

// A NUL inside an argument would cut the name short on its way to the host
// ("victim.txt\0.bak" is "victim.txt" to a C string): such an argument is
// refused before the host sees it, for every command, and nothing moves.
TEST_F(ConfinementTest, ArgumentWithNulIsRefused) {
  plattest::WriteFile(Path("victim.txt"), "original\n");
  fs::create_directory(Path("sub"));
  const std::string nul(1, '\0');
  auto c = LoggedIn();
  const int callsBefore = host_->passCalls.load() + host_->userCalls.load();
  for (const std::string& line :
       {"STOR victim.txt" + nul + ".bak", "RETR victim.txt" + nul + ".bak", "CWD sub" + nul + "x",
        "LIST sub" + nul, "NLST " + nul, "TYPE I" + nul, "USER " + std::string(kUser) + nul + "x",
        "PASS " + std::string(kPassword) + nul}) {
    EXPECT_EQ(c->Port().code, 200);
    EXPECT_EQ(c->Command(line).text, "501 NUL in parameters\r\n") << line.substr(0, 4);
    EXPECT_FALSE(c->AcceptData(0)) << line.substr(0, 4);
  }
  EXPECT_EQ(host_->passCalls.load() + host_->userCalls.load(), callsBefore);
  EXPECT_EQ(plattest::ReadFile(Path("victim.txt")), "original\n");
  // Still logged in, in the same folder.
  EXPECT_EQ(c->Command("PWD").text.substr(0, 8), "257 \"/\" ");
  EXPECT_FALSE(host_->passwordLeftBehind.load());  // the refused PASS line is wiped too
}

// The 150 reply names the file as the client named it, never the path the
// file has on the server.
TEST_F(ConfinementTest, OpeningReplyNamesTheClientsFile) {
  fs::create_directory(Path("pub"));
  plattest::WriteFile(Path("pub/small.txt"), "small\n");
  auto c = LoggedIn();
  ASSERT_EQ(c->Command("CWD pub").code, 250);
  const Reply r = Begin(*c, "RETR ../pub/small.txt");
  EXPECT_EQ(r.text, "150 Opening ASCII transfer for ../pub/small.txt\r\n");
  EXPECT_EQ(c->ReadData(), "small\r\n");
  EXPECT_EQ(c->ReadReply().code, 226);
  const Reply up = Begin(*c, "STOR up.txt");
  EXPECT_EQ(up.text, "150 Opening ASCII transfer for up.txt\r\n");
  EXPECT_EQ(up.text.find(dir_.path()), std::string::npos);
  c->CloseData();
  EXPECT_EQ(c->ReadReply().code, 226);
}

// A local user who can write into the served folder swaps "pub" for a link
// to a folder outside at the worst moment: after the host's check and
// before the transfer's open. The transfer fails; nothing outside is read
// or made.
class SwapTest : public ConfinementTest {
 protected:
  void SetUp() override {
    ConfinementTest::SetUp();
    fs::create_directory(Path("pub"));
    plattest::WriteFile(Path("pub/file"), "inside");
    plattest::WriteFile(outside_ / "file", "OUTSIDE");
    fs::create_directory_symlink(outside_.path(), Path("swap"));
  }
  // Puts the link where the folder was, or the folder back, in one step.
  void Exchange() {
    ASSERT_EQ(renameat2(AT_FDCWD, Path("pub").c_str(), AT_FDCWD, Path("swap").c_str(), RENAME_EXCHANGE), 0);
  }
  // Files that a STOR made outside.
  size_t MadeOutside() const {
    return static_cast<size_t>(std::distance(fs::directory_iterator(outside_.path()), {})) - 1;
  }
};

TEST_F(SwapTest, AFolderSwappedForALinkAfterTheCheckLeadsNowhere) {
  host_->betweenCheckAndOpen = [this] { Exchange(); };
  auto c = LoggedIn();
  const Reply r = Begin(*c, "RETR pub/file");
  std::string got;
  if (r.code == 150) {
    got = c->ReadData();
    c->ReadReply();
  }
  EXPECT_EQ(r.text, "550 File not available\r\n") << got;
  EXPECT_NE(got, "OUTSIDE");
  Exchange();
  const Reply w = Begin(*c, "STOR pub/new");
  if (w.code == 150) {
    c->SendData("written");
    c->CloseData();
    c->ReadReply();
  }
  EXPECT_EQ(w.text, "550 Can't create file\r\n");
  EXPECT_EQ(MadeOutside(), 0u);
  Exchange();
  // With the folder where it belongs the same commands go through.
  host_->betweenCheckAndOpen = nullptr;
  EXPECT_EQ(Begin(*c, "RETR pub/file").code, 150);
  EXPECT_EQ(c->ReadData(), "inside");
  EXPECT_EQ(c->ReadReply().code, 226);
}

// The same as a race: one thread swaps as fast as it can while clients
// download and upload through the folder, for a bounded time.
TEST_F(SwapTest, SwappingWhileTransfersRunNeverLeadsOutside) {
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      renameat2(AT_FDCWD, Path("pub").c_str(), AT_FDCWD, Path("swap").c_str(), RENAME_EXCHANGE);
    }
  });
  std::atomic<int> retrs{0}, stors{0}, readOutside{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      auto c = LoggedIn();
      for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
        if (c->Port().code != 200) return;
        const bool up = i % 2 == 1;
        const Reply r = c->Command(up ? "STOR pub/up" + std::to_string(t) : "RETR pub/file");
        if (r.code != 150) continue;
        if (!c->AcceptData()) return;
        if (up) {
          c->SendData("written");
          c->CloseData();
        } else if (c->ReadData() == "OUTSIDE") {
          ++readOutside;
        }
        if (c->ReadReply().code == 226) ++(up ? stors : retrs);
      }
    });
  }
  for (auto& t : clients) t.join();
  stop = true;
  swapper.join();
  std::cout << "[ swap race ] " << retrs.load() << " RETRs and " << stors.load() << " STORs done, "
            << readOutside.load() << " read outside, " << MadeOutside() << " files made outside\n";
  EXPECT_EQ(readOutside.load(), 0);
  EXPECT_EQ(MadeOutside(), 0u);
  EXPECT_GT(retrs.load() + stors.load(), 0);
}

}  // namespace
}  // namespace ftptest
