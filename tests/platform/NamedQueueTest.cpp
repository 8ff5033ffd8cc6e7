#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "ChildProcess.h"
#include "support/Waits.h"
#include "support/TempDir.h"
#include "platform/NamedQueue.h"
#include "platform/NamedSem.h"

namespace {

using namespace std::chrono_literals;
using plattest::Child;
using plattest::ScopedIpcDir;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(NamedQueue, ElementsKeepTheirRequestWordBytesAndOrder) {
  ScopedIpcDir ipc;
  plat::QueueReader server;
  ASSERT_EQ(server.Create("\\queues\\Chat_Server"), plat::kNoError);
  plat::QueueWriter node;
  ASSERT_EQ(node.Open("\\QUEUES\\CHAT_SERVER"), plat::kNoError);
  std::vector<uint8_t> element(352, 0);
  element[0] = 3;
  element[96] = 'M';
  element[351] = 0xFF;
  ASSERT_EQ(node.Write(41, element), plat::kNoError);
  ASSERT_EQ(node.Write(0, {}), plat::kNoError);
  ASSERT_EQ(node.Write(0xFFFFFFFFu, Bytes("last")), plat::kNoError);

  plat::QueueElement e;
  ASSERT_EQ(server.Read(e, 0), plat::kNoError);
  EXPECT_EQ(e.request, 41u);
  EXPECT_EQ(e.senderPid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(e.data, element);
  ASSERT_EQ(server.Read(e, 0), plat::kNoError);
  EXPECT_EQ(e.request, 0u);
  EXPECT_TRUE(e.data.empty());
  ASSERT_EQ(server.Read(e, 1000), plat::kNoError);
  EXPECT_EQ(e.request, 0xFFFFFFFFu);
  EXPECT_EQ(e.data, Bytes("last"));
  EXPECT_EQ(server.Read(e, 0), plat::kQueueEmpty);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(server.Read(e, 60), plat::kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);
}

TEST(NamedQueue, OneReaderPerNameAndWritersNeedOne) {
  ScopedIpcDir ipc;
  plat::QueueWriter w;
  EXPECT_EQ(w.Open("\\QUEUES\\TOLLMR.QUE"), plat::kQueueNameNotExist);
  EXPECT_EQ(w.Write(1, {}), plat::kInvalidHandle);
  plat::QueueReader r, second;
  ASSERT_EQ(r.Create("\\QUEUES\\TOLLMR.QUE"), plat::kNoError);
  EXPECT_EQ(second.Create("\\queues\\tollmr.que"), plat::kQueueDuplicate);
  EXPECT_EQ(second.Create("\\QUEUES\\..\\x"), plat::kInvalidName);
  ASSERT_EQ(w.Open("\\QUEUES\\TOLLMR.QUE"), plat::kNoError);
  r.Close();
  EXPECT_EQ(w.Write(1, Bytes("lost")), plat::kQueueInvalidHandle);
  // A new reader takes the name over, and an open writer reaches it.
  ASSERT_EQ(second.Create("\\QUEUES\\TOLLMR.QUE"), plat::kNoError);
  EXPECT_EQ(w.Write(2, Bytes("found")), plat::kNoError);
  plat::QueueElement e;
  ASSERT_EQ(second.Read(e, 1000), plat::kNoError);
  EXPECT_EQ(e.request, 2u);
}

TEST(NamedQueue, AReaderThatDiedLeavesTheNameFree) {
  ScopedIpcDir ipc;
  Child dead([](int) {
    plat::QueueReader r;
    if (r.Create("\\queues\\Node1") != plat::kNoError) return 1;
    _exit(0);
  });
  ASSERT_EQ(dead.Join(), 0);
  plat::QueueWriter w;
  EXPECT_EQ(w.Open("\\queues\\Node1"), plat::kQueueNameNotExist);
  plat::QueueReader r;
  EXPECT_EQ(r.Create("\\queues\\Node1"), plat::kNoError);
}

// A reader busy for a while loses nothing of a burst far past what the
// socket alone holds (ten datagrams), and gets it in order.
TEST(NamedQueue, ABusyReaderLosesNothing) {
  ScopedIpcDir ipc;
  plat::QueueReader r;
  ASSERT_EQ(r.Create("\\queues\\Node5"), plat::kNoError);
  plat::QueueWriter w;
  ASSERT_EQ(w.Open("\\queues\\Node5"), plat::kNoError);
  std::vector<uint8_t> element(352, 'e');
  for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(w.Write(i, element, 2000), plat::kNoError) << i;
  plat::QueueElement e;
  for (uint32_t i = 0; i < 2000; ++i) {
    ASSERT_EQ(r.Read(e, 0), plat::kNoError) << i;
    EXPECT_EQ(e.request, i);
    EXPECT_EQ(e.data, element);
  }
  EXPECT_EQ(r.Read(e, 0), plat::kQueueEmpty);
}

// Past what the reader holds unread, a writer waits for the reader.
TEST(NamedQueue, AFullQueueHoldsTheWriterUntilTheReaderCatchesUp) {
  ScopedIpcDir ipc;
  plat::QueueReader r;
  ASSERT_EQ(r.Create("\\queues\\Busy"), plat::kNoError);
  plat::QueueWriter w;
  ASSERT_EQ(w.Open("\\queues\\Busy"), plat::kNoError);
  // The bound of each write only ends the filling: a write that waits that
  // long has found the queue full.
  size_t sent = 0;
  while (w.Write(static_cast<uint32_t>(sent), Bytes("x"), 1000) == plat::kNoError) ASSERT_LT(++sent, 100000u);
  EXPECT_GE(sent, plat::kQueueHoldElements);
  EXPECT_EQ(w.Write(0, Bytes("x"), 50), plat::kQueueNoMemory);
  const pid_t writerTid = gettid();
  std::thread drain([&] {
    EXPECT_TRUE(plattest::WaitUntilAsleep(writerTid));  // held in its write
    plat::QueueElement e;
    for (size_t i = 0; i <= sent; ++i) EXPECT_EQ(r.Read(e, 60000), plat::kNoError) << i;
    EXPECT_EQ(e.request, 12345u);  // the held element arrives last
  });
  EXPECT_EQ(w.Write(12345, Bytes("held"), 60000), plat::kNoError);
  drain.join();
  EXPECT_EQ(w.Write(0, std::vector<uint8_t>(plat::kMaxQueueElement + 1)), plat::kInvalidParameter);
}

// A queue name reaches no other queue through a link: a symbolic link in
// the queue folder (to the file or to a folder) is refused, and a writer
// told to refuse a queue refuses it under every name, a hard link too, and
// also when it connects again after its reader went.
TEST(NamedQueue, LinksAndRefusedQueuesAreNotReached) {
  ScopedIpcDir ipc;
  plat::QueueReader server, node;
  ASSERT_EQ(server.Create("\\queues\\Chat_Server"), plat::kNoError);
  ASSERT_EQ(node.Create("\\queues\\Node1"), plat::kNoError);
  EXPECT_NE(server.Identity(), node.Identity());
  const std::string queues = *plat::IpcPath("\\QUEUES");
  ASSERT_EQ(symlink((queues + "/CHAT_SERVER").c_str(), (queues + "/LINK").c_str()), 0);
  ASSERT_EQ(symlink("NODE1", (queues + "/NODELINK").c_str()), 0);
  ASSERT_EQ(symlink(queues.c_str(), (queues + "/SUB").c_str()), 0);
  ASSERT_EQ(link((queues + "/CHAT_SERVER").c_str(), (queues + "/HARD").c_str()), 0);

  struct Case {
    const char* name;
    bool refuseServer;
    plat::ApiRet expect;
  };
  const Case cases[] = {
      {"\\queues\\link", false, plat::kAccessDenied},
      {"\\queues\\nodelink", false, plat::kAccessDenied},
      {"\\queues\\sub\\chat_server", false, plat::kAccessDenied},
      {"\\queues\\sub\\node1", false, plat::kAccessDenied},
      {"\\queues\\hard", false, plat::kNoError},  // a second name of a queue is a name of it
      {"\\queues\\hard", true, plat::kAccessDenied},
      {"\\queues\\chat_server", true, plat::kAccessDenied},
      {"\\queues\\node1", true, plat::kNoError},
      {"\\queues\\missing", true, plat::kQueueNameNotExist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.refuseServer ? ", refusing the server" : ""));
    plat::QueueWriter w;
    if (c.refuseServer) w.Refuse(server.Identity());
    EXPECT_EQ(w.Open(c.name), c.expect);
    EXPECT_EQ(w.IsOpen(), c.expect == plat::kNoError);
  }

  // Node 1's reader goes and the server's queue is put under its name: a
  // writer that refuses the server finds it on connecting again.
  plat::QueueWriter w;
  w.Refuse(server.Identity());
  ASSERT_EQ(w.Open("\\queues\\Node1"), plat::kNoError);
  ASSERT_EQ(w.Write(1, Bytes("to node 1")), plat::kNoError);
  plat::QueueElement e;
  ASSERT_EQ(node.Read(e, 1000), plat::kNoError);
  node.Close();
  ASSERT_EQ(link((queues + "/CHAT_SERVER").c_str(), (queues + "/NODE1").c_str()), 0);
  EXPECT_EQ(w.Write(2, Bytes("lost")), plat::kQueueInvalidHandle);
  EXPECT_EQ(server.Read(e, 0), plat::kQueueEmpty);
}

// Elements a writer marks as replies arrive marked; others do not.
TEST(NamedQueue, RepliesAreMarked) {
  ScopedIpcDir ipc;
  plat::QueueReader r;
  ASSERT_EQ(r.Create("\\queues\\Node2"), plat::kNoError);
  plat::QueueWriter request, reply;
  reply.MarkReplies(true);
  ASSERT_EQ(request.Open("\\queues\\Node2"), plat::kNoError);
  ASSERT_EQ(reply.Open("\\queues\\Node2"), plat::kNoError);
  ASSERT_EQ(request.Write(1, Bytes("asked")), plat::kNoError);
  ASSERT_EQ(reply.Write(2, Bytes("answered")), plat::kNoError);
  plat::QueueElement e;
  ASSERT_EQ(r.Read(e, 1000), plat::kNoError);
  EXPECT_FALSE(e.reply);
  EXPECT_EQ(e.data, Bytes("asked"));
  ASSERT_EQ(r.Read(e, 1000), plat::kNoError);
  EXPECT_TRUE(e.reply);
  EXPECT_EQ(e.data, Bytes("answered"));
}

TEST(NamedQueue, WorksFromAnotherProgramInADeepFolder) {
  // Socket paths are limited to 107 bytes; installations may sit deeper.
  plattest::TempDir root;
  const std::string deep = root / std::string(60, 'd') + "/" + std::string(60, 'e');
  setenv("VIPC", deep.c_str(), 1);
  plat::QueueReader r;
  ASSERT_EQ(r.Create("\\queues\\Chat_Server"), plat::kNoError);
  Child node([](int) {
    plat::QueueWriter w;
    if (w.Open("\\queues\\Chat_Server") != plat::kNoError) return 1;
    return w.Write(7, Bytes("hello")) == plat::kNoError ? 0 : 2;
  });
  plat::QueueElement e;
  EXPECT_EQ(r.Read(e, 60000), plat::kNoError);
  EXPECT_EQ(e.request, 7u);
  EXPECT_EQ(e.data, Bytes("hello"));
  EXPECT_EQ(node.Join(), 0);
  unsetenv("VIPC");
}

}  // namespace
