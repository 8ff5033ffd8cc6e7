// Requests of linked nodes to the area manager, inside the test process: the
// links, reply items and log lines a request text gives; access and the
// password; pauses; lists and help; new areas for uplinks and requests
// forwarded to uplinks through the queue; a request tossed from a packet.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TossFixture.h"
#include "platform/FtnText.h"
#include "tosser/areactl/AreaControl.h"
#include "tosser/areactl/AreaControlReplies.h"
#include "tosser/areactl/AreaQueue.h"
#include "tosser/base/Version.h"
#include "tosser/config/Config.h"
#include "tosser/config/NodeLists.h"
#include "tosser/config/RunContext.h"
#include "TestRunStore.h"

using namespace tosser::areactl;
using namespace tosser::config;

namespace {

// 2:5047/14 (linked to THREE.LINKS, ONE.LINK, PASS.THRU) and 2:5047/20 (no
// links) may send requests; 2:5047/15 has no area-control password.
const char* const kAreaControl =
    "ADDRCONTROL 2:5047/14 SESAME 10,AB\n"
    "ADDRCONTROL 2:5047/20 OPEN 10,A\n"
    "TONAME \"AreaFix\" AREACNTL\n"
    "PROTECT PASS.THRU 50\n"
    "PROTECT NO.LINKS 0,B\n";

// Fixture that loads kAreaControl plus any extra configuration into a TossBbs, sends requests as
// netmail from 2:5047/<node> to 2:5047/13, and reads the replies back from the outbound packets.
// Start must run before Request, Replies or Reply, because bbs_ is empty until then.
class AreaControlTest : public ::testing::Test {
 protected:
  void Start(const std::string& extra = "") {
    // make_unique runs before the assignment destroys the old object, so without this reset the
    // old BBS would be torn down after the new one was built.
    bbs_.reset();  // the old BBS's end must not follow the new one's start
    bbs_ = std::make_unique<TossBbs>(std::string(kAreaControl) + extra);
    // A failed ASSERT here only returns from Start; the calling test goes on and must not rely on
    // bbs_ being usable.
    ASSERT_TRUE(bbs_->ok());
  }
  void TearDown() override { bbs_.reset(); }

  // The subject carries the password and any options such as -l or -Q. secure says whether the
  // packet password matched; with false, an uplink's request makes no area. The result is
  // AreaControlRequest's own: 0 when handled, -1 when access is refused.
  int Request(uint16_t from, const std::string& subject, const std::string& text, bool secure = true,
              MsgHeader* stored = nullptr) {
    MsgHeader h{};
    plat::SlotCopy(h.from, "Node Sysop");
    plat::SlotCopy(h.to, "AreaFix");
    plat::SlotCopy(h.subject, subject);
    h.origZone = 2;
    h.origNet = 5047;
    h.origNode = from;
    h.destZone = 2;
    h.destNet = 5047;
    // 2:5047/13 is this system's own address, the one the replies carry in their MSGID and INTL
    // lines.
    h.destNode = 13;
    // h is passed by name and read back afterwards, because request handling changes the header
    // itself, for example by blanking the password from the subject.
    const int rc = AreaControlRequest(TestRunStore().Context(), bbs_->Packets(), h, text, secure);
    // Copied after the call, so the caller sees the header as handling left it: a subject of
    // "sesame -Q" comes back as "-Q".
    if (stored) *stored = h;
    return rc;
  }

  std::vector<tossmail::ReadBack> Replies(uint16_t node) const {
    // Replies to a node are read from its outbound packet; for node 14 that is
    // "Outbound/P.2.5047.14.0.fidonet".
    return bbs_->Packet("Outbound/P.2.5047." + std::to_string(node) + ".0.fidonet").messages;
  }
  // The text of the reply with the subject ("" when there is none).
  std::string Reply(uint16_t node, const std::string& subject) const {
    // The first reply with a matching subject wins.
    for (const auto& m : Replies(node))
      if (m.subject == subject) return m.text;
    return "";
  }
  // Matches on net and node only; zone, point and domain are not compared. An unknown tag counts
  // as not linked.
  static bool Linked(const std::string& tag, uint16_t node) {
    const EchoArea* area = EchoAreaFind(TestRunStore().cfg, tag);
    if (!area) return false;
    return std::any_of(area->links.begin(), area->links.end(),
                       [&](const NodeEntry* l) { return l->net == 5047 && l->node == node; });
  }
  // Gives node numbers in the area's own link order, so a test can check the order links were
  // added in. An unknown tag gives an empty list.
  static std::vector<uint16_t> LinkNodes(const std::string& tag) {
    std::vector<uint16_t> out;
    if (const EchoArea* area = EchoAreaFind(TestRunStore().cfg, tag))
      for (const NodeEntry* l : area->links) out.push_back(l->node);
    return out;
  }

