// The control file reader: syntax, sections, the list-building keywords, the
// settings with their clamps and defaults, the vital check, the dump, the
// echo area file and the paused-node list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <array>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "BbsFixture.h"
#include "platform/Clock.h"
#include "tosser/config/Config.h"
#include "tosser/config/ControlFile.h"
#include "tosser/base/Log.h"
#include "tosser/config/NodeLists.h"
#include "tosser/config/PausedList.h"
#include "tosser/config/RunContext.h"
#include "TestRunStore.h"

using namespace tosser::config;
using namespace tosser::run;
using namespace tosser::ftn;

namespace {

// The lines every usable control file of these tests has; VERBOSE 2 lets
// the complaints about malformed lines through.
const std::string kBase =
    "LOGFILE test.log\n"
    "VERBOSE 2\n"
    "ADDRESS 2:5047/13@fidonet\n"
    "NETAREA 1\n"
    "INBOUND Mailer\\Inbound\n";

// Tags of the echo areas in list order, the order in which the reader appended them.
std::vector<std::string> Tags() {
  std::vector<std::string> tags;
  for (const auto& a : TestRunStore().cfg.echoAreas) tags.push_back(a->tag);
  return tags;
}

// The links of an area as address texts, in the area's order. Empty when EchoAreaFind finds no
// area of that tag; it looks tags up without regard to case.
std::vector<std::string> Links(const std::string& tag) {
  std::vector<std::string> links;
  if (const EchoArea* area = EchoAreaFind(TestRunStore().cfg, tag))
    for (const NodeEntry* n : area->links) links.push_back(FtnAddressText(*n));
  return links;
}

// Parses the text into a scratch entry and returns the matching record of the known-node list.
// Null when the text does not parse or no known node matches; another store's lists may be passed
// instead of the fixture's.
NodeEntry* Known(const char* text, NodeLists& nodes = TestRunStore().nodes) {
  NodeEntry parsed;
  const char* cursor = text;
  if (FtnAddressParse(&cursor, &parsed, nullptr) != 0) return nullptr;
  return nodes.KnownNodeFind(&parsed);
}

using Strings = std::vector<std::string>;

// The known-node list, in order.
Strings KnownAddresses() {
  Strings out;
  for (const NodeEntry* n = TestRunStore().nodes.known.Head(); n; n = n->next) out.push_back(FtnAddressText(*n));
  return out;
}

// Without VERBOSE: what a sysop must see is logged at the default level.
const std::string kQuiet =
    "LOGFILE test.log\n"
    "ADDRESS 2:5047/13@fidonet\n"
    "NETAREA 1\n"
    "INBOUND Mailer\\Inbound\n";

// A slip in a control file: its lines (behind kQuiet, so the first is line
// 5 of TEST.CTL), the one log line it gives, its effect.
struct SlipCase {
  const char* name;
  std::string lines;
  std::string logged;
  // Asserts the effect the slip had on the configuration after the read.
  std::function<void()> check;
  Strings absent = {};  // never in the log
};

class ControlFileTest : public BbsFixture {
 protected:
  // Reads each case without VERBOSE: its effect, its line in the log once,
  // and none of the verbose messages.
  void SlipsAreLogged(const std::vector<SlipCase>& cases) {
    // Each case is a separate read of kQuiet followed by the case's lines.
    for (const SlipCase& c : cases) {
      SCOPED_TRACE(c.name);
      ReadControl(kQuiet + c.lines);
      c.check();
      const Strings lines = Log();
      // Exactly one line may carry the message: a slip logged twice fails as surely as one never
      // logged.
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return l.find(c.logged) != std::string::npos; }),
                1)
          << c.logged;
      Strings absent = c.absent;
      // These come only with VERBOSE; kQuiet has none, so they must not appear.
      absent.insert(absent.end(), {"Invalid", "Incomplete echo", "Out of memory"});
      for (const std::string& unwanted : absent)
        for (const std::string& line : lines) EXPECT_EQ(line.find(unwanted), std::string::npos) << line;
    }
  }
};

