// Random area-control requests and random queue files: bounded, with a
// fixed seed, run under the sanitizers in the asan build. Whatever a request
// holds, it returns one of its results, every tag that reaches the echo list
// is fit for the area file, and the rewritten area file reads back with the
// same links.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "SampleBbs.h"
#include "ScratchBbs.h"
#include "platform/FtnText.h"
#include "platform/TextFile.h"
#include "tosser/areactl/AreaControl.h"
#include "tosser/areactl/AreaControlReplies.h"
#include "tosser/areactl/AreaQueue.h"
#include "tosser/config/Config.h"
#include "tosser/config/ControlFile.h"
#include "tosser/config/NodeLists.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/base/Log.h"
#include "tosser/config/RunContext.h"
#include "tosser/base/RunState.h"
#include "TestRunStore.h"

using namespace tosser::areactl;
using namespace tosser::config;
using namespace tosser::run;

namespace {

// The control file is read after plat::ToCrLf has turned its LF ends into CR LF. Two ADDRCONTROL
// entries, for nodes 14 and 30, carry the words that some random subjects below start with.
const char* const kControl =
    "ADDRESS 2:5047/13@fidonet\n"
    "NETAREA 1\n"
    "INBOUND Inbound\n"
    "OUTBOUND Outbound\n"
    "LOGFILE test.log\n"
    "AREAFILE Areas.BBS\n"
    "MAKENEWAREAS\nRESCAN\nPERCENTFROM\n"
    "UPLINK 2:5047/30\n"
    "NEWAREANODES 2:5047/15\n"
    "ADDRCONTROL 2:5047/14 SESAME 10,AB\n"
    "ADDRCONTROL 2:5047/30 UPPW 0\n"
    "FORWARDLIST 2:5047/30 Uplink.Lst FWDPW,A AreaFix\n";

// Three echo areas with their links and a PROTECT line, in CR LF lines; their tags and link counts
// are what must survive a rewrite.
const char* const kAreas =
    "ECHO ONE 0 2:5047/14 15\r\n"
    "ECHO TWO 0 2:5047/15\r\n"
    "ECHO THREE $x 2:5047/16 14 1:2/3.4@othernet\r\n"
    "PROTECT TWO 20,C\r\n";

// Int draws inclusively at both ends. Pick needs a non-empty vector, since an empty one would ask
// for Int(0, -1). Bytes returns 0 to most random bytes.
class Random {
 public:
  explicit Random(uint32_t seed) : rng_(seed) {}
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <typename T>
  const T& Pick(const std::vector<T>& v) { return v[static_cast<size_t>(Int(0, static_cast<int>(v.size()) - 1))]; }
  std::string Bytes(int most) {
    std::string s(static_cast<size_t>(Int(0, most)), '\0');
    for (char& c : s) c = static_cast<char>(Int(0, 255));
    return s;
  }

 private:
  std::mt19937 rng_;
};

// Builds one BBS in a scratch directory: the folders, the control, area, forward-list and empty
// queue files, then the parsed control. The destructor closes the packets before the log and
// before dropping the scratch directory.
class Bbs {
 public:
  Bbs() {
    scratch_ = std::make_unique<ScratchBbs>();
    for (const char* d : {"Inbound", "Outbound", "Mailer", "Mailer/Flags"}) mkdir(d, 0755);
    Write("TOLLMR.CTL", plat::ToCrLf(kControl));
    Write("Areas.BBS", kAreas);
    Write("Uplink.Lst", "NEWONE\r\nFOO bar\r\n");
    Write("Area.Control.Queue", "");
    Reset();
    // ok() reports whether the control file parsed; every test asserts it first.
    ok_ = ControlFileRead(TestRunStore().cfg, TestRunStore().nodes, "TOLLMR.CTL", nullptr) == 0;
    // A clock one second further at every look: the replies' serials never
    // have to wait for it.
    TestRunStore().run.clock = [] {
      // The counter is static, so it keeps rising across every Bbs and round rather than starting
      // over.
      static std::time_t now = 1700000000;
      return now++;
    };
  }
  ~Bbs() {
    packets.NodePacketsClose();
    Reset();
    scratch_.reset();
  }
  bool ok() const { return ok_; }
  // When the file cannot be opened, Write does nothing and reports nothing.
  static void Write(const std::string& name, const std::string& bytes) {
    FILE* f = std::fopen(name.c_str(), "wb");
    if (!f) return;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }

  // The BBS's outbound packets, as a run's.
  tosser::outbound::OutboundPackets packets;

