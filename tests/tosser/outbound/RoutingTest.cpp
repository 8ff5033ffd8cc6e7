// Routing and bundling: route masks and target names, bundles made by real
// archivers, flow files byte for byte, busy targets, failing archivers, a
// bundle that already holds members under the names the clock gives, and
// a bundle that cannot get its name back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sched.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "PacketFixture.h"
#include "platform/FileLock.h"
#include "platform/KillPoint.h"
#include "tosser/config/Config.h"
#include "tosser/config/NodeLists.h"
#include "tosser/outbound/Routing.h"
#include "TestRunStore.h"

using namespace tosser::config;
using namespace tosser::outbound;
using namespace tosser::ftn;

namespace {

class RoutingTest : public PacketFixture {
 protected:
  // Runs a shell command line in the scratch folder; its exit status.
  int Shell(const std::string& command) {
    return std::system(("cd '" + PathOf("") + "' && " + command + " >/dev/null 2>&1").c_str());
  }
  // The files a bundle holds, extracted with the archiver into a fresh
  // folder: name -> content.
  std::vector<std::pair<std::string, std::string>> Extract(const std::string& bundle, const std::string& extract) {
    std::filesystem::remove_all(PathOf("x"));
    std::filesystem::create_directories(PathOf("x"));
    EXPECT_EQ(Shell("cd x && " + extract + " ../" + bundle), 0) << bundle;
    std::vector<std::pair<std::string, std::string>> members;
    for (const std::string& name : Files("x")) members.emplace_back(name, Read("x/" + name));
    return members;
  }
  std::string Packet(int n) { return RawPacket(EncodeMessage(RawMessage{}) + std::string(n, 'p')); }
  // Runs a routing pass in a child process, armed with the tosser's kill
  // point `killAt` (0: none); the child's wait status.
  int RouteInChild(int killAt) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (killAt > 0) {
        ::setenv("TOLLMR_FAULT_AT", std::to_string(killAt).c_str(), 1);
        plat::KillPointsReset();
      }
      OutboundRoute(TestRunStore().Context(), Packets());
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
  }
  // After a pass: every packet in exactly one member of the bundle, the
  // bundle with its flow file, nothing else in the outbound.
  void ExpectBundled(std::vector<std::string> packets) { ExpectBundledWith({}, std::move(packets)); }
  // The same with other files (`others`) beside the bundle.
  void ExpectBundledWith(const std::vector<std::string>& others, std::vector<std::string> packets) {
    std::vector<std::string> files{"A.2.250.0.0.fidonet", "A.2.250.0.0.fidonet.names", "H.2.250.0.0.fidonet"};
    files.insert(files.end(), others.begin(), others.end());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(Files("out"), files);
    EXPECT_FALSE(std::filesystem::exists(PathOf("out/TOLLMR.BN$")));
    std::vector<std::string> contents;
    for (const auto& m : Extract("out/A.2.250.0.0.fidonet", "unzip -qq")) contents.push_back(m.second);
    std::sort(contents.begin(), contents.end());
    std::sort(packets.begin(), packets.end());
    EXPECT_EQ(contents, packets);
  }
  // Scripts find the scratch folder's "kill" file through $KILLFILE.
  void Script(const std::string& name, const std::string& body) {
    ::setenv("KILLFILE", PathOf("kill").c_str(), 1);
    WriteBytes("System/" + name, "#!/bin/sh\n" + body);
    chmod(PathOf("System/" + name).c_str(), 0755);
  }
};

