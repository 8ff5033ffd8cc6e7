// The Telnet filter and negotiation, byte by byte, against a peer played on
// the other end of a socket pair.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "CommTestSupport.h"
#include "comm/TelnetConnection.h"
#include "platform/FdIo.h"

using namespace lurva;
using namespace lurva::telnet;

namespace {

// Builds a byte string from ints, so Telnet command codes above 127 can be written as plain
// numbers.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Puts a Telnet connection on our end of a socket pair; the test plays the peer by writing and
// reading the other end.
struct Rig {
  commtest::SocketPair pair;
  TelnetConnection* t;
  Rig(bool server, uint32_t options) {
    // The socket connection is made on the heap and handed to the Telnet object; the destructor
    // deletes only t.
    auto* sock = new SocketConnection(pair.ours, true);
    if (server)
      t = new TelnetServerConnection(sock, options);
    else
      t = new TelnetClient(sock, "ansi", 24, 80, options);
  }
  ~Rig() { delete t; }
  // Everything the filter gives now.
  std::string Drain() {
    std::string out;
    char buf[64];
    // Reads with zero wait until a read yields nothing, so a held CR or an unfinished command
    // stays inside the filter.
    for (;;) {
      uint32_t n = 0;
      t->RxBlock(buf, sizeof buf, &n, 0);
      if (n == 0) break;
      out.append(buf, n);
    }
    return out;
  }
  // Writes the peer's bytes, then returns all the data the filter gives back; replies to the peer
  // are read separately with Sent.
  std::string Feed(const std::string& bytes) {
    EXPECT_TRUE(plat::WriteAll(pair.theirs.get(), bytes.data(), bytes.size()));
    return Drain();
  }
  // What this side has sent to the peer (a socket pair delivers at once).
  std::string Sent() { return commtest::ReadAvailable(pair.theirs.get()); }
};

// The server offers binary, echo, window size and SGA; the client below offers window size, SGA
// and terminal type.
constexpr uint32_t kServerOptions = kOptBinary | kOptEcho | kOptNaws | kOptSga;
constexpr uint32_t kClientOptions = kOptNaws | kOptSga | kOptTerminalType;

struct StreamCase {
  const char* name;
  bool server;
  std::string input;
  std::string data;     // what the caller reads
  std::string replies;  // what goes back to the peer
};

std::vector<StreamCase> Cases() {
  // Window size sub-negotiation for 80 columns and 24 rows, each sent as two big-endian bytes.
  const std::string naws = B({kIac, kSb, kNaws, 0, 80, 0, 24, kIac, kSe});
  // Each case gives the input bytes, the data the caller must read and the replies the peer must
  // get; server picks the side and so its option set.
  return {
      {"plain data and a NOP", true, "ab" + B({kIac, 241}) + "cd", "abcd", ""},
      {"IAC IAC is one 255", true, "x" + B({kIac, kIac}) + "y", "x\xffy", ""},
      {"DM is dropped", true, "a" + B({kIac, kDm}) + "b", "ab", ""},
      {"DO BINARY", true, "x" + B({kIac, kDo, kBinary}) + "y", "xy", B({kIac, kWill, kBinary})},
      {"DO BINARY twice answers once", true, B({kIac, kDo, kBinary, kIac, kDo, kBinary}), "",
       B({kIac, kWill, kBinary})},
      {"DO ECHO", true, B({kIac, kDo, kEcho}), "", B({kIac, kWill, kEcho})},
      {"DO SGA", true, B({kIac, kDo, kSga}), "", B({kIac, kWill, kSga})},
      {"DO TERMINAL-TYPE not offered", true, B({kIac, kDo, kTerminalType}), "", ""},
      {"DO NAWS on a server sends nothing", true, B({kIac, kDo, kNaws}), "", ""},
      {"DO unknown", true, B({kIac, kDo, 99}), "", B({kIac, kWont, 99})},
      {"WILL NAWS is refused", true, B({kIac, kWill, kNaws}), "", B({kIac, kDont, kNaws})},
      {"WILL BINARY", true, B({kIac, kWill, kBinary}), "", B({kIac, kDo, kBinary})},
      {"WILL ECHO", true, B({kIac, kWill, kEcho}), "", B({kIac, kDont, kEcho})},
      {"WILL SGA", true, B({kIac, kWill, kSga}), "", B({kIac, kDo, kSga})},
      {"WILL TERMINAL-TYPE not offered", true, B({kIac, kWill, kTerminalType}), "",
       B({kIac, kDont, kTerminalType})},
      {"WONT ECHO", true, B({kIac, kWont, kEcho}), "", B({kIac, kDont, kEcho})},
      {"WONT LINEMODE", true, B({kIac, kWont, kLinemode}), "", ""},
      {"WONT unknown", true, B({kIac, kWont, 77}), "", B({kIac, kDont, 77})},
      {"DONT of an option never agreed", true, B({kIac, kDont, kBinary}), "", ""},
      {"DONT SGA", true, B({kIac, kDont, kSga}), "", B({kIac, kWont, kSga})},
      {"DONT after DO", true, B({kIac, kDo, kEcho, kIac, kDont, kEcho}), "",
       B({kIac, kWill, kEcho, kIac, kWont, kEcho})},
      {"NAWS sub-negotiation", true, naws + "z", "z", ""},
      {"terminal type IS", true, B({kIac, kSb, kTerminalType, kIs}) + "vt100" + B({kIac, kSe}) + "q", "q", ""},
      {"CR LF is CR", true, "ab\r\ncd", "ab\rcd", ""},
      {"CR NUL is CR", true, std::string("ab\r\0cd", 6), "ab\rcd", ""},
      {"bare CR keeps the next byte", true, "ab\rcd\r\r\n", "ab\rcd\r\r", ""},
      {"binary peer keeps CR LF", true, B({kIac, kWill, kBinary}) + "a\r\nb", "a\r\nb", B({kIac, kDo, kBinary})},
      {"client sends its window size", false, B({kIac, kDo, kNaws}), "", naws},
      {"client repeats WILL TERMINAL-TYPE", false, B({kIac, kDo, kTerminalType, kIac, kDo, kTerminalType}), "",
       B({kIac, kWill, kTerminalType, kIac, kWill, kTerminalType})},
      {"client answers SEND", false, B({kIac, kSb, kTerminalType, kSend, kIac, kSe}), "",
       B({kIac, kSb, kTerminalType, kIs}) + "ansi" + B({kIac, kSe})},
      {"client asks the terminal type on WILL", false, B({kIac, kWill, kTerminalType}), "",
       B({kIac, kSb, kTerminalType, kSend, kIac, kSe})},
      {"client keeps CR LF", false, "a\r\nb", "a\r\nb", ""},
      {"client ignores WILL ECHO it never asked", false, B({kIac, kWill, kEcho}), "", ""},
  };
}

}  // namespace

