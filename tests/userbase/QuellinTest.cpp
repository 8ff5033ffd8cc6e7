// The index rebuild, run as the program on small user files.
#include "UserFixture.h"

namespace {

using namespace ubtest;
using userbase::kUserRecordSize;

class QuellinTest : public ::testing::Test {
 protected:
  ToolRun Run() { return RunTool(QUELLIN_PATH, {"ignored", "/X"}, bbs); }
  TempBbs bbs;
  std::string users = bbs.Path("Users");
  std::string index = bbs.Path("User.Name.Index");
};

TEST_F(QuellinTest, RebuildsEveryNameBeforeAnyHandle) {
  std::vector<UserRecord> list;
  list.push_back(MakeUser("Anna Berg", "Eve Stone"));  // the handle is a later user's name
  list.push_back(MakeUser("Bo Ek", "bo ek"));          // handle = own name: one key
  list.push_back(MakeUser(""));                        // indexed as "FFFFFFFF"
  UserRecord gone = MakeUser("Gone Guy");
  gone.flags2 = userbase::kFlag2Deleted;  // deleted users are indexed too
  list.push_back(gone);
  list.push_back(MakeUser("Eve Stone"));
  list.push_back(MakeUser("anna berg"));  // the same name again
  for (int i = 6; i < 25; ++i) list.push_back(MakeUser("User " + std::to_string(i)));
  WriteUsers(users, list, "partial");

  // An old index with a stray key is replaced, not added to.
  KelvakTree* t = INITBPLUS();
  KelvakIndex* ix = MAKEINDEX(t, index.c_str(), 0);
  KelvakKey* k = INITKEY(t);
  SETKEY(k, "DEADBEEF");
  ADDKEY(t, k, ix);
  DEINITBPLUS(t);

  ToolRun run = Run();
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(run.output.rfind("Quellin 0.001 -- User File ReIndexing Program\n", 0), 0u) << run.output;
  // The running count before each batch of ten, the first batch's error in between.
  EXPECT_NE(run.output.find("Recreating \"User.Name.Index\"\n0\rError adding name \"anna berg\"\n10\r20\r25\r"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Error adding name \"anna berg\"\n"), std::string::npos);
  EXPECT_NE(run.output.find("Error adding handle \"Eve Stone\"\n"), std::string::npos);
  EXPECT_EQ(Count(run.output, "Error adding"), 2u) << run.output;
  EXPECT_NE(run.output.find("Time used: "), std::string::npos);

  std::vector<std::string> texts{"Anna Berg", "Bo Ek", "", "Gone Guy", "Eve Stone", "User 24"};
  IndexDump dump = DumpIndex(index, texts);
  ASSERT_TRUE(dump.opened);
  EXPECT_EQ(dump.data.size(), 24u);  // 25 names less the duplicate; no handle key
  EXPECT_EQ(dump.byKey["Anna Berg"], 0u);
  EXPECT_EQ(dump.byKey[""], 2 * kUserRecordSize);
  EXPECT_EQ(dump.byKey["Gone Guy"], 3 * kUserRecordSize);
  EXPECT_EQ(dump.byKey["Eve Stone"], 4 * kUserRecordSize);
  EXPECT_EQ(dump.byKey["User 24"], 24 * kUserRecordSize);
  EXPECT_EQ(DumpIndex(index, {"DEADBEEF"}).data.size(), 24u);
}

TEST_F(QuellinTest, KeepsTheIndexWhenUsersIsMissing) {
  KelvakTree* t = INITBPLUS();
  KelvakIndex* ix = MAKEINDEX(t, index.c_str(), 0);
  KelvakKey* k = INITKEY(t);
  SETKEY(k, KeyOf("Anna Berg").c_str());
  ADDKEY(t, k, ix);
  DEINITBPLUS(t);

  ToolRun run = Run();
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.output.find("Unable To Open User File\n"), std::string::npos);
  EXPECT_EQ(DumpIndex(index, {"Anna Berg"}).byKey.size(), 1u);
}