TEST_F(RoutingTest, MasksFitAddressTexts) {
  struct Case {
    const char* mask;
    const char* text;
    int fits;
  } const cases[] = {
      {"2.250.*.*.FIDONET", "2.250.5.0.fidonet", 1},
      {"*.*.*.*.*", "1.2.3.4.othernet", 1},
      {"*.*.*.*.*", "1.2.3.4.", 1},
      {"2.2*.*.*.*", "2.2.1.0.fidonet", 1},
      {"2.2*.*.*.*", "2.25.1.0.fidonet", 1},
      {"2.2*.*.*.*", "2.250.1.0.fidonet", 1},
      {"2.2*.*.*.*", "2.3.1.0.fidonet", 0},
      {"2.2*.*.*.*", "3.2.1.0.fidonet", 0},
      {"2.250.*.*.FIDONET", "2.250.5.0.othernet", 0},
      {"2.250.5.0.fidonet", "2.250.5.0", 0},
      {"2.250", "2.250.5.0.fidonet", 0},
      {"", "", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(RouteMaskMatch(c.mask, c.text), c.fits) << c.mask << " / " << c.text;
}

TEST_F(RoutingTest, ViaNodesAndOptionsOfTheFirstFittingRoute) {
  ASSERT_EQ(Configure("ROUTE 2.250.*.*.FIDONET H 1:2/9\n"
                      "ROUTE *.*.*.*.* C SAME\n"
                      "ADDRCONTROL 1:2/9 . 0 TYPE2\n"),
            0);
  FtnAddress a;
  a.zone = 2, a.net = 250, a.node = 5;  // no domain: matched as Fidonet
  ASSERT_NE(RouteVia(TestRunStore().cfg, a), nullptr);
  EXPECT_EQ(FtnAddressText(*RouteVia(TestRunStore().cfg, a)), "1:2/9.0@fidonet");
  EXPECT_EQ(RouteOptions(TestRunStore().cfg, a), static_cast<uint32_t>(kPktType2));
  a.net = 251;  // the SAME route fits first: no via node
  EXPECT_EQ(RouteVia(TestRunStore().cfg, a), nullptr);
  EXPECT_EQ(RouteOptions(TestRunStore().cfg, a), 0u);
}

TEST_F(RoutingTest, TargetSuffixes) {
  ASSERT_EQ(Configure("ROUTE 2.*.*.*.* H 1:2/9\nROUTE 3.*.*.*.* H 1:2/8\n"), 0);
  RouteEntry same, host, point;
  host.kind = kRouteHost;
  point.kind = kRoutePoint;
  RouteEntry viaRoute;
  viaRoute.via = TestRunStore().cfg.routes[0]->via;
  RouteEntry viaWithoutDomain;
  NodeEntry bare;
  bare.zone = 1, bare.net = 2, bare.node = 7;
  viaWithoutDomain.via = &bare;
  struct Case {
    const RouteEntry* route;
    const char* packet;
    const char* suffix;  // null: a bad name
  } const cases[] = {
      {&same, "P.2.250.5.3.fidonet", ".2.250.5.3.fidonet"},
      {&host, "P.2.250.5.3.fidonet", ".2.250.0.0.fidonet"},
      {&point, "P.2.250.5.3.fidonet", ".2.250.5.0.fidonet"},
      {&viaRoute, "P.2.250.5.3.fidonet", ".1.2.9.0.fidonet"},
      {&viaWithoutDomain, "P.2.250.5.3.fidonet", ".2.250.5.3.fidonet"},
      {&same, "T.2.250.5.0.FidoNet", ".2.250.5.0.fidonet"},
      {&same, "P.2.250.5.0.", nullptr},
      {&same, "P.0.250.5.0.fidonet", nullptr},
      {&same, "P.2.x.5.0.fidonet", nullptr},
      {&same, "P.2.99999.5.0.fidonet", nullptr},
      {&same, "P.2.250.5", nullptr},
      {&same, "P.2.250.5.0.a$b", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = RouteTargetSuffix(*c.route, c.packet);
    if (c.suffix) {
      ASSERT_TRUE(got) << c.packet;
      EXPECT_EQ(*got, c.suffix) << c.packet;
    } else {
      EXPECT_FALSE(got) << c.packet;
    }
  }
}

TEST_F(RoutingTest, RealArchiversMakeBundlesThatListTheirPackets) {
  struct Case {
    const char* archive;  // route archive command
    const char* list;     // lists a bundle given behind it
    const char* extract;
    bool useSystem;
  } const cases[] = {
      {"zip -q -j", "unzip -Z1", "unzip -qq", false},
      {"zip -q -j", "unzip -Z1", "unzip -qq", true},
      {"arj a -e -y -i", "arj l -i", "arj e -y -i", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.archive) + (c.useSystem ? " (shell)" : ""));
    std::filesystem::remove_all(PathOf("out"));
    ASSERT_EQ(Configure(std::string("NEWARCHIVESTYLE\n") + (c.useSystem ? "USESYSTEM\n" : "") +
                        "ROUTE 2.250.*.*.* H HOSTROUTE " + c.archive + "\n"),
              0);
    const std::string p1 = Packet(10), p2 = Packet(20);
    WriteBytes("out/P.2.250.5.0.fidonet", p1);
    WriteBytes("out/P.2.250.6.0.fidonet", p2);
    EXPECT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
    EXPECT_EQ(Files("out"), (std::vector<std::string>{"A00.2.250.0.0.fidonet", "A00.2.250.0.0.fidonet.names", "H.2.250.0.0.fidonet"}));
    EXPECT_EQ(Read("out/H.2.250.0.0.fidonet"), "");  // a bundle's flow file only carries the flavour
    const auto members = Extract("out/A00.2.250.0.0.fidonet", c.extract);
    ASSERT_EQ(members.size(), 2u);
    std::vector<std::string> contents{members[0].second, members[1].second};
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{p1, p2}));
    ASSERT_EQ(std::system(("cd '" + PathOf("") + "' && " + c.list + " out/A00.2.250.0.0.fidonet > list.txt").c_str()), 0);
    const std::string listing = Read("list.txt");
    for (const auto& m : members) {
      EXPECT_NE(listing.find(m.first), std::string::npos) << m.first;
      EXPECT_EQ(m.first.size(), 12u);  // the short temporary name "%08lx.PKT"
    }
    EXPECT_TRUE(Logged("H-hostrouted P.2.250.5.0.fidonet ("));
    EXPECT_TRUE(Logged("Host-routed 2 bundles"));
    EXPECT_EQ(TestRunStore().routing.hostRouted, 2u);
  }
}

