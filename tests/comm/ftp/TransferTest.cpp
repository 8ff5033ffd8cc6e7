// Data transfers through the raw client: lists, files both ways in both
// types, failures told as failures, ABOR, dropped connections and many
// clients at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <chrono>
#include <filesystem>
#include <latch>
#include <thread>
#include <vector>

#include "FtpFixture.h"
#include "support/SmallDisk.h"

namespace ftptest {
namespace {

class TransferTest : public FtpFixture {
 protected:
  // PORT, the command, the data connection: the 150 reply.
  Reply Begin(FtpTestClient& c, const std::string& command) {
    EXPECT_EQ(c.Port().code, 200);
    const Reply r = c.Command(command);
    if (r.code == 150) {
      EXPECT_TRUE(c.AcceptData());
    }
    return r;
  }
  std::string Retr(FtpTestClient& c, const std::string& name) {
    const Reply r = Begin(c, "RETR " + name);
    EXPECT_EQ(r.code, 150) << r.text;
    std::string data = c.ReadData();
    const Reply done = c.ReadReply();
    EXPECT_EQ(done.code, 226) << done.text;
    return data;
  }
  // A RETR of big.bin (16 MB) whose data connection the client takes but
  // does not read, so the transfer stalls.
  void BeginStalledRetr(FtpTestClient& c, const std::string& type = "I") {
    if (!std::filesystem::exists(Path("big.bin"))) plattest::WriteFile(Path("big.bin"), RandomBytes(16 << 20));
    ASSERT_EQ(c.Command("TYPE " + type).code, 200);
    ASSERT_EQ(c.Port().code, 200);
    c.ShrinkDataReceiveBuffer();
    ASSERT_EQ(c.Command("RETR big.bin").code, 150);
    ASSERT_TRUE(c.AcceptData());
  }
  void Stor(FtpTestClient& c, const std::string& name, const std::string& bytes) {
    const Reply r = Begin(c, "STOR " + name);
    ASSERT_EQ(r.code, 150) << r.text;
    c.SendData(bytes);
    c.CloseData();
    const Reply done = c.ReadReply();
    EXPECT_EQ(done.code, 226) << done.text;
  }
};

TEST_F(TransferTest, ListAndNlst) {
  plattest::WriteFile(Path("b.txt"), "12345");
  plattest::WriteFile(Path("a.bin"), "");
  std::filesystem::create_directory(Path("dir"));
  auto c = LoggedIn();
  const Reply r = Begin(*c, "LIST");
  EXPECT_NE(r.text.find("150 Opening ASCII transfer for dir"), std::string::npos);
  const std::string list = c->ReadData();
  EXPECT_EQ(c->ReadReply().text, "226 Transfer Done\r\n");
  EXPECT_NE(list.find(" a.bin\r\n"), std::string::npos) << list;
  EXPECT_NE(list.find("            5 "), std::string::npos) << list;
  EXPECT_NE(list.find("drwxr-xr-x"), std::string::npos) << list;

  Begin(*c, "NLST");
  EXPECT_EQ(c->ReadData(), "a.bin\r\nb.txt\r\ndir\r\n");
  EXPECT_EQ(c->ReadReply().code, 226);

  // An empty folder still opens and closes a data connection.
  ASSERT_EQ(c->Command("CWD dir").code, 250);
  Begin(*c, "NLST");
  EXPECT_EQ(c->ReadData(), "");
  EXPECT_EQ(c->ReadReply().code, 226);
}

TEST_F(TransferTest, RetrOfTheFolderListsItAndAOneLetterNameIsAFile) {
  plattest::WriteFile(Path("a"), "the file a\n");
  auto c = LoggedIn();
  for (const char* folder : {"RETR /", "RETR .", "RETR"}) {
    ASSERT_EQ(c->Port().code, 200);
    // PWD answers first, then the list of the folder goes out.
    const Reply pwd = c->Command(folder);
    EXPECT_EQ(pwd.code, 257) << folder;
    const Reply opening = c->ReadReply();
    EXPECT_EQ(opening.code, 150) << folder;
    ASSERT_TRUE(c->AcceptData());
    EXPECT_EQ(c->ReadData(), "a\r\n") << folder;
    EXPECT_EQ(c->ReadReply().code, 226) << folder;
  }
  EXPECT_EQ(Retr(*c, "a"), "the file a\r\n");
  const Reply missing = Begin(*c, "RETR b");
  EXPECT_EQ(missing.text, "550 File not available\r\n");
}

TEST_F(TransferTest, BinaryBothWaysByteForByte) {
  const std::string content = RandomBytes(3 * 1024 * 1024 + 17);
  plattest::WriteFile(Path("big.bin"), content);
  auto c = LoggedIn();
  ASSERT_EQ(c->Command("TYPE I").code, 200);
  const Reply r = Begin(*c, "RETR big.bin");
  EXPECT_EQ(r.text, "150 Opening BINARY transfer for big.bin\r\n");
  EXPECT_TRUE(c->ReadData() == content);
  EXPECT_EQ(c->ReadReply().text, "226 Xfer Done!\r\n");

  Stor(*c, "up.bin", content);
  EXPECT_TRUE(plattest::ReadFile(Path("up.bin")) == content);
  Stor(*c, "empty.bin", "");
  EXPECT_TRUE(std::filesystem::exists(Path("empty.bin")));
  EXPECT_EQ(std::filesystem::file_size(Path("empty.bin")), 0u);
  // STOR replaces a file that was longer.
  Stor(*c, "up.bin", "short");
  EXPECT_EQ(plattest::ReadFile(Path("up.bin")), "short");
}

TEST_F(TransferTest, AsciiLineEndsBothWays) {
  struct Case {
    std::string file, wire;
  };
  const Case sending[] = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},  // a CR LF already there is not doubled
      {"no end", "no end"},
      {"\n\n", "\r\n\r\n"},
      {"cr\ralone\n", "cr\ralone\r\n"},
  };
  auto c = LoggedIn();
  ASSERT_EQ(c->Command("TYPE A").code, 200);
  for (const Case& k : sending) {
    plattest::WriteFile(Path("t.txt"), k.file);
    EXPECT_EQ(Retr(*c, "t.txt"), k.wire) << k.file;
  }
  const Case receiving[] = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"x\ry\n", "x\ry\r\n"},  // a lone CR stays
      {"end\r", "end\r"},      // so does one at the very end
      {"bare\nlf\n", "bare\nlf\n"},
  };
  for (const Case& k : receiving) {
    Stor(*c, "u.txt", k.wire);
    EXPECT_EQ(plattest::ReadFile(Path("u.txt")), k.file) << k.wire;
  }
  // Long text crosses the buffers with a CR LF split between them.
  std::string text;
  for (int i = 0; i < 40000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string wire;
  for (char ch : text) wire += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  plattest::WriteFile(Path("long.txt"), text);
  EXPECT_TRUE(Retr(*c, "long.txt") == wire);
  Stor(*c, "long2.txt", wire);
  EXPECT_TRUE(plattest::ReadFile(Path("long2.txt")) == text);
}

