// The chat server driven over TCP by raw-socket clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "ChatClient.h"
#include "chat/ombrel/ChatServer.h"
#include "platform/FdIo.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"
#include "support/Waits.h"

using chattest::ChatClient;
using namespace std::chrono_literals;

namespace {

// Waits for a state the server reaches; the time is only a bound for a
// test that would otherwise hang.
bool WaitFor(const std::function<bool()>& ok, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return ok();
}

class OmbrelServer : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir / "bbs").c_str(), 0755);
    mkdir((dir / "Temp").c_str(), 0755);
    options.port = 0;
    options.logPath = dir / "bbs/Ombrel.Log";
    options.tempDir = dir / "Temp";
    options.verbose = verbose;
    // Every caller here comes from 127.0.0.1: the cap of an address is met
    // only in the test of it.
    options.maxPerAddress = 1000;
    log.SetVerbose(verbose);
    ASSERT_TRUE(log.Open(options.logPath));
    screen = std::make_unique<ombrel::StatusScreen>([this](std::string_view s) {
      std::lock_guard lock(screenLock);
      screenBytes += s;
      return true;
    });
    service = std::make_unique<ombrel::OmbrelService>(options, log, screen.get());
    ASSERT_EQ(service->Listen(), 0u);
    ASSERT_NE(service->port(), 0);
    service->Start();
  }
  void TearDown() override { service->Stop(); }

  ombrel::ChatServer& server() { return service->server(); }
  uint16_t port() const { return service->port(); }
  std::string Screen() {
    std::lock_guard lock(screenLock);
    return screenBytes;
  }
  std::string LogText() { return plattest::ReadFile(options.logPath); }

  // Shows that `to` got nothing before now: `from` sends a node message to
  // `toNode` (the node `to` registered with), which the server handles
  // after everything `from` sent before, so it is the next thing `to` reads.
  void NothingBefore(ChatClient& from, ChatClient& to, uint32_t toNode) {
    const std::string marker = "marker " + std::to_string(++markers);
    from.Message(chat::kTypeNodeMsg, static_cast<int32_t>(toNode), marker);
    auto p = to.Read();
    ASSERT_TRUE(p) << marker;
    EXPECT_EQ(p->text, marker);
  }
  int markers = 0;

  // A new service with the options as they are now.
  void Restart() {
    service->Stop();
    service = std::make_unique<ombrel::OmbrelService>(options, log, screen.get());
    ASSERT_EQ(service->Listen(), 0u);
    service->Start();
  }

  // A registered client, in an area when one is given.
  std::unique_ptr<ChatClient> User(const std::string& name, uint32_t node, const std::string& area = "") {
    auto c = std::make_unique<ChatClient>(port());
    EXPECT_TRUE(c->connected());
    const size_t before = server().UserCount();
    c->Register(name, node);
    EXPECT_TRUE(WaitFor([&] { return server().UserCount() == before + 1; })) << name;
    if (!area.empty()) {
      c->Join(area);
      EXPECT_TRUE(WaitFor([&] { return !server().AreaOf(name).empty(); })) << name;
    }
    return c;
  }

  bool verbose = false;
  plattest::TempDir dir;
  plattest::ScopedIpcDir ipc;
  ombrel::Options options;
  ombrel::OmbrelLog log;
  std::mutex screenLock;
  std::string screenBytes;
  std::unique_ptr<ombrel::StatusScreen> screen;
  std::unique_ptr<ombrel::OmbrelService> service;
};

TEST_F(OmbrelServer, AreaMessagesReachEveryOtherUserOfTheAreaFromTheRegisteredSender) {
  auto a = User("Anna", 1, "Lobby");
  auto b = User("Ben", 2, "Lobby");
  auto c = User("Cleo", 3, "LOBBY");  // the same area in another case
  auto d = User("Dan", 4, "Other");
  EXPECT_EQ(server().AreaOf("Cleo"), "Lobby");

  // The body claims node 99; the packet goes out from the registered node.
  a->Message(chat::kTypeAreaMsg, 55, "hello all", 99);
  for (auto* r : {b.get(), c.get()}) {
    auto p = r->Read();
    ASSERT_TRUE(p);
    EXPECT_EQ(+p->header.type, chat::kTypeAreaMsg);
    EXPECT_EQ(+p->body.from, 1);
    EXPECT_EQ(+p->body.to, 0);
    EXPECT_EQ(p->text, "hello all");
    EXPECT_EQ(+p->body.textcheck, Crc32Buffer("hello all", 9));
    EXPECT_NE(+p->header.time, 0u);
  }
  NothingBefore(*a, *a, 1);
  NothingBefore(*a, *d, 4);
  // The second kind is routed the same way.
  d->Message(chat::kTypeAreaMsg2, 0, "over there");
  NothingBefore(*d, *a, 1);
}

TEST_F(OmbrelServer, NodeAndApplicationMessagesFindTheirTarget) {
  auto a = User("Anna", 1, "Lobby");
  auto b = User("Ben", 2, "Lobby");
  auto c = User("Cleo", 3, "Lobby");
  struct Case {
    uint32_t type;
    int32_t to;
    std::string text;
    bool toBen, toCleo;
    std::string received;
  } cases[] = {
      {chat::kTypeNodeMsg, 2, "to ben", true, false, "to ben"},
      {chat::kTypeNodeMsg2, 3, "to cleo", false, true, "to cleo"},
      {chat::kTypeNodeMsg, 9, "to nobody", false, false, ""},
      {chat::kTypeAppFirst, 2, "app to ben", true, false, "app to ben"},
      {chat::kTypeAppFirst + 5, 9, "app to area", true, true, "app to area"},  // no node 9: the area
      {chat::kTypeAppFirst, -1, "app to none", false, false, ""},
      {chat::kTypeNodeMsg, 2, std::string("cut\0here", 8), true, false, "cut"},
  };
  for (const auto& k : cases) {
    a->Message(k.type, k.to, k.text);
    for (auto [client, expected, node] : {std::tuple{b.get(), k.toBen, 2u}, std::tuple{c.get(), k.toCleo, 3u}}) {
      if (!expected) {
        NothingBefore(*a, *client, node);
        continue;
      }
      auto p = client->Read();
      ASSERT_TRUE(p) << k.type << " " << k.to;
      EXPECT_EQ(+p->header.type, k.type);
      EXPECT_EQ(+p->body.from, 1);
      EXPECT_EQ(+p->body.to, k.to);
      EXPECT_EQ(p->text, k.received);
      EXPECT_EQ(+p->body.length, k.received.size());
    }
  }
  NothingBefore(*a, *a, 1);
}

