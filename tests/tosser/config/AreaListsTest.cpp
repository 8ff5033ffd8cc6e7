/*
 * Checks the loaders of the BBS's message-area and file-area lists against small list files. It
 * covers which records are kept or dropped, how names, paths and texts are cut and rewritten, and
 * which own address an area is bound to. It also checks what goes into the log and the return
 * codes that tell a missing list from an unreadable one. Each test runs in a BbsFixture with two
 * own addresses added. StartLog opens the capture before a load, so Log() shows only that load's
 * lines, and results are read back through TestRunStore()'s area lists and node lists.
 */
#include "tosser/config/AreaLists.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "BbsFixture.h"
#include "tosser/config/Config.h"
#include "tosser/base/Log.h"
#include "tosser/config/NodeLists.h"
#include "TestRunStore.h"

using namespace tosser::config;
using namespace tosser::run;

namespace {

class AreaListsTest : public BbsFixture {
 protected:
  void SetUp() override {
    BbsFixture::SetUp();
    // The first own address added heads the own list and is the main one; the second follows it as
    // own->next, which the ADDRESS expectations below compare against.
    AddOwnAddress("1:2/3.0@fidonet");
    AddOwnAddress("2:5/6.0@othernet");
  }
};

TEST_F(AreaListsTest, MessageAreasKeptAndDropped) {
  StartLog();
  ASSERT_EQ(LoadMessageAreas("AREABEGIN\r\n"
                             "NAME    a\\b/c^d*e?f|g%h\r\n"
                             "DESC    First area\r\n"
                             "NUMBER  1\r\n"
                             "FORCETO " + std::string(40, 'F') + "\r\n"
                             "PASSWORD " + std::string(40, 'p') + "\r\n"
                             "PATH    D:/Mail/Bases//\r\n"
                             "FLAGS   2\r\n"
                             "AGE 5\r\nRSEC1 1\r\nSFLAGS2 12\r\n"
                             "AREAEND\r\n"
                             // Squish layout and the ignored bits keep an area out.
                             "AREABEGIN\r\nNAME Squish\r\nNUMBER 2\r\nFLAGS 32768\r\nAREAEND\r\n"
                             "AREABEGIN\r\nNAME Ignored\r\nFLAGS 1048576\r\nNUMBER 3\r\nAREAEND\r\n"
                             "AREABEGIN\r\nNAME Ignored2\r\nFLAGS 2097152\r\nNUMBER 3\r\nAREAEND\r\n"
                             // Out of range numbers.
                             "AREABEGIN\r\nNAME Big\r\nNUMBER 10241\r\nDESC skipped\r\nAREAEND\r\n"
                             "AREABEGIN\r\nNAME Zero\r\nNUMBER 0\r\nAREAEND\r\n"
                             "AREABEGIN\r\nNAME Negative\r\nNUMBER -4\r\nAREAEND\r\n"
                             // An ADDRESS that is no address.
                             "AREABEGIN\r\nNAME BadAddress\r\nADDRESS mid__x\r\nNUMBER 4\r\nAREAEND\r\n"
                             // ADDRESS picks the own address, or the main one.
                             "AREABEGIN\r\nNAME Other\r\nNUMBER 5\r\nADDRESS 2:5/6@othernet\r\nAREAEND\r\n"
                             "AREABEGIN\r\nNAME Foreign\r\nNUMBER 6\r\nADDRESS 3:9/9@fidonet\r\nAREAEND\r\n"
                             // Never ended: the next AREABEGIN starts afresh.
                             "AREABEGIN\r\nNAME Unended\r\nNUMBER 7\r\n"
                             "AREABEGIN\r\nNAME Last\r\nNUM 8\r\nAREAEND\r\n"
                             "\x1A"
                             "AREABEGIN\r\nNAME AfterEof\r\nNUMBER 9\r\nAREAEND\r\n"),
            0);
  std::vector<std::pair<std::string, int32_t>> got;
  for (const auto& a : TestRunStore().cfg.areaLists.MsgAreas()) got.emplace_back(a->name, a->number);
  // Kept in file order: the first area, whose \, /, ^, *, ? and | became _ while % stayed; Other
  // and Foreign; and Last, whose NUM line gives it 8. Unended is lost to the AREABEGIN that
  // follows it, and nothing after the \x1A byte is read.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int32_t>>{
                     {"a_b_c_d_e_f_g%h", 1}, {"Other", 5}, {"Foreign", 6}, {"Last", 8}}));
  const MsgAreaRecord& first = *TestRunStore().cfg.areaLists.MsgAreas()[0];
  EXPECT_EQ(first.description, "First area");
  // FORCETO and PASSWORD keep 35 of their 40 characters.
  EXPECT_EQ(first.forceTo, std::string(35, 'F'));
  EXPECT_EQ(first.password, std::string(35, 'p'));
  // Forward slashes become backslashes and the trailing ones go; the drive letter stays in the
  // path and only earns a log line.
  EXPECT_EQ(first.path, "D:\\Mail\\Bases");
  EXPECT_EQ(first.flags, 2);
  EXPECT_EQ(first.age, 5);
  EXPECT_EQ(first.readSecurity1, 1);
  EXPECT_EQ(first.sysopFlags2, 12);
  // An area without an ADDRESS line gets no address at all, not the main one.
  EXPECT_EQ(first.address, nullptr);
  NodeEntry* own = TestRunStore().nodes.own.Head();
  // 2:5/6@othernet, written without a point, matches the second own address, .0 included; 3:9/9,
  // which is not ours, falls back to the head.
  EXPECT_EQ(TestRunStore().cfg.areaLists.MsgAreaByNumber(5)->address, own->next);
  EXPECT_EQ(TestRunStore().cfg.areaLists.MsgAreaByNumber(6)->address, own);
  // Areas dropped for their flags, for never ending, or for numbers outside 1 to 10240 cannot be
  // found by number.
  EXPECT_EQ(TestRunStore().cfg.areaLists.MsgAreaByNumber(2), nullptr);
  EXPECT_EQ(TestRunStore().cfg.areaLists.MsgAreaByNumber(7), nullptr);
  EXPECT_EQ(TestRunStore().cfg.areaLists.MsgAreaByNumber(0), nullptr);
  EXPECT_EQ(TestRunStore().cfg.areaLists.MsgAreaByNumber(10241), nullptr);
  // Dropped areas go without a word; a drive letter is worth one.
  EXPECT_EQ(Log(), std::vector<std::string>{"Message area PATH \"D:\\Mail\\Bases\": the drive letter is ignored"});
}

