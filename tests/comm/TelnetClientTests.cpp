// The server side against the real telnet client, run in a pseudo-terminal.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "CommTestSupport.h"
#include "comm/Lurva.h"
#include "comm/SocketConnection.h"
#include "comm/TelnetConnection.h"
#include "platform/Clock.h"
#include "platform/FdIo.h"
#include "support/Waits.h"

using namespace lurva;

namespace {

struct TelnetProcess {
  pid_t pid = -1;
  plat::UniqueFd master;
  TelnetProcess(uint16_t port, unsigned short cols, unsigned short rows) {
    winsize ws{};
    ws.ws_col = cols;
    ws.ws_row = rows;
    int m = -1;
    pid = forkpty(&m, nullptr, nullptr, &ws);
    if (pid == 0) {
      const std::string p = std::to_string(port);
      execlp("telnet", "telnet", "127.0.0.1", p.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    master.reset(m);
  }
  ~TelnetProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace

TEST(TelnetRealClient, NegotiatesAndDeliversATypedLine) {
  if (access("/usr/bin/telnet", X_OK) != 0) GTEST_FAIL() << "the telnet client (package telnet) is missing";
  NetServerParams params{};
  params.flags = NET_SERVER_TCP;
  ComNetServer* server = nullptr;
  ASSERT_EQ(ComOpenNetServer(&server, &params), 0u);
  const uint16_t port = static_cast<SocketServer*>(reinterpret_cast<Connection*>(server))->LocalPort();

  TelnetProcess client(port, 100, 37);
  ASSERT_GT(client.pid, 0);
  ComHandle* h = nullptr;
  plattest::WaitUntil([&] { return ComGetNetConnect(server, &h, 1) == 0; });
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ComIsA(h), 4);
  EXPECT_STREQ(ComGetConName(h), "Telnet");
  auto* t = static_cast<TelnetConnection*>(h->connection);

  // Let the answers to our offers come in.
  const uint32_t deadline = plat::MsCount() + 4000;
  TelnetState s{};
  for (;;) {
    uint16_t v = 0;
    ComRX(h, &v, 50, 1, 0);
    s = t->State();
    if ((s.echoOn && s.sgaOn && s.localBinary && s.peerColumns) || plat::MsDeadlinePassed(plat::MsCount(), deadline))
      break;
  }
  EXPECT_TRUE(s.echoOn);       // DO ECHO
  EXPECT_TRUE(s.sgaOn);        // DO SGA
  EXPECT_TRUE(s.localBinary);  // DO BINARY
  EXPECT_EQ(s.peerColumns, 100);
  EXPECT_EQ(s.peerRows, 37);

  // Character mode now: typed characters go out as they are typed.
  ASSERT_TRUE(plat::WriteAll(client.master.get(), "hello\r", 6));
  char line[64] = {};
  EXPECT_EQ(ComRXString(h, line, 63, '\r', 4000, 1), 0u);
  EXPECT_STREQ(line, "hello\r");
  // The byte behind the CR (NUL or LF) is not data.
  ASSERT_TRUE(plat::WriteAll(client.master.get(), "x", 1));
  uint16_t v = 0;
  EXPECT_EQ(ComRX(h, &v, 4000, 0, 1), 0u);
  EXPECT_EQ(v, 'x');

  EXPECT_EQ(ComTXString(h, "from the BBS", 1), 0u);
  std::string shown;
  plattest::WaitUntil([&] {
    shown += commtest::ReadFor(client.master.get(), 100);
    return shown.find("from the BBS") != std::string::npos;
  });
  EXPECT_NE(shown.find("from the BBS"), std::string::npos);

  ComClose(h);
  ComCloseNetServer(server);
}

TEST(TelnetOwnClient, ClientAndServerOfTheLibraryAgree) {
  NetServerParams params{};
  params.flags = NET_SERVER_TCP;
  ComNetServer* server = nullptr;
  ASSERT_EQ(ComOpenNetServer(&server, &params), 0u);
  NetClientParams cp{};
  cp.kind = NET_CLIENT_TELNET;
  cp.host = "127.0.0.1";
  cp.port = static_cast<SocketServer*>(reinterpret_cast<Connection*>(server))->LocalPort();
  ComHandle* client = nullptr;
  ASSERT_EQ(ComOpenNetClient(&client, &cp), 0u);
  EXPECT_EQ(ComIsA(client), 4);
  ComHandle* h = nullptr;
  plattest::WaitUntil([&] { return ComGetNetConnect(server, &h, 1) == 0; });
  ASSERT_NE(h, nullptr);
  auto* srv = static_cast<TelnetConnection*>(h->connection);
  auto* cli = static_cast<TelnetConnection*>(client->connection);

  // A few rounds settle the negotiation; nothing may keep bouncing.
  for (int i = 0; i < 4; ++i) {
    uint16_t v = 0;
    ComRX(h, &v, 20, 1, 0);
    ComRX(client, &v, 20, 1, 0);
  }
  const TelnetState s = srv->State();
  const TelnetState c = cli->State();
  // The server asks for the window size and gets it, but refuses the
  // client's own offer of it, which then takes the option back.
  EXPECT_EQ(s.peerColumns, 80);
  EXPECT_FALSE(c.nawsOn);
  EXPECT_EQ(s.peerRows, 24);
  EXPECT_TRUE(s.sgaOn);
  EXPECT_TRUE(c.sgaOn);
  EXPECT_FALSE(c.localBinary);  // the client does not offer binary

  // The client's CR goes out as CR LF and reaches the server as CR; 255
  // crosses in both directions.
  EXPECT_EQ(ComTXString(client, "dial\r", 1), 0u);
  char line[16] = {};
  EXPECT_EQ(ComRXString(h, line, 15, '\r', 2000, 1), 0u);
  EXPECT_STREQ(line, "dial\r");
  EXPECT_EQ(ComTXBlock(h, "\xff\x01", 2, 1), 0u);
  char two[2] = {};
  uint32_t n = 0;
  EXPECT_EQ(ComRXBlock(client, two, 2, 2000, 1, &n), 0u);
  EXPECT_EQ(std::string(two, 2), "\xff\x01");

  ComClose(client);
  uint16_t v = 0;
  EXPECT_EQ(ComRX(h, &v, 2000, 0, 1), 0xFF08u);
  ComClose(h);
  ComCloseNetServer(server);
}