// Each case is fed whole, then split once at every position, then fed byte by byte. All three ways
// must give the same data and replies, so filter state must carry across reads.
TEST(TelnetFilter, EverySplitPointGivesTheSameResult) {
  for (const StreamCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    {
      Rig rig(c.server, c.server ? kServerOptions : kClientOptions);
      EXPECT_EQ(rig.Feed(c.input), c.data);
      EXPECT_EQ(rig.Sent(), c.replies);
    }
    // k covers every inner split point; for a 3-byte input that means splitting after byte 1 and
    // after byte 2.
    for (size_t k = 1; k < c.input.size(); ++k) {
      SCOPED_TRACE(k);
      Rig rig(c.server, c.server ? kServerOptions : kClientOptions);
      std::string data = rig.Feed(c.input.substr(0, k));
      data += rig.Feed(c.input.substr(k));
      EXPECT_EQ(data, c.data);
      EXPECT_EQ(rig.Sent(), c.replies);
    }
    {
      Rig rig(c.server, c.server ? kServerOptions : kClientOptions);
      std::string data;
      for (char ch : c.input) data += rig.Feed(std::string(1, ch));
      EXPECT_EQ(data, c.data);
      EXPECT_EQ(rig.Sent(), c.replies);
    }
  }
}

TEST(TelnetFilter, CrLastInAReadWaitsForItsFollower) {
  Rig rig(true, kServerOptions);
  // A CR at the end of a read is held back, because only the byte after it tells whether it ends a
  // line or is data.
  EXPECT_EQ(rig.Feed("ab\r"), "ab");
  EXPECT_EQ(rig.Drain(), "");  // still held
  // The LF after the held CR is swallowed, and the CR comes out alone.
  EXPECT_EQ(rig.Feed("\n"), "\r");
  // This CR is held again, waiting for the next read.
  EXPECT_EQ(rig.Feed("x\r"), "x");
  EXPECT_EQ(rig.Feed("y"), "\ry");  // a bare CR: the follower is data
}

