// Debian's FTP clients against the test host, in active mode: curl (-P),
// lftp (passive mode off) and tnftp (passive off). Each lists, downloads
// and uploads; the files are compared byte for byte.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "FtpFixture.h"

namespace ftptest {
namespace {

class RealClientTest : public FtpFixture {
 protected:
  void SetUp() override {
    FtpFixture::SetUp();
    std::filesystem::create_directory(Path("served"));
    std::filesystem::create_directory(Path("local"));
    content_ = RandomBytes(2 * 1024 * 1024 + 3, 7);
    plattest::WriteFile(Path("served/down.bin"), content_);
    plattest::WriteFile(Path("local/up.bin"), content_);
    plattest::WriteFile(Path("served/note.txt"), "one\ntwo\n");
  }

  // Runs a shell command line made here (no outside text in it) with a
  // time limit; its output goes to out.log.
  int Run(const std::string& command) {
    const std::string line = "timeout 30 " + command + " >" + Path("out.log") + " 2>&1";
    const int rc = std::system(line.c_str());
    output_ = plattest::ReadFile(Path("out.log"));
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  static bool Installed(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string Url(const std::string& path) const { return "ftp://127.0.0.1:" + std::to_string(Port()) + path; }
  std::string Auth() const { return std::string(kUser) + ":" + kPassword; }

  std::string content_;
  std::string output_;
};

TEST_F(RealClientTest, Curl) {
  ASSERT_TRUE(Installed("curl")) << "curl comes from scripts/deps.d/ftp.txt";
  const std::string base = "curl -sS -P 127.0.0.1 --user " + Auth() + " ";
  ASSERT_EQ(Run(base + Url("/served/")), 0) << output_;
  EXPECT_NE(output_.find("down.bin"), std::string::npos) << output_;
  EXPECT_NE(output_.find("note.txt"), std::string::npos) << output_;
  ASSERT_EQ(Run(base + Url("/served/down.bin") + " -o " + Path("local/down.bin")), 0) << output_;
  EXPECT_TRUE(plattest::ReadFile(Path("local/down.bin")) == content_);
  ASSERT_EQ(Run(base + "-T " + Path("local/up.bin") + " " + Url("/served/up.bin")), 0) << output_;
  EXPECT_TRUE(plattest::ReadFile(Path("served/up.bin")) == content_);
  // Type A both ways: curl turns the wire's CR LF into LF again, so text
  // comes back as it went.
  ASSERT_EQ(Run(base + "'" + Url("/served/note.txt;type=a") + "' -o " + Path("local/note.txt")), 0) << output_;
  EXPECT_EQ(plattest::ReadFile(Path("local/note.txt")), "one\ntwo\n");
  ASSERT_EQ(Run(base + "-T " + Path("local/note.txt") + " '" + Url("/served/note2.txt;type=a") + "'"), 0) << output_;
  EXPECT_EQ(plattest::ReadFile(Path("served/note2.txt")), "one\ntwo\n");
  // A missing file is an error for curl too.
  EXPECT_NE(Run(base + Url("/served/missing.bin") + " -o " + Path("local/missing.bin")), 0);
}

// A file with a one-letter name, and a file reached through an absolute
// link in the middle of the path that points inside the served folder:
// curl fetches both.
TEST_F(RealClientTest, CurlFetchesOneLetterNamesAndThroughAnAbsoluteLinkInside) {
  ASSERT_TRUE(Installed("curl")) << "curl comes from scripts/deps.d/ftp.txt";
  plattest::WriteFile(Path("served/a"), "one letter\n");
  std::filesystem::create_directory(Path("served/deep"));
  plattest::WriteFile(Path("served/deep/f.bin"), content_);
  std::filesystem::create_directory_symlink(Path("served/deep"), Path("served/shortcut"));
  const std::string base = "curl -sS --max-time 20 -P 127.0.0.1 --user " + Auth() + " ";
  ASSERT_EQ(Run(base + Url("/served/a") + " -o " + Path("local/a")), 0) << output_;
  EXPECT_EQ(plattest::ReadFile(Path("local/a")), "one letter\n");
  ASSERT_EQ(Run(base + Url("/served/shortcut/f.bin") + " -o " + Path("local/f.bin")), 0) << output_;
  EXPECT_TRUE(plattest::ReadFile(Path("local/f.bin")) == content_);
  ASSERT_EQ(Run(base + "-T " + Path("local/a") + " " + Url("/served/shortcut/b")), 0) << output_;
  EXPECT_EQ(plattest::ReadFile(Path("served/deep/b")), "one letter\n");
}

// curl's upload through a dangling link in the served folder that points
// outside it, and its download of a FIFO: both refused, nothing made or
// waited on.
TEST_F(RealClientTest, CurlCannotLeaveTheFolderOrHangOnAFifo) {
  ASSERT_TRUE(Installed("curl")) << "curl comes from scripts/deps.d/ftp.txt";
  plattest::TempDir outside;
  const std::string target = outside / "made-outside";
  std::filesystem::create_symlink(target, Path("served/dangle"));
  ASSERT_EQ(mkfifo(Path("served/pipe").c_str(), 0644), 0);
  const std::string base = "curl -sS --max-time 10 -P 127.0.0.1 --user " + Auth() + " ";
  EXPECT_NE(Run(base + "-T " + Path("local/up.bin") + " " + Url("/served/dangle")), 0) << output_;
  EXPECT_FALSE(std::filesystem::exists(target));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(base + Url("/served/pipe") + " -o " + Path("local/pipe.out")), 78) << output_;  // 550 to RETR
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST_F(RealClientTest, TwentyCurlsAtOnce) {
  ASSERT_TRUE(Installed("curl")) << "curl comes from scripts/deps.d/ftp.txt";
  std::string script;
  for (int i = 0; i < 20; ++i) {
    script += "curl -sS -P 127.0.0.1 --user " + Auth() + " " + Url("/served/down.bin") + " -o " +
              Path("local/d" + std::to_string(i)) + " & ";
  }
  ASSERT_EQ(Run("sh -c '" + script + "wait'"), 0) << output_;
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(plattest::ReadFile(Path("local/d" + std::to_string(i))) == content_) << i;
  }
}

// Python's ftplib sends ABOR as urgent data without a Telnet Data Mark:
// the transfer is aborted (426, then 226) and the session goes on.
TEST_F(RealClientTest, PythonFtplibAborts) {
  ASSERT_TRUE(Installed("python3")) << "python3 comes from scripts/deps.d/ftp.txt";
  std::filesystem::resize_file(Path("served/down.bin"), 256 << 20);  // more than the sockets hold
  ASSERT_EQ(Run("python3 " FTPLIB_ABORT_SCRIPT " " + std::to_string(Port()) + " " + kUser + " " + kPassword +
                " served/down.bin " + Path("local/up.bin")),
            0)
      << output_;
  EXPECT_NE(output_.find("idle abort: 226 ABORT OK"), std::string::npos) << output_;
  EXPECT_NE(output_.find("retr abort: 426 Xfer Aborted\nretr after: 226 ABORT OK"), std::string::npos) << output_;
  EXPECT_NE(output_.find("stor abort: 426 Xfer Aborted\nstor after: 226 ABORT OK"), std::string::npos) << output_;
  EXPECT_NE(output_.find("noop: 200 OK"), std::string::npos) << output_;
  EXPECT_NE(output_.find("done"), std::string::npos) << output_;
  EXPECT_FALSE(std::filesystem::exists(Path("served/aborted.bin")));  // an aborted upload leaves nothing
}

// Seconds ftplib_login.py tells its login took ("after S s"); -1 when absent.
double LoginSeconds(const std::string& output) {
  const size_t at = output.find(" after ");
  return at == std::string::npos ? -1.0 : std::strtod(output.c_str() + at + 7, nullptr);
}

// Connections that send a wrong password and hang up at once give up their
// place in their address's line: however many of them, a right password
// from the address is answered within one delay (one failure on record) of
// the previous answer, not after a turn for each.
TEST_F(RealClientTest, PythonFtplibLoginIsNotHeldByCallersThatHungUp) {
  ASSERT_TRUE(Installed("python3")) << "python3 comes from scripts/deps.d/ftp.txt";
  constexpr int kHangUps = 40;
  welkaftp::ServerOptions o;
  o.loginDelayMs = 250;
  o.loginDelayMaxMs = 250;
  StartServer(o);
  {
    FtpTestClient c(Port());
    ASSERT_EQ(c.Command(std::string("USER ") + kUser).code, 331);
    ASSERT_EQ(c.Command("PASS wrong", 60000).code, 530);
  }
  ASSERT_EQ(Run("python3 " FTPLIB_LOGIN_SCRIPT " " + std::to_string(Port()) + " " + kUser + " " + kPassword + " " +
                std::to_string(kHangUps)),
            0)
      << output_;
  EXPECT_NE(output_.find("login: 230 User logged in after"), std::string::npos) << output_;
  // Booked turns would make it kHangUps x 250 ms = 10 s.
  const double seconds = LoginSeconds(output_);
  EXPECT_GE(seconds, 0.0) << output_;
  EXPECT_LT(seconds, 3.0) << output_;
}

// A login waiting for its address's turn ends with the time to log in: 421
// and the connection closed, not an answer when the turn comes.
TEST_F(RealClientTest, PythonFtplibLoginWaitingForItsTurnEndsAtTheLoginLimit) {
  ASSERT_TRUE(Installed("python3")) << "python3 comes from scripts/deps.d/ftp.txt";
  welkaftp::ServerOptions o;
  o.loginLimitMs = 1500;
  o.loginDelayMs = 20000;  // the first failure's answer waits 20 s
  o.loginDelayMaxMs = 20000;
  StartServer(o);
  ASSERT_EQ(Run("python3 " FTPLIB_LOGIN_SCRIPT " " + std::to_string(Port()) + " " + kUser + " wrong"), 0) << output_;
  EXPECT_NE(output_.find("login: 421 Login time exceeded, closing control connection after"), std::string::npos)
      << output_;
  EXPECT_NE(output_.find("\nclosed\n"), std::string::npos) << output_;
  EXPECT_LT(LoginSeconds(output_), 10.0) << output_;
  // A right password waiting for its turn (a failure on record now) too.
  FtpTestClient c(Port());
  ASSERT_EQ(c.Command(std::string("USER ") + kUser).code, 331);
  EXPECT_EQ(c.Command(std::string("PASS ") + kPassword, 60000).text,
            "421 Login time exceeded, closing control connection\r\n");
  EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(RealClientTest, Lftp) {
  ASSERT_TRUE(Installed("lftp")) << "lftp comes from scripts/deps.d/ftp.txt";
  const std::string script =
      "set ftp:passive-mode off; set net:max-retries 1; set net:timeout 10; set cmd:fail-exit yes; "
      "set ftp:ssl-allow no; cd served; ls; get down.bin -o " + Path("local/down.bin") + "; put " +
      Path("local/up.bin") + " -o up.bin; bye";
  ASSERT_EQ(Run("lftp -u " + Auth() + " -p " + std::to_string(Port()) + " -e '" + script + "' 127.0.0.1"), 0)
      << output_;
  EXPECT_NE(output_.find("down.bin"), std::string::npos) << output_;
  EXPECT_TRUE(plattest::ReadFile(Path("local/down.bin")) == content_);
  EXPECT_TRUE(plattest::ReadFile(Path("served/up.bin")) == content_);
}

TEST_F(RealClientTest, Tnftp) {
  ASSERT_TRUE(Installed("tnftp")) << "tnftp comes from scripts/deps.d/ftp.txt";
  const std::string script = "user " + std::string(kUser) + " " + kPassword +
                             "\npassive off\nbinary\ncd served\nls\nget down.bin " + Path("local/down.bin") +
                             "\nput " + Path("local/up.bin") + " up.bin\nbye\n";
  plattest::WriteFile(Path("tnftp.in"), script);
  Run("tnftp -n -v 127.0.0.1 " + std::to_string(Port()) + " <" + Path("tnftp.in"));
  EXPECT_NE(output_.find("down.bin"), std::string::npos) << output_;
  EXPECT_TRUE(plattest::ReadFile(Path("local/down.bin")) == content_) << output_;
  EXPECT_TRUE(plattest::ReadFile(Path("served/up.bin")) == content_) << output_;
}

}  // namespace
}  // namespace ftptest
