// The groupmail export: bundle extensions, the top's bundles of two groups
// in one run, mail to an uplink and the marks it leaves, moderated groups,
// the header re-read under its lock, and the update requests.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "GroupmailFixture.h"
#include "platform/FileLock.h"
#include "platform/UniqueFd.h"
#include "support/LockWaits.h"
#include "tosser/config/Config.h"
#include "tosser/groupmail/GroupmailExport.h"
#include "tosser/groupmail/GroupmailImport.h"
#include "tosser/base/RunState.h"
#include "TestRunStore.h"

using namespace tosser::groupmail;
using namespace tosser::config;
using namespace tosser::run;

namespace {

class GroupmailExportTest : public GroupmailFixture {
 protected:
  // The packet's messages as the reader gives them back.
  std::vector<ReadMessage> Messages(const std::string& packet) {
    std::vector<ReadMessage> all = ReadAll(packet);
    all.pop_back();  // the end
    return all;
  }
};

TEST(GroupmailBundleName, ExtensionsCountMinutesOfTheMonthAndAvoidOrdinaryOnes) {
  struct Case {
    int day, hour, minute;
    const char* extension;
  } const cases[] = {
      {1, 0, 0, "0"},     {1, 0, 10, "a"},     {1, 0, 12, "d"},  // "c" is ordinary
      {1, 23, 59, "13z"}, {3, 12, 16, "msh"},  // "msg" is ordinary
      {4, 23, 59, "yfz"}, {5, 0, 0, "18g0"},   {31, 23, 59, "9afz"},
  };
  for (const Case& c : cases) {
    std::tm t{};
    t.tm_mday = c.day;
    t.tm_hour = c.hour;
    t.tm_min = c.minute;
    EXPECT_EQ(GroupBundleExtension(t), c.extension) << c.day << " " << c.hour << ":" << c.minute;
  }
}

TEST_F(GroupmailExportTest, TwoTopGroupsInOneRunEachGetABundleOfTheirOwn) {
  ASSERT_EQ(ConfigureGroups("GROUP TA 12 0 !N\nGROUP TB 13 0 !N\nARCHIVE zip -q -j\n"), 0);
  LocalMessage(12, "For A one\r");
  LocalMessage(12, "For A two\r", msgbase::kMsgAttrKillSent);
  LocalMessage(13, "For B\r");
  // A leftover packet of an earlier run is never packed into a bundle.
  WriteBytes("gout/DEADBEEF.PKT", TopPacket(AreaMessage("TA", "stale\r")));

  GroupmailExport(Ctx(), Packets());
  // 2024-03-05 06:07 UTC: (5 - 1) * 14400 + 6 * 60 + 7 = 57967 = "18q7".
  EXPECT_EQ(Files("gout"), (std::vector<std::string>{"TA.18q7", "TB.18q7"}));
  const std::vector<std::string> a = ZipMembers("gout/TA.18q7"), b = ZipMembers("gout/TB.18q7");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);

  ASSERT_EQ(Shell("mkdir ua ub && cd ua && unzip -q ../gout/TA.18q7 && cd ../ub && unzip -q ../gout/TB.18q7"), 0);
  const std::vector<ReadMessage> fromA = Messages("ua/" + a[0]), fromB = Messages("ub/" + b[0]);
  ASSERT_EQ(fromA.size(), 2u);
  ASSERT_EQ(fromB.size(), 1u);
  EXPECT_EQ(fromA[0].text, "For A one\r");
  EXPECT_EQ(fromA[1].text, "For A two\r");
  EXPECT_TRUE(fromA[0].tag.empty());  // a top writes no AREA line
  EXPECT_EQ(fromB[0].text, "For B\r");
  // Written for no node: destination zeros, our main address, no password.
  const std::string header = Read("ua/" + a[0]).substr(0, 58);
  EXPECT_EQ(header.substr(2, 2), std::string(2, '\0'));
  EXPECT_EQ(header[0], 1);
  EXPECT_EQ(header.substr(26, 8), std::string(8, '\0'));

