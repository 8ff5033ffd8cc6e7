// Kelvak against a model of ordered (key, data) pairs, walks that survive
// changes, file replacement, and readers in another thread and process.
#include "kelvak/Kelvak.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"
#include "support/SmallDisk.h"
#include "support/TracedChild.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Pair = std::pair<std::string, uint32_t>;  // std::string orders as unsigned bytes

// No index in these tests holds more entries: a walk past this is a loop.
constexpr size_t kWalkLimit = 20000;

using plattest::TempDir;

// The text of a positioned buffer is not exported; the tests learn it by
// giving every entry a data value that names its key in this table.
std::vector<std::string>* gTexts = nullptr;

Pair Current(KelvakKey* k) {
  uint32_t d = GETRECORDOFFSET(k);
  return {gTexts != nullptr && d < gTexts->size() ? (*gTexts)[d] : std::string(), d};
}

class KelvakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = INITBPLUS();
    ASSERT_NE(tree, nullptr);
    key = INITKEY(tree);
    ASSERT_NE(key, nullptr);
  }
  void TearDown() override { EXPECT_EQ(DEINITBPLUS(tree), 1); }

  int Add(KelvakIndex* ix, const std::string& text, uint32_t data) {
    SETKEY(key, text.c_str());
    SETRECORDOFFSET(key, data);
    return ADDKEY(tree, key, ix);
  }
  int Delete(KelvakIndex* ix, const std::string& text, uint32_t data) {
    SETKEY(key, text.c_str());
    SETRECORDOFFSET(key, data);
    return DELETEKEY(tree, key, ix);
  }
  // Every pair of the index, first to last.
  std::vector<Pair> All(KelvakIndex* ix) {
    std::vector<Pair> out;
    KelvakKey* k = INITKEY(tree);
    for (int rc = FIRSTKEY(tree, k, ix); rc == 1 && out.size() < kWalkLimit; rc = NEXTKEY(tree, k, ix))
      out.push_back(Current(k));
    DEINITKEY(tree, k);
    return out;
  }

  TempDir dir;
  KelvakTree* tree = nullptr;
  KelvakKey* key = nullptr;
};

// --- The model --------------------------------------------------------------

struct ModelCursor {
  KelvakKey* key = nullptr;
  bool placed = false;
  Pair pos;
  bool before = false;
};

class Model {
 public:
  explicit Model(bool dups) : dups_(dups) {}
  int Add(const Pair& p) {
    if (dups_ ? pairs_.count(p) != 0 : HasKey(p.first)) return 0;
    pairs_.insert(p);
    return 1;
  }
  int Delete(const Pair& p) { return pairs_.erase(p) != 0 ? 1 : 0; }
  bool HasKey(const std::string& k) const {
    auto it = pairs_.lower_bound({k, 0});
    return it != pairs_.end() && it->first == k;
  }
  std::optional<Pair> From(const Pair& p, bool strict) const {
    auto it = strict ? pairs_.upper_bound(p) : pairs_.lower_bound(p);
    if (it == pairs_.end()) return std::nullopt;
    return *it;
  }
  std::optional<Pair> Before(const Pair& p) const {
    auto it = pairs_.lower_bound(p);
    if (it == pairs_.begin()) return std::nullopt;
    return *std::prev(it);
  }
  std::vector<Pair> All() const { return {pairs_.begin(), pairs_.end()}; }

 private:
  bool dups_;
  std::set<Pair> pairs_;
};