TEST(TelnetFilter, NegotiatedStateAndSubNegotiationValues) {
  Rig rig(true, kServerOptions);
  // The NAWS body 0 255 255 0 37 is width 0x00FF, with its 255 doubled as IAC IAC, then height
  // 0x0025. That gives 255 columns and 37 rows.
  rig.Feed(B({kIac, kDo, kBinary, kIac, kDo, kEcho, kIac, kDo, kSga, kIac, kSb, kNaws, 0, 255, 255, 0, 37, kIac,
              kSe, kIac, kSb, kTerminalType, kIs}) +
           "xterm-256color" + B({kIac, kSe}));
  const TelnetState s = rig.t->State();
  EXPECT_TRUE(s.localBinary);
  EXPECT_TRUE(s.echoOn);
  EXPECT_TRUE(s.sgaOn);
  // The peer never said WILL BINARY, so only our side is binary.
  EXPECT_FALSE(s.remoteBinary);
  EXPECT_EQ(s.peerColumns, 255);
  EXPECT_EQ(s.peerRows, 37);
  EXPECT_STREQ(s.terminalTypeReceived, "xterm-256color");
}

TEST(TelnetFilter, LongTerminalTypeIsCutToItsField) {
  Rig rig(true, kServerOptions);
  const std::string name(300, 'T');
  EXPECT_EQ(rig.Feed(B({kIac, kSb, kTerminalType, kIs}) + name + B({kIac, kSe}) + "ok"), "ok");
  // The 300-character name is cut to 99 characters, leaving room for the terminator in the C
  // string. The rest is still consumed, so ok comes through as data.
  EXPECT_EQ(std::string(rig.t->State().terminalTypeReceived), std::string(99, 'T'));
}

TEST(TelnetFilter, EndlessSubNegotiationNeitherFillsNorStalls) {
  Rig rig(true, kServerOptions);
  // Opens a sub-negotiation for unknown option 99 and does not close it.
  EXPECT_EQ(rig.Feed("before" + B({kIac, kSb, 99})), "before");
  const std::string junk(1000, 'q');
  // 100000 bytes of body must yield no data, keep the line connected and never stop the filter
  // from taking input.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(rig.Feed(junk), "");
    ASSERT_EQ(rig.t->IsConnected(), 1);
  }
  // An escaped IAC inside does not end it; IAC SE does.
  EXPECT_EQ(rig.Feed(B({kIac, kIac, 'r', kIac, kSe}) + "after"), "after");
  // Once the sub-negotiation has ended, IAC IAC is data again and reads as a single 255.
  EXPECT_EQ(rig.Feed(B({kIac, kIac})), "\xff");
}

