// The groupmail import: group files routed by their extension, bundles of
// the real zip and arj unpacked, imported once and passed on, packets from
// the wrong node set aside, messages that cannot be stored kept, and the
// folders a killed run leaves finished.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "GroupmailFixture.h"
#include "tosser/groupmail/GroupmailImport.h"
#include "tosser/base/RunState.h"

using namespace tosser::groupmail;
using namespace tosser::run;

namespace {

// G1 has an uplink and keeps nothing, G2 has an uplink and a day count (it
// is passed on), G3 is at its top.
constexpr const char* kGroups =
    "GROUP G1 10 0 1:2/3\n"
    "GROUP G2 11 5 1:2/3\n"
    "GROUP G3 12 0 !N\n";

class GroupmailImportTest : public GroupmailFixture {
 protected:
  void SetUp() override {
    GroupmailFixture::SetUp();
    ASSERT_EQ(ConfigureGroups(std::string(kGroups) + "GROUPHOLD ghold\n"), 0);
  }
  std::vector<std::string> Names(const std::string& dir) { return Files(dir); }
  std::vector<std::string> Folders(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(PathOf(dir)))
      if (e.is_directory()) out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(GroupmailImportTest, GroupFilesGoWhereTheirExtensionSays) {
  const std::string packet = TopPacket(AreaMessage("G1", "One\r"));
  struct Case {
    const char* name;
    const char* archiver;  // "zip", "arj", "broken" (a zip signature only), or null: a plain file
    bool withPacket;
    const char* inGin;     // left in GROUPIN under this name, or null
    const char* inGout;    // found in GROUPOUT, or null
    const char* inHold;    // found in GROUPHOLD, or null
    int area;              // the area that got one message, or 0
  } const cases[] = {
      {"G1.a0", "zip", true, nullptr, nullptr, nullptr, 10},     // imported, then deleted
      {"G1.b1", "arj", true, nullptr, nullptr, nullptr, 10},     // the same with arj
      {"G2.c0", "zip", true, nullptr, "G2.c0", nullptr, 11},     // uplink and day count: passed on
      {"G1", nullptr, false, "G1", nullptr, nullptr, 0},         // no extension
      {"G1.zip", "zip", true, "G1.zip", nullptr, nullptr, 0},    // ordinary extension
      {"G1.Txt", nullptr, false, "G1.Txt", nullptr, nullptr, 0}, // ordinary in any case
      {"G1.yg1", nullptr, false, nullptr, "G1.yg1", nullptr, 0}, // beyond YG0: a non-message file
      {"G1.YG0", "zip", true, nullptr, nullptr, nullptr, 10},    // YG0 itself is a bundle
      {"G3.yz0", "zip", false, nullptr, nullptr, "G3.yz0", 0},   // at the top no file is beyond YG0; no packet: held
      {"G1.d0", "broken", true, "G1.d0", nullptr, nullptr, 0},   // the unpacker fails: kept for the next run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ConfigureGroups(std::string(kGroups) + "GROUPHOLD ghold\n"), 0);
    for (const char* dir : {"gin", "gout", "ghold", "Message_Bases"}) {
      std::filesystem::remove_all(PathOf(dir));
      std::filesystem::create_directories(PathOf(dir));
    }
    if (!c.archiver) {
      WriteBytes(std::string("gin/") + c.name, "plain bytes");
    } else if (std::string(c.archiver) == "broken") {
      WriteBytes(std::string("gin/") + c.name, "PK\x03\x04 not really a zip archive");
    } else if (c.withPacket) {
      ASSERT_TRUE(Bundle(c.archiver, std::string("gin/") + c.name, {{"0000abcd.pkt", packet}}));
    } else {
      ASSERT_TRUE(Bundle(c.archiver, std::string("gin/") + c.name, {{"readme.txt", "no mail"}}));
    }
    EXPECT_EQ(GroupmailImport(Ctx(), archivers_), 0);
    const std::vector<std::string> none;
    EXPECT_EQ(Names("gin"), c.inGin ? std::vector<std::string>{c.inGin} : none);
    EXPECT_EQ(Names("gout"), c.inGout ? std::vector<std::string>{c.inGout} : none);
    EXPECT_EQ(Names("ghold"), c.inHold ? std::vector<std::string>{c.inHold} : none);
    EXPECT_TRUE(Folders("gin").empty());
    for (int area : {10, 11, 12}) EXPECT_EQ(AreaHeaders(area).size(), area == c.area ? 1u : 0u) << area;
    if (c.area) {
      EXPECT_EQ(AreaTexts(c.area).at(0), "One\r");
    }
    if (std::string(c.name) == "G1.yg1") {
      EXPECT_TRUE(Logged("Non-msg group file \"G1.yg1\" located"));
    }
  }
}

TEST_F(GroupmailImportTest, ABundleIsImportedOnceAndItsDateGoesIntoTheDateFile) {
  RawMessage net;
  net.text = "No area here\r";
  ASSERT_TRUE(Bundle("zip", "gin/G1.a0", {{"1.pkt", TopPacket(AreaMessage("G1", "First\r") + EncodeMessage(net))},
                                           {"2.PKT", TopPacket(AreaMessage("G1", "Second\r"))}}));
  // The date file is older than the bundle; it is revised, never created.
  WriteBytes("gin/G1.!", "");
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, PathOf("gin/G1.!").c_str(), old, 0), 0);
  struct stat bundle {};
  ASSERT_EQ(stat(PathOf("gin/G1.a0").c_str(), &bundle), 0);