// Random adds, deletes, finds, locates and walks with several buffers at
// once, flushes and reopens, checked step by step against the model.
void RunModel(KelvakTree* tree, const std::string& file, bool dups, uint32_t seed) {
  std::mt19937 rng(seed);
  // Short keys over a small alphabet, so keys repeat and neighbour; the
  // alphabet straddles 0x7F/0x80 and ends at 0xFF to check unsigned order.
  const std::string alphabet = std::string("0AZ\x7F\x80\xFF", 6);
  std::vector<std::string> texts;
  for (char a : alphabet)
    for (char b : alphabet) texts.push_back(std::string{a, b});
  for (char a : alphabet) texts.push_back(std::string(1, a));
  // Data names the key: the entry's index in a table that repeats the texts
  // four times, so equal keys can carry four different data values.
  std::vector<std::string> named;
  for (int copy = 0; copy < 4; ++copy) named.insert(named.end(), texts.begin(), texts.end());
  gTexts = &named;
  auto text = [&] { return texts[rng() % texts.size()]; };
  auto dataOf = [&](const std::string& t, int copy) {
    auto idx = static_cast<uint32_t>(std::find(texts.begin(), texts.end(), t) - texts.begin());
    return idx + static_cast<uint32_t>(copy * texts.size());
  };

  Model model(dups);
  KelvakIndex* ix = MAKEINDEX(tree, file.c_str(), dups ? 1 : 0);
  ASSERT_NE(ix, nullptr);
  KelvakKey* op = INITKEY(tree);
  std::vector<ModelCursor> cursors(3);
  for (auto& c : cursors) c.key = INITKEY(tree);

  auto check = [&](KelvakKey* k, int rc, const std::optional<Pair>& want, const char* what, int step) {
    ASSERT_EQ(rc, want ? 1 : -1) << what << " at step " << step;
    if (want) {
      ASSERT_EQ(Current(k), *want) << what << " at step " << step;
    }
  };

  for (int step = 0; step < 6000; ++step) {
    int what = static_cast<int>(rng() % 100);
    std::string t = text();
    uint32_t d = dataOf(t, static_cast<int>(rng() % 4));
    if (what < 35) {
      SETKEY(op, t.c_str());
      SETRECORDOFFSET(op, d);
      ASSERT_EQ(ADDKEY(tree, op, ix), model.Add({t, d})) << "add at step " << step;
    } else if (what < 55) {
      // Mostly delete pairs that exist, sometimes a pair with the right key
      // but the wrong data, which must stay.
      std::vector<Pair> all = model.All();
      Pair p = all.empty() || rng() % 4 == 0 ? Pair{t, d} : all[rng() % all.size()];
      SETKEY(op, p.first.c_str());
      SETRECORDOFFSET(op, p.second);
      ASSERT_EQ(DELETEKEY(tree, op, ix), model.Delete(p)) << "delete at step " << step;
    } else if (what < 62) {
      SETKEY(op, t.c_str());
      int rc = FINDKEY(tree, op, ix);
      auto first = model.From({t, 0}, false);
      bool found = first && first->first == t;
      ASSERT_EQ(rc, found ? 1 : 0) << "find at step " << step;
      if (found) {
        ASSERT_EQ(GETRECORDOFFSET(op), first->second);
      }
    } else if (what < 70) {
      ModelCursor& c = cursors[rng() % cursors.size()];
      SETKEY(c.key, t.c_str());
      auto want = model.From({t, 0}, false);
      check(c.key, LOCATEKEY(tree, c.key, ix), want, "locate", step);
      c.placed = true;
      c.pos = want ? *want : Pair{t, 0};
      c.before = !want;
    } else if (what < 73) {
      ModelCursor& c = cursors[rng() % cursors.size()];
      auto want = model.From({std::string(), 0}, false);
      check(c.key, FIRSTKEY(tree, c.key, ix), want, "first", step);
      c.placed = true;
      c.pos = want ? *want : Pair{std::string(), 0};
      c.before = !want;
    } else if (what < 96) {
      ModelCursor& c = cursors[rng() % cursors.size()];
      bool next = what < 86;
      int rc = next ? NEXTKEY(tree, c.key, ix) : PREVKEY(tree, c.key, ix);
      if (!c.placed) {
        ASSERT_EQ(rc, -1);
        continue;
      }
      auto want = next ? model.From(c.pos, !c.before) : model.Before(c.pos);
      check(c.key, rc, want, next ? "next" : "prev", step);
      if (want) {
        c.pos = *want;
        c.before = false;
      }
    } else if (what < 99) {
      ASSERT_EQ(BUFFERFLUSH(tree, ix), 1);
    } else {
      ASSERT_EQ(CLOSEINDEX(tree, ix), 1);
      ix = OPENINDEX(tree, file.c_str(), dups ? 1 : 0);
      ASSERT_NE(ix, nullptr);
      for (auto& c : cursors) c.placed = false;
    }
  }
  std::vector<Pair> got;
  for (int rc = FIRSTKEY(tree, op, ix); rc == 1 && got.size() < kWalkLimit; rc = NEXTKEY(tree, op, ix))
    got.push_back(Current(op));
  EXPECT_EQ(got, model.All());
  EXPECT_EQ(CLOSEINDEX(tree, ix), 1);
  gTexts = nullptr;
}

TEST_F(KelvakTest, RandomOperationsMatchTheModel) {
  for (bool dups : {false, true}) {
    SCOPED_TRACE(dups ? "duplicates index" : "unique index");
    RunModel(tree, dir / (dups ? "Dups.Index" : "Unique.Index"), dups, dups ? 4242 : 1717);
  }
}

// --- Targeted behaviour -------------------------------------------------------

TEST_F(KelvakTest, DeleteRemovesOnlyTheExactPair) {
  KelvakIndex* dups = MAKEINDEX(tree, (dir / "D.Index").c_str(), 1);
  ASSERT_NE(dups, nullptr);
  for (uint32_t d : {30u, 10u, 20u}) ASSERT_EQ(Add(dups, "K", d), 1);
  EXPECT_EQ(Add(dups, "K", 20), 0);  // the same pair again
  EXPECT_EQ(Delete(dups, "K", 25), 0);
  EXPECT_EQ(Delete(dups, "K", 20), 1);
  EXPECT_EQ(Delete(dups, "K", 20), 0);
  std::vector<uint32_t> left;
  for (int rc = FIRSTKEY(tree, key, dups); rc == 1 && left.size() < kWalkLimit; rc = NEXTKEY(tree, key, dups))
    left.push_back(GETRECORDOFFSET(key));
  EXPECT_EQ(left, (std::vector<uint32_t>{10, 30}));  // equal keys in data order

  KelvakIndex* unique = MAKEINDEX(tree, (dir / "U.Index").c_str(), 0);
  ASSERT_NE(unique, nullptr);
  ASSERT_EQ(Add(unique, "K", 7), 1);
  EXPECT_EQ(Add(unique, "K", 8), 0);
  EXPECT_EQ(Delete(unique, "K", 8), 0);  // another record's entry stays
  SETKEY(key, "K");
  ASSERT_EQ(FINDKEY(tree, key, unique), 1);
  EXPECT_EQ(GETRECORDOFFSET(key), 7u);
  EXPECT_EQ(Delete(unique, "K", 7), 1);
  EXPECT_EQ(FINDKEY(tree, key, unique), 0);
}