TEST_F(OmbrelServer, LeavingAndAreasWithLongNames) {
  auto a = User("Anna", 1, "Lobby");
  auto b = User("Ben", 2, "Lobby");
  b->Message(chat::kTypeLeaveArea, 0, "");
  ASSERT_TRUE(WaitFor([&] { return server().AreaOf("Ben").empty(); }));
  a->Message(chat::kTypeAreaMsg, 0, "anyone?");
  NothingBefore(*a, *b, 2);
  b->Message(chat::kTypeLeaveArea, 0, "");  // in no area: nothing changes

  // An area named with 11 characters can be joined, but gets no area messages.
  a->Join("ElevenChars");
  ASSERT_TRUE(WaitFor([&] { return server().AreaOf("Anna") == "ElevenChars"; }));
  b->Join("elevenchars");
  ASSERT_TRUE(WaitFor([&] { return server().AreaOf("Ben") == "ElevenChars"; }));
  a->Message(chat::kTypeAreaMsg, 0, "unheard");
  NothingBefore(*a, *b, 2);
  // Ten characters are delivered.
  a->Join("TenCharsXY");
  ASSERT_TRUE(WaitFor([&] { return server().AreaOf("Anna") == "TenCharsXY"; }));
  b->Join("tencharsxy");
  ASSERT_TRUE(WaitFor([&] { return server().AreaOf("Ben") == "TenCharsXY" && server().AreaOf("Anna") == "TenCharsXY"; }));
  a->Message(chat::kTypeAreaMsg, 0, "heard");
  auto p = b->Read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "heard");
}

TEST_F(OmbrelServer, DuplicateNamesPresenceFilesAndDisconnects) {
  auto bob = User("Bob", 1);
  auto bob2 = User("BOB", 2);  // the user count (1) is appended
  const std::string temp = options.tempDir;
  // The presence file follows the registration.
  auto present = [&](const std::string& name) {
    return WaitFor([&] { return plattest::ReadFile(temp + "/" + name) == "He's on Ombrel."; });
  };
  EXPECT_TRUE(present("Bob"));
  EXPECT_TRUE(present("BOB1"));
  // A second registration on the same connection does not enter it twice.
  bob2->Register("Again", 2);
  bob2->Join("After");  // handled after the registration
  ASSERT_TRUE(WaitFor([&] { return server().AreaOf("BOB1") == "After"; }));
  EXPECT_EQ(server().UserCount(), 2u);
  EXPECT_TRUE(WaitFor([&] { return Screen().find("BOB1") != std::string::npos; }));

  bob2->Close();
  ASSERT_TRUE(WaitFor([&] { return server().UserCount() == 1; }));
  ASSERT_TRUE(WaitFor([&] { return !std::filesystem::exists(temp + "/BOB1"); }));
  EXPECT_TRUE(std::filesystem::exists(temp + "/Bob"));
  // The row of node 2 shows the user gone.
  EXPECT_TRUE(WaitFor([&] {
    return Screen().find("\033[9;2H02\033[9;6HWaiting for User    \033[9;28HNone      \033[9;42H00") !=
           std::string::npos;
  }));
  // With Bob1 taken by a user, the next Bob gets the next free number.
  auto third = User("Bob2", 3);
  auto fourth = User("bob", 4);
  EXPECT_TRUE(present("bob3"));
}