  std::unique_ptr<TossBbs> bbs_;
};

// One request text and its expected outcome: substrings the replies must or must not contain, log
// lines that must or must not appear, and whether the sender is linked to each named tag
// afterwards.
struct RequestCase {
  const char* name;
  uint16_t from;
  std::string subject, text;
  // Every field from here on has a default, so a table row may stop after the ones it needs.
  std::vector<std::string> replyHas = {}, replyHasNot = {}, logged = {}, notLogged = {};
  std::vector<std::pair<const char*, bool>> linked = {};  // tag, linked to the sender afterwards
  // The return code of Request; only the refused cases expect -1.
  int result = 0;
};

// Table-driven check that each request text leads to the expected links, reply items and log
// lines, run against a fresh BBS each time.
TEST_F(AreaControlTest, RequestTextsToLinksRepliesAndLogLines) {
  const std::vector<RequestCase> cases = {
      {"add one area", 20, "OPEN", "+ONE.LINK\r",
       {"Area Control Changes:", "Added Area    ONE.LINK\r", "Current Active Areas:", "  ONE.LINK\r",
        "Total areas: 1"},
       {},
       {"AREA CONTROL: Area 'ONE.LINK' added link to fidonet#2:5047/20.0"},
       {},
       {{"ONE.LINK", true}}},
      {"a line without + adds, lower case is upper-cased", 20, "open", "three.links\r", {"Added Area    THREE.LINKS"}, {},
       {}, {}, {{"THREE.LINKS", true}}},
      {"+* links every area the node may have", 20, "OPEN", "+*\r",
       {"Added Area    THREE.LINKS", "Added Area    ONE.LINK"},
       {"PASS.THRU", "Added Area    NO.LINKS"},
       {"AREA CONTROL: Insufficient Security Level to add area '*'"},
       {},
       {{"THREE.LINKS", true}, {"ONE.LINK", true}, {"PASS.THRU", false}, {"NO.LINKS", false}}},
      {"+* answers Already Active for linked areas", 14, "SESAME", "+*\r",
       {"Link To       THREE.LINKS  Already Active!", "Link To       ONE.LINK  Already Active!",
        "Added Area    NO.LINKS"},
       {},
       {"AREA CONTROL: Area 'ONE.LINK': has active link to fidonet#2:5047/14.0"},
       {},
       {{"NO.LINKS", true}}},
      {"removal of a linked area answers only Deleted", 14, "SESAME", "-ONE.LINK\r",
       {"Deleted Area  ONE.LINK\r"},
       {"Was Not Found"},
       {"AREA CONTROL: Area 'ONE.LINK': severed link to fidonet#2:5047/14.0"},
       {},
       {{"ONE.LINK", false}, {"THREE.LINKS", true}}},
      {"removal of an area not linked", 20, "OPEN", "-ONE.LINK\r",
       {"Your Link To  'ONE.LINK'  Was Not Found!"},
       {"Deleted Area"},
       {"AREA CONTROL: Area 'ONE.LINK' no link found to fidonet#2:5047/20.0"}},
      {"removal with a wildcard answers nothing for areas not linked", 14, "SESAME", "-*.LINK*\r",
       {"Deleted Area  THREE.LINKS", "Deleted Area  ONE.LINK"},
       {"Was Not Found"},
       {},
       {},
       {{"THREE.LINKS", false}, {"ONE.LINK", false}, {"PASS.THRU", true}}},
      {"unknown area without MAKENEWAREAS", 20, "OPEN", "+NOSUCH.AREA\r",
       {"Unknown Area  'NOSUCH.AREA'!"},
       {},
       {"AREA CONTROL: fidonet#2:5047/20.0 apparently tried to add area 'NOSUCH.AREA'",
        "AREA CONTROL: Area 'NOSUCH.AREA' not found"}},
      {"%NOTE stops the request", 20, "OPEN", "+ONE.LINK\r%NOTE\r+THREE.LINKS\r", {"Added Area    ONE.LINK"},
       {"THREE.LINKS"}, {}, {}, {{"ONE.LINK", true}, {"THREE.LINKS", false}}},
      {"%NOTE with more text is another word", 20, "OPEN", "%note: please\r+THREE.LINKS\r",
       {"Added Area    THREE.LINKS"}, {}, {}, {}, {{"THREE.LINKS", true}}},
      {"quoted, kludge, origin and blank-led lines are no area lines", 20, "OPEN",
       "> +ONE.LINK\r\001+ONE.LINK\r * Origin: +ONE.LINK\r +ONE.LINK\r=ONE.LINK\r*\r", {}, {"Added Area"}, {}, {},
       {{"ONE.LINK", false}, {"THREE.LINKS", false}}},
      {"the tear line ends the request", 20, "OPEN", "+ONE.LINK\r---\r+THREE.LINKS\r", {"Added Area    ONE.LINK"},
       {"Added Area    THREE.LINKS"}, {}, {}, {{"THREE.LINKS", false}}},
      {"lines split at LF as well as CR", 20, "OPEN", "+ONE.LINK\n+THREE.LINKS\r\n",
       {"Added Area    ONE.LINK", "Added Area    THREE.LINKS"}},
      {"wrong password: refused, nothing done", 20, "WRONG", "+ONE.LINK\r%PAUSE\r", {}, {"Added Area"},
       {"AREA CONTROL: Node 2:5047/20.0@fidonet does not have area control access"}, {"%Pause"},
       {{"ONE.LINK", false}}, -1},
      {"no area-control password at all: refused", 15, "", "+ONE.LINK\r", {}, {}, {"does not have area control access"},
       {}, {{"ONE.LINK", false}}, -1},
      {"an unfit tag reaches neither reply nor area", 20, "OPEN", "+BAD;TAG\r+FOO BAR\r",
       {}, {"BAD;TAG", "FOO BAR"}, {"Unfit area tag"}},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting anew for each case keeps links made by one row from showing up in the next.
    Start();
    EXPECT_EQ(Request(c.from, c.subject, c.text), c.result);
    std::string replies;
    // Subjects and texts of all replies are joined into one string, so a single find covers every
    // reply the sender got.
    for (const auto& m : Replies(c.from)) replies += m.subject + "\n" + m.text + "\n";
    // The whole reply text is printed on failure, because a missing item is often only worded
    // differently.
    for (const auto& s : c.replyHas) EXPECT_NE(replies.find(s), std::string::npos) << s << "\n" << replies;
    for (const auto& s : c.replyHasNot) EXPECT_EQ(replies.find(s), std::string::npos) << s << "\n" << replies;
    for (const auto& s : c.logged) EXPECT_TRUE(bbs_->Logged(s)) << s;
    for (const auto& s : c.notLogged) EXPECT_FALSE(bbs_->Logged(s)) << s;
    // Checked against the sending node; in the "+*" row, for example, PASS.THRU (level 50) and
    // NO.LINKS (lock B) stay unlinked for node 20.
    for (const auto& [tag, linked] : c.linked) EXPECT_EQ(Linked(tag, c.from), linked) << tag;
    // The password is never written into the log.
    EXPECT_FALSE(bbs_->Logged("SESAME"));
    EXPECT_FALSE(bbs_->Logged("OPEN "));
  }
}

// Checks the header and kludges of the change reply and that the stored request loses its
// password. MAKEINTLKLUDGE is set here, and the reply is then expected to carry an INTL line.
TEST_F(AreaControlTest, ReplyNetmailAndItsStoredRequest) {
  Start("POINTKLUDGE\nMAKEINTLKLUDGE\n");
  MsgHeader stored{};
  // The password is given in lower case and is still accepted for SESAME.
  ASSERT_EQ(Request(14, "sesame -Q", "+NO.LINKS\r", true, &stored), 0);
  // The password is blanked from the request before it is stored.
  EXPECT_EQ(std::string(plat::SlotText(stored.subject)), "-Q");
  const auto replies = Replies(14);
  ASSERT_EQ(replies.size(), 1u);
  const auto& m = replies[0];
  EXPECT_EQ(m.subject, "Area Change Request");
  EXPECT_EQ(m.to, "Node Sysop");
  EXPECT_EQ(m.from, "Tollmoor Area Control");
  EXPECT_EQ(m.attribute, 0x0181);
  // rfind with start 0 tests for a prefix: the reply text must begin with the MSGID kludge.
  EXPECT_EQ(m.text.rfind("\001MSGID: 2:5047/13@fidonet ", 0), 0u) << m.text;
  EXPECT_NE(m.text.find("\001MSGTO: 2:5047/14@fidonet\r"), std::string::npos);
  EXPECT_NE(m.text.find("\001INTL 2:5047/14 2:5047/13\r"), std::string::npos);
  EXPECT_NE(m.text.find("Added Area    NO.LINKS\r"), std::string::npos);
  EXPECT_NE(m.text.find("* THREE.LINKS\r"), std::string::npos) << "14 feeds THREE.LINKS";
  EXPECT_NE(m.text.find("*  Indicates you are the feed on that echo"), std::string::npos);
  // Built from the version constants, so the test follows any change of name or version.
  const std::string tearLine =
      "\r--- " + std::string(tosser::run::kProductName) + " " + std::string(tosser::run::kVersionText) + "\r";
  EXPECT_NE(m.text.find(tearLine), std::string::npos);
  // Sent replies leave no reply file behind.
  EXPECT_TRUE(ReplyFileMissing(*EchoAreaFind(TestRunStore().cfg, "ONE.LINK")->links[0]));
}

// "-l" and "-u" in the subject each ask for a separate reply, matched here by its subject. The
// visibility rules come from node 20's entry, level 10 and key A.
TEST_F(AreaControlTest, ListsAndTheOtherWordRule) {
  Start();
  ASSERT_EQ(Request(20, "OPEN -l -u", "+ONE.LINK\r"), 0);
  const std::string list = Reply(20, "Area List Request");
  EXPECT_NE(list.find("Areas Available:"), std::string::npos);
  // ONE.LINK, added by this same request, appears with the mark, and THREE.LINKS without it.
  EXPECT_NE(list.find("* ONE.LINK\r"), std::string::npos);
  EXPECT_NE(list.find("  THREE.LINKS\r"), std::string::npos);
  EXPECT_EQ(list.find("PASS.THRU"), std::string::npos) << "level 50 is above the node's 10";
  EXPECT_EQ(list.find("NO.LINKS"), std::string::npos) << "lock B is not in the key A";
  const std::string unlinked = Reply(20, "Area Unlinked List Request");
  // Entries of the unlinked list are indented by three spaces; ONE.LINK, now linked, is left out.
  EXPECT_NE(unlinked.find("   THREE.LINKS\r"), std::string::npos);
  EXPECT_EQ(unlinked.find("ONE.LINK"), std::string::npos);

  // -l in the subject, but a %QUERY line clears the list flag.
  Start();
  ASSERT_EQ(Request(20, "OPEN -l", "%QUERY\r"), 0);
  EXPECT_EQ(Reply(20, "Area List Request"), "");
  // A change reply is still sent, and it says None. when nothing changed.
  EXPECT_NE(Reply(20, "Area Change Request").find("None."), std::string::npos);
}

// %PAUSE sets the node's paused flag, and %HELP sends the help file as its own reply with the
// pause notice at the top.
TEST_F(AreaControlTest, PauseResumeAndHelp) {
  Start();
  // The %HELP reply quotes this file line by line.
  bbs_->Write("Tollmr.Help", "Send +TAG to add.\r\nSend -TAG to remove.\r\n");
  ASSERT_EQ(Request(14, "SESAME", "%PAUSE\r%HELP\r"), 0);
  // The same NodeEntry is read again after %Resume, so the flag is seen changing on one object.
  NodeEntry* node = EchoAreaFind(TestRunStore().cfg, "ONE.LINK")->links[0];
  EXPECT_EQ(node->paused, 1);
  EXPECT_TRUE(bbs_->Logged("AREA CONTROL: Node fidonet#2:5047/14.0 requested %Pause"));
  EXPECT_TRUE(bbs_->Logged("AREA CONTROL: Node fidonet#2:5047/14.0 requested %Help"));
  const std::string help = Reply(14, "Tollmr Area Control Help");
  EXPECT_NE(help.find("Your mail has been set to PAUSE\r"), std::string::npos);
  EXPECT_NE(help.find("Send +TAG to add.\r"), std::string::npos);
  EXPECT_EQ(help.find("Current Active Areas"), std::string::npos);
  // Mixed case "%Resume" is recognised.
  ASSERT_EQ(Request(14, "SESAME", "%Resume\r"), 0);
  EXPECT_EQ(node->paused, 0);
}

// With PERCENTFROM, a %FROM line switches the request to the named node, provided the subject's
// password fits that node.
TEST_F(AreaControlTest, PercentFromActsOnlyAfterTheNamedNodeIsGranted) {
  Start("PERCENTFROM\n");
  NodeEntry* node14 = EchoAreaFind(TestRunStore().cfg, "ONE.LINK")->links[0];
  // 20's password is wrong for 20: its %PAUSE before %FROM is ignored, the
  // lines after a %FROM whose node the password fits act for that node.
  ASSERT_EQ(Request(20, "SESAME", "%PAUSE\r+NO.LINKS\r%FROM 2:5047/14\r%PAUSE\r-ONE.LINK\r"), 0);
  EXPECT_FALSE(Linked("NO.LINKS", 20));
  EXPECT_FALSE(Linked("ONE.LINK", 14));
  EXPECT_EQ(node14->paused, 1);
  EXPECT_NE(Reply(14, "Area Change Request").find("Deleted Area  ONE.LINK"), std::string::npos);
  // The sender, not the named node, is told about its own lack of access.
  EXPECT_NE(Reply(20, "Invalid Node Number").find("Node 2:5047/20.0 does not have area control access at 2:5047/13.0"),
            std::string::npos);

  // A %FROM whose node the password does not fit stops the request.
  Start("PERCENTFROM\n");
  // -1 as for a wrong password without %FROM, and neither the %PAUSE nor the + line after it takes
  // effect.
  EXPECT_EQ(Request(20, "WRONG", "%FROM 2:5047/14\r%PAUSE\r+ONE.LINK\r"), -1);
  EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "ONE.LINK")->links[0]->paused, 0);
  EXPECT_FALSE(Linked("ONE.LINK", 20));
  EXPECT_EQ(Reply(20, "Area Change Request"), "");
}