TEST_F(QuellinTest, EmptyUserFileGivesAnEmptyIndex) {
  WriteUsers(users, {});
  ToolRun run = Run();
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.output.find("Recreating \"User.Name.Index\"\n0\r\n"), std::string::npos) << run.output;
  IndexDump dump = DumpIndex(index, {});
  EXPECT_TRUE(dump.opened);
  EXPECT_TRUE(dump.data.empty());
}

TEST_F(QuellinTest, ReportsAnIndexItCannotMake) {
  WriteUsers(users, {MakeUser("Anna Berg")});
  fs::create_directories(index + "/blocked");
  ToolRun run = Run();
  EXPECT_EQ(run.exitCode, 8);
  EXPECT_NE(run.output.find("Error creating index\n"), std::string::npos) << run.output;
  EXPECT_EQ(fs::file_size(users), kUserRecordSize);
}

// A read of "Users" that fails (the open, the size, a read at the start, in
// the middle or at the very end) is never taken for the end of the file:
// the run fails naming "Users" and the error, and the old index stays whole
// (no index built from part of the file replaces it).
TEST_F(QuellinTest, FailedReadOfUsersKeepsTheOldIndex) {
  std::vector<UserRecord> list;
  for (int i = 0; i < 1200; ++i) list.push_back(MakeUser("User " + std::to_string(i)));
  WriteUsers(users, list);
  KelvakTree* t = INITBPLUS();
  KelvakIndex* ix = MAKEINDEX(t, index.c_str(), 0);
  KelvakKey* k = INITKEY(t);
  SETKEY(k, KeyOf("Old Marker").c_str());
  SETRECORDOFFSET(k, 7);
  ADDKEY(t, k, ix);
  DEINITBPLUS(t);

  const std::string path = fs::canonical(users).string();
  struct Case {
    const char* call;
    const char* when;
    int exitCode;
    const char* says;
  };
  // "Users" is read in runs of 500 records: reads 1 to 3 give records, the
  // 4th the end of the file.
  const Case cases[] = {
      {"openat", "1", 2, "opening \"Users\""},
      {"newfstatat", "1+", 8, "reading \"Users\""},
      {"pread64", "1", 8, "reading \"Users\""},
      {"pread64", "2", 8, "reading \"Users\""},
      {"pread64", "4", 8, "reading \"Users\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + c.when);
    ToolRun run = RunTool("env",
                          UnderStrace({"-P", "Users", "-P", path, "-e", std::string("trace=") + c.call, "-e",
                                       std::string("inject=") + c.call + ":error=EIO:when=" + c.when},
                                      {QUELLIN_PATH}),
                          bbs);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    IndexDump dump = DumpIndex(index, {"Old Marker", "User 0"});
    EXPECT_EQ(dump.data.size(), 1u);
    EXPECT_EQ(dump.byKey.count("Old Marker"), 1u);
    EXPECT_FALSE(fs::exists(bbs.Path("User.Name.Index.New")));
  }
  ToolRun clean = Run();
  EXPECT_EQ(clean.exitCode, 0) << clean.output;
  EXPECT_EQ(DumpIndex(index, {}).data.size(), 1200u);
}

// A failed sync of the folder after the new index was renamed into place:
// the rename stands, the run says the index may not be on disk and fails.
// (The folder's first sync is the one that makes the new index's name
// durable when it is made; the syncs from the second on follow the rename.)
TEST_F(QuellinTest, FailedFolderSyncIsReported) {
  WriteUsers(users, {MakeUser("Anna Berg"), MakeUser("Bo Ek")});
  const std::string folder = fs::canonical(bbs.root()).string();
  ToolRun run = RunTool(
      "env", UnderStrace({"-P", folder, "-e", "trace=fsync", "-e", "inject=fsync:error=EIO:when=2+"}, {QUELLIN_PATH}),
      bbs);
  EXPECT_EQ(run.exitCode, 9) << run.output;
  EXPECT_NE(run.output.find("may not be on disk"), std::string::npos) << run.output;
  EXPECT_EQ(DumpIndex(index, {}).data.size(), 2u);
}

}  // namespace
