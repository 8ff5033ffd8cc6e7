// Area control against an independent tosser's tools: a request written by
// crashwrite (the area-control password as the subject, "+TAG" lines) is
// acted on, and the reply we write is tossed by crashmail as netmail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "TossFixture.h"
#include "tosser/areactl/AreaControl.h"
#include "tosser/config/Config.h"
#include "TestRunStore.h"

using namespace tosser::areactl;
using namespace tosser::config;

namespace {

// The shell's "command -v" exits with status 0 only when the program is found.
bool OnPath(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// The crashmail system of node 2:5047/14, which takes our packets
// (password SECRET) into a JAM netmail area.
void CrashmailSetUp(const std::string& root) {
  // These are the directories that the prefs file below names for crashmail.
  for (const char* d : {"inbound", "outbound", "packets", "tmp", "msg"}) std::filesystem::create_directories(root + "/" + d);
  // The BAD area catches mail that crashmail cannot place, and the test checks at the end that it
  // stays empty.
  std::ofstream(root + "/crashmail.prefs")
      << "SYSOP \"Node Sysop\"\n"
      << "LOGFILE \"" << root << "/crashmail.log\"\nLOGLEVEL 6\n"
      << "DUPEFILE \"" << root << "/dupes\" 2000\nDEFAULTZONE 2\n"
      << "INBOUND \"" << root << "/inbound\"\nOUTBOUND \"" << root << "/outbound\"\n"
      << "TEMPDIR \"" << root << "/tmp\"\nCREATEPKTDIR \"" << root << "/tmp\"\n"
      << "PACKETDIR \"" << root << "/packets\"\nSTATSFILE \"" << root << "/stats\"\n"
      << "AKA 2:5047/14.0\nDOMAIN \"fidonet\"\n"
      << "NODE 2:5047/13.0 \"\" \"SECRET\"\n"
      << "NETMAIL \"NETMAIL\" 2:5047/14.0 JAM \"" << root << "/msg/netmail\"\n"
      << "AREA \"BAD\" 2:5047/14.0 JAM \"" << root << "/msg/bad\"\n";
}

TEST(AreaControlInterop, CrashwriteRequestAndCrashmailReply) {
  if (!OnPath("crashwrite") || !OnPath("crashmail")) GTEST_SKIP() << "crashmail is not installed (scripts/deps.sh)";
  // This sets area control for 2:5047/14 with the password SESAME. Messages addressed to "AreaFix"
  // are treated as area-control requests.
  TossBbs bbs("ADDRCONTROL 2:5047/14 SESAME 10,AB TYPE2+\nTONAME \"AreaFix\" AREACNTL\n");
  ASSERT_TRUE(bbs.ok());
  const std::string dir = bbs.Dir();
  // The request holds one subscribe (+), one unsubscribe (-) and one tag that no area has.
  bbs.Write("req/text.txt", "+NO.LINKS\r\n-ONE.LINK\r\n+NOSUCH\r\n");
  // The subject is the password followed by "-l", and the reply is expected to list the areas that
  // are available. SECRET is the packet password between the two nodes.
  const std::string write = "cd " + Quoted(dir + "/req") +
                            " && crashwrite DIR . FROMNAME 'Node Sysop' FROMADDR 2:5047/14 TONAME AreaFix "
                            "TOADDR 2:5047/13 SUBJECT 'SESAME -l' TEXT text.txt PKTFROMADDR 2:5047/14 "
                            "PKTTOADDR 2:5047/13 PASSWORD SECRET >/dev/null 2>&1";
  ASSERT_EQ(std::system(write.c_str()), 0);
  std::string packet;
  // The packet is taken from whichever ".pkt" file crashwrite left in req.
  for (const auto& e : std::filesystem::directory_iterator(dir + "/req"))
    if (e.path().extension() == ".pkt") packet = bbs.Read("req/" + e.path().filename().string());
  ASSERT_FALSE(packet.empty());
  ASSERT_EQ(bbs.Toss("request.pkt", packet), 0);

  const EchoArea* noLinks = EchoAreaFind(TestRunStore().cfg, "NO.LINKS");
  ASSERT_EQ(noLinks->links.size(), 1u);
  EXPECT_EQ(noLinks->links[0]->node, 14);
  EXPECT_TRUE(EchoAreaFind(TestRunStore().cfg, "ONE.LINK")->links.empty());
  // The reply to 2:5047/14 is expected under the outbound name made from that address.
  const std::string ours = "Outbound/P.2.5047.14.0.fidonet";
  ASSERT_TRUE(bbs.Exists(ours));

  const std::string root = dir + "/cm";
  CrashmailSetUp(root);
  std::filesystem::copy_file(bbs.PathOf(ours), root + "/inbound/0000abcd.pkt");
  const std::string toss = "cd " + Quoted(root) + " && crashmail SETTINGS crashmail.prefs TOSS >/dev/null 2>&1";
  ASSERT_EQ(std::system(toss.c_str()), 0);
  const std::string log = bbs.Read("cm/crashmail.log");
  // The ".jdt" file holds the JAM message texts, in which lines end in '\r'.
  const std::string netmail = bbs.Read("cm/msg/netmail.jdt");
  EXPECT_NE(netmail.find("Added Area    NO.LINKS\r"), std::string::npos) << log;
  EXPECT_NE(netmail.find("Deleted Area  ONE.LINK\r"), std::string::npos) << log;
  EXPECT_NE(netmail.find("Unknown Area  'NOSUCH'!\r"), std::string::npos) << log;
  EXPECT_NE(netmail.find("Areas Available:"), std::string::npos) << log;
  EXPECT_EQ(bbs.Read("cm/msg/bad.jdt").find("Area"), std::string::npos) << log;
  // An empty inbound means crashmail took the reply packet in.
  EXPECT_TRUE(std::filesystem::is_empty(root + "/inbound")) << log;
}

}  // namespace
