// The user record server library on a real user file and index.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "UserFixture.h"
#include "platform/FdIo.h"
#include "platform/FileLock.h"
#include "platform/UniqueFd.h"
#include "support/Waits.h"
#include "userbase/Bastil.h"

namespace {

using namespace ubtest;
using userbase::kUserRecordSize;

constexpr uint32_t kSize = kUserRecordSize;

class BastilTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (h != nullptr) {
      EXPECT_EQ(USERCLOSE(h), 0);
    }
  }
  void Open() {
    ASSERT_EQ(USEROPEN(users.c_str(), &h), USER_OK);
    ASSERT_NE(h, nullptr);
  }
  int32_t Save(const UserRecord& rec, int32_t offset = -1) { return USERSAVE(h, &rec, offset, kSize); }
  int32_t Search(const std::string& text) { return USERSEARCH(h, text.c_str(), nullptr, kSize); }

  TempBbs bbs;
  std::string users = bbs.Path("Users");
  std::string index = bbs.Path("User.Name.Index");
  UserHandle* h = nullptr;
};

TEST_F(BastilTest, OpenCreatesOnlyWhatIsMissing) {
  Open();
  EXPECT_TRUE(fs::exists(users));
  EXPECT_TRUE(fs::exists(index));
  ASSERT_EQ(Save(MakeUser("Anna Berg")), 0);
  ASSERT_EQ(Save(MakeUser("Bo Ek")), static_cast<int32_t>(kSize));
  ASSERT_EQ(USERCLOSE(h), 0);
  h = nullptr;

  Open();  // reopened as it is
  EXPECT_EQ(USERCOUNT(h, kSize), 2u);
  EXPECT_EQ(Search("bo ek"), static_cast<int32_t>(kSize));
  ASSERT_EQ(USERCLOSE(h), 0);
  h = nullptr;

  UserHandle* untouched = reinterpret_cast<UserHandle*>(0x1);
  auto sizeOf = [](const std::string& p) { return fs::exists(p) ? static_cast<long>(fs::file_size(p)) : -1L; };

  // User file without its index: 5, and no index is made behind its back.
  fs::rename(index, bbs.Path("Kept.Index"));
  EXPECT_EQ(USEROPEN(users.c_str(), &untouched), USER_OPEN_INDEX_FAILED);
  EXPECT_EQ(untouched, reinterpret_cast<UserHandle*>(0x1));
  EXPECT_FALSE(fs::exists(index));
  EXPECT_EQ(sizeOf(users), 2L * kSize);

  // Index with keys but no user file: 4, nothing made or replaced.
  fs::rename(bbs.Path("Kept.Index"), index);
  fs::rename(users, bbs.Path("Kept.Users"));
  long indexSize = sizeOf(index);
  EXPECT_EQ(USEROPEN(users.c_str(), &untouched), USER_MAKE_INDEX_FAILED);
  EXPECT_FALSE(fs::exists(users));
  EXPECT_EQ(sizeOf(index), indexSize);
  EXPECT_EQ(DumpIndex(index, {"Anna Berg", "Bo Ek"}).byKey.size(), 2u);

  // A user file that cannot be opened: 6, nothing made.
  fs::create_directory(users);
  EXPECT_EQ(USEROPEN(users.c_str(), &untouched), USER_OPEN_FILE_FAILED);
  EXPECT_EQ(untouched, reinterpret_cast<UserHandle*>(0x1));
  fs::remove(users);

  // An empty index left without its user file is taken on.
  fs::remove(index);
  fs::remove(index + "-lock");
  KelvakTree* t = INITBPLUS();
  ASSERT_NE(MAKEINDEX(t, index.c_str(), 0), nullptr);
  DEINITBPLUS(t);
  Open();
  EXPECT_EQ(Save(MakeUser("First")), 0);
  EXPECT_EQ(Search("first"), 0);
}