  EXPECT_EQ(GroupmailImport(Ctx(), archivers_), 0);
  const std::vector<MsgHeader> h = AreaHeaders(10);
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(AreaTexts(10), (std::vector<std::string>{"First\r", "No area here\r", "Second\r"}));
  EXPECT_EQ(+h[0].status, 0x04);
  EXPECT_EQ(+h[1].status, 0x08);  // no AREA line: stored as netmail in the group's area
  EXPECT_EQ(+h[0].textLength, 6u);
  EXPECT_TRUE(Logged("Imported 3 msgs to area #10 \"G1\""));
  EXPECT_TRUE(Logged("Total msgs imported: 3"));
  struct stat date {};
  ASSERT_EQ(stat(PathOf("gin/G1.!").c_str(), &date), 0);
  EXPECT_EQ(date.st_mtime, bundle.st_mtime);
  EXPECT_EQ(Names("gin"), std::vector<std::string>{"G1.!"});

  EXPECT_EQ(GroupmailImport(Ctx(), archivers_), 0);
  EXPECT_EQ(AreaHeaders(10).size(), 3u);

  // Without a date file only a warning is written.
  std::filesystem::remove(PathOf("gin/G1.!"));
  ASSERT_TRUE(Bundle("zip", "gin/G1.a1", {{"3.pkt", TopPacket(AreaMessage("G1", "Third\r"))}}));
  EXPECT_EQ(GroupmailImport(Ctx(), archivers_), 0);
  EXPECT_TRUE(Logged("Warning:  could not revise timestamp on group date file G1"));
  EXPECT_FALSE(Exists("gin/G1.!"));
  EXPECT_EQ(AreaHeaders(10).size(), 4u);
}

