// TCP lines on 127.0.0.1 with ephemeral ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "CommTestSupport.h"
#include "comm/Lurva.h"
#include "comm/SocketBinding.h"
#include "comm/SocketConnection.h"
#include "platform/FdIo.h"
#include "support/Waits.h"

using namespace lurva;

namespace {

// A listening library server on an ephemeral port.
struct Server {
  // Stays null when ComOpenNetServer fails; the destructor passes it to ComCloseNetServer either
  // way.
  ComNetServer* server = nullptr;
  // Port 0 is requested so the system picks an ephemeral port; the real port is read back after
  // opening and stays 0 if the open failed.
  uint16_t port = 0;
  Server() {
    NetServerParams p{};
    p.flags = NET_SERVER_TCP2;
    p.port = 0;
    EXPECT_EQ(ComOpenNetServer(&server, &p), 0u);
    // The server handle is reinterpreted as a Connection and cast down to SocketServer, only to
    // read the port the kernel chose.
    if (server) port = static_cast<SocketServer*>(reinterpret_cast<Connection*>(server))->LocalPort();
  }
  ~Server() { ComCloseNetServer(server); }
  // Waits for a caller (nullptr when none came).
  ComHandle* Accept(bool telnet = false) {
    ComHandle* h = nullptr;
    // Polls ComGetNetConnect until it returns 0 or WaitUntil gives up. The telnet flag is passed
    // as 1 or 0 to pick the kind of line made for the caller.
    return plattest::WaitUntil([&] { return ComGetNetConnect(server, &h, telnet ? 1 : 0) == 0; }) ? h : nullptr;
  }
};

// Connects a plain blocking socket to the loopback port. If the connect fails, an empty UniqueFd
// comes back, which callers test with valid().
plat::UniqueFd PlainClient(uint16_t port) {
  plat::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  return fd;
}

}  // namespace

TEST(Tcp, AcceptExchangeAndOrderlyClose) {
  Server s;
  ASSERT_NE(s.port, 0);
  ComHandle* none = nullptr;
  EXPECT_EQ(ComGetNetConnect(s.server, &none, 0), 0xFF04u);  // nobody waiting

  plat::UniqueFd peer = PlainClient(s.port);
  ASSERT_TRUE(peer.valid());
  ComHandle* h = s.Accept();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ComIsA(h), 3);
  EXPECT_STREQ(ComGetConName(h), "TCP/IP Socket");
  EXPECT_EQ(ComGetDCD(h), 1);
  int fd = 0;
  EXPECT_EQ(ComGetHandle(h, &fd), -1);

  EXPECT_EQ(ComTXString(h, "welcome\r\n", 1), 0u);
  // ReadFor waits up to 60 s for 9 bytes, the full length of the welcome line.
  EXPECT_EQ(commtest::ReadFor(peer.get(), 60000, 9), "welcome\r\n");
  ASSERT_TRUE(plat::WriteAll(peer.get(), "name\r", 5));
  char line[32];
  // Reads at most 31 characters, stopping at the CR within 2000 ms. The CR stays in the result,
  // and 31 leaves room for the terminator in the 32-byte buffer.
  EXPECT_EQ(ComRXString(h, line, 31, '\r', 2000, 1), 0u);
  EXPECT_STREQ(line, "name\r");

  // A half-close sends only a FIN while the peer socket stays open, so the loss must be seen from
  // the read side alone.
  shutdown(peer.get(), SHUT_WR);
  uint16_t v = 0;
  // With nothing left to read, the read fails with the code these tests expect after a peer close,
  // and the carrier then reads as down.
  EXPECT_EQ(ComRX(h, &v, 2000, 0, 1), 0xFF08u);
  EXPECT_EQ(ComGetDCD(h), 0);
  peer.reset();
  ComClose(h);
}