TEST_F(KelvakTest, WalkSurvivesDeletesAndAddsThroughAnotherBuffer) {
  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back(std::string(1, static_cast<char>('A' + i / 4)) + std::to_string(i % 4));
  texts.push_back("B0+");  // added behind the walk
  texts.push_back("J9");   // added ahead of it
  gTexts = &texts;
  KelvakIndex* ix = MAKEINDEX(tree, (dir / "W.Index").c_str(), 1);
  ASSERT_NE(ix, nullptr);
  for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(Add(ix, texts[i], i), 1);
  ASSERT_EQ(BUFFERFLUSH(tree, ix), 1);

  // Forwards: delete every entry right after landing on it, and at "C0" add
  // one entry behind and one ahead. Each original entry is seen once, the
  // one ahead is seen, the one behind is not.
  KelvakKey* walk = INITKEY(tree);
  std::vector<std::string> seen;
  for (int rc = FIRSTKEY(tree, walk, ix); rc == 1 && seen.size() < kWalkLimit; rc = NEXTKEY(tree, walk, ix)) {
    Pair p = Current(walk);
    seen.push_back(p.first);
    ASSERT_EQ(Delete(ix, p.first, p.second), 1);
    if (p.first == "C0") {
      ASSERT_EQ(Add(ix, "B0+", 40), 1);
      ASSERT_EQ(Add(ix, "J9", 41), 1);
    }
  }
  std::vector<std::string> want(texts.begin(), texts.begin() + 40);
  want.push_back("J9");
  EXPECT_EQ(seen, want);
  EXPECT_EQ(All(ix), (std::vector<Pair>{{"B0+", 40}}));

  // Backwards with deletes: PREVKEY from a deleted entry goes on below it.
  for (uint32_t i = 0; i < 8; ++i) ASSERT_EQ(Add(ix, texts[i], i), 1);
  std::vector<std::string> back;
  SETKEY(walk, "ZZ");
  EXPECT_EQ(LOCATEKEY(tree, walk, ix), -1);
  while (back.size() < kWalkLimit && PREVKEY(tree, walk, ix) == 1) {
    Pair p = Current(walk);
    back.push_back(p.first);
    ASSERT_EQ(Delete(ix, p.first, p.second), 1);
  }
  EXPECT_EQ(back, (std::vector<std::string>{"B3", "B2", "B1", "B0+", "B0", "A3", "A2", "A1", "A0"}));
  EXPECT_TRUE(All(ix).empty());
  gTexts = nullptr;
}

TEST_F(KelvakTest, LocateBetweenAndPastTheEnd) {
  std::vector<std::string> texts = {"0005AAA", "0005MMM", "0005ZZZ", "0006AAA"};
  gTexts = &texts;
  KelvakIndex* ix = MAKEINDEX(tree, (dir / "L.Index").c_str(), 0);
  ASSERT_NE(ix, nullptr);
  for (uint32_t i = 0; i < texts.size(); ++i) ASSERT_EQ(Add(ix, texts[i], i), 1);

  // The backwards listing of an area: locate past its last name, step back.
  SETKEY(key, "0005\xFF\xFF\xFF");
  ASSERT_EQ(LOCATEKEY(tree, key, ix), 1);
  EXPECT_EQ(Current(key).first, "0006AAA");
  ASSERT_EQ(PREVKEY(tree, key, ix), 1);
  EXPECT_EQ(Current(key).first, "0005ZZZ");

  SETKEY(key, "0009");
  EXPECT_EQ(LOCATEKEY(tree, key, ix), -1);
  EXPECT_EQ(NEXTKEY(tree, key, ix), -1);
  ASSERT_EQ(PREVKEY(tree, key, ix), 1);
  EXPECT_EQ(Current(key).first, "0006AAA");

  SETKEY(key, "0005B");
  ASSERT_EQ(LOCATEKEY(tree, key, ix), 1);
  EXPECT_EQ(Current(key).first, "0005MMM");
  SETKEY(key, "0005B");
  EXPECT_EQ(FINDKEY(tree, key, ix), 0);  // not found: stands just before the text
  ASSERT_EQ(PREVKEY(tree, key, ix), 1);
  EXPECT_EQ(Current(key).first, "0005AAA");
  EXPECT_EQ(PREVKEY(tree, key, ix), -1);  // at the start the position stays
  ASSERT_EQ(NEXTKEY(tree, key, ix), 1);
  EXPECT_EQ(Current(key).first, "0005MMM");

  // A buffer never positioned in an index cannot step in it.
  KelvakKey* fresh = INITKEY(tree);
  EXPECT_EQ(NEXTKEY(tree, fresh, ix), -1);
  EXPECT_EQ(PREVKEY(tree, fresh, ix), -1);
  gTexts = nullptr;
}

