// The rewrite of the echo area file: lines it does not own stay as they
// were, changed links read back as the same nodes, new areas land where the
// reader reads them, and a failed rewrite leaves the old file in effect.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "BbsFixture.h"
#include "SampleBbs.h"
#include "platform/FtnText.h"
#include "tosser/areactl/AreaControl.h"
#include "tosser/areactl/AreaControlReplies.h"
#include "tosser/config/Config.h"
#include "tosser/config/ControlFile.h"
#include "tosser/config/NodeLists.h"
#include "tosser/base/Log.h"
#include "tosser/config/RunContext.h"
#include "tosser/base/RunState.h"
#include "TestRunStore.h"

using namespace tosser::areactl;
using namespace tosser::config;

namespace {

// Each test starts and ends with an empty area-control state, so that changes marked in one test
// are not written by another. TearDown also clears the run arguments that the application-section
// test sets.
class AreaFileTest : public BbsFixture {
 protected:
  void SetUp() override {
    BbsFixture::SetUp();
    TestRunStore().areaControl = {};
  }
  void TearDown() override {
    TestRunStore().run.args.clear();
    TestRunStore().areaControl = {};
    BbsFixture::TearDown();
  }
  // Parses text as an FTN address, with the first own address as the base for parts that are left
  // out. It returns null when parsing fails and otherwise the entry from KnownNodeFind, so a link
  // added through it is the node entry the configuration already holds.
  static NodeEntry* Known(const std::string& text) {
    NodeEntry parsed;
    const char* cursor = text.c_str();
    if (FtnAddressParse(&cursor, &parsed, TestRunStore().nodes.own.Head()) != 0) return nullptr;
    return TestRunStore().nodes.KnownNodeFind(&parsed);
  }
  // Links are turned into text so that they can still be compared after the configuration has been
  // read again; an unknown tag gives an empty list.
  static std::vector<std::string> Links(const std::string& tag) {
    std::vector<std::string> out;
    if (const EchoArea* a = EchoAreaFind(TestRunStore().cfg, tag))
      for (const NodeEntry* l : a->links) out.push_back(FtnAddressText(*l));
    return out;
  }
  // The random test passes full as 1 in about one round in four; every other call passes 0.
  static int Rewrite(int full = 0) { return AreaFileRewrite(TestRunStore().Context(), full); }
};

// AREAFILE names Areas.BBS as the echo area file, which is the file the rewrite replaces.
const char* const kControl =
    "ADDRESS 2:5047/13@fidonet\n"
    "NETAREA 1\n"
    "INBOUND Inbound\n"
    "LOGFILE test.log\n"
    "AREAFILE Areas.BBS\n";

// Each line is a case for the rewrite: CHANGED has a packet password in parentheses, a short link
// "15" and a '+' that continues onto the next line; KEEP has a comment; BAD has a link that cannot
// be parsed; one ECHO is bare; an old "Edited On" stamp sits before ENDAPP; and the AFTER area
// lies past ENDAPP.
const std::string kAreas =
    "; Echo areas of the test system\r\n"
    "ECHO      CHANGED   12    2:5047/14(pw14) 15 +\r\n"
    "    16\r\n"
    "ECHO KEEP $pass 2:5047/14    ; comment stays\r\n"
    "ECHO BAD 0 notanaddress 2:5047/14\r\n"
    "ECHO\r\n"
    ";Area Control Edited On Mon 01 Jan 24 00:00\r\n"
    "ENDAPP\r\n"
    "ECHO AFTER 0 2:5047/14\r\n";

TEST_F(AreaFileTest, KeepsEveryLineItDoesNotOwnAndReadsBackTheChanges) {
  Write("Areas.BBS", kAreas);
  ASSERT_EQ(ReadControl(kControl), 0);
  EchoArea* changed = EchoAreaFind(TestRunStore().cfg, "CHANGED");
  ASSERT_NE(changed, nullptr);
  // The new point link is written as "20.1", relative to the link before it, 2:5047/16.
  changed->links.push_back(Known("2:5047/20.1"));
  AreaMarkChanged(TestRunStore().Context(), changed);
  // The created area is expected after the bare ECHO line and before the new stamp, with its tag
  // padded to the column width of CHANGED.
  ASSERT_EQ(AreaCreate(TestRunStore().Context(), "new.area", Known("2:5047/14")), 0);

  ASSERT_EQ(Rewrite(), 0);
  const std::string text = Read("Areas.BBS");
  // The file as it was before the rewrite is kept byte for byte as Areas.BBS.Old.
  EXPECT_EQ(Read("Areas.BBS.Old"), kAreas);
  // The continuation line is folded into one line. The first link is written in full and keeps its
  // "(pw14)", and the old stamp is replaced. The stamp's date changes from run to run, so only the
  // text up to "Edited On " is compared.
  const std::string expectedStart =
      "; Echo areas of the test system\r\n"
      "ECHO      CHANGED   12    2:5047/14.0@fidonet(pw14) 15 16 20.1\r\n"
      "ECHO KEEP $pass 2:5047/14    ; comment stays\r\n"
      "ECHO BAD 0 notanaddress 2:5047/14\r\n"
      "ECHO\r\n"
      "ECHO      NEW.AREA  0     2:5047/14.0@fidonet\r\n"
      ";Area Control Edited On ";
  EXPECT_EQ(text.substr(0, expectedStart.size()), expectedStart) << text;
  // Everything after the stamp line must be unchanged, including the area past ENDAPP.
  const std::string expectedEnd = "\r\nENDAPP\r\nECHO AFTER 0 2:5047/14\r\n";
  ASSERT_GE(text.size(), expectedEnd.size());
  EXPECT_EQ(text.substr(text.size() - expectedEnd.size()), expectedEnd) << text;
  // The temporary ".New" file does not remain after a rewrite that succeeds.
  EXPECT_FALSE(Exists("Areas.BBS.New"));

  // What the next run reads.
  ASSERT_EQ(ReadControl(kControl), 0);
  // The short forms expand back to full addresses: "15" becomes 2:5047/15 and "20.1" becomes
  // 2:5047/20.1.
  EXPECT_EQ(Links("CHANGED"), (std::vector<std::string>{"2:5047/14.0@fidonet", "2:5047/15.0@fidonet",
                                                        "2:5047/16.0@fidonet", "2:5047/20.1@fidonet"}));
  EXPECT_EQ(Links("NEW.AREA"), (std::vector<std::string>{"2:5047/14.0@fidonet"}));
  // A line that was not marked keeps its own text after the tag.
  EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "KEEP")->areaText, "$pass");
  // Lines after ENDAPP are not read as areas, even though they are kept in the file.
  EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "AFTER"), nullptr);
  // The password in parentheses on the rewritten line is still read as the packet password of
  // 2:5047/14.
  const std::string* pw = TestRunStore().nodes.PktPasswordFind(FtnAddress{2, 5047, 14, 0, "fidonet"});
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(*pw, "pw14");

  // A second rewrite leaves one "Edited On" line.
  TestRunStore().areaControl = {};
  EchoArea* again = EchoAreaFind(TestRunStore().cfg, "CHANGED");
  // Removing 2:5047/14 makes 2:5047/15 the first link, so that link is written in full and
  // "(pw14)" no longer appears on the line.
  again->links.erase(again->links.begin());
  AreaMarkChanged(TestRunStore().Context(), again);
  ASSERT_EQ(Rewrite(), 0);
  const std::string second = Read("Areas.BBS");
  // find and rfind return the same position only if the stamp occurs exactly once.
  EXPECT_EQ(second.find(";Area Control Edited"), second.rfind(";Area Control Edited")) << second;
  EXPECT_NE(second.find("ECHO      CHANGED   12    2:5047/15.0@fidonet 16 20.1\r\n"), std::string::npos) << second;
}

