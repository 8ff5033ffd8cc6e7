// The conference library: requests against fake node queues, the server
// thread over real named queues, and a host in another process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "chat/mirrow/Conference.h"
#include "chat/mirrow/ConferenceServer.h"
#include "platform/NamedQueue.h"
#include "support/TempDir.h"

using namespace mirrow;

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

// Reply queues in memory, named "q<node>"; a name in `missing` cannot be opened.
class FakeQueues {
 public:
  ReplyOpener Opener() {
    return [this](const std::string& name) -> std::unique_ptr<ReplyLine> {
      if (missing.count(name)) return nullptr;
      return std::make_unique<Line>(this, name);
    };
  }
  std::vector<Delivered> Take(const std::string& name) { return std::exchange(got[name], {}); }
  std::set<std::string> missing;
  std::map<std::string, std::vector<Delivered>> got;

 private:
  struct Line : ReplyLine {
    Line(FakeQueues* q, std::string n) : owner(q), name(std::move(n)) {}
    bool Write(uint32_t code, const ConferenceRequest& e) override {
      owner->got[name].push_back({code, e.from, std::string(SlotText(e.text, sizeof e.text))});
      return true;
    }
    FakeQueues* owner;
    std::string name;
  };
};

class MirrowRequests : public ::testing::Test {
 protected:
  MirrowRequests() : conf(16, queues.Opener(), [this](uint32_t hz, uint32_t) { beeps.push_back(hz); }) {}
  // Node n logs on as `name` with its reply queue "q<n>".
  void LogOn(uint16_t n, const std::string& name, const std::string& alias = "") {
    conf.Handle(CONF_REPLY_QUEUE, Req(n, "q" + std::to_string(n)));
    conf.Handle(CONF_USER_NAME, Req(n, name));
    if (!alias.empty()) conf.Handle(CONF_ALIAS, Req(n, alias));
  }
  std::vector<Delivered> To(uint16_t n) { return queues.Take("q" + std::to_string(n)); }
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
        EXPECT_EQ(name, "q" + std::to_string(c.node)) << c.target;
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
  queues.missing.insert("q2");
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

// ---- over real named queues ----

struct NodeQueue {
  explicit NodeQueue(const std::string& name) { EXPECT_EQ(reader.Create(name), 0u); }
  std::optional<Delivered> Read(uint32_t ms = 2000) {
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
  std::string Line(int ms = 5000) {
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
    for (int i = 0; i < 500; ++i) {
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
  EXPECT_FALSE(one.Read(100));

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
