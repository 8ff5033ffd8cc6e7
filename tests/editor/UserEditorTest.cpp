// The user editor on a fake key source over a real "Users" file: names and
// handles, saving, adding, searching, groups, dates and passwords, and the
// index checked afterwards through Bastil.
#include <unistd.h>

#include <ctime>

#include "EditorFixture.h"
#include "EditorTestSupport.h"
#include "editor/DateText.h"
#include "editor/UserEditor.h"

namespace {

using namespace edtest;
using userbase::FieldText;
using userbase::UserRecord;

// Deletes the whole old text of a field (the cursor starts on its first
// character).
std::string Repeat(const std::string& k, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += k;
  return out;
}
const std::string kClear = Repeat(kDel, 36);

class UserEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddUsers({MakeUser("Alice Able", "Ace"), MakeUser("Bob Baker"), MakeUser("Carol Cook", "Cookie")});
  }
  // Runs the editor over the keys (the editor is left with Escape).
  std::string Run(const std::string& keys) {
    TestConsole t;
    t.keys.Add(keys + kEsc);
    kandrel::UserEditor(t.con, config, memory);
    return t.screen.TakeCaptured();
  }
  UserRecord Find(const std::string& text) {
    UserRecord r{};
    EXPECT_TRUE(FindUser(text, &r)) << text;
    return r;
  }
  BbsDir bbs;
  kandrel::EditorConfig config;
  kandrel::UserEditorMemory memory;
};

TEST_F(UserEditorTest, RenameMovesTheKeyOnlyAtSave) {
  // Rename without "$": nothing reaches the file or the index.
  Run("A" + kClear + "Alice Archer\r");
  EXPECT_TRUE(FindUser("Alice Able", nullptr));
  EXPECT_FALSE(FindUser("Alice Archer", nullptr));
  // With "$": the record and its key move together; the handle key stays.
  Run("A" + kClear + "Alice Archer\r$");
  const UserRecord r = Find("alice archer");
  EXPECT_EQ(FieldText(r.name), "Alice Archer");
  EXPECT_FALSE(FindUser("Alice Able", nullptr));
  EXPECT_EQ(FieldText(Find("ACE").name), "Alice Archer");
  // Bytes the editor does not know are kept.
  EXPECT_EQ(r.reserved686[5], static_cast<uint8_t>(5 * 7 + 1));
}

TEST_F(UserEditorTest, NameInUseAndCaseOnlyChangesAreRefused) {
  std::string screen = Run("A" + kClear + "cookie\r" + " " + "A" + kClear + "ALICE ABLE\r$");
  EXPECT_NE(screen.find("Name is already in use!"), std::string::npos);
  const UserRecord r = Find("Alice Able");
  EXPECT_EQ(FieldText(r.name), "Alice Able");  // a change of case alone is not taken
}

TEST_F(UserEditorTest, HandleChangeAndClearing) {
  memory.currentNumber = 3;
  Run("B" + kClear + "Chef\r$");
  EXPECT_EQ(FieldText(Find("chef").name), "Carol Cook");
  EXPECT_FALSE(FindUser("Cookie", nullptr));
  // Clearing the handle adds no key for the empty text.
  Run("B" + kClear + "\r$");
  const UserRecord r = Find("Carol Cook");
  EXPECT_EQ(FieldText(r.handle), "");
  EXPECT_FALSE(FindUser("Chef", nullptr));
  EXPECT_FALSE(FindUser("", nullptr));
  // Bastil cannot drop the cleared handle's entry, so another user cannot
  // take "Chef" yet: the change fails whole, reported, and nothing of Bob
  // is written.
  memory.currentNumber = 2;
  const std::string screen = Run("B" + kClear + "Chef\rG" + kClear + "Bath\r$ ");
  EXPECT_NE(screen.find("The user index could not be changed"), std::string::npos);
  const UserRecord bob = Find("Bob Baker");
  EXPECT_EQ(FieldText(bob.handle), "");
  EXPECT_EQ(FieldText(bob.city), "Springfield");
}