TEST_F(AreaFileTest, ApplicationSectionsOfTheControlFileStayApart) {
  // Only the NETMAIL section belongs to this run. The SHARED area in OTHER and the TAIL area after
  // the last ENDAPP must stay as they are.
  const std::string control =
      "APPLICATION OTHER\r\n"
      "ECHO SHARED 0 2:5047/16@fidonet\r\n"
      "ENDAPP\r\n"
      "APPLICATION NETMAIL\r\n"
      "ADDRESS 2:5047/13@fidonet\r\n"
      "NETAREA 1\r\n"
      "INBOUND Inbound\r\n"
      "ECHO SHARED 0 2:5047/14\r\n"
      "ENDAPP\r\n"
      "ECHO TAIL 0 2:5047/17@fidonet\r\n";
  Write("TEST.CTL", control);
  TestConfigForget();
  ASSERT_EQ(ControlFileRead(TestRunStore().cfg, TestRunStore().nodes, "TEST.CTL", "NETMAIL"), 0);
  // The run arguments name the file and section in the "TEST.CTL(NETMAIL)" form.
  TestRunStore().run.args = {"tollmr_vio", "TEST.CTL(NETMAIL)"};
  EchoArea* shared = EchoAreaFind(TestRunStore().cfg, "SHARED");
  ASSERT_NE(shared, nullptr);
  shared->links.push_back(Known("2:5047/20"));
  AreaMarkChanged(TestRunStore().Context(), shared);
  ASSERT_EQ(AreaCreate(TestRunStore().Context(), "NEW", Known("2:5047/14")), 0);
  ASSERT_EQ(Rewrite(), 0);
  const std::string text = Read("TEST.CTL");
  // An rfind at position 0 tests for a prefix, so the OTHER section must open the file unchanged.
  EXPECT_EQ(text.rfind("APPLICATION OTHER\r\nECHO SHARED 0 2:5047/16@fidonet\r\nENDAPP\r\n", 0), 0u) << text;
  // The widths of the line it replaces.
  const size_t ours = text.find("INBOUND Inbound\r\nECHO SHARED 0 2:5047/14.0@fidonet 20\r\n");
  // The created area goes inside the NETMAIL section, before its ENDAPP, and is followed by the
  // stamp.
  const size_t created = text.find("ECHO NEW    0 2:5047/14.0@fidonet\r\n;Area Control Edited On ");
  const size_t end = text.find("ENDAPP\r\nECHO TAIL 0 2:5047/17@fidonet\r\n");
  EXPECT_NE(ours, std::string::npos) << text;
  EXPECT_NE(created, std::string::npos) << text;
  EXPECT_LT(ours, created);
  EXPECT_LT(created, end);
  EXPECT_EQ(text.find("ECHO TAIL"), text.rfind("ECHO TAIL"));

  // The configuration and the marks are cleared first, so that only what the file says is read
  // back.
  TestConfigForget();
  TestRunStore().areaControl = {};
  ASSERT_EQ(ControlFileRead(TestRunStore().cfg, TestRunStore().nodes, "TEST.CTL", "NETMAIL"), 0);
  EXPECT_EQ(Links("SHARED"), (std::vector<std::string>{"2:5047/14.0@fidonet", "2:5047/20.0@fidonet"}));
  EXPECT_EQ(Links("NEW"), (std::vector<std::string>{"2:5047/14.0@fidonet"}));
  EXPECT_EQ(EchoAreaFind(TestRunStore().cfg, "TAIL"), nullptr);
}