TEST_F(OmbrelServer, HostileNamesRegisterNobodyAndTouchNoFile) {
  const std::string names[] = {"../evil", "..", ".", "a/b", "a\\b", "", std::string("\x1b[2Jx"), "C:x",
                               std::string(300, 'n')};
  for (const auto& name : names) {
    ChatClient c(port());
    c.Register(name, 5);
    EXPECT_TRUE(c.ClosedWithin(20000)) << name;
  }
  EXPECT_EQ(server().UserCount(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(options.tempDir));
  EXPECT_FALSE(std::filesystem::exists(dir / "evil"));
  EXPECT_EQ(LogText().find('\x1b'), std::string::npos);

  // A link in the folder under a user's name is not followed out of it.
  plattest::WriteFile(dir / "outside", "untouched");
  std::filesystem::create_symlink(dir / "outside", options.tempDir + "/Carol");
  auto carol = User("Carol", 6);
  EXPECT_EQ(plattest::ReadFile(dir / "outside"), "untouched");
}

TEST_F(OmbrelServer, UnregisteredConnectionsMayOnlyRegister) {
  auto ben = User("Ben", 2, "Lobby");
  ChatClient rogue(port());
  rogue.Message(chat::kTypeNodeMsg, 2, "spoofed", 2);
  EXPECT_TRUE(rogue.ClosedWithin(20000));
  ChatClient joiner(port());
  joiner.Join("Lobby");
  EXPECT_TRUE(joiner.ClosedWithin(20000));
  NothingBefore(*ben, *ben, 2);
  EXPECT_EQ(server().UserCount(), 1u);
}

TEST_F(OmbrelServer, BrokenPacketsCloseTheConnection) {
  auto badBody = chat::BuildMessagePacket(chat::kTypeAreaMsg, 0, 1, 0, "x");
  badBody[chat::kHeaderSize + 5] ^= 1;
  auto tooLong = chat::BuildMessagePacket(chat::kTypeAreaMsg, 0, 1, 0, "");
  chat::ChatMessageBody body{};
  body.length = chat::kMaxTextLength + 1;
  chat::EncodeBody(body, tooLong.data() + chat::kHeaderSize);
  chat::EncodeHeader({chat::kTypeAreaMsg, 0, 0, Crc32Buffer(tooLong.data() + chat::kHeaderSize, chat::kBodySize)},
                     tooLong.data());
  for (const auto& bytes : {badBody, tooLong}) {
    auto c = User("Eve", 7, "Lobby");
    c->Send(bytes);
    EXPECT_TRUE(c->ClosedWithin(20000));
    ASSERT_TRUE(WaitFor([&] { return server().UserCount() == 0; }));
  }
  auto badReg = chat::BuildRegistrationPacket("Mallory", 8);
  badReg[chat::kHeaderSize + 600 - 80] ^= 1;
  ChatClient c(port());
  c.Send(badReg);
  EXPECT_TRUE(c.ClosedWithin(20000));
  EXPECT_EQ(server().UserCount(), 0u);
}

TEST_F(OmbrelServer, AHalfPacketEndsTheConnectionAfterItsTimeOut) {
  auto a = User("Anna", 1, "Lobby");
  auto b = User("Ben", 2, "Lobby");
  const auto whole = chat::BuildMessagePacket(chat::kTypeAreaMsg, 0, 1, 0, "never finished");
  a->Send(std::string_view(reinterpret_cast<const char*>(whole.data()), chat::kHeaderSize + 10));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(a->ClosedWithin(20000));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2500ms);
  ASSERT_TRUE(WaitFor([&] { return server().UserCount() == 1; }));  // Anna freed after her line closed
  NothingBefore(*b, *b, 2);
  // A type of its own is consumed alone and the connection goes on.
  const uint8_t lone[16] = {7};
  b->Send(std::string_view(reinterpret_cast<const char*>(lone), 16));
  auto c = User("Cleo", 3, "Lobby");
  b->Message(chat::kTypeAreaMsg, 0, "still here");
  auto p = c->Read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "still here");
}