// Each case reads a control text, optionally for a named application, then checks the return code,
// the effect, the wanted log lines in their order and the unwanted ones.
TEST_F(ControlFileTest, SnippetsGiveTheirConfigurationAndLogLines) {
  struct Case {
    const char* name;
    std::string text;
    const char* app;
    int rc;
    std::function<void()> check;
    Strings logged;   // in this order
    Strings absent;   // never in the log
  };
  // An ECHO line of links longer than 1023 characters, the 1023rd inside
  // a node number: read whole, every link as written and no fragment.
  Strings longLinks;
  // Builds ECHO LONG from 2:5047/1000 and then node numbers from 1001 upwards until the line is
  // 1100 characters long. The arithmetic is 23 + 5 * 216 = 1103, so nodes 1001 to 1216 and 217
  // links, each also pushed as its expected address text.
  const std::string longEcho = [&longLinks] {
    std::string line = "ECHO LONG 1 2:5047/1000";
    longLinks.push_back("2:5047/1000.0@fidonet");
    for (unsigned node = 1001; line.size() < 1100; ++node) {
      line += " " + std::to_string(node);
      longLinks.push_back("2:5047/" + std::to_string(node) + ".0@fidonet");
    }
    return line + "\n";
  }();
  const Case cases[] = {
      {"application section chosen by name",
       "ECHO BEFORE 1\nAPPLICATION other\nECHO OTHER 2\nENDAPP\nAPPLICATION NetMail\n" + kBase +
           "ECHO INSIDE 3\nENDAPP\nECHO AFTER 4\n",
       "netmail", 0, [] { EXPECT_EQ(Tags(), Strings{"INSIDE"}); }, {}, {}},
      {"without an application name up to the first ENDAPP",
       kBase + "ECHO FIRST 1\nAPPLICATION NETMAIL\nECHO SECOND 2\nENDAPP\nECHO THIRD 3\n", nullptr, 0,
       [] { EXPECT_EQ(Tags(), (Strings{"FIRST", "SECOND"})); }, {}, {}},
      {"continuation lines",
       kBase + "ECHO CONT 1 2:5047/14 +\n15 16+\n+\n  17 ; comment\nECHO NEXT 2 2:5047/20 +\n\nECHO LAST 3\n",
       nullptr, 0,
       [] {
         // A trailing + joins the next line, also when glued to a number as in 16+. A line holding
         // only + continues further, and ; ends the text of a line, so CONT gets nodes 14 to 17.
         EXPECT_EQ(Links("CONT"), (Strings{"2:5047/14.0@fidonet", "2:5047/15.0@fidonet", "2:5047/16.0@fidonet",
                                          "2:5047/17.0@fidonet"}));
         // NEXT's + is followed by an empty line, which ends its links without taking the ECHO
         // LAST line with it.
         EXPECT_EQ(Links("NEXT"), Strings{"2:5047/20.0@fidonet"});
         EXPECT_EQ(Tags(), (Strings{"CONT", "NEXT", "LAST"}));
       },
       {},
       {"Unknown keyword"}},
      {"echo lines: pass-through, $ text, bad first link, bad later link, incomplete",
       kBase + "ECHO pass 0\nECHO DOLLAR $misc\nECHO BAD 5 bogus 2:5047/14 +\n2:5047/15\n"
               "ECHO PART 6 2:5047/14 junk 2:5047/15\nECHO LONELY\n",
       nullptr, 0,
       [] {
         // Tags are kept in upper case, as pass becomes PASS. BAD goes because its first link does
         // not parse, and its continuation line goes with it instead of being read as a keyword.
         // PART keeps only the link before junk.
         EXPECT_EQ(Tags(), (Strings{"PASS", "DOLLAR", "PART"}));
         EXPECT_TRUE(Links("PASS").empty());
         EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "dollar")->areaText, "$misc");
         // An area given as $ text keeps the text and has area number 0.
         EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "DOLLAR")->areaNumber, 0);
         EXPECT_EQ(Links("PART"), Strings{"2:5047/14.0@fidonet"});
         // Both areas link the one known record of 2:5047/14.
         EXPECT_EQ(TestRunStore().cfg.echoAreas.size(), 3u);
       },
       {"Invalid address info for echo \"BAD\"", "Incomplete echo \"LONELY\" skipped"},
       {"Unknown keyword"}},
      {"a line of more than 1023 characters is read whole",
       kBase + longEcho + "ECHO AFTER 3\n", nullptr, 0,
       [&longLinks] {
         // Every link of the over-long line is read, none cut in two.
         EXPECT_EQ(Links("LONG"), longLinks);
         EXPECT_EQ(Tags(), (Strings{"LONG", "AFTER"}));
       },
       {}, {"longer than"}},
      {"comments", kBase + "ECHO C;OMMENT 1\nNOFORWARD ; no forwarding\n   ; a line of comment\nTONAME \"A;B\" MSG\n",
       nullptr, 0,
       [] {
         // ; starts a comment wherever it stands. The tag C;OMMENT shrinks to C, which has no area
         // and is skipped, and the quoted name A;B loses its closing quote.
         EXPECT_TRUE(Tags().empty());
         // NOFORWARD still counts with a comment behind it.
         EXPECT_NE(TestRunStore().cfg.options & kOptNoForward, 0u);
         EXPECT_TRUE(TestRunStore().cfg.toNames.empty());
       },
       {"Incomplete echo \"C\" skipped", "Incomplete To: \"\"A\" skipped"}, {}},
      {"address control: variants in their order, level, key, passwords",
       kBase + "ADDRCONTROL 2:5047/14 acpw 10,KEYA TYPE2+QM@PATH\n"
               "ADDRCONTROL 2:5047/15 . 1 type2qm\nADDRCONTROL 2:5047/16 . 1 TYPE2+\n"
               "ADDRCONTROL 2:5047/17 . 1 type2\nADDRCONTROL 2:5047/18 . 1 TYPE3\n"
               "ADDRCONTROL 2:5047/19 . 1 TYPE3,TYPE2+\nADDRCONTROL 2:5047/20 . 1\n"
               "ADDRCONTROL 2:5047/21\nADDRCONTROL bogus pw 1\n",
       nullptr, 0,
       [] {
         // ADDRCONTROL reads the address, a password, a level with an optional comma and key, and
         // then packet options. TYPE2+QM@PATH gives the type 2+ QM option and sets atPath.
         const NodeEntry* n14 = Known("2:5047/14@fidonet");
         EXPECT_EQ(n14->packetOptions, uint32_t{kPktType2PlusQm});
         EXPECT_EQ(n14->atPath, 1);
         EXPECT_EQ(n14->acLevel, 10);
         EXPECT_EQ(n14->key, "KEYA");
         EXPECT_EQ(n14->acPassword, "acpw");
         EXPECT_EQ(Known("2:5047/15@fidonet")->packetOptions, uint32_t{kPktType2Qm});
         EXPECT_EQ(Known("2:5047/16@fidonet")->packetOptions, uint32_t{kPktType2Plus});
         EXPECT_EQ(Known("2:5047/17@fidonet")->packetOptions, uint32_t{kPktType2});
         EXPECT_EQ(Known("2:5047/18@fidonet")->packetOptions, uint32_t{kPktType3});
         // Of the comma-joined TYPE3,TYPE2+ only the type 2+ option is set.
         EXPECT_EQ(Known("2:5047/19@fidonet")->packetOptions, uint32_t{kPktType2Plus});
         EXPECT_EQ(Known("2:5047/20@fidonet")->packetOptions, 0u);  // type 2.2
         EXPECT_EQ(Known("2:5047/20@fidonet")->atPath, 0);
         // A . in the password place leaves the password empty.
         EXPECT_TRUE(Known("2:5047/15@fidonet")->acPassword.empty());
       },
       {"Incomplete Address Control Line \"2:5047/21\" skipped", "Invalid address control info for \"bogus\""},
       {"acpw"}},
      {"keys and locks follow DEFKEY and DEFLOCK read before them",
       kBase + "ADDRCONTROL 2:5047/14 . 5\nECHO EARLY 1\nDEFKEY KEYX\nDEFLOCK 12345678901234567890\n"
               "ADDRCONTROL 2:5047/15 . 5\nADDRCONTROL 2:5047/16 . 5,.\nADDRCONTROL 2:5047/17 . 5,-\n"
               "ADDRCONTROL 2:5047/18 . 5,ABCDEFGHIJKLMNOPQRSTUVWXYZ\nECHO LATE 2\nECHO PROT 3\n"
               "PROTECT prot 7,LK\nPROTECT NOSUCH 9\nPROTECT PROT\n"
               "FORWARDLIST 2:5047/30 one.lst pw1\nFORWARDLIST 2:5047/31 two.lst pw2,.\n"
               "FORWARDLIST 2:5047/32 three.lst pw3,- Areafix 2:5047/13@fidonet\n"
               "FORWARDLIST 2:5047/33 four.lst pw4,MYLOCK\n",
       nullptr, 0,
       [] {
         // Keys are empty before DEFKEY. After it, the default KEYX applies when no key is given
         // or the key is written as . ; - gives none, and a given key is cut to 19 characters.
         EXPECT_EQ(Known("2:5047/14@fidonet")->key, "");
         EXPECT_EQ(Known("2:5047/15@fidonet")->key, "KEYX");
         EXPECT_EQ(Known("2:5047/16@fidonet")->key, "KEYX");
         EXPECT_EQ(Known("2:5047/17@fidonet")->key, "");
         EXPECT_EQ(Known("2:5047/18@fidonet")->key, "ABCDEFGHIJKLMNOPQRS");
         EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "EARLY")->lock, "");
         // DEFLOCK applies to echoes read after it, cut to 15 characters. PROTECT finds its area
         // by tag regardless of case and sets both level and lock.
         EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "LATE")->lock, "123456789012345");
         EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "PROT")->lock, "LK");
         EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "PROT")->securityLevel, 7);
         const auto& f = TestRunStore().cfg.forwardLists;
         ASSERT_EQ(f.size(), 4u);
         // FORWARDLIST locks follow the same rule: no lock or . takes the default, - gives none,
         // anything else is kept as written.
         EXPECT_EQ(f[0]->lock, "123456789012345");
         EXPECT_EQ(f[1]->lock, "123456789012345");
         EXPECT_EQ(f[2]->lock, "");
         EXPECT_EQ(f[3]->lock, "MYLOCK");
         EXPECT_EQ(f[2]->toName, "Areafix");
         EXPECT_EQ(f[2]->password, "pw3");
         EXPECT_EQ(FtnAddressText(f[0]->uplink), "2:5047/30.0@fidonet");
         // With no address of ours on the line, a forward list is tied to the main own address.
         EXPECT_EQ(f[0]->ourAddress, TestRunStore().nodes.own.Head());
         // The uplink of an area list is not a known node.
         EXPECT_EQ(TestRunStore().nodes.known.Size(), 5u);
       },
       {"Incomplete PROTECT \"PROT\" skipped"}, {}},
      {"route flavours and kinds",
       kBase + "ROUTE 2.*.*.*.* crash SAME\nROUTE 1.*.*.*.* x HOSTROUTE\nROUTE *.*.*.*.* d pointroute zip -m\n"
               "ROUTE 3.*.*.*.* Mail 2:5047/99 arc a\nROUTE 4.*.*.*.* n bogus\nROUTE 5.*.*.*.* n\n",
       nullptr, 0,
       [] {
         // Only four routes remain: the one whose address does not parse and the one with nothing
         // after its flavour are skipped.
         const auto& r = TestRunStore().cfg.routes;
         ASSERT_EQ(r.size(), 4u);
         // crash gives C, d gives D and Mail gives M; the kind words HOSTROUTE, pointroute and
         // SAME are read in any case.
         EXPECT_EQ(r[0]->flavour, 'C');
         EXPECT_EQ(r[0]->kind, kRouteSame);
         EXPECT_EQ(r[1]->flavour, 'H');  // 'x' is no flavour
         EXPECT_EQ(r[1]->kind, kRouteHost);
         EXPECT_EQ(r[2]->flavour, 'D');
         EXPECT_EQ(r[2]->kind, kRoutePoint);
         // What follows the kind word is kept as the archive command. A via address is put among
         // the known nodes, and the route points at that record.
         EXPECT_EQ(r[2]->archiveCommand, "zip -m");
         EXPECT_EQ(r[3]->flavour, 'M');
         ASSERT_NE(r[3]->via, nullptr);
         EXPECT_EQ(FtnAddressText(*r[3]->via), "2:5047/99.0@fidonet");
         EXPECT_EQ(r[3]->via, Known("2:5047/99@fidonet"));
         EXPECT_EQ(r[3]->archiveCommand, "arc a");
         EXPECT_TRUE(r[0]->archiveCommand.empty());
       },
       {"Invalid address info for route \"4.*.*.*.*\"", "Incomplete route \"5.*.*.*.* n\" skipped"}, {}},
      {"groups", kBase + "GROUPIN Groups/In/\nGROUPOUT Groups\\Out\nGROUP G1 5 3 2:5047/30 reqpw\n"
                         "GROUP G2 $grp 0 !p\nGROUP G3 7 2 !Q\nGROUP G4 1 2\nGROUP G5 1 2 bogus\n",
       nullptr, 0,
       [] {
         // G4 lacks a field and G5's address does not parse, so three groups remain. G3 is kept in
         // spite of its invalid !Q option, with no moderation.
         const auto& g = TestRunStore().cfg.groups;
         ASSERT_EQ(g.size(), 3u);
         EXPECT_EQ(g[0]->uplink, Known("2:5047/30@fidonet"));
         EXPECT_EQ(g[0]->keepDays, 3);
         EXPECT_EQ(g[0]->requestPassword, "reqpw");
         EXPECT_EQ(g[1]->uplink, nullptr);
         EXPECT_EQ(g[1]->moderation, kModerationPartial);
         EXPECT_EQ(g[1]->areaText, "$grp");
         EXPECT_EQ(g[2]->moderation, kModerationNone);
         // GROUPIN loses its trailing separator and takes backslashes; GROUPOUT's backslash
         // becomes a forward slash.
         EXPECT_EQ(TestRunStore().cfg.groupIn, "Groups\\In");
         EXPECT_EQ(TestRunStore().cfg.groupOut, "Groups/Out");
       },
       {"Invalid topstar option \"Q\" for group \"G3\"", "Incomplete group \"G4 1 2\" skipped",
        "Invalid address info for group \"G5\""},
       {"reqpw"}},
      {"to-names", kBase + "TONAME \"Area Fix\" AREACNTL\nTONAME \"Sysop\" msg\nTONAME \"Gate\" PROG gate.exe -x\n"
                           "TONAME \"Hub\" ROUTE 2:5047/40\nTONAME \"Bad\" JUMP\nTONAME \"NoArg\" PROG\n"
                           "TONAME \"Open MSG\nTONAME \"Far\" ROUTE bogus\n",
       nullptr, 0,
       [] {
         // Four of the eight TONAME lines survive. JUMP is no command, PROG needs its program, the
         // name must be closed by a quote, and a ROUTE address must parse.
         const auto& t = TestRunStore().cfg.toNames;
         ASSERT_EQ(t.size(), 4u);
         EXPECT_EQ(t[0]->name, "Area Fix");
         EXPECT_EQ(t[0]->kind, kToNameAreaControl);
         EXPECT_EQ(t[1]->kind, kToNameMsg);
         // The program text is kept in upper case.
         EXPECT_EQ(t[2]->program, "GATE.EXE -X");
         EXPECT_EQ(t[3]->routeNode, Known("2:5047/40@fidonet"));
         EXPECT_NE(t[0]->nameHash, 0);
       },
       {"Invalid To: command \"JUMP\"--skipped", "Incomplete To: \"\"NoArg\" PROG\" skipped",
        "Incomplete To: \"\"Open MSG\" skipped", "Invalid To: address \"bogus\"--skipped"},
       {}},
      {"message area directories",
       kBase + "MSGAREA EARLY Files/Early\nECHO EARLY 1\nECHO FILES 2\nMSGAREA files  Files/Echo/ \nMSGAREA FILES\n",
       nullptr, 0, [] { EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "FILES")->fileDirectory, "Files\\Echo"); },
       {"Unmatched dotmsgarea \"EARLY Files/Early\" skipped", "Incomplete Dotmsgarea \"FILES\" skipped"}, {}},
      {"passwords and address lists",
       kBase + "ADDRESS 2:5047/13.1(ownpw)\nPASSWORD 2:5047/14 pktpw\nPASSWORD 2:5047/15\nPASSWORD bogus pw\n"
               "UPLINK 2:5047/50 51 bogus 52\nNEWAREANODES bogus\nNEWAREACREATE 2:5047/60\n"
               "INBOUND Second\nMYNAMES John Sysop\n",
       nullptr, 0,
       [] {
         // An ADDRESS with a password in brackets adds an own address and that node's packet
         // password in one line.
         ASSERT_EQ(TestRunStore().nodes.own.Size(), 2u);
         EXPECT_EQ(FtnAddressText(*TestRunStore().nodes.own.Tail()), "2:5047/13.1@fidonet");
         NodeEntry query;
         query.zone = 2, query.net = 5047, query.node = 14;
         // PktPasswordFind looks a node up by its address; the own point's password is found like
         // any other.
         ASSERT_NE(TestRunStore().nodes.PktPasswordFind(query), nullptr);
         EXPECT_EQ(*TestRunStore().nodes.PktPasswordFind(query), "pktpw");
         query.node = 13, query.point = 1;
         ASSERT_NE(TestRunStore().nodes.PktPasswordFind(query), nullptr);
         EXPECT_EQ(*TestRunStore().nodes.PktPasswordFind(query), "ownpw");
         // UPLINK stops at the first word that does not parse, so 52 after bogus is lost. A second
         // INBOUND adds a directory instead of replacing the first.
         EXPECT_EQ(TestRunStore().nodes.uplinks.Size(), 2u);
         EXPECT_EQ(FtnAddressText(*TestRunStore().nodes.uplinks.Tail()), "2:5047/51.0@fidonet");
         EXPECT_TRUE(TestRunStore().nodes.newAreaNodes.Empty());
         EXPECT_EQ(TestRunStore().nodes.newAreaCreate.Size(), 1u);
         EXPECT_EQ(TestRunStore().cfg.inbound, (Strings{"Mailer\\Inbound", "Second"}));
         EXPECT_EQ(TestRunStore().cfg.myNames, Strings{"John Sysop"});
       },
       {"Incomplete Password Line \"2:5047/15\" skipped", "Invalid address info for password \"bogus\"",
        "NewAreaNodes: Invalid address skipped"},
       {"pktpw", "ownpw"}},
      {"unknown and reserved keywords, secrets left out",
       "BEFORELOG 1\n" + kBase + "PASWORD 2:5047/14 topsecret\nREMOTENUKE yes\nNUKEAREA\n", nullptr, 0, [] {},
       {"Unknown keyword \"PASWORD\" (TEST.CTL line 7)", "Unknown keyword \"REMOTENUKE\""},
       {"topsecret", "BEFORELOG", "NUKEAREA"}},
      {"vital check in its order", "LOGFILE test.log\nGROUP G 5 3 !F\n", nullptr, -1, [] {},
       {"Fatal error:  \"TEST.CTL\" missing vital info:", " INBOUND", " GROUPIN directory", " GROUPOUT directory",
        " ADDRESS", " NETAREA #"},
       {}},
      {"vital check: a $ net area counts, GROUPOUT alone is not enough",
       "LOGFILE test.log\nADDRESS 2:5047/13@fidonet\nNETPATH $net\nINBOUND In\nGROUPOUT Out\nGROUP G 1 1 !N\n",
       nullptr, -1, [] { EXPECT_EQ(TestRunStore().cfg.netAreaText, "$net"); },
       {"missing vital info:", " GROUPIN directory"}, {" NETAREA #", " GROUPOUT directory", " INBOUND"}},
      {"netmail only", kBase, nullptr, 0, [] {}, {"Processing netmail only (no GROUPs or ECHOs listed)"}, {}},
  };
  // Each case reads its own text. The ASSERT on the return code ends the whole test at the first
  // case that fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ReadControl(c.text, c.app), c.rc);
    c.check();
    const Strings log = Log();
    // at only moves forward and stays on a matching line. So wanted lines must come in order, but
    // two wants may be found in one log line.
    size_t at = 0;
    for (const std::string& want : c.logged) {
      while (at < log.size() && log[at].find(want) == std::string::npos) ++at;
      EXPECT_LT(at, log.size()) << "missing or out of order: " << want;
    }
    for (const std::string& unwanted : c.absent)
      for (const std::string& line : log) EXPECT_EQ(line.find(unwanted), std::string::npos) << line;
  }
}