TEST_F(GroupmailImportTest, PacketsFromTheWrongSourceAreSetAside) {
  ASSERT_EQ(ConfigureGroups(std::string(kGroups) + "PASSWORD 1:2/3@fidonet SECRET\nPASSWORD 1:2/7@fidonet PW7\n"), 0);
  const std::string body = AreaMessage("G1", "Text\r") + std::string(2, '\0');
  const PacketAddress uplink{1, 2, 3, 0, "fidonet"}, other{1, 2, 9, 0, "fidonet"}, member{1, 2, 7, 0, "fidonet"};
  const PacketAddress us{1, 2, 1, 0, "fidonet"};
  struct Case {
    const char* name;
    const char* group;
    std::string packet;
    bool imported;
  } const cases[] = {
      {"from the uplink with its password", "G1", Header(uplink, us, "SECRET") + body, true},
      {"from the uplink written for no node", "G1", Header(uplink, {}, "") + body, true},
      {"from the uplink with a wrong password", "G1", Header(uplink, us, "WRONG") + body, false},
      {"from the uplink without its password", "G1", Header(uplink, us, "") + body, false},
      {"from another node", "G1", Header(other, {}, "") + body, false},
      {"at the top from a member with its password", "G3", Header(member, us, "PW7") + body, true},
      {"at the top from a node without password", "G3", Header(other, us, "") + body, false},
      {"at the top a member without its password", "G3", Header(member, {}, "") + body, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(PathOf("Message_Bases"));
    std::filesystem::create_directories(PathOf("Message_Bases"));
    std::filesystem::remove_all(PathOf("gin"));
    std::filesystem::create_directories(PathOf("gin"));
    ASSERT_TRUE(Bundle("zip", std::string("gin/") + c.group + ".a0", {{"x.pkt", c.packet}}));
    StartLog();
    GroupmailImport(Ctx(), archivers_);
    const int area = std::string(c.group) == "G1" ? 10 : 12;
    EXPECT_EQ(AreaHeaders(area).size(), c.imported ? 1u : 0u);
    // A refused packet is kept for the sysop in GROUPIN, never deleted.
    EXPECT_EQ(Exists("gin/x.BAD"), !c.imported);
    bool logged = false;
    for (const std::string& line : Log()) logged |= line.rfind("Ignoring group packet x.pkt from", 0) == 0;
    EXPECT_EQ(logged, !c.imported);
    for (const std::string& line : Log()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
  }
}

TEST_F(GroupmailImportTest, MessagesThatCannotBeStoredWaitInARetryPacket) {
  // The area's text file is near the file size limit of the process: the
  // first message still fits, the second does not.
  WriteBytes("Message_Bases/Grp10.Text", std::string(1800, 'x'));
  ASSERT_TRUE(Bundle("zip", "gin/G1.a0", {{"m.pkt", TopPacket(AreaMessage("G1", "Small\r") +
                                                               AreaMessage("G1", std::string(300, 'B') + "\r", "Big") +
                                                               AreaMessage("G1", "Tail\r"))}}));
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 2000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  GroupmailImport(Ctx(), archivers_);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, SIG_DFL);

  EXPECT_EQ(AreaTexts(10), (std::vector<std::string>{"Small\r", "Tail\r"}));
  // The bundle is done with; its folder keeps the retry packet.
  EXPECT_FALSE(Exists("gin/G1.a0"));
  ASSERT_EQ(Folders("gin").size(), 1u);
  EXPECT_EQ(Names("gin/" + Folders("gin")[0]), (std::vector<std::string>{"R0000000.PKT", "group:note"}));

  // The next run stores it and the folder goes.
  GroupmailImport(Ctx(), archivers_);
  const std::vector<std::string> texts = AreaTexts(10);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[2], std::string(300, 'B') + "\r");
  EXPECT_EQ(std::string(AreaHeaders(10)[2].subject), "Big");
  EXPECT_TRUE(Folders("gin").empty());
}