TEST_F(KelvakTest, KeysOrderAsUnsignedBytes) {
  std::vector<std::string> texts = {"\xFF", "\x80", "\x7F", "A", "\x01", "A\xFF", "AB"};
  gTexts = &texts;
  KelvakIndex* ix = MAKEINDEX(tree, (dir / "O.Index").c_str(), 1);
  ASSERT_NE(ix, nullptr);
  for (uint32_t i = 0; i < texts.size(); ++i) ASSERT_EQ(Add(ix, texts[i], i), 1);
  std::vector<std::string> order;
  for (const Pair& p : All(ix)) order.push_back(p.first);
  EXPECT_EQ(order, (std::vector<std::string>{"\x01", "A", "AB", "A\xFF", "\x7F", "\x80", "\xFF"}));
  gTexts = nullptr;
}

// An append takes only a text that sorts after the index's last one, in
// either kind of index, and what it took reads back like added entries.
TEST_F(KelvakTest, AppendTakesOnlyWhatSortsLast) {
  std::vector<std::string> texts = {"B", "A", "C", "B2"};
  gTexts = &texts;
  auto append = [&](KelvakIndex* ix, uint32_t i) {
    SETKEY(key, texts[i].c_str());
    SETRECORDOFFSET(key, i);
    return KelvakAppendKey(tree, key, ix);
  };
  for (int dups = 0; dups <= 1; ++dups) {
    SCOPED_TRACE(dups ? "duplicates index" : "unique index");
    KelvakIndex* ix = MAKEINDEX(tree, (dir / (dups ? "AD.Index" : "AU.Index")).c_str(), dups);
    ASSERT_NE(ix, nullptr);
    EXPECT_EQ(append(ix, 0), 1);  // "B"
    EXPECT_EQ(append(ix, 1), 0);  // "A" sorts before "B": not taken
    EXPECT_EQ(append(ix, 0), 0);  // the same pair again: not taken
    SETKEY(key, "B");
    SETRECORDOFFSET(key, 9);
    EXPECT_EQ(KelvakAppendKey(tree, key, ix), 0);  // the last text again, other data: not taken
    EXPECT_EQ(append(ix, 3), 1);  // "B2"
    EXPECT_EQ(append(ix, 2), 1);  // "C"
    EXPECT_EQ(Add(ix, texts[1], 1), 1);  // an ordinary add still goes anywhere
    EXPECT_EQ(All(ix), (std::vector<Pair>{{"A", 1}, {"B", 0}, {"B2", 3}, {"C", 2}}));
    EXPECT_EQ(BUFFERFLUSH(tree, ix), 1);
  }
  gTexts = nullptr;
}

TEST_F(KelvakTest, KeyTextLimits) {
  KelvakIndex* ix = MAKEINDEX(tree, (dir / "T.Index").c_str(), 0);
  ASSERT_NE(ix, nullptr);
  std::string longest(KELVAK_MAX_KEY, 'x');
  EXPECT_EQ(Add(ix, longest, 1), 1);
  EXPECT_EQ(SETKEY(key, (longest + "y").c_str()), -1);
  EXPECT_EQ(ADDKEY(tree, key, ix), -1);  // a refused text leaves no text to add
  EXPECT_EQ(Add(ix, "", 2), -1);         // empty keys are not stored
  SETKEY(key, "");
  EXPECT_EQ(FINDKEY(tree, key, ix), 0);
  ASSERT_EQ(LOCATEKEY(tree, key, ix), 1);  // the empty text lies before everything
  EXPECT_EQ(GETRECORDOFFSET(key), 1u);
}

