// The index library from several threads of one program at once: threads
// sharing one tree and one index handle (each with its own key buffer),
// threads with trees of their own opening and closing the same file through
// the registry, and a reader walking the index meanwhile. Run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvak/Kelvak.h"
#include "support/TempDir.h"

namespace {

constexpr int kThreads = 4;
constexpr int kKeysEach = 120;

std::string KeyText(int thread, int i) { return "T" + std::to_string(thread) + "-" + std::to_string(1000 + i); }

// Adds the thread's keys, committing every 30, and finds each after its commit.
// Returns the number of keys that went wrong.
int AddAndFind(KelvakTree* tree, KelvakIndex* ix, int thread) {
  int wrong = 0;
  KelvakKey* key = INITKEY(tree);
  for (int i = 0; i < kKeysEach; ++i) {
    SETKEY(key, KeyText(thread, i).c_str());
    SETRECORDOFFSET(key, static_cast<uint32_t>(thread * 10000 + i));
    if (ADDKEY(tree, key, ix) != 1) ++wrong;
    if (i % 30 == 29 && BUFFERFLUSH(tree, ix) != 1) ++wrong;
  }
  if (BUFFERFLUSH(tree, ix) != 1) ++wrong;
  for (int i = 0; i < kKeysEach; ++i) {
    SETKEY(key, KeyText(thread, i).c_str());
    if (FINDKEY(tree, key, ix) != 1 || GETRECORDOFFSET(key) != static_cast<uint32_t>(thread * 10000 + i)) ++wrong;
  }
  DEINITKEY(tree, key);
  return wrong;
}

TEST(KelvakThreads, SharedAndOwnHandlesOnOneFileLoseNothing) {
  plattest::TempDir dir;
  const std::string file = dir / "Shared.Index";
  KelvakTree* tree = INITBPLUS();
  KelvakIndex* shared = MAKEINDEX(tree, file.c_str(), 0);
  ASSERT_NE(shared, nullptr);

  std::atomic<bool> writing{true};
  std::vector<int> wrong(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      if (t % 2 == 0) {
        // The program's tree and handle, shared.
        wrong[static_cast<size_t>(t)] = AddAndFind(tree, shared, t);
        return;
      }
      // A tree of its own: the same file opened again goes to the same
      // environment through the registry; opened and closed meanwhile by
      // yet another handle of the thread's.
      KelvakTree* own = INITBPLUS();
      KelvakIndex* ix = OPENINDEX(own, file.c_str(), 0);
      if (ix == nullptr) return;
      int w = AddAndFind(own, ix, t);
      for (int round = 0; round < 20; ++round) {
        KelvakTree* brief = INITBPLUS();
        KelvakIndex* again = OPENINDEX(brief, file.c_str(), 0);
        if (again == nullptr || CLOSEINDEX(brief, again) != 1) ++w;
        DEINITBPLUS(brief);
      }
      if (CLOSEINDEX(own, ix) != 1) ++w;
      DEINITBPLUS(own);
      wrong[static_cast<size_t>(t)] = w;
    });
  }
  // A reader walks the index in order while the writers commit.
  int disorder = 0;
  std::thread reader([&] {
    KelvakTree* own = INITBPLUS();
    KelvakIndex* ix = OPENINDEX(own, file.c_str(), 0);
    KelvakKey* key = INITKEY(own);
    while (ix != nullptr && writing) {
      // The keys sort as their data do, so a walk sees the data rising.
      int64_t last = -1;
      for (int rc = FIRSTKEY(own, key, ix); rc == 1; rc = NEXTKEY(own, key, ix)) {
        const int64_t now = GETRECORDOFFSET(key);
        if (now <= last) ++disorder;
        last = now;
      }
    }
    DEINITKEY(own, key);
    if (ix != nullptr) CLOSEINDEX(own, ix);
    DEINITBPLUS(own);
  });
  for (std::thread& t : threads) t.join();
  writing = false;
  reader.join();
  EXPECT_EQ(disorder, 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[static_cast<size_t>(t)], 0) << "thread " << t;

  // Every key of every thread is there once.
  KelvakKey* key = INITKEY(tree);
  std::set<uint32_t> seen;
  int entries = 0;
  for (int rc = FIRSTKEY(tree, key, shared); rc == 1; rc = NEXTKEY(tree, key, shared)) {
    seen.insert(GETRECORDOFFSET(key));
    ++entries;
  }
  EXPECT_EQ(entries, kThreads * kKeysEach);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kKeysEach));
  DEINITKEY(tree, key);
  EXPECT_EQ(DEINITBPLUS(tree), 1);
}

}  // namespace
