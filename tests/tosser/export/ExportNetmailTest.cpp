// Netmail export: file requests, update requests and file attaches with the
// exact lines they leave for the mailer, attach words that are refused,
// points with and without NOROUTEPOINTS, the kludge lines, T packets,
// MSGTO, crash routes, misaddressed mail, messages that cannot be written
// yet; and stored "*.MSG" files.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ExportFixture.h"
#include "msgbase/MsgHeader.h"
#include "platform/FtnText.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/Config.h"
#include "tosser/export/NetmailExport.h"
#include "tosser/mailstore/StoredMessages.h"
#include "TestRunStore.h"

using namespace tosser::config;
using namespace tosser::exporting;
using namespace tosser::mailstore;
using namespace msgbase;

namespace {

// Resolves symlinks and "..", because flow file lines name the file by its real path. A path that
// does not resolve gives "".
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string out = real ? real : "";
  ::free(real);
  return out;
}

// Gives the modification time in whole seconds, or -1 when stat fails; update request lines carry
// this value after "+".
long MTime(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
}

class NetmailExportTest : public ExportFixture {
 protected:
  // The netmail area 1 and a file area whose download folder is "files",
  // holding A.ZIP and B.ZIP.
  int SetupNet(const std::string& extra = "") {
    // The download folder must exist and hold the files before the file area list that names it is
    // loaded.
    std::filesystem::create_directories(PathOf("files"));
    Write("files/A.ZIP", "a");
    Write("files/B.ZIP", "b");
    Write("System/File_Areas", "AREABEGIN\nNAME Files\nNUMBER 1\nDLPATH " + PathOf("files") + "\nAREAEND\n");
    if (const int rc = Setup(extra, AreaLines("Netmail", 1)); rc != 0) return rc;
    // Returns 0 only when the control file, the message areas and the file areas all loaded.
    return TestRunStore().cfg.areaLists.FileAreasLoad();
  }
  // Appends a netmail to 1:2/<node> from the default origin 1:2/1.
  uint32_t AddNet(uint16_t node, uint16_t attribute, const std::string& subject, const std::string& text = "Hi\r",
                  uint16_t status = kMsgStatusNetmail) {
    LocalMessage m;
    m.status = status;
    m.attribute = attribute;
    m.subject = subject;
    m.destZone = 1, m.destNet = 2, m.destNode = node;
    m.text = text;
    return Add("Netmail", m);
  }
};

TEST_F(NetmailExportTest, FileListsWriteTheirLinesAndRenameTheSubject) {
  ASSERT_EQ(SetupNet(), 0);
  const std::string a = RealPath(PathOf("files/A.ZIP")), b = RealPath(PathOf("files/B.ZIP"));
  struct Row {
    uint16_t attribute;
    std::string subject;
    std::string file;     // written for node 20 + row
    std::string content;  // its lines
    std::string newSubject;
  };
  // Row i goes to node 20 + i and becomes message i + 1. The flow file letter is R for requests, N
  // for normal attaches and C for crash attaches. An attach keeps only the file name in the
  // subject, and a wildcard expands to every match. An update request drops NONE.ZIP, which does
  // not exist, and writes A.ZIP with its time.
  const std::vector<Row> rows = {
      {kMsgAttrFileRequest, " A.ZIP  B.ZIP ", "R", "A.ZIP\r\nB.ZIP\r\n", " A.ZIP  B.ZIP "},
      {kMsgAttrFileAttached, "files\\A.ZIP", "N", a + "\r\n", "A.ZIP"},
      {kMsgAttrFileAttached | kMsgAttrCrash, "files\\A.ZIP", "C", a + "\r\n", "A.ZIP"},
      {kMsgAttrFileAttached, "files\\*.ZIP", "N", a + "\r\n" + b + "\r\n", "*.ZIP"},
      {kMsgAttrFileUpdateRequest, "files\\A.ZIP files\\NONE.ZIP", "R",
       "A.ZIP +" + std::to_string(MTime(PathOf("files/A.ZIP"))) + "\r\n", "A.ZIP"},
      // FReq wins over the others; an attach over an update request.
      {kMsgAttrFileRequest | kMsgAttrFileAttached, "X.ZIP", "R", "X.ZIP\r\n", "X.ZIP"},
      {kMsgAttrFileAttached | kMsgAttrFileUpdateRequest, "files\\B.ZIP", "N", b + "\r\n", "B.ZIP"},
  };
  for (size_t i = 0; i < rows.size(); ++i)
    AddNet(static_cast<uint16_t>(20 + i), kMsgAttrLocal | rows[i].attribute, rows[i].subject);
  NetmailExport(Ctx(), Packets());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    const std::string node = std::to_string(20 + i);
    EXPECT_EQ(Read("out/" + rows[i].file + ".1.2." + node + ".0.fidonet"), rows[i].content);
    const MsgHeader h = HeaderOf("Netmail", static_cast<uint32_t>(i + 1));
    EXPECT_STREQ(h.subject, rows[i].newSubject.c_str());
    // Only the bit of the branch that ran is cleared.
    const uint16_t lists = kMsgAttrFileRequest | kMsgAttrFileAttached | kMsgAttrFileUpdateRequest;
    const uint16_t asked = rows[i].attribute & lists;
    // For example, FileAttached | FileUpdateRequest takes the attach branch, so only
    // FileUpdateRequest is expected to stay set.
    const uint16_t branch = (asked & kMsgAttrFileRequest)    ? kMsgAttrFileRequest
                            : (asked & kMsgAttrFileAttached) ? kMsgAttrFileAttached
                                                             : kMsgAttrFileUpdateRequest;
    EXPECT_EQ(h.attribute & lists, asked & ~branch);
    // Every row, whatever its branch, is marked sent.
    EXPECT_EQ(h.attribute & kMsgAttrSent, kMsgAttrSent);
    const std::vector<ReadMessage> got = Messages("out/P.1.2." + node + ".0.fidonet");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_STREQ(got[0].header.subject, rows[i].newSubject.c_str());
  }
  // All seven messages count as exported, one per row.
  EXPECT_TRUE(Logged("Exported 7 msgs from net area #1"));
}