// A caller that sends and hangs up at once: everything it sent is read
// through the handle, carrier test and all, before the carrier is lost:
// less than the line's buffer, and several buffers' worth.
TEST(Tcp, WhatCameBeforeACloseIsReadBeforeTheCarrierGoes) {
  Server s;
  // 100 bytes fit in one read of the line; 20000 bytes span several of its buffers.
  for (const size_t size : {100u, 20000u}) {
    SCOPED_TRACE(size);
    plat::UniqueFd peer = PlainClient(s.port);
    ComHandle* h = s.Accept();
    ASSERT_NE(h, nullptr);
    std::string sent;
    // Numbered packets are appended until the size is reached, so the payload can overshoot by up
    // to one packet. Any lost or reordered byte then shows in the final comparison.
    for (int i = 0; sent.size() < size; ++i) sent += "packet " + std::to_string(i) + ";";
    ASSERT_TRUE(plat::WriteAll(peer.get(), sent.data(), sent.size()));
    peer.reset();
    // The close has reached our side (behind the bytes) before we read a byte.
    const int sock = static_cast<SocketConnection*>(h->connection)->Socket();
    pollfd p{sock, POLLRDHUP, 0};
    ASSERT_EQ(poll(&p, 1, 60000), 1);
    std::string got;
    // Bounded at 1000 rounds, so a line that never reports the close cannot hang the test.
    for (int reads = 0; reads < 1000; ++reads) {
      uint16_t v = 0;
      // The peek has a zero wait. It must find a byte while data is queued and may report the
      // close only once the queue is empty.
      const uint32_t rc = ComRX(h, &v, 0, 1, 1);  // peek, as the chat server looks at its line
      if (rc != 0) {
        EXPECT_EQ(rc, 0xFF08u);
        break;
      }
      uint16_t n = 0;
      // The count of waiting bytes sizes the block, so each ComRXBlock asks for no more than is
      // there.
      ComRXCount(h, &n);
      std::string block(n, '\0');
      uint32_t count = 0;
      ASSERT_EQ(ComRXBlock(h, block.data(), n, 0, 1, &count), 0u) << got.size() << " bytes read";
      // Only count bytes are kept, in case fewer than n were delivered.
      got.append(block, 0, count);
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(ComGetDCD(h), 0);
    ComClose(h);
  }
}

TEST(Tcp, ResetCloseEndsTheLine) {
  Server s;
  plat::UniqueFd peer = PlainClient(s.port);
  ComHandle* h = s.Accept();
  ASSERT_NE(h, nullptr);
  // l_onoff 1 with l_linger 0 makes close send RST instead of FIN.
  linger lg{1, 0};
  setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  peer.reset();  // RST
  // The reset is not seen at once, so the carrier is polled until it drops.
  EXPECT_TRUE(plattest::WaitUntil([&] { return ComGetDCD(h) == 0; }));
  // Writing to the dead line ends at once, carrier test or not.
  std::string block(100000, 'r');
  EXPECT_EQ(ComTXBlock(h, block.data(), static_cast<uint32_t>(block.size()), 0), 0xFF08u);
  EXPECT_EQ(ComTXChar(h, 'x', 0), 0xFF08u);
  ComClose(h);
}

TEST(Tcp, WouldBlockWriteCountsAsNothingWritten) {
  Server s;
  plat::UniqueFd peer = PlainClient(s.port);
  ComHandle* h = s.Accept();
  ASSERT_NE(h, nullptr);
  auto* conn = static_cast<SocketConnection*>(h->connection);
  // The send buffer of the line and the receive buffer of the peer are both shrunk, and the peer
  // never reads. The socket therefore fills after few chunks.
  const int small = 4096;
  setsockopt(conn->Socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(peer.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string chunk(65536, 'w');
  uint32_t written = 0, total = 0;
  uint32_t rc = 0;
  // Writes up to 1000 chunks of 64 KiB and stops at the first error or the first write of zero
  // bytes.
  for (int i = 0; i < 1000; ++i) {
    rc = conn->TxBlock(chunk.data(), static_cast<uint32_t>(chunk.size()), &written);
    if (rc != 0 || written == 0) break;
    total += written;
  }
  EXPECT_EQ(rc, 0u);  // a full socket is no error
  // The last call wrote nothing because the socket was full, not because it failed.
  EXPECT_EQ(written, 0u);
  EXPECT_GT(total, 0u);
  EXPECT_EQ(ComGetDCD(h), 1);
  peer.reset();
  ComClose(h);
}

TEST(Tcp, UrgentDataIsNoticedAtTheMark) {
  Server s;
  plat::UniqueFd peer = PlainClient(s.port);
  ComHandle* h = s.Accept();
  ASSERT_NE(h, nullptr);
  auto* conn = static_cast<SocketConnection*>(h->connection);
  // With urgent data inline, the urgent byte stays in the normal stream instead of being read out
  // of band.
  ASSERT_EQ(conn->SetOobInline(), 0u);
  ASSERT_TRUE(plat::WriteAll(peer.get(), "abc", 3));
  // MSG_OOB sends '!' as the urgent byte, right after abc.
  ASSERT_EQ(send(peer.get(), "!", 1, MSG_OOB), 1);
  std::string got;
  char buf[16];
  // Reads with 20 ms waits until all four bytes are in, for at most 100 tries.
  for (int i = 0; i < 100 && got.size() < 4; ++i) {
    uint32_t n = 0;
    conn->RxBlock(buf, sizeof buf, &n, 20);
    got.append(buf, n);
  }
  EXPECT_EQ(got, "abc!");  // in line, nothing lost
  EXPECT_TRUE(conn->UrgentSeen());
  peer.reset();
  ComClose(h);
}

TEST(Tcp, ClientsAndTheirFailures) {
  Server s;
  NetClientParams p{};
  p.kind = NET_CLIENT_RAW;
  p.host = "127.0.0.1";
  p.port = s.port;
  ComHandle* c = nullptr;
  ASSERT_EQ(ComOpenNetClient(&c, &p), 0u);
  ComHandle* h = s.Accept();
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ComTXString(c, "ping", 1), 0u);
  char buf[8] = {};
  uint32_t n = 0;
  EXPECT_EQ(ComRXBlock(h, buf, 4, 2000, 1, &n), 0u);
  EXPECT_STREQ(buf, "ping");
  ComClose(c);
  ComClose(h);

  p.host = "localhost";  // by name
  ASSERT_EQ(ComOpenNetClient(&c, &p), 0u);
  ComClose(c);
  h = s.Accept();
  // The by-name connection is also queued at the server, so it is accepted and closed to leave
  // nothing pending for the cases below.
  ComClose(h);

  struct Case {
    uint8_t kind;
    const char* host;
    uint16_t port;
  };
  // Three failures: kind 0, a name under the reserved .invalid domain that cannot resolve, and
  // loopback port 1 with nothing listening.
  for (const Case bad : {Case{0, "127.0.0.1", s.port}, Case{NET_CLIENT_RAW, "no.such.host.invalid", s.port},
                         Case{NET_CLIENT_RAW, "127.0.0.1", 1}}) {
    SCOPED_TRACE(bad.host);
    NetClientParams q{};
    q.kind = bad.kind;
    q.host = bad.host;
    q.port = bad.port;
    // c is preset to a non-null dummy, so the check below proves that a failed open clears it.
    c = reinterpret_cast<ComHandle*>(1);
    EXPECT_EQ(ComOpenNetClient(&c, &q), 0xFF05u);
    EXPECT_EQ(c, nullptr);
  }
  NetServerParams none{};
  ComNetServer* srv = nullptr;
  EXPECT_EQ(ComOpenNetServer(&srv, &none), 0xFF02u);  // neither flag bit
  EXPECT_EQ(srv, nullptr);
}

TEST(Tcp, SocketNumberZeroIsARealSocket) {
  Server s;
  // Keeps a copy of stdin so descriptor 0 can be restored at the end.
  const plat::UniqueFd savedStdin(dup(0));
  plat::UniqueFd peer = PlainClient(s.port);
  plat::UniqueFd(0).close();  // the accepted socket takes the lowest free number: 0
  ComHandle* h = s.Accept();
  ASSERT_NE(h, nullptr);
  auto* conn = static_cast<SocketConnection*>(h->connection);
  EXPECT_EQ(conn->Socket(), 0);
  EXPECT_EQ(ComGetDCD(h), 1);
  EXPECT_EQ(ComTXString(h, "zero", 1), 0u);
  EXPECT_EQ(commtest::ReadFor(peer.get(), 60000, 4), "zero");
  ComClose(h);
  peer.reset();
  // Puts stdin back on descriptor 0 once the line using that number has been closed.
  dup2(savedStdin.get(), 0);
}

TEST(Tcp, MissingBindingFailsWithoutTouchingSockets) {
  // Static, so the capture-less lambda below can reach it and still convert to the plain function
  // stored in SocketApi.
  static int socketCalls = 0;
  SocketApi broken = LibcSockets();
  // Removing this one entry is enough for CanTcp to report the binding as unusable.
  broken.gethostname = nullptr;
  broken.socket = [](int d, int t, int p) {
    ++socketCalls;
    return ::socket(d, t, p);
  };
  SocketBinding binding(broken);
  EXPECT_FALSE(CanTcp(binding));
  // Counted after the probe, so only the two opens below are checked for socket calls.
  const int callsAfterProbe = socketCalls;
  NetServerParams sp{};
  sp.flags = NET_SERVER_TCP;
  ComNetServer* srv = nullptr;
  EXPECT_EQ(OpenNetServer(binding, &srv, &sp), 0xFF02u);
  NetClientParams cp{};
  cp.kind = NET_CLIENT_TELNET;
  cp.host = "127.0.0.1";
  cp.port = 23;
  ComHandle* c = nullptr;
  EXPECT_EQ(OpenNetClient(binding, &c, &cp), 0xFF05u);
  // Neither failing open reached socket().
  EXPECT_EQ(socketCalls, callsAfterProbe);
  // The process's own binding is untouched by it.
  EXPECT_EQ(ComCanTCP(), 1);
}

// A server opened over a table makes its sockets, and its callers' lines,
// through that table.
TEST(Tcp, LinesUseTheTableTheyWereOpenedWith) {
  // Static, so the capture-less hooks can count their calls.
  static int acceptCalls = 0, sendCalls = 0;
  SocketApi counting = LibcSockets();
  counting.accept4 = [](int fd, sockaddr* a, socklen_t* l, int f) {
    ++acceptCalls;
    return ::accept4(fd, a, l, f);
  };
  counting.send = [](int fd, const void* d, size_t n, int f) {
    ++sendCalls;
    return ::send(fd, d, n, f);
  };
  SocketBinding binding(counting);
  NetServerParams sp{};
  sp.flags = NET_SERVER_TCP;
  ComNetServer* srv = nullptr;
  ASSERT_EQ(OpenNetServer(binding, &srv, &sp), 0u);
  // The same cast as in Server's constructor, used to read the ephemeral port.
  const uint16_t port = reinterpret_cast<SocketServer*>(reinterpret_cast<Connection*>(srv))->LocalPort();
  ASSERT_NE(port, 0);
  plat::UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  ASSERT_EQ(::connect(peer.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ComHandle* h = nullptr;
  ASSERT_TRUE(plattest::WaitUntil([&] { return ComGetNetConnect(srv, &h, 0) == 0; }));
  // The accept went through the counting table, not through libc directly.
  EXPECT_GE(acceptCalls, 1);
  EXPECT_EQ(ComTXString(h, "hi", 1), 0u);
  // The accepted line sends through the table its server was opened with.
  EXPECT_GE(sendCalls, 1);
  EXPECT_EQ(commtest::ReadFor(peer.get(), 60000, 2), "hi");
  ComClose(h);
  ComCloseNetServer(srv);
}