TEST_F(KelvakTest, MakeIndexReplacesAndOpenIndexChecks) {
  std::string file = dir / "User.Name.Index";
  KelvakIndex* ix = MAKEINDEX(tree, file.c_str(), 0);
  ASSERT_NE(ix, nullptr);
  ASSERT_EQ(Add(ix, "5C7CFCB7", 0), 1);
  ASSERT_EQ(CLOSEINDEX(tree, ix), 1);

  // Opened case-blind, with its own flag only.
  EXPECT_EQ(OPENINDEX(tree, (dir / "user.name.INDEX").c_str(), 1), nullptr);
  ix = OPENINDEX(tree, (dir / "user.name.INDEX").c_str(), 0);
  ASSERT_NE(ix, nullptr);
  SETKEY(key, "5C7CFCB7");
  EXPECT_EQ(FINDKEY(tree, key, ix), 1);
  ASSERT_EQ(CLOSEINDEX(tree, ix), 1);

  // Made again (with the other flag) it is empty.
  ix = MAKEINDEX(tree, file.c_str(), 1);
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(FIRSTKEY(tree, key, ix), -1);
  ASSERT_EQ(CLOSEINDEX(tree, ix), 1);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(dir / "user.name.INDEX"));

  EXPECT_EQ(OPENINDEX(tree, (dir / "Missing.Index").c_str(), 0), nullptr);
  EXPECT_FALSE(fs::exists(dir / "Missing.Index"));
  std::ofstream(dir / "Junk.Index") << std::string(9000, 'j');
  EXPECT_EQ(OPENINDEX(tree, (dir / "Junk.Index").c_str(), 0), nullptr);
  ix = MAKEINDEX(tree, (dir / "Junk.Index").c_str(), 0);  // a damaged file is replaced
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(FIRSTKEY(tree, key, ix), -1);
  ASSERT_EQ(CLOSEINDEX(tree, ix), 1);

  EXPECT_EQ(KelvakRenameIndexFile(file.c_str(), (dir / "Junk.Index").c_str()), EEXIST);
  EXPECT_EQ(KelvakRemoveIndexFile((dir / "Junk.Index").c_str()), 0);
  EXPECT_EQ(KelvakRenameIndexFile(file.c_str(), (dir / "Junk.Index").c_str()), 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file + "-lock"));
  EXPECT_EQ(KelvakRemoveIndexFile(file.c_str()), ENOENT);
}

TEST_F(KelvakTest, HandlesOnOneFileShareItWithinTheProcess) {
  std::string file = dir / "Shared.Index";
  KelvakIndex* a = MAKEINDEX(tree, file.c_str(), 0);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(Add(a, "ONE", 1), 1);
  ASSERT_EQ(BUFFERFLUSH(tree, a), 1);

  KelvakTree* other = INITBPLUS();
  KelvakKey* k2 = INITKEY(other);
  KelvakIndex* b = OPENINDEX(other, file.c_str(), 0);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(CLOSEINDEX(tree, a), 1);  // closing one leaves the other working
  SETKEY(k2, "TWO");
  SETRECORDOFFSET(k2, 2);
  EXPECT_EQ(ADDKEY(other, k2, b), 1);
  SETKEY(k2, "ONE");
  EXPECT_EQ(FINDKEY(other, k2, b), 1);
  EXPECT_EQ(DEINITBPLUS(other), 1);  // closes b, commits "TWO"

  a = OPENINDEX(tree, file.c_str(), 0);
  ASSERT_NE(a, nullptr);
  SETKEY(key, "TWO");
  EXPECT_EQ(FINDKEY(tree, key, a), 1);
}

TEST_F(KelvakTest, AnotherThreadSeesChangesOnlyOnceFlushed) {
  std::string file = dir / "Th.Index";
  KelvakIndex* ix = MAKEINDEX(tree, file.c_str(), 0);
  ASSERT_NE(ix, nullptr);
  ASSERT_EQ(Add(ix, "NEW", 5), 1);
  SETKEY(key, "NEW");
  EXPECT_EQ(FINDKEY(tree, key, ix), 1);  // the writer reads its own change

  auto lookFromAnotherThread = [&] {
    int rc = 0;
    std::thread t([&] {
      KelvakKey* k = INITKEY(tree);
      SETKEY(k, "NEW");
      rc = FINDKEY(tree, k, ix);
      DEINITKEY(tree, k);
    });
    t.join();
    return rc;
  };
  EXPECT_EQ(lookFromAnotherThread(), 0);
  ASSERT_EQ(BUFFERFLUSH(tree, ix), 1);
  EXPECT_EQ(lookFromAnotherThread(), 1);
}

TEST_F(KelvakTest, TheVersionMovesWithEveryCommitAndNotWithReads) {
  std::string file = dir / "Ver.Index";
  KelvakIndex* ix = MAKEINDEX(tree, file.c_str(), 0);
  ASSERT_NE(ix, nullptr);
  EXPECT_EQ(KelvakIndexVersion(nullptr), 0u);
  const uint64_t first = KelvakIndexVersion(ix);
  EXPECT_NE(first, 0u);
  SETKEY(key, "NONE");
  EXPECT_EQ(FINDKEY(tree, key, ix), 0);
  EXPECT_EQ(KelvakIndexVersion(ix), first);  // reading changes nothing

  // Another thread's commit moves it; its pending changes do not, while the
  // writer itself is told to compare nothing.
  uint64_t writerPending = 1, writerAfter = 0;
  std::atomic<int> step{0};
  std::thread writer([&] {
    KelvakKey* k = INITKEY(tree);
    SETKEY(k, "NEW");
    SETRECORDOFFSET(k, 5);
    ADDKEY(tree, k, ix);
    writerPending = KelvakIndexVersion(ix);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    BUFFERFLUSH(tree, ix);
    writerAfter = KelvakIndexVersion(ix);
    DEINITKEY(tree, k);
  });
  while (step.load() != 1) std::this_thread::yield();
  EXPECT_EQ(KelvakIndexVersion(ix), first);  // nothing committed yet
  step = 2;
  writer.join();
  EXPECT_EQ(writerPending, 0u);
  EXPECT_NE(writerAfter, 0u);
  const uint64_t second = KelvakIndexVersion(ix);
  EXPECT_NE(second, first);
  EXPECT_EQ(second, writerAfter);
  SETKEY(key, "NEW");
  EXPECT_EQ(FINDKEY(tree, key, ix), 1);
}