TEST_F(NetmailExportTest, AttachWordsOutsideTheAttachFoldersAreRefused) {
  ASSERT_EQ(SetupNet(), 0);
  Write("secret.txt", "s");
  ASSERT_EQ(::symlink(PathOf("secret.txt").c_str(), PathOf("files/LINK.ZIP").c_str()), 0);
  // The words are refused for a leading ^ or -, for a file outside the attach folders, and for a
  // ".." that climbs out of one.
  AddNet(14, kMsgAttrLocal | kMsgAttrFileAttached, "^files\\A.ZIP -files\\A.ZIP secret.txt files\\..\\secret.txt");
  // LINK.ZIP lies inside "files" but is a symlink to a file outside it, and it is refused like a
  // leading #, ~ or @ or an absolute path.
  AddNet(15, kMsgAttrLocal | kMsgAttrFileAttached, "files\\LINK.ZIP #files\\B.ZIP ~x @x /etc/passwd");
  NetmailExport(Ctx(), Packets());
  // No attach line is written for either message.
  EXPECT_EQ(Read("out/N.1.2.14.0.fidonet"), "");
  EXPECT_EQ(Read("out/N.1.2.15.0.fidonet"), "");
  for (const char* word : {"^files\\A.ZIP", "-files\\A.ZIP", "secret.txt", "files\\..\\secret.txt", "files\\LINK.ZIP",
                           "#files\\B.ZIP", "~x", "@x", "/etc/passwd"})
    EXPECT_TRUE(Logged(std::string("File attach \"") + word + "\" refused")) << word;
  // The messages themselves still went.
  EXPECT_EQ(Messages("out/P.1.2.14.0.fidonet").size(), 1u);
}

TEST_F(NetmailExportTest, PointsGoToTheirBossUnlessNoRoutePoints) {
  // The same case runs twice, and the bases and "out" are cleared each time so that one pass's
  // message or packet cannot count in the other.
  for (const bool routePoints : {true, false}) {
    SCOPED_TRACE(routePoints ? "route points" : "NOROUTEPOINTS");
    ASSERT_EQ(SetupNet(routePoints ? "" : "NOROUTEPOINTS\n"), 0);
    LocalMessage m;
    m.status = kMsgStatusNetmail;
    m.destZone = 1, m.destNet = 2, m.destNode = 14, m.destPoint = 3;
    std::filesystem::remove_all(PathOf("Message_Bases"));
    std::filesystem::remove_all(PathOf("out"));
    std::filesystem::create_directories(PathOf("Message_Bases"));
    std::filesystem::create_directories(PathOf("out"));
    Add("Netmail", m);
    NetmailExport(Ctx(), Packets());
    // With point routing the packet goes to the boss node 1:2/14. Under NOROUTEPOINTS it is named
    // for the point itself, 1:2/14.3.
    const std::string packet = routePoints ? "out/P.1.2.14.0.fidonet" : "out/P.1.2.14.3.fidonet";
    const std::string bytes = Read(packet);
    ASSERT_GE(bytes.size(), 58u);
    // Byte 6 of the packet header is the destination point: 0 when routed through the boss, 3 when
    // sent to the point directly.
    EXPECT_EQ(bytes[6], routePoints ? 0 : 3);  // the type 2.2 header's destination point
    const std::vector<ReadMessage> got = Messages(packet);
    ASSERT_EQ(got.size(), 1u);
    // The message inside still names node 14 either way.
    EXPECT_EQ(+got[0].header.destNode, 14);
  }
}