TEST_F(AreaFileTest, RandomLinkListsReadBackAsTheSameNodes) {
  // A fixed seed makes a failing round happen again in the same way.
  std::mt19937 rng(20261212);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // "FidoNet" differs from "fidonet" only in case, which checks that domains are compared without
  // regard to case.
  const char* const domains[] = {"fidonet", "othernet", "FidoNet"};
  // Known nodes of other domains in the same zones and nets, so that a link
  // written too briefly would be completed to the wrong one.
  const std::string control = std::string(kControl) + "ADDRESS 1:1/1@othernet\n";
  // The DECOY line puts those nodes of other domains into the known nodes when the file is read.
  const std::string decoys = "ECHO DECOY 0 1:1/2@othernet 1:2/3@fidonet 2:1/1@othernet 3:3/3@thirdnet\r\n";
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // The file is written again each round, so no round reads what an earlier round wrote.
    Write("Areas.BBS", decoys + "ECHO RANDOM 0 2:5047/13\r\n");
    ASSERT_EQ(ReadControl(control), 0);
    TestRunStore().areaControl = {};
    EchoArea* area = EchoAreaFind(TestRunStore().cfg, "RANDOM");
    area->links.clear();
    std::vector<FtnAddress> want;
    // The first 30 rounds use 1 to 12 links. Later rounds use up to 160, which makes the list run
    // over several lines.
    const int count = 1 + pick(round < 30 ? 12 : 160);
    for (int i = 0; i < count; ++i) {
      NodeEntry parsed;
      parsed.zone = static_cast<uint16_t>(1 + pick(3));
      parsed.net = static_cast<uint16_t>(1 + pick(3));
      parsed.node = static_cast<uint16_t>(1 + pick(4));
      parsed.point = static_cast<uint16_t>(pick(3));
      parsed.domain = domains[pick(3)];
      const FtnAddress copy = parsed;
      // The entry KnownNodeFind gives is the one the area links to, and want records that entry's
      // address for the comparison after the file is read back.
      NodeEntry* known = TestRunStore().nodes.KnownNodeFind(&parsed);
      ASSERT_NE(known, nullptr);
      area->links.push_back(known);
      want.push_back(*known);
      (void)copy;
    }
    AreaMarkChanged(TestRunStore().Context(), area);
    const int full = pick(4) == 0;
    ASSERT_EQ(Rewrite(full), 0);
    const std::string text = Read("Areas.BBS");
    ASSERT_EQ(ReadControl(control), 0);
    const EchoArea* back = EchoAreaFind(TestRunStore().cfg, "RANDOM");
    ASSERT_NE(back, nullptr) << text;
    ASSERT_EQ(back->links.size(), want.size()) << text;
    for (size_t i = 0; i < want.size(); ++i) {
      const NodeEntry& got = *back->links[i];
      // Each field must match, but the domain is compared without regard to case, because the
      // domains picked differ only in case.
      EXPECT_TRUE(got.zone == want[i].zone && got.net == want[i].net && got.node == want[i].node &&
                  got.point == want[i].point && plat::SameTextNoCase(got.domain, want[i].domain))
          << i << ": " << FtnAddressText(got) << " for " << FtnAddressText(want[i]) << "\n" << text;
    }
    // Every line stays within what the reader takes as one line.
    size_t start = 0;
    // The distance to the next '\n' includes the '\r', so 1001 allows 1000 characters of text.
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      EXPECT_LE(end - start, 1001u);
      start = end + 1;
    }
  }
}