TEST_F(ControlFileTest, SettingsClampsAndDefaults) {
  // kBase sets none of these, so the values below are the reader's defaults.
  ASSERT_EQ(ReadControl(kBase), 0);
  const TosserConfig& d = TestRunStore().cfg;
  EXPECT_EQ(d.msgDir, "Message_Bases");
  EXPECT_EQ(d.outbound, "Mailer/Outbound_Mail");
  EXPECT_EQ(d.flagsPath, "Mailer/Flags");
  EXPECT_EQ(d.dupePath, "Dupes");
  EXPECT_EQ(d.tollmrHelp, "Tollmr.Help");
  EXPECT_EQ(d.nukeAreaFile, "Area.Control.Nuked.Areas");
  EXPECT_EQ(d.areaFile, "TEST.CTL");  // area control rewrites the control file itself
  EXPECT_EQ(d.maxDupes, 1000);
  EXPECT_EQ(d.grungeAttempts, 48);
  EXPECT_EQ(d.maxMsgSize, 65536u);
  EXPECT_EQ(d.maxFeed, 500);
  EXPECT_EQ(d.cacheHandles, 10);
  EXPECT_EQ(d.packSize, 0);
  EXPECT_EQ(d.maxSubjHibit, 5);
  EXPECT_TRUE(d.notifyNewNet);
  EXPECT_EQ(d.options, kOptPreset);

  // The clamps checked below: PACKSIZE 50 rises to 128. MAXDUPES 9000 or -1 becomes 8100, and 0
  // turns dupe checking off. GRUNGEATTEMPTS 3 rises to 10, and CACHEHANDLES 0 or 11 becomes 10.
  // MAXMSGSIZE 1000 rises to 65536, and a larger size gains its remainder by 4096, so 70000 gives
  // 70000 + 368 = 70368. A value past the int range is held at 2147483647 and gains 4095.
  struct Case {
    const char* lines;
    std::function<void(const TosserConfig&)> check;
  } cases[] = {
      {"PACKSIZE 50", [](const TosserConfig& c) { EXPECT_EQ(c.packSize, 128); }},
      {"PACKSIZE 4000", [](const TosserConfig& c) { EXPECT_EQ(c.packSize, 4000); }},
      {"MAXDUPES 9000", [](const TosserConfig& c) { EXPECT_EQ(c.maxDupes, 8100); }},
      {"MAXDUPES -1", [](const TosserConfig& c) { EXPECT_EQ(c.maxDupes, 8100); }},
      {"MAXDUPES 0",
       [](const TosserConfig& c) {
         EXPECT_EQ(c.maxDupes, 0);
         EXPECT_NE(c.options & kOptNoDupeChecking, 0u);
       }},
      {"GRUNGEATTEMPTS 3", [](const TosserConfig& c) { EXPECT_EQ(c.grungeAttempts, 10); }},
      {"CACHEHANDLES 0", [](const TosserConfig& c) { EXPECT_EQ(c.cacheHandles, 10); }},
      {"CACHEHANDLES 11", [](const TosserConfig& c) { EXPECT_EQ(c.cacheHandles, 10); }},
      {"CACHEHANDLES 4", [](const TosserConfig& c) { EXPECT_EQ(c.cacheHandles, 4); }},
      {"MAXMSGSIZE 1000", [](const TosserConfig& c) { EXPECT_EQ(c.maxMsgSize, 65536u); }},
      {"MAXMSGSIZE 70000", [](const TosserConfig& c) { EXPECT_EQ(c.maxMsgSize, 70000u + 70000u % 4096u); }},
      {"MAXMSGSIZE 99999999999", [](const TosserConfig& c) { EXPECT_EQ(c.maxMsgSize, 2147483647u + 4095u); }},
      {"MAXTOHIBIT 258", [](const TosserConfig& c) { EXPECT_EQ(c.maxToHibit, 2); }},
      {"MAXFEED 20", [](const TosserConfig& c) { EXPECT_EQ(c.maxFeed, 20); }},
      {"NOINDEXES", [](const TosserConfig& c) { EXPECT_NE(c.options & kOptNoIndexes, 0u); }},
      {"NOINDEXES\nNOINDEXES", [](const TosserConfig& c) { EXPECT_EQ(c.options & kOptNoIndexes, 0u); }},
      {"FILECOLLISION RENAMENEW", [](const TosserConfig& c) { EXPECT_EQ(c.fileCollision, 2); }},
      {"FILECOLLISION renameold", [](const TosserConfig& c) { EXPECT_EQ(c.fileCollision, 3); }},
      {"FILECOLLISION overwrite", [](const TosserConfig& c) { EXPECT_EQ(c.fileCollision, 1); }},
      {"NOTIFYNEWNET 0\nNOTIFYNEWPERSONAL 2",
       [](const TosserConfig& c) {
         // 0 turns a notification off and 2 turns one on.
         EXPECT_FALSE(c.notifyNewNet);
         EXPECT_TRUE(c.notifyNewPersonal);
       }},
      {"TIC2FILESBBS 3\t4 5",
       [](const TosserConfig& c) {
         EXPECT_TRUE(c.tic2FilesBbs);
         // The three values may be separated by tabs as well as spaces.
         EXPECT_EQ(c.tic2FilesBbsValues, (std::array<int32_t, 3>{3, 4, 5}));
       }},
      {"NETAREA 12abc", [](const TosserConfig& c) { EXPECT_EQ(c.netArea, 12); }},
      {"OUTBOUND Out/Mail//\nMSGDIR /bbs/msgs/", [](const TosserConfig& c) {
         // Trailing slashes go; the leading slash of an absolute path stays.
         EXPECT_EQ(c.outbound, "Out/Mail");
         EXPECT_EQ(c.msgDir, "/bbs/msgs");
       }},
      {"NUKEAREAFILE Nuked.Txt\nPKTSORTER sorter.exe\nHOLD Hold",
       [](const TosserConfig& c) {
         EXPECT_EQ(c.nukeAreaFile, "Nuked.Txt");
         // Naming a sorter program switches sorting on.
         EXPECT_TRUE(c.pktSorterOn);
         EXPECT_EQ(c.hold, "Hold");
       }},
      {"NOTINY\nNOROUTEPOINTS\nKEEPPATH\nPSEUDOEIDS\nCHECKSEENBYS\nNOFORWARD",
       [](const TosserConfig& c) {
         // The preset bits are absent from the result; only the bits of the four flags named here
         // are set.
         EXPECT_EQ(c.options, uint32_t{kOptKeepPath | kOptPseudoEids | kOptCheckSeenBys | kOptNoForward});
       }},
      {"IMPORTALLNETMAIL\nMAKENEWAREAS\nNEWARCHIVESTYLE\nCHILDPROCESS\nUSESYSTEM",
       [](const TosserConfig& c) {
         EXPECT_TRUE(c.importAllNetmail && c.makeNewAreas && c.newArchiveStyle && c.childProcess && c.useSystem);
       }},
      {"MAXDUPES 5\nMAXDUPES 7", [](const TosserConfig& c) { EXPECT_EQ(c.maxDupes, 7); }},
  };
  // A second NOINDEXES clears the first, NETAREA takes the leading digits of 12abc, and the last
  // of two MAXDUPES lines wins.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // Every case reads kBase afresh and is checked against defaults, so no setting of an earlier
    // case may carry over; the double NOINDEXES case depends on that.
    ASSERT_EQ(ReadControl(kBase + c.lines + "\n"), 0);
    c.check(TestRunStore().cfg);
  }
}