// Writes that the file system refuses are reported by the flush, and the
// index keeps what was committed before.
TEST_F(KelvakTest, FailedWriteIsReportedAndCommittedStateSurvives) {
  std::string file = dir / "F.Index";
  KelvakIndex* ix = MAKEINDEX(tree, file.c_str(), 0);
  ASSERT_NE(ix, nullptr);
  ASSERT_EQ(Add(ix, "KEEP", 1), 1);
  ASSERT_EQ(BUFFERFLUSH(tree, ix), 1);

  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = static_cast<rlim_t>(fs::file_size(file));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  int added = 0;
  for (int i = 0; i < 3000; ++i) added += Add(ix, "K" + std::to_string(i), static_cast<uint32_t>(i)) == 1;
  int flushed = BUFFERFLUSH(tree, ix);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(flushed, -1);
  EXPECT_GT(added, 0);

  ASSERT_EQ(CLOSEINDEX(tree, ix), 1);
  ix = OPENINDEX(tree, file.c_str(), 0);
  ASSERT_NE(ix, nullptr);
  std::vector<uint32_t> data;
  for (int rc = FIRSTKEY(tree, key, ix); rc == 1 && data.size() < kWalkLimit; rc = NEXTKEY(tree, key, ix))
    data.push_back(GETRECORDOFFSET(key));
  EXPECT_EQ(data, (std::vector<uint32_t>{1}));
  EXPECT_EQ(Add(ix, "AFTER", 2), 1);  // and takes changes again
  EXPECT_EQ(BUFFERFLUSH(tree, ix), 1);
}

// One write of a commit fails in another process (a tracer fails it: the
// pages, or the meta page that makes the commit count), on the index file
// only. That process is told by its flush, goes on reading the index as it
// was committed before and, once the disk takes writes again, writing to
// it; the index then holds the old entry and the later one, never the
// failed one.
TEST_F(KelvakTest, AFailedCommitLeavesTheIndexReadableInItsOldState) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/deps.sh)";
  struct Case {
    const char* call;
    const char* when;    // strace's "when": "1" that call only, "1+" from it on
    const char* output;  // what the process saw (CommitProbe.cpp)
    std::vector<Pair> after;
  } const cases[] = {
      {"pwrite64", "1", "flush -1\nold 1 1\nnew 0\nlater 1\nclose 1\n", {{"LATER", 3}, {"OLD", 1}}},
      {"writev", "1", "flush -1\nold 1 1\nnew 0\nlater 1\nclose 1\n", {{"LATER", 3}, {"OLD", 1}}},
      {"pwrite64", "1+", "flush -1\nold 1 1\nnew 0\nlater -1\nclose 1\n", {{"OLD", 1}}},
      {"writev", "1+", "flush -1\nold 1 1\nnew 0\nlater -1\nclose 1\n", {{"OLD", 1}}},
  };
  const std::string file = dir / "C.Index";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + ":when=" + c.when);
    KelvakIndex* ix = MAKEINDEX(tree, file.c_str(), 0);
    ASSERT_NE(ix, nullptr);
    ASSERT_EQ(Add(ix, "OLD", 1), 1);
    ASSERT_EQ(CLOSEINDEX(tree, ix), 1);

    std::string output;
    plat::ProcessOptions opts;
    opts.onOutputLine = [&output](std::string_view line) { output += std::string(line) + "\n"; };
    const plat::ProcessResult r = plat::RunProcess(
        {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", file, "-e", std::string("trace=") + c.call, "-e",
         std::string("inject=") + c.call + ":error=ENOSPC:when=" + c.when, "/usr/bin/env",
         plattest::TracedChildAsanOptions(), KELVAK_COMMIT_PROBE, file},
        opts);
    ASSERT_TRUE(r.Ok()) << output;
    EXPECT_EQ(output, c.output);

    ix = OPENINDEX(tree, file.c_str(), 0);
    ASSERT_NE(ix, nullptr);
    std::vector<Pair> got;
    for (const char* text : {"LATER", "NEW", "OLD"}) {
      SETKEY(key, text);
      if (FINDKEY(tree, key, ix) == 1) got.emplace_back(text, GETRECORDOFFSET(key));
    }
    size_t entries = 0;
    for (int rc = FIRSTKEY(tree, key, ix); rc == 1 && entries < kWalkLimit; rc = NEXTKEY(tree, key, ix)) ++entries;
    EXPECT_EQ(got, c.after);
    EXPECT_EQ(entries, c.after.size());
    ASSERT_EQ(CLOSEINDEX(tree, ix), 1);
  }
}