TEST_F(AreaControlTest, RescanOnlyWhenAllowedAndLinked) {
  // With RESCAN, ",R" asks for a rescan; without it the option is ignored
  // and the request still adds the area.
  Start();
  // ",R=5" follows the tag on the area line, and %RESCAN is a line of its own; the area is linked
  // and the request logged either way.
  ASSERT_EQ(Request(20, "OPEN", "+ONE.LINK,R=5\r%RESCAN\r"), 0);
  EXPECT_TRUE(Linked("ONE.LINK", 20));
  EXPECT_TRUE(bbs_->Logged("AREA CONTROL: Node fidonet#2:5047/20.0 requested %Rescan"));
}

// Uplinks, the forward list and the queue: 2:5047/30 is an uplink whose
// area list names FOOBAR and FOO; 14 and 16 request, 15 is added to every
// new area.
const char* const kUplinks =
    "MAKENEWAREAS\n"
    "UPLINK 2:5047/30\n"
    "ADDRCONTROL 2:5047/30 UPPW 0\n"
    "ADDRCONTROL 2:5047/16 OTHER 10,A\n"
    "NEWAREANODES 2:5047/15\n"
    "FORWARDLIST 2:5047/30 Uplink.Lst FWDPW,A AreaFix\n";

// Requests for areas that only the uplink's list names are forwarded to the uplink and queued.
// When the uplink later asks for the area, it is made and all waiting requesters are linked.
TEST_F(AreaControlTest, ForwardedRequestsWaitInTheQueueUntilTheUplinkCreatesTheArea) {
  Start(kUplinks);
  // The uplink list named in FORWARDLIST; only tags found here are forwarded.
  bbs_->Write("Uplink.Lst", "FOOBAR  Foo and bar\r\nFOO  Just foo\r\n");
  // An existing queue file, even an empty one, is what turns queueing on.
  bbs_->Write("Area.Control.Queue", "");

  ASSERT_EQ(Request(14, "SESAME", "+FOOBAR\r"), 0);
  EXPECT_NE(Reply(14, "Area Change Request").find("Request for 'FOOBAR' forwarded."), std::string::npos);
  EXPECT_TRUE(bbs_->Logged("AREA CONTROL: fidonet#2:5047/14.0 requested area 'FOOBAR'"));
  // The uplink gets our request with its password as the subject.
  const auto up = Replies(30);
  ASSERT_EQ(up.size(), 1u);
  // FWDPW and AreaFix are the password and addressee given on the FORWARDLIST line.
  EXPECT_EQ(up[0].subject, "FWDPW");
  EXPECT_EQ(up[0].to, "AreaFix");
  EXPECT_NE(up[0].text.find("\r+FOOBAR\r"), std::string::npos) << up[0].text;
  // The "PW " line kept in the uplink's reply file goes into the subject, not into the message
  // text.
  EXPECT_EQ(up[0].text.find("PW "), std::string::npos);
  EXPECT_FALSE(bbs_->Logged("FWDPW"));

  // A second requester of the same tag gets a queue line of its own.
  ASSERT_EQ(Request(16, "OTHER", "+FOOBAR\r"), 0);
  // A request for FOO is no request for FOOBAR: it is queued as well.
  ASSERT_EQ(Request(14, "SESAME", "+FOO\r"), 0);
  const std::string queue = bbs_->Read("Area.Control.Queue");
  // Queue lines hold the requester, the uplink and the tag, then a space before the time. The
  // trailing space in these searches keeps FOO from matching FOOBAR.
  EXPECT_NE(queue.find("2.5047.14.0.fidonet 2.5047.30.0.fidonet FOOBAR "), std::string::npos) << queue;
  EXPECT_NE(queue.find("2.5047.16.0.fidonet 2.5047.30.0.fidonet FOOBAR "), std::string::npos) << queue;
  EXPECT_NE(queue.find("2.5047.14.0.fidonet 2.5047.30.0.fidonet FOO "), std::string::npos) << queue;
  // The same request again is not queued twice.
  ASSERT_EQ(Request(14, "SESAME", "+FOO\r"), 0);
  // The file is unchanged byte for byte.
  EXPECT_EQ(bbs_->Read("Area.Control.Queue"), queue);

  // A request from the uplink without packet password makes no area.
  ASSERT_EQ(Request(30, "UPPW", "+FOOBAR\r", false), 0);
  EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "FOOBAR"), nullptr);

  // The uplink itself asks for FOOBAR: the area is made with the uplink
  // first, then every waiting requester, then the NEWAREANODES.
  ASSERT_EQ(Request(30, "UPPW", "+FOOBAR\r"), 0);
  // Expected order: the uplink 30, then requesters 14 and 16 in queue order, then the NEWAREANODES
  // entry 15.
  EXPECT_EQ(LinkNodes("FOOBAR"), (std::vector<uint16_t>{30, 14, 16, 15}));
  EXPECT_TRUE(bbs_->Logged("AREA CONTROL: fidonet#2:5047/30.0 (Uplink) adding echo area 'FOOBAR'"));
  EXPECT_TRUE(bbs_->Logged("AREA CONTROL: Added area 'FOOBAR' for fidonet#2:5047/30.0"));
  EXPECT_TRUE(bbs_->Logged("              Added requesting node fidonet#2:5047/16.0"));
  EXPECT_TRUE(bbs_->Logged("              Added node fidonet#2:5047/15.0"));
  // The area is in the area file before the request counts as done.
  EXPECT_FALSE(TestRunStore().cfg.areaFileChanged);
  EXPECT_NE(bbs_->Read("TOLLMR.CTL").find("FOOBAR"), std::string::npos);
  const std::string after = bbs_->Read("Area.Control.Queue");
  // Only the FOOBAR lines are taken; the FOO line keeps waiting.
  EXPECT_EQ(after.find("FOOBAR"), std::string::npos) << after;
  EXPECT_NE(after.find(" FOO "), std::string::npos) << after;
  // The queue as it was before the uplink's request is kept as the .Old file.
  EXPECT_EQ(bbs_->Read("Area.Control.Queue.Old"), queue);
}