TEST_F(GroupmailImportTest, FoldersOfAKilledRunAreFinishedWithoutImportingTwice) {
  const std::string packet = TopPacket(AreaMessage("G2", "Once\r"));
  // Killed after the bundle joined its packets but before the note: the
  // bundle goes back and is imported from the start.
  WriteBytes("gin/.Unpack.aaaaaa/0000abcd.pkt", packet);
  ASSERT_TRUE(Bundle("zip", "gin/.Unpack.aaaaaa/bundle:G2.a0", {{"0000abcd.pkt", packet}}));
  // Killed after the note, with the bundle still to pass on.
  WriteBytes("gin/.Unpack.bbbbbb/0000abce.pkt", packet);
  WriteBytes("gin/.Unpack.bbbbbb/group:note", "G2\n");
  ASSERT_TRUE(Bundle("zip", "gin/.Unpack.bbbbbb/bundle:G2.b0", {{"0000abce.pkt", packet}}));
  // Killed half-way through unpacking: nothing to keep.
  WriteBytes("gin/.Unpack.cccccc/half.pkt", packet.substr(0, 70));

  GroupmailImport(Ctx(), archivers_);
  EXPECT_EQ(AreaTexts(11), (std::vector<std::string>{"Once\r", "Once\r"}));
  EXPECT_TRUE(Folders("gin").empty());
  EXPECT_TRUE(Names("gin").empty());
  EXPECT_EQ(Names("gout"), (std::vector<std::string>{"G2.a0", "G2.b0"}));
}

TEST_F(GroupmailImportTest, PacketsThatCannotBeImportedYetStayAndBadOnesAreSetAside) {
  std::string v3 = TopPacket(AreaMessage("G1", "Later\r"));
  v3[18] = 3;  // not a type 2 packet
  std::string grunged = TopPacket("");
  grunged.insert(58, std::string(100, '\x02'));
  ASSERT_TRUE(Bundle("zip", "gin/G1.a0",
                     {{"v3.pkt", v3}, {"bad.pkt", grunged}, {"short.pkt", std::string(60, 'x')}, {"note.txt", "hello"}}));
  ASSERT_EQ(ConfigureGroups(std::string(kGroups) + "GRUNGEATTEMPTS 10\n"), 0);
  GroupmailImport(Ctx(), archivers_);
  EXPECT_TRUE(Logged("Short packet discarded."));
  EXPECT_TRUE(Logged("Encountered major error; renamed packet to *.BKT"));
  ASSERT_EQ(Folders("gin").size(), 1u);
  const std::string folder = "gin/" + Folders("gin")[0];
  // Only packets come out of a bundle: the text file is removed.
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"bad.BKT", "group:note", "v3.pkt"}));
  EXPECT_FALSE(Exists("gin/G1.a0"));

  // Every run tries the packet again; once it can be read the folder empties
  // into GROUPIN.
  v3[18] = 2;
  WriteBytes(folder + "/v3.pkt", v3);
  GroupmailImport(Ctx(), archivers_);
  EXPECT_EQ(AreaTexts(10), std::vector<std::string>{"Later\r"});
  EXPECT_TRUE(Folders("gin").empty());
  EXPECT_EQ(Names("gin"), (std::vector<std::string>{"bad.BKT"}));
}

TEST_F(GroupmailImportTest, ABadPacketWithEverySetAsideNameTakenKeepsItsNameAndReplacesNothing) {
  ASSERT_EQ(ConfigureGroups(std::string(kGroups) + "GRUNGEATTEMPTS 10\n"), 0);
  std::string grunged = TopPacket("");
  grunged.insert(58, std::string(100, '\x02'));
  WriteBytes("held/bad.pkt", grunged);
  std::vector<std::string> taken{"held/bad.BKT"};
  for (int n = 1; n < 1000; ++n) taken.push_back("held/bad.BKT." + std::to_string(n));
  for (const std::string& t : taken) WriteBytes(t, "taken " + t);
  const tosser::config::GroupArea& g1 = *Ctx().cfg.groups.front();
  ASSERT_EQ(g1.id, "G1");
  EXPECT_EQ(GroupPacketImport(Ctx(), PathOf("held/bad.pkt"), g1), kGroupPacketMajorError);
  EXPECT_EQ(Read("held/bad.pkt"), grunged);
  for (const std::string& t : taken) ASSERT_EQ(Read(t), "taken " + t);
  EXPECT_TRUE(Logged("Encountered major error; packet kept as it is"));
  EXPECT_FALSE(Logged("renamed packet to *.BKT"));
}

}  // namespace
