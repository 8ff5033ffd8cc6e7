// The conference library: requests against fake node queues, the server
// thread over real named queues, and a host in another process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "chat/mirrow/Conference.h"
#include "chat/mirrow/ConferenceServer.h"
#include "platform/NamedQueue.h"
#include "platform/NamedSem.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"

using namespace mirrow;
using namespace std::chrono_literals;

namespace {

ConferenceRequest Req(uint16_t from, std::string_view text, std::string_view target = "") {
  ConferenceRequest r{};
  r.from = from;
  std::memcpy(r.text, text.data(), std::min(text.size(), sizeof r.text - 1));
  std::memcpy(r.target, target.data(), std::min(target.size(), sizeof r.target - 1));
  return r;
}

struct Delivered {
  uint32_t code;
  uint16_t from;
  std::string text;
  bool operator==(const Delivered&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Delivered& d) {
  return os << "{" << d.code << ", " << d.from << ", \"" << d.text << "\"}";
}

// The reply queue name of a node in the tests: "\queues\q<node>".
std::string Q(int n) { return "\\queues\\q" + std::to_string(n); }

// Reply queues in memory; a name in `missing` cannot be opened, one in
// `full` takes nothing for now.
class FakeQueues {
 public:
  ReplyOpener Opener() {
    return [this](const std::string& name) -> std::unique_ptr<ReplyLine> {
      if (missing.count(name)) return nullptr;
      return std::make_unique<Line>(this, name);
    };
  }
  std::vector<Delivered> Take(const std::string& name) { return std::exchange(got[name], {}); }
  std::set<std::string> missing, full;
  std::map<std::string, std::vector<Delivered>> got;

 private:
  struct Line : ReplyLine {
    Line(FakeQueues* q, std::string n) : owner(q), name(std::move(n)) {}
    Sent Write(uint32_t code, const ConferenceRequest& e) override {
      if (owner->full.count(name)) return Sent::Full;
      owner->got[name].push_back({code, e.from, std::string(SlotText(e.text, sizeof e.text))});
      return Sent::Yes;
    }
    FakeQueues* owner;
    std::string name;
  };
};

class MirrowRequests : public ::testing::Test {
 protected:
  MirrowRequests() : conf(16, queues.Opener(), [this](uint32_t hz, uint32_t) { beeps.push_back(hz); }) {}
  // Node n logs on as `name` with its reply queue Q(n).
  void LogOn(uint16_t n, const std::string& name, const std::string& alias = "") {
    conf.Handle(CONF_REPLY_QUEUE, Req(n, Q(n)));
    conf.Handle(CONF_USER_NAME, Req(n, name));
    if (!alias.empty()) conf.Handle(CONF_ALIAS, Req(n, alias));
  }
  std::vector<Delivered> To(uint16_t n) { return queues.Take(Q(n)); }
  void Clear() { queues.got.clear(); }