TEST_F(ControlFileTest, FixedTextsAreCut) {
  ASSERT_EQ(ReadControl(kBase + "FLAGSPATH " + std::string(300, 'f') + "\nLISTOFAREAS " + std::string(300, 'l') +
                        "\nPKTSORTER " + std::string(300, 's') + "\n"),
            0);
  // Each fixed text has its own bound: 257 for FLAGSPATH, 254 for LISTOFAREAS, 255 for PKTSORTER.
  EXPECT_EQ(TestRunStore().cfg.flagsPath.size(), 257u);
  EXPECT_EQ(TestRunStore().cfg.listOfAreas.size(), 254u);
  EXPECT_EQ(TestRunStore().cfg.pktSorter.size(), 255u);
}

TEST_F(ControlFileTest, PriorityIsSetAndLogged) {
  // The thread priority is saved first and restored at the end, so later tests do not run at the
  // changed priority.
  const plat::SavedPriority saved = plat::CurrentThreadPriority();
  ASSERT_EQ(ReadControl(kBase + "PRIORITY 2 0\n"), 0);
  EXPECT_TRUE(Logged("My priority set to 2,0"));
  ASSERT_EQ(ReadControl(kBase + "PRIORITY 9 -4\n"), 0);  // clamped to 4,0
  // 9 -4 is held at 4,0. Raising the priority that far may be refused, and then the refusal is
  // logged instead.
  EXPECT_TRUE(Logged("My priority set to 4,0") || Logged("Couldn't adjust my priority."));
  plat::RestoreThreadPriority(saved);
}