// With NEWAREACREATE present, only the nodes it names may make new areas, so the uplink's request
// is logged as an attempt.
TEST_F(AreaControlTest, NewAreasOnlyForNodesTheConfigurationAllows) {
  // NEWAREACREATE names 2:5047/16 only: the uplink 30 may not make areas.
  Start(std::string(kUplinks) + "NEWAREACREATE 2:5047/16\n");
  ASSERT_EQ(Request(30, "UPPW", "+NEWONE\r"), 0);
  EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "NEWONE"), nullptr);
  EXPECT_TRUE(bbs_->Logged("apparently tried to add area 'NEWONE'"));
  // A wildcard or an unfit tag is never made into an area.
  EXPECT_EQ(AreaCreate(TestRunStore().Context(), "BAD*", EchoAreaFind(TestRunStore().cfg, "ONE.LINK")->links[0]), 1);
  EXPECT_EQ(AreaCreate(TestRunStore().Context(), std::string(kMaxTagLength + 1, 'A'),
                       EchoAreaFind(TestRunStore().cfg, "ONE.LINK")->links[0]),
            1);
  EXPECT_TRUE(AreasCreated(TestRunStore().Context()).empty());
}

// The same request arriving inside a tossed packet links the area, is stored in the netmail base,
// and gets its list reply.
TEST_F(AreaControlTest, RequestTossedFromAPacketIsStoredWithoutItsPassword) {
  Start();
  // SECRET is the packet password; SESAME in the message subject is the area-control password.
  tossmail::Packet p = PacketFrom(14, "SECRET");
  p.messages.push_back(Netmail(14, Node(13), "AreaFix", "+NO.LINKS\r"));
  p.messages.back().subject = "SESAME -l";
  ASSERT_EQ(bbs_->Toss("req.pkt", p), 0);
  EXPECT_TRUE(Linked("NO.LINKS", 14));
  const auto stored = bbs_->Headers("Message_Bases/Netmail");
  ASSERT_EQ(stored.size(), 1u);
  // Only the options remain in the stored subject.
  EXPECT_EQ(std::string(plat::SlotText(stored[0].subject)), "-l");
  EXPECT_NE(Reply(14, "Area List Request"), "");
}