namespace {

// A TCP pair on loopback (urgent data needs TCP): the accepted end under a
// Telnet server connection with the FTP control connection's options.
struct TcpRig {
  plat::UniqueFd peer;
  std::unique_ptr<TelnetServerConnection> t;
  // Binds port 0 on loopback, reads the chosen port back with getsockname, then connects and
  // accepts, so both ends live in this process.
  TcpRig() {
    plat::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener.get(), 1) != 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("listen");
    }
    peer.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(peer.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    const int on = 1;
    // Turns off Nagle's delay on the peer, so small sends go out at once instead of being held to
    // merge with later ones.
    setsockopt(peer.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) throw std::runtime_error("accept");
    // Uses option set 0, the same one that makes the quiet rig send no offers.
    t = std::make_unique<TelnetServerConnection>(new SocketConnection(fd, true), 0);
  }
  void Send(const std::string& bytes, bool urgent) {
    // MSG_OOB marks the last byte of this send as urgent.
    ASSERT_EQ(send(peer.get(), bytes.data(), bytes.size(), urgent ? MSG_OOB : 0), static_cast<ssize_t>(bytes.size()));
  }
  // What the filter gives until `want` bytes came or a wait of 30 s passed
  // without a byte (the filter fills what it is asked for, so it is asked
  // for no more than is due).
  std::string Read(size_t want) {
    std::string out;
    char buf[64];
    while (out.size() < want) {
      uint32_t n = 0;
      t->RxBlock(buf, static_cast<uint32_t>(std::min(sizeof buf, want - out.size())), &n, 30000);
      // A 30 s wait that brings nothing ends the loop, and the read returns what came so far.
      if (n == 0) break;
      out.append(buf, n);
    }
    return out;
  }
};

}  // namespace

