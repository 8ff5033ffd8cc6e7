// Area control requests survive a kill: the real tollmr_vio tosses packets
// of requests (links added and removed, %PAUSE, an area made by an uplink
// for the nodes whose requests wait in the queue), is killed at each of its
// kill points and run again, and the area file, the paused list and the
// queue end as after a run that was never killed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TossMail.h"
#include "TosserFixture.h"
#include "platform/Process.h"

namespace {

const std::string kVio = TOLLMR_VIO_PATH;
constexpr int kAreas = 12;
constexpr uint16_t kFirstNode = 20, kNodes = 6;
constexpr uint16_t kUplink = 30;

std::string Tag(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "AREA%02d", n);
  return text;
}

std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A request of the node to the area manager.
tossmail::Message Request(uint16_t node, const std::string& subject, const std::string& text) {
  tossmail::Message m;
  m.orig = {2, 5047, node, 0, ""};
  m.dest = {2, 5047, 13, 0, ""};
  m.to = "AreaFix";
  m.from = "Sysop " + std::to_string(node);
  m.subject = subject;
  m.text = text;
  return m;
}

// A BBS carrying kAreas pass-through areas fed by the hub 2:5047/1, with
// nodes 20 to 25 allowed area control, the uplink 30 forwarding requests
// for areas we do not carry, and a queue of forwarded requests; no packets.
void MakeSystem(const TempBbs& bbs) {
  for (const char* d : {"Inbound", "Outbound", "Message_Bases", "System"})
    std::filesystem::create_directories(bbs.PathOf(d));
  std::string ctl =
      "LOGFILE TollMr.Log\nADDRESS 2:5047/13@fidonet\nNETAREA 1\nINBOUND Inbound\nOUTBOUND Outbound\n"
      "MSGDIR Message_Bases\nAREAFILE Areas.BBS\nTONAME \"AreaFix\" AREACNTL\nMAKENEWAREAS\n"
      "UPLINK 2:5047/30\nFORWARDLIST 2:5047/30 Uplink.Areas FWDPW,A AreaFix 2:5047/13\n";
  for (uint16_t n = kFirstNode; n < kFirstNode + kNodes; ++n)
    ctl += "PASSWORD 2:5047/" + std::to_string(n) + " PKT" + std::to_string(n) + "\nADDRCONTROL 2:5047/" +
           std::to_string(n) + " SESAME" + std::to_string(n) + " 10,A\n";
  ctl += "PASSWORD 2:5047/30 UPPKT\nADDRCONTROL 2:5047/30 UPPW 10,A\n";
  bbs.Write("TOLLMR.CTL", Crlf(ctl));
  std::string areas;
  for (int a = 1; a <= kAreas; ++a) areas += "ECHO " + Tag(a) + " 0 2:5047/1\n";
  bbs.Write("Areas.BBS", Crlf(areas));
  bbs.Write("Uplink.Areas", "NEWECHO The uplink's new echo\r\n");
  bbs.Write("Area.Control.Queue", "");
  bbs.Write("System/Message_Areas", "AREABEGIN\nNAME Netmail\nNUMBER 1\nAREAEND\n");
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
}

// The system with its packets.
void MakeBbs(const TempBbs& bbs) {
  MakeSystem(bbs);
  // Each node's packet: a request that adds some areas and drops one,
  // another that adds more (one node pauses); then the uplink's packet,
  // which makes the area the nodes asked for.
  for (uint16_t n = kFirstNode; n < kFirstNode + kNodes; ++n) {
    tossmail::Packet p;
    p.orig = {2, 5047, n, 0, ""};
    p.dest = {2, 5047, 13, 0, ""};
    p.password = "PKT" + std::to_string(n);
    const int i = n - kFirstNode;
    std::string first, second;
    for (int a = 1; a <= kAreas; ++a) {
      if ((a + i) % 3 == 0) first += "+" + Tag(a) + "\r";
      if ((a + i) % 4 == 0) second += "+" + Tag(a) + "\r";
    }
    first += "-" + Tag(1 + i % kAreas) + "\r";
    if (i % 2 == 0) first += "+NEWECHO\r";
    if (i == 3) second += "%PAUSE\r";
    p.messages.push_back(Request(n, "SESAME" + std::to_string(n), first));
    p.messages.push_back(Request(n, "SESAME" + std::to_string(n) + " -l", second));
    ASSERT_TRUE(tossmail::WriteFile(bbs.PathOf("Inbound/0000" + std::to_string(n) + "00.PKT"), tossmail::Encode(p)));
  }
  tossmail::Packet up;
  up.orig = {2, 5047, kUplink, 0, ""};
  up.dest = {2, 5047, 13, 0, ""};
  up.password = "UPPKT";
  up.messages.push_back(Request(kUplink, "UPPW", "+NEWECHO\r"));
  ASSERT_TRUE(tossmail::WriteFile(bbs.PathOf("Inbound/00009900.PKT"), tossmail::Encode(up)));
}