TEST_F(AreaListsTest, FirstAreaOfANumberWins) {
  ASSERT_EQ(LoadMessageAreas("AREABEGIN\nNAME One\nNUMBER 10240\nAREAEND\n"
                             "AREABEGIN\nNAME Two\nNUMBER 10240\nAREAEND\n"),
            0);
  // Both records stay in the list; only the lookup by number prefers the earlier one.
  ASSERT_EQ(TestRunStore().cfg.areaLists.MsgAreas().size(), 2u);
  EXPECT_EQ(TestRunStore().cfg.areaLists.MsgAreaByNumber(10240)->name, "One");
}

TEST_F(AreaListsTest, MissingListFiles) {
  StartLog();
  unlink("System/Message_Areas");
  // A missing message-area list gives 1 and a line in the log; a missing file-area list gives -1
  // and, as the single expected line shows, no line of its own.
  EXPECT_EQ(TestRunStore().cfg.areaLists.MessageAreasLoad(TestRunStore().nodes), 1);
  EXPECT_EQ(TestRunStore().cfg.areaLists.FileAreasLoad(), -1);
  EXPECT_EQ(Log(), std::vector<std::string>{"Message Area file 'System\\Message_Areas' not found!"});
}

// A list that is there but cannot be read (a folder in its place: the open
// succeeds, the read fails) is no list: the loaders say so, with the file
// and the error, and tell it from a missing one.
TEST_F(AreaListsTest, ListsThatCannotBeReadAreNoLists) {
  StartLog();
  // The sample's message-area list is removed first, so that mkdir can put a directory under its
  // name.
  unlink("System/Message_Areas");
  ASSERT_EQ(mkdir("System/Message_Areas", 0755), 0);
  ASSERT_EQ(mkdir("System/File_Areas", 0755), 0);
  // Unreadable lists give other codes than missing ones: -1 instead of 1 for message areas, -2
  // instead of -1 for file areas. The file-area loader logs two lines, the errno value and the
  // overall failure.
  EXPECT_EQ(TestRunStore().cfg.areaLists.MessageAreasLoad(TestRunStore().nodes), -1);
  EXPECT_EQ(TestRunStore().cfg.areaLists.FileAreasLoad(), -2);
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       "Message Area file 'System\\Message_Areas' could not be read: Is a directory",
                       "Error 21 reading the area list 'System\\File_Areas'",
                       "File Area file 'System\\File_Areas' could not be read whole"}));
}

TEST_F(AreaListsTest, FileAreasOfTheTosser) {
  StartLog();
  Write("System/FILE_AREAS",  // found whatever the case of its name
        "AREABEGIN\nNAME Tic\nNUMBER 3\nDLPATH " + std::string(200, 'd') + "\nECHO x\nAREAEND\n"
        "AREABEGIN\nNAME Bad\nNUMBER 0\nAREAEND\n");
  // DLPATH is cut to 128 characters. A record numbered 0 is dropped with a log line, unlike the
  // silent drops of message areas.
  ASSERT_EQ(TestRunStore().cfg.areaLists.FileAreasLoad(), 0);
  ASSERT_EQ(TestRunStore().cfg.areaLists.FileAreas().size(), 1u);
  EXPECT_EQ(TestRunStore().cfg.areaLists.FileAreas()[0].downloadPath, std::string(128, 'd'));
  EXPECT_EQ(Log(), std::vector<std::string>{"Invalid filearea Bad"});
}

TEST_F(AreaListsTest, OwnAddressOrMain) {
  NodeEntry* own = TestRunStore().nodes.own.Head();
  struct Case {
    FtnAddress address;
    NodeEntry* want;
  };
  // Each case pairs an address with the entry expected: the point and the domain must match as
  // well, the domain without regard to case; anything else gets the main entry passed in.
  const Case cases[] = {
      {{2, 5, 6, 0, "OTHERNET"}, own->next},  // domains without regard to case
      {{1, 2, 3, 0, "fidonet"}, own},
      {{2, 5, 6, 1, "othernet"}, own},        // the point counts
      {{2, 5, 6, 0, ""}, own},                // so does the domain
  };
  for (const auto& c : cases) EXPECT_EQ(OwnAddressOrMain(&c.address, own), c.want);
  // A null address gives the main entry; a null main entry gives null, even for an address equal
  // to an own one.
  EXPECT_EQ(OwnAddressOrMain(nullptr, own), own);
  FtnAddress a{1, 2, 3, 0, "fidonet"};
  EXPECT_EQ(OwnAddressOrMain(&a, nullptr), nullptr);
}

}  // namespace