// Urgent data over TCP in the forms FTP clients send with ABOR: a Synch
// (its Data Mark at the urgent byte or right after it) and urgent data that
// carries no Data Mark at all (a whole "ABOR" line sent urgent), which is
// plain data, not a reason to drop what follows.
TEST(TelnetFilter, UrgentDataWithAndWithoutADataMark) {
  struct Part {
    std::string bytes;
    bool urgent;
  };
  struct Case {
    const char* name;
    std::vector<Part> parts;
    std::string data;
  };
  // Nothing is dropped in the first and last cases. In the middle two, only the commands vanish
  // and the line after the Data Mark comes through, with CR LF read as CR.
  const Case cases[] = {
      {"ABOR line sent urgent, no Data Mark", {{"ABOR\r\n", true}, {"NOOP\r\n", false}}, "ABOR\rNOOP\r"},
      {"IP, then IAC DM urgent, then ABOR",
       {{B({kIac, 244}), false}, {B({kIac, kDm}), true}, {"ABOR\r\n", false}},
       "ABOR\r"},
      {"IAC IP IAC urgent, then DM and ABOR", {{B({kIac, 244, kIac}), true}, {B({kDm}) + "ABOR\r\n", false}},
       "ABOR\r"},
      {"one urgent data byte", {{"ab", false}, {"!", true}, {"cd\r\n", false}}, "ab!cd\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpRig rig;
    for (const Part& p : c.parts) rig.Send(p.bytes, p.urgent);
    EXPECT_EQ(rig.Read(c.data.size()), c.data);
    // After a Data Mark has been reached, the filter must not be left discarding.
    EXPECT_FALSE(rig.t->State().discardToMark);
    // Nothing after it is swallowed either.
    rig.Send("NOOP\r\n", false);
    // The 5 bytes are NOOP plus CR; the filter takes the LF.
    EXPECT_EQ(rig.Read(5), "NOOP\r");
  }
}

TEST(TelnetOutput, DoublingAndLineEnds) {
  {
    Rig server(true, kServerOptions);
    uint32_t written = 0;
    // 5 bytes go in and 5 are reported written, yet 7 go out. Each 255 is doubled, and the count
    // is of the caller's bytes.
    EXPECT_EQ(server.t->TxBlock("a\xff" "b\r\xff", 5, &written), 0u);
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(server.Sent(), "a\xff\xff" "b\r\xff\xff");  // a server never adds LF
  }
  {
    Rig client(false, kClientOptions);
    uint32_t written = 0;
    client.t->TxBlock("a\rb\xff", 4, &written);
    // A client turns CR into CR LF and doubles 255, unlike the server above.
    EXPECT_EQ(client.Sent(), "a\r\nb\xff\xff");
    // Through the waiting write as well.
    EXPECT_EQ(client.t->TxBlockAll("\r", 1, true), 0u);
    EXPECT_EQ(client.Sent(), "\r\n");
  }
}

TEST(TelnetOutput, OpeningOffers) {
  Rig server(true, kServerOptions);
  server.t->SendOffers();
  // The server first asks for the window size, then offers binary, echo and SGA.
  EXPECT_EQ(server.Sent(), B({kIac, kDo, kNaws, kIac, kWill, kBinary, kIac, kWill, kEcho, kIac, kWill, kSga}));
  Rig client(false, kClientOptions);
  client.t->SendOffers();
  EXPECT_EQ(client.Sent(), B({kIac, kWill, kNaws, kIac, kWill, kTerminalType, kIac, kWill, kSga}));
  Rig quiet(true, 0);
  quiet.t->SendOffers();
  EXPECT_EQ(quiet.Sent(), "");
}

TEST(TelnetFilter, PeerCloseEndsTheLine) {
  Rig rig(true, kServerOptions);
  EXPECT_EQ(rig.Feed("bye"), "bye");
  // Closing the peer's end makes the next read see the end of the stream.
  rig.pair.theirs.reset();
  char buf[8];
  uint32_t n = 0;
  EXPECT_EQ(rig.t->RxBlock(buf, sizeof buf, &n, 0), kCarrierLost);
  EXPECT_EQ(rig.t->IsConnected(), 0);
  uint16_t v = 0;
  EXPECT_EQ(rig.t->RxCharWait(&v, false, true, 100), kCarrierLost);
}

// Random streams rich in commands: fed whole and fed in random pieces, the
// filter must give the same data and the same answers, and never misbehave.
TEST(TelnetFuzz, RandomStreamsAndSplits) {
  // A fixed seed makes every round repeatable, so a failing round can be run again.
  std::mt19937 rng(20240601);
  // IAC appears three times in the alphabet, making commands and doubled IACs frequent.
  const int alphabet[] = {kIac, kIac, kIac, kSe, kDm, kSb, kWill, kWont, kDo, kDont, kBinary, kEcho, kSga,
                          kTerminalType, kNaws, kLinemode, kIs, kSend, '\r', '\n', 0, 'a', 'b', 241, 99};
  for (int round = 0; round < 300; ++round) {
    std::string input(rng() % 300, '\0');
    for (auto& ch : input) ch = static_cast<char>(alphabet[rng() % std::size(alphabet)]);
    input += "END";
    const bool server = rng() % 2;
    // A random option mask below 64, used for whichever side was drawn.
    const uint32_t options = rng() % 64;
    std::string wholeData, wholeSent;
    {
      Rig rig(server, options);
      wholeData = rig.Feed(input);
      wholeSent = rig.Sent();
    }
    Rig rig(server, options);
    std::string data;
    for (size_t at = 0; at < input.size();) {
      // Pieces are 1 to 12 bytes long; substr clamps the last piece at the end of the input.
      const size_t n = 1 + rng() % 12;
      data += rig.Feed(input.substr(at, n));
      at += n;
    }
    ASSERT_EQ(data, wholeData) << "round " << round;
    ASSERT_EQ(rig.Sent(), wholeSent) << "round " << round;
    // Data can only shrink: commands are dropped, and pairs such as IAC IAC or CR LF become one
    // byte.
    ASSERT_LE(data.size(), input.size());
  }
}