TEST_F(NetmailExportTest, PointAndIntlKludgesStandBeforeTheText) {
  ASSERT_EQ(SetupNet("POINTKLUDGE\nMAKEINTLKLUDGE\nNOROUTEPOINTS\n"), 0);
  LocalMessage m;
  m.status = kMsgStatusNetmail;
  m.origPoint = 1;
  m.destZone = 1, m.destNet = 2, m.destNode = 14, m.destPoint = 2;
  m.text = "Hello\r";
  Add("Netmail", m);
  NetmailExport(Ctx(), Packets());
  const std::string bytes = Read("out/P.1.2.14.2.fidonet");
  // The 48 bytes are the subject's NUL, then TOPT, FMPT and INTL in that order ahead of the text,
  // then the text's NUL and the packet's two closing zero bytes.
  EXPECT_NE(bytes.find(std::string("Test\0\001TOPT 2\r\001FMPT 1\r\001INTL 1:2/14 1:2/1\rHello\r\0\0\0", 48)),
            std::string::npos)
      << Hex(bytes);
}

TEST_F(NetmailExportTest, DestinationsPacketsAndRoutesOfTheRun) {
  ASSERT_EQ(SetupNet("ROUTE 1.2.*.*.fidonet HOLD 1:2/99\n"), 0);
  // Message 1 goes to 1:2/1, our own address, so it is logged as misaddressed and left unscanned.
  AddNet(1, kMsgAttrLocal, "Mine");                                                  // 1: misaddressed
  // The T-packet status bit sends message 2 in a "T." packet instead of "P.".
  AddNet(14, kMsgAttrLocal, "T", "Hi\r", kMsgStatusNetmail | kMsgStatusSendInTPacket);  // 2: T packet
  // The MSGTO kludge sends message 3 to 1:2/77 instead of the header's 1:2/14.
  AddNet(14, kMsgAttrLocal, "MsgTo", "\001MSGTO: 1:2/77@fidonet\rHi\r");              // 3: to 77
  AddNet(15, kMsgAttrLocal | kMsgAttrCrash, "Crash 1");                             // 4
  AddNet(15, kMsgAttrLocal | kMsgAttrCrash | kMsgAttrKillSent, "Crash 2");          // 5
  // Without the Local attribute, message 6 is only marked scanned: it is not sent and not flagged
  // as sent.
  AddNet(16, 0, "Not local");                                                       // 6: only marked
  NetmailExport(Ctx(), Packets());

  EXPECT_TRUE(Logged("Netmail msg #1 skipped; seems to be misaddressed"));
  EXPECT_EQ(HeaderOf("Netmail", 1).status & kMsgStatusScanned, 0);
  ASSERT_EQ(Messages("out/T.1.2.14.0.fidonet").size(), 1u);
  ASSERT_EQ(Messages("out/P.1.2.77.0.fidonet").size(), 1u);
  EXPECT_EQ(Messages("out/P.1.2.15.0.fidonet").size(), 2u);
  EXPECT_FALSE(Exists("out/P.1.2.16.0.fidonet"));
  // KillSent deletes message 5 once it is sent.
  EXPECT_EQ(HeaderOf("Netmail", 5).status & kMsgStatusDeleted, kMsgStatusDeleted);
  EXPECT_EQ(+HeaderOf("Netmail", 6).status, kMsgStatusNetmail | kMsgStatusScanned);
  EXPECT_EQ(HeaderOf("Netmail", 6).attribute & kMsgAttrSent, 0);
  // The packets' headers take the variant of the route's target: type 2.2.
  EXPECT_EQ(Read("out/P.1.2.15.0.fidonet")[16], 2);

  // One crash route for the destination, before the configured route.
  const auto& routes = TestRunStore().cfg.routes;
  // The crash flag puts a crash route for 1:2/15 ahead of the configured route, and the 1:2/15
  // packet uses the crash route.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0]->mask, "1.2.15.0.fidonet");
  EXPECT_EQ(routes[0]->flavour, 'C');
  ASSERT_NE(routes[0]->via, nullptr);
  EXPECT_EQ(routes[0]->via->node, 15);
  EXPECT_EQ(routes[1]->mask, "1.2.*.*.fidonet");
  EXPECT_TRUE(Logged(" *** Crash Flag found  ***"));
  EXPECT_TRUE(Logged("  -- Temporarily adding crash routing to 1.2.15.0.fidonet"));
  // Four messages are exported: 2, 3, 4 and 5.
  EXPECT_TRUE(Logged("Exported 4 msgs from net area #1"));
}

