/*
 * Checks that PersonalMailNotice appends one 158-byte entry to Personal_Mail/<the user's name> for
 * a message addressed to a known user, found by name or handle through the userbase index.
 * MakeUserBase writes the Users file and User.Name.Index with the Kelvak B+ tree calls, each test
 * then calls UserIndexOpen, and TearDown closes the index again. The cases cover the open results,
 * lookups by name and handle in any case, index changes made while the index is open, colliding
 * keys, names that are not plain file names, a file locked by the BBS, and entries noted by
 * MessageImport.
 */
#include "tosser/toss/PersonalMail.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "BbsFixture.h"
#include "kelvak/Kelvak.h"
#include "platform/Clock.h"
#include "platform/FileLock.h"
#include "tosser/base/Log.h"
#include "tosser/toss/MessageImport.h"
#include "userbase/UserLookup.h"
#include "userbase/UserIndex.h"
#include "TestRunStore.h"

using namespace tosser::toss;
using namespace tosser::run;
using namespace msgbase;

namespace {

using userbase::UserRecord;

// An empty handle is passed as "" and may get no index key of its own.
struct TestUser {
  std::string name, handle;
};

// "Users" and "User.Name.Index" as the user base tools leave them; extra
// index entries (text -> record number) stand for keys that collide.
void MakeUserBase(const std::vector<TestUser>& users,
                  const std::vector<std::pair<std::string, uint32_t>>& extraKeys = {}) {
  // Records are appended in order, so record i starts at byte i * sizeof(UserRecord), the offset
  // stored in its keys.
  std::string file;
  // Tree, index and key are set up here and released in reverse order after the loops.
  KelvakTree* tree = INITBPLUS();
  KelvakIndex* index = MAKEINDEX(tree, "User.Name.Index", 0);
  KelvakKey* key = INITKEY(tree);
  for (size_t i = 0; i < users.size(); ++i) {
    UserRecord rec;
    std::memset(&rec, 0, sizeof rec);
    userbase::SetFieldText(rec.name, users[i].name);
    userbase::SetFieldText(rec.handle, users[i].handle);
    file.append(reinterpret_cast<const char*>(&rec), sizeof rec);
    const uint32_t offset = static_cast<uint32_t>(i * sizeof rec);
    SETKEY(key, userbase::UserIndexKey(users[i].name).data());
    SETRECORDOFFSET(key, offset);
    ADDKEY(tree, key, index);
    // A second key for the handle points at the same record only when HandleNeedsKey says so,
    // which is how "captain" reaches Bob's file.
    if (userbase::HandleNeedsKey(rec)) {
      SETKEY(key, userbase::UserIndexKey(users[i].handle).data());
      SETRECORDOFFSET(key, offset);
      ADDKEY(tree, key, index);
    }
  }
  // Extra keys give a record number, turned into a byte offset here: record 0 is offset 0, the
  // Mallory case.
  for (const auto& [text, record] : extraKeys) {
    SETKEY(key, userbase::UserIndexKey(text).data());
    SETRECORDOFFSET(key, record * static_cast<uint32_t>(sizeof(UserRecord)));
    ADDKEY(tree, key, index);
  }
  DEINITKEY(tree, key);
  DEINITBPLUS(tree);
  // Users is written whole only after the index is built.
  FILE* f = fopen("Users", "wb");
  fwrite(file.data(), 1, file.size(), f);
  fclose(f);
}

// A trailing partial entry is dropped by the division: 316 bytes give two entries.
std::vector<PersonalMailEntry> Entries(const std::string& data) {
  std::vector<PersonalMailEntry> out(data.size() / sizeof(PersonalMailEntry));
  std::memcpy(out.data(), data.data(), out.size() * sizeof(PersonalMailEntry));
  return out;
}

// A BBS holding a file is waited for in short steps here.
constexpr uint32_t kRetryPauseMs = 10;

// StartLog lets tests read the log lines back, and closing the index in TearDown makes the next
// test's UserIndexOpen start from nothing.
class PersonalMailTest : public BbsFixture {
 protected:
  void SetUp() override {
    BbsFixture::SetUp();
    StartLog();
  }
  void TearDown() override {
    userbase::UserIndexClose();
    BbsFixture::TearDown();
  }
  static MsgHeader Header(const char* to) {
    MsgHeader h{};
    std::strcpy(h.from, "Joe Sender");
    std::strcpy(h.to, to);
    std::strcpy(h.subject, "Hello there");
    // No terminating zero is written, so the entry's date is checked as exactly the first 20
    // bytes.
    std::memcpy(h.date, "12 Jan 24  10:11:12XY", 20);  // fills all 20 bytes
    return h;
  }
};

// The results are 2 with no user base, then 3 with Users present but no index, with usersFd left
// at -1, then 0 once both exist.
TEST_F(PersonalMailTest, OpenResults) {
  EXPECT_EQ(userbase::UserIndexOpen(), 2);
  MakeUserBase({{"Ann Smith", ""}});
  unlink("User.Name.Index");
  EXPECT_EQ(userbase::UserIndexOpen(), 3);
  EXPECT_EQ(userbase::UserIndexGlobals().usersFd, -1);
  MakeUserBase({{"Ann Smith", ""}});
  EXPECT_EQ(userbase::UserIndexOpen(), 0);
  EXPECT_EQ(userbase::UserIndexLookup("ann smith"), 0);
}

TEST_F(PersonalMailTest, EntriesGoToTheUsersFileByName) {
  MakeUserBase({{"Ann Smith", ""}, {"Bob Jones", "Captain"}});
  ASSERT_EQ(userbase::UserIndexOpen(), 0);
  struct Case {
    const char* to;
    const char* file;  // nullptr: nothing written
  } cases[] = {
      {"Ann Smith", "Personal_Mail/Ann Smith"},
      {"ANN SMITH", "Personal_Mail/Ann Smith"},
      {"captain", "Personal_Mail/Bob Jones"},  // the handle: the file of the name
      {"Nobody", nullptr},
      {"", nullptr},
  };
  // Pre-incremented, so the first noted message is number 5, the value checked at the end.
  uint32_t number = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const std::string before = c.file ? Read(c.file) : "";
    const int rc = PersonalMailNotice(Header(c.to), ++number, 12, kRetryPauseMs);
    if (!c.file) {
      EXPECT_EQ(rc, -1);
      continue;
    }
    EXPECT_EQ(rc, 0);
    const std::string after = Read(c.file);
    // Each accepted notice grows the file by exactly one 158-byte entry.
    ASSERT_EQ(after.size(), before.size() + 158);
    // The entry just appended is the last one.
    PersonalMailEntry e = Entries(after).back();
    EXPECT_EQ(uint32_t{e.areaNumber}, 12u);
    EXPECT_EQ(uint32_t{e.messageNumber}, number);
    EXPECT_STREQ(e.from, "Joe Sender");
    EXPECT_STREQ(e.subject, "Hello there");
    EXPECT_EQ(std::string(e.date, 20), "12 Jan 24  10:11:12X");
    // The bytes behind the texts are 0.
    EXPECT_EQ(std::string(e.from + 10, 50), std::string(50, '\0'));
  }
  // The fifth message of area 12: the entry begins with the words 12 and 5.
  const std::string ann = Read("Personal_Mail/Ann Smith");
  EXPECT_EQ(ann.substr(0, 8), std::string("\x0c\0\0\0\x05\0\0\0", 8));
}