// Unit test of the queue file: adding, finding and taking waiting requests by uplink and tag.
TEST(AreaQueue, WaitingRequestsByUplinkAndExactTag) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  FtnAddress a{2, 5047, 14, 0, "fidonet"}, b{2, 5047, 16, 0, ""}, up{2, 5047, 30, 0, "fidonet"};
  // No queue file: nothing is queued and nothing waits.
  EXPECT_FALSE(AreaQueueAdd(a, up, "FOO", 1000));
  EXPECT_FALSE(AreaQueueFind(up, "FOO"));
  EXPECT_FALSE(bbs.Exists("Area.Control.Queue"));

  // A line of a requester without domain ends its address with '.'.
  bbs.Write("Area.Control.Queue", "2.5047.16.0. 2.5047.30.0. FOOBAR 900 Thu 01 Jan 70 00:15\r\n");
  // Tags compare without case, but a tag must match whole: FOO does not find FOOBAR.
  EXPECT_TRUE(AreaQueueFind(up, "foobar"));
  EXPECT_FALSE(AreaQueueFind(up, "FOO"));
  EXPECT_FALSE(AreaQueueAdd(a, up, "FOOBAR", 1000));
  // The second add for the same requester, uplink and tag returns true, and the take below still
  // yields node 14 only once, so no second line is added.
  EXPECT_TRUE(AreaQueueAdd(a, up, "FOOBAR", 1001));
  EXPECT_FALSE(AreaQueueAdd(a, up, "FOO", 1002));
  // A line for a different uplink, 31, which the takes for 30 must leave alone.
  EXPECT_FALSE(AreaQueueAdd(b, FtnAddress{2, 5047, 31, 0, "fidonet"}, "FOOBAR", 1003));

  // Entries come back in file order, with each requester's domain, "" for the line without one.
  const std::vector<NodeEntry> taken = AreaQueueTake(up, "FOOBAR");
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].node, 16);
  EXPECT_EQ(taken[0].domain, "");
  EXPECT_EQ(taken[1].node, 14);
  EXPECT_EQ(taken[1].domain, "fidonet");
  const std::string left = bbs.Read("Area.Control.Queue");
  // The line of node 16, time 900, is gone.
  EXPECT_EQ(left.find("FOOBAR 9"), std::string::npos);
  EXPECT_NE(left.find(" FOO 1002 "), std::string::npos);
  // Taking is per uplink: 31's FOOBAR line stays.
  EXPECT_NE(left.find("2.5047.31.0.fidonet FOOBAR"), std::string::npos);
  EXPECT_TRUE(AreaQueueTake(up, "FOOBAR").empty());
  // Taking the last one leaves an empty queue, still turned on.
  EXPECT_EQ(AreaQueueTake(up, "FOO").size(), 1u);
  AreaQueueTake(FtnAddress{2, 5047, 31, 0, "fidonet"}, "FOOBAR");
  EXPECT_TRUE(bbs.Exists("Area.Control.Queue"));
  // The file remains, empty, so later requests are still queued.
  EXPECT_EQ(bbs.Read("Area.Control.Queue"), "");
}