  // Marked as looked at; deleted only with Kill/Sent; sent.
  const std::vector<MsgHeader> h = AreaHeaders(12);
  EXPECT_EQ(+h[0].status, 0x04 | 0x400);
  EXPECT_EQ(+h[1].status, 0x04 | 0x400 | 0x01);
  EXPECT_TRUE(h[0].attribute & msgbase::kMsgAttrSent);
  EXPECT_TRUE(Logged("Exported 2 msgs from area #12 \"TA\""));
  EXPECT_TRUE(Logged("Exported 1 msg from area #13 \"TB\""));
  EXPECT_TRUE(Logged("Total msgs exported: 3"));

  // A second run in the same minute finds nothing new.
  GroupmailExport(Ctx(), Packets());
  EXPECT_EQ(ZipMembers("gout/TA.18q7").size(), 1u);
}

TEST_F(GroupmailExportTest, AnArchiverThatFailsLeavesTheBundleWholeAndThePacketForTheNextExport) {
  // The archiver removes the archive it was given and fails (as zip does
  // when it is stopped before its new archive takes the name): it had a
  // copy, the group bundle keeps what it held, and the packet waits.
  ASSERT_EQ(ConfigureGroups("GROUP TA 12 0 !N\nARCHIVE zip -q -j\n"), 0);
  LocalMessage(12, "First\r");
  GroupmailExport(Ctx(), Packets());
  const std::string bundle = Read("gout/TA.18q7");
  ASSERT_FALSE(bundle.empty());
  WriteBytes("System/rmfail", "#!/bin/sh\nrm -f \"$1\"\nexit 1\n");
  ::chmod(PathOf("System/rmfail").c_str(), 0755);
  ASSERT_EQ(ConfigureGroups("GROUP TA 12 0 !N\nARCHIVE rmfail\n"), 0);
  LocalMessage(12, "Second\r");
  GroupmailExport(Ctx(), Packets());
  EXPECT_EQ(Read("gout/TA.18q7"), bundle);
  EXPECT_TRUE(Logged("the next export tries again"));
  // The next export, with a working archiver, adds the waiting packet.
  ASSERT_EQ(ConfigureGroups("GROUP TA 12 0 !N\nARCHIVE zip -q -j\n"), 0);
  GroupmailExport(Ctx(), Packets());
  EXPECT_EQ(Files("gout"), std::vector<std::string>{"TA.18q7"});
  const std::vector<std::string> members = ZipMembers("gout/TA.18q7");
  ASSERT_EQ(members.size(), 2u);
  ASSERT_EQ(Shell("mkdir u && cd u && unzip -q ../gout/TA.18q7"), 0);
  std::vector<std::string> texts;
  for (const std::string& m : members)
    for (const ReadMessage& r : Messages("u/" + m)) texts.push_back(r.text);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"First\r", "Second\r"}));
}

TEST_F(GroupmailExportTest, WithoutAnArchiveCommandThePacketIsKept) {
  ASSERT_EQ(ConfigureGroups("GROUP TA 12 0 !N\n"), 0);
  LocalMessage(12, "Kept\r");
  GroupmailExport(Ctx(), Packets());
  const std::vector<std::string> left = Files("gout");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].substr(left[0].size() - 4), ".BKT");
  EXPECT_EQ(Messages("gout/" + left[0]).at(0).text, "Kept\r");
}

TEST_F(GroupmailExportTest, MailToTheUplinkAndWhatIsLeftAlone) {
  ASSERT_EQ(ConfigureGroups("GROUP G1 10 0 1:2/3\n"), 0);
  LocalMessage(10, "Send me\r");
  LocalMessage(10, "Imported\r", msgbase::kMsgAttrImported);
  LocalMessage(10, "Deleted\r", 0, 0x04 | 0x01);
  LocalMessage(10, "Netmail\r", 0, 0x08);
  LocalMessage(10, "Seen\r", 0, 0x04 | 0x400);
  GroupmailExport(Ctx(), Packets());

  const std::vector<ReadMessage> sent = Messages("out/P.1.2.3.0.fidonet");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].tag, "G1");
  EXPECT_EQ(sent[0].text, "Send me\r");
  const std::vector<MsgHeader> h = AreaHeaders(10);
  // Sent to an uplink: deleted here even without Kill/Sent.
  EXPECT_EQ(+h[0].status, 0x04 | 0x01 | 0x400);
  EXPECT_TRUE(h[0].attribute & msgbase::kMsgAttrSent);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(h[i].status & 0x400) << i;
    EXPECT_FALSE(h[i].attribute & msgbase::kMsgAttrSent) << i;
  }
  EXPECT_EQ(+h[2].status, 0x04 | 0x01 | 0x400);
  EXPECT_EQ(+h[4].status, 0x04 | 0x400);

  // NOROUTENET sends it in a T packet.
  ASSERT_EQ(ConfigureGroups("GROUP G1 10 0 1:2/3\nNOROUTENET\n"), 0);
  LocalMessage(10, "Again\r");
  GroupmailExport(Ctx(), Packets());
  EXPECT_EQ(Messages("out/T.1.2.3.0.fidonet").at(0).text, "Again\r");
}