TEST_F(OmbrelServer, UsersComeAndGoWhileOthersSendToThem) {
  // Senders route to users whose connections end at the same moment; a user
  // must outlive every thread that may still queue to it (the sanitizer
  // build sees it when not).
  auto a = User("Anna", 1, "Lobby");
  auto b = User("Ben", 2, "Lobby");
  std::atomic<bool> done{false};
  std::thread sender([&] {
    int i = 0;
    while (!done) {
      a->Message(chat::kTypeAreaMsg, 0, "flood " + std::to_string(i));
      b->Message(chat::kTypeNodeMsg, 7, "to seven " + std::to_string(i++));
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int round = 0; round < 15; ++round) {
    ChatClient c(port());
    c.Register("Visitor", 7);
    c.Join("Lobby");
    ASSERT_TRUE(WaitFor([&] { return server().UserCount() == 3; }));
    c.Close();
    ASSERT_TRUE(WaitFor([&] { return server().UserCount() == 2; }));
  }
  done = true;
  sender.join();
  EXPECT_TRUE(WaitFor([&] { return server().UserCount() == 2; }));
  // Presence files go before the user leaves the list.
  for (const auto& entry : std::filesystem::directory_iterator(options.tempDir))
    EXPECT_EQ(entry.path().filename().string().rfind("Visitor", 0), std::string::npos) << entry.path();
}

// Callers that send their last packets and hang up at once: every packet
// is handled as if they had stayed, then they are gone. A member's last
// lines, and a newcomer that registers, joins, talks and hangs up in one
// go, with texts past the line's 8 KB buffer.
TEST_F(OmbrelServer, PacketsSentJustBeforeAHangUpAreHandled) {
  auto b = User("Ben", 2, "Lobby");
  const auto append = [](std::string& to, const std::vector<uint8_t>& packet) {
    to.append(reinterpret_cast<const char*>(packet.data()), packet.size());
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto a = User("Anna", 1, "Lobby");
    std::vector<std::string> texts;
    std::string batch;
    for (int i = 0; i < 10; ++i) {
      texts.push_back("last words " + std::to_string(i));
      append(batch, chat::BuildMessagePacket(chat::kTypeAreaMsg, 0, 1, 0, texts.back()));
    }
    a->Send(batch);
    a->Close();
    for (const std::string& text : texts) {
      auto p = b->Read();
      ASSERT_TRUE(p) << text;
      EXPECT_EQ(p->text, text);
    }
    ASSERT_TRUE(WaitFor([&] { return server().UserCount() == 1; }));

    ChatClient c(port());
    batch.clear();
    texts.clear();
    append(batch, chat::BuildRegistrationPacket("Cleo", 3));
    append(batch, chat::BuildMessagePacket(chat::kTypeJoinArea, 0, 3, 0, "Lobby"));
    for (int i = 0; i < 3; ++i) {
      texts.push_back(std::string(5000, static_cast<char>('a' + i)));
      append(batch, chat::BuildMessagePacket(chat::kTypeAreaMsg, 0, 3, 0, texts.back()));
    }
    texts.push_back("and goodbye");
    append(batch, chat::BuildMessagePacket(chat::kTypeNodeMsg, 2, 3, 2, texts.back()));
    c.Send(batch);
    c.Close();
    for (const std::string& text : texts) {
      auto p = b->Read();
      ASSERT_TRUE(p) << text.substr(0, 20);
      EXPECT_EQ(p->text, text);
      EXPECT_EQ(p->body.from, 3u);
    }
    ASSERT_TRUE(WaitFor([&] { return server().UserCount() == 1; }));
  }
}

// A caller that hangs up while the server still answers it: the answers
// find the line dead, and what the caller sent before it hung up is still
// all handled. (Its messages to itself come back to a closed socket.)
TEST_F(OmbrelServer, AnswersToACallerThatHungUpDoNotCutItsLastPacketsShort) {
  auto b = User("Ben", 2, "Lobby");
  auto a = User("Anna", 1, "Lobby");
  std::string batch;
  std::vector<std::string> toBen;
  for (int i = 0; i < 30; ++i) {
    const auto self = chat::BuildMessagePacket(chat::kTypeNodeMsg, 0, 1, 1, std::string(1000, 's'));
    batch.append(reinterpret_cast<const char*>(self.data()), self.size());
    toBen.push_back(std::to_string(i) + std::string(1000, 'b'));
    const auto out = chat::BuildMessagePacket(chat::kTypeNodeMsg, 0, 1, 2, toBen.back());
    batch.append(reinterpret_cast<const char*>(out.data()), out.size());
  }
  a->Send(batch);
  a->Close();
  for (const std::string& text : toBen) {
    auto p = b->Read();
    ASSERT_TRUE(p) << text.substr(0, 3);
    EXPECT_EQ(p->text, text);
  }
  EXPECT_TRUE(WaitFor([&] { return server().UserCount() == 1; }));
}

TEST_F(OmbrelServer, LogKeepsPrivateTextsOutAndControlBytesOff) {
  auto a = User("Anna", 1, "Lobby");
  auto b = User("Ben", 2, "Lobby");
  a->Message(chat::kTypeNodeMsg, 2, "secret-words");
  ASSERT_TRUE(b->Read());
  a->Message(chat::kTypeAreaMsg, 0, "public\x1b[31mwords\r\nforged line");
  ASSERT_TRUE(b->Read());
  const std::string text = LogText();
  EXPECT_EQ(text.find("secret-words"), std::string::npos);
  EXPECT_NE(text.find("Server Sending MsgFrom = 1, Type = 102, MsgTo = 2, Text = (private)"), std::string::npos);
  EXPECT_NE(text.find("Text = public[31mwordsforged line\r\n"), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

// A member that reads nothing while another talks to its area: its queue
// stops at the cap and the member is dropped; the others are served on.
TEST_F(OmbrelServer, MemberThatReadsNothingIsDroppedAtItsQueueCap) {
  options.queueCapBytes = 256 * 1024;
  Restart();
  auto a = User("Anna", 1, "Lobby");
  auto deaf = User("Deaf", 2, "Lobby");
  auto c = User("Cleo", 3, "Lobby");
  // Far more than the socket buffers between the server and Deaf hold;
  // Cleo takes each message as it comes.
  const std::string text(16 * 1024, 't');
  size_t sent = 0, cleoGot = 0;
  for (; sent < 3000 && server().UserCount() == 3; ++sent) {
    a->Message(chat::kTypeAreaMsg, 0, text);
    if (auto p = c->Read(); p && p->text == text) ++cleoGot;
  }
  EXPECT_TRUE(WaitFor([&] { return server().UserCount() == 2; }));
  EXPECT_LT(sent, 3000u);
  EXPECT_EQ(cleoGot, sent);
  EXPECT_TRUE(deaf->ClosedWithin(20000));
  // Cleo goes on being served.
  a->Message(chat::kTypeAreaMsg, 0, "after");
  auto p = c->Read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "after");
  EXPECT_NE(LogText().find("Deaf reads nothing"), std::string::npos);
  EXPECT_EQ(server().AreaOf("Anna"), "Lobby");
}

// Time limits nothing a client sends can stretch: a connection must
// register within its limit, and a packet must arrive whole within its own
// time from its first byte, however often single bytes come.
TEST_F(OmbrelServer, TricklingClientsMeetTheirLimits) {
  options.registerLimitMs = 600;
  Restart();
  // Silent, and trickling a registration a byte every 100 ms.
  ChatClient silent(port());
  ChatClient trickle(port());
  const auto reg = chat::BuildRegistrationPacket("Slow", 4);
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (size_t i = 0; i < reg.size() && !closed; ++i) {
    trickle.Send(std::string_view(reinterpret_cast<const char*>(&reg[i]), 1));
    closed = trickle.ClosedWithin(100);
  }
  EXPECT_TRUE(closed || trickle.ClosedWithin(20000));
  // The whole registration would take a minute at this pace: the limit
  // (0.6 s) ends it long before. The bound leaves a loaded machine room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  EXPECT_TRUE(silent.ClosedWithin(20000));
  EXPECT_EQ(server().UserCount(), 0u);
  // A registered user trickling a message: closed after the packet's time.
  auto a = User("Anna", 1, "Lobby");
  const auto msg = chat::BuildMessagePacket(chat::kTypeAreaMsg, 0, 1, 0, std::string(200, 'm'));
  start = std::chrono::steady_clock::now();
  closed = false;
  for (size_t i = 0; i < msg.size() && !closed; ++i) {
    a->Send(std::string_view(reinterpret_cast<const char*>(&msg[i]), 1));
    closed = a->ClosedWithin(150);
  }
  EXPECT_TRUE(closed);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2500ms);
  // A third of the packet's bytes at this pace; whole, it would take 40 s.
  EXPECT_LT(took, 15s);
}

// The temp folder is the node programs' too: a file ombrel did not make for
// the user is neither written nor deleted, whatever name a caller takes.
TEST_F(OmbrelServer, PresenceFilesOfOthersAreLeftAlone) {
  const std::string temp = options.tempDir;
  plattest::WriteFile(temp + "/NODE3.BSY", "node 3 is busy with a caller");
  auto intruder = User("NODE3.BSY", 9);
  intruder->Close();
  ASSERT_TRUE(WaitFor([&] { return server().UserCount() == 0; }));
  EXPECT_EQ(plattest::ReadFile(temp + "/NODE3.BSY"), "node 3 is busy with a caller");
  EXPECT_NE(LogText().find("A file named NODE3.BSY is in the temp folder already"), std::string::npos);

  // A file put in the place of the user's own while the user is on is not the user's.
  auto zed = User("Zed", 4);
  ASSERT_TRUE(WaitFor([&] { return plattest::ReadFile(temp + "/Zed") == "He's on Ombrel."; }));
  ASSERT_EQ(unlink((temp + "/Zed").c_str()), 0);
  plattest::WriteFile(temp + "/Zed", "someone else's");
  zed->Close();
  ASSERT_TRUE(WaitFor([&] { return server().UserCount() == 0; }));
  EXPECT_EQ(plattest::ReadFile(temp + "/Zed"), "someone else's");
  // The server's own file goes with its user.
  auto amy = User("Amy", 5);
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(temp + "/Amy"); }));
  amy->Close();
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(temp + "/Amy"); }));
}