TEST_F(RoutingTest, AttachedPacketsGiveExactFlowLinesOnce) {
  ASSERT_EQ(Configure("ROUTE 2.250.5.*.* Crash SAME\n"), 0);
  WriteBytes("out/P.2.250.5.0.fidonet", Packet(1));
  WriteBytes("out/T.2.250.5.0.fidonet", Packet(2));
  WriteBytes("out/P.2.250.5.0.", Packet(1));  // no domain: a bad name, left alone
  EXPECT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  EXPECT_TRUE(Logged("Bad filename in outbound: \"P.2.250.5.0.\""));
  EXPECT_TRUE(std::filesystem::exists(PathOf("out/P.2.250.5.0.")));
  // Flow files name the files by their absolute paths as they are on disk.
  const std::string out = std::filesystem::canonical(PathOf("out")).string();
  const std::string expected = "^" + out + "/P.2.250.5.0.fidonet\r\n^" + out + "/T.2.250.5.0.fidonet\r\n";
  EXPECT_EQ(Read("out/C.2.250.5.0.fidonet"), expected);
  EXPECT_TRUE(Logged("C-sent P.2.250.5.0.fidonet"));
  EXPECT_TRUE(Logged("Archived 2 \"straight\" bundles"));
  // The next pass finds the lines there (in any case, with other flow marks).
  const std::string marked = "#" + out + "/p.2.250.5.0.FIDONET  \r\n^" + out + "/T.2.250.5.0.fidonet\r\n";
  WriteBytes("out/C.2.250.5.0.fidonet", marked);
  EXPECT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  EXPECT_EQ(Read("out/C.2.250.5.0.fidonet"), marked);
  // A line that only contains the packet's path is another file.
  WriteBytes("out/C.2.250.5.0.fidonet", "^" + out + "/P.2.250.5.0.fidonet.old\r\n");
  std::filesystem::remove(PathOf("out/T.2.250.5.0.fidonet"));
  EXPECT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  EXPECT_EQ(Read("out/C.2.250.5.0.fidonet"),
            "^" + out + "/P.2.250.5.0.fidonet.old\r\n^" + out + "/P.2.250.5.0.fidonet\r\n");
  EXPECT_TRUE(std::filesystem::exists(PathOf("out/P.2.250.5.0.fidonet")));
}

