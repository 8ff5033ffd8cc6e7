/*
 * Tests the rebuild of the "Personal_Mail" folder: one file per user, listing the (area, message)
 * pairs of mail addressed to that user. Each scenario makes a scratch BBS the current directory
 * and writes a user base, an area list and boards. It then runs VmsgRun or VarnockRun and reads
 * the folder back with ReadFolder. The two programs write the same records but follow different
 * rules, and the expected folders spell out what each indexes for each user. Unit tests pin the
 * age rule, MsgAreaAccess and the two area-list loaders.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "BoardFixture.h"
#include "PmailFixture.h"
#include "msgmaint/PersonalMailIndex.h"
#include "msgmaint/RunControl.h"
#include "platform/Path.h"

using namespace msgbase;
using namespace msgmaint;
using namespace pmailtest;
using vmsgtest::Msg;
using vmsgtest::WriteBoard;

namespace {

using Folder = std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>>;

// "Personal_Mail" read back: user -> (area, message) of every entry.
Folder ReadFolder() {
  // The map is keyed by file name, so comparisons do not depend on directory listing order. Each
  // list keeps the entries' file order.
  Folder out;
  for (const std::string& name : plat::FindFiles("Personal_Mail", "*")) {
    const auto entries = vmsgtest::ReadRecords<msgbase::PersonalMailEntry>("Personal_Mail/" + name);
    auto& list = out[name];
    for (const auto& e : entries) list.emplace_back(uint32_t{e.areaNumber}, uint32_t{e.messageNumber});
  }
  return out;
}

Msg To(const std::string& to, uint16_t attribute = 0) {
  Msg m;
  m.to = to;
  m.attribute = attribute;
  // The subject names the recipient, so a folder entry can be traced back to its message.
  m.subject = "About " + to;
  m.text = "text\r";
  return m;
}

// Users of every kind the access rules tell apart, born relative to today.
std::vector<User> Users() {
  const CalendarDay today = CalendarToday();
  User bob{"Birthday Bob"};
  bob.birthYear = today.year - 18;  // 18 only from tomorrow on
  bob.birthMonth = today.month;
  bob.birthDay = today.day;
  User ada{"Adult Ada"};
  ada.birthYear = 1980;
  User rex{"Rex Restricted"};
  rex.flags1 = userbase::kFlag1ReadsRestrictedAreas;
  User lou{"Low Lou"};
  lou.security1 = 1;
  User dora{"Dora Deleted"};
  dora.flags2 = userbase::kFlag2Deleted;
  User sue{"Selective Sue"};
  sue.deselected = {1};
  // Rita also answers to the handle "Ree". Dora's deleted flag keeps her out of every expected
  // folder.
  return {User{"Rita Reader", "Ree"}, dora, bob, ada, rex, lou, sue};
}

void WriteAreas(const std::string& extra = "") {
  // There is one area per read rule: General open, Adult by age, Restricted by its FLAGS, Secure
  // by first read security. Any extra areas are appended after these.
  plattest::WriteFile("System/Message_Areas",
                      "AREABEGIN\r\nNAME General\r\nNUMBER 1\r\nAREAEND\r\n"
                      "AREABEGIN\r\nNAME Adult\r\nNUMBER 2\r\nAGE 18\r\nAREAEND\r\n"
                      "AREABEGIN\r\nNAME Restricted\r\nNUMBER 3\r\nFLAGS 2\r\nAREAEND\r\n"
                      "AREABEGIN\r\nNAME Secure\r\nNUMBER 4\r\nRSEC1 5\r\nAREAEND\r\n" + extra);
}

// The full fixture: every rule of both programs has a message here.
void WriteFullBbs() {
  MakeUserBase(Users());
  WriteAreas("AREABEGIN\r\nNAME Quiet\r\nNUMBER 5\r\nFLAGS 1048576\r\nAREAEND\r\n"
             "AREABEGIN\r\nNAME Squishy\r\nNUMBER 6\r\nFLAGS 32768\r\nPATH Elsewhere\r\nAREAEND\r\n");
  // Traced for Rita (security 10): 1 and 6 match her name in any case and 2 matches her handle. 3
  // is skipped as received, 4 goes to every user Vmsg indexes, and 5 goes to nobody.
  WriteBoard("Message_Bases", "General",
             {To("Rita Reader"), To("ree"), To("Rita Reader", msgbase::kMsgAttrReceived), To("**aLL"),
              To("Nobody Known"), To("RITA READER"), To("Selective Sue")});
  // Bob turns 18 only tomorrow, so message 1 reaches no folder, and message 3, the "**All",
  // reaches everyone but him.
  WriteBoard("Message_Bases", "Adult", {To("Birthday Bob"), To("Adult Ada"), To("**All")});
  WriteBoard("Message_Bases", "Restricted", {To("Rita Reader"), To("Rex Restricted")});
  // Lou's security 1 is below Secure's 5, so only Rita's message 2 is indexed here.
  WriteBoard("Message_Bases", "Secure", {To("Low Lou"), To("Rita Reader")});
  WriteBoard("Message_Bases", "Quiet", {To("Rita Reader")});
  // These are six Squish frames numbered 1 to 6. In the -z run only 1 (to Rita) and 6 (to Ada) are
  // indexed; the read one, both damaged frames and the "**All" give no entry.
  SqMsg underflow;
  underflow.messageLength = 100;
  SqMsg pastFile;
  // This index entry points 1 MiB in, well beyond the end of the written file.
  pastFile.frameOffset = 1 << 20;
  SqMsg read;
  read.attribute = 0x0004;
  SqMsg all;
  all.to = "**All";
  SqMsg ada;
  ada.to = "Adult Ada";
  WriteSquish("Message_Bases", "Squishy", {SqMsg{}, read, underflow, pastFile, all, ada});
}

}  // namespace

TEST(PersonalMail, AgeCountsFromTheDayAfterTheBirthday) {
  User u{"X"};
  u.birthYear = 2008;
  u.birthMonth = 6;
  u.birthDay = 15;
  const UserRecord rec = RecordOf(u);
  const struct {
    CalendarDay today;
    int age;
  } cases[] = {{{2026, 6, 15}, 17}, {{2026, 6, 16}, 18}, {{2026, 5, 30}, 17}, {{2026, 7, 1}, 18}, {{2027, 1, 1}, 18}};
  // Born 15 June 2008: still 17 on 15 June 2026, 18 from 16 June on, and 17 on 30 May.
  for (const auto& c : cases) EXPECT_EQ(UserAge(rec, c.today), c.age) << c.today.month << "/" << c.today.day;
}

TEST(PersonalMail, AccessRules) {
  const CalendarDay today{2026, 6, 15};
  MsgAreaRecord open;
  open.number = 1;
  MsgAreaRecord sec = open;
  sec.readSecurity1 = 20;
  MsgAreaRecord sec2 = open;
  sec2.readSecurity2 = -1;  // unsigned: above every level
  MsgAreaRecord flags = open;
  flags.readFlags1 = 0x05;
  MsgAreaRecord flags2 = open;
  flags2.readFlags2 = 0x80;
  MsgAreaRecord adult = open;
  adult.age = 18;
  MsgAreaRecord restricted = open;
  restricted.flags = kMsgAreaRestricted;
  MsgAreaRecord high = open;
  high.number = 3000;  // no bit in the selection bitmap
  User plain{"Plain"};
  User strong{"Strong"};
  strong.security1 = 20;
  strong.flagSet1 = 0x07;
  strong.flagSet2 = 0x80;
  strong.flags1 = userbase::kFlag1ReadsRestrictedAreas;
  User young{"Young"};
  young.birthYear = 2008;
  young.birthMonth = 6;
  young.birthDay = 15;
  User unselected{"Unselected"};
  unselected.deselected = {1};
  const struct {
    const MsgAreaRecord* area;
    const User* user;
    bool bitmap, expected;
  } cases[] = {
      {&open, &plain, false, true},        {nullptr, &plain, false, false},     {&sec, &plain, false, false},
      {&sec, &strong, false, true},        {&sec2, &strong, false, false},      {&flags, &plain, false, false},
      {&flags, &strong, false, true},      {&flags2, &plain, false, false},     {&flags2, &strong, false, true},
      {&adult, &young, false, false},      {&adult, &plain, false, true},       {&open, &young, false, true},
      {&restricted, &plain, false, false}, {&restricted, &strong, false, true}, {&open, &unselected, false, true},
      {&open, &unselected, true, false},   {&high, &unselected, true, true},
  };
  // Each row is area, user, whether the selection bitmap is tested, and the expected answer. Flags
  // 0x05 needs both bits, which strong's 0x07 holds and plain's 0 lacks. Unselected is refused
  // area 1 only when the bitmap is tested, area 3000 passes regardless, and a null area is
  // refused.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(MsgAreaAccess(RecordOf(*cases[i].user), cases[i].area, today, cases[i].bitmap), cases[i].expected)
        << "case " << i;
}

TEST(PersonalMail, VmsgRebuildsTheFolder) {
  ScratchBbs bbs;
  WriteFullBbs();
  ::mkdir("Personal_Mail", 0755);
  // The file of a user no longer in the base must not survive the rebuild.
  plattest::WriteFile("Personal_Mail/Gone User", std::string(158, 'x'));
  // A rebuild killed earlier left its folder; another one is still at work.
  ::mkdir("Personal_Mail.Rebuild.Ab12Cd", 0755);
  plattest::WriteFile("Personal_Mail.Rebuild.Ab12Cd/Rita Reader", std::string(158, 'x'));
  ::mkdir("Personal_Mail.Rebuild.Held01", 0755);
  // The exclusive flock marks this folder as a rebuild still at work, so the run must leave it in
  // place.
  const int held = ::open("Personal_Mail.Rebuild.Held01", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // In this run Squish area 6 is walked and board "**All" messages go to each user with access.
  // Sue still gets area 1 although she deselected it.
  ASSERT_EQ(VmsgRun({"-z"}, nullptr), 0);
  const Folder expected = {
      {"Rita Reader", {{1, 1}, {1, 2}, {1, 4}, {1, 6}, {2, 3}, {4, 2}, {6, 1}}},
      {"Birthday Bob", {{1, 4}}},
      {"Adult Ada", {{1, 4}, {2, 2}, {2, 3}, {6, 6}}},
      {"Rex Restricted", {{1, 4}, {2, 3}, {3, 2}}},
      {"Low Lou", {{1, 4}, {2, 3}}},
      {"Selective Sue", {{1, 4}, {1, 7}, {2, 3}}},
  };
  EXPECT_EQ(ReadFolder(), expected);
  const auto rita = vmsgtest::ReadRecords<msgbase::PersonalMailEntry>("Personal_Mail/Rita Reader");
  ASSERT_FALSE(rita.empty());
  EXPECT_STREQ(rita[0].from, "Sam Sender");
  EXPECT_STREQ(rita[0].subject, "About Rita Reader");
  // Only the first 19 bytes of the fixed date field are compared.
  EXPECT_EQ(std::string(rita[0].date, 19), "01 Jun 26  12:00:00");
  // Nothing of this rebuild or the killed one is left beside the folder.
  EXPECT_EQ(plat::FindFiles(".", "Personal_Mail.Rebuild*", plat::FindKind::Both),
            std::vector<std::string>{"Personal_Mail.Rebuild.Held01"});
  ::close(held);
}

TEST(PersonalMail, VarnockHasItsOwnRules) {
  ScratchBbs bbs;
  WriteFullBbs();
  // Traced: Rita keeps 1/1, 1/2, 1/6 and 4/2 and gains Quiet's 5/1. Sue loses 1/7 to her cleared
  // bitmap bit. Bob and Lou had only "**All" mail and get no file.
  ASSERT_EQ(VarnockRun(), 0);
  // No "**All", no Squish walk, the FLAGS 0x100000 area walked, the
  // selection bitmap tested.
  const Folder expected = {
      {"Rita Reader", {{1, 1}, {1, 2}, {1, 6}, {4, 2}, {5, 1}}},
      {"Adult Ada", {{2, 2}}},
      {"Rex Restricted", {{3, 2}}},
  };
  EXPECT_EQ(ReadFolder(), expected);
}

TEST(PersonalMail, VmsgAndVarnockAgreeWhereTheirRulesDo) {
  ScratchBbs bbs;
  MakeUserBase(Users());
  WriteAreas();
  // With no "**All" and no Squish area, both programs index Rita 1/1 and 1/2, Lou 1/4, Ada 2/2
  // (her General one is received) and Rex 3/2. That makes four files, compared byte for byte.
  WriteBoard("Message_Bases", "General", {To("Rita Reader"), To("ree"), To("Adult Ada", msgbase::kMsgAttrReceived), To("Low Lou")});
  WriteBoard("Message_Bases", "Adult", {To("Birthday Bob"), To("Adult Ada")});
  WriteBoard("Message_Bases", "Restricted", {To("Rita Reader"), To("Rex Restricted")});
  ASSERT_EQ(VmsgRun({"-Z"}, nullptr), 0);
  std::map<std::string, std::string> fromVmsg, fromVarnock;
  for (const std::string& n : plat::FindFiles("Personal_Mail", "*")) fromVmsg[n] = plattest::ReadFile("Personal_Mail/" + n);
  ASSERT_EQ(VarnockRun(), 0);
  for (const std::string& n : plat::FindFiles("Personal_Mail", "*")) fromVarnock[n] = plattest::ReadFile("Personal_Mail/" + n);
  EXPECT_EQ(fromVmsg.size(), 4u);
  EXPECT_EQ(fromVmsg, fromVarnock);
}

TEST(PersonalMail, WithoutAUserBaseTheOldFolderStays) {
  ScratchBbs bbs;
  WriteAreas();
  ::mkdir("Personal_Mail", 0755);
  plattest::WriteFile("Personal_Mail/Rita Reader", std::string(158, 'x'));
  // Without a "Users" file both programs end with 2; an empty one makes Vmsg end with 3. The old
  // folder stays unchanged throughout.
  EXPECT_EQ(VmsgRun({"-Z"}, nullptr), 2);
  EXPECT_EQ(VarnockRun(), 2);
  plattest::WriteFile("Users", "");
  EXPECT_EQ(VmsgRun({"-Z"}, nullptr), 3);
  EXPECT_EQ(plattest::ReadFile("Personal_Mail/Rita Reader"), std::string(158, 'x'));
}

// User names that are no plain file name get no file, and a link planted in
// the folder is never written through.
TEST(PersonalMail, HostileNamesAndLinksReachNothingOutside) {
  ScratchBbs bbs;
  // Rita receives only the "**All" message. "../Escaped" names no plain file and gets none, so
  // nothing appears one level up.
  MakeUserBase({User{"../Escaped"}, User{"Rita Reader"}, User{"Linked Lee"}});
  WriteAreas();
  WriteBoard("Message_Bases", "General", {To("**All"), To("../Escaped"), To("Linked Lee")});
  ::mkdir("Personal_Mail", 0755);
  plattest::WriteFile("Outside", "keep");
  ASSERT_EQ(::symlink((bbs.dir() / "Outside").c_str(), "Personal_Mail/Linked Lee"), 0);
  VmsgRun({"-Z"}, nullptr);
  EXPECT_EQ(plattest::ReadFile("Outside"), "keep");
  EXPECT_FALSE(plat::FileExists("Escaped"));
  const Folder folder = ReadFolder();
  EXPECT_EQ(folder.at("Rita Reader").size(), 1u);
  // The link was in the old folder, which the new one replaced whole: the
  // user's mail (the "**All" message and its own) is a file of its own.
  EXPECT_EQ(folder.at("Linked Lee").size(), 2u);
  struct stat st {};
  ASSERT_EQ(::lstat("Personal_Mail/Linked Lee", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A maintenance run ends with the personal-mail pass.
TEST(PersonalMail, EveryMaintenanceRunEndsWithThePass) {
  ScratchBbs bbs;
  MakeUserBase(Users());
  WriteAreas();
  WriteBoard("Message_Bases", "General", {To("Rita Reader")});
  // This run only packs board 1, yet the folder still appears, built by the pass that ends the
  // run.
  ASSERT_EQ(VmsgRun({"-P", "1", "1"}, nullptr), 0);
  EXPECT_EQ(ReadFolder().at("Rita Reader").size(), 1u);
}

TEST(PersonalMail, TheTwoAreaLists) {
  ScratchBbs bbs;
  plattest::WriteFile("System/Message_Areas",
                      "NAME Stray\r\n"
                      "AREABEGIN\r\nNAME Local/Chat\r\nNUMBER 1\r\nPATH\r\nUSENET alt.chat\r\nAGE 18\r\n"
                      "RFLAGS2 128\r\nFLAGS 8194\r\nFORCETO " + std::string(40, 'f') + "\r\nAREAEND\r\n"
                      "RSEC1 7\r\n"
                      "AREABEGIN\r\nNAME Zero\r\nNUMBER 0\r\nPATH Other\r\nAREAEND\r\n"
                      "AREABEGIN\r\nNAME Late\r\nAREAEND\r\nNUMBER 0\r\nNAME StillLate\r\n"
                      "AREABEGIN\r\nNAME High\r\nNUMBER 10241\r\nAREAEND\r\n"
                      "AREABEGIN\r\nNAME Last\r\nNUMBER 10240\r\nAREAEND\r\n");
  // Vmsg's loader drops the stray NAME before any AREABEGIN and turns "/" into "_". An empty PATH
  // takes the given default and FORCETO is cut from 40 to 35 characters. The late NUMBER and NAME
  // rename the "Late" area, leaving five areas.
  const auto vmsg = IndexAreasLoad("System\\Message_Areas", "./Message_Bases");
  ASSERT_EQ(vmsg.size(), 5u);
  EXPECT_EQ(vmsg[0].name, "Local_Chat");
  EXPECT_EQ(vmsg[0].path, "./Message_Bases");
  EXPECT_EQ(vmsg[0].newsGroup, "alt.chat");
  EXPECT_EQ(vmsg[0].age, 18);
  EXPECT_EQ(vmsg[0].readFlags2, 128);
  EXPECT_EQ(vmsg[0].flags, 8194);
  EXPECT_EQ(vmsg[0].forceTo, std::string(35, 'f'));
  EXPECT_EQ(vmsg[0].readSecurity1, 7);  // a line after AREAEND changes the area before it
  EXPECT_EQ(vmsg[1].path, "Other");
  EXPECT_EQ(vmsg[2].name, "StillLate");
  EXPECT_EQ(vmsg[3].number, 10241);  // no range check here

  std::FILE* sink = std::tmpfile();
  // Varnock's loader keeps names as written and an empty path, and reports the out-of-range area
  // on the given stream.
  const auto varnock = VarnockAreasLoad("System\\Message_Areas", sink);
  std::rewind(sink);
  char said[200] = {};
  (void)!std::fread(said, 1, sizeof said - 1, sink);
  std::fclose(sink);
  // Area 0, 10241 and the area whose late NUMBER 0 dropped it are gone; the
  // list stays whole around them.
  ASSERT_EQ(varnock.size(), 2u);
  EXPECT_EQ(varnock[0].name, "Local/Chat");
  EXPECT_EQ(varnock[0].path, "");
  EXPECT_FALSE(varnock[0].hasNewsGroup);
  EXPECT_EQ(varnock[1].name, "Last");
  EXPECT_STREQ(said, "Invalid Msg Area #10241\n");
}