TEST_F(PersonalMailTest, AUserAddedOrRemovedMeanwhileIsSeenAtTheNextLookUp) {
  MakeUserBase({{"Ann Smith", ""}});
  ASSERT_EQ(userbase::UserIndexOpen(), 0);
  // A miss is looked up twice to show that a repeated miss does not hide the later addition.
  EXPECT_EQ(userbase::UserIndexLookup("Bob Jones"), -1);
  EXPECT_EQ(userbase::UserIndexLookup("Bob Jones"), -1);
  // The BBS adds Bob (his record, then his key) while the tosser runs.
  UserRecord bob;
  std::memset(&bob, 0, sizeof bob);
  userbase::SetFieldText(bob.name, "Bob Jones");
  FILE* f = fopen("Users", "ab");
  fwrite(&bob, 1, sizeof bob, f);
  fclose(f);
  // Each change opens the existing index, adds or deletes one key and closes it again, while the
  // tosser keeps its own index open; every Kelvak call is expected to return 1.
  auto change = [](const char* name, uint32_t offset, bool add) {
    KelvakTree* tree = INITBPLUS();
    KelvakIndex* index = OPENINDEX(tree, "User.Name.Index", 0);
    KelvakKey* key = INITKEY(tree);
    SETKEY(key, userbase::UserIndexKey(name).data());
    SETRECORDOFFSET(key, offset);
    EXPECT_EQ(add ? ADDKEY(tree, key, index) : DELETEKEY(tree, key, index), 1);
    DEINITKEY(tree, key);
    EXPECT_EQ(CLOSEINDEX(tree, index), 1);
    DEINITBPLUS(tree);
  };
  // Bob's record is the second in Users, so his key holds the offset sizeof(UserRecord).
  change("Bob Jones", sizeof(UserRecord), true);
  EXPECT_EQ(userbase::UserIndexLookup("Bob Jones"), static_cast<int64_t>(sizeof(UserRecord)));
  EXPECT_EQ(userbase::UserIndexLookup("Ann Smith"), 0);
  EXPECT_EQ(userbase::UserIndexLookup("Ann Smith"), 0);
  // Once her key is deleted Ann is no longer found, although her record stays in Users.
  change("Ann Smith", 0, false);
  EXPECT_EQ(userbase::UserIndexLookup("Ann Smith"), -1);
}