// The probe (CommitProbe.cpp) run with `args` under a tracer that fails
// `call` on `path` (a file, or a folder for its own fsync) with EIO at strace's
// `when`; what the probe printed.
std::string ProbeWithFailed(const std::string& call, const std::string& when, const std::string& path,
                            const std::vector<std::string>& args) {
  std::string output;
  plat::ProcessOptions opts;
  opts.onOutputLine = [&output](std::string_view line) { output += std::string(line) + "\n"; };
  std::vector<std::string> argv = {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", path, "-e", "trace=" + call, "-e",
                                   "inject=" + call + ":error=EIO:when=" + when, "/usr/bin/env",
                                   plattest::TracedChildAsanOptions(), KELVAK_COMMIT_PROBE};
  argv.insert(argv.end(), args.begin(), args.end());
  const plat::ProcessResult r = plat::RunProcess(argv, opts);
  EXPECT_TRUE(r.Ok()) << output;
  return output;
}

// A flush that fails (the index's fdatasync, or the fsync of the folder
// that makes a new name stay) is reported by every call that writes to
// disk, and never turns into a success by being tried again: the flush
// after the failed one finds nothing left to write and would succeed, but
// still reports -1, and so does the close. A new index whose flush fails
// is not made; a replacement whose folder cannot be flushed stands but is
// reported as such (replaced, not flushed: never "not replaced").
TEST_F(KelvakTest, AFailedFlushIsReportedAndNeverRetriedIntoASuccess) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/deps.sh)";
  const std::string file = dir / "S.Index", made = dir / "M.Index", from = dir / "R.New";
  const std::string folder = dir.path();
  struct Case {
    const char* call;
    const char* when;
    std::string path;  // where the call fails
    std::vector<std::string> args;
    const char* output;
  } const cases[] = {
      {"fdatasync", "1", file, {file}, "flush -1\nold 1 1\nnew 1\nlater -1\nclose -1\n"},
      {"fdatasync", "1+", file, {file}, "flush -1\nold 1 1\nnew 1\nlater -1\nclose -1\n"},
      {"fdatasync", "1", file, {"deinit", file}, "deinit -1\n"},
      {"fdatasync", "1", made, {"make", made}, "make 0 0\nclose 0\n"},
      {"fsync", "1", folder, {"make", made}, "make 0 0\nclose 0\n"},
      // Nothing failed: the same steps succeed.
      {"fsync", "1", dir / "elsewhere", {file}, "flush 1\nold 1 1\nnew 1\nlater 1\nclose 1\n"},
      {"fsync", "1", dir / "elsewhere", {"make", made}, "make 1 1\nclose 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " with " + c.call + ":when=" + c.when + " failed on " + c.path);
    KelvakIndex* ix = MAKEINDEX(tree, file.c_str(), 0);
    ASSERT_NE(ix, nullptr);
    ASSERT_EQ(Add(ix, "OLD", 1), 1);
    ASSERT_EQ(CLOSEINDEX(tree, ix), 1);
    KelvakRemoveIndexFile(made.c_str());
    EXPECT_EQ(ProbeWithFailed(c.call, c.when, c.path, c.args), c.output);
  }

  // The replacement: the new index stands under the name, the failed flush
  // of its folder reported.
  for (const auto& [name, data] : {std::pair<const std::string&, uint32_t>{from, 7}, {file, 1}}) {
    KelvakIndex* ix = MAKEINDEX(tree, name.c_str(), 0);
    ASSERT_NE(ix, nullptr);
    ASSERT_EQ(Add(ix, "KEY", data), 1);
    ASSERT_EQ(CLOSEINDEX(tree, ix), 1);
  }
  EXPECT_EQ(ProbeWithFailed("fsync", "1", folder, {"replace", from, file}),
            "replace " + std::to_string(KELVAK_REPLACED_NOT_FLUSHED) + " " + std::to_string(EIO) + "\n");
  EXPECT_FALSE(fs::exists(from));
  KelvakIndex* ix = OPENINDEX(tree, file.c_str(), 0);
  ASSERT_NE(ix, nullptr);
  SETKEY(key, "KEY");
  EXPECT_EQ(FINDKEY(tree, key, ix), 1);
  EXPECT_EQ(GETRECORDOFFSET(key), 7u);
  ASSERT_EQ(CLOSEINDEX(tree, ix), 1);
}