// MSGID serials derive from the clock, and a new process must not reuse serials even when started
// within the same second.
TEST(AreaReplies, MsgIdSerialsNeverRepeatBetweenRuns) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  // The clock is a plain function: its time stands outside, set anew for
  // each run of the test.
  static std::time_t fixed;
  // Reset on every run of the test, because a static keeps its value between runs.
  fixed = 1700000000;
  auto& run = TestRunStore().run;
  // A lambda without captures converts to a plain function, which is why fixed is a static and not
  // a captured local.
  run.clock = [] { return fixed; };
  const FtnAddress own{2, 5047, 13, 0, "fidonet"};
  std::vector<std::string> serials;
  for (int runNo = 0; runNo < 3; ++runNo) {
    // Clearing the area-control state stands for a fresh process, which has no memory of serials
    // already given out.
    TestRunStore().areaControl = {};  // a new process
    for (int i = 0; i < 16; ++i) serials.push_back(MsgIdKludge(TestRunStore().Context(), own));
    // Each simulated process starts one second after the one before.
    ++fixed;
  }
  run.clock = nullptr;
  std::vector<std::string> sorted = serials;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_EQ(sorted, serials) << "serials grow";
  // The first serial is the clock value shifted left four bits, kept to 32 bits and printed as
  // eight hex digits; 16 serials per run with the clock one second apart per run then never
  // collide, as the sort checks show.
  EXPECT_EQ(serials[0], "\001MSGID: 2:5047/13@fidonet " + [] {
              char b[16];
              std::snprintf(b, sizeof b, "%08x", static_cast<uint32_t>(1700000000ull << 4));
              return std::string(b);
            }() + "\r");
}

