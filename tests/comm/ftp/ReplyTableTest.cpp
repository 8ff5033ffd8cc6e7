// The control connection: every command's reply, bad arguments, commands
// out of order, the login rules and the limits on lines, idle and stalled
// clients.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "FtpFixture.h"
#include "comm/ftp/CommandLine.h"

namespace ftptest {
namespace {

struct Case {
  const char* line;
  int code;
  const char* text;  // expected inside the reply
};

class ReplyTableTest : public FtpFixture {};

template <size_t N>
void ExpectReplies(FtpTestClient& c, const Case (&cases)[N]) {
  for (const Case& k : cases) {
    const Reply r = c.Command(k.line);
    EXPECT_EQ(r.code, k.code) << k.line;
    EXPECT_NE(r.text.find(k.text), std::string::npos) << k.line << " -> " << r.text;
  }
}

TEST_F(ReplyTableTest, GreetingNamesTheServer) {
  FtpTestClient c(Port());
  EXPECT_EQ(c.Greeting().code, 220);
  EXPECT_NE(c.Greeting().text.find("Welcome to the Welka Plax/2 FTP server at "), std::string::npos);
}

TEST_F(ReplyTableTest, BeforeLogin) {
  const Case cases[] = {
      {"NOOP", 200, "200 OK\r\n"},
      {"noop", 200, "OK"},
      {"ABOR", 226, "ABORT OK"},
      {"PWD", 530, "Please use the command USER and PASS"},
      {"LIST", 530, "Please use the command USER and PASS"},
      {"RETR file.bin", 530, "Please use the command USER and PASS"},
      {"PORT 127,0,0,1,4,1", 530, "Please use the command USER and PASS"},
      {"TYPE I", 530, "Please use the command USER and PASS"},
      {"SYST", 530, "Please use the command USER and PASS"},
      {"XYZZY", 530, "Please use the command USER and PASS"},
      {"PASS whatever", 503, "Login with USER first"},
      {"USER", 550, "Invalid syntax for USER command"},
      {"USER ", 550, "Invalid syntax for USER command"},
      {"", 500, "Empty command line"},
  };
  FtpTestClient c(Port());
  ExpectReplies(c, cases);
  EXPECT_EQ(host_->passCalls.load(), 0);
}

TEST_F(ReplyTableTest, AfterLogin) {
  std::filesystem::create_directory(Path("sub"));
  plattest::WriteFile(Path("here.txt"), "x");
  const Case cases[] = {
      {"TYPE A", 200, "TYPE A ok"},
      {"type i", 200, "TYPE I ok"},
      {"TYPE a N", 200, "TYPE A ok"},
      {"TYPE L 8", 504, "Unimplemented TYPE option"},
      {"TYPE E", 504, "Unimplemented TYPE option"},
      {"TYPE Q", 550, "Invalid syntax for TYPE command"},
      {"TYPE", 550, "Invalid syntax for TYPE command"},
      {"MODE S", 200, "MODE S ok"},
      {"mode s", 200, "MODE S ok"},
      {"MODE B", 502, "Unimplemented MODE type"},
      {"MODE c", 502, "Unimplemented MODE type"},
      {"MODE X", 550, "Invalid syntax for MODE command"},
      {"STRU F", 200, "STRU F ok"},
      {"STRU r", 502, "Unimplemented STRU type"},
      {"STRU P", 502, "Unimplemented STRU type"},
      {"STRU X", 550, "Invalid syntax for STRU command"},
      {"PORT 127,0,0,1,4", 501, "Error in PORT paramaters"},
      {"PORT 127,0,0,1,4,", 501, "Error in PORT paramaters"},
      {"PORT 127,0,0,1,256,1", 501, "Error in PORT paramaters"},
      {"PORT a,b,c,d,e,f", 501, "Error in PORT paramaters"},
      {"PORT", 501, "Error in PORT paramaters"},
      {"PORT 127,0,0,1,0,21", 500, "Illegal PORT command"},     // a system port
      {"PORT 127,0,0,1,3,255", 500, "Illegal PORT command"},    // 1023
      {"PORT 10,1,2,3,4,1", 500, "Illegal PORT command"},       // not the client
      {"PORT 127,0,0,2,4,1", 500, "Illegal PORT command"},
      {"PORT 127,0,0,1,4,0", 200, "PORT ok"},                   // 1024
      {"PWD", 257, "\"/\""},
      {"CWD sub", 250, "CWD OK"},
      {"PWD", 257, "\"/sub\""},
      {"CDUP", 200, "CDUP OK"},
      {"PWD", 257, "\"/\""},
      {"CWD ../../..", 250, "CWD OK"},
      {"PWD", 257, "\"/\""},
      {"CWD nowhere", 550, "No such folder"},
      {"RETR nothing.bin", 550, "File not available"},
      {"RETR ../../../etc/passwd", 550, "File not available"},  // stays inside: no such file there
      {"RETR sub", 550, "File not available"},                  // a folder is no file
      {"STOR sub", 530, "No Permission"},
      {"ACCT x", 502, "Command Not Implemented"},
      {"PASV", 502, "Command Not Implemented"},
      {"SYST", 502, "Command Not Implemented"},
      {"DELE here.txt", 502, "Command Not Implemented"},
      {"MKD new", 502, "Command Not Implemented"},
      {"FEAT", 502, "Command Not Implemented"},
      {"EPRT |1|127.0.0.1|5000|", 502, "Command Not Implemented"},
      {"NOOP", 200, "OK"},
      {"ABOR", 226, "ABORT OK"},
      {"QUIT", 221, "Service closing control connection"},
  };
  auto c = LoggedIn();
  ExpectReplies(*c, cases);
  EXPECT_TRUE(c->ClosedByServer());
  EXPECT_TRUE(std::filesystem::exists(Path("here.txt")));
}

TEST_F(ReplyTableTest, MultiLineHostReply) {
  host_->pwdLines = 3;
  auto c = LoggedIn();
  EXPECT_EQ(c->Command("PWD").text, "257-Folder:\r\n257-Folder:\r\n257 \"/\" is the current folder\r\n");
}

TEST_F(ReplyTableTest, TransfersNeedAPortFirst) {
  plattest::WriteFile(Path("here.txt"), "x");
  auto c = LoggedIn();
  EXPECT_EQ(c->Command("RETR here.txt").code, 425);
  EXPECT_EQ(c->Command("STOR new.txt").code, 425);
  EXPECT_EQ(c->Command("LIST").code, 425);
  EXPECT_FALSE(std::filesystem::exists(Path("new.txt")));
}

TEST_F(ReplyTableTest, LinkOutOfTheFolderIsRefused) {
  std::filesystem::create_directory_symlink("/etc", Path("out"));
  auto c = LoggedIn();
  EXPECT_EQ(c->Command("RETR out/hostname").code, 530);
  EXPECT_EQ(c->Command("CWD out").code, 530);
  // The library opens the path the host checked, not another spelling of it.
  ASSERT_EQ(c->Port().code, 200);
  EXPECT_EQ(c->Command("RETR OUT/hostname").code, 550);
}

// The host's answers to USER and PASS: only the documented "logged in"
// answers log a session in.
TEST_F(ReplyTableTest, UserAnswers) {
  struct UserCase {
    int result;
    bool replyFunctions;
    int code;
    const char* text;
    bool loggedIn;
  };
  const UserCase cases[] = {
      {FTP_USER_NEED_PASS, false, 331, "Password Needed for {sysop}", false},
      {FTP_USER_NEED_PASS_REPLY, false, 331, "Password Needed", false},
      {FTP_USER_NEED_PASS_REPLY, true, 331, "Host says so", false},
      {FTP_USER_INVALID, true, 530, "User invalid", false},
      {FTP_USER_INVALID_REPLY, false, 530, "User invalid", false},
      {FTP_USER_INVALID_REPLY, true, 530, "Host says so", false},
      {FTP_USER_LOGGED_IN, false, 230, "User logged in", true},
      {FTP_USER_LOGGED_IN_REPLY, true, 230, "Host says so", true},
      {FTP_USER_LOGGED_IN_REPLY, false, 230, "User logged in", true},
      {6, false, 530, "User invalid", false},
      {99, true, 530, "User invalid", false},
      {-1, false, 530, "User invalid", false},
  };
  for (const UserCase& k : cases) {
    host_->userResult = k.result;
    host_->UseLoginReplyFunctions(k.replyFunctions);
    FtpTestClient c(Port());
    const Reply r = c.Command("USER sysop");
    EXPECT_EQ(r.code, k.code) << k.result;
    EXPECT_NE(r.text.find(k.text), std::string::npos) << k.result << " -> " << r.text;
    EXPECT_EQ(c.Command("PWD").code, k.loggedIn ? 257 : 530) << k.result;
  }
}

TEST_F(ReplyTableTest, PassAnswers) {
  struct PassCase {
    int result;
    int code;
    const char* text;
    bool loggedIn;
  };
  const PassCase cases[] = {
      {FTP_PASS_LOGGED_IN, 230, "User logged in", true},
      {FTP_PASS_LOGGED_IN_REPLY, 230, "Host says so", true},
      {FTP_PASS_INVALID, 530, "User/Password Combo are invalid", false},
      {3, 530, "Host says so", false},
      {-5, 530, "Host says so", false},
  };
  for (const PassCase& k : cases) {
    host_->passResult = k.result;
    FtpTestClient c(Port());
    ASSERT_EQ(c.Command("USER sysop").code, 331);
    const Reply r = c.Command("PASS anything");
    EXPECT_EQ(r.code, k.code) << k.result;
    EXPECT_NE(r.text.find(k.text), std::string::npos) << k.result << " -> " << r.text;
    EXPECT_EQ(c.Command("PWD").code, k.loggedIn ? 257 : 530) << k.result;
  }
}

TEST_F(ReplyTableTest, LoginChecksBothNameAndPassword) {
  FtpTestClient c(Port());
  EXPECT_EQ(c.Command("USER sysop").code, 331);
  EXPECT_EQ(c.Command("PASS wrong").code, 530);
  EXPECT_EQ(c.Command("PWD").code, 530);
  // A failed PASS ends the attempt: the next PASS needs a USER again.
  EXPECT_EQ(c.Command(std::string("PASS ") + kPassword).code, 503);
  EXPECT_EQ(c.Command("USER other").code, 331);
  EXPECT_EQ(c.Command(std::string("PASS ") + kPassword).code, 530);
  EXPECT_EQ(c.Command("PASS").code, 550);
}

TEST_F(ReplyTableTest, FailedLoginsAreLimited) {
  FtpTestClient c(Port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(c.Command("USER sysop").code, 331);
    ASSERT_EQ(c.Command("PASS wrong").code, 530);
  }
  ASSERT_EQ(c.Command("USER sysop").code, 331);
  EXPECT_EQ(c.Command("PASS wrong").code, 530);
  const Reply r = c.ReadReply();
  EXPECT_EQ(r.text, "421 Too many failed logins, closing control connection\r\n");
  EXPECT_TRUE(c.ClosedByServer());
  EXPECT_EQ(host_->passCalls.load(), 3);
}

// Failed logins cost growing time, a wrong password and an unknown user
// alike: with failures on record, a PASS (right or wrong) is answered a
// delay per failure after the address's last answer, and a failure that did
// not wait so already waits for the count with itself in it. USER itself is
// not held. (The count per address is tested in LimitsTest.) The delay is long beside a
// command's round trip, so "not held" is told by a bound of one delay (many
// times what a command takes even under load).
TEST_F(ReplyTableTest, FailedLoginsCostGrowingTime) {
  constexpr long kDelay = 500;
  // Login answers are timed from the one before, as the client sees them:
  // a little after the server let them go.
  constexpr long kRoom = 100;
  welkaftp::ServerOptions o;
  o.loginDelayMs = kDelay;
  o.loginDelayMaxMs = 5 * kDelay;
  o.maxLoginFailures = 5;
  StartServer(o);
  using Clock = std::chrono::steady_clock;
  FtpTestClient c(Port());
  Clock::time_point previous;
  auto since = [&](const std::string& line, int code) {
    EXPECT_EQ(c.Command(line, 60000).code, code) << line;
    const auto gap = Clock::now() - previous;
    previous = Clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(gap).count();
  };
  c.Command("USER sysop");
  previous = Clock::now();
  // A USER of a known name is no login answer: not held, and the next
  // answer's time still counts from the login answer before it.
  const auto knownUser = [&] {
    const auto loginAnswered = previous;
    EXPECT_LT(since("USER sysop", 331), kDelay);
    previous = loginAnswered;
  };
  EXPECT_GE(since("PASS wrong", 530), kDelay);
  knownUser();
  EXPECT_GE(since("PASS wrong", 530), kDelay - kRoom);  // one failure on record
  host_->userResult = FTP_USER_INVALID;
  EXPECT_GE(since("USER nobody", 530), 3 * kDelay - kRoom);  // two, and its own
  host_->userResult = TestHost::kCheck;
  knownUser();
  EXPECT_GE(since(std::string("PASS ") + kPassword, 230), 3 * kDelay - kRoom);
}

TEST_F(ReplyTableTest, PasswordIsNotKeptAfterLogin) {
  auto c = LoggedIn();
  EXPECT_EQ(c->Command("PWD").code, 257);
  EXPECT_FALSE(host_->passwordLeftBehind.load());
}

TEST_F(ReplyTableTest, OpenAnswers) {
  host_->openResult = FTP_OPEN_BUSY(7);
  {
    FtpTestClient c(Port());
    EXPECT_EQ(c.Greeting().code, 120);
    EXPECT_NE(c.Greeting().text.find("Service Unavailable try again in 7 minutes"), std::string::npos);
    EXPECT_TRUE(c.ClosedByServer());
  }
  host_->openResult = 2;
  {
    FtpTestClient c(Port());
    EXPECT_EQ(c.Greeting().code, 421);
    EXPECT_NE(c.Greeting().text.find("Service Not available"), std::string::npos);
    EXPECT_TRUE(c.ClosedByServer());
  }
  StopServer();
  EXPECT_EQ(host_->opens.load(), 2);
  EXPECT_EQ(host_->closes.load(), 2);
}

TEST_F(ReplyTableTest, LongLinesAreCutAndAnswered) {
  FtpTestClient c(Port());
  const Reply r = c.Command("USER " + std::string(5000, 'a'));
  EXPECT_EQ(r.code, 500);
  EXPECT_NE(r.text.find("Command line too long"), std::string::npos);
  // A name that fits the line but not the reply: the reply is cut to 256.
  const Reply u = c.Command("USER " + std::string(900, 'b'));
  EXPECT_EQ(u.code, 331);
  EXPECT_LE(u.text.size(), welkaftp::kReplyLineMax);
  EXPECT_EQ(u.text.substr(u.text.size() - 2), "\r\n");
  EXPECT_EQ(c.Command("NOOP").code, 200);
}

TEST_F(ReplyTableTest, CommandsMayArriveTogetherOrInPieces) {
  FtpTestClient c(Port());
  c.SendRaw("NOOP\r\nnoop\r\nNO");
  EXPECT_EQ(c.ReadReply().code, 200);
  EXPECT_EQ(c.ReadReply().code, 200);
  c.SendRaw("OP\r\n");
  EXPECT_EQ(c.ReadReply().code, 200);
  // Telnet commands inside the line are taken out; a doubled 255 is data.
  c.SendRaw("NO\xff\xf1OP\r\n");
  EXPECT_EQ(c.ReadReply().code, 200);
}

TEST_F(ReplyTableTest, IdleSessionIsClosed) {
  welkaftp::ServerOptions o;
  o.idleLimitSec = 1;
  o.readWindowMs = 200;
  StartServer(o);
  FtpTestClient c(Port());
  const Reply r = c.ReadReply(60000);
  EXPECT_EQ(r.code, 421);
  EXPECT_NE(r.text.find("Idle time exceeded closing control connection"), std::string::npos);
  EXPECT_TRUE(c.ClosedByServer());
}

TEST_F(ReplyTableTest, FloodingWithoutLineEndStillMeetsTheIdleLimit) {
  welkaftp::ServerOptions o;
  o.idleLimitSec = 1;
  o.readWindowMs = 200;
  StartServer(o);
  FtpTestClient c(Port());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < until) {
    c.SendRawNonBlocking(std::string(4096, 'z'));
    closed = c.ClosedByServer(100);
  }
  EXPECT_TRUE(closed);
}

TEST_F(ReplyTableTest, ClientThatReadsNoRepliesIsDropped) {
  welkaftp::ServerOptions o;
  o.replyStallMs = 300;
  StartServer(o);
  FtpTestClient c(Port(), 4096);
  ASSERT_EQ(c.Greeting().code, 220);
  // Ask for long replies without ever reading them until the server gives up.
  std::string burst;
  for (int i = 0; i < 256; ++i) burst += "USER " + std::string(240, 'b') + "\r\n";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (host_->closes.load() == 0 && std::chrono::steady_clock::now() < until) {
    c.SendRawNonBlocking(burst);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(host_->closes.load(), 1);
}

}  // namespace
}  // namespace ftptest
