// The index rebuild and the packer run while libbastil writes from threads
// of this process: every write the library reported as done is still there
// afterwards (a key findable, a record with its last change), and a write
// refused during a pack is refused, not lost silently.
#include <fcntl.h>

#include <atomic>
#include <map>
#include <thread>

#include "UserFixture.h"
#include "platform/UniqueFd.h"
#include "userbase/Bastil.h"
#include "userbase/UserBaseLock.h"

namespace {

using namespace ubtest;
using userbase::kUserRecordSize;

constexpr uint32_t kSize = kUserRecordSize;

class UserBaseLive : public ::testing::Test {
 protected:
  void MakeBase(int count, bool deleteEveryFifth) {
    std::vector<UserRecord> list;
    for (int i = 0; i < count; ++i) {
      UserRecord u = MakeUser("Old User " + std::to_string(i));
      if (deleteEveryFifth && i % 5 == 0) u.flags2 = userbase::kFlag2Deleted;
      list.push_back(u);
    }
    WriteUsers(bbs.Path("Users"), list);
    ASSERT_EQ(RunTool(QUELLIN_PATH, {}, bbs).exitCode, 0);
  }

  // Runs `tool` `runs` times while the writers work, then tells them.
  void RunBeside(const std::string& tool, const std::vector<std::string>& args, int runs, std::atomic<bool>& done) {
    for (int i = 0; i < runs; ++i) {
      ToolRun r = RunTool(tool, args, bbs);
      EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    done = true;
  }

  TempBbs bbs;
};

// quellin deletes and rebuilds the index while users are added: each added
// user stays findable.
TEST_F(UserBaseLive, IndexRebuildBesideAppends) {
  MakeBase(300, false);
  UserHandle* h = nullptr;
  ASSERT_EQ(USEROPEN(bbs.Path("Users").c_str(), &h), USER_OK);
  std::atomic<bool> done{false};
  std::map<std::string, int32_t> added;
  int refused = 0;
  // Users are added while the rebuilds run and a few after the last one.
  std::thread writer([&] {
    for (int i = 0, after = 0; after < 20; ++i) {
      if (done) ++after;
      std::string name = "New User " + std::to_string(i);
      UserRecord u = MakeUser(name);
      int32_t off = USERSAVE(h, &u, -1, kSize);
      if (off > 0)
        added[name] = off;
      else
        ++refused;
    }
  });
  RunBeside(QUELLIN_PATH, {}, 4, done);
  writer.join();
  EXPECT_LT(refused, 30);
  EXPECT_EQ(USERCLOSE(h), 0);

  ASSERT_EQ(USEROPEN(bbs.Path("Users").c_str(), &h), USER_OK);
  EXPECT_EQ(USERCOUNT(h, kSize), 300u + added.size());
  int lost = 0;
  for (const auto& [name, off] : added)
    if (USERSEARCH(h, name.c_str(), nullptr, kSize) != off) ++lost;
  EXPECT_EQ(lost, 0) << "of " << added.size() << " added users";
  EXPECT_EQ(USERCLOSE(h), 0);
}

// stellig packs while one thread adds users and another changes existing
// ones: the added users and the last accepted change of each user survive.
TEST_F(UserBaseLive, PackBesideAppendsAndChanges) {
  MakeBase(200, true);
  UserHandle* h = nullptr;
  ASSERT_EQ(USEROPEN(bbs.Path("Users").c_str(), &h), USER_OK);
  std::atomic<bool> done{false};
  std::map<std::string, int32_t> added;
  std::map<std::string, std::string> lastCity;  // name -> city of the last accepted change
  // Both go on while the packs run and for a while after the last one.
  std::thread appender([&] {
    for (int i = 0, after = 0; after < 20; ++i) {
      if (done) ++after;
      std::string name = "New User " + std::to_string(i);
      UserRecord u = MakeUser(name);
      if (USERSAVE(h, &u, -1, kSize) > 0) added[name] = 0;
    }
  });
  std::thread changer([&] {
    for (int round = 0, after = 0; after < 2; ++round) {
      if (done) ++after;
      for (int i = 1; i < 200; ++i) {
        if (i % 5 == 0) continue;
        std::string name = "Old User " + std::to_string(i);
        std::string city = "R" + std::to_string(round);
        for (int attempt = 0; attempt < 3; ++attempt) {
          UserRecord rec{};
          int32_t off = USERSEARCH(h, name.c_str(), &rec, kSize);
          if (off < 0) break;
          userbase::SetFieldText(rec.city, city);
          if (USERWRITERECORD(h, off, &rec, kSize) == 0) {
            lastCity[name] = city;
            break;
          }
        }
      }
    }
  });
  RunBeside(STELLIG_PATH, {"/Q"}, 4, done);
  appender.join();
  changer.join();
  EXPECT_EQ(USERCLOSE(h), 0);

  std::vector<UserRecord> now = ReadUsers(bbs.Path("Users"));
  EXPECT_EQ(now.size(), 160u + added.size());
  std::map<std::string, const UserRecord*> byName;
  for (const UserRecord& u : now) byName[Name(u)] = &u;
  EXPECT_EQ(byName.size(), now.size()) << "a user is in the file twice";
  ASSERT_EQ(USEROPEN(bbs.Path("Users").c_str(), &h), USER_OK);
  int lostUsers = 0, lostChanges = 0;
  for (const auto& [name, unused] : added)
    if (byName.count(name) == 0 || USERSEARCH(h, name.c_str(), nullptr, kSize) < 0) ++lostUsers;
  for (const auto& [name, city] : lastCity)
    if (byName.count(name) == 0 || Name(*byName[name]) != name ||
        std::string(userbase::FieldText(byName[name]->city)) != city)
      ++lostChanges;
  EXPECT_EQ(lostUsers, 0) << "of " << added.size();
  EXPECT_EQ(lostChanges, 0) << "of " << lastCity.size();
  EXPECT_EQ(lastCity.size(), 160u);
  EXPECT_EQ(USERCLOSE(h), 0);
}

// A tool that finds a writer holding the base says so, waits for it and
// then does its work.
TEST_F(UserBaseLive, ToolsWaitForAWriterAndSaySo) {
  for (const char* tool : {QUELLIN_PATH, STELLIG_PATH}) {
    SCOPED_TRACE(tool);
    MakeBase(20, false);
    plat::UniqueFd writer(::open(bbs.Path("Users").c_str(), O_RDWR));
    ASSERT_TRUE(writer);
    ASSERT_EQ(userbase::LockUserBase(writer.get(), plat::LockKind::Shared, 0), 0u);
    // The writer lets go only once the tool has said that it waits.
    bool held = true;
    ToolRun run = RunTool(tool, {"/Q"}, bbs, [&](std::string_view line) {
      if (held && line.find("Waiting for the user base") != std::string_view::npos) {
        userbase::UnlockUserBase(writer.get());
        held = false;
      }
    });
    if (held) userbase::UnlockUserBase(writer.get());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("Waiting for the user base: another program is writing to it...\n"), std::string::npos)
        << run.output;
  }
}

}  // namespace