// The toss with the kill point set when not 0 (-1 counts the points).
plat::ProcessResult Toss(const TempBbs& bbs, long killAt, std::string* output = nullptr) {
  return RunWithKillPoint(kVio, bbs, killAt, {"I", "S"}, output);
}

// What area control leaves: the ECHO lines of the area file, the paused
// list and the queue's requests (their times left out).
std::string Outcome(const TempBbs& bbs) {
  std::ostringstream out;
  std::istringstream areas(bbs.Read("Areas.BBS"));
  std::string line;
  while (std::getline(areas, line))
    if (line.rfind("ECHO", 0) == 0) out << line << "\n";
  out << "paused: " << (bbs.Exists("TollMr.Pse") ? bbs.Read("TollMr.Pse") : "") << "\n";
  std::istringstream queue(bbs.Read("Area.Control.Queue"));
  while (std::getline(queue, line)) {
    std::istringstream words(line);
    std::string requester, uplink, tag;
    words >> requester >> uplink >> tag;
    out << "queued: " << requester << " " << uplink << " " << tag << "\n";
  }
  out << "inbound: " << bbs.Files("Inbound").size() << "\n";
  return out.str();
}

// An outcome with the links of each area behind its first (all of the
// same net, written as node numbers) in order of their numbers.
std::string LinksSorted(const std::string& outcome) {
  std::istringstream in(outcome);
  std::ostringstream out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    if (line.rfind("ECHO", 0) == 0 && w.size() > 5) std::sort(w.begin() + 4, w.end());
    for (const std::string& word : w) out << word << ' ';
    out << '\n';
  }
  return out.str();
}

// What a toss of the BBS's packets that nothing disturbed leaves.
std::string UndisturbedOutcome() {
  TempBbs bbs;
  MakeBbs(bbs);
  if (!Toss(bbs, 0).Ok()) return "the undisturbed toss failed";
  return Outcome(bbs);
}

struct Trial {
  long at = 0;
  std::unique_ptr<TempBbs> bbs;
  std::string failure;
};

TEST(AreaControlCrash, KilledAtItsPointsTheRerunEndsAsAnUninterruptedRun) {
  std::string expected, log;
  long points = 0;
  {
    TempBbs bbs;
    MakeBbs(bbs);
    std::string out;
    ASSERT_TRUE(Toss(bbs, -1, &out).Ok()) << out;
    for (size_t at = out.find("<kill point>"); at != std::string::npos; at = out.find("<kill point>", at + 1))
      ++points;
    expected = Outcome(bbs);
    log = bbs.Exists("TollMr.Log") ? bbs.Read("TollMr.Log") : out;
  }
  // The requests took effect: links added, the uplink's new area linked to
  // the nodes that asked for it, the queue emptied, node 23 paused.
  EXPECT_NE(expected.find("NEWECHO"), std::string::npos) << expected;
  EXPECT_EQ(expected.find("queued:"), std::string::npos) << expected;
  EXPECT_NE(expected.find("paused: 2:5047/23"), std::string::npos) << expected;
  EXPECT_NE(expected.find("inbound: 0"), std::string::npos) << expected << log;
  ASSERT_GT(points, 2 * kNodes);

  // Every second point (every point with AREACTL_CRASH_EVERY_POINT set),
  // the last one included; the BBSes are made first, the runs then go side
  // by side.
  const long stride = std::getenv("AREACTL_CRASH_EVERY_POINT") ? 1 : 2;
  std::vector<Trial> trials;
  for (long at = 1; at <= points; ++at) {
    if (at % stride != 0 && at != points) continue;
    Trial t;
    t.at = at;
    t.bbs = std::make_unique<TempBbs>();
    MakeBbs(*t.bbs);
    trials.push_back(std::move(t));
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (size_t i = next++; i < trials.size(); i = next++) {
        Trial& t = trials[i];
        if (Toss(*t.bbs, t.at).signal != SIGKILL) t.failure = "the run was not killed";
        else if (!Toss(*t.bbs, 0).Ok()) t.failure = "the run after the kill failed";
      }
    });
  for (std::thread& w : workers) w.join();
  for (const Trial& t : trials) {
    SCOPED_TRACE("killed at point " + std::to_string(t.at) + " of " + std::to_string(points));
    EXPECT_EQ(t.failure, "");
    EXPECT_EQ(Outcome(*t.bbs), expected);
  }
  // Each scratch BBS went into its folder and goes back to the one before.
  while (!trials.empty()) trials.pop_back();
}