TEST_F(ControlFileTest, EchoAreaFileIsReadAfterTheControlFile) {
  Write("Areas.Bbs", "ECHO ONE 1 2:5047/14\r\nAPPLICATION X\r\nECHO TWO 2\r\nENDAPP\r\nECHO THREE 3\r\n");
  // The area file is read after the whole control file, so CTL comes first. Within it, the
  // APPLICATION X line does not leave out TWO, while THREE, after its ENDAPP, is left out, as NOT
  // is after the control file's ENDAPP.
  ASSERT_EQ(ReadControl("APPLICATION Net\n" + kBase + "AREAFILE Areas.Bbs\nECHO CTL 9\nENDAPP\nECHO NOT 8\n", "NET"), 0);
  EXPECT_EQ(Tags(), (Strings{"CTL", "ONE", "TWO"}));
  // With AREAFILE, the named area file takes the control file's place as areaFile.
  EXPECT_EQ(TestRunStore().cfg.areaFile, "Areas.Bbs");

  // Named but not there: said so in the log, the run goes on.
  ASSERT_EQ(ReadControl(kBase + "AREAFILE Missing.Bbs\nECHO CTL 9\n"), 0);
  EXPECT_TRUE(Logged("Couldn't open the echo area file \"Missing.Bbs\" named by AREAFILE"));
  // Only the control file's own ECHO is left.
  EXPECT_EQ(Tags(), Strings{"CTL"});
}

TEST_F(ControlFileTest, SecondLogFileContinuesTheLog) {
  // Lines logged before the second LOGFILE go to first.log, and from it on the log is test.log. So
  // the first ADDRESS complaint is not among Log()'s three lines.
  ASSERT_EQ(ReadControl("LOGFILE first.log\nVERBOSE 2\nADDRESS bogus\nLOGFILE test.log\nADDRESS alsobogus\n"
                        "ADDRESS 2:5047/13@fidonet\nNETAREA 1\nINBOUND In\n"),
            0);
  EXPECT_NE(Read("first.log").find("Invalid address skipped"), std::string::npos);
  // The word that does not parse, "Invalid address skipped" and the netmail-only line.
  EXPECT_EQ(Log().size(), 3u);
  EXPECT_TRUE(Logged("Address \"alsobogus\" on the ADDRESS line does not parse (TEST.CTL line 5)"));
  EXPECT_TRUE(Logged("Invalid address skipped"));
}