// An area lives while it has members: one caller joining area after area
// leaves one area behind, and none once it leaves.
TEST_F(OmbrelServer, AreasWithoutMembersAreFreed) {
  auto a = User("Anna", 1, "Lobby");
  auto b = User("Ben", 2, "Lobby");
  std::string batch;
  for (int i = 0; i < 5000; ++i) {
    const auto p = chat::BuildMessagePacket(chat::kTypeJoinArea, 0, 0, 0, "Area" + std::to_string(i));
    batch.append(reinterpret_cast<const char*>(p.data()), p.size());
  }
  a->Send(batch);
  ASSERT_TRUE(WaitFor([&] { return server().AreaOf("Anna") == "Area4999"; }));
  EXPECT_EQ(server().AreaCount(), 2u);  // Lobby (Ben) and Area4999
  a->Message(chat::kTypeLeaveArea, 0, "");
  ASSERT_TRUE(WaitFor([&] { return server().AreaOf("Anna").empty(); }));
  EXPECT_EQ(server().AreaCount(), 1u);
  b->Close();
  ASSERT_TRUE(WaitFor([&] { return server().UserCount() == 1; }));
  EXPECT_EQ(server().AreaCount(), 0u);
  // An area made anew works as before.
  auto c = User("Cleo", 3, "Lobby");
  a->Join("lobby");
  ASSERT_TRUE(WaitFor([&] { return server().AreaOf("Anna") == "Lobby"; }));
  a->Message(chat::kTypeAreaMsg, 0, "back");
  auto p = c->Read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "back");
}

// A caller that sends as fast as it can adds at most its budget a second to
// the log, and one line tells what was left out.
TEST_F(OmbrelServer, OneConnectionCannotFloodTheLog) {
  auto a = User("Anna", 1);  // in no area: every message is only logged
  const size_t before = LogText().size();
  const auto start = std::chrono::steady_clock::now();
  const auto packet = chat::BuildMessagePacket(chat::kTypeAreaMsg, 0, 0, 0, std::string(1000, 'f'));
  std::string batch;
  for (int i = 0; i < 2000; ++i) batch.append(reinterpret_cast<const char*>(packet.data()), packet.size());
  a->Send(batch);  // about 2 MB
  a->Join("Done");
  ASSERT_TRUE(WaitFor([&] { return server().AreaOf("Anna") == "Done"; }));
  a->Close();
  ASSERT_TRUE(WaitFor([&] { return server().UserCount() == 0; }));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t grown = LogText().size() - before;
  // Each second: the budget, the line that passed it, and the summary.
  const double bound = (seconds + 2) * (ombrel::OmbrelLog::kBudgetBytes + 2 * (ombrel::OmbrelLog::kLineBuffer + 64));
  EXPECT_LT(static_cast<double>(grown), bound) << seconds << " s";
  EXPECT_NE(LogText().find("lines of this connection not logged"), std::string::npos);
}

// Members that read nothing cannot hold more than the total cap between
// them, however many there are; the one that reads is served on.
TEST_F(OmbrelServer, QueuedOutputHasATotalCap) {
  options.totalQueueCapBytes = 1u << 20;
  Restart();
  auto a = User("Anna", 1, "Lobby");
  auto c = User("Cleo", 2, "Lobby");
  std::vector<std::unique_ptr<ChatClient>> deaf;
  for (uint32_t n = 3; n < 7; ++n) deaf.push_back(User("Deaf" + std::to_string(n), n, "Lobby"));
  const std::string text(16 * 1024, 't');
  const size_t packet = chat::kHeaderSize + chat::kBodySize + text.size();
  size_t most = 0, sent = 0;
  for (; sent < 3000 && server().UserCount() > 2; ++sent) {
    a->Message(chat::kTypeAreaMsg, 0, text);
    auto p = c->Read();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->text, text);
    most = std::max(most, server().QueuedBytes());
  }
  EXPECT_TRUE(WaitFor([&] { return server().UserCount() == 2; }));
  EXPECT_LT(sent, 3000u);
  EXPECT_LE(most, options.totalQueueCapBytes + 6 * packet);
  for (auto& d : deaf) EXPECT_TRUE(d->ClosedWithin(20000));
}

