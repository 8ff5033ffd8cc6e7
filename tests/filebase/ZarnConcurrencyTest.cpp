// Several programs on one base: the save mutex held by another program, its
// holder killed, and two processes appending at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FileBaseFixture.h"
#include "ZarnTestSupport.h"
#include "filebase/Zarn.h"
#include "platform/ChildProcess.h"
#include "platform/NamedSem.h"
#include "support/TempDir.h"

namespace filebasetest {
namespace {

// Another program that takes "\SEM32\ZarnSaveSem" and keeps it.
plattest::Child HoldSaveMutex() {
  return plattest::Child([](int ready) {
    plat::NamedMutex m;
    if (m.Open("\\SEM32\\ZarnSaveSem") != 0 || m.Request(1000) != 0) return 1;
    plattest::Child::Signal(ready);
    for (;;) pause();
  });
}

TEST_F(ZarnBaseTest, MutexHeldElsewhereGives92AndItsHolderDyingFreesIt) {
  ASSERT_EQ(ZARNFINDEXACT(h_, "ALPHA.ZIP", 1000), 0u);
  FileBaseHandle* other = nullptr;
  ASSERT_EQ(ZARNOPEN(Files().c_str(), &other, 0), 0u);
  ASSERT_EQ(ZARNFINDEXACT(other, "NEXT.ZIP", 1001), 0u);
  {
    plattest::Child holder = HoldSaveMutex();
    ASSERT_TRUE(holder.WaitReady());
    // Both kinds of change wait their 5000 ms side by side.
    uint32_t descRc = 0;
    const auto start = std::chrono::steady_clock::now();
    std::thread desc([&] { descRc = ZARNSETFILEDESCRIPTION(other, "blocked\n"); });
    EXPECT_EQ(ZARNDELETEINDEXENTRIES(h_), static_cast<uint32_t>(ZARN_MUTEX_TIMEOUT));
    desc.join();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(descRc, static_cast<uint32_t>(ZARN_DESC_MUTEX_TIMEOUT));
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    holder.Kill(SIGKILL);
    holder.Join();
  }
  // Nothing was changed while it was held ...
  EXPECT_EQ(ZARNFINDEXACT(h_, "ALPHA.ZIP", 1000), 0u);
  EXPECT_EQ(Description(), "Alpha\n");
  // ... and the dead holder's mutex goes to the next requester at once.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZARNDELETEINDEXENTRIES(h_), 0u);
  EXPECT_EQ(ZARNSETFILEDESCRIPTION(other, "free again\n"), 0u);
  // Either call waiting out its 5000 ms would take the pair past this.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_EQ(ZARNFINDEXACT(h_, "ALPHA.ZIP", 1000), static_cast<uint32_t>(ZARN_NO_RECORD));
  EXPECT_EQ(ZARNCLOSE(other), 0u);
}

// A set of new indexes that a stopped re-indexer left marked ready is put
// in place by an open only under the save mutex: two programs trading the
// same pair would trade it back. While another program holds it the open
// fails and leaves the set; once the holder is gone the next open puts it
// in place.
TEST_F(ZarnBaseTest, AReadySetOfNewIndexesGoesInOnlyUnderTheMutex) {
  const std::filesystem::path files = Files(), folder = files / "Reindex";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  const char* const set[] = {"File.Area.Name.Index", "File.Area.Dated.Index", "File.Name.Index"};
  auto inode = [](const std::filesystem::path& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0ull;
  };
  // Copies of the indexes in place: a new set with the same entries.
  std::string mark = "READY";
  std::vector<unsigned long long> oldInodes, newInodes;
  for (const char* name : set) {
    std::filesystem::copy_file(files / name, folder / name);
    oldInodes.push_back(inode(files / name));
    newInodes.push_back(inode(folder / name));
    mark += " " + std::to_string(newInodes.back());
  }
  plattest::WriteFile((folder / "Ready").string(), mark + "\r\n");
  auto liveInodes = [&] {
    std::vector<unsigned long long> out;
    for (const char* name : set) out.push_back(inode(files / name));
    return out;
  };
  FileBaseHandle* other = nullptr;
  {
    plattest::Child holder = HoldSaveMutex();
    ASSERT_TRUE(holder.WaitReady());
    EXPECT_EQ(ZARNOPEN(Files().c_str(), &other, 0), static_cast<uint32_t>(ZARN_MUTEX_TIMEOUT));
    EXPECT_EQ(liveInodes(), oldInodes);
    EXPECT_TRUE(std::filesystem::exists(folder / "Ready"));
    holder.Kill(SIGKILL);
    holder.Join();
  }
  ASSERT_EQ(ZARNOPEN(Files().c_str(), &other, 0), 0u);
  EXPECT_EQ(liveInodes(), newInodes);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(ZARNFINDEXACT(other, "ALPHA.ZIP", 1000), 0u);
  EXPECT_EQ(ZARNCLOSE(other), 0u);
}

TEST_F(ZarnBaseTest, SecondProgramOpensTheMutexAndIsSerialised) {
  // A program that comes later opens the existing mutex; one that is alone
  // creates it.
  plattest::Child second([this](int ready) {
    ZARNDEINIT();  // forget the parent's: this program starts on its own
    if (ZARNINIT() != 0) return 1;
    FileBaseHandle* h = nullptr;
    if (ZARNOPEN(Files().c_str(), &h, 0) != 0 || ZARNFINDEXACT(h, "ZED.ZIP", 10001) != 0) return 2;
    if (ZARNDELETEINDEXENTRIES(h) != 0) return 3;
    plattest::Child::Signal(ready);
    ZARNCLOSE(h);
    ZARNDEINIT();
    return 0;
  });
  ASSERT_TRUE(second.WaitReady());
  EXPECT_EQ(second.Join(), 0);
  EXPECT_EQ(ZARNFINDEXACT(h_, "ZED.ZIP", 10001), static_cast<uint32_t>(ZARN_NO_RECORD));
}

// Two writers append records, descriptions and paths to one base at once,
// as two programs or as two threads of one program (each with its own
// handle): every record, description and path lands once, each at its own
// offset, and the indexes find them all.
void AppendSideBySide(bool asThreads) {
  plattest::ScopedIpcDir ipc;
  plattest::TempDir dir;
  const std::string files = dir / "Files";
  ASSERT_EQ(ZARNINIT(), 0u);
  SampleBase empty;
  ASSERT_EQ(WriteBaseWithLibrary(files, empty), 0u);
  constexpr int kRecords = 60;
  constexpr int kPaths = 40;
  const auto append = [&files](char who, const std::function<void()>& ready) {
    FileBaseHandle* h = nullptr;
    if (ZARNOPEN(files.c_str(), &h, 0) != 0) return 1;
    ready();
    for (int i = 0; i < kRecords; ++i) {
      const std::string name = std::string(1, who) + std::to_string(i) + ".ZIP";
      ZARNZEROFILERECORD(h);
      ZARNSETFILENAME(h, name.c_str());
      ZARNSETFILEAREA(h, 7);
      ZARNSETINDEXRECORDOFFSET(h, -1);
      ZARNSETINDEXFILENAME(h, name.c_str());
      ZARNSETINDEXAREANUMBER(h, 7);
      if (ZARNSETFILERECORD(h) != 0 || ZARNADDINDEXENTRIES(h) != 0) return 2;
      if (i % 3 == 0 && (ZARNSETFILEDESCRIPTION(h, (name + " text\nsecond line\n").c_str()) != 0 ||
                         ZARNSETFILERECORD(h) != 0))
        return 3;
      if (i < kPaths && ZARNWRITEFILEPATH(h, -1, ("c:\\" + name).c_str()) != 0) return 4;
    }
    return static_cast<int>(ZARNCLOSE(h));
  };
  if (asThreads) {
    int a = -1, b = -1;
    std::thread ta([&] { a = append('A', [] {}); });
    std::thread tb([&] { b = append('B', [] {}); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
  } else {
    const auto program = [&append](char who) {
      return [&append, who](int ready) { return append(who, [ready] { plattest::Child::Signal(ready); }); };
    };
    plattest::Child a(program('A'));
    plattest::Child b(program('B'));
    ASSERT_TRUE(a.WaitReady());
    ASSERT_TRUE(b.WaitReady());
    EXPECT_EQ(a.Join(), 0);
    EXPECT_EQ(b.Join(), 0);
  }
  EXPECT_EQ(plattest::ReadFile(files + "/File.Data").size(), 2u * kRecords * FILE_RECORD_SIZE);
  FileBaseHandle* h = nullptr;
  ASSERT_EQ(ZARNOPEN(files.c_str(), &h, 0), 0u);
  std::set<std::string> names;
  ZARNRESETFILEPTR(h);
  while (ZARNRAWREADFILERECORD(h) == 0) {
    char name[31];
    names.insert(ZARNGETFILENAME(h, name));
  }
  EXPECT_EQ(names.size(), 2u * kRecords);
  for (char who : {'A', 'B'})
    for (int i = 0; i < kRecords; ++i) {
      const std::string name = std::string(1, who) + std::to_string(i) + ".ZIP";
      ASSERT_EQ(ZARNFINDEXACT(h, name.c_str(), 7), 0u) << name;
      std::vector<char> text(ZARN_DESCRIPTION_SIZE);
      ZARNGETFILEDESCRIPTION(h, text.data());
      EXPECT_EQ(std::string(text.data()), i % 3 == 0 ? name + " text\nsecond line\n" : "") << name;
    }
  std::set<std::string> paths;
  char buf[ZARN_PATH_SIZE];
  for (int n = 0; ZARNREADFILEPATH(h, n, buf) == 0 && buf[0]; ++n) paths.insert(buf);
  EXPECT_EQ(paths.size(), 2u * kPaths);
  EXPECT_EQ(plattest::ReadFile(files + "/File.Paths").size(), 2u * kPaths * FILE_PATH_RECORD_SIZE);
  EXPECT_EQ(ZARNCLOSE(h), 0u);
  ZARNDEINIT();
}


TEST(ZarnAppend, TwoProcessesNeverGetTheSameOffset) { AppendSideBySide(false); }

// Threads of one program: the library's handles, its save mutex and the
// index registry under it, used side by side (run under ThreadSanitizer).
TEST(ZarnAppend, TwoThreadsNeverGetTheSameOffset) { AppendSideBySide(true); }

}  // namespace
}  // namespace filebasetest