TEST_F(AreaFileTest, FailuresLeaveTheOldAreaFileInEffect) {
  Write("Areas.BBS", kAreas);
  ASSERT_EQ(ReadControl(kControl), 0);
  AreaMarkChanged(TestRunStore().Context(), EchoAreaFind(TestRunStore().cfg, "CHANGED"));
  // ".Old" cannot be replaced: nothing changes.
  ASSERT_EQ(mkdir(PathOf("Areas.BBS.Old").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(PathOf("Areas.BBS.Old/x").c_str(), 0755), 0);
  EXPECT_EQ(Rewrite(), -2);
  EXPECT_EQ(Read("Areas.BBS"), kAreas);
  EXPECT_FALSE(Exists("Areas.BBS.New"));
  EXPECT_TRUE(Logged("(1) Error rename"));

  // No area file at all.
  ASSERT_EQ(std::remove(PathOf("Areas.BBS").c_str()), 0);
  // Without an area file the rewrite returns -1 and does not create one.
  EXPECT_EQ(Rewrite(), -1);
  EXPECT_TRUE(Logged("Can't open Area Control File \"Areas.BBS\""));
  EXPECT_FALSE(Exists("Areas.BBS"));
}

TEST(AreaFileLinks, RelativeFormsAndContinuation) {
  NodeEntry a, b, c, d, e;
  static_cast<FtnAddress&>(a) = {1, 2, 3, 0, "fidonet"};
  static_cast<FtnAddress&>(b) = {1, 2, 4, 0, "fidonet"};
  static_cast<FtnAddress&>(c) = {1, 2, 4, 7, "fidonet"};
  static_cast<FtnAddress&>(d) = {1, 5, 9, 7, "fidonet"};
  static_cast<FtnAddress&>(e) = {2, 5, 9, 0, "othernet"};
  const std::vector<NodeEntry*> links = {&a, &b, &c, &d, &e};
  // b shares its zone and net with a, so it is written as "4". c is b plus a point, so it is
  // written as ".7". d is in another net and e is in another zone and domain, so both are written
  // in full. Every link is followed by a space.
  EXPECT_EQ(EchoLinksLines(links, false, 0, 1000),
            (std::vector<std::string>{"1:2/3.0@fidonet 4 .7 1:5/9.7@fidonet 2:5/9.0@othernet "}));
  // With true, every link is written in full, even one that could be shortened.
  EXPECT_EQ(EchoLinksLines({&a, &b}, true, 0, 1000),
            (std::vector<std::string>{"1:2/3.0@fidonet 1:2/4.0@fidonet "}));
  // A long list goes on in further lines, none longer than the limit.
  std::vector<NodeEntry> many(300);
  std::vector<NodeEntry*> ptrs;
  for (size_t i = 0; i < many.size(); ++i) {
    // These are 300 nodes, 1:2/1000 to 1:2/1299. Each relative form such as "1001 " takes 5
    // characters, so about 1500 characters must be split.
    static_cast<FtnAddress&>(many[i]) = {1, 2, static_cast<uint16_t>(1000 + i), 0, "fidonet"};
    ptrs.push_back(&many[i]);
  }
  const auto lines = EchoLinksLines(ptrs, false, 40, 1000);
  ASSERT_GE(lines.size(), 2u);
  // The checks treat the third argument as the width already used on the first line, and count 2
  // for the "\r\n" that ends a line.
  EXPECT_LE(lines[0].size() + 40 + 2, 1000u);
  for (const auto& l : lines) EXPECT_LE(l.size() + 2, 1000u);
}

}  // namespace