// Many callers at once are taken at once, even before the accept loop
// gets to them: the listening socket's backlog is the system's, not ten.
TEST_F(OmbrelServer, ManyCallersAtOnceAreNotTurnedBack) {
  service->Stop();
  service = std::make_unique<ombrel::OmbrelService>(options, log, screen.get());
  ASSERT_EQ(service->Listen(), 0u);  // listening, but nobody accepts yet
  std::vector<plat::UniqueFd> socks;
  std::vector<pollfd> polls;
  for (int i = 0; i < 64; ++i) {
    plat::UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(s);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
    polls.push_back({s.get(), POLLOUT, 0});
    socks.push_back(std::move(s));
  }
  // With a backlog of ten the SYNs past it are dropped, and retried after
  // 1, 3, 7 s ... into a queue still full: those callers never connect.
  size_t connected = 0;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (connected < socks.size() && std::chrono::steady_clock::now() < end) {
    poll(polls.data(), polls.size(), 100);
    connected = 0;
    for (auto& p : polls) {
      int err = 0;
      socklen_t len = sizeof err;
      if ((p.revents & POLLOUT) && getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) ++connected;
    }
  }
  EXPECT_EQ(connected, socks.size());
  service->Start();
  auto a = User("Anna", 1);  // and the service then takes them all and goes on
  EXPECT_TRUE(a->connected());
}

// Reads and drops whatever reaches the clients, on a thread of its own,
// so members of a flooded area keep taking their packets.
class Sink {
 public:
  explicit Sink(const std::vector<std::unique_ptr<ChatClient>>& clients) {
    for (const auto& c : clients) fds_.push_back({c->fd(), POLLIN, 0});
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stop_) {
        if (poll(fds_.data(), fds_.size(), 100) <= 0) continue;
        for (auto& p : fds_) {
          if (!(p.revents & POLLIN)) continue;
          const ssize_t n = recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n > 0) bytes_ += static_cast<uint64_t>(n);
          if (n == 0) p.fd = -1;  // dropped by the server: looked at no more
        }
      }
    });
  }
  ~Sink() {
    stop_ = true;
    thread_.join();
  }
  uint64_t bytes() const { return bytes_.load(); }

 private:
  std::vector<pollfd> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

// Ten members flooding their area of a hundred: someone else still
// registers, joins and leaves at once. Each step is timed from its packet
// to its effect; a registration is seen by a node message to oneself.
TEST_F(OmbrelServer, AFloodStarvesNoRegistrationJoinOrLeave) {
  constexpr int kMembers = 100, kFlooders = 10;
  std::vector<std::unique_ptr<ChatClient>> members;
  for (int i = 0; i < kMembers; ++i) members.push_back(User("Member" + std::to_string(i), 100u + static_cast<uint32_t>(i), "Flood"));
  Sink sink(members);
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  for (int f = 0; f < kFlooders; ++f) {
    flooders.emplace_back([&, f] {
      std::string batch;
      for (int i = 0; i < 32; ++i) {
        const auto p = chat::BuildMessagePacket(chat::kTypeAreaMsg, 0, 0, 0, "flood from " + std::to_string(f));
        batch.append(reinterpret_cast<const char*>(p.data()), p.size());
      }
      while (!stop && plat::WriteAll(members[static_cast<size_t>(f)]->fd(), batch.data(), batch.size())) {
      }
    });
  }
  // Ended on every way out of the test, before the members go.
  struct EndFlood {
    std::function<void()> end;
    ~EndFlood() { end(); }
  } endFlood{[&] {
    if (stop.exchange(true)) return;
    for (int f = 0; f < kFlooders; ++f) shutdown(members[static_cast<size_t>(f)]->fd(), SHUT_RDWR);
    for (auto& t : flooders) t.join();
  }};
  // The flood is under way once the members get it.
  ASSERT_TRUE(WaitFor([&] { return sink.bytes() > 1000000; }, 60000));
  using Clock = std::chrono::steady_clock;
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const uint64_t floodBefore = sink.bytes();
  // Rounds of a newcomer registering, joining the flooded area and leaving
  // it. A lock that lets readers in ahead of a waiting writer makes some of
  // these wait seconds, some a minute; the total shows it.
  constexpr int kRounds = 5;
  double worst = 0, total = 0;
  std::vector<std::unique_ptr<ChatClient>> late;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "Late" + std::to_string(round);
    const uint32_t node = 7u + static_cast<uint32_t>(round);
    auto start = Clock::now();
    late.push_back(std::make_unique<ChatClient>(port()));
    ChatClient& c = *late.back();
    c.Register(name, node);
    c.Message(chat::kTypeNodeMsg, static_cast<int32_t>(node), "am I in?");
    const auto self = c.Read(60000);
    const double registered = seconds(Clock::now() - start);
    start = Clock::now();
    c.Join("Flood");
    const bool joined = WaitFor([&] { return server().AreaOf(name) == "Flood"; }, 60000);
    const double joinTook = seconds(Clock::now() - start);
    start = Clock::now();
    c.Message(chat::kTypeLeaveArea, 0, "");
    const bool left = WaitFor([&] { return server().AreaOf(name).empty(); }, 60000);
    const double leaveTook = seconds(Clock::now() - start);
    std::printf("registration %.3f s, join %.3f s, leave %.3f s\n", registered, joinTook, leaveTook);
    ASSERT_TRUE(self);
    EXPECT_EQ(self->text, "am I in?");
    EXPECT_TRUE(joined);
    EXPECT_TRUE(left);
    worst = std::max({worst, registered, joinTook, leaveTook});
    total += registered + joinTook + leaveTook;
  }
  const uint64_t floodDuring = sink.bytes() - floodBefore;

  endFlood.end();
  std::printf("during a flood of %.1f MB to %zu users: worst step %.3f s, all %d rounds %.3f s\n",
              static_cast<double>(floodDuring) / 1e6, server().UserCount(), worst, kRounds, total);
  EXPECT_GT(floodDuring, 0u);  // the steps were timed under the flood
  // Each step takes milliseconds; the bounds leave a loaded machine room.
  EXPECT_LT(worst, 5.0);
  EXPECT_LT(total, 15.0);
}

