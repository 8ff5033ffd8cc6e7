// The user file packer when the new index fails under it: a key buffer that
// cannot be had or a key that cannot be written ends the pack with the old
// files in place, instead of dropping the user as a duplicate.
//
// This program puts its own INITKEY and KelvakAppendKey in front of the library's
// (they pass every call on, except the one a case makes fail), and runs the
// packer in the process.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "UserFixture.h"
#include "userbase/Stellig.h"

namespace {
int gFailInitKeyAt = 0;
int gFailAddKeyAt = 0;
int gInitKeyCalls = 0;
int gAddKeyCalls = 0;
}  // namespace

extern "C" {
KelvakKey* INITKEY(KelvakTree* tree) {
  using Fn = KelvakKey* (*)(KelvakTree*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "INITKEY"));
  if (++gInitKeyCalls == gFailInitKeyAt) return nullptr;
  return real(tree);
}

int KelvakAppendKey(KelvakTree* tree, KelvakKey* key, KelvakIndex* index) {
  using Fn = int (*)(KelvakTree*, KelvakKey*, KelvakIndex*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "KelvakAppendKey"));
  if (++gAddKeyCalls == gFailAddKeyAt) return -1;
  return real(tree, key, index);
}
}

namespace {

using namespace ubtest;

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(StelligIndexFault, FailedIndexStopsThePackAndKeepsTheOldFiles) {
  struct Case {
    const char* what;
    int initKeyAt, addKeyAt;
  };
  // Calls: one INITKEY for the new index's keys, then one KelvakAppendKey a key in
  // key order (three names and Anna's handle).
  const Case cases[] = {
      {"no key buffer", 1, 0},
      {"the second key not written", 0, 2},
      {"the last key not written", 0, 4},
      {"nothing fails", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempBbs bbs;
    const std::vector<userbase::UserRecord> users = {MakeUser("Anna Berg", "Nightowl"), MakeUser("Bo Ek"),
                                                     MakeUser("Cy Dahl")};
    WriteUsers(bbs.Path("Users"), users);
    {
      KelvakTree* t = INITBPLUS();
      ASSERT_NE(MAKEINDEX(t, bbs.Path("User.Name.Index").c_str(), 0), nullptr);
      DEINITBPLUS(t);
    }
    const std::string before = ReadAll(bbs.Path("Users"));

    char buf[8192] = {};
    std::FILE* out = fmemopen(buf, sizeof buf - 1, "w");
    ASSERT_NE(out, nullptr);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(bbs.root().c_str()), 0);
    gInitKeyCalls = gAddKeyCalls = 0;
    gFailInitKeyAt = c.initKeyAt;
    gFailAddKeyAt = c.addKeyAt;
    const int rc = userbase::RunStellig(userbase::StelligOptions{}, out, std::time(nullptr));
    gFailInitKeyAt = gFailAddKeyAt = 0;
    std::fclose(out);
    ASSERT_EQ(chdir(cwd), 0);
    const std::string output(buf);

    EXPECT_EQ(output.find("Duplicate"), std::string::npos) << output;
    if (c.initKeyAt == 0 && c.addKeyAt == 0) {
      EXPECT_EQ(rc, 0) << output;
      EXPECT_EQ(ReadUsers(bbs.Path("Users")).size(), 3u);
      continue;
    }
    EXPECT_EQ(rc, 3) << output;
    EXPECT_NE(output.find("User File Not Replaced"), std::string::npos) << output;
    EXPECT_EQ(ReadAll(bbs.Path("Users")), before);
    EXPECT_TRUE(fs::exists(bbs.Path("User.Name.Index")));
    EXPECT_FALSE(fs::exists(bbs.Path("Users.New")));
    EXPECT_FALSE(fs::exists(bbs.Path("User.New.Name.Index")));
    EXPECT_FALSE(fs::exists(bbs.Path("Users.Old")));
  }
}

}  // namespace