TEST_F(TransferTest, FailuresAreNotReportedAsDone) {
  auto c = LoggedIn();
  // Nobody listens at the PORT address: 425 and no 150. The port is held
  // by a socket that does not listen, so the connection is refused.
  plattest::WriteFile(Path("f.bin"), "data");
  plat::UniqueFd held(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(held.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const unsigned p = ntohs(a.sin_port);
  ASSERT_EQ(c->Command("PORT 127,0,0,1," + std::to_string(p / 256) + "," + std::to_string(p % 256)).code, 200);
  const Reply r = c->Command("RETR f.bin");
  EXPECT_EQ(r.text, "425 Can't Build Data Link\r\n");
  // A missing file: 550 before any data connection.
  const Reply missing = Begin(*c, "RETR missing.bin");
  EXPECT_EQ(missing.text, "550 File not available\r\n");
  // A file that cannot be made: 550.
  const Reply bad = Begin(*c, "STOR nosuchdir/f.bin");
  EXPECT_EQ(bad.text, "550 Can't create file\r\n");
  EXPECT_EQ(c->Command("NOOP").code, 200);
}

TEST_F(TransferTest, LocalFileErrorsAre451) {
  // A full disk, played by a file size limit: writes past it fail (EFBIG)
  // with the signal that would end the process ignored.
  using smalldisk::FileSizeLimit;
  struct Case {
    const char* type;
    const char* command;
    const char* path;  // in place of the client's file; empty: the client's
  };
  const Case cases[] = {
      {"I", "STOR f.bin", ""},  // the disk is full
      {"A", "STOR f.txt", ""},
      {"I", "RETR f.bin", "/proc/self/mem"},  // reading fails
      {"A", "RETR f.txt", "/proc/self/mem"},
  };
  for (const Case& k : cases) {
    host_->transferPathOverride = k.path;
    auto c = LoggedIn();
    ASSERT_EQ(c->Command(std::string("TYPE ") + k.type).code, 200);
    FileSizeLimit limit(100000);
    ASSERT_EQ(Begin(*c, k.command).code, 150) << k.command;
    c->SendData(std::string(200000, 'x'));
    c->CloseData();
    EXPECT_EQ(c->ReadReply().text, "451 Local error in processing\r\n") << k.type << " " << k.command;
  }
}

// ABOR in each form clients send it: a plain line; the Telnet way (IP,
// then a Synch whose Data Mark is the urgent byte, then the line); the BSD
// client's (IAC IP IAC urgent, DM and the line after); and the whole line
// urgent with no Data Mark (Python's ftplib).
TEST_F(TransferTest, AborDuringSlowRetr) {
  struct Form {
    const char* name;
    std::string plain, urgent, after;
  };
  const Form forms[] = {
      {"plain", "", "", "ABOR\r\n"},
      {"Telnet Synch", "\xff\xf4", "\xff\xf2", "ABOR\r\n"},
      {"BSD Synch", "", "\xff\xf4\xff", "\xf2" "ABOR\r\n"},
      {"urgent line", "", "ABOR\r\n", ""},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    auto c = LoggedIn();
    BeginStalledRetr(*c);
    // The client reads nothing, so the transfer stalls; the watch answers.
    EXPECT_EQ(c->Command("NOOP").text, "200 OK\r\n");
    EXPECT_EQ(c->Command("PWD").text, "502 Unknown Command\r\n");
    c->SendRaw(f.plain);
    c->SendUrgent(f.urgent);
    c->SendRaw(f.after);
    EXPECT_EQ(c->ReadReply().text, "426 Xfer Aborted\r\n");
    EXPECT_EQ(c->ReadReply().text, "226 ABORT OK\r\n");
    EXPECT_EQ(c->Command("NOOP").code, 200);
    EXPECT_LT(c->ReadData(3000).size(), size_t{16 * 1024 * 1024});
  }
}

TEST_F(TransferTest, StalledDataConnectionFails) {
  welkaftp::ServerOptions o;
  o.dataStallMs = 300;
  StartServer(o);
  auto c = LoggedIn();
  BeginStalledRetr(*c);
  // Neither reading nor aborting: the server gives up on its own.
  const Reply r = c->ReadReply(30000);
  EXPECT_EQ(r.text, "426 Connection closed; transfer aborted\r\n");
  EXPECT_EQ(c->Command("NOOP").code, 200);
}

TEST_F(TransferTest, DroppedDataConnectionDuringRetr) {
  auto c = LoggedIn();
  for (const char* type : {"I", "A"}) {  // type A sends through a buffer of its own
    BeginStalledRetr(*c, type);
    char buf[1000];
    ASSERT_GT(recv(c->DataFd(), buf, sizeof buf, 0), 0);
    c->CloseData();
    const Reply r = c->ReadReply(30000);
    EXPECT_EQ(r.code, 426) << r.text;
    EXPECT_EQ(c->Command("NOOP").code, 200);
  }
  // The server lives on.
  FtpTestClient again(Port());
  EXPECT_EQ(again.Greeting().code, 220);
}

TEST_F(TransferTest, ResetDataConnectionDuringStor) {
  // An upload that fails leaves the file it would have replaced as it was,
  // and nothing of its own beside it.
  plattest::WriteFile(Path("part.bin"), "the old file");
  auto c = LoggedIn();
  ASSERT_EQ(c->Command("TYPE I").code, 200);
  ASSERT_EQ(Begin(*c, "STOR part.bin").code, 150);
  c->SendData(RandomBytes(100000));
  const linger reset{1, 0};
  setsockopt(c->DataFd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  c->CloseData();
  const Reply r = c->ReadReply(30000);
  EXPECT_EQ(r.code, 426) << r.text;
  EXPECT_EQ(c->Command("NOOP").code, 200);
  EXPECT_EQ(plattest::ReadFile(Path("part.bin")), "the old file");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

// Two uploads to one name, and a download of it while they run: nobody
// sees a half-written or mixed file; the upload that ends last stands,
// whole.
TEST_F(TransferTest, UploadsToOneNameNeverShowAHalfOrMixedFile) {
  const std::string old = RandomBytes(300 * 1024, 3);
  const std::string first = RandomBytes(1 << 20, 4), second = RandomBytes(1 << 20, 5);
  plattest::WriteFile(Path("same.bin"), old);
  auto a = LoggedIn();
  auto b = LoggedIn();
  auto reader = LoggedIn();
  for (auto* c : {a.get(), b.get(), reader.get()}) ASSERT_EQ(c->Command("TYPE I").code, 200);
  ASSERT_EQ(Begin(*a, "STOR same.bin").code, 150);
  a->SendData(first.substr(0, first.size() / 2));
  // Half of the first upload is in; the name still gives the old file.
  EXPECT_TRUE(Retr(*reader, "same.bin") == old);
  // The second upload runs from start to end inside the first.
  Stor(*b, "same.bin", second);
  EXPECT_TRUE(plattest::ReadFile(Path("same.bin")) == second);
  a->SendData(first.substr(first.size() / 2));
  a->CloseData();
  EXPECT_EQ(a->ReadReply().code, 226);
  EXPECT_TRUE(plattest::ReadFile(Path("same.bin")) == first);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

// A download gets the whole file it opened, even when an upload replaces
// the name on the way; a file cut short under it by a local program is an
// error, never "226".
TEST_F(TransferTest, ADownloadGetsTheWholeFileItOpenedOrAnError) {
  auto reader = LoggedIn();
  BeginStalledRetr(*reader);
  const std::string whole = plattest::ReadFile(Path("big.bin"));
  auto writer = LoggedIn();
  Stor(*writer, "big.bin", "replaced");
  EXPECT_TRUE(reader->ReadData(60000) == whole);
  EXPECT_EQ(reader->ReadReply().code, 226);
  EXPECT_EQ(plattest::ReadFile(Path("big.bin")), "replaced");

  for (const char* type : {"I", "A"}) {
    plattest::WriteFile(Path("big.bin"), whole);
    BeginStalledRetr(*reader, type);
    char buf[1000];
    ASSERT_GT(recv(reader->DataFd(), buf, sizeof buf, 0), 0);
    ASSERT_EQ(truncate(Path("big.bin").c_str(), 1000), 0);
    const size_t got = reader->DrainData(60000);
    const Reply r = reader->ReadReply(30000);
    EXPECT_EQ(r.text, "451 Local error in processing\r\n") << type << ": " << got << " bytes";
    EXPECT_LT(got, whole.size()) << type;
  }
}

TEST_F(TransferTest, LostControlConnectionEndsTheTransfer) {
  {
    auto c = LoggedIn();
    BeginStalledRetr(*c);
  }  // both connections go, unread
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (host_->closes.load() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(host_->closes.load(), 1);
}

TEST_F(TransferTest, TwentyClientsAtOnce) {
  constexpr int kClients = 20;
  std::vector<std::string> contents;
  for (int i = 0; i < kClients; ++i) {
    contents.push_back(RandomBytes(256 * 1024 + static_cast<size_t>(i), static_cast<unsigned>(i + 1)));
    plattest::WriteFile(Path("f" + std::to_string(i)), contents.back());
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      FtpTestClient c(Port());
      if (!c.Login(kUser, kPassword) || c.Command("TYPE I").code != 200) return;
      const std::string name = "f" + std::to_string(i);
      if (c.Port().code != 200 || c.Command("RETR " + name).code != 150 || !c.AcceptData()) return;
      const std::string got = c.ReadData();
      if (c.ReadReply().code != 226 || got != contents[static_cast<size_t>(i)]) return;
      if (c.Port().code != 200 || c.Command("STOR back" + name).code != 150 || !c.AcceptData()) return;
      c.SendData(got);
      c.CloseData();
      if (c.ReadReply().code != 226) return;
      if (c.Command("QUIT").code == 221) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients);
  for (int i = 0; i < kClients; ++i) {
    EXPECT_TRUE(plattest::ReadFile(Path("backf" + std::to_string(i))) == contents[static_cast<size_t>(i)]) << i;
  }
}

// A burst: every client connects in the same instant. None may be left
// hanging in a full queue of connections not yet accepted (such a caller
// waits a minute and then gets a reset).
TEST_F(TransferTest, FiftyClientsConnectingInOneInstant) {
  constexpr int kClients = 50;
  const std::string content = RandomBytes(64 * 1024, 5);
  plattest::WriteFile(Path("small.bin"), content);
  auto descriptors = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
  auto threadCount = [] {
    const std::string status = plattest::ReadFile("/proc/self/status");
    const size_t at = status.find("Threads:");
    return at == std::string::npos ? -1L : std::strtol(status.c_str() + at + 8, nullptr, 10);
  };
  const auto fdsBefore = descriptors();
  const long threadsBefore = threadCount();
  std::latch go(kClients + 1);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      FtpTestClient c(Port());
      if (c.Greeting().code != 220 || !c.Login(kUser, kPassword) || c.Command("TYPE I").code != 200) return;
      if (c.Port().code != 200 || c.Command("RETR small.bin").code != 150 || !c.AcceptData()) return;
      if (c.ReadData() != content || c.ReadReply().code != 226) return;
      if (c.Command("QUIT").code == 221) ++good;
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kClients);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // Every session has let go of its threads and descriptors.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((descriptors() != fdsBefore || threadCount() != threadsBefore) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(descriptors(), fdsBefore);
  EXPECT_EQ(threadCount(), threadsBefore);
}

}  // namespace
}  // namespace ftptest