TEST_F(ControlFileTest, DebugDumpShowsTheConfigurationButNoSecret) {
  ASSERT_EQ(ReadControl(kBase + "DEBUG\nADDRESS 2:5047/13.2(ownsecret)\nPASSWORD 2:5047/14 pktsecret\n"
                                "ECHO LOCAL.CHAT 12 2:5047/14 15\nADDRCONTROL 2:5047/15 acsecret 3 TYPE2+\n"
                                "UPLINK 2:5047/14\nFORWARDLIST 2:5047/14 up.lst fwdsecret,LCK Areafix\n"),
            0);
  // The dump is checked in the log file itself, where none of the four kinds of password may
  // appear; each shows as <set> instead.
  const std::string log = Read("test.log");
  for (const char* secret : {"ownsecret", "pktsecret", "acsecret", "fwdsecret"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  const Strings lines = Log();
  const Strings expected = {
      "My Addresses:",
      " Address 2:5047/13.0@fidonet  <-nopassword->",
      " Address 2:5047/13.2@fidonet  <set>",
      "Known Addresses:",
      " Address 2:5047/13.2@fidonet  <set> (00000000)",
      " Address 2:5047/14.0@fidonet  <set> (00000000)",
      " Address 2:5047/15.0@fidonet  <-nopassword-> (00000002)",
      "Echo Areas and known addresses for each:",
      "Echo 'LOCAL.CHAT'",
      " Security Level: 0   Lock: '<null>'  Vantri Msg Area #12",
      "  Address 2:5047/14.0@fidonet",
      "  Address 2:5047/15.0@fidonet",
      "Uplinks:",
      "  Address 2:5047/14.0@fidonet",
      "Echo Area Lists:",
      "  \"up.lst\"  Uplink: 2:5047/14.0@fidonet  To: 'Areafix' Password: '<set>' Lock: \"LCK\"",
      "PKT Passworded Nodes:",
      "  Address 2:5047/13.2@fidonet <set>",
      "  Address 2:5047/14.0@fidonet <set>",
  };
  // Only the lines from My Addresses: on are compared, since the read logs others before them.
  auto start = std::find(lines.begin(), lines.end(), "My Addresses:");
  ASSERT_NE(start, lines.end());
  EXPECT_EQ(Strings(start, lines.end()), expected);
}

// A byte-order mark an editor put before the first line of each file the
// reader takes: the first keyword, area or address is read as any other.
TEST_F(ControlFileTest, AByteOrderMarkBeforeTheFirstLineIsNoText) {
  // The UTF-8 byte-order mark.
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* file;
    std::string control;                    // behind the mark when `file` is the control file
    std::string text;                       // of `file` otherwise, behind the mark
    std::function<void()> check;
  } const cases[] = {
      {"TEST.CTL", kBase + "ECHO ONE 1\n", "",
       [] { EXPECT_EQ(FtnAddressText(*TestRunStore().nodes.own.Head()), "2:5047/13.0@fidonet"); }},
      {"Areas.Bbs", kBase + "AREAFILE Areas.Bbs\n", "ECHO ONE 1 2:5047/14\r\n",
       [] { EXPECT_EQ(Links("ONE"), Strings{"2:5047/14.0@fidonet"}); }},
      {"TollMr.Pse", kBase, "2:5047/14.0@fidonet\r\n", [] { EXPECT_EQ(Known("2:5047/14@fidonet")->paused, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The paused list of an earlier case is removed, so that only the TollMr.Pse case has one.
    std::remove(PathOf("TollMr.Pse").c_str());
    // An empty text means the mark goes before the control file itself.
    if (c.text.empty()) {
      ASSERT_EQ(ReadControl(bom + c.control), 0);
    } else {
      Write(c.file, bom + c.text);
      ASSERT_EQ(ReadControl(c.control), 0);
    }
    c.check();
    for (const std::string& line : Log()) {
      EXPECT_EQ(line.find("Unknown keyword"), std::string::npos) << line;
      EXPECT_EQ(line.find("Invalid address"), std::string::npos) << line;
    }
  }
}

TEST_F(ControlFileTest, MissingControlFileFails) {
  // The fixture's log is closed and its configuration forgotten before reading a file that is not
  // there.
  LogClose(true);
  TestConfigForget();
  // -1 for a control file that cannot be opened.
  EXPECT_EQ(ControlFileRead(TestRunStore().cfg, TestRunStore().nodes, "NOSUCH.CTL", nullptr), -1);
}

TEST_F(ControlFileTest, KeywordTable) {
  struct Case {
    const char* word;
    bool known;
  } cases[] = {{"ADDRESS", true},   {"address", true}, {"Addr", false},      {"ADDRESSES", false},
               {"NUKENOTIFY", true}, {"ENDAPP", true}, {"TIC2FILESBBS", true}, {"", false}};
  // Lookup is by the whole word without regard to case: Addr and ADDRESSES are unknown, as is the
  // empty word.
  for (const Case& c : cases) EXPECT_EQ(ControlKeywordLookup(c.word) != 0, c.known) << c.word;
  std::vector<int> codes;
  for (const char* w : {"ADDRESS", "DEBUG", "DEFLOCK", "NUKENOTIFY"}) codes.push_back(ControlKeywordLookup(w));
  // Distinct keywords give distinct codes, and NUKENOTIFY's is pinned at 94.
  EXPECT_EQ(std::set<int>(codes.begin(), codes.end()).size(), codes.size());
  EXPECT_EQ(ControlKeywordLookup("NUKENOTIFY"), 94);
}

// An address a sysop mistyped is no address: the line goes on as for any
// word that does not parse, and the log names the word, the file and the
// line. Read as leading digits, "1x6" was node 1 and "2:5047/13x" node 13.
TEST_F(ControlFileTest, MistypedAddressesDoNotParseAndAreLogged) {
  // For cases whose slip must leave no known node behind.
  auto noKnown = [] { EXPECT_EQ(KnownAddresses(), Strings{}); };
  const std::vector<SlipCase> cases = {
      {"ECHO: a later link ends the links", "ECHO AREA 5 2:5047/14 1x6\n",
       "Address \"1x6\" on the ECHO line does not parse (TEST.CTL line 5)",
       [] {
         EXPECT_EQ(Links("AREA"), Strings{"2:5047/14.0@fidonet"});
         EXPECT_EQ(KnownAddresses(), Strings{"2:5047/14.0@fidonet"});
       }},
      {"ECHO: the first link drops the line", "ECHO AREA 5 1x6 2:5047/14\n",
       "Address \"1x6\" on the ECHO line does not parse (TEST.CTL line 5)",
       [] {
         EXPECT_TRUE(Tags().empty());
         EXPECT_EQ(KnownAddresses(), Strings{});
       }},
      {"ECHO: on a continuation line, password left out", "ECHO AREA 5 2:5047/14 +\n15 16x(secret) 17\n",
       "Address \"16x\" on the ECHO line does not parse (TEST.CTL line 6)",
       [] {
         EXPECT_EQ(Links("AREA"), (Strings{"2:5047/14.0@fidonet", "2:5047/15.0@fidonet"}));
         EXPECT_EQ(KnownAddresses(), (Strings{"2:5047/14.0@fidonet", "2:5047/15.0@fidonet"}));
       },
       {"secret"}},
      {"ADDRESS", "ADDRESS 2:5047/13x\n", "Address \"2:5047/13x\" on the ADDRESS line does not parse (TEST.CTL line 5)",
       [] { EXPECT_EQ(TestRunStore().nodes.own.Size(), 1u); }},
      {"PASSWORD: the password stays out of the log", "PASSWORD 2:50a47/13.1 secret\n",
       "Address \"2:50a47/13.1\" on the PASSWORD line does not parse (TEST.CTL line 5)",
       [] {
         EXPECT_TRUE(TestRunStore().nodes.passworded.empty());
         EXPECT_EQ(KnownAddresses(), Strings{});
       },
       {"secret"}},
      {"ROUTE", "ROUTE 2.*.*.*.* crash 2:5047/99x\n",
       "Address \"2:5047/99x\" on the ROUTE line does not parse (TEST.CTL line 5)",
       [] {
         EXPECT_TRUE(TestRunStore().cfg.routes.empty());
         EXPECT_EQ(KnownAddresses(), Strings{});
       }},
      {"GROUP", "GROUPIN In\nGROUPOUT Out\nGROUP G1 5 3 2:5047/3O\n",
       "Address \"2:5047/3O\" on the GROUP line does not parse (TEST.CTL line 7)",
       [] { EXPECT_TRUE(TestRunStore().cfg.groups.empty()); }},
      {"TONAME", "TONAME \"Hub\" ROUTE 5047/4x\n", "Address \"5047/4x\" on the TONAME line does not parse (TEST.CTL line 5)",
       [] { EXPECT_TRUE(TestRunStore().cfg.toNames.empty()); }},
      {"ADDRCONTROL: a piece written twice", "ADDRCONTROL 2:5047/14.1.2 pw 10\n",
       "Address \"2:5047/14.1.2\" on the ADDRCONTROL line does not parse (TEST.CTL line 5)", noKnown},
      {"UPLINK: a later address ends the list", "UPLINK 2:5047/50 5x1 52\n",
       "Address \"5x1\" on the UPLINK line does not parse (TEST.CTL line 5)",
       [] { EXPECT_EQ(TestRunStore().nodes.uplinks.Size(), 1u); }},
      {"FORWARDLIST", "FORWARDLIST x.30 list.lst pw\n", "Address \"x.30\" on the FORWARDLIST line does not parse (TEST.CTL line 5)",
       [] { EXPECT_TRUE(TestRunStore().cfg.forwardLists.empty()); }},
  };
  SlipsAreLogged(cases);
}

// A PASSWORD line without its password, a second ECHO line of a tag and a
// second tag on an area number keep their meaning (the line is skipped; the
// tag's mail goes by its first definition; both tags go into one base), but
// the sysop learns of them without VERBOSE.
TEST_F(ControlFileTest, OmittedPasswordRepeatedTagAndSharedAreaNumberAreLogged) {
  const std::vector<SlipCase> cases = {
      {"PASSWORD without password", "PASSWORD 2:5047/15\n",
       "Incomplete Password Line \"2:5047/15\" skipped (TEST.CTL line 5)",
       [] { EXPECT_TRUE(TestRunStore().nodes.passworded.empty()); }},
      {"PASSWORD with the password glued to the address", "PASSWORD 2:5047/15(secret)\n",
       "Incomplete Password Line \"2:5047/15\" skipped (TEST.CTL line 5)",
       [] { EXPECT_TRUE(TestRunStore().nodes.passworded.empty()); }, {"secret"}},
      {"ECHO tag repeated, another case", "ECHO DUP 5 2:5047/14 +\n15\nNOFORWARD\nECHO dup 6 2:5047/16 +\n17\n",
       "ECHO \"DUP\" defined again (TEST.CTL line 8)",
       [] {
         EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "DUP")->areaNumber, 5);
         EXPECT_EQ(TestRunStore().cfg.echoAreas.size(), 2u);
       }},
      {"ECHO tag repeated in the echo area file", "AREAFILE Echo.Bbs\nECHO DUP 5\n",
       "ECHO \"DUP\" defined again (Echo.Bbs line 2)",
       [] { EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "DUP")->areaNumber, 5); }},
      // Two echoes on one area number share a message base, as they always
      // did, and the log says so.
      {"two tags on one area number", "ECHO FIDO.NEWS 12 2:5047/14\nECHO LOCAL.CHAT 12 2:5047/14\n",
       "ECHO \"LOCAL.CHAT\" (TEST.CTL line 6) has area number 12, as ECHO \"FIDO.NEWS\" has: the mail of both goes "
       "into one message base",
       [] {
         // Both tags keep the shared number 12.
         EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "FIDO.NEWS")->areaNumber, 12);
         EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "LOCAL.CHAT")->areaNumber, 12);
       }},
      {"two tags on one area number, one in the echo area file", "ECHO FIRST 7\nAREAFILE Echo.Bbs\n",
       "ECHO \"OTHER\" (Echo.Bbs line 1) has area number 7, as ECHO \"FIRST\" has",
       [] { EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "OTHER")->areaNumber, 7); }},
  };
  Write("Echo.Bbs", "ECHO OTHER 7\r\nECHO DUP 6\r\n");
  SlipsAreLogged(cases);
}