TEST_F(RoutingTest, FlowFileLinesCompareWhole) {
  WriteBytes("flow", "^out/P.1\r\n  #OUT/P.2  \r\nout/P.3\r\n");
  const int fd = ::open(PathOf("flow").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* line;
    int found;
  } const cases[] = {{"^out/P.1", 1}, {"^out/p.2", 1}, {"^out/P.3", 1}, {"^out/P", 0}, {"^P.1", 0}, {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(FlowFileHasLine(fd, c.line), c.found) << c.line;
  ::close(fd);
}

TEST_F(RoutingTest, BusyOrHeldTargetsGetANewNumberedBundle) {
  ASSERT_EQ(Configure("NEWARCHIVESTYLE\nROUTE 2.250.*.*.* H HOSTROUTE zip -q -j\n"), 0);
  WriteBytes("out/P.2.250.5.0.fidonet", Packet(1));
  ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  const std::string a00 = Read("out/A00.2.250.0.0.fidonet");
  ASSERT_FALSE(a00.empty());

  // The mailer marks the target busy: a new bundle.
  WriteBytes("flags/2.250.0.0.fidonet", FromHex("01 00 00 00 00 00 00 00 00 00"));
  WriteBytes("out/P.2.250.5.0.fidonet", Packet(2));
  ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  EXPECT_EQ(Read("out/A00.2.250.0.0.fidonet"), a00);
  EXPECT_TRUE(std::filesystem::exists(PathOf("out/A01.2.250.0.0.fidonet")));

  // Not busy, but the mailer holds A00 and A01 open: A02.
  std::filesystem::remove(PathOf("flags/2.250.0.0.fidonet"));
  std::vector<int> held;
  for (const char* name : {"out/A00.2.250.0.0.fidonet", "out/A01.2.250.0.0.fidonet"}) {
    const int fd = ::open(PathOf(name).c_str(), O_RDWR);
    ASSERT_EQ(plat::LockRange(fd, 0, 1, plat::LockKind::Shared, 0), plat::kNoError);
    held.push_back(fd);
  }
  WriteBytes("out/P.2.250.5.0.fidonet", Packet(3));
  ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  EXPECT_TRUE(std::filesystem::exists(PathOf("out/A02.2.250.0.0.fidonet")));
  for (int fd : held) ::close(fd);

  // Free again: A00 grows.
  WriteBytes("out/P.2.250.5.0.fidonet", Packet(4));
  ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  EXPECT_GT(Read("out/A00.2.250.0.0.fidonet").size(), a00.size());
  EXPECT_FALSE(std::filesystem::exists(PathOf("out/A03.2.250.0.0.fidonet")));
}

TEST_F(RoutingTest, AFailingArchiverLeavesThePacketForTheNextPass) {
  ASSERT_EQ(Configure("VERBOSE 1\nROUTE 2.250.*.*.* H HOSTROUTE /bin/false\n"), 0);
  const std::string p = Packet(5);
  WriteBytes("out/P.2.250.5.0.fidonet", p);
  WriteBytes("out/P.2.250.6.0.fidonet", "");  // empty: deleted without archiving
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
    EXPECT_EQ(Files("out"), std::vector<std::string>{"P.2.250.5.0.fidonet"});
    EXPECT_EQ(Read("out/P.2.250.5.0.fidonet"), p);
  }
  EXPECT_TRUE(Logged("Archive attempt of \"P.2.250.5.0.fidonet\" appears to have failed"));
  EXPECT_TRUE(Logged("Packet 'out/P.2.250.6.0.fidonet' was not found or ZER0 in size"));
}

TEST_F(RoutingTest, NoMemberOfABundleIsEverNamedAgain) {
  // Bundles that hold members under every name the clock gives from a
  // little before now to two minutes ahead, as a run in the same second or
  // one after a large toss (whose count ran ahead of the clock) leaves
  // them: zip and arj replace a member of the same name.
  struct Case {
    const char* archive;
    const char* extract;
  } const cases[] = {{"zip -q -j", "unzip -qq"}, {"arj a -e -y -i", "arj e -y -i"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    std::filesystem::remove_all(PathOf("out"));
    std::filesystem::remove_all(PathOf("earlier"));
    ASSERT_EQ(Configure(std::string("ROUTE 2.250.*.*.* H HOSTROUTE ") + c.archive + "\n"), 0);
    std::vector<std::string> expected;
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    for (uint32_t n = now - 5; n != now + 120; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "earlier/%08x.PKT", n);
      expected.push_back(Packet(static_cast<int>(n - now + 20)));
      WriteBytes(name, expected.back());
    }
    ASSERT_EQ(Shell(std::string("cd earlier && ") + c.archive + " ../out/A.2.250.0.0.fidonet *.PKT"), 0);
    for (int pass = 0; pass < 3; ++pass) {
      expected.push_back(Packet(1000 + pass));
      WriteBytes("out/P.2.250.5.0.fidonet", expected.back());
      ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
      ASSERT_FALSE(std::filesystem::exists(PathOf("out/P.2.250.5.0.fidonet"))) << pass;
    }
    std::vector<std::string> contents;
    for (const auto& member : Extract("out/A.2.250.0.0.fidonet", c.extract)) contents.push_back(member.second);
    std::sort(contents.begin(), contents.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(contents.size(), expected.size());
    EXPECT_TRUE(contents == expected) << "the bundle lost or doubled a member";
  }
}

// An archiver whose members' names cannot be seen in the bundle's bytes
// (here: each member a line of its name turned about and its bytes in
// base64), replacing a member of the same name as every archiver does.
constexpr const char* kHiddenNamesArchiver =
    "key=$(printf %s \"$2\" | tr 'A-Za-z0-9' 'N-ZA-Mn-za-m5-90-4')\n"
    "{ [ -f \"$1\" ] && grep -v \"^$key \" \"$1\"; printf '%s %s\\n' \"$key\" \"$(base64 -w0 \"$2\")\"; } > \"$1.new\"\n"
    "mv \"$1.new\" \"$1\"\n";
constexpr const char* kHiddenNamesExtract = "while read k c; do printf %s \"$c\" | base64 -d > \"$k\"; done <";

TEST_F(RoutingTest, MembersAreNeverNamedAgainWhateverTheArchiverKeepsOfTheirNames) {
  Script("hidearc", kHiddenNamesArchiver);
  ASSERT_EQ(Configure("ROUTE 2.250.*.*.* H HOSTROUTE hidearc\n"), 0);
  // Each run's names start where the last run's did (as two runs in the
  // same second would): the second and third may not replace the first.
  const uint32_t first = static_cast<uint32_t>(std::time(nullptr)) + 100000;
  std::vector<std::string> expected;
  for (int pass = 0; pass < 3; ++pass) {
    expected.push_back(Packet(2000 + pass));
    WriteBytes("out/P.2.250.5.0.fidonet", expected.back());
    TestRunStore().Context().routing.bundling.namesGiven = first - static_cast<uint32_t>(std::time(nullptr));
    ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
    ASSERT_FALSE(std::filesystem::exists(PathOf("out/P.2.250.5.0.fidonet"))) << pass;
  }
  std::vector<std::string> contents;
  for (const auto& member : Extract("out/A.2.250.0.0.fidonet", kHiddenNamesExtract)) contents.push_back(member.second);
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, expected) << "the bundle lost a member";
}

TEST_F(RoutingTest, AMemberNameListThatCannotBeReadAddsNothing) {
  ASSERT_EQ(Configure("ROUTE 2.250.*.*.* H HOSTROUTE zip -q -j\n"), 0);
  WriteBytes("work/00000001.pkt", Packet(1));
  ASSERT_EQ(Shell("cd work && zip -q -j ../out/A.2.250.0.0.fidonet 00000001.pkt"), 0);
  const std::string bundle = Read("out/A.2.250.0.0.fidonet");
  // A names file that gives a read error (a folder reads as EISDIR).
  std::filesystem::create_directories(PathOf("out/A.2.250.0.0.fidonet.names"));
  const std::string p = Packet(3);
  WriteBytes("out/P.2.250.5.0.fidonet", p);
  ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  EXPECT_EQ(Read("out/P.2.250.5.0.fidonet"), p);
  EXPECT_EQ(Read("out/A.2.250.0.0.fidonet"), bundle);
  EXPECT_TRUE(Logged("Couldn't read the member names of bundle 'out/A.2.250.0.0.fidonet'"));
  EXPECT_TRUE(Logged("Archive attempt of \"P.2.250.5.0.fidonet\" put off"));
}

// An archiver that grows its archive and then ends with an error: it
// worked on a copy, which is dropped; the bundle stays as it was and the
// packet waits for the next run.
TEST_F(RoutingTest, AnArchiverThatEndsWithAnErrorLeavesTheBundleAsItWas) {
  Script("warnarc", std::string(kHiddenNamesArchiver) + "exit 1\n");
  Script("hidearc", kHiddenNamesArchiver);
  ASSERT_EQ(Configure("ROUTE 2.250.*.*.* H HOSTROUTE hidearc\n"), 0);
  const std::string p1 = Packet(5), p2 = Packet(6);
  WriteBytes("out/P.2.250.5.0.fidonet", p1);
  ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  const std::string bundle = Read("out/A.2.250.0.0.fidonet");
  ASSERT_EQ(Configure("ROUTE 2.250.*.*.* H HOSTROUTE warnarc\n"), 0);
  WriteBytes("out/P.2.250.5.0.fidonet", p2);
  ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  EXPECT_EQ(Read("out/A.2.250.0.0.fidonet"), bundle);
  EXPECT_EQ(Read("out/P.2.250.5.0.fidonet"), p2);
  EXPECT_EQ(Files("out"), (std::vector<std::string>{"A.2.250.0.0.fidonet", "A.2.250.0.0.fidonet.names",
                                                    "H.2.250.0.0.fidonet", "P.2.250.5.0.fidonet"}));
  EXPECT_TRUE(Logged("warnarc ended with status 1; the packet stays in the outbound for the next run"));
}

TEST_F(RoutingTest, APacketAnArchiverFailsOnWaitsForTheNextRunAndGoesNoOtherWay) {
  // lhasa's lha only extracts; the others end badly or do nothing. A later
  // route that fits too (the hub's) must not send the packet meanwhile.
  struct Case {
    const char* archive;
    const char* why;
  } const cases[] = {
      {"lha a", "lha ended with status"},
      {"/bin/false", "/bin/false ended with status 1;"},
      {"true", "true left the bundle missing or empty;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    std::filesystem::remove_all(PathOf("out"));
    ASSERT_EQ(Configure(std::string("ROUTE 2.250.5.*.* C SAME ") + c.archive + "\nROUTE 2.*.*.*.* H 1:2/9 zip -q -j\n"), 0);
    const std::string p = Packet(9);
    WriteBytes("out/P.2.250.5.0.fidonet", p);
    EXPECT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
    EXPECT_EQ(Files("out"), std::vector<std::string>{"P.2.250.5.0.fidonet"});
    EXPECT_EQ(Read("out/P.2.250.5.0.fidonet"), p);
    EXPECT_TRUE(Logged(std::string("Archive attempt of \"P.2.250.5.0.fidonet\" appears to have failed: ") + c.why));
    EXPECT_TRUE(Logged("the packet stays in the outbound for the next run"));
  }
}

// What a bundle holds, by content, sorted.
std::vector<std::string> Contents(const std::vector<std::pair<std::string, std::string>>& members) {
  std::vector<std::string> contents;
  for (const auto& m : members) contents.push_back(m.second);
  std::sort(contents.begin(), contents.end());
  return contents;
}

TEST_F(RoutingTest, ABundleNameTakenWhileTheArchiverWorksIsNeitherReplacedNorLeftWithoutFlowFile) {
  // Meanwhile something else makes a file under the bundle's own name: the
  // copy is stale and the packet goes into what now stands there.
  Script("grabber", "if [ -f \"$KILLFILE\" ]; then rm \"$KILLFILE\"; zip -q -j \"$OUTDIR/A.2.250.0.0.fidonet\" \"$EARLIER\"; fi\n"
                    "zip -q -j \"$1\" \"$2\"\n");
  ::setenv("OUTDIR", PathOf("out").c_str(), 1);
  ::setenv("EARLIER", PathOf("earlier.pkt").c_str(), 1);
  ASSERT_EQ(Configure("ROUTE 2.*.*.*.* H HOSTROUTE grabber\n"), 0);
  const std::string earlier = Packet(6), p = Packet(7);
  WriteBytes("earlier.pkt", earlier);
  WriteBytes("kill", "");
  WriteBytes("out/P.2.250.5.0.fidonet", p);
  EXPECT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  EXPECT_EQ(Files("out"), (std::vector<std::string>{"A.2.250.0.0.fidonet", "A.2.250.0.0.fidonet.names",
                                                    "H.2.250.0.0.fidonet"}));
  std::vector<std::string> expected{earlier, p};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Contents(Extract("out/A.2.250.0.0.fidonet", "unzip -qq")), expected);
  EXPECT_TRUE(Logged("changed while the packet was added to a copy of it"));
}

// An archiver that kills the tosser at a point of its work, once (the
// file "kill" says how), and else adds the member with zip.
constexpr const char* kKillingArchiver =
    "if [ -f \"$KILLFILE\" ]; then how=$(cat \"$KILLFILE\"); rm \"$KILLFILE\"\n"
    "  case $how in\n"
    "    after) zip -q -j \"$1\" \"$2\" ;;\n"
    "    removed) rm -f \"$1\" ;;\n"
    "    half) zip -q -j \"$1\" \"$2\"; head -c 30 \"$1\" > \"$1.cut\"; mv \"$1.cut\" \"$1\" ;;\n"
    "  esac\n"
    "  kill -9 $PPID; exit 1\n"
    "fi\n"
    "exec zip -q -j \"$1\" \"$2\"\n";

TEST_F(RoutingTest, ViaRoutesBundleForTheViaNodeAndCountIt) {
  ASSERT_EQ(Configure("ROUTE 2.250.*.*.* N 1:2/9 zip -q -j\n"), 0);
  WriteBytes("out/P.2.250.5.0.fidonet", Packet(1));
  EXPECT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  EXPECT_EQ(Files("out"), (std::vector<std::string>{"A.1.2.9.0.fidonet", "A.1.2.9.0.fidonet.names", "N.1.2.9.0.fidonet"}));
  EXPECT_TRUE(Logged("N-routed P.2.250.5.0.fidonet to fidonet#1:2/9.0 (zip)"));
  EXPECT_TRUE(Logged("Routed 1 bundle"));
  EXPECT_EQ(RoutedThrough(TestRunStore().Context(), TestRunStore().cfg.routes[0]->via), 1u);
}


TEST_F(RoutingTest, AKillWhileTheArchiverAddsToABundleOfAnEarlierRunLosesNothing) {
  // The archiver kills the tosser after it added the member, after it
  // removed the archive it works on (as zip does before its new one takes
  // the name), with the archive half written, or before doing anything;
  // the next pass finishes the work.
  Script("killarc", kKillingArchiver);
  for (const char* how : {"after", "removed", "half", "nothing"}) {
    SCOPED_TRACE(how);
    std::filesystem::remove_all(PathOf("out"));
    ASSERT_EQ(Configure("ROUTE 2.250.*.*.* H HOSTROUTE killarc\n"), 0);
    const std::string p1 = Packet(11), p2 = Packet(12);
    WriteBytes("out/P.2.250.5.0.fidonet", p1);
    ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
    WriteBytes("out/P.2.250.6.0.fidonet", p2);
    WriteBytes("kill", how);
    const int status = RouteInChild(0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
    ExpectBundled({p1, p2});
  }
}

TEST_F(RoutingTest, AKillAtAnyStepOfTheBundlingLosesNothingAndLeavesNoTemporaryName) {
  // Every kill point of the step in turn, each followed by a whole pass:
  // between archiving and the flow file too.
  Script("killarc", kKillingArchiver);
  int points = 0;
  for (int at = 1;; ++at) {
    SCOPED_TRACE(at);
    std::filesystem::remove_all(PathOf("out"));
    ASSERT_EQ(Configure("ROUTE 2.250.*.*.* H HOSTROUTE killarc\n"), 0);
    const std::string p1 = Packet(21), p2 = Packet(22), p3 = Packet(23);
    WriteBytes("out/P.2.250.5.0.fidonet", p1);
    ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
    std::filesystem::remove(PathOf("out/H.2.250.0.0.fidonet"));  // as the mailer leaves it after sending
    WriteBytes("out/H.2.250.0.0.fidonet", "");
    WriteBytes("out/P.2.250.6.0.fidonet", p2);
    const int status = RouteInChild(at);
    if (!WIFSIGNALED(status)) break;
    ++points;
    // The next run's toss writes a new packet under the same name once the
    // packet has left it.
    std::vector<std::string> expected{p1, p2};
    if (!std::filesystem::exists(PathOf("out/P.2.250.6.0.fidonet"))) {
      WriteBytes("out/P.2.250.6.0.fidonet", p3);
      expected.push_back(p3);
    }
    ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
    ExpectBundled(expected);
    if (HasFailure()) break;
  }
  EXPECT_GE(points, 6) << "the bundling passes its kill points";
}

TEST_F(RoutingTest, ABundleWhoseFlowFileCannotBeMadeIsNotSentAndTheNextRunMakesIt) {
  ASSERT_EQ(Configure("ROUTE 2.250.*.*.* H HOSTROUTE zip -q -j\n"), 0);
  const std::string p1 = Packet(31), p2 = Packet(32);
  WriteBytes("out/P.2.250.5.0.fidonet", p1);
  ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  const std::string bundle = Read("out/A.2.250.0.0.fidonet");
  // The mailer sent the flow file's files; the flow file cannot be made now.
  std::filesystem::remove(PathOf("out/H.2.250.0.0.fidonet"));
  std::filesystem::create_directories(PathOf("out/H.2.250.0.0.fidonet"));
  WriteBytes("out/P.2.250.6.0.fidonet", p2);
  ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  EXPECT_TRUE(Logged("Error Creating attach file"));
  EXPECT_FALSE(Logged("H-hostrouted P.2.250.6.0.fidonet"));
  EXPECT_EQ(Read("out/A.2.250.0.0.fidonet"), bundle);
  std::filesystem::remove(PathOf("out/H.2.250.0.0.fidonet"));
  ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  ExpectBundled({p1, p2});
}

TEST_F(RoutingTest, APacketTheTossCouldNotEndGoesOutEnded) {
  // A full disk kept the toss from writing a packet's end bytes, or left
  // its last message cut short: it is bundled, or attached, only ended,
  // with the cut message gone.
  RawMessage second;
  second.subject = "Second";
  const std::string first = RawHeader() + EncodeMessage(RawMessage{});
  const std::string ended = first + std::string(2, '\0');
  struct Case {
    const char* what;
    std::string left;
  } const cases[] = {
      {"no end bytes", first},
      {"a message cut short", first + EncodeMessage(second).substr(0, 20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(PathOf("out"));
    ASSERT_EQ(Configure("ROUTE 2.250.*.*.* H HOSTROUTE zip -q -j\nROUTE 2.251.*.*.* C SAME\n"), 0);
    WriteBytes("out/P.2.250.5.0.fidonet", c.left);
    WriteBytes("out/P.2.251.5.0.fidonet", c.left);
    ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
    ExpectBundledWith({"C.2.251.5.0.fidonet", "P.2.251.5.0.fidonet"}, {ended});
    EXPECT_EQ(Read("out/P.2.251.5.0.fidonet"), ended);
  }
}

TEST_F(RoutingTest, APacketThatCannotBeEndedWaitsForTheNextRun) {
  // No file may grow (the disk is full): the end bytes cannot be written,
  // and the packet is neither bundled nor attached; the next run ends and
  // bundles it.
  ASSERT_EQ(Configure("ROUTE 2.250.*.*.* H HOSTROUTE zip -q -j\n"), 0);
  const std::string first = RawHeader() + EncodeMessage(RawMessage{});
  WriteBytes("out/P.2.250.5.0.fidonet", first);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{first.size(), first.size()};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    OutboundRoute(TestRunStore().Context(), Packets());
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Files("out"), std::vector<std::string>{"P.2.250.5.0.fidonet"});
  EXPECT_EQ(Read("out/P.2.250.5.0.fidonet"), first);
  ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  ExpectBundled({first + std::string(2, '\0')});
}

TEST_F(RoutingTest, AZipTheFullDiskCutIsNeverTheBundle) {
  // zip goes on past a write the full disk refuses and may end well with
  // pieces of the zip missing: such a copy never takes the bundle's name,
  // the packet waits under its own, and the next pass bundles it.
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/deps.sh)";
  Script("fullzip", "if [ -f \"$KILLFILE\" ]; then when=$(cat \"$KILLFILE\"); rm \"$KILLFILE\"\n"
                    "  exec /usr/bin/strace -f -qq -o /dev/null -e inject=write:error=ENOSPC:when=$when zip -q -j \"$1\" \"$2\"\n"
                    "fi\n"
                    "exec zip -q -j \"$1\" \"$2\"\n");
  for (const bool earlier : {false, true}) {
    for (const char* when : {"1", "2", "3", "4", "1+"}) {
      SCOPED_TRACE(std::string(earlier ? "adding, " : "creating, ") + "write " + when);
      std::filesystem::remove_all(PathOf("out"));
      ASSERT_EQ(Configure("ROUTE 2.250.*.*.* H HOSTROUTE fullzip\n"), 0);
      std::vector<std::string> packets;
      if (earlier) {
        packets.push_back(Packet(51));
        WriteBytes("out/P.2.250.5.0.fidonet", packets.back());
        ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
      }
      const std::string before = earlier ? Read("out/A.2.250.0.0.fidonet") : std::string();
      packets.push_back(Packet(52));
      WriteBytes("out/P.2.250.6.0.fidonet", packets.back());
      WriteBytes("kill", when);
      ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
      if (std::filesystem::exists(PathOf("out/P.2.250.6.0.fidonet"))) {
        EXPECT_EQ(Read("out/P.2.250.6.0.fidonet"), packets.back());
        if (earlier) EXPECT_EQ(Read("out/A.2.250.0.0.fidonet"), before);
        else EXPECT_FALSE(std::filesystem::exists(PathOf("out/A.2.250.0.0.fidonet")));
        ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
      }
      ExpectBundled(packets);
    }
  }
}

// True once a tracer holds this process.
bool Traced() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
  return false;
}

// Runs a routing pass in a child process with every stat of `path` failed
// with EIO by strace, which attaches to it before the pass starts; false
// when the pass or strace did not end well.
bool RouteWithPathUnseen(const std::string& path, OutboundPackets& packets) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    while (!Traced()) ::sched_yield();  // the pass begins only once strace holds it
    OutboundRoute(TestRunStore().Context(), packets);
    ::_exit(0);
  }
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    const std::string pid = std::to_string(child);
    // strace matches the path as the call gives it: the tosser's are
    // relative to the scratch folder.
    ::execl("/usr/bin/strace", "strace", "-qq", "-o", "/dev/null", "-p", pid.c_str(), "-P", path.c_str(), "-e",
            "trace=stat,newfstatat,statx,lstat", "-e", "inject=stat,newfstatat,statx,lstat:error=EIO",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // strace ends with the pass; a child left behind by a strace that never
  // held it is ended.
  int childStatus = 0, tracerStatus = 0;
  ::waitpid(tracer, &tracerStatus, 0);
  if (::waitpid(child, &childStatus, WNOHANG) == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &childStatus, 0);
  }
  return WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0 && WIFEXITED(tracerStatus) &&
         WEXITSTATUS(tracerStatus) == 0;
}