 private:
  static void Reset() { LogClose(false); }
  FreshRunStore store_;  // the BBS's run
  std::unique_ptr<ScratchBbs> scratch_;
  bool ok_ = false;
};

// A request of 0 to 12 lines: add or remove a tag, a command, raw bytes, quoted or kludge-like
// lines, or a bare tag. The tags include wildcards, an empty one, bad characters and options. Line
// ends are mixed CR, LF and CR LF.
std::string RandomRequest(Random& r) {
  static const std::vector<std::string> tags = {"ONE", "two", "THREE", "NEWONE", "FOO", "*", "T*", "?NE", "",
                                                 "BAD;TAG", "A,R", "ONE,R=3", "ONE,r", "X Y"};
  static const std::vector<std::string> commands = {"%NOTE", "%HELP", "%LIST", "%QUERY", "%UNLINKED", "%PAUSE",
                                                     "%RESUME", "%RESCAN", "%MSGS 5", "%FROM 2:5047/14",
                                                     "%FROM 2:5047/30", "%FROM junk", "%"};
  std::string text;
  const int lines = r.Int(0, 12);
  for (int i = 0; i < lines; ++i) {
    switch (r.Int(0, 5)) {
      case 0: text += "+" + r.Pick(tags); break;
      case 1: text += "-" + r.Pick(tags); break;
      case 2: text += r.Pick(commands); break;
      case 3: text += r.Bytes(40); break;
      case 4: text += r.Pick(std::vector<std::string>{"---", "> +ONE", "\001MSGID: x", " * Origin"}); break;
      default: text += r.Pick(tags); break;
    }
    text += r.Pick(std::vector<std::string>{"\r", "\n", "\r\n"});
  }
  return text;
}

TEST(AreaControlFuzz, RandomRequestsKeepTheAreaFileReadable) {
  Random r(20261212);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Bbs bbs;
    ASSERT_TRUE(bbs.ok());
    const RunContext ctx = TestRunStore().Context();
    // Six requests a round, from nodes 14, 30, 15 and 99, with random senders and subjects that
    // may or may not hold a known password.
    for (int i = 0; i < 6; ++i) {
      MsgHeader h{};
      plat::SlotCopy(h.from, r.Bytes(20));
      const std::string subject =
          r.Pick(std::vector<std::string>{"SESAME", "UPPW", "sesame -l -u -r", "", "WRONG -q"}) + r.Bytes(3);
      plat::SlotCopy(h.subject, subject);
      h.origZone = 2;
      h.origNet = 5047;
      h.origNode = static_cast<uint16_t>(r.Pick(std::vector<int>{14, 30, 15, 99}));
      h.destZone = 2;
      h.destNet = 5047;
      h.destNode = 13;
      const int rc = AreaControlRequest(ctx, bbs.packets, h, RandomRequest(r), r.Int(0, 1) == 1);
      // Whatever the request held, only these two results are allowed.
      EXPECT_TRUE(rc == 0 || rc == -1) << rc;
    }
    // Each tag that reached the echo list must pass TagIsValid. Tags and link counts are kept in
    // order for the comparison after the rewrite.
    std::vector<std::pair<std::string, size_t>> links;
    for (const auto& area : TestRunStore().cfg.echoAreas) {
      EXPECT_TRUE(TagIsValid(area->tag, false)) << area->tag;
      links.emplace_back(area->tag, area->links.size());
    }
    if (TestRunStore().cfg.areaFileChanged) {
      // The rewrite runs only when a request changed the area list.
      ASSERT_EQ(AreaFileRewrite(ctx, r.Int(0, 1)), 0);
    }
    bbs.packets.NodePacketsClose();  // the open packets name the known nodes
    // The configuration and the area-control state are dropped and the control file read again, so
    // the echo list now comes only from the rewritten area file.
    TestConfigForget();
    TestRunStore().areaControl = {};
    ASSERT_EQ(ControlFileRead(TestRunStore().cfg, TestRunStore().nodes, "TOLLMR.CTL", nullptr), 0);
    std::vector<std::pair<std::string, size_t>> back;
    for (const auto& area : TestRunStore().cfg.echoAreas) back.emplace_back(area->tag, area->links.size());
    // The same tags must come back in the same order, each with the same number of links.
    EXPECT_EQ(back, links);
  }
}

// One BBS serves 100 rounds. Each round overwrites the queue file with 0 to 6 lines of random
// bytes or near-valid entries, some with no line end, so that lines run together.
TEST(AreaControlFuzz, RandomQueueFiles) {
  Random r(7);
  Bbs bbs;
  ASSERT_TRUE(bbs.ok());
  const FtnAddress up{2, 5047, 30, 0, "fidonet"}, who{2, 5047, 14, 0, ""};
  for (int round = 0; round < 100; ++round) {
    std::string queue;
    const int lines = r.Int(0, 6);
    for (int i = 0; i < lines; ++i) {
      queue += r.Int(0, 2) == 0 ? r.Bytes(60)
                                : r.Pick(std::vector<std::string>{"2.5047.14.0.", "2.5047.30.0.fidonet", "1.2.3",
                                                                  "99999.1.1.1.x", "2.5047.16.0.fidonet"}) +
                                      " " + r.Pick(std::vector<std::string>{"2.5047.30.0.fidonet", "2.5047.30.0.", "x"}) +
                                      " " + r.Pick(std::vector<std::string>{"FOO", "FOOBAR", "", "foo"}) + " 1";
      queue += r.Pick(std::vector<std::string>{"\r\n", "\n", ""});
    }
    Bbs::Write("Area.Control.Queue", queue);
    // The result is ignored; this find only makes the damaged queue be read.
    AreaQueueFind(up, "FOO");
    AreaQueueAdd(who, up, "FOO", 5);
    // If an entry for FOO at the uplink is found, taking it must return something.
    EXPECT_FALSE(AreaQueueFind(up, "FOO") && AreaQueueTake(up, "FOO").empty());
    // After a take, no FOO entry for the uplink may remain, including duplicates the random file
    // held.
    EXPECT_FALSE(AreaQueueFind(up, "FOO"));
  }
}

}  // namespace