// The sample BBS's control file and echo area file read without a
// complaint and give the configuration the demo relies on.
TEST_F(ControlFileTest, DemoConfigurationReadsCleanly) {
  for (const char* name : {"TOLLMR.CTL", "Echo.Areas"}) {
    // The demo files are taken from the source tree in binary mode, so their line ends stay as
    // written.
    std::ifstream in(std::string(VANTRI_SOURCE_DIR) + "/demo/" + name, std::ios::binary);
    ASSERT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    std::string data = text.str();
    // Let the reader's complaints into the log.
    if (std::string(name) == "TOLLMR.CTL") data += "VERBOSE 2\r\n";
    Write(name, data);
  }
  // The fixture's configuration is dropped, so ControlFileRead starts from nothing.
  TestConfigForget();
  ASSERT_EQ(ControlFileRead(TestRunStore().cfg, TestRunStore().nodes, "TOLLMR.CTL", nullptr), 0);
  EXPECT_EQ(Tags(), (Strings{"LOCAL.CHAT", "FIDO.NEWS"}));
  EXPECT_EQ(Links("FIDO.NEWS"), (Strings{"2:5047/14.0@fidonet", "2:5047/13.1@fidonet"}));
  EXPECT_EQ(TestRunStore().cfg.inbound, Strings{"Mailer\\Inbound"});
  EXPECT_EQ(TestRunStore().cfg.outbound, "Mailer/Outbound_Mail");
  EXPECT_EQ(TestRunStore().cfg.netArea, 1);
  EXPECT_EQ(FtnAddressText(*TestRunStore().nodes.own.Head()), "2:5047/13.0@fidonet");
  // The demo's control file writes its log to TollMr.Log, which is searched for every kind of
  // complaint.
  const std::string log = Read("TollMr.Log");
  for (const char* complaint : {"Unknown keyword", "Invalid", "Incomplete", "Unmatched", "Couldn't", "does not parse",
                                "defined again", "as ECHO"})
    EXPECT_EQ(log.find(complaint), std::string::npos) << log;
}