// A toss whose rewrites of the area file all fail (every flush of
// "Areas.BBS.New" gives EIO, or every write ENOSPC): the old file stays in
// effect, the packets of requests are tossed, and the requests are kept;
// the next run does them again and ends as a run that nothing disturbed.
// So does one whose queue of forwarded requests cannot be replaced.
TEST(AreaControlCrash, RequestsWhoseChangesCouldNotBeSavedAreDoneByTheNextRun) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const std::string expected = UndisturbedOutcome();
  struct Case {
    const char* what;
    const char* file;
    const char* calls;
    const char* error;
    // The kept requests are done after those of the next run's other
    // nodes: their links stand later in an area's line.
    bool linksInAnyOrder = false;
  } const cases[] = {
      {"the new area file cannot be flushed", "Areas.BBS.New", "fsync", "EIO"},
      {"the disk is full under the new area file", "Areas.BBS.New", "write,pwrite64,writev", "ENOSPC"},
      // The area is made, but the requests that waited for it cannot leave
      // the queue: the uplink's request is done again.
      {"the queue cannot be replaced", "Area.Control.Queue.New", "rename", "EIO"},
      // A read that fails is no empty file: the requests it would decide
      // wait for the next run (forwarded and queued then, or the area made
      // with the requests that wait for it).
      {"the queue cannot be read", "Area.Control.Queue", "read", "EIO", true},
      {"the forward list cannot be read", "Uplink.Areas", "read", "EIO", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempBbs bbs;
    MakeBbs(bbs);
    const std::string before = bbs.Read("Areas.BBS");
    const bool areaFile = std::string(c.file) == "Areas.BBS.New";
    std::string out;
    ASSERT_TRUE(RunFailing(kVio, bbs, c.file, c.calls, c.error, {"I", "S"}, &out).Ok()) << out;
    if (areaFile) {
      EXPECT_EQ(bbs.Read("Areas.BBS"), before);
    }
    EXPECT_EQ(bbs.Files("Inbound").size(), 0u);
    EXPECT_TRUE(bbs.Exists("Area.Control.Redo"));
    ASSERT_TRUE(Toss(bbs, 0).Ok());
    if (c.linksInAnyOrder)
      EXPECT_EQ(LinksSorted(Outcome(bbs)), LinksSorted(expected));
    else
      EXPECT_EQ(Outcome(bbs), expected);
    EXPECT_FALSE(bbs.Exists("Area.Control.Redo"));
  }
}

// A request whose changes can be neither saved (the new area file finds
// no room) nor kept for the next run ("Area.Control.Redo" finds none
// either) is brought again only by its message: the toss stops at it with
// its packet and the packets behind it in the inbound, and the next run
// ends as a run that nothing disturbed.
TEST(AreaControlCrash, ARequestNeitherSavedNorKeptWaitsInItsPacket) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const std::string expected = UndisturbedOutcome();
  TempBbs bbs;
  MakeBbs(bbs);
  const std::string before = bbs.Read("Areas.BBS");
  std::string out;
  ASSERT_TRUE(RunInjecting(kVio, bbs, {"Areas.BBS.New", "Area.Control.Redo"}, {"write,pwrite64,writev:error=ENOSPC"},
                           {"I", "S"}, &out)
                  .Ok())
      << out;
  EXPECT_EQ(bbs.Read("Areas.BBS"), before);
  EXPECT_EQ(bbs.Files("Inbound").size(), size_t{kNodes} + 1);
  ASSERT_TRUE(Toss(bbs, 0).Ok());
  EXPECT_EQ(Outcome(bbs), expected);
  EXPECT_FALSE(bbs.Exists("Area.Control.Redo"));
}

