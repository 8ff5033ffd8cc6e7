// The bridge between a serial line (a pseudo-terminal) and a TCP line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "CommTestSupport.h"
#include "comm/Lurva.h"
#include "comm/SocketConnection.h"
#include "platform/FdIo.h"
#include "platform/TextCase.h"
#include "support/Waits.h"

using namespace lurva;

namespace {

// What the callbacks see and answer; one bridge at a time.
struct Callbacks {
  std::mutex m;
  std::deque<int> keys;
  std::string received;
  std::atomic<int> breakAnswer{0};
  std::atomic<int> breakCalls{0};
  uint16_t user = 0;
} cb;

int KeyPoll(uint16_t user, int) {
  std::lock_guard<std::mutex> l(cb.m);
  cb.user = user;
  if (cb.keys.empty()) return 0;
  const int k = cb.keys.front();
  cb.keys.pop_front();
  return k;
}
int OnBreak(uint16_t) {
  ++cb.breakCalls;
  return cb.breakAnswer;
}
void OnRx(uint16_t, uint8_t b) {
  std::lock_guard<std::mutex> l(cb.m);
  cb.received += static_cast<char>(b);
}
uint8_t Upper(uint16_t, uint8_t b) { return static_cast<uint8_t>(plat::AsciiUpper(static_cast<char>(b))); }

std::string Received() {
  std::lock_guard<std::mutex> l(cb.m);
  return cb.received;
}

// A TCP line: `remote` is the library's end, `peer` the far system.
struct TcpLine {
  ComNetServer* server = nullptr;
  ComHandle* remote = nullptr;
  plat::UniqueFd peer;
  TcpLine() {
    NetServerParams p{};
    p.flags = NET_SERVER_TCP;
    ComOpenNetServer(&server, &p);
    const uint16_t port = static_cast<SocketServer*>(reinterpret_cast<Connection*>(server))->LocalPort();
    NetClientParams c{};
    c.kind = NET_CLIENT_RAW;
    c.host = "127.0.0.1";
    c.port = port;
    ComOpenNetClient(&remote, &c);
    ComHandle* accepted = nullptr;
    plattest::WaitUntil([&] { return ComGetNetConnect(server, &accepted, 0) == 0; });
    // The test plays the far system on the accepted socket's descriptor.
    auto* conn = static_cast<SocketConnection*>(accepted->connection);
    peer.reset(dup(conn->Socket()));
    ComClose(accepted);
  }
  ~TcpLine() {
    ComClose(remote);
    ComCloseNetServer(server);
  }
};

bool WaitFor(const std::function<bool()>& done) { return plattest::WaitUntil(done); }

void ResetCallbacks() {
  std::lock_guard<std::mutex> l(cb.m);
  cb.keys.clear();
  cb.received.clear();
  cb.breakAnswer = 0;
  cb.breakCalls = 0;
}

}  // namespace

TEST(Link, PtyAndTcpBothWaysWithCallbacksAndStop) {
  ResetCallbacks();
  commtest::Pty pty;
  ComHandle* local = nullptr;
  ASSERT_EQ(ComOpen(pty.slaveName.c_str(), 0, 57600, 'N', 8, 1, 0, &local), 0u);
  TcpLine tcp;
  ASSERT_NE(tcp.remote, nullptr);

  LinkParams p{};
  p.remote = tcp.remote;
  p.user = 42;
  p.keyPoll = KeyPoll;
  p.onBreak = OnBreak;
  p.onRxByte = OnRx;
  p.filter = Upper;
  uint32_t rc = 99;
  std::thread bridge([&] { rc = ComLinkConnections(local, &p); });

  // Remote to local, and to the callback.
  ASSERT_TRUE(plat::WriteAll(tcp.peer.get(), "from afar", 9));
  EXPECT_EQ(commtest::ReadFor(pty.master.get(), 60000, 9), "from afar");
  EXPECT_TRUE(WaitFor([] { return Received() == "from afar"; }));

  // Local to remote, through the filter.
  ASSERT_TRUE(plat::WriteAll(pty.master.get(), "typed here", 10));
  EXPECT_EQ(commtest::ReadFor(tcp.peer.get(), 60000, 10), "TYPED HERE");

  // Keys of the local user; a value above 255 is not sent; Ctrl-] asks the
  // break callback, which says no the first time: then it is just a key.
  {
    std::lock_guard<std::mutex> l(cb.m);
    cb.keys = {'k', 300, 29, 'z'};
  }
  EXPECT_EQ(commtest::ReadFor(tcp.peer.get(), 60000, 3), "k\x1dz");
  {
    std::lock_guard<std::mutex> l(cb.m);  // the bridge's key poll writes it
    EXPECT_EQ(cb.user, 42);
  }
  EXPECT_EQ(cb.breakCalls, 1);
  EXPECT_EQ(p.flags & LINK_STOP, 0);

  // Ctrl-] typed on the local line with the break callback saying yes.
  cb.breakAnswer = 1;
  ASSERT_TRUE(plat::WriteAll(pty.master.get(), "\x1d", 1));
  bridge.join();
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(p.flags & LINK_STOP, LINK_STOP);

  // A record already stopped returns at once.
  EXPECT_EQ(ComLinkConnections(local, &p), 0u);
  // The break byte is not passed on: the far system sees the line end with
  // nothing more on it.
  ComClose(tcp.remote);
  tcp.remote = nullptr;
  EXPECT_EQ(commtest::ReadFor(tcp.peer.get(), 60000), "");
  ComClose(local);
}

TEST(Link, NullLocalFeedsTheCallbackUntilTheRemoteGoes) {
  ResetCallbacks();
  TcpLine tcp;
  ASSERT_NE(tcp.remote, nullptr);
  LinkParams p{};
  p.remote = tcp.remote;
  p.onRxByte = OnRx;
  std::atomic<bool> done{false};
  std::thread bridge([&] {
    ComLinkConnections(nullptr, &p);
    done = true;
  });
  ASSERT_TRUE(plat::WriteAll(tcp.peer.get(), "only to the callback", 20));
  EXPECT_TRUE(WaitFor([] { return Received() == "only to the callback"; }));
  EXPECT_FALSE(done);
  tcp.peer.reset();  // carrier gone: the bridge ends
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  bridge.join();
}

// The far system sends and hangs up at once: what it sent still reaches the
// callback before the bridge ends.
TEST(Link, BytesSentJustBeforeAHangUpAreHandedOn) {
  ResetCallbacks();
  TcpLine tcp;
  ASSERT_NE(tcp.remote, nullptr);
  const std::string last(3000, 'x');
  ASSERT_TRUE(plat::WriteAll(tcp.peer.get(), last.data(), last.size()));
  tcp.peer.reset();
  LinkParams p{};
  p.remote = tcp.remote;
  p.onRxByte = OnRx;
  ComLinkConnections(nullptr, &p);
  EXPECT_EQ(Received().size(), last.size());
}