TEST_F(UserEditorTest, AddUserAppendsOnceThenRewrites) {
  config.groups.push_back({});
  kandrel::GroupRecord& g = config.groups.back();
  g.name = "Members";
  g.number = 4;
  g.flags = kandrel::kGroupSetsSecurity;
  g.security1 = 40;
  g.flagSet1 = 0x10;
  g.maxUlk = 77;
  Run("@A" "Dave Dune\r" "Q" "members\r" "$" "G" "Dunwich\r" "$");
  EXPECT_EQ(UserCount(), 4u);
  const UserRecord r = Find("Dave Dune");
  EXPECT_EQ(FieldText(r.city), "Dunwich");  // the second "$" rewrote the same record
  EXPECT_EQ(uint32_t{r.group}, 4u);
  EXPECT_EQ(uint32_t{r.security1}, 40u);
  EXPECT_EQ(uint32_t{r.maxUlk}, 77u);
  EXPECT_EQ(r.flagSet1 & 0x10u, 0x10u);  // added to the user's flags
  EXPECT_EQ(uint32_t{r.timePerDay}, 45u);           // built-in new-user defaults
  EXPECT_EQ(uint32_t{r.timePerCall}, 30u);
  EXPECT_EQ(uint32_t{r.value574}, 1u);
  EXPECT_EQ(memory.currentNumber, 4u);
}

TEST_F(UserEditorTest, NewUserWithoutNameIsNotStored) {
  const std::string screen = Run("@$ ");
  EXPECT_EQ(UserCount(), 3u);
  EXPECT_NE(screen.find("could not be added"), std::string::npos);
  // "<" while adding drops the new user and shows the one before again.
  memory.currentNumber = 2;
  Run("@AEve\r<G" + kClear + "Bath\r$");
  EXPECT_EQ(UserCount(), 3u);
  EXPECT_FALSE(FindUser("Eve", nullptr));
  EXPECT_EQ(FieldText(Find("Bob Baker").city), "Bath");
}

TEST_F(UserEditorTest, SearchShowsTheUserOrSaysNotFound) {
  std::string screen = Run("S" "nobody\r" " " "S" "cookie\r" "H" "TX\r" "$");
  EXPECT_NE(screen.find("User 'nobody' not found!"), std::string::npos);
  EXPECT_EQ(memory.currentNumber, 3u);
  EXPECT_EQ(FieldText(Find("Carol Cook").state), "TX");
}

TEST_F(UserEditorTest, NextPreviousAndDeletedFlag) {
  const std::string screen = Run(">>!$<");
  EXPECT_NE(screen.find("(#3)"), std::string::npos);
  EXPECT_NE(screen.find("<Flagged as Deleted>"), std::string::npos);
  EXPECT_EQ(Find("Carol Cook").flags2 & userbase::kFlag2Deleted, userbase::kFlag2Deleted);
  EXPECT_EQ(memory.currentNumber, 2u);
}

TEST_F(UserEditorTest, DatesKeepTheirCentury) {
  // A date left unchanged stays exactly as it was; a two-digit year typed
  // lands within fifty years of today.
  UserRecord before = Find("Alice Able");
  const uint32_t when = *kandrel::LocalMidnight({2026, 3, 4});
  before.lastCall = when + 3600;
  before.expiry = when;
  {
    UserHandle* h = nullptr;
    ASSERT_EQ(USEROPEN("Users", &h), USER_OK);
    ASSERT_EQ(USERSAVE(h, &before, 0, userbase::kUserRecordSize), 0);
    USERCLOSE(h);
  }
  Run("N\r" "O01" + kRight + "02" + kRight + "27\r" "P12" + kRight + "31" + kRight + "98\r$");
  const UserRecord r = Find("Alice Able");
  EXPECT_EQ(uint32_t{r.lastCall}, when + 3600);
  EXPECT_EQ(uint32_t{r.expiry}, *kandrel::LocalMidnight({2027, 1, 2}));
  EXPECT_EQ(uint32_t{r.passwordChanged}, *kandrel::LocalMidnight({1998, 12, 31}));
}