// Beyond the cap of an address, or of all connections, a caller is closed
// at once and takes no place; a place that frees up is there for the next.
// Callers turned away are told in one log line at a time.
TEST_F(OmbrelServer, ConnectionsAreCappedPerAddressAndInAll) {
  options.maxPerAddress = 2;
  options.maxConnections = 3;
  Restart();
  const auto registered = [&](const char* from, const std::string& name, uint32_t node) {
    auto c = std::make_unique<ChatClient>(port(), from);
    EXPECT_TRUE(c->connected()) << name;
    const size_t before = server().UserCount();
    c->Register(name, node);
    EXPECT_TRUE(WaitFor([&] { return server().UserCount() == before + 1; })) << name;
    return c;
  };
  auto a1 = registered("127.0.0.1", "A1", 1);
  auto a2 = registered("127.0.0.1", "A2", 2);
  const auto firstTurnedAway = std::chrono::steady_clock::now();
  ChatClient a3(port(), "127.0.0.1");
  a3.Register("A3", 3);
  EXPECT_TRUE(a3.ClosedWithin(10000));
  auto b1 = registered("127.0.0.2", "B1", 4);
  ChatClient c1(port(), "127.0.0.3");
  c1.Register("C1", 5);
  EXPECT_TRUE(c1.ClosedWithin(10000));
  EXPECT_EQ(server().UserCount(), 3u);
  // One of the first address's connections ends: its place is free again,
  // and the newcomer is served.
  a1->Close();
  ASSERT_TRUE(WaitFor([&] { return server().UserCount() == 2; }));
  std::unique_ptr<ChatClient> a4;
  ASSERT_TRUE(WaitFor([&] {
    a4 = std::make_unique<ChatClient>(port(), "127.0.0.1");
    a4->Register("A4", 6);
    return !a4->ClosedWithin(200);
  }));
  b1->Message(chat::kTypeNodeMsg, 6, "welcome");
  auto p = a4->Read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "welcome");
  const std::string text = LogText();
  const size_t told = text.find("Turned away 1 caller(s) over the caps of 2 connections from one address and 3 in all; "
                                "the last from 127.0.0.1, over the cap of connections from its address");
  EXPECT_NE(told, std::string::npos) << text;
  // Those turned away after it came within the time of one line.
  if (std::chrono::steady_clock::now() - firstTurnedAway < 9s) {
    EXPECT_EQ(text.find("Turned away", told + 1), std::string::npos) << text;
  }
}

class OmbrelVerboseServer : public OmbrelServer {
 protected:
  void SetUp() override {
    verbose = true;
    OmbrelServer::SetUp();
  }
};

