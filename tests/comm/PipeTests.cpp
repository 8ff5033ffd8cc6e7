// Named pipes in a private named-object directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "CommTestSupport.h"
#include "comm/Lurva.h"
#include "comm/PipeConnection.h"
#include "support/Waits.h"

using namespace lurva;

namespace {

// The string is cut to the count ComRXBlock reports, so a read that times out short shows up as a
// shorter string.
std::string Receive(ComHandle* h, uint32_t length) {
  std::string s(length, '\0');
  uint32_t count = 0;
  ComRXBlock(h, s.data(), length, 2000, 0, &count);
  s.resize(count);
  return s;
}

}  // namespace

TEST(Pipes, ConnectDisconnectAndReconnect) {
  commtest::PrivateIpc ipc;
  ComHandle* server = nullptr;
  // The backslash name becomes an upper-cased socket path under the private directory
  // ("\\PIPE\\Node1" gives PIPE/NODE1).
  ASSERT_EQ(ComOpen("\\PIPE\\Node1", 0, 0, 0, 0, 0, COM_OPEN_PIPESERVER, &server), 0u);
  EXPECT_EQ(ComIsA(server), 2);
  EXPECT_STREQ(ComGetConName(server), "Named Pipe");
  struct stat st {};
  ASSERT_EQ(stat((ipc.Path() + "/PIPE/NODE1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(ComGetDCD(server), 0);  // listening, nobody there

  // The second round shows that a server can take a new client after a disconnect.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ComHandle* client = nullptr;
    // The lower-case name reaches the same pipe, so names match without regard to case.
    ASSERT_EQ(ComOpen("\\pipe\\node1", 0, 0, 0, 0, 0, COM_OPEN_PIPECLIENT, &client), 0u);
    EXPECT_EQ(ComGetDCD(server), 1);  // the client is taken up without another call
    EXPECT_EQ(ComGetDCD(client), 1);
    EXPECT_EQ(ComTXString(client, "to server", 1), 0u);
    EXPECT_EQ(Receive(server, 9), "to server");
    EXPECT_EQ(ComTXString(server, "to client", 1), 0u);
    EXPECT_EQ(Receive(client, 9), "to client");
    uint16_t n = 0;
    ComTXString(client, "xyz", 1);
    // The bytes may arrive after ComTXString returns, so the count is polled; ending at exactly 3
    // shows nothing extra came.
    EXPECT_TRUE(plattest::WaitUntil([&] {
      ComRXCount(server, &n);
      return n >= 3;
    }));
    EXPECT_EQ(n, 3);

    ComClose(client);
    EXPECT_EQ(ComGetDCD(server), 0);
    uint16_t v = 0;
    // With the client gone, a checked read (last argument 1) fails with 0xFF08 rather than waiting
    // out its time.
    EXPECT_EQ(ComRX(server, &v, 100, 0, 1), 0xFF08u);
    // A write to a closed pipe fails even unchecked, and does not hang.
    EXPECT_NE(ComTXString(server, "gone", 0), 0u);
    // After ComDisConnect, ComConnect answers kPipeNotConnected, which means the server is
    // listening and has no client.
    EXPECT_EQ(ComDisConnect(server), 0u);
    EXPECT_EQ(ComConnect(server), kPipeNotConnected);  // listening again, nobody yet
  }
  ComClose(server);
  // Closing the server removes its socket file.
  EXPECT_NE(access((ipc.Path() + "/PIPE/NODE1").c_str(), F_OK), 0);
}

TEST(Pipes, SecondClientAndSecondServerAreRefused) {
  commtest::PrivateIpc ipc;
  ComHandle* server = nullptr;
  ComHandle* first = nullptr;
  ComHandle* second = nullptr;
  ASSERT_EQ(ComOpen("\\PIPE\\Chat", 0, 0, 0, 0, 0, COM_OPEN_PIPESERVER, &server), 0u);
  ASSERT_EQ(ComOpen("\\PIPE\\Chat", 0, 0, 0, 0, 0, COM_OPEN_PIPECLIENT, &first), 0u);
  // Before and after the server takes up the first client.
  EXPECT_EQ(ComOpen("\\PIPE\\Chat", 0, 0, 0, 0, 0, COM_OPEN_PIPECLIENT, &second), kPipeBusy);
  // A refused open leaves the out-parameter null.
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(ComGetDCD(server), 1);
  EXPECT_EQ(ComOpen("\\PIPE\\Chat", 0, 0, 0, 0, 0, COM_OPEN_PIPECLIENT, &second), kPipeBusy);
  ComHandle* server2 = nullptr;
  // A second server on a name already served is refused with the same code as an extra client.
  EXPECT_EQ(ComOpen("\\PIPE\\Chat", 0, 0, 0, 0, 0, COM_OPEN_PIPESERVER, &server2), kPipeBusy);
  // The first client still works.
  EXPECT_EQ(ComTXString(first, "ok", 1), 0u);
  EXPECT_EQ(Receive(server, 2), "ok");
  ComClose(first);
  ComClose(server);
  // No server: the name is unknown.
  EXPECT_EQ(ComOpen("\\PIPE\\Chat", 0, 0, 0, 0, 0, COM_OPEN_PIPECLIENT, &second), 2u);
  // A name with ".." in it is refused.
  EXPECT_EQ(ComOpen("\\PIPE\\..\\x", 0, 0, 0, 0, 0, COM_OPEN_PIPESERVER, &second), 123u);
}

TEST(Pipes, StaleSocketFileIsReplaced) {
  commtest::PrivateIpc ipc;
  // A server that died left its socket file behind.
  const std::string dir = ipc.Path() + "/PIPE";
  mkdir(dir.c_str(), 0700);
  const std::string path = dir + "/OLD";
  {
    const plat::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    // bind creates the socket file; closing without listen leaves a file that nothing answers.
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }  // closed, never listened: the file stays

  ComHandle* client = nullptr;
  // Against the leftover file a client gets the same 2 as when no server exists.
  EXPECT_EQ(ComOpen("\\PIPE\\Old", 0, 0, 0, 0, 0, COM_OPEN_PIPECLIENT, &client), 2u);
  ComHandle* server = nullptr;
  // The server opens over the leftover file instead of failing on it.
  ASSERT_EQ(ComOpen("\\PIPE\\Old", 0, 0, 0, 0, 0, COM_OPEN_PIPESERVER, &server), 0u);
  ASSERT_EQ(ComOpen("\\PIPE\\Old", 0, 0, 0, 0, 0, COM_OPEN_PIPECLIENT, &client), 0u);
  EXPECT_EQ(ComTXString(client, "alive", 1), 0u);
  EXPECT_EQ(Receive(server, 5), "alive");
  ComClose(client);
  ComClose(server);
}