  FakeQueues queues;
  std::vector<uint32_t> beeps;
  Conference conf;
};

const uint16_t S = CONF_FROM_SERVER;

TEST_F(MirrowRequests, RoomsAreMadeJoinedAndRefused) {
  LogOn(1, "Anna");
  LogOn(2, "Ben");
  conf.Handle(CONF_JOIN_ROOM, Req(1, "main"));
  EXPECT_EQ(To(1), (std::vector<Delivered>{{CONF_JOIN_ROOM, S, "Main"}}));
  // A room whose name exists in another case: 50 with the sender's current room.
  conf.Handle(CONF_CREATE_ROOM, Req(1, "MAIN"));
  EXPECT_EQ(To(1), (std::vector<Delivered>{{CONF_ROOM_REFUSED, S, "Main"}}));
  conf.Handle(CONF_CREATE_ROOM, Req(1, "Chess"));
  EXPECT_EQ(To(1), (std::vector<Delivered>{{CONF_CREATE_ROOM, S, "Chess"}}));
  EXPECT_EQ(conf.node(1).current, conf.FindRoom("chess"));
  // A sender in no room is refused with an empty room name.
  conf.Handle(CONF_CREATE_ROOM, Req(2, "chess"));
  conf.Handle(CONF_CREATE_ROOM, Req(2, ""));
  EXPECT_EQ(To(2), (std::vector<Delivered>{{CONF_ROOM_REFUSED, S, ""}, {CONF_ROOM_REFUSED, S, ""}}));
  // Private rooms need an invitation; public ones do not.
  conf.Handle(CONF_MAKE_PRIVATE, Req(1, ""));
  conf.Handle(CONF_JOIN_ROOM, Req(2, "Chess"));
  conf.Handle(CONF_MONITOR_ROOM, Req(2, "Chess"));
  conf.Handle(CONF_JOIN_ROOM, Req(2, "NoSuchRoom"));
  EXPECT_TRUE(To(2).empty());
  conf.Handle(CONF_INVITE, Req(1, "", "2"));
  EXPECT_EQ(To(2), (std::vector<Delivered>{{CONF_INVITE, 1, "Chess"}}));
  conf.Handle(CONF_JOIN_ROOM, Req(2, "CHESS"));
  EXPECT_EQ(To(2), (std::vector<Delivered>{{CONF_JOIN_ROOM, S, "Chess"}}));
  // Only the owner changes a room.
  conf.Handle(CONF_SET_TOPIC, Req(2, "hijacked"));
  conf.Handle(CONF_MAKE_PUBLIC, Req(2, ""));
  EXPECT_FALSE(conf.FindRoom("Chess")->topic);
  EXPECT_TRUE(conf.FindRoom("Chess")->flags & ConferenceRoom::kPrivate);
  conf.Handle(CONF_SET_TOPIC, Req(1, "openings"));
  conf.Handle(CONF_MAKE_PUBLIC, Req(1, ""));
  EXPECT_EQ(conf.FindRoom("Chess")->topic, "openings");
  EXPECT_FALSE(conf.FindRoom("Chess")->flags & ConferenceRoom::kPrivate);
}

TEST_F(MirrowRequests, PrivateMessagesFindTheirTarget) {
  LogOn(3, "Abbott", "Bobcat");
  LogOn(5, "Bonnie");
  LogOn(12, "Zed", "Hobo");
  struct Case {
    std::string target;
    int node;  // -1: nobody
  } cases[] = {
      {"bo", 3},      // the first logged-on node whose name, or else alias, holds "bo", any case
      {"BONN", 5},    {"hobo", 12}, {"12", 12}, {"12abc", 12}, {"4", -1},  // node 4 is not logged on
      {"16", -1},     {"99999999999999999999", -1}, {"nobody", -1}, {"", -1},  // node 0, not logged on
  };
  for (const auto& c : cases) {
    Clear();
    conf.Handle(CONF_PRIVATE_MESSAGE, Req(5, "psst", c.target));
    size_t delivered = 0;
    for (auto& [name, list] : queues.got) {
      delivered += list.size();
      if (c.node >= 0) {
        EXPECT_EQ(name, Q(c.node)) << c.target;
        EXPECT_EQ(list, (std::vector<Delivered>{{CONF_PRIVATE_MESSAGE, 5, "psst"}})) << c.target;
      }
    }
    EXPECT_EQ(delivered, c.node >= 0 ? 1u : 0u) << c.target;
  }
  // A sender outside the node table is ignored.
  Clear();
  conf.Handle(CONF_PRIVATE_MESSAGE, Req(16, "psst", "12"));
  conf.Handle(CONF_USER_NAME, Req(400, "Ghost"));
  EXPECT_TRUE(queues.got.empty());
}

TEST_F(MirrowRequests, InvitationsKeepTenAndNoTwins) {
  LogOn(1, "Anna");
  LogOn(2, "Ben");
  for (int i = 0; i < 11; ++i) {
    conf.Handle(CONF_CREATE_ROOM, Req(1, "Room" + std::to_string(i)));
    conf.Handle(CONF_INVITE, Req(1, "", "Ben"));
    conf.Handle(CONF_INVITE, Req(1, "come", "Ben"));
    // A member of its own keeps the room when Anna makes the next.
    conf.Handle(CONF_JOIN_ROOM, Req(static_cast<uint16_t>(3 + i), "Room" + std::to_string(i)));
  }
  const auto& inv = conf.node(2).invitations;
  ASSERT_EQ(inv.size(), 10u);
  EXPECT_EQ(inv.front()->name, "Room1");  // Room0, the oldest, went
  EXPECT_EQ(inv.back()->name, "Room10");
  const auto got = To(2);
  ASSERT_EQ(got.size(), 22u);
  EXPECT_EQ(got[0], (Delivered{CONF_INVITE, 1, "Room0"}));
  EXPECT_EQ(got[1], (Delivered{CONF_INVITE, 1, "come"}));
  // Only the owner of the room (or a sender in none) invites.
  conf.Handle(CONF_JOIN_ROOM, Req(2, "Room10"));
  Clear();
  conf.Handle(CONF_INVITE, Req(2, "", "Anna"));
  EXPECT_TRUE(To(1).empty());
}

TEST_F(MirrowRequests, RoomMessagesReachMembersAndMonitorsOnce) {
  LogOn(1, "Anna");
  LogOn(2, "Ben");
  LogOn(3, "Cleo");
  LogOn(4, "Dan");
  conf.Handle(CONF_CREATE_ROOM, Req(1, "Chess"));
  conf.Handle(CONF_JOIN_ROOM, Req(2, "Chess"));
  conf.Handle(CONF_MONITOR_ROOM, Req(2, "Chess"));  // in and monitoring: one copy
  conf.Handle(CONF_MONITOR_ROOM, Req(1, "Chess"));  // the sender monitors: gets its own
  conf.Handle(CONF_MONITOR_ROOM, Req(3, "chess"));
  conf.Handle(CONF_JOIN_ROOM, Req(4, "Main"));
  EXPECT_EQ(To(3), (std::vector<Delivered>{{CONF_MONITORING, S, "Chess"}}));
  Clear();
  conf.Handle(CONF_ROOM_MESSAGE2, Req(1, "e4"));
  EXPECT_EQ(To(1), (std::vector<Delivered>{{CONF_ROOM_MESSAGE2, 1, "e4"}}));
  EXPECT_EQ(To(2), (std::vector<Delivered>{{CONF_ROOM_MESSAGE2, 1, "e4"}}));
  EXPECT_EQ(To(3), (std::vector<Delivered>{{CONF_ROOM_MESSAGE2, 1, "e4"}}));
  EXPECT_TRUE(To(4).empty());
  conf.Handle(CONF_STOP_MONITOR, Req(3, "Main"));  // any existing room name stops it
  conf.Handle(CONF_ROOM_MESSAGE, Req(1, "e5"));
  EXPECT_TRUE(To(3).empty());
}

TEST_F(MirrowRequests, OwnerLeavingRemovesTheRoomAndEveryTraceOfIt) {
  LogOn(1, "Anna");
  LogOn(2, "Ben");
  LogOn(3, "Cleo");
  conf.Handle(CONF_CREATE_ROOM, Req(1, "Chess"));
  conf.Handle(CONF_MAKE_PRIVATE, Req(1, ""));
  conf.Handle(CONF_INVITE, Req(1, "", "Ben"));
  conf.Handle(CONF_INVITE, Req(1, "", "Cleo"));
  conf.Handle(CONF_JOIN_ROOM, Req(2, "Chess"));
  conf.Handle(CONF_MONITOR_ROOM, Req(3, "Chess"));
  Clear();
  conf.Handle(CONF_LOG_OFF, Req(1, ""));
  EXPECT_EQ(conf.FindRoom("Chess"), nullptr);
  EXPECT_EQ(conf.node(2).current, conf.FindRoom("Main"));  // moved, not told
  EXPECT_EQ(conf.node(3).monitored, nullptr);
  EXPECT_TRUE(conf.node(2).invitations.empty());
  EXPECT_TRUE(conf.node(3).invitations.empty());
  EXPECT_EQ(conf.node(1).current, nullptr);
  EXPECT_EQ(conf.node(1).queue, nullptr);
  EXPECT_EQ(conf.node(1).userName, "Anna");  // kept until 41 clears it
  EXPECT_TRUE(queues.got.empty());
  // A new room of the same name is a new room: no old invitation lets anyone in.
  conf.Handle(CONF_CREATE_ROOM, Req(3, "Chess"));
  conf.Handle(CONF_MAKE_PRIVATE, Req(3, ""));
  conf.Handle(CONF_JOIN_ROOM, Req(2, "Chess"));
  EXPECT_TRUE(To(2).empty());
  // Node 0 owns Main: it may change it, but logging off never removes it.
  LogOn(0, "Sysop");
  conf.Handle(CONF_JOIN_ROOM, Req(0, "Main"));
  conf.Handle(CONF_SET_TOPIC, Req(0, "Welcome"));
  conf.Handle(CONF_MAKE_PRIVATE, Req(0, ""));
  conf.Handle(CONF_LOG_OFF, Req(0, ""));
  ASSERT_NE(conf.FindRoom("Main"), nullptr);
  EXPECT_EQ(conf.FindRoom("Main")->topic, "Welcome");
  EXPECT_TRUE(conf.FindRoom("Main")->flags & ConferenceRoom::kPrivate);
  EXPECT_EQ(conf.node(2).current, conf.FindRoom("Main"));
}

TEST_F(MirrowRequests, LostRepliesBeepAndNamesComeAndGo) {
  conf.Handle(CONF_USER_NAME, Req(1, "Anna"));
  conf.Handle(CONF_JOIN_ROOM, Req(1, "Main"));  // no reply queue named: lost
  queues.missing.insert(Q(2));
  LogOn(2, "Ben");
  conf.Handle(CONF_JOIN_ROOM, Req(2, "Main"));  // the queue cannot be opened: lost
  EXPECT_EQ(beeps, (std::vector<uint32_t>{500, 500}));
  queues.missing.clear();
  conf.Handle(CONF_JOIN_ROOM, Req(2, "Main"));
  EXPECT_EQ(To(2).size(), 1u);
  conf.Handle(CONF_USER_NAME, Req(2, ""));
  conf.Handle(CONF_PRIVATE_MESSAGE, Req(1, "hi", "Ben"));
  EXPECT_TRUE(To(2).empty());  // logged off by the empty name
  conf.Handle(CONF_ALIAS, Req(1, "Annie"));
  EXPECT_EQ(conf.node(1).alias, "Annie");
  conf.Handle(CONF_ALIAS, Req(1, ""));
  EXPECT_FALSE(conf.node(1).alias);
  for (uint32_t code : {9u, 10u, 15u, 39u, 43u, 0xFFFFFFFFu}) conf.Handle(code, Req(1, "x", "1"));
  EXPECT_TRUE(queues.got.empty() || To(1).empty());
}

// A node may name only a queue a node can own: never the server's own
// (its replies would come back as requests, over and over).
TEST_F(MirrowRequests, ReplyQueuesANodeMayNotOwnAreRefused) {
  for (const std::string& name : {std::string(CHAT_SERVER_QUEUE), std::string("\\QUEUES\\CHAT_SERVER"),
                                 std::string("/queues//chat_server/"), std::string("\\sem32\\ChatServerOnline"),
                                 std::string("\\queues\\..\\x"), std::string("\\queues\\"), std::string("q1")}) {
    conf.Handle(CONF_REPLY_QUEUE, Req(1, name));
    EXPECT_FALSE(conf.node(1).queueName) << name;
    EXPECT_FALSE(Conference::IsReplyQueueName(name)) << name;
  }
  EXPECT_TRUE(Conference::IsReplyQueueName("\\queues\\Node1"));
  EXPECT_TRUE(Conference::IsReplyQueueName("\\QUEUES\\NODES\\CHAT_SERVER"));
}

// A queue that takes nothing for now holds up nobody: its replies wait, in
// order, and go when it takes them again.
TEST_F(MirrowRequests, RepliesWaitForAFullQueueWhileOthersAreServed) {
  LogOn(1, "Anna");
  LogOn(2, "Ben");
  LogOn(3, "Cleo");
  for (const uint16_t n : std::initializer_list<uint16_t>{1, 2, 3}) conf.Handle(CONF_JOIN_ROOM, Req(n, "Main"));
  Clear();
  queues.full.insert(Q(2));
  for (int i = 0; i < 5; ++i) conf.Handle(CONF_ROOM_MESSAGE, Req(1, "line " + std::to_string(i)));
  EXPECT_EQ(To(3).size(), 5u);
  EXPECT_TRUE(To(2).empty());
  EXPECT_TRUE(conf.HasPending());
  conf.Flush();
  EXPECT_TRUE(To(2).empty());
  queues.full.clear();
  conf.Handle(CONF_ROOM_MESSAGE, Req(3, "line 5"));  // goes after the ones waiting
  conf.Flush();
  EXPECT_FALSE(conf.HasPending());
  const auto got = To(2);
  ASSERT_EQ(got.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(got[static_cast<size_t>(i)].text, "line " + std::to_string(i));
  EXPECT_TRUE(beeps.empty());
}

// A room goes with its last member; one that still has members stays.
TEST_F(MirrowRequests, RoomsWithoutMembersAreFreed) {
  LogOn(1, "Anna");
  LogOn(2, "Ben");
  for (int i = 0; i < 5000; ++i) conf.Handle(CONF_CREATE_ROOM, Req(1, "Room" + std::to_string(i)));
  EXPECT_EQ(conf.rooms().size(), 2u);  // Main and Room4999
  conf.Handle(CONF_JOIN_ROOM, Req(2, "room4999"));
  conf.Handle(CONF_CREATE_ROOM, Req(1, "Chess"));
  ASSERT_NE(conf.FindRoom("Room4999"), nullptr);  // Ben is in it
  conf.Handle(CONF_MONITOR_ROOM, Req(1, "Room4999"));
  conf.Handle(CONF_JOIN_ROOM, Req(2, "Chess"));
  EXPECT_EQ(conf.FindRoom("Room4999"), nullptr);
  EXPECT_EQ(conf.node(1).monitored, nullptr);
  // The owner logging off in it takes Chess along; Main stays, with nobody in it.
  conf.Handle(CONF_LOG_OFF, Req(1, ""));
  EXPECT_EQ(conf.FindRoom("Chess"), nullptr);
  EXPECT_EQ(conf.node(2).current, conf.FindRoom("Main"));
  conf.Handle(CONF_LOG_OFF, Req(2, ""));
  ASSERT_EQ(conf.rooms().size(), 1u);
  EXPECT_EQ(conf.rooms().front()->name, "Main");
  // A name freed can be made again.
  Clear();
  conf.Handle(CONF_CREATE_ROOM, Req(2, "Room0"));
  EXPECT_EQ(To(2), (std::vector<Delivered>{{CONF_CREATE_ROOM, S, "Room0"}}));
}

// Looking a room up costs the same with many rooms as with few.
TEST(MirrowRooms, LookUpsDoNotScanEveryRoom) {
  const auto batch = [](uint16_t rooms) {
    Conference conf(static_cast<uint16_t>(rooms + 1), {});
    char name[16];
    for (uint16_t n = 1; n <= rooms; ++n) {
      snprintf(name, sizeof name, "Room%05u", n);  // all of one length: each comparison looks at the letters
      conf.Handle(CONF_CREATE_ROOM, Req(n, name));
    }
    EXPECT_EQ(conf.rooms().size(), rooms + 1u);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10000; ++i) conf.Handle(CONF_JOIN_ROOM, Req(0, name));  // the last room made
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  const double few = batch(10);
  const double many = batch(20000);
  // A scan makes the second about 2,000 times the first.
  EXPECT_LT(many, 20 * few + 0.5) << few << " s with 10 rooms, " << many << " s with 20,000";
  std::printf("10,000 look-ups: %.4f s with 10 rooms, %.4f s with 20,000\n", few, many);
}

// ---- over real named queues ----

struct NodeQueue {
  explicit NodeQueue(const std::string& name) { EXPECT_EQ(reader.Create(name), 0u); }
  std::optional<Delivered> Read(uint32_t ms = 20000) {
    plat::QueueElement e;
    if (reader.Read(e, ms) != 0) return std::nullopt;
    EXPECT_EQ(e.data.size(), sizeof(ConferenceRequest));
    ConferenceRequest r{};
    std::memcpy(&r, e.data.data(), std::min(e.data.size(), sizeof r));
    return Delivered{e.request, r.from, std::string(SlotText(r.text, sizeof r.text))};
  }
  plat::QueueReader reader;
};

void Send(uint32_t code, const ConferenceRequest& r) {
  plat::QueueWriter w;
  ASSERT_EQ(w.Open(CHAT_SERVER_QUEUE), 0u);
  ASSERT_EQ(w.Write(code, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&r), sizeof r)), 0u);
}

TEST(MirrowServer, ServesNodesThroughNamedQueuesAndRestartsClean) {
  plattest::ScopedIpcDir ipc;
  ConferenceServer server;
  ASSERT_EQ(server.Start(8, 0), 0);
  // The queue is there when Start returns; a second server is refused.
  plat::QueueWriter probe;
  EXPECT_EQ(probe.Open(CHAT_SERVER_QUEUE), 0u);
  EXPECT_EQ(server.Start(8, 0), -4);
  ConferenceServer other;
  EXPECT_EQ(other.Start(8, 0), -4);

  NodeQueue one("\\queues\\Node1"), two("\\queues\\Node2");
  for (const uint16_t n : std::initializer_list<uint16_t>{1, 2}) {
    Send(CONF_REPLY_QUEUE, Req(n, "\\queues\\Node" + std::to_string(n)));
    Send(CONF_USER_NAME, Req(n, n == 1 ? "Anna" : "Ben"));
  }
  Send(CONF_CREATE_ROOM, Req(1, "Chess"));
  EXPECT_EQ(one.Read(), (Delivered{CONF_CREATE_ROOM, S, "Chess"}));
  Send(CONF_JOIN_ROOM, Req(2, "Chess"));
  EXPECT_EQ(two.Read(), (Delivered{CONF_JOIN_ROOM, S, "Chess"}));
  Send(CONF_ROOM_MESSAGE, Req(1, "hello"));
  EXPECT_EQ(two.Read(), (Delivered{CONF_ROOM_MESSAGE, 1, "hello"}));
  EXPECT_TRUE(server.Online());

  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_FALSE(server.Online());
    EXPECT_NE(probe.Write(0, std::span<const uint8_t>()), 0u);  // nobody reads the queue now
    ASSERT_EQ(server.Start(8, 0), 0);
    // A restarted server starts from nothing: the old room is gone.
    Send(CONF_REPLY_QUEUE, Req(1, "\\queues\\Node1"));
    Send(CONF_JOIN_ROOM, Req(1, "Chess"));
    Send(CONF_JOIN_ROOM, Req(1, "Main"));
    EXPECT_EQ(one.Read(), (Delivered{CONF_JOIN_ROOM, S, "Main"}));
  }
  server.Stop();
}

