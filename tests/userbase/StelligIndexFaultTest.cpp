// The user base when its index fails under it: a key buffer that cannot be
// had, a key that cannot be written, or a flush or close of the index that
// reports a failed write or sync (the index library's answer when the disk
// did not take the pages). The packer and the rebuild end with the old
// files in place (never dropping a user as a duplicate), and libbastil takes
// back an append whose keys did not reach the disk and reports a close that
// failed.
//
// This program puts its own INITKEY, KelvakAppendKey, BUFFERFLUSH and
// CLOSEINDEX in front of the library's (they pass every call on; the one a
// case makes fail gets -1 or null, a flush or close after doing its work, as
// a sync that failed after the write), and runs the tools in the process.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <ctime>

#include "UserFixture.h"
#include "userbase/Bastil.h"
#include "userbase/Quellin.h"
#include "userbase/Stellig.h"
#include "userbase/UserIndex.h"
#include "userbase/UserLookup.h"

namespace {
int gFailInitKeyAt = 0;
int gFailAddKeyAt = 0;
int gFailFlushAt = 0;
int gFailCloseAt = 0;
int gInitKeyCalls = 0;
int gAddKeyCalls = 0;
int gFlushCalls = 0;
int gCloseCalls = 0;

// Reads and fstat calls on this descriptor fail with EIO (-1: none).
int gFailIoFd = -1;

void ResetFaults() {
  gFailIoFd = -1;
  gFailInitKeyAt = gFailAddKeyAt = gFailFlushAt = gFailCloseAt = 0;
  gInitKeyCalls = gAddKeyCalls = gFlushCalls = gCloseCalls = 0;
}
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

int BUFFERFLUSH(KelvakTree* tree, KelvakIndex* index) {
  using Fn = int (*)(KelvakTree*, KelvakIndex*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "BUFFERFLUSH"));
  const int rc = real(tree, index);
  return ++gFlushCalls == gFailFlushAt ? -1 : rc;
}

// The platform layer reads with pread and sizes files with fstat.
__attribute__((visibility("default"))) ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  using Fn = ssize_t (*)(int, void*, size_t, off_t);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pread"));
  if (fd >= 0 && fd == gFailIoFd) {
    errno = EIO;
    return -1;
  }
  return real(fd, buf, count, offset);
}