// A child process reads while the parent writes pairs of keys, each pair
// committed by one flush: the reader sees both keys of a pair or neither,
// sees nothing unflushed, and in the end sees everything.
TEST_F(KelvakTest, AnotherProcessReadsWhileOneWrites) {
  std::string file = dir / "P.Index";
  KelvakIndex* ix = MAKEINDEX(tree, file.c_str(), 0);
  ASSERT_NE(ix, nullptr);
  ASSERT_EQ(BUFFERFLUSH(tree, ix), 1);
  constexpr int kPairs = 300;

  plat::UniqueFd childIn, parentOut, parentIn, childOut;
  ASSERT_TRUE(plat::MakePipe(childIn, parentOut, 0));
  ASSERT_TRUE(plat::MakePipe(parentIn, childOut, 0));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    parentOut.reset();
    parentIn.reset();
    int status = 0;
    KelvakTree* t = INITBPLUS();
    KelvakKey* k = INITKEY(t);
    KelvakIndex* r = OPENINDEX(t, file.c_str(), 0);
    if (r == nullptr) _exit(10);
    char c = 'r';
    if (write(childOut.get(), &c, 1) != 1) _exit(11);
    bool done = false;
    int lastSeen = 0;
    while (!done && status == 0) {
      // A byte from the parent means: an unflushed key "Z" is pending now.
      struct pollfd pfd {childIn.get(), POLLIN, 0};
      if (poll(&pfd, 1, 0) == 1) {
        if (read(childIn.get(), &c, 1) != 1) _exit(12);
        if (c == 'z') {
          SETKEY(k, "Z");
          if (FINDKEY(t, k, r) != 0) status = 20;
          if (write(childOut.get(), &c, 1) != 1) _exit(13);
          continue;
        }
        done = true;  // 'e': the writer has finished
      }
      int a = 0, b = 0;
      for (int rc = FIRSTKEY(t, k, r); rc == 1 && a + b < static_cast<int>(kWalkLimit); rc = NEXTKEY(t, k, r)) {
        uint32_t d = GETRECORDOFFSET(k);
        if (d >= 100000) continue;
        (d % 2 == 0 ? a : b)++;
      }
      if (a != b) status = 21;
      if (a < lastSeen) status = 22;
      lastSeen = a;
    }
    if (status == 0 && lastSeen != kPairs) status = 23;
    SETKEY(k, "Z");
    if (status == 0 && FINDKEY(t, k, r) != 1) status = 24;
    DEINITBPLUS(t);
    _exit(status);
  }
  childIn.reset();
  childOut.reset();
  char c;
  ASSERT_EQ(read(parentIn.get(), &c, 1), 1);
  for (int i = 0; i < kPairs; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "P%05dA", i);
    ASSERT_EQ(Add(ix, name, static_cast<uint32_t>(2 * i)), 1);
    name[6] = 'B';
    ASSERT_EQ(Add(ix, name, static_cast<uint32_t>(2 * i + 1)), 1);
    if (i == kPairs / 2) {
      ASSERT_EQ(Add(ix, "Z", 100000), 1);  // pending while the child looks
      c = 'z';
      ASSERT_EQ(write(parentOut.get(), &c, 1), 1);
      ASSERT_EQ(read(parentIn.get(), &c, 1), 1);
    }
    ASSERT_EQ(BUFFERFLUSH(tree, ix), 1);
  }
  c = 'e';
  ASSERT_EQ(write(parentOut.get(), &c, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A full file system while an index is made and filled: every call either
// works or fails with its error; nothing dies of SIGBUS, a failed MAKEINDEX
// leaves no file, and what was flushed before the failure is still there.
TEST(KelvakFullDisk, ErrorsInsteadOfSignals) {
  for (long leave : {0L, 4096L, 8192L, 12288L, 16384L, 20480L, 28672L, 45056L}) {
    SCOPED_TRACE("bytes left free: " + std::to_string(leave));
    TempDir dir;
    const std::string ix = dir / "Full.Index";
    int result = smalldisk::InChild(dir.path(), "128k", 16384 + leave, [&](bool mounted) {
      if (mounted) smalldisk::FillLeaving(dir.path(), leave);
      KelvakTree* t = INITBPLUS();
      KelvakKey* k = INITKEY(t);
      KelvakIndex* index = MAKEINDEX(t, ix.c_str(), 0);
      if (index == nullptr) return access(ix.c_str(), F_OK) == 0 || access((ix + "-lock").c_str(), F_OK) == 0 ? 10 : 0;
      int flushed = 0;
      for (int i = 0; i < 4000; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "KEY%020d", i);
        SETKEY(k, text);
        SETRECORDOFFSET(k, static_cast<uint32_t>(i));
        if (ADDKEY(t, k, index) != 1) break;
        if (i % 50 == 49) {
          if (BUFFERFLUSH(t, index) != 1) break;
          flushed = i + 1;
        }
      }
      CLOSEINDEX(t, index);
      index = OPENINDEX(t, ix.c_str(), 0);
      if (index == nullptr) return 11;
      for (int i = 0; i < flushed; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, "KEY%020d", i);
        SETKEY(k, text);
        if (FINDKEY(t, k, index) != 1 || GETRECORDOFFSET(k) != static_cast<uint32_t>(i)) return 12;
      }
      DEINITBPLUS(t);
      return 0;
    });
    EXPECT_EQ(result, 0) << "10: files left, 11: index lost, 12: flushed key lost, 100 + n: signal n";
  }
}

}  // namespace
