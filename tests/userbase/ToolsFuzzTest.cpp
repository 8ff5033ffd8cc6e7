// The index rebuild and the packer on random user files (fixed seed): names
// and handles without NUL, with control or high bytes, partial records and
// last-read files of any length. Whatever comes in, both finish and leave an
// index that matches the user file.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <random>

#include "UserFixture.h"
#include "userbase/Quellin.h"
#include "userbase/Stellig.h"

namespace {

using namespace ubtest;
using namespace userbase;

class InDirectory {
 public:
  explicit InDirectory(const fs::path& dir) : home_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(home_); }

 private:
  fs::path home_;
};

void RandomText(std::mt19937& rng, char (&field)[36]) {
  static const std::string pool = "AaBbZz09 ./\\\x01\x1F\x7F\x80\xE4\xFF";
  switch (rng() % 5) {
    case 0:  // a plain name
      SetFieldText(field, "Name " + std::to_string(rng() % 12));
      break;
    case 1:  // empty
      SetFieldText(field, "");
      break;
    case 2:  // no NUL at all
      for (char& c : field) c = pool[rng() % pool.size()];
      break;
    default: {
      std::string s;
      for (size_t n = rng() % 36; n > 0; --n) s.push_back(pool[rng() % pool.size()]);
      SetFieldText(field, s);
    }
  }
}

// Every record's name key, and its handle key when it needs one, points at
// the record itself.
void ExpectIndexMatchesUsers(const TempBbs& bbs, bool everyKeyPresent, int round) {
  std::vector<UserRecord> users = ReadUsers(bbs.Path("Users"));
  KelvakTree* tree = INITBPLUS();
  KelvakKey* key = INITKEY(tree);
  KelvakIndex* ix = OPENINDEX(tree, bbs.Path("User.Name.Index").c_str(), 0);
  ASSERT_NE(ix, nullptr) << "round " << round;
  size_t entries = 0;
  for (int rc = FIRSTKEY(tree, key, ix); rc == 1 && entries <= 2 * users.size(); rc = NEXTKEY(tree, key, ix)) {
    uint32_t off = GETRECORDOFFSET(key);
    ASSERT_EQ(off % kUserRecordSize, 0u) << "round " << round;
    ASSERT_LT(off / kUserRecordSize, users.size()) << "round " << round;
    ++entries;
  }
  EXPECT_LE(entries, 2 * users.size()) << "round " << round;
  for (size_t i = 0; i < users.size(); ++i) {
    const UserRecord& u = users[i];
    std::vector<std::string_view> texts{FieldText(u.name)};
    if (HandleNeedsKey(u)) texts.push_back(FieldText(u.handle));
    for (std::string_view text : texts) {
      SETKEY(key, UserIndexKey(text).data());
      int rc = FINDKEY(tree, key, ix);
      if (everyKeyPresent) {
        ASSERT_EQ(rc, 1) << "round " << round << " user " << i;
        EXPECT_EQ(GETRECORDOFFSET(key), i * kUserRecordSize) << "round " << round << " user " << i;
      } else if (rc == 1) {
        // The rebuild leaves out keys that are taken; a key that is there
        // belongs to a user answering to the same checksum.
        UserRecord& owner = users[GETRECORDOFFSET(key) / kUserRecordSize];
        bool same = UserIndexKey(FieldText(owner.name)) == UserIndexKey(text) ||
                    (HandleNeedsKey(owner) && UserIndexKey(FieldText(owner.handle)) == UserIndexKey(text));
        EXPECT_TRUE(same) << "round " << round << " user " << i;
      }
    }
  }
  DEINITBPLUS(tree);
}

TEST(ToolsFuzzTest, RandomUserFilesRebuildAndPack) {
  std::mt19937 rng(99);
  std::FILE* sink = std::fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  std::time_t now = std::time(nullptr);
  for (int round = 0; round < 40; ++round) {
    TempBbs bbs;
    std::vector<UserRecord> users;
    for (size_t n = rng() % 30; n > 0; --n) {
      UserRecord u = MakeUser("");
      RandomText(rng, u.name);
      RandomText(rng, u.handle);
      u.flags2 = static_cast<uint8_t>(rng() % 8);
      u.lastCall = static_cast<uint32_t>(now) - static_cast<uint32_t>(rng() % (200 * 86400));
      u.security1 = static_cast<uint32_t>(rng() % 30);
      users.push_back(u);
    }
    WriteUsers(bbs.Path("Users"), users, std::string(rng() % 3 == 0 ? rng() % kUserRecordSize : 0, 'p'));
    fs::create_directories(bbs.Path("Message_Bases"));
    for (int f = 0; f < 3; ++f) {
      std::vector<uint32_t> lr;
      for (size_t n = rng() % 40; n > 0; --n) lr.push_back(static_cast<uint32_t>(rng()));
      WriteLastRead(bbs.Path("Message_Bases/" + std::to_string(f) + ".LMR"), lr, std::string(rng() % 4, 'x'));
    }
    ::setenv("VMSG", bbs.Path("Message_Bases").c_str(), 1);

    InDirectory here(bbs.root());
    ASSERT_EQ(RunQuellin(sink), 0) << "round " << round;
    ExpectIndexMatchesUsers(bbs, false, round);

    StelligOptions opts;
    opts.maxDays = rng() % 2 ? static_cast<int>(rng() % 150) : 0;
    opts.exemptLevel = rng() % 2 ? static_cast<int>(rng() % 30) : 0;
    opts.killBackups = rng() % 2;
    opts.renumber = rng() % 2;
    opts.quiet = rng() % 2;
    ASSERT_EQ(RunStellig(opts, sink, now), 0) << "round " << round;
    ExpectIndexMatchesUsers(bbs, true, round);
    size_t kept = ReadUsers(bbs.Path("Users")).size();
    for (int f = 0; f < 3; ++f) {
      auto size = fs::file_size(bbs.Path("Message_Bases/" + std::to_string(f) + ".LMR"));
      EXPECT_TRUE(size < 4 || size == 4 * kept) << "round " << round << " file " << f << " size " << size;
    }
  }
  ::unsetenv("VMSG");
  std::fclose(sink);
}

}  // namespace