TEST_F(BastilTest, OneProcessAtATime) {
  int ready[2], quit[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(quit), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    UserHandle* mine = nullptr;
    char c = USEROPEN(users.c_str(), &mine) == USER_OK ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    if (read(quit[0], &c, 1) != 1) _exit(3);
    USERCLOSE(mine);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  UserHandle* other = nullptr;
  EXPECT_EQ(USEROPEN(users.c_str(), &other), USER_OPEN_FILE_FAILED);
  EXPECT_EQ(other, nullptr);
  ASSERT_EQ(write(quit[1], "q", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Open();
}

TEST_F(BastilTest, AppendsKeysAndRefusals) {
  // A partial record at the end is not counted and the next append lands
  // on whole-record boundaries.
  WriteUsers(users, {MakeUser("Anna Berg"), MakeUser("Bo Ek", "Bee")}, "x");
  KelvakTree* t = INITBPLUS();
  KelvakIndex* ix = MAKEINDEX(t, index.c_str(), 0);
  KelvakKey* k = INITKEY(t);
  for (auto [text, off] : {std::pair{"Anna Berg", 0u}, {"Bo Ek", kSize}, {"Bee", kSize}}) {
    SETKEY(k, KeyOf(text).c_str());
    SETRECORDOFFSET(k, off);
    ASSERT_EQ(ADDKEY(t, k, ix), 1);
  }
  DEINITBPLUS(t);
  Open();
  EXPECT_EQ(USERCOUNT(h, kSize), 2u);

  EXPECT_EQ(Search("BEE"), static_cast<int32_t>(kSize));  // a handle, case-blind
  UserRecord got{};
  EXPECT_EQ(USERSEARCH(h, "anna berg", &got, kSize), 0);
  EXPECT_EQ(Name(got), "Anna Berg");

  // A taken name is refused with nothing written; the mutex is free after.
  EXPECT_EQ(Save(MakeUser("ANNA BERG")), 0);
  EXPECT_EQ(Save(MakeUser("")), 0);
  EXPECT_EQ(fs::file_size(users), 2u * kSize + 1);
  EXPECT_EQ(Save(MakeUser("Cy Dahl", "CY DAHL")), static_cast<int32_t>(2 * kSize));
  EXPECT_EQ(fs::file_size(users), 3u * kSize);
  // A handle that is another user's name is not indexed; the user is saved.
  EXPECT_EQ(Save(MakeUser("Di Falk", "bo ek")), static_cast<int32_t>(3 * kSize));
  EXPECT_EQ(Search("Bo Ek"), static_cast<int32_t>(kSize));

  std::vector<std::string> texts{"Anna Berg", "Bo Ek", "Bee", "Cy Dahl", "Di Falk"};
  IndexDump dump = DumpIndex(index, texts);
  EXPECT_EQ(dump.data.size(), 5u);  // Cy Dahl's handle is his name: one key
  EXPECT_EQ(dump.byKey["Di Falk"], 3 * kSize);

  // In place: the offset comes back, the keys stay where they were.
  UserRecord cy = MakeUser("Cy Dahl", "", "Lund");
  EXPECT_EQ(Save(cy, static_cast<int32_t>(2 * kSize)), static_cast<int32_t>(2 * kSize));
  ASSERT_EQ(USERREADRECORD(h, static_cast<int32_t>(2 * kSize), &got, kSize), 0);
  EXPECT_EQ(std::string(userbase::FieldText(got.city)), "Lund");
  EXPECT_EQ(DumpIndex(index, texts).data.size(), 5u);
  EXPECT_EQ(USERREADRECORD(h, static_cast<int32_t>(9 * kSize), &got, kSize), -1);
}

TEST_F(BastilTest, SearchConfirmsTheNameBehindTheChecksum) {
  const std::string a = "Sysop KADTATI", b = "Sysop HOSDWBV";
  ASSERT_EQ(KeyOf(a), KeyOf(b));  // one 32-bit checksum, two names
  Open();
  ASSERT_EQ(Save(MakeUser(a)), 0);
  EXPECT_EQ(Search(a), 0);
  EXPECT_EQ(Search(b), -1);
  UserRecord buf = MakeUser("untouched");
  EXPECT_EQ(USERSEARCH(h, b.c_str(), &buf, kSize), -1);
  EXPECT_EQ(Name(buf), "untouched");
  EXPECT_EQ(Save(MakeUser(b)), 0);  // its key is taken: refused
  EXPECT_EQ(USERCOUNT(h, kSize), 1u);
}

TEST_F(BastilTest, ChangeAddsTheNewKeyBeforeDroppingTheOld) {
  Open();
  ASSERT_EQ(Save(MakeUser("Anna Berg")), 0);
  ASSERT_EQ(Save(MakeUser("Bo Ek")), static_cast<int32_t>(kSize));
  const int32_t anna = 0, bo = static_cast<int32_t>(kSize);

  // Onto a taken key: refused, and Anna keeps her old key.
  EXPECT_EQ(USERCHANGE(h, "Anna Berg", "BO EK", anna), 0);
  EXPECT_EQ(Search("Anna Berg"), anna);
  EXPECT_EQ(Search("Bo Ek"), bo);

  EXPECT_EQ(USERCHANGE(h, "Anna Berg", "Anna Lind", anna), 1);
  EXPECT_EQ(Search("Anna Berg"), -1);  // the record still says Berg, but the key is gone
  // The record follows at the next save; then the new name is found.
  EXPECT_EQ(Search("Anna Lind"), -1);
  ASSERT_EQ(Save(MakeUser("Anna Lind"), anna), anna);
  EXPECT_EQ(Search("anna lind"), anna);

  // Equal keys (a change of case) move nothing and succeed.
  EXPECT_EQ(USERCHANGE(h, "Anna Lind", "ANNA LIND", anna), 1);
  EXPECT_EQ(Search("Anna Lind"), anna);
  // Not this record's entry under the same key: no success claimed.
  EXPECT_EQ(USERCHANGE(h, "Bo Ek", "BO EK", anna), 0);
  EXPECT_EQ(Search("Bo Ek"), bo);

  // A null or empty old name only adds: Bo gets a handle key.
  EXPECT_EQ(USERCHANGE(h, nullptr, "Boss", bo), 1);
  EXPECT_EQ(USERCHANGE(h, "", "Boss", bo), 0);  // already there
  ASSERT_EQ(Save(MakeUser("Bo Ek", "Boss"), bo), bo);
  EXPECT_EQ(Search("BOSS"), bo);
  // Deleting by an old text deletes only this offset's entry.
  EXPECT_EQ(USERCHANGE(h, "Bo Ek", "Bosse", anna), 1);
  EXPECT_EQ(Search("Bo Ek"), bo);
}

TEST_F(BastilTest, TwoThreadsAppendDistinctIndexedRecords) {
  Open();
  constexpr int kEach = 40;
  std::vector<int32_t> offsets[2];
  auto worker = [&](int which) {
    for (int i = 0; i < kEach; ++i) {
      std::string name = "Thread" + std::to_string(which) + " User" + std::to_string(i);
      offsets[which].push_back(Save(MakeUser(name)));
    }
  };
  std::thread a(worker, 0), b(worker, 1);
  a.join();
  b.join();
  std::set<int32_t> all;
  for (int which = 0; which < 2; ++which)
    for (int i = 0; i < kEach; ++i) {
      int32_t off = offsets[which][i];
      ASSERT_GE(off, 0);
      ASSERT_EQ(off % static_cast<int32_t>(kSize), 0);
      all.insert(off);
      std::string name = "Thread" + std::to_string(which) + " User" + std::to_string(i);
      UserRecord rec{};
      ASSERT_EQ(USERSEARCH(h, name.c_str(), &rec, kSize), off) << name;
      EXPECT_EQ(Name(rec), name);
    }
  EXPECT_EQ(all.size(), 2u * kEach);
  EXPECT_EQ(USERCOUNT(h, kSize), 2u * kEach);
}

// Writes that the file system refuses are reported, and a refused append
// leaves neither a record nor a key behind.
TEST_F(BastilTest, FailedWritesAreReported) {
  Open();
  ASSERT_EQ(Save(MakeUser("Anna Berg")), 0);
  ASSERT_EQ(Save(MakeUser("Bo Ek")), static_cast<int32_t>(kSize));

  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 2 * kSize;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int32_t appended = Save(MakeUser("Cy Dahl", "Cyd"));
  UserRecord rec = MakeUser("Anna Berg");
  int rewrite = USERWRITERECORD(h, 0, &rec, kSize);
  int beyond = USERWRITERECORD(h, static_cast<int32_t>(2 * kSize), &rec, kSize);
  int32_t inPlaceBeyond = Save(rec, static_cast<int32_t>(2 * kSize));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(appended, -1);
  EXPECT_EQ(rewrite, 0);
  EXPECT_EQ(beyond, -1);
  EXPECT_EQ(inPlaceBeyond, -1);
  EXPECT_EQ(USERCOUNT(h, kSize), 2u);
  EXPECT_EQ(Search("Cy Dahl"), -1);
  EXPECT_EQ(Search("Cyd"), -1);
  EXPECT_EQ(Save(MakeUser("Cy Dahl", "Cyd")), static_cast<int32_t>(2 * kSize));  // and it works again
  EXPECT_EQ(Search("cyd"), static_cast<int32_t>(2 * kSize));
}

// Record locks of another writer (another process, or here another open of
// the file) are respected: a record it holds is not written over, and an
// append waits while it holds the record after the end, then lands behind
// the record that writer adds.
TEST_F(BastilTest, WritersKeepOutOfRecordsAnotherHolds) {
  Open();
  ASSERT_EQ(Save(MakeUser("Anna Berg")), 0);
  plat::UniqueFd other(::open(users.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(other);
  const auto city = [&](size_t i) { return std::string(userbase::FieldText(ReadUsers(users).at(i).city)); };

  ASSERT_EQ(plat::LockRange(other.get(), 0, kSize, plat::LockKind::Exclusive, 0), plat::kNoError);
  const UserRecord moved = MakeUser("Anna Berg", "", "Elsewhere");
  EXPECT_EQ(USERWRITERECORD(h, 0, &moved, kSize), -1);
  EXPECT_EQ(Save(moved, 0), -1);
  EXPECT_EQ(city(0), "Springfield");
  ASSERT_EQ(plat::UnlockRange(other.get(), 0, kSize), plat::kNoError);
  EXPECT_EQ(USERWRITERECORD(h, 0, &moved, kSize), 0);
  EXPECT_EQ(city(0), "Elsewhere");

  ASSERT_EQ(plat::LockRange(other.get(), kSize, kSize, plat::LockKind::Exclusive, 0), plat::kNoError);
  // The other writer finishes once our append waits for the record (the
  // first sleep of this thread: the library polls the lock).
  const pid_t appender = gettid();
  std::thread writer([&] {
    EXPECT_TRUE(plattest::WaitUntilAsleep(appender));
    const UserRecord theirs = MakeUser("Other Writer");
    EXPECT_TRUE(plat::WriteAllAt(other.get(), &theirs, kSize, static_cast<off_t>(kSize)));
    EXPECT_EQ(plat::UnlockRange(other.get(), kSize, kSize), plat::kNoError);
  });
  const int32_t mine = Save(MakeUser("Cy Dahl"));
  writer.join();
  EXPECT_EQ(mine, static_cast<int32_t>(2 * kSize));
  const std::vector<UserRecord> all = ReadUsers(users);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(Name(all[1]), "Other Writer");
  EXPECT_EQ(Name(all[2]), "Cy Dahl");
  EXPECT_EQ(Search("Cy Dahl"), static_cast<int32_t>(2 * kSize));
}

// The user file named in another case is found case-blind, and writes
// through it go on (the check for a replaced file resolves the name alike).
TEST_F(BastilTest, NameInAnotherCaseWritesAsUsual) {
  WriteUsers(users, {MakeUser("Anna Berg")});
  {
    KelvakTree* t = INITBPLUS();
    KelvakIndex* ix = MAKEINDEX(t, index.c_str(), 0);
    KelvakKey* k = INITKEY(t);
    SETKEY(k, KeyOf("Anna Berg").c_str());
    SETRECORDOFFSET(k, 0);
    ASSERT_EQ(ADDKEY(t, k, ix), 1);
    DEINITBPLUS(t);
  }
  ASSERT_EQ(USEROPEN(bbs.Path("USERS").c_str(), &h), USER_OK);
  EXPECT_EQ(Save(MakeUser("Bo Ek")), static_cast<int32_t>(kSize));
  UserRecord rec = MakeUser("Anna Berg", "", "Elsewhere");
  EXPECT_EQ(Search("Anna Berg"), 0);
  EXPECT_EQ(USERWRITERECORD(h, 0, &rec, kSize), 0);
  UserRecord bo = MakeUser("Bo Eklund");
  EXPECT_EQ(Save(bo, static_cast<int32_t>(kSize)), static_cast<int32_t>(kSize));
  EXPECT_EQ(USERCHANGE(h, "Bo Ek", "Bo Eklund", static_cast<int32_t>(kSize)), 1);
  EXPECT_EQ(Search("Bo Eklund"), static_cast<int32_t>(kSize));
  EXPECT_EQ(std::string(userbase::FieldText(ReadUsers(users)[0].city)), "Elsewhere");
}

// "Users" missing beside a "Users.New": a pack was cut short, and a new
// empty user file would hide the users waiting there.
TEST_F(BastilTest, NoNewUserFileBesideAPackCutShort) {
  WriteUsers(bbs.Path("Users.New"), {MakeUser("Anna Berg")});
  EXPECT_EQ(USEROPEN(users.c_str(), &h), USER_OPEN_FILE_FAILED);
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(fs::exists(users));
  EXPECT_FALSE(fs::exists(index));
  EXPECT_EQ(ReadUsers(bbs.Path("Users.New")).size(), 1u);
}

TEST_F(BastilTest, CloseReportsTheFile) {
  EXPECT_EQ(USERCLOSE(nullptr), -1);
  Open();
  EXPECT_EQ(USERCLOSE(h), 0);
  h = nullptr;
}

}  // namespace