__attribute__((visibility("default"))) int fstat(int fd, struct stat* st) {
  using Fn = int (*)(int, struct stat*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fstat"));
  if (fd >= 0 && fd == gFailIoFd) {
    errno = EIO;
    return -1;
  }
  return real(fd, st);
}

int CLOSEINDEX(KelvakTree* tree, KelvakIndex* index) {
  using Fn = int (*)(KelvakTree*, KelvakIndex*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "CLOSEINDEX"));
  const int rc = real(tree, index);
  return ++gCloseCalls == gFailCloseAt ? -1 : rc;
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
    int initKeyAt, addKeyAt, flushAt = 0, closeAt = 0;
  };
  // Calls: one INITKEY for the new index's keys, then one KelvakAppendKey a key in
  // key order (three names and Anna's handle).
  const Case cases[] = {
      {"no key buffer", 1, 0},
      {"the second key not written", 0, 2},
      {"the last key not written", 0, 4},
      {"the new index's flush fails", 0, 0, 1, 0},
      {"the new index's close fails", 0, 0, 0, 1},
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
    ResetFaults();
    gFailInitKeyAt = c.initKeyAt;
    gFailAddKeyAt = c.addKeyAt;
    gFailFlushAt = c.flushAt;
    gFailCloseAt = c.closeAt;
    const int rc = userbase::RunStellig(userbase::StelligOptions{}, out, std::time(nullptr));
    ResetFaults();
    std::fclose(out);
    ASSERT_EQ(chdir(cwd), 0);
    const std::string output(buf);

    EXPECT_EQ(output.find("Duplicate"), std::string::npos) << output;
    if (c.initKeyAt == 0 && c.addKeyAt == 0 && c.flushAt == 0 && c.closeAt == 0) {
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

// The rebuild: a new index whose flush or close fails never replaces the
// old one.
TEST(QuellinIndexFault, FailedFlushKeepsTheOldIndex) {
  for (const char* what : {"flush", "close"}) {
    SCOPED_TRACE(what);
    TempBbs bbs;
    WriteUsers(bbs.Path("Users"), {MakeUser("Anna Berg"), MakeUser("Bo Ek")});
    {
      KelvakTree* t = INITBPLUS();
      KelvakIndex* ix = MAKEINDEX(t, bbs.Path("User.Name.Index").c_str(), 0);
      KelvakKey* k = INITKEY(t);
      SETKEY(k, KeyOf("Old Marker").c_str());
      ADDKEY(t, k, ix);
      DEINITBPLUS(t);
    }
    char buf[8192] = {};
    std::FILE* out = fmemopen(buf, sizeof buf - 1, "w");
    ASSERT_NE(out, nullptr);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(bbs.root().c_str()), 0);
    ResetFaults();
    (std::string(what) == "flush" ? gFailFlushAt : gFailCloseAt) = 1;
    const int rc = userbase::RunQuellin(out);
    ResetFaults();
    std::fclose(out);
    ASSERT_EQ(chdir(cwd), 0);
    const std::string output(buf);
    EXPECT_EQ(rc, 8) << output;
    EXPECT_NE(output.find("the old index stays"), std::string::npos) << output;
    IndexDump dump = DumpIndex(bbs.Path("User.Name.Index"), {"Old Marker"});
    EXPECT_EQ(dump.data.size(), 1u);
    EXPECT_EQ(dump.byKey.count("Old Marker"), 1u);
    EXPECT_FALSE(fs::exists(bbs.Path("User.Name.Index.New")));
  }
}

// libbastil: an append whose keys could not be flushed to disk fails and is
// taken back whole (record and keys), so the same save made again goes in;
// a close whose index could not be written says so.
TEST(BastilIndexFault, FailedFlushTakesTheAppendBack) {
  TempBbs bbs;
  UserHandle* h = nullptr;
  ASSERT_EQ(USEROPEN(bbs.Path("Users").c_str(), &h), USER_OK);
  const userbase::UserRecord anna = MakeUser("Anna Berg", "Nightowl");
  const userbase::UserRecord bo = MakeUser("Bo Ek");
  ASSERT_EQ(USERSAVE(h, &anna, -1, userbase::kUserRecordSize), 0);
  ResetFaults();
  gFailFlushAt = 1;
  EXPECT_EQ(USERSAVE(h, &bo, -1, userbase::kUserRecordSize), -1);
  ResetFaults();
  EXPECT_EQ(USERCOUNT(h, userbase::kUserRecordSize), 1u);
  EXPECT_EQ(USERSEARCH(h, "Bo Ek", nullptr, userbase::kUserRecordSize), -1);
  EXPECT_EQ(USERSAVE(h, &bo, -1, userbase::kUserRecordSize), int32_t{userbase::kUserRecordSize});
  EXPECT_EQ(USERSEARCH(h, "Bo Ek", nullptr, userbase::kUserRecordSize), int32_t{userbase::kUserRecordSize});
  EXPECT_EQ(USERSEARCH(h, "Nightowl", nullptr, userbase::kUserRecordSize), 0);
  gFailCloseAt = 1;
  EXPECT_EQ(USERCLOSE(h), -1);
  ResetFaults();
}

// libbastil when "Users" cannot be read: a search says it could not look
// (never "not found"), and an append that cannot learn the file's size
// fails rather than take the file for empty and write over the first user.
TEST(BastilIndexFault, FailedReadIsNoAnswer) {
  TempBbs bbs;
  UserHandle* h = nullptr;
  ASSERT_EQ(USEROPEN(bbs.Path("Users").c_str(), &h), USER_OK);
  const userbase::UserRecord anna = MakeUser("Anna Berg");
  const userbase::UserRecord bo = MakeUser("Bo Ek");
  ASSERT_EQ(USERSAVE(h, &anna, -1, userbase::kUserRecordSize), 0);
  userbase::UserRecord got{};
  ResetFaults();
  gFailIoFd = h->fd;
  EXPECT_EQ(USERSEARCH(h, "Anna Berg", &got, userbase::kUserRecordSize), USER_SEARCH_ERROR);
  EXPECT_EQ(USERSEARCH(h, "Nobody", nullptr, userbase::kUserRecordSize), -1);  // the index says so
  EXPECT_EQ(USERREADRECORD(h, 0, &got, userbase::kUserRecordSize), -1);
  EXPECT_EQ(USERSAVE(h, &bo, -1, userbase::kUserRecordSize), -1);
  ResetFaults();
  EXPECT_EQ(USERCOUNT(h, userbase::kUserRecordSize), 1u);
  EXPECT_EQ(USERSEARCH(h, "Anna Berg", &got, userbase::kUserRecordSize), 0);
  EXPECT_EQ(Name(got), "Anna Berg");
  EXPECT_EQ(USERSEARCH(h, "Bo Ek", nullptr, userbase::kUserRecordSize), -1);
  EXPECT_EQ(USERCLOSE(h), 0);
}

// The read-only lookup of the tosser and the message base tools: a record
// that cannot be read is no answer, never "no such user".
TEST(UserLookupFault, FailedReadIsNoAnswer) {
  TempBbs bbs;
  WriteUsers(bbs.Path("Users"), {MakeUser("Anna Berg", "Nightowl")});
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(bbs.root().c_str()), 0);
  std::FILE* sink = std::fopen("/dev/null", "w");
  const int rebuilt = userbase::RunQuellin(sink);
  std::fclose(sink);
  ASSERT_EQ(rebuilt, 0);
  ASSERT_EQ(userbase::UserIndexOpen(), 0);
  EXPECT_EQ(userbase::UserIndexLookup("nightowl"), 0);
  ResetFaults();
  gFailIoFd = userbase::UserIndexGlobals().usersFd;
  EXPECT_EQ(userbase::UserIndexLookup("Anna Berg"), userbase::kUserLookupError);
  userbase::UserRecord rec{};
  EXPECT_EQ(userbase::UserRecordRead(0, rec), EIO);
  ResetFaults();
  EXPECT_EQ(userbase::UserIndexLookup("Anna Berg"), 0);
  EXPECT_EQ(userbase::UserIndexLookup("Nobody"), -1);
  EXPECT_EQ(userbase::UserIndexClose(), 0);
  ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