TEST_F(NetmailExportTest, AMessageWhosePacketOrFlowFileCannotBeWrittenWaitsAndItsLinesAreWrittenOnce) {
  ASSERT_EQ(SetupNet(), 0);
  AddNet(14, kMsgAttrLocal | kMsgAttrFileAttached, "files\\A.ZIP");
  AddNet(15, kMsgAttrLocal | kMsgAttrFileRequest, "B.ZIP");
  // A folder where the packet file should be makes the packet fail to open, so message 1 is not
  // marked scanned and waits for the next run.
  std::filesystem::create_directories(PathOf("out/P.1.2.14.0.fidonet"));
  NetmailExport(Ctx(), Packets());
  EXPECT_EQ(HeaderOf("Netmail", 1).status & kMsgStatusScanned, 0);
  // Message 2 also stays unscanned in this run.
  EXPECT_EQ(HeaderOf("Netmail", 2).status & kMsgStatusScanned, 0);
  EXPECT_FALSE(Exists("out/N.1.2.14.0.fidonet"));
  EXPECT_TRUE(Logged("Netmail msg #1 is sent with the next run"));

  // The packet opens now, but the flow file cannot be written.
  std::filesystem::remove(PathOf("out/P.1.2.14.0.fidonet"));
  // Now the packet opens but the flow file cannot be written. The message stays unscanned, keeps
  // its attach bit, and nothing is put in the packet.
  std::filesystem::create_directories(PathOf("out/N.1.2.14.0.fidonet"));
  NetmailExport(Ctx(), Packets());
  EXPECT_EQ(HeaderOf("Netmail", 1).status & kMsgStatusScanned, 0);
  EXPECT_EQ(HeaderOf("Netmail", 1).attribute & kMsgAttrFileAttached, kMsgAttrFileAttached);
  EXPECT_TRUE(Messages("out/P.1.2.14.0.fidonet").empty());

  std::filesystem::remove(PathOf("out/N.1.2.14.0.fidonet"));
  // Two more runs: the first sends both messages, and the second finds them scanned, so each flow
  // file line appears once.
  NetmailExport(Ctx(), Packets());
  NetmailExport(Ctx(), Packets());
  EXPECT_EQ(Read("out/N.1.2.14.0.fidonet"), RealPath(PathOf("files/A.ZIP")) + "\r\n");
  EXPECT_EQ(Read("out/R.1.2.15.0.fidonet"), "B.ZIP\r\n");
  EXPECT_EQ(Messages("out/P.1.2.14.0.fidonet").size(), 1u);
  EXPECT_EQ(Messages("out/P.1.2.15.0.fidonet").size(), 1u);
}

TEST_F(NetmailExportTest, AnEmptyNetmailAreaIsLeftAlone) {
  ASSERT_EQ(SetupNet(), 0);
  // An empty header file next to a non-empty text file must not be removed or rewritten by the
  // export.
  Write("Message_Bases/Netmail.Data", "");
  Write("Message_Bases/Netmail.Text", "x");
  NetmailExport(Ctx(), Packets());
  EXPECT_TRUE(Exists("Message_Bases/Netmail.Data"));
  EXPECT_TRUE(Exists("Message_Bases/Netmail.Text"));
}

class StoredMessageTest : public ExportFixture {};

