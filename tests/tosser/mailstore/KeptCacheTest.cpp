// The bounded cache of the toss's open areas and dupe rings: within its
// bound it keeps what is used; over more keys than it holds, used in turn
// as the areas of a packet come, most of it stays and serves; a new set of
// keys takes the place of an old one; what it drops it hands over first.
#include "tosser/mailstore/KeptCache.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using tosser::mailstore::KeptCache;

namespace {

// Uses of keys first..first+count-1 in turn, `rounds` times; inserts what
// misses. The number of hits.
size_t RoundRobin(KeptCache<int, int>& cache, int first, int count, int rounds) {
  size_t hits = 0;
  for (int r = 0; r < rounds; ++r)
    for (int k = first; k < first + count; ++k) {
      if (int* v = cache.Find(k)) {
        EXPECT_EQ(*v, k * 10);
        ++hits;
      } else {
        cache.Insert(k, k * 10);
      }
      EXPECT_LE(cache.Size(), cache.Capacity());
    }
  return hits;
}

TEST(KeptCache, KeysUsedInTurnOverMoreThanItHoldsAreMostlyFound) {
  struct Case {
    size_t capacity;
    int keys;
  };
  // Least recently used order would find none of these.
  for (const Case c : {Case{2, 3}, Case{16, 17}, Case{16, 40}, Case{100, 150}, Case{100, 390}}) {
    SCOPED_TRACE(testing::Message() << c.capacity << " entries, " << c.keys << " keys");
    KeptCache<int, int> cache(c.capacity);
    RoundRobin(cache, 0, c.keys, 1);
    const size_t kept = c.capacity - std::max<size_t>(1, c.capacity / 16);
    // Every later round finds the kept part.
    EXPECT_GE(RoundRobin(cache, 0, c.keys, 5), 5 * kept);
  }
}

TEST(KeptCache, WithinItsBoundEverythingStaysAndTheLeastRecentlyUsedGoesFirst) {
  std::vector<int> dropped;
  KeptCache<int, int> cache(16, [&](const int& k, int& v) {
    EXPECT_EQ(v, k * 10);
    dropped.push_back(k);
  });
  EXPECT_EQ(RoundRobin(cache, 0, 16, 4), 3u * 16);
  EXPECT_TRUE(dropped.empty());
  // Keys 0..14 used again; 15 is now the least recently used of all.
  EXPECT_EQ(RoundRobin(cache, 0, 15, 1), 15u);
  cache.Insert(99, 990);
  EXPECT_EQ(dropped, std::vector<int>{15});
  EXPECT_EQ(cache.Find(15), nullptr);
  for (int k = 0; k < 15; ++k) EXPECT_NE(cache.Find(k), nullptr) << k;
}

TEST(KeptCache, ANewSetOfKeysTakesThePlaceOfAnOldOne) {
  KeptCache<int, int> cache(32);
  RoundRobin(cache, 0, 32, 3);
  // From now on other keys only, more than the rotating part holds: the
  // old ones go stale and the new set comes to be found whole.
  RoundRobin(cache, 1000, 30, 20);
  EXPECT_EQ(RoundRobin(cache, 1000, 30, 1), 30u);
  // The same with a new set larger than the cache: its kept part fills.
  KeptCache<int, int> wide(32);
  RoundRobin(wide, 0, 32, 3);
  RoundRobin(wide, 1000, 64, 20);
  EXPECT_EQ(RoundRobin(wide, 1000, 64, 1), 30u);
}

TEST(KeptCache, DropsEachEntryOnceAndTakesValuesOutWhole) {
  std::multiset<std::string> dropped;
  KeptCache<std::string, std::string> cache(4, [&](const std::string& k, std::string& v) {
    EXPECT_EQ(v, "value of " + k);
    dropped.insert(k);
  });
  size_t inserted = 0;
  for (int r = 0; r < 3; ++r)
    for (int i = 0; i < 9; ++i) {
      const std::string k = "k" + std::to_string(i * (r + 1) % 7);
      if (!cache.Find(k)) {
        cache.Insert(k, "value of " + k);
        ++inserted;
      }
    }
  // Everything that left was handed over once: what is in the cache is
  // what was put in and not handed over.
  EXPECT_EQ(inserted - dropped.size(), cache.Size());
  size_t held = 0;
  cache.ForEach([&](const std::string& k, std::string& v) {
    EXPECT_EQ(v, "value of " + k);
    ++held;
  });
  EXPECT_EQ(held, cache.Size());
  EXPECT_EQ(cache.Size(), 4u);
  // A smaller bound drops what is beyond it; Erase and Clear drop nothing.
  const size_t before = dropped.size();
  cache.SetCapacity(2);
  EXPECT_EQ(cache.Size(), 2u);
  EXPECT_EQ(dropped.size(), before + 2);
  std::string one;
  cache.ForEach([&](const std::string& k, std::string&) { one = k; });
  cache.Erase(one);
  EXPECT_EQ(cache.Find(one), nullptr);
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(dropped.size(), before + 2);
}

}  // namespace