TEST(UserDates, TwoDigitYears) {
  EXPECT_EQ(kandrel::FullYear(26, 2026), 2026);
  EXPECT_EQ(kandrel::FullYear(98, 2026), 1998);
  EXPECT_EQ(kandrel::FullYear(99, 2026), 1999);
  EXPECT_EQ(kandrel::FullYear(75, 2026), 2075);
  EXPECT_EQ(kandrel::FullYear(0, 2026), 2000);
  EXPECT_EQ(kandrel::FullYear(2030, 2026), 2030);
  EXPECT_FALSE(kandrel::ParseDate("1/2", 2026));
  EXPECT_FALSE(kandrel::ParseDate("13/2/20", 2026));
  EXPECT_EQ(kandrel::ParseDate("1/2/99", 2026)->year, 1999);
}

TEST_F(UserEditorTest, PasswordsMustMatchAndAreCaseBlind) {
  std::string screen = Run("Csecret\rSECRET\r");
  EXPECT_NE(screen.find("Password has been changed"), std::string::npos);
  screen = Run("Csecret\rSecreT\r$");
  const UserRecord r = Find("Alice Able");
  uint32_t c1, c2;
  kandrel::PasswordCheckWords("SECRET", &c1, &c2);
  EXPECT_EQ(uint32_t{r.passwordCheck1}, c1);
  EXPECT_EQ(uint32_t{r.passwordCheck2}, c2);
  EXPECT_EQ(c1, userbase::Crc32Upper("SECRET"));
  EXPECT_EQ(c2, userbase::Crc32Upper("TERCES") + 6);
  screen = Run("Cone\rtwo\r ");
  EXPECT_NE(screen.find("Passwords did not match!"), std::string::npos);
  EXPECT_EQ(uint32_t{Find("Alice Able").passwordCheck1}, c1);
}

TEST_F(UserEditorTest, FlagsAndNumbers) {
  Run("J" + kDel + kDel + "123\r" "L" "x-x\r" "$");
  const UserRecord r = Find("Alice Able");
  EXPECT_EQ(uint32_t{r.security1}, 123u);
  EXPECT_EQ(uint32_t{r.flagSet1}, 0x5u);
  EXPECT_EQ(kandrel::FlagsToText(0x80000001u), "X------------------------------X");
  EXPECT_EQ(kandrel::TextToFlags("-X"), 2u);
}

TEST_F(UserEditorTest, PageTwoPhonesAndEndOfInputSavesNothing) {
  Run("*A555-1234\r$\033");
  EXPECT_EQ(FieldText(Find("Alice Able").voicePhone), "5551234");  // "-" is not in the field's class
  // Input that ends in the middle: the editor is left, nothing written.
  TestConsole t;
  t.keys.Add("G" "Nowhere\r");
  EXPECT_THROW(kandrel::UserEditor(t.con, config, memory), kandrel::InputEnded);
  EXPECT_EQ(FieldText(Find("Alice Able").city), "Springfield");
  // The user base was closed on the way out: it opens again.
  EXPECT_EQ(UserCount(), 3u);
}

TEST_F(UserEditorTest, RecordThatCannotBeReadIsNeverWrittenBack) {
  // The file loses its last record while the editor shows the second one:
  // ">" then reads nothing, and "$" must not write that empty buffer back.
  TestConsole t;
  t.keys.Add(">>G" "Nowhere\r$ " + kEsc);
  t.keys.After(1, [this] { ASSERT_EQ(::truncate((bbs / "Users").c_str(), 2 * userbase::kUserRecordSize), 0); });
  kandrel::UserEditor(t.con, config, memory);
  EXPECT_NE(t.screen.TakeCaptured().find("This user could not be read; it is not saved."), std::string::npos);
  EXPECT_EQ(UserCount(), 2u);
  EXPECT_FALSE(FindUser("Carol Cook", nullptr));
  EXPECT_EQ(FieldText(Find("Bob Baker").city), "Springfield");
}

TEST(UserEditorEmpty, EmptyUserBase) {
  BbsDir bbs;
  kandrel::EditorConfig config;
  kandrel::UserEditorMemory memory;
  TestConsole t;
  kandrel::UserEditor(t.con, config, memory);
  EXPECT_NE(t.screen.TakeCaptured().find("Userbase has no users!"), std::string::npos);
}

}  // namespace