TEST_F(GroupmailExportTest, ModeratedGroupsNeedTheirLetter) {
  struct Case {
    uint32_t options;
    bool none, partial, full;
  } const cases[] = {
      {0, true, false, false},
      {kOptPartialModeratedExport, true, true, false},
      {kOptFullModeratedExport, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(ConfigureGroups("GROUP GN 11 0 !N\nGROUP GP 12 0 !P\nGROUP GF 13 0 !F\nARCHIVE zip -q -j\n"), 0);
    TestRunStore().cfg.options |= c.options;
    std::filesystem::remove_all(PathOf("Message_Bases"));
    std::filesystem::remove_all(PathOf("gout"));
    std::filesystem::create_directories(PathOf("Message_Bases"));
    std::filesystem::create_directories(PathOf("gout"));
    for (int area : {11, 12, 13}) LocalMessage(area, "Text\r");
    GroupmailExport(Ctx(), Packets());
    EXPECT_EQ(Exists("gout/GN.18q7"), c.none);
    EXPECT_EQ(Exists("gout/GP.18q7"), c.partial);
    EXPECT_EQ(Exists("gout/GF.18q7"), c.full);
  }
}

TEST_F(GroupmailExportTest, TheHeaderIsReadAgainUnderItsLock) {
  ASSERT_EQ(ConfigureGroups("GROUP G1 10 0 1:2/3\n"), 0);
  LocalMessage(10, "Changed meanwhile\r");
  // The BBS holds the record's lock, deletes the message and marks it to be
  // kept, and lets go while the export waits.
  plat::UniqueFd bbs(open(PathOf("Message_Bases/Grp10.Data").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(bbs);
  ASSERT_EQ(plat::LockRange(bbs.get(), 0, sizeof(MsgHeader), plat::LockKind::Exclusive, 0), 0);
  plattest::LockWaitWatch watch;
  std::thread writer([&] {
    EXPECT_TRUE(watch.WaitForWaits(1));  // the export waits for the record
    MsgHeader h;
    ASSERT_EQ(pread(bbs.get(), &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    h.status = static_cast<uint16_t>(h.status | 0x01 | 0x80);
    ASSERT_EQ(pwrite(bbs.get(), &h, sizeof h, 0), static_cast<ssize_t>(sizeof h));
    plat::UnlockRange(bbs.get(), 0, sizeof h);
  });
  GroupmailExport(Ctx(), Packets());
  writer.join();
  EXPECT_GE(watch.Waits(), 1u);
  EXPECT_FALSE(Exists("out/P.1.2.3.0.fidonet"));
  EXPECT_EQ(+AreaHeaders(10).at(0).status, 0x04 | 0x01 | 0x80 | 0x400);
}

TEST_F(GroupmailExportTest, UpdateRequestsAskForWhatIsNewerThanTheDateFile) {
  ASSERT_EQ(ConfigureGroups("GROUP G1 10 0 1:2/3 Sesame\nGROUP G2 11 0 1:2/3\nGROUP G3 12 0 !N\n"), 0);
  WriteBytes("gin/G1.!", "");
  struct timespec when[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, PathOf("gin/G1.!").c_str(), when, 0), 0);
  UpdateRequestsMake(Ctx());
  EXPECT_EQ(Read("out/R.1.2.3.0.fidonet"), "G1.* Sesame +1700000000\r\nG2.* +" + std::to_string(kFixedTime) + "\r\n");
  struct stat st {};
  ASSERT_EQ(stat(PathOf("out/R.1.2.3.0.fidonet").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Logged("Requested G1"));
  EXPECT_TRUE(Logged("Requested G2"));
  for (const std::string& line : Log()) EXPECT_EQ(line.find("Sesame"), std::string::npos) << line;
}

}  // namespace