TEST_F(StoredMessageTest, TheSmallestFreeNumberTakesTheMessageWithItsHeader) {
  ASSERT_EQ(Setup("MESSAGES Msgs\n", AreaLines("Netmail", 1)), 0);
  std::filesystem::create_directories(PathOf("Msgs"));
  MsgHeader h{};
  std::strcpy(h.from, "Al");
  std::strcpy(h.to, "Bob");
  std::strcpy(h.subject, "Subj");
  std::strcpy(h.date, "05 Mar 24  06:07:08");
  h.origNet = 2, h.origNode = 3, h.destNet = 4, h.destNode = 5, h.cost = 7;
  h.attribute = kMsgAttrPrivate | kMsgAttrLocal;
  // Separate number states per run: the first run takes 1. After 3.MSG appears, the second run
  // takes 2 and then 4, skipping the number already used.
  tosser::mailstore::StoredMessageNumbers firstRun, secondRun;
  // The text is written up to and including its first NUL, so the file ends in "Text\r\0" and
  // "ignored" is dropped.
  EXPECT_EQ(StoredMessageWrite(TestRunStore().cfg, firstRun, std::string("Text\r\0ignored", 14), h), 1u);
  Write("Msgs/3.MSG", "x");
  EXPECT_EQ(StoredMessageWrite(TestRunStore().cfg, secondRun, "Second\r", h), 2u);
  EXPECT_EQ(StoredMessageWrite(TestRunStore().cfg, secondRun, "Third\r", h), 4u);

  const std::string bytes = Read("Msgs/1.MSG");
  // The stored file is a 190-byte header followed by those 6 text bytes.
  ASSERT_EQ(bytes.size(), 190u + 6u);
  EXPECT_EQ(bytes.substr(0, 3), std::string("Al\0", 3));
  EXPECT_EQ(bytes.substr(36, 4), std::string("Bob\0", 4));
  EXPECT_EQ(bytes.substr(72, 5), std::string("Subj\0", 5));
  EXPECT_EQ(bytes.substr(144, 20), std::string("05 Mar 24  06:07:08\0", 20));
  const std::string words = bytes.substr(164, 26);
  // The 26 bytes after the date are the header's 16-bit little-endian fields, including the
  // addresses, the cost 7 and the attribute bits.
  EXPECT_EQ(Hex(words), Hex(std::string("\0\0\5\0\3\0\7\0\2\0\4\0\0\0\0\0\0\0\0\0\0\0\1\1\0\0", 26)));
  EXPECT_EQ(bytes.substr(190), std::string("Text\r\0", 6));

  // A missing folder writes nothing.
  ASSERT_EQ(Setup("MESSAGES Nowhere\n", AreaLines("Netmail", 1)), 0);
  tosser::mailstore::StoredMessageNumbers thirdRun;
  // When the MESSAGES folder does not exist, the write returns 0 and creates nothing.
  EXPECT_EQ(StoredMessageWrite(TestRunStore().cfg, thirdRun, "x", h), 0u);
}

}  // namespace

namespace {

// Netmail tossed to this system between the BBS's own over several runs:
// every local message goes out once and in order, and the tossed records
// are left as they were but for the newest two, which carry the mark.
TEST_F(NetmailExportTest, TossedNetmailBetweenLocalMailIsPassedWithoutBeingRewritten) {
  // Each of five runs adds 3, 600, 1, 0 and 300 new messages. Only serials with serial % 7 == 3
  // (3, 10, 17, ...) are local mail for 1:2/14. The rest are addressed to us without the Local
  // bit, as tossed mail is.
  ASSERT_EQ(SetupNet(), 0);
  std::vector<std::string> expected;
  std::vector<bool> local;
  uint32_t serial = 0;
  for (const uint32_t count : {3u, 600u, 1u, 0u, 300u}) {
    SCOPED_TRACE("run with " + std::to_string(count) + " new");
    for (uint32_t k = 0; k < count; ++k) {
      const std::string subject = "N" + std::to_string(++serial);
      const bool mine = serial % 7 == 3;
      if (mine) expected.push_back(subject);
      AddNet(mine ? 14 : 1, mine ? kMsgAttrLocal : 0, subject);
      local.push_back(mine);
    }
    const std::vector<MsgHeader> before = Headers("Message_Bases/Netmail");
    NetmailExport(Ctx(), Packets());
    std::vector<std::string> got;
    // The packet is never removed between runs, so it holds every local message so far, and
    // expected grows with them.
    if (Exists("out/P.1.2.14.0.fidonet")) {
      for (const ReadMessage& m : Messages("out/P.1.2.14.0.fidonet"))
        got.push_back(std::string(plat::SlotText(m.header.subject)));
    }
    EXPECT_EQ(got, expected);
    const std::vector<MsgHeader> now = Headers("Message_Bases/Netmail");
    ASSERT_EQ(now.size(), before.size());
    // The last two records are left out, because those may carry the scanned mark; every earlier
    // tossed record must match its bytes from before the run.
    for (size_t i = 0; i + 2 < now.size(); ++i) {
      if (!local[i]) {
        EXPECT_EQ(std::memcmp(&now[i], &before[i], sizeof(MsgHeader)), 0) << "#" << i + 1;
      }
    }
    ASSERT_FALSE(now.empty());
    // Even a run with no new messages leaves the newest record marked scanned.
    EXPECT_EQ(now.back().status & kMsgStatusScanned, kMsgStatusScanned);
  }
}

}  // namespace