// Random lines of keywords and the characters values are written with:
// the reader takes whatever it is given without reading outside a line.
TEST_F(ControlFileTest, RandomFilesNeverBreakTheReader) {
  // A fixed seed, so each run reads the same 200 files.
  std::mt19937 rng(2718);
  const char* const keywords[] = {"ADDRESS", "ECHO", "GROUP", "ROUTE", "TONAME", "INBOUND", "MSGAREA", "PROTECT",
                                  "PASSWORD", "ADDRCONTROL", "FORWARDLIST", "UPLINK", "NEWAREACREATE",
                                  "APPLICATION", "ENDAPP", "AREAFILE", "NETAREA", "MAXMSGSIZE", "PRIORITY",
                                  "DEFKEY", "DEFLOCK", "TIC2FILESBBS", "FILECOLLISION", "BOGUS", "+", ";"};
  const char* const words[] = {"2:5047/14", "15", "5047/16.1", "fidonet#1:2/3", "1:2/3@x(pw)", "+", ";", "\"",
                               "\"a b\"", "$x", "!F", "!", ",", ".", "-", "9,", ",.", "TYPE2+QM@PATH", "PROG",
                               "ROUTE", "SAME", "(", ")", "@", "#", "*", "99999999999", "-7", "\t", "A.B"};
  for (int i = 0; i < 200; ++i) {
    // Odd rounds start from kBase, so some files pass the vital check; even rounds start empty.
    std::string text = i % 2 ? kBase : std::string();
    const int lines = static_cast<int>(rng() % 25);
    for (int l = 0; l < lines; ++l) {
      text += keywords[rng() % std::size(keywords)];
      const int n = static_cast<int>(rng() % 6);
      for (int w = 0; w < n; ++w) {
        text += rng() % 3 ? " " : "";
        text += words[rng() % std::size(words)];
      }
      // One line in five ends with + and continues into the next.
      text += rng() % 5 ? "\n" : " +\n";
    }
    // Every seventh round names application x, so the reader also has to look for a section that
    // may not be there.
    const int rc = ReadControl(text, i % 7 ? nullptr : "x");
    // A file may fail the vital check, giving -1, but the read gives no other code.
    ASSERT_TRUE(rc == 0 || rc == -1) << text;
    // Every link kept has a valid domain, however the words were mixed.
    for (const auto& area : TestRunStore().cfg.echoAreas)
      for (const NodeEntry* link : area->links) ASSERT_TRUE(DomainIsValid(link->domain));
  }
}

class PausedListTest : public BbsFixture {};

TEST_F(PausedListTest, LoadPausesListedNodesAndSkipsBadLines) {
  // The middle line does not parse and is logged. 5047/15 lacks zone and domain, yet is found as
  // 2:5047/15@fidonet.
  Write("TollMr.Pse", "2:5047/14.0@fidonet\r\nnot an address\r\n5047/15\r\n");
  ASSERT_EQ(ReadControl(kBase), 0);
  EXPECT_EQ(Known("2:5047/14@fidonet")->paused, 1);
  EXPECT_EQ(Known("2:5047/15@fidonet")->paused, 1);
  EXPECT_TRUE(Logged("Invalid address in paused address list \"not an address\""));
  // Reading the list marks nothing changed, so the save below writes nothing and keeps no old
  // copy.
  EXPECT_FALSE(TestRunStore().nodes.pausedChanged);
  // Loading changes nothing on disk.
  PausedListSave(TestRunStore().nodes);
  EXPECT_FALSE(Exists("TollMr.Pse.Old"));
}

TEST_F(PausedListTest, SaveKeepsTheOldListAndLeavesNoneWhenNoNodeIsPaused) {
  Write("TollMr.Pse", "2:5047/14.0@fidonet\r\n");
  ASSERT_EQ(ReadControl(kBase + "ECHO A 1 2:5047/15 16\n"), 0);
  // Pausing marks the list changed, so the save rewrites it.
  TestRunStore().nodes.NodePause(Known("2:5047/16@fidonet"));
  PausedListSave(TestRunStore().nodes);
  // Known-node order: the echo's links came before the loaded list.
  EXPECT_EQ(Read("TollMr.Pse"), "2:5047/16.0@fidonet\r\n2:5047/14.0@fidonet\r\n");
  // The former list is kept as .Old, and no .New is left behind.
  EXPECT_EQ(Read("TollMr.Pse.Old"), "2:5047/14.0@fidonet\r\n");
  EXPECT_FALSE(Exists("TollMr.Pse.New"));

  // Resuming the paused nodes: no list remains, the former one is kept.
  TestRunStore().nodes.NodeUnpause(Known("2:5047/14@fidonet"));
  TestRunStore().nodes.NodeUnpause(Known("2:5047/16@fidonet"));
  // A null node is accepted.
  TestRunStore().nodes.NodeUnpause(nullptr);
  PausedListSave(TestRunStore().nodes);
  // With no node paused no list is written, while .Old now holds the list that was there before.
  EXPECT_FALSE(Exists("TollMr.Pse"));
  EXPECT_FALSE(Exists("TollMr.Pse.New"));
  EXPECT_EQ(Read("TollMr.Pse.Old"), "2:5047/16.0@fidonet\r\n2:5047/14.0@fidonet\r\n");
}

// Stores of a test's own: what one loads and changes stays in it; another
// store and the fixtures' test store see none of it.
TEST_F(ControlFileTest, StoresOfTheirOwnDoNotMix) {
  Write("A.CTL", "ADDRESS 2:5047/13@fidonet\r\nNETAREA 1\r\nINBOUND In\r\nPASSWORD 2:5047/14 first\r\n"
                 "ECHO AREA.ONE 12 2:5047/14\r\n");
  Write("B.CTL", "ADDRESS 1:100/1@othernet\r\nNETAREA 2\r\nINBOUND In\r\nPASSWORD 2:5047/14@fidonet second\r\n");
  Write("TollMr.Pse", "2:5047/14.0@fidonet\r\n");
  // Two independent stores, each read from its own control file.
  RunStore a, b;
  ASSERT_EQ(ControlFileRead(a.cfg, a.nodes, "A.CTL", nullptr), 0);
  ASSERT_EQ(ControlFileRead(b.cfg, b.nodes, "B.CTL", nullptr), 0);

  FtnAddress ours{2, 5047, 13, 0, "fidonet"}, link{2, 5047, 14, 0, "fidonet"};
  ASSERT_NE(a.nodes.PktPasswordFind(link), nullptr);
  ASSERT_NE(b.nodes.PktPasswordFind(link), nullptr);
  EXPECT_EQ(*a.nodes.PktPasswordFind(link), "first");
  EXPECT_EQ(*b.nodes.PktPasswordFind(link), "second");
  // IsOwnAddress gives 1 in the store whose ADDRESS names 2:5047/13 and 0 in the other.
  EXPECT_EQ(a.nodes.IsOwnAddress(ours), 1);
  EXPECT_EQ(b.nodes.IsOwnAddress(ours), 0);
  EXPECT_EQ(Known("2:5047/14@fidonet", a.nodes)->paused, 1);
  EXPECT_EQ(b.cfg.netArea, 2);
  EXPECT_EQ(EchoAreaFind(b.cfg, "AREA.ONE"), nullptr);
  // The fixture's own store stays empty.
  EXPECT_TRUE(TestRunStore().nodes.known.Empty());
  EXPECT_TRUE(TestRunStore().cfg.echoAreas.empty());

  // Area control's removal drops the area's counts, and another area of the
  // same tag takes its place in the index.
  const RunContext ctx = a.Context();
  EchoArea* first = EchoAreaFind(a.cfg, "AREA.ONE");
  ASSERT_NE(first, nullptr);
  // echoCounts is keyed by area pointer. A count is set so that the removal has one to drop.
  a.run.echoCounts[first].tossed = 5;
  auto again = std::make_unique<EchoArea>();
  again->tag = "area.one";
  // A second area of the same tag in another case is appended; the index still returns the first.
  EchoArea* second = EchoAreaAppend(ctx, std::move(again));
  EXPECT_EQ(EchoAreaFind(a.cfg, "Area.One"), first);
  EchoAreaRemove(ctx, first);
  // Once the first is removed its tag resolves to the second, and the first's counts go with it.
  EXPECT_EQ(EchoAreaFind(a.cfg, "Area.One"), second);
  EXPECT_EQ(a.cfg.echoAreas.size(), 1u);
  EXPECT_TRUE(a.run.echoCounts.empty());
}

}  // namespace