TEST_F(RoutingTest, ABundleCopyThatCannotBeLookedAtIsNeverTakenForGone) {
  // A kill left a job whose packet is in the grown copy; the next pass
  // cannot look at the copy (a failing disk): the job waits, and the pass
  // after it puts the packet in the bundle.
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/deps.sh)";
  bool archived = false;
  for (int at = 1; !archived; ++at) {
    SCOPED_TRACE(at);
    std::filesystem::remove_all(PathOf("out"));
    ASSERT_EQ(Configure("ROUTE 2.250.*.*.* H HOSTROUTE zip -q -j\n"), 0);
    const std::string p1 = Packet(61), p2 = Packet(62);
    WriteBytes("out/P.2.250.5.0.fidonet", p1);
    ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
    WriteBytes("out/P.2.250.6.0.fidonet", p2);
    const int status = RouteInChild(at);
    ASSERT_TRUE(WIFSIGNALED(status)) << "no kill point after the job says archived";
    std::string copy;
    for (const std::string& name : Files("out/TOLLMR.BN$"))
      if (name.size() > 4 && name.substr(name.size() - 4) == ".JOB" &&
          Read("out/TOLLMR.BN$/" + name).find("stage=archived") != std::string::npos)
        copy = "out/TOLLMR.BN$/" + name.substr(0, name.size() - 4) + ".MO0";
    if (copy.empty() || !std::filesystem::exists(PathOf(copy))) continue;
    archived = true;
    ASSERT_TRUE(RouteWithPathUnseen(copy, Packets()));
    ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
    ExpectBundled({p1, p2});
  }
}