TEST_F(OmbrelVerboseServer, VerboseLogShowsPrivateTextsAndTheConnectionsLife) {
  auto a = User("Anna", 1, "Lobby");
  auto b = User("Ben", 2, "Lobby");
  a->Message(chat::kTypeNodeMsg, 2, "secret-words");
  ASSERT_TRUE(b->Read());
  b->Close();
  ASSERT_TRUE(WaitFor([&] { return server().UserCount() == 1; }));
  const std::string text = LogText();
  for (const char* line : {"Text = secret-words", "Anna is registered with the server", "Anna is now in Area Lobby",
                           "Packet #1 Que'd for User Ben", "Looking to free user Ben", "Received Packet Type 102"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

// The verbose log is written with the list lock let go: while a caller's
// look-up lines are being written (the log held up, as by a slow disk),
// a registration gets through the list.
TEST_F(OmbrelVerboseServer, LookUpLinesAreWrittenWithoutTheListLock) {
  auto a = User("Anna", 1, "Lobby");
  auto b = User("Ben", 2, "Lobby");
  auto probe = std::make_shared<ombrel::ChatUser>();
  std::thread registering;
  std::atomic<int> seen{0};  // 1: the probe got in while a look-up line was being written; 2: it did not
  log.SetConsole([&](std::string_view line) {
    if (seen != 0 || line.find("based on node search") == std::string_view::npos) return;
    const size_t before = server().UserCount();
    registering = std::thread([&] {
      chat::ChatRegistration reg{};
      std::strcpy(reg.name, "Probe");
      reg.node = 9;
      server().Register(probe, reg);
    });
    seen = WaitFor([&] { return server().UserCount() == before + 1; }, 5000) ? 1 : 2;
  });
  a->Message(chat::kTypeNodeMsg, 2, "hello");
  auto p = b->Read();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "hello");
  ASSERT_TRUE(WaitFor([&] { return seen != 0; }));
  registering.join();
  log.SetConsole({});
  EXPECT_EQ(seen, 1) << "the probe waited for the look-up's lines";
  server().Free(probe);
}

// The look-ups by node and by name, told line by line.
TEST_F(OmbrelVerboseServer, VerboseLogTellsTheUserLookUps) {
  auto a = User("Anna", 1, "Lobby");
  auto b = User("Ben", 2, "Lobby");
  auto c = User("Cleo", 3, "Lobby");
  a->Message(chat::kTypeNodeMsg, 3, "to cleo");
  ASSERT_TRUE(c->Read());
  auto again = User("ANNA", 5);
  // The name's look-up is told once the list lock is let go, after the
  // registration that User() waits for.
  std::string text;
  ASSERT_TRUE(plattest::WaitUntil([&] {
    text = LogText();
    return text.find("FindUser: Found Anna returning record\r\n") != std::string::npos;
  }))
      << text;
  const char* const lines[] = {
      "Looking for user 3\r\n",
      "Found Anna on node 1 based on node search, returning record\r\n",
      "Found Ben on node 2 based on node search, returning record\r\n",
      "Found Cleo on node 3 based on node search, returning record\r\n",
      "FindUser:Found Cleo on node 3 based on node search, returning record\r\n",
      "FindUser: Found Anna returning record\r\n",
  };
  size_t at = 0;
  for (const char* line : lines) {
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << text;
    at = found;
  }
  EXPECT_EQ(text.find("FindUser:Found Ben"), std::string::npos);
}

TEST(OmbrelLog, EveryLineSurvivesConcurrentWriters) {
  plattest::TempDir dir;
  ombrel::OmbrelLog log;
  ASSERT_TRUE(log.Open(dir / "Ombrel.Log"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 400; ++i) log.Write("writer %d line %d %s", t, i, std::string(100, 'x').c_str());
    });
  for (auto& t : threads) t.join();
  const std::string text = plattest::ReadFile(dir / "Ombrel.Log");
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++lines;
  EXPECT_EQ(lines, 8u * 400u);
  for (int t = 0; t < 8; ++t) EXPECT_NE(text.find("writer " + std::to_string(t) + " line 399 "), std::string::npos);
  // A text longer than the line buffer is cut, not overflowed.
  log.Write("%s", std::string(10000, 'y').c_str());
  const std::string after = plattest::ReadFile(dir / "Ombrel.Log");
  EXPECT_LT(after.size() - text.size(), ombrel::OmbrelLog::kLineBuffer + 64);
}

TEST(OmbrelOptions, CommandLine) {
  struct Case {
    std::vector<const char*> args;
    bool screen, verbose, echo;
    uint16_t port;
  } cases[] = {
      {{"ombrel"}, true, false, false, 2293},
      {{"ombrel", "-debug"}, false, true, true, 2293},
      {{"ombrel", "/Log"}, true, true, false, 2293},
      {{"ombrel", "-port=4000", "junk", "LOG"}, true, false, false, 4000},
      {{"ombrel", "-PORT=0"}, true, false, false, 0},
      {{"ombrel", "/port=65535"}, true, false, false, 65535},
      {{"ombrel", "-PORT=00080"}, true, false, false, 80},
  };
  for (const auto& c : cases) {
    const auto o = ombrel::ParseOptions(static_cast<int>(c.args.size()), c.args.data());
    EXPECT_EQ(o.error, "") << c.args.back();
    EXPECT_EQ(o.screen, c.screen) << c.args.back();
    EXPECT_EQ(o.verbose, c.verbose) << c.args.back();
    EXPECT_EQ(o.echoLog, c.echo) << c.args.back();
    EXPECT_EQ(o.port, c.port) << c.args.back();
  }
}

TEST(OmbrelOptions, BadPortsAreNamed) {
  for (const char* arg : {"-PORT=abc", "-PORT=99999", "-PORT=65536", "-PORT=12x", "-PORT=", "-PORT=-1", "-PORT=+5",
                          "-PORT= 5", "/port=123456789012"}) {
    const char* args[] = {"ombrel", arg};
    const auto o = ombrel::ParseOptions(2, args);
    const std::string value = std::string(arg).substr(6);
    EXPECT_NE(o.error.find("\"" + value + "\""), std::string::npos) << arg << ": " << o.error;
  }
}

// The caps on connections from the environment: numbers of 1 to 100000,
// and anything else named as the variable's error.
TEST(OmbrelOptions, ConnectionCapsFromTheEnvironment) {
  struct Case {
    const char* perAddress;
    const char* connections;
    int wantPerAddress, wantConnections;
    const char* error;  // the variable the error names; nullptr: none
  } cases[] = {
      {nullptr, nullptr, 64, 200, nullptr},
      {"5", "100000", 5, 100000, nullptr},
      {"0", nullptr, 0, 0, "OMBREL_PER_ADDRESS"},
      {"12x", nullptr, 0, 0, "OMBREL_PER_ADDRESS"},
      {" 5", nullptr, 0, 0, "OMBREL_PER_ADDRESS"},
      {"", nullptr, 0, 0, "OMBREL_PER_ADDRESS"},
      {nullptr, "100001", 0, 0, "OMBREL_CONNECTIONS"},
      {nullptr, "-1", 0, 0, "OMBREL_CONNECTIONS"},
      {nullptr, "99999999999999999999", 0, 0, "OMBREL_CONNECTIONS"},
  };
  for (const auto& c : cases) {
    const auto set = [](const char* name, const char* value) {
      if (value) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    };
    set("OMBREL_PER_ADDRESS", c.perAddress);
    set("OMBREL_CONNECTIONS", c.connections);
    ombrel::Options o;
    ombrel::ReadEnvironment(o);
    const std::string which = std::string(c.perAddress ? c.perAddress : "-") + "/" + (c.connections ? c.connections : "-");
    if (c.error) {
      EXPECT_NE(o.error.find(c.error), std::string::npos) << which << ": " << o.error;
    } else {
      EXPECT_EQ(o.error, "") << which;
      EXPECT_EQ(o.maxPerAddress, c.wantPerAddress) << which;
      EXPECT_EQ(o.maxConnections, c.wantConnections) << which;
    }
  }
  unsetenv("OMBREL_PER_ADDRESS");
  unsetenv("OMBREL_CONNECTIONS");
}

TEST(OmbrelScreen, RowsOfBothPages) {
  struct Case {
    uint32_t node;
    int page, line;
  } cases[] = {{0, 1, 7}, {16, 1, 23}, {17, 1, 0}, {17, 2, 7}, {33, 2, 23}, {34, 2, 0}, {3, 2, 0}};
  for (const auto& c : cases) EXPECT_EQ(ombrel::StatusScreen::LineOf(c.node, c.page), c.line) << c.node;
  EXPECT_EQ(ombrel::StatusScreen::UserRowText(10, 3, "A very long user name indeed", "LongAreaName", 5),
            "\033[10;2H03\033[10;6HA very long user nam\033[10;28HLongAreaNa\033[10;42H05\033[7;6H");
  EXPECT_EQ(ombrel::StatusScreen::UserRowText(7, 0, "\x1b[2Jme", "", 0),
            "\033[7;2H00\033[7;6H[2Jme               \033[7;28HNone      \033[7;42H00\033[7;6H");
}

}  // namespace