// The key is found but the record it points at has another name, so the lookup fails and no file
// is written.
TEST_F(PersonalMailTest, AKeyOfAnotherNameNeverReachesTheUser) {
  // The index has an entry for "Mallory" pointing at Ann's record: two names
  // with one checksum.
  MakeUserBase({{"Ann Smith", ""}}, {{"Mallory", 0}});
  ASSERT_EQ(userbase::UserIndexOpen(), 0);
  EXPECT_EQ(userbase::UserIndexLookup("Mallory"), -1);
  EXPECT_EQ(PersonalMailNotice(Header("Mallory"), 1, 3, kRetryPauseMs), -1);
  EXPECT_FALSE(Exists("Personal_Mail/Ann Smith"));
}

// Each refused name returns non-zero, creates nothing outside or inside Personal_Mail, and leaves
// one log line.
TEST_F(PersonalMailTest, OnlyPlainNamesBecomeFileNames) {
  MakeUserBase({{"../Evil", ""}, {"A/B", ""}, {"C:x", ""}});
  ASSERT_EQ(userbase::UserIndexOpen(), 0);
  for (const char* to : {"../Evil", "A/B", "C:x"}) {
    SCOPED_TRACE(to);
    EXPECT_NE(PersonalMailNotice(Header(to), 1, 3, kRetryPauseMs), 0);
  }
  EXPECT_FALSE(Exists("Evil"));
  EXPECT_FALSE(Exists("Personal_Mail/A"));
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "Personal mail for \"../Evil\" not noted: the user name \"../Evil\" is no plain file name");
}

TEST_F(PersonalMailTest, AFileHeldByTheBbsIsWaitedForThenGivenUp) {
  MakeUserBase({{"Ann Smith", ""}});
  ASSERT_EQ(userbase::UserIndexOpen(), 0);
  mkdir("Personal_Mail", 0755);
  // The BBS holds the file for longer than the six attempts.
  const int held = open("Personal_Mail/Ann Smith", O_RDWR | O_CREAT, 0644);
  // A shared lock on the first byte is enough to keep the writer out.
  ASSERT_EQ(plat::LockRange(held, 0, 1, plat::LockKind::Shared, 0), 0u);
  const uint32_t start = plat::MsCount();
  EXPECT_NE(PersonalMailNotice(Header("Ann Smith"), 1, 3, kRetryPauseMs), 0);
  // Five pauses of 10 ms between the six attempts give at least 50 ms.
  EXPECT_GE(plat::MsCount() - start, 50u);
  EXPECT_EQ(SizeOf("Personal_Mail/Ann Smith"), 0);
  // Once it lets go the entry is written.
  close(held);
  EXPECT_EQ(PersonalMailNotice(Header("Ann Smith"), 2, 3, kRetryPauseMs), 0);
  EXPECT_EQ(SizeOf("Personal_Mail/Ann Smith"), 158);
}

TEST_F(PersonalMailTest, ImportedMessagesAreNoted) {
  MakeUserBase({{"Ann Smith", ""}});
  ASSERT_EQ(userbase::UserIndexOpen(), 0);
  // Area 1 is made the net area, so messages imported into it to Ann are noted with area number 1.
  ASSERT_EQ(LoadMessageAreas("AREABEGIN\nNAME Net\nNUMBER 1\nAREAEND\n"), 0);
  TestRunStore().cfg.netArea = 1;
  MsgHeader h = Header("ann smith");
  h.textLength = 6;
  // The last argument becomes the entry's message number, 2 for the second import.
  ASSERT_EQ(MessageImport(Writer(), TestRunStore().Context(), "hello\r", h, nullptr, nullptr, 1), 0);
  ASSERT_EQ(MessageImport(Writer(), TestRunStore().Context(), "again\r", h, nullptr, nullptr, 2), 0);
  std::vector<PersonalMailEntry> e = Entries(Read("Personal_Mail/Ann Smith"));
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(uint32_t{e[1].areaNumber}, 1u);
  EXPECT_EQ(uint32_t{e[1].messageNumber}, 2u);
}

}  // namespace
