// The user record's helpers: the key checksum, the bitmap, name matching,
// the last-read remap and the tools' error messages.
#include <cstdio>
#include <string>
#include <vector>

#include "UserFixture.h"
#include "userbase/FatalExit.h"
#include "userbase/LastReadTable.h"
#include "userbase/UserRecord.h"

namespace {

using namespace userbase;
using ubtest::MakeUser;

TEST(UserRecordTest, Crc32UpperAndIndexKeys) {
  struct Case {
    const char* text;
    uint32_t crc;
    const char* key;
  };
  const Case cases[] = {
      {"", 0xFFFFFFFFu, "FFFFFFFF"},
      {"123456789", 0x340BC6D9u, "340BC6D9"},
      {"abc", 0x5C7CFCB7u, "5C7CFCB7"},
      {"ABC", 0x5C7CFCB7u, "5C7CFCB7"},
      {"aBc", 0x5C7CFCB7u, "5C7CFCB7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Crc32Upper(c.text), c.crc) << c.text;
    EXPECT_STREQ(UserIndexKey(c.text).data(), c.key) << c.text;
  }
  // Only a-z fold: a Latin-1 or code page 437 letter keeps its byte.
  EXPECT_NE(Crc32Upper("\x84"), Crc32Upper("\x8E"));
  // The key covers at most 35 characters and stops at a NUL.
  std::string name35(35, 'N');
  EXPECT_EQ(std::string(UserIndexKey(name35 + "tail").data()), std::string(UserIndexKey(name35).data()));
  EXPECT_EQ(std::string(UserIndexKey(std::string("abc\0def", 7)).data()), "5C7CFCB7");
}

TEST(UserRecordTest, HandleKeyAndNameMatching) {
  EXPECT_FALSE(HandleNeedsKey(MakeUser("Anna Berg")));
  EXPECT_FALSE(HandleNeedsKey(MakeUser("Anna Berg", "ANNA berg")));  // one entry only
  EXPECT_TRUE(HandleNeedsKey(MakeUser("Anna Berg", "Nightowl")));

  UserRecord rec = MakeUser("Anna Berg", "Nightowl");
  EXPECT_TRUE(UserAnswersTo(rec, "anna BERG"));
  EXPECT_TRUE(UserAnswersTo(rec, "NIGHTOWL"));
  EXPECT_FALSE(UserAnswersTo(rec, "Anna"));
  EXPECT_FALSE(UserAnswersTo(rec, ""));  // an empty handle answers to nothing
  EXPECT_TRUE(UserAnswersTo(MakeUser(""), ""));
  // A slot without its NUL reads as its whole 36 bytes.
  UserRecord full = MakeUser("x");
  std::memset(full.name, 'Q', sizeof full.name);
  EXPECT_EQ(FieldText(full.name).size(), 36u);
  EXPECT_TRUE(UserAnswersTo(full, std::string(35, 'q')));
}

TEST(UserRecordTest, AreaBitmap) {
  UserRecord rec = MakeUser("Bits");
  for (uint32_t area : {1u, 8u, 9u, 2048u}) {
    EXPECT_FALSE(AreaSelected(rec, area));
    SetAreaSelected(rec, area, true);
    EXPECT_TRUE(AreaSelected(rec, area)) << area;
  }
  EXPECT_EQ(rec.areaBitmap[0], 0x81);  // areas 1 and 8
  EXPECT_EQ(rec.areaBitmap[1], 0x01);  // area 9
  EXPECT_EQ(rec.areaBitmap[255], 0x80);
  SetAreaSelected(rec, 8, false);
  EXPECT_EQ(rec.areaBitmap[0], 0x01);
  // No bit for areas outside 1..2048: never selected, and setting does nothing.
  UserRecord before = rec;
  SetAreaSelected(rec, 0, true);
  SetAreaSelected(rec, 2049, true);
  EXPECT_FALSE(AreaSelected(rec, 0));
  EXPECT_FALSE(AreaSelected(rec, 2049));
  EXPECT_EQ(std::memcmp(&before, &rec, sizeof rec), 0);
}

TEST(UserRecordTest, RemapLastReadIntoAFreshTable) {
  struct Case {
    std::vector<uint32_t> old;
    std::vector<int32_t> remap;
    uint32_t newCount;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {{7, 8, 9}, {-1, 0, 1}, 2, {8, 9}},
      // A short table: users it did not cover read 0, and the removed
      // user's pointer never lands on a kept one.
      {{5, 6}, {0, -1, 1, 2}, 3, {5, 0, 0}},
      // A long table: entries past the old user count are dropped.
      {{1, 2, 3, 4, 5}, {0, 1}, 2, {1, 2}},
      {{4, 4}, {-1, -1}, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(RemapLastRead(c.old, c.remap, c.newCount), c.want);
  EXPECT_EQ(LastReadEntryOfOffset(2 * kUserRecordSize), 2u);
  EXPECT_EQ(UserCountForSize(2533), 2u);
}

TEST(UserRecordTest, FatalMessageWritesTheTableEntry) {
  const char* const table[] = {"Complete, No Errors", "Error initializing BIndex"};
  char buf[128] = {};
  std::FILE* f = fmemopen(buf, sizeof buf, "w");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(FatalMessage(table, 1, f), 1);
  EXPECT_EQ(FatalMessage(table, 7, f), 7);
  std::fclose(f);
  EXPECT_STREQ(buf, "Error initializing BIndex\nError 7\n");
}

TEST(UserRecordTest, FatalExitEndsWithTheNumber) {
  const char* const table[] = {"Complete, No Errors", "one", "Unable To Open User File"};
  EXPECT_EXIT(FatalExit(table, 2), ::testing::ExitedWithCode(2), "");
}

}  // namespace