// The uplink makes the area the nodes asked for, but the area file's
// first save of it fails once (its rename): the save at the request's end
// gets the area on disk, and the requests that waited for it still leave
// the queue, by the next run.
TEST(AreaControlCrash, QueuedRequestsLeaveTheQueueWhenTheFirstSaveOfTheirAreaFails) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const std::string expected = UndisturbedOutcome();
  TempBbs bbs;
  MakeBbs(bbs);
  // The nodes' requests first: they wait in the queue for the uplink.
  const std::string uplinkPacket = bbs.PathOf("Inbound/00009900.PKT"), aside = bbs.PathOf("00009900.PKT");
  std::filesystem::rename(uplinkPacket, aside);
  ASSERT_TRUE(Toss(bbs, 0).Ok());
  ASSERT_NE(Outcome(bbs).find("queued:"), std::string::npos);
  std::filesystem::rename(aside, uplinkPacket);
  std::string out;
  ASSERT_TRUE(RunInjecting(kVio, bbs, {"Areas.BBS.New"}, {"rename:error=EIO:when=1"}, {"I", "S"}, &out).Ok()) << out;
  ASSERT_TRUE(Toss(bbs, 0).Ok());
  EXPECT_EQ(Outcome(bbs), expected);
  EXPECT_FALSE(bbs.Exists("Area.Control.Redo"));
}

// A request forwarded to the uplink that finds no room in the queue is
// done again by the next run: the node gets the area the uplink makes.
TEST(AreaControlCrash, ARequestTheQueueHadNoRoomForIsDoneAgain) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const std::string expected = UndisturbedOutcome();
  TempBbs bbs;
  MakeBbs(bbs);
  std::string out;
  ASSERT_TRUE(
      RunInjecting(kVio, bbs, {"Area.Control.Queue"}, {"write:error=ENOSPC:when=1"}, {"I", "S"}, &out).Ok())
      << out;
  ASSERT_TRUE(Toss(bbs, 0).Ok());
  // The node done again is linked behind the others.
  EXPECT_EQ(LinksSorted(Outcome(bbs)), LinksSorted(expected));
  EXPECT_FALSE(bbs.Exists("Area.Control.Redo"));
}

// A node's request kept for the next run (its forward to the uplink found
// no room in the queue) is done again before the node's later requests of
// the run, which wait behind it: a link a later request changes back ends
// as a run that nothing disturbed leaves it, and the forward is queued.
TEST(AreaControlCrash, LaterRequestsOfANodeWaitBehindItsKeptRequest) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  struct Step {
    uint16_t node;
    const char* subject;
    std::string text;
  };
  // Node 20's first request is kept; node 21's request behind it is done
  // now, whatever waits.
  const Step kept20{20, "SESAME20", "+AREA01\r+NEWECHO\r"}, other21{21, "SESAME21", "+AREA01\r"};
  struct Case {
    const char* what;
    bool linked;       // node 20 is linked to AREA01 before the run
    bool percentFrom;  // PERCENTFROM: a node may act for another
    std::vector<Step> requests;
  } const cases[] = {
      {"a link added, then removed", false, false, {kept20, other21, {20, "SESAME20", "-AREA01\r"}}},
      {"a link removed, then added again",
       true,
       false,
       {{20, "SESAME20", "-AREA01\r+NEWECHO\r"}, other21, {20, "SESAME20", "+AREA01\r"}}},
      {"a request of the node on another area between",
       false,
       false,
       {kept20, other21, {20, "SESAME20", "+AREA02\r"}, {20, "SESAME20", "-AREA01\r-AREA02\r+AREA03\r"}}},
      {"paused, then resumed",
       false,
       false,
       {{20, "SESAME20", "%PAUSE\r+NEWECHO\r"}, other21, {20, "SESAME20", "%RESUME\r"}}},
      {"removed by another node acting for it",
       false,
       true,
       {kept20, other21, {21, "SESAME20", "%FROM 2:5047/20\r-AREA01\r"}}},
  };
  auto make = [](const TempBbs& bbs, const Case& c) {
    MakeSystem(bbs);
    if (c.linked) {
      std::string areas = bbs.Read("Areas.BBS");
      const std::string line = "ECHO " + Tag(1) + " 0 2:5047/1";
      areas.replace(areas.find(line), line.size(), line + " 2:5047/20");
      bbs.Write("Areas.BBS", areas);
    }
    if (c.percentFrom) bbs.Write("TOLLMR.CTL", bbs.Read("TOLLMR.CTL") + "PERCENTFROM\r\n");
    tossmail::Packet p;
    p.orig = {2, 5047, 20, 0, ""};
    p.dest = {2, 5047, 13, 0, ""};
    p.password = "PKT20";
    for (const Step& step : c.requests) p.messages.push_back(Request(step.node, step.subject, step.text));
    ASSERT_TRUE(tossmail::WriteFile(bbs.PathOf("Inbound/00002000.PKT"), tossmail::Encode(p)));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string expected;
    {
      TempBbs bbs;
      make(bbs, c);
      ASSERT_TRUE(Toss(bbs, 0).Ok());
      expected = Outcome(bbs);
    }
    ASSERT_NE(expected.find("queued: 2.5047.20.0."), std::string::npos) << expected;
    TempBbs bbs;
    make(bbs, c);
    std::string out;
    ASSERT_TRUE(
        RunInjecting(kVio, bbs, {"Area.Control.Queue"}, {"write:error=ENOSPC:when=1"}, {"I", "S"}, &out).Ok())
        << out;
    EXPECT_TRUE(bbs.Exists("Area.Control.Redo"));
    EXPECT_EQ(bbs.Files("Inbound").size(), 0u);
    ASSERT_TRUE(Toss(bbs, 0).Ok());
    EXPECT_EQ(Outcome(bbs), expected);
    EXPECT_FALSE(bbs.Exists("Area.Control.Redo"));
  }
}