// Node n names its reply queue "\queues\Node<n>" (or the one given) and logs on as User<n>.
void NodeLogsOn(uint16_t n, std::string queue = "") {
  if (queue.empty()) queue = "\\queues\\Node" + std::to_string(n);
  Send(CONF_REPLY_QUEUE, Req(n, queue));
  Send(CONF_USER_NAME, Req(n, "User" + std::to_string(n)));
}

// A server over real queues for the tests below.
class MirrowLive : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(server.Start(8, 0), 0); }
  void TearDown() override { server.Stop(); }
  // The next `count` replies are room lines "line 0" ... from the node.
  template <typename Queue>
  void ExpectLines(Queue& queue, uint16_t from, int count) {
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(queue.Read(), (Delivered{CONF_ROOM_MESSAGE, from, "line " + std::to_string(i)})) << i;
  }
  void SendLines(uint16_t from, int count) {
    for (int i = 0; i < count; ++i) Send(CONF_ROOM_MESSAGE, Req(from, "line " + std::to_string(i)));
  }
  plattest::ScopedIpcDir ipc;
  ConferenceServer server;
};

// A reply queue whose reader is there but takes nothing (a node stopped):
// a plain datagram socket at the queue's place, which holds a few elements.
class StuckQueue {
 public:
  explicit StuckQueue(const std::string& name) {
    const auto path = plat::IpcPath(name);
    EXPECT_TRUE(path);
    std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
    sock_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    EXPECT_LT(path->size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path->c_str(), path->size() + 1);
    EXPECT_EQ(bind(sock_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  // The next element, waiting up to the time.
  std::optional<Delivered> Read(int ms = 20000) {
    pollfd p{sock_.get(), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return std::nullopt;
    uint8_t buf[plat::kQueueHeaderBytes + sizeof(ConferenceRequest)];
    const ssize_t n = recv(sock_.get(), buf, sizeof buf, 0);
    if (n != static_cast<ssize_t>(sizeof buf)) return std::nullopt;
    ConferenceRequest r{};
    std::memcpy(&r, buf + plat::kQueueHeaderBytes, sizeof r);
    return Delivered{static_cast<uint32_t>(buf[0] | buf[1] << 8), r.from, std::string(SlotText(r.text, sizeof r.text))};
  }

 private:
  plat::UniqueFd sock_;
};

// One node that reads nothing holds up nobody, and loses nothing while its
// reader is there: it gets every line, in order, when it reads again.
TEST_F(MirrowLive, ANodeThatReadsNothingHoldsUpNobody) {
  StuckQueue stuck("\\queues\\Node1");
  NodeQueue two("\\queues\\Node2"), three("\\queues\\Node3");
  for (const uint16_t n : std::initializer_list<uint16_t>{1, 2, 3}) NodeLogsOn(n);
  Send(CONF_JOIN_ROOM, Req(2, "Main"));
  ASSERT_EQ(two.Read(), (Delivered{CONF_JOIN_ROOM, S, "Main"}));
  Send(CONF_JOIN_ROOM, Req(3, "Main"));
  ASSERT_EQ(three.Read(), (Delivered{CONF_JOIN_ROOM, S, "Main"}));
  Send(CONF_JOIN_ROOM, Req(1, "Main"));  // the first of node 1's replies, never read yet
  // Waiting on node 1's queue would cost the server 200 ms a line past the
  // ten the socket holds: 18 s for these 100. Nothing waits, so they come at once.
  const auto start = std::chrono::steady_clock::now();
  SendLines(2, 100);
  ExpectLines(three, 2, 100);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  // Node 1 reads at last: every reply is there, in order.
  ASSERT_EQ(stuck.Read(), (Delivered{CONF_JOIN_ROOM, S, "Main"}));
  ExpectLines(stuck, 2, 100);
}

// A node busy for a moment (its reader there, reading later) loses nothing.
TEST_F(MirrowLive, ABusyNodeLosesNoLine) {
  NodeQueue one("\\queues\\Node1"), two("\\queues\\Node2");
  for (const uint16_t n : std::initializer_list<uint16_t>{1, 2}) {
    NodeLogsOn(n);
    Send(CONF_JOIN_ROOM, Req(n, "Main"));
  }
  ASSERT_EQ(one.Read(), (Delivered{CONF_JOIN_ROOM, S, "Main"}));
  ASSERT_EQ(two.Read(), (Delivered{CONF_JOIN_ROOM, S, "Main"}));
  SendLines(1, 100);
  Send(CONF_PRIVATE_MESSAGE, Req(2, "done", "1"));  // handled after the lines
  ASSERT_EQ(one.Read(), (Delivered{CONF_PRIVATE_MESSAGE, 2, "done"}));
  ExpectLines(two, 1, 100);
}

// A node that names the server's queue for its replies gets none there:
// a line to its room is heard once, not over and over.
TEST_F(MirrowLive, TheServersQueueIsNoReplyQueue) {
  NodeQueue two("\\queues\\Node2"), three("\\queues\\Node3");
  NodeLogsOn(1, "\\QUEUES\\CHAT_SERVER");
  Send(CONF_JOIN_ROOM, Req(1, "Main"));
  for (const uint16_t n : std::initializer_list<uint16_t>{2, 3}) {
    NodeLogsOn(n);
    Send(CONF_JOIN_ROOM, Req(n, "Main"));
  }
  ASSERT_EQ(two.Read(), (Delivered{CONF_JOIN_ROOM, S, "Main"}));
  ASSERT_EQ(three.Read(), (Delivered{CONF_JOIN_ROOM, S, "Main"}));
  Send(CONF_ROOM_MESSAGE, Req(2, "once"));
  ASSERT_EQ(three.Read(), (Delivered{CONF_ROOM_MESSAGE, 2, "once"}));
  Send(CONF_ROOM_MESSAGE, Req(2, "next"));
  EXPECT_EQ(three.Read(), (Delivered{CONF_ROOM_MESSAGE, 2, "next"}));
}

// Nodes that name the server's queue under another name for their replies
// (a symbolic link to it, a hard link, its folder through a link) get none
// there: a line to their room is heard once, not over and over.
TEST_F(MirrowLive, TheServersQueueUnderAnotherNameIsNoReplyQueue) {
  const std::string queues = *plat::IpcPath("\\QUEUES");
  ASSERT_EQ(symlink((queues + "/CHAT_SERVER").c_str(), (queues + "/LINK").c_str()), 0);
  ASSERT_EQ(link((queues + "/CHAT_SERVER").c_str(), (queues + "/HARD").c_str()), 0);
  ASSERT_EQ(symlink(queues.c_str(), (queues + "/SUB").c_str()), 0);
  NodeQueue two("\\queues\\Node2"), three("\\queues\\Node3");
  NodeLogsOn(4, "\\queues\\Link");
  NodeLogsOn(5, "\\queues\\Hard");
  NodeLogsOn(6, "\\queues\\Sub\\Chat_Server");
  NodeLogsOn(2);
  NodeLogsOn(3);
  for (const uint16_t n : std::initializer_list<uint16_t>{4, 5, 6, 2, 3}) Send(CONF_JOIN_ROOM, Req(n, "Main"));
  ASSERT_EQ(two.Read(), (Delivered{CONF_JOIN_ROOM, S, "Main"}));
  ASSERT_EQ(three.Read(), (Delivered{CONF_JOIN_ROOM, S, "Main"}));
  for (int i = 0; i < 3; ++i) {
    const std::string line = "line " + std::to_string(i);
    Send(CONF_ROOM_MESSAGE, Req(2, line));
    ASSERT_EQ(three.Read(), (Delivered{CONF_ROOM_MESSAGE, 2, line}));
  }
  // Nothing came back round: node 3's next is the marker.
  Send(CONF_PRIVATE_MESSAGE, Req(2, "marker", "3"));
  EXPECT_EQ(three.Read(), (Delivered{CONF_PRIVATE_MESSAGE, 2, "marker"}));
}

// An element marked as a reply that reaches the server's queue is never
// taken for a request, so no loop can feed itself.
TEST_F(MirrowLive, ARepliesElementIsNoRequest) {
  NodeQueue one("\\queues\\Node1");
  NodeLogsOn(1);
  plat::QueueWriter looped;
  looped.MarkReplies(true);
  ASSERT_EQ(looped.Open(CHAT_SERVER_QUEUE), 0u);
  const ConferenceRequest create = Req(1, "Looped");
  ASSERT_EQ(looped.Write(CONF_CREATE_ROOM, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&create), sizeof create)), 0u);
  Send(CONF_JOIN_ROOM, Req(1, "Main"));
  EXPECT_EQ(one.Read(), (Delivered{CONF_JOIN_ROOM, S, "Main"}));
  EXPECT_EQ(server.Online(), true);
  Send(CONF_JOIN_ROOM, Req(1, "Looped"));  // no such room was made
  Send(CONF_PRIVATE_MESSAGE, Req(1, "marker", "1"));
  EXPECT_EQ(one.Read(), (Delivered{CONF_PRIVATE_MESSAGE, 1, "marker"}));
}

// The host in a process of its own, the nodes in this one.
class HostProcess {
 public:
  explicit HostProcess(int nodes) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("MIRROW_ONLINE_DELAY_MS", "50", 1);
      const std::string n = std::to_string(nodes);
      execl(MIRROW_HOST_PATH, MIRROW_HOST_PATH, n.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toHost_ = in[1];
    fromHost_ = out[0];
  }
  ~HostProcess() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fromHost_ >= 0) close(fromHost_);
  }
  void Say(const std::string& line) { EXPECT_EQ(write(toHost_, line.data(), line.size()), static_cast<ssize_t>(line.size())); }
  void CloseInput() {
    if (toHost_ >= 0) close(toHost_);
    toHost_ = -1;
  }
  std::string Line(int ms = 20000) {
    std::string line;
    char c;
    for (;;) {
      pollfd p{fromHost_, POLLIN, 0};
      if (poll(&p, 1, ms) <= 0 || read(fromHost_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }
  int Wait() {
    int status = 0;
    for (int i = 0; i < 2000; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -2;
  }

 private:
  pid_t pid_ = -1;
  int toHost_ = -1, fromHost_ = -1;
};

TEST(MirrowTwoProcesses, AConferenceThroughTheRealQueue) {
  plattest::ScopedIpcDir ipc;
  HostProcess host(4);  // VIPC goes with the environment
  ASSERT_EQ(host.Line(), "start 0");
  ASSERT_EQ(host.Line(), "online");
  NodeQueue one("\\queues\\Node1"), three("\\queues\\Node3");
  Send(CONF_REPLY_QUEUE, Req(1, "\\queues\\Node1"));
  Send(CONF_USER_NAME, Req(1, "Anna"));
  Send(CONF_REPLY_QUEUE, Req(3, "\\queues\\Node3"));
  Send(CONF_USER_NAME, Req(3, "Cleo"));
  Send(CONF_ALIAS, Req(3, "Queen"));
  Send(CONF_JOIN_ROOM, Req(1, "Main"));
  EXPECT_EQ(one.Read(), (Delivered{CONF_JOIN_ROOM, S, "Main"}));
  Send(CONF_JOIN_ROOM, Req(3, "Main"));
  EXPECT_EQ(three.Read(), (Delivered{CONF_JOIN_ROOM, S, "Main"}));
  Send(CONF_ROOM_MESSAGE, Req(1, "hello from one"));
  EXPECT_EQ(three.Read(), (Delivered{CONF_ROOM_MESSAGE, 1, "hello from one"}));
  Send(CONF_PRIVATE_MESSAGE, Req(3, "just you", "ann"));
  EXPECT_EQ(one.Read(), (Delivered{CONF_PRIVATE_MESSAGE, 3, "just you"}));
  // A node number past the table is nobody; the server goes on.
  Send(CONF_PRIVATE_MESSAGE, Req(3, "lost", "4"));
  Send(CONF_ROOM_MESSAGE, Req(9, "from outside the table"));
  Send(CONF_PRIVATE_MESSAGE, Req(1, "queen?", "QUEEN"));
  EXPECT_EQ(three.Read(), (Delivered{CONF_PRIVATE_MESSAGE, 1, "queen?"}));
  // Node 1 hears nothing of these: the next it gets is this.
  Send(CONF_PRIVATE_MESSAGE, Req(3, "marker", "1"));
  EXPECT_EQ(one.Read(), (Delivered{CONF_PRIVATE_MESSAGE, 3, "marker"}));

  host.Say("again\n");
  EXPECT_EQ(host.Line(), "again -4");
  host.Say("restart\n");
  EXPECT_EQ(host.Line(), "offline 0");
  EXPECT_EQ(host.Line(), "restart 0 online");
  Send(CONF_REPLY_QUEUE, Req(1, "\\queues\\Node1"));
  Send(CONF_CREATE_ROOM, Req(1, "Again"));
  EXPECT_EQ(one.Read(), (Delivered{CONF_CREATE_ROOM, S, "Again"}));
  host.CloseInput();
  EXPECT_EQ(host.Line(), "stopped");
  EXPECT_EQ(host.Wait(), 0);
}

}  // namespace