TEST_F(RoutingTest, ABundlingWhoseCallsKeepFailingStopsAfterAFewTries) {
  // The work folder's name is taken by a file: every step fails at once.
  ASSERT_EQ(Configure("ROUTE 2.250.*.*.* H HOSTROUTE zip -q -j\n"), 0);
  WriteBytes("out/TOLLMR.BN$", "");
  std::vector<std::string> packets;
  for (int node = 1; node <= 6; ++node) {
    packets.push_back(Packet(40 + node));
    WriteBytes("out/P.2.250." + std::to_string(node) + ".0.fidonet", packets.back());
  }
  ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  EXPECT_TRUE(Logged("Bundling stopped: calls in the outbound keep failing"));
  const std::string log = Read("test.log");
  size_t tries = 0;
  for (size_t at = log.find("Couldn't make the bundle work folder"); at != std::string::npos;
       at = log.find("Couldn't make the bundle work folder", at + 1))
    ++tries;
  EXPECT_EQ(tries, 3u);
  for (int node = 1; node <= 6; ++node)
    EXPECT_EQ(Read("out/P.2.250." + std::to_string(node) + ".0.fidonet"), packets[static_cast<size_t>(node - 1)]);
  std::filesystem::remove(PathOf("out/TOLLMR.BN$"));
  ASSERT_EQ(OutboundRoute(TestRunStore().Context(), Packets()), 0);
  ExpectBundled(packets);
}

}  // namespace