// The paused list is swapped in whole: whichever step of the swap fails
// (the old list's second name, the new list's rename), a list stands, old
// or new, and the next run ends with the new one.
TEST(AreaControlCrash, ThePausedListIsOldOrNewWhateverStepOfItsSwapFails) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const std::string oldList = "2:5047/21@fidonet\r\n", newList = "2:5047/21.0@fidonet\r\n2:5047/23.0@fidonet\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> injections;
  } const cases[] = {
      {"the old list gets no second name", {"link,linkat:error=EIO"}},
      {"neither the old list a second name nor the new one its name", {"link,linkat:error=EIO", "rename:error=EIO"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempBbs bbs;
    MakeBbs(bbs);
    bbs.Write("TollMr.Pse", oldList);
    std::string out;
    // strace knows a rename by the name it renames: the new list's too.
    ASSERT_TRUE(RunInjecting(kVio, bbs, {"TollMr.Pse", "TollMr.Pse.New"}, c.injections, {"I", "S"}, &out).Ok()) << out;
    ASSERT_TRUE(bbs.Exists("TollMr.Pse"));
    const std::string list = bbs.Read("TollMr.Pse");
    EXPECT_TRUE(list == oldList || list == newList) << list;
    ASSERT_TRUE(Toss(bbs, 0).Ok());
    EXPECT_EQ(bbs.Read("TollMr.Pse"), newList);
    EXPECT_FALSE(bbs.Exists("TollMr.Pse.Old"));
  }
}

// The former paused list is only a step of its swap: a saved list leaves
// none, and one a stopped run left beside the list goes with the next run.
TEST(AreaControlCrash, NoFormerPausedListStaysBehindARun) {
  struct Case {
    const char* what;
    bool leftOver;  // a stopped run left "TollMr.Pse.Old" beside the list
  } const cases[] = {{"the list saved over an older one", false}, {"a former list a stopped run left", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempBbs bbs;
    MakeBbs(bbs);
    bbs.Write("TollMr.Pse", "2:5047/21@fidonet\r\n");
    if (c.leftOver) bbs.Write("TollMr.Pse.Old", "2:5047/22@fidonet\r\n");
    ASSERT_TRUE(Toss(bbs, 0).Ok());
    EXPECT_FALSE(bbs.Exists("TollMr.Pse.Old"));
    EXPECT_EQ(bbs.Read("TollMr.Pse"), "2:5047/21.0@fidonet\r\n2:5047/23.0@fidonet\r\n");
  }
}

}  // namespace