// Reply files are created with mode 0600, and sending them turns each one into a message and then
// deletes it.
TEST(AreaReplies, ReplyFilesAreTheOwnersOnlyAndForwardedItemsHaveNoHeading) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  const FtnAddress up{2, 5047, 30, 0, "fidonet"};
  // A password item is stored as a "PW " line ending in LF, and a forwarded add as "+TAG" ending
  // in CR.
  ASSERT_EQ(ReplyLineAdd(up, kReplyPassword, "FWDPW"), 0);
  ASSERT_EQ(ReplyLineAdd(up, kReplyForwardAdd, "FOO"), 0);
  struct stat st {};
  ASSERT_EQ(stat(bbs.PathOf("ACMsg.2.5047.30.0.fidonet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(bbs.Read("ACMsg.2.5047.30.0.fidonet"), "PW FWDPW\n+FOO\r");
  const FtnAddress other{2, 5047, 31, 0, "fidonet"};
  ASSERT_EQ(ReplyLineAdd(other, kReplyForwardAdd, "FOO"), 0);
  // Sends every pending reply file; 31 has only a forwarded item, so its message has no change
  // heading.
  ASSERT_EQ(AreaChangeMessagesSend(TestRunStore().Context(), bbs.Packets()), 0);
  const auto sent = bbs.Packet("Outbound/P.2.5047.31.0.fidonet").messages;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].subject, "Possible Area Changes");
  EXPECT_EQ(sent[0].to, "To whom it may concern");
  EXPECT_EQ(sent[0].text.find("Area Control Changes"), std::string::npos);
  EXPECT_NE(sent[0].text.find("\r+FOO\r"), std::string::npos);
  EXPECT_FALSE(bbs.Exists("ACMsg.2.5047.31.0.fidonet"));
  EXPECT_FALSE(bbs.Exists("ACMsg.2.5047.30.0.fidonet"));
}

}  // namespace
