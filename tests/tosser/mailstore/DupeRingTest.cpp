#include "tosser/mailstore/DupeRing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BbsFixture.h"
#include "support/SmallDisk.h"
#include "tosser/config/Config.h"
#include "tosser/base/Log.h"
#include "TestRunStore.h"

using namespace tosser::toss;
using namespace tosser::mailstore;
using namespace tosser::config;
using namespace tosser::run;

namespace {

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A ring file: the next slot and (crc, serial) pairs.
std::string RingBytes(uint32_t next, const std::vector<std::pair<uint32_t, uint32_t>>& slots) {
  std::string s = Le32(next);
  for (auto [crc, serial] : slots) s += Le32(crc) + Le32(serial);
  return s;
}

class DupeRingTest : public BbsFixture {
 protected:
  void SetUp() override {
    BbsFixture::SetUp();
    ASSERT_EQ(LoadMessageAreas("AREABEGIN\nNAME Echo One\nNUMBER 2\nAREAEND\n"
                               "AREABEGIN\nNAME Two\nNUMBER 3\nPATH Other\nAREAEND\n"),
              0);
    mkdir("Other", 0755);
    one_.tag = "ECHO.ONE";
    one_.areaNumber = 2;
    two_.tag = "ECHO.TWO";
    two_.areaNumber = 3;
    pass_.tag = "../PASS/*";
    pass_.areaNumber = 0;
    StartLog();
  }
  void TearDown() override {
    rings_.reset();
    BbsFixture::TearDown();
  }
  // The rings of a new run (the old ones dropped unwritten, as by a kill).
  void NewRun(size_t cacheBytes = kDupeCacheBytes) { rings_ = std::make_unique<DupeRings>(cacheBytes); }
  DupeRings& Rings() { return *rings_; }
  // Adds keys the way the toss does.
  void Add(const EchoArea& area, uint32_t crc, uint32_t serial) {
    ASSERT_EQ(Rings().Load(TestRunStore().cfg, area), 0);
    Rings().Add(crc, serial);
    Rings().MarkChanged();
  }
  bool Has(const EchoArea& area, uint32_t crc, uint32_t serial) {
    EXPECT_EQ(Rings().Load(TestRunStore().cfg, area), 0);
    return Rings().Has(crc, serial);
  }
  EchoArea one_, two_, pass_;
  std::unique_ptr<DupeRings> rings_ = std::make_unique<DupeRings>();
};

TEST_F(DupeRingTest, FileNamesAndTheirPlaces) {
  EXPECT_EQ(DupeRingFileName(TestRunStore().cfg, one_), "Message_Bases/Echo One.Dupe");
  EXPECT_EQ(DupeRingFileName(TestRunStore().cfg, two_), "Other/Two.Dupe");
  // A pass-through tag from a packet becomes one plain name in DUPEPATH.
  EXPECT_EQ(DupeRingFileName(TestRunStore().cfg, pass_), "Dupes/.._PASS__");
  EchoArea dots;
  dots.tag = "..";
  EXPECT_EQ(DupeRingFileName(TestRunStore().cfg, dots), "Dupes/___");
  TestRunStore().cfg.dupePath = "Rings\\Pass\\";
  ConfigPathsConvert(TestRunStore().cfg);  // as the load does
  EXPECT_EQ(DupeRingFileName(TestRunStore().cfg, dots), "Rings/Pass/___");
  // DUPEPATH is made when missing.
  Add(dots, 1, 2);
  ASSERT_EQ(Rings().Save(), 0);
  EXPECT_EQ(SizeOf("Rings/Pass/___"), 4 + 8 * 1000);
  EchoArea missing;
  missing.areaNumber = 77;
  EXPECT_EQ(Rings().Load(TestRunStore().cfg, missing), -1);
  EXPECT_FALSE(Rings().Has(1, 2));
  EXPECT_EQ(Log().back(), "LoadDupe Area 77 not found!");
}

TEST_F(DupeRingTest, KeysGoRoundTheRingAndPersist) {
  TestRunStore().cfg.maxDupes = 3;
  Add(one_, 0xA, 1);
  Add(one_, 0xB, 2);
  Add(two_, 0xA, 1);  // another area's ring is separate
  EXPECT_TRUE(Has(one_, 0xA, 1));
  EXPECT_FALSE(Has(one_, 0xA, 2));
  // A key with a 0 word is never stored and never a dupe.
  Add(one_, 0xC, 0);
  Add(one_, 0, 5);
  EXPECT_FALSE(Has(one_, 0xC, 0));
  EXPECT_FALSE(Has(one_, 0, 5));
  ASSERT_EQ(Rings().Save(), 0);
  EXPECT_EQ(Read("Message_Bases/Echo One.Dupe"), RingBytes(2, {{0xA, 1}, {0xB, 2}, {0, 0}}));
  EXPECT_EQ(Read("Other/Two.Dupe"), RingBytes(1, {{0xA, 1}, {0, 0}, {0, 0}}));

  // The next run reads them back; the fourth key overwrites the oldest.
  Rings().End();
  NewRun();
  EXPECT_TRUE(Has(one_, 0xB, 2));
  Add(one_, 0xD, 4);
  Add(one_, 0xE, 5);
  EXPECT_FALSE(Has(one_, 0xA, 1));
  EXPECT_TRUE(Has(one_, 0xB, 2));
  EXPECT_TRUE(Has(one_, 0xE, 5));
  Rings().End();
  EXPECT_EQ(Read("Message_Bases/Echo One.Dupe"), RingBytes(1, {{0xE, 5}, {0xB, 2}, {0xD, 4}}));
  EXPECT_EQ(Log().back(), "Dupe Cache Hits 5   Cache Misses 1");
  // No temporary file is left behind.
  EXPECT_FALSE(Exists("Message_Bases/Echo One.Dupe.New"));
}

TEST_F(DupeRingTest, ChangedSlotsAreWrittenInPlace) {
  TestRunStore().cfg.maxDupes = 3;
  Write("Message_Bases/Echo One.Dupe", RingBytes(2, {{1, 1}, {2, 2}, {3, 3}}));
  struct stat before {};
  ASSERT_EQ(stat(PathOf("Message_Bases/Echo One.Dupe").c_str(), &before), 0);
  // Round the end of the ring between two saves, then more keys than it holds.
  Add(one_, 4, 4);
  Add(one_, 5, 5);
  ASSERT_EQ(Rings().Save(), 0);
  EXPECT_EQ(Read("Message_Bases/Echo One.Dupe"), RingBytes(1, {{5, 5}, {2, 2}, {4, 4}}));
  for (uint32_t k = 6; k <= 10; ++k) Add(one_, k, k);
  ASSERT_EQ(Rings().Save(), 0);
  EXPECT_EQ(Read("Message_Bases/Echo One.Dupe"), RingBytes(0, {{8, 8}, {9, 9}, {10, 10}}));
  // The same file throughout, not a replacement.
  struct stat after {};
  ASSERT_EQ(stat(PathOf("Message_Bases/Echo One.Dupe").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // What was written is what the next run reads.
  Rings().End();
  NewRun();
  EXPECT_TRUE(Has(one_, 10, 10));
  EXPECT_FALSE(Has(one_, 7, 7));
}

TEST_F(DupeRingTest, RingsDroppedFromAFullCacheAreWrittenBackAndReadAgain) {
  // Six areas in turn through a cache of four rings of three slots.
  std::string areas;
  std::vector<EchoArea> echo(6);
  for (int a = 0; a < 6; ++a) {
    areas += "AREABEGIN\nNAME Ring" + std::to_string(a) + "\nNUMBER " + std::to_string(10 + a) + "\nAREAEND\n";
    echo[a].tag = "RING." + std::to_string(a);
    echo[a].areaNumber = 10 + a;
  }
  ASSERT_EQ(LoadMessageAreas(areas), 0);
  TestRunStore().cfg.maxDupes = 3;
  NewRun(4 * (3 * 8 + 256));
  for (uint32_t round = 1; round <= 3; ++round) {
    for (uint32_t a = 0; a < 6; ++a) {
      // The key of the round before is found whether the ring stayed or
      // was written back and read again; this round's is not there yet.
      if (round > 1) {
        EXPECT_TRUE(Has(echo[a], round - 1, a + 1)) << round << " " << a;
      }
      EXPECT_FALSE(Has(echo[a], round, a + 1));
      Add(echo[a], round, a + 1);
    }
  }
  Rings().End();
  for (uint32_t a = 0; a < 6; ++a)
    EXPECT_EQ(Read("Message_Bases/Ring" + std::to_string(a) + ".Dupe"),
              RingBytes(0, {{1, a + 1}, {2, a + 1}, {3, a + 1}}))
        << a;
  // Three of the four rings stay from round to round: after the first
  // round the first load of three rings in six finds it in memory; a
  // ring's further loads in its turn find the ring just loaded.
  EXPECT_EQ(Log().back(), "Dupe Cache Hits 36   Cache Misses 12");
}

// A ring takes memory for the slots it has filled, not for all of MAXDUPES:
// the rings of many quiet areas stay in a cache that holds few full ones,
// and a full ring read back is whole.
TEST_F(DupeRingTest, QuietAreasRingsTakeLittleRoomInTheCache) {
  constexpr uint32_t kAreas = 40, kSlots = 1000;
  std::string areas;
  std::vector<EchoArea> echo(kAreas);
  for (uint32_t a = 0; a < kAreas; ++a) {
    areas += "AREABEGIN\nNAME Quiet" + std::to_string(a) + "\nNUMBER " + std::to_string(10 + a) + "\nAREAEND\n";
    echo[a].tag = "QUIET." + std::to_string(a);
    echo[a].areaNumber = static_cast<int32_t>(10 + a);
  }
  ASSERT_EQ(LoadMessageAreas(areas), 0);
  TestRunStore().cfg.maxDupes = kSlots;
  // Room for four full rings.
  NewRun(4 * (kSlots * 8 + 256));
  for (uint32_t round = 1; round <= 3; ++round)
    for (uint32_t a = 0; a < kAreas; ++a) Add(echo[a], round, a + 1);
  EXPECT_EQ(Rings().Counts().misses, kAreas);
  // One area fills its ring and more: written back whole when it is let go.
  for (uint32_t k = 1; k <= kSlots + 2; ++k) Add(echo[0], 100 + k, k);
  Rings().End();
  const std::string ring = Read("Message_Bases/Quiet0.Dupe");
  ASSERT_EQ(ring.size(), 4 + 8 * size_t{kSlots});
  EXPECT_EQ(ring.substr(0, 4), Le32(5));
  EXPECT_EQ(ring.substr(4, 8), Le32(100 + kSlots - 2) + Le32(kSlots - 2));
  EXPECT_EQ(ring.substr(4 + 8 * 4, 8), Le32(100 + kSlots + 2) + Le32(kSlots + 2));
  EXPECT_EQ(ring.substr(4 + 8 * 5, 8), Le32(103) + Le32(3));
  EXPECT_EQ(Read("Message_Bases/Quiet7.Dupe"),
            RingBytes(3, {{1, 8}, {2, 8}, {3, 8}}) + std::string(8 * (kSlots - 3), '\0'));
  NewRun(4 * (kSlots * 8 + 256));
  EXPECT_TRUE(Has(echo[0], 106, 6));
  EXPECT_TRUE(Has(echo[0], 100 + kSlots + 2, kSlots + 2));
  EXPECT_FALSE(Has(echo[0], 101, 1));
  EXPECT_FALSE(Has(echo[0], 1, 1));
  EXPECT_TRUE(Has(echo[7], 3, 8));
}

// A big ring finds its keys through an index of its slots: whatever goes
// round it (keys that come again, slots overwritten as it wraps, the ring
// written back and read again), it answers as a plain list of its slots.
TEST_F(DupeRingTest, BigRingsAnswerAsTheirSlotsSayThroughEveryWrap) {
  for (const uint32_t slots : {130u, 1000u, 8100u}) {
    SCOPED_TRACE(slots);
    TestRunStore().cfg.maxDupes = static_cast<uint16_t>(slots);
    NewRun();
    std::vector<uint64_t> model(slots, 0);
    uint32_t next = 0;
    uint64_t state = 88172645463325252ull + slots;
    auto random = [&state]() {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    auto modelHas = [&](uint32_t crc, uint32_t serial) {
      const uint64_t key = (uint64_t{crc} << 32) | serial;
      return std::find(model.begin(), model.end(), key) != model.end();
    };
    // Few distinct keys, so that many come again and the same key stands
    // in several slots at once.
    const uint32_t distinct = slots + slots / 2;
    for (uint32_t round = 0; round < 3 * slots; ++round) {
      const uint32_t k = static_cast<uint32_t>(random() % distinct) + 1;
      Add(one_, k * 7919u, k);
      model[next] = (uint64_t{k * 7919u} << 32) | k;
      next = (next + 1) % slots;
      if (round % 7 == 0 || round + 1 == 3 * slots) {
        for (int probe = 0; probe < 8; ++probe) {
          const uint32_t q = static_cast<uint32_t>(random() % distinct) + 1;
          ASSERT_EQ(Has(one_, q * 7919u, q), modelHas(q * 7919u, q)) << "round " << round << " key " << q;
        }
        ASSERT_TRUE(Has(one_, k * 7919u, k));
      }
      if (round == 2 * slots) {
        // Written back and read again: the index is built from the file.
        Rings().End();
        NewRun();
      }
    }
    for (uint32_t q = 1; q <= distinct; ++q) ASSERT_EQ(Has(one_, q * 7919u, q), modelHas(q * 7919u, q)) << q;
    Rings().End();
    ASSERT_EQ(::unlink("Message_Bases/Echo One.Dupe"), 0);
  }
}

// At the end of a packet only a journal is written; a run killed after the
// packet went leaves it, and the next run puts the keys back into their
// rings, in their slots. A batch cut short by the kill is passed over.
TEST_F(DupeRingTest, KeysOfARunKilledAfterItsPacketsComeBackFromTheJournal) {
  TestRunStore().cfg.maxDupes = 4;
  Add(one_, 1, 1);
  Add(two_, 2, 2);
  ASSERT_EQ(Rings().Save(), 0);  // an earlier toss: these rings are on disk
  const std::string oneBefore = Read("Message_Bases/Echo One.Dupe");
  for (uint32_t k = 3; k <= 7; ++k) Add(one_, k, k);  // round the ring of one
  Add(pass_, 8, 8);                                   // a ring with no file yet
  ASSERT_EQ(Rings().Journal(), 0);                    // the end of a packet
  EXPECT_EQ(Read("Message_Bases/Echo One.Dupe"), oneBefore);
  Add(two_, 9, 9);
  ASSERT_EQ(Rings().Journal(), 0);
  const std::string journal = Read("TOLLMR.DU$");
  // The kill: nothing in memory reaches the rings; the last batch is torn.
  NewRun();
  Write("TOLLMR.DU$", journal.substr(0, journal.size() - 3));

  Rings().JournalReplay(TestRunStore().cfg);
  EXPECT_FALSE(std::filesystem::exists("TOLLMR.DU$"));
  EXPECT_EQ(Read("Message_Bases/Echo One.Dupe"), RingBytes(2, {{6, 6}, {7, 7}, {4, 4}, {5, 5}}));
  EXPECT_EQ(Read("Other/Two.Dupe"), RingBytes(1, {{2, 2}, {0, 0}, {0, 0}, {0, 0}}));
  EXPECT_TRUE(Has(one_, 7, 7));
  EXPECT_FALSE(Has(one_, 1, 1));
  EXPECT_FALSE(Has(two_, 9, 9));
  EXPECT_TRUE(Has(pass_, 8, 8));

  // A run that ends writes its rings back and leaves no journal.
  Add(two_, 9, 9);
  ASSERT_EQ(Rings().Journal(), 0);
  Rings().End();
  EXPECT_FALSE(std::filesystem::exists("TOLLMR.DU$"));
  EXPECT_EQ(Read("Other/Two.Dupe"), RingBytes(2, {{2, 2}, {9, 9}, {0, 0}, {0, 0}}));
}

TEST_F(DupeRingTest, ARingReadWithFewerSlots) {
  Write("Message_Bases/Echo One.Dupe", RingBytes(6, {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}}));
  TestRunStore().cfg.maxDupes = 5;
  EXPECT_TRUE(Has(one_, 5, 5));
  EXPECT_FALSE(Has(one_, 6, 6));
  // The next slot was beyond the ring: writing starts at slot 0.
  Add(one_, 9, 9);
  Rings().Save();
  EXPECT_EQ(Read("Message_Bases/Echo One.Dupe"), RingBytes(1, {{9, 9}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}));
  // A short file leaves the rest of the ring empty.
  NewRun();
  Write("Other/Two.Dupe", RingBytes(1, {{1, 1}}).substr(0, 10));
  EXPECT_FALSE(Has(two_, 1, 1));
  Add(two_, 2, 2);
  Rings().Save();
  EXPECT_EQ(Read("Other/Two.Dupe"), RingBytes(2, {{0, 0}, {2, 2}, {0, 0}, {0, 0}, {0, 0}}));
}

TEST_F(DupeRingTest, EmptyFileIsDeletedUnchangedRingIsNotWritten) {
  Write("Message_Bases/Echo One.Dupe", "");
  ASSERT_EQ(Rings().Load(TestRunStore().cfg, one_), 0);
  EXPECT_FALSE(Exists("Message_Bases/Echo One.Dupe"));
  Rings().Save();
  EXPECT_FALSE(Exists("Message_Bases/Echo One.Dupe"));
  Add(one_, 1, 2);
  Rings().Save();
  EXPECT_TRUE(Exists("Message_Bases/Echo One.Dupe"));
}

TEST_F(DupeRingTest, AnUnreadableRingIsNeverWrittenOver) {
  // A ring file that exists but cannot be read (here a link that loops).
  ASSERT_EQ(symlink("Echo One.Dupe", PathOf("Message_Bases/Echo One.Dupe").c_str()), 0);
  Add(one_, 1, 2);
  // The keys of this run still count within the run.
  EXPECT_TRUE(Rings().Has(1, 2));
  EXPECT_EQ(Rings().Save(), 0);
  struct stat st;
  ASSERT_EQ(lstat(PathOf("Message_Bases/Echo One.Dupe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the ring file was replaced";
  bool logged = false;
  for (const std::string& line : Log()) logged |= line.find("can't be read") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(DupeRingTest, AFailedWriteKeepsTheOldFile) {
  // A ring of another MAXDUPES is replaced whole, through a temporary file.
  const std::string old = RingBytes(0, std::vector<std::pair<uint32_t, uint32_t>>(999, {7, 7}));
  Write("Message_Bases/Echo One.Dupe", old);
  // The temporary file cannot be made.
  ASSERT_EQ(mkdir(PathOf("Message_Bases/Echo One.Dupe.New").c_str(), 0755), 0);
  Add(one_, 1, 2);
  EXPECT_EQ(Rings().Save(), -1);
  EXPECT_EQ(Read("Message_Bases/Echo One.Dupe"), old);
  EXPECT_EQ(Log().back(), "Error opening Dup file='Message_Bases/Echo One.Dupe'");
}

TEST_F(DupeRingTest, KeysGivenRoomSurviveADiskThatFillsAndAreRingedByTheNextRun) {
  // The BBS folder on a small disk of its own: keys are given room, then
  // the disk fills up before the packet ends, so the new ring file cannot
  // be made; the journal still takes the keys and the next run rings them.
  const std::string dir = PathOf("");
  const int status = smalldisk::InChild(dir, "256k", 4096, [&](bool mounted) {
    if (::chdir(dir.c_str()) != 0 || (mkdir("Message_Bases", 0755) != 0 && errno != EEXIST)) return 10;
    {
      DupeRings rings;
      for (uint32_t serial = 1; serial <= 3; ++serial) {
        if (rings.Load(TestRunStore().cfg, one_) != 0 || !rings.RoomForKey()) return 11;
        rings.Add(9, serial);
        rings.MarkChanged();
      }
      if (mounted) smalldisk::FillLeaving(".", 0);
      if (rings.Journal() != 0) return 12;
      if (rings.Save() != -1) return 13;  // the ring file finds no room
      if (mounted) std::filesystem::remove("filler");
    }
    smalldisk::FileSizeLimit room(RLIM_INFINITY);
    DupeRings next;
    next.JournalReplay(TestRunStore().cfg);
    DupeRings after;
    if (after.Load(TestRunStore().cfg, one_) != 0) return 14;
    for (uint32_t serial = 1; serial <= 3; ++serial)
      if (!after.Has(9, serial)) return 20 + static_cast<int>(serial);
    return std::filesystem::exists("TOLLMR.DU$") ? 15 : 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(DupeRingTest, NoRingWithMaxDupesZero) {
  TestRunStore().cfg.maxDupes = 0;
  EXPECT_EQ(Rings().Load(TestRunStore().cfg, one_), -1);
  Rings().Add(1, 2);
  EXPECT_FALSE(Rings().Has(1, 2));
  Rings().Save();
  EXPECT_FALSE(Exists("Message_Bases/Echo One.Dupe"));
}

}  // namespace
