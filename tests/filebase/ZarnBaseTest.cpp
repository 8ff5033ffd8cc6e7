// The file base library on the sample base: opening, records, searches,
// listings, walks that change the base under them, index entries and paths.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "FileBaseFixture.h"
#include "ZarnTestSupport.h"
#include "filebase/Zarn.h"
#include "filebase/ZarnKeys.h"
#include "kelvak/Kelvak.h"
#include "platform/Path.h"
#include "platform/TextCase.h"
#include "support/TempDir.h"

namespace filebasetest {
namespace {

// ---- The stored format ----

TEST(ZarnFormat, FileDateYearsReadBackInTheDosWindow) {
  // Each case pairs the year given to FileDateMake, the value expected in the word's top seven
  // bits, and the year read back. The stored value is the year minus 1900, modulo 128: 2027 stores
  // 127, 2028 wraps to 0, and 2107 stores 79. Values 80 to 127 read back as 1980 to 2027, and 0 to
  // 79 as 2028 to 2107. Years outside 1980..2107 are clamped, so 1979 stores 80 and 2200 stores
  // 79.
  struct Case {
    int year;
    unsigned field;  // what the word stores
    int readBack;
  } cases[] = {
      {1980, 80, 1980}, {1999, 99, 1999}, {2000, 100, 2000}, {2027, 127, 2027},
      {2028, 0, 2028},  {2030, 2, 2030},  {2107, 79, 2107},  {1979, 80, 1980},  // before the window: 1980
      {2200, 79, 2107},                                                         // after it: 2107
  };
  // Every date is 15 July, so the month and day checks also show that the year bits do not spill
  // into the lower fields. Shifting the 16-bit word right by 9 leaves just the seven year bits.
  for (const Case& c : cases) {
    const uint16_t d = FileDateMake(c.year, 7, 15);
    EXPECT_EQ(d >> 9, c.field) << c.year;
    EXPECT_EQ(FileDateYear(d), c.readBack) << c.year;
    EXPECT_EQ(FileDateMonth(d), 7u);
    EXPECT_EQ(FileDateDay(d), 15u);
  }
}

// AreaNameKey is the area as five digits followed by the upper-cased first 20 characters of the
// name. NameKey is the same 20 characters without the area.
TEST(ZarnFormat, KeysSortByAreaThenDateAcrossCenturyAndWrap) {
  // Area 1000 and area 10000 never interleave, whatever the names.
  EXPECT_LT(zarn::AreaNameKey(1000, "ZZZ"), zarn::AreaNameKey(1001, "0"));
  // 0x7e is the highest printable character, yet area 1024 still sorts below area 10000. Because
  // the area digits have a fixed width, "01024" is compared with "10000" and the leading '0'
  // decides it before any name character is reached.
  EXPECT_LT(zarn::AreaNameKey(1024, "\x7e"), zarn::AreaNameKey(10000, "0README.TXT"));
  // Unpadded, these two would both read "10000README.TXT". With padding they are
  // "010000README.TXT" and "10000README.TXT".
  EXPECT_NE(zarn::AreaNameKey(1000, "0README.TXT"), zarn::AreaNameKey(10000, "README.TXT"));
  // 20 name characters in both keys.
  EXPECT_EQ(zarn::AreaNameKey(7, "a_long_file_name_number_1.zip"), "00007A_LONG_FILE_NAME_NUM");
  EXPECT_EQ(zarn::NameKey("a_long_file_name_number_1.zip"), "A_LONG_FILE_NAME_NUM");
  // Dated keys in calendar order: 1999 < 2000 < 2027 < 2028 < 2030.
  const int years[] = {1985, 1999, 2000, 2027, 2028, 2030, 2107};
  // Each step compares 31 December of one year with 1 January of the next. This includes 2027 to
  // 2028, where the stored year field drops from 127 to 0, so DatedKey must order by the real year
  // and not by the raw bits.
  for (size_t i = 1; i < std::size(years); ++i)
    EXPECT_LT(zarn::DatedKey(5, FileDateMake(years[i - 1], 12, 31)), zarn::DatedKey(5, FileDateMake(years[i], 1, 1)))
        << years[i];
  // The key is the area in five digits, then the year minus 1900 in three digits (2026 gives 126),
  // then two-digit month and day. This keeps calendar order across the 2028 wrap.
  EXPECT_EQ(zarn::DatedKey(5, FileDateMake(2026, 5, 17)), "000051260517");
  // A zero date word keys as all zeros and sorts first. It is not keyed as the 2028 that its field
  // would read back as.
  EXPECT_EQ(zarn::DatedKey(5, 0), "000050000000");
  // The prefix stops at the first wildcard and is upper-cased.
  EXPECT_EQ(zarn::SearchPrefix("read*.t?t"), "READ");
}

// ---- Opening ----

TEST(ZarnOpen, CreatesOpensAndReportsEachMissingFile) {
  // This test needs an empty folder, so it sets up its own IPC folder, temp folder and library
  // init instead of using the fixture. It ends with ZARNDEINIT.
  plattest::ScopedIpcDir ipc;
  plattest::TempDir dir;
  ASSERT_EQ(ZARNINIT(), 0u);
  FileBaseHandle* h = nullptr;
  // In an empty folder without create, the missing File.Data is the code reported, and the handle
  // is left null.
  EXPECT_EQ(ZARNOPEN(dir.path().c_str(), &h, 0), static_cast<uint32_t>(ZARN_OPEN_DATA));
  EXPECT_EQ(h, nullptr);
  // A null folder or a null handle out-parameter is rejected even when create is asked for.
  EXPECT_EQ(ZARNOPEN(nullptr, &h, 1), static_cast<uint32_t>(ZARN_BAD_ARGUMENT));
  EXPECT_EQ(ZARNOPEN(dir.path().c_str(), nullptr, 1), static_cast<uint32_t>(ZARN_BAD_ARGUMENT));

  // create 1 keeps the data files' content and makes empty indexes.
  plattest::WriteFile(dir / "File.Data", std::string(100, 'x'));
  ASSERT_EQ(ZARNOPEN(dir.path().c_str(), &h, 1), 0u);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ZARNCLOSE(h), 0u);
  EXPECT_EQ(plattest::ReadFile(dir / "File.Data"), std::string(100, 'x'));
  // These are the five files that create adds next to File.Data.
  for (const char* name : {"File.Descriptions", "File.Paths", "File.Name.Index", "File.Area.Name.Index",
                           "File.Area.Dated.Index"})
    EXPECT_TRUE(plat::FileExists(dir / name)) << name;

  // Without create, each missing file gives its own code, in open order.
  struct Missing {
    const char* name;
    uint32_t code;
  } missing[] = {{"File.Name.Index", ZARN_OPEN_NAME_INDEX},
                 {"File.Area.Dated.Index", ZARN_OPEN_DATED_INDEX},
                 {"File.Area.Name.Index", ZARN_OPEN_AREA_NAME_INDEX},
                 {"File.Descriptions", ZARN_OPEN_DESCRIPTIONS},
                 {"File.Paths", ZARN_OPEN_PATHS}};
  // Each pass moves just one file aside, checks that its own code comes back with no handle, and
  // then puts the file back. That way the next pass again has exactly one file missing.
  for (const Missing& m : missing) {
    const std::string path = dir / m.name;
    const std::string aside = path + ".aside";
    ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0);
    h = nullptr;
    EXPECT_EQ(ZARNOPEN(dir.path().c_str(), &h, 0), m.code) << m.name;
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(rename(aside.c_str(), path.c_str()), 0);
  }
  // The directory and the names are found without regard to case.
  ASSERT_EQ(ZARNOPEN((dir.path() + "/../" + plat::AsciiUpper(dir.path().substr(dir.path().rfind('/') + 1))).c_str(),
                     &h, 0),
            0u);
  EXPECT_EQ(ZARNCLOSE(h), 0u);
  // The version number is checked as a fixed value.
  EXPECT_EQ(ZARNVERSION(), 997);
  // This pairs with the ZARNINIT at the start of the test.
  ZARNDEINIT();
}

// ---- Reading what the format holds ----

TEST_F(ZarnBaseTest, SequentialReadGivesEveryRecordWithPathAndDescription) {
  // The file pointer is rewound so that raw reads begin at the first record.
  ZARNRESETFILEPTR(h_);
  // Raw reads visit records in file order, so record i must sit at OffsetOf(i).
  for (size_t i = 0; i < base_.files.size(); ++i) {
    const SampleFile& f = base_.files[i];
    ASSERT_EQ(ZARNRAWREADFILERECORD(h_), 0u) << i;
    SCOPED_TRACE(f.name);
    EXPECT_EQ(ZARNGETINDEXRECORDOFFSET(h_), OffsetOf(i));
    // A blank record still takes its slot and is returned by the read, with an empty name and
    // description.
    if (f.blank) {
      EXPECT_EQ(Name(), "");
      EXPECT_EQ(Description(), "");
      continue;
    }
    char buf[ZARN_PATH_SIZE];
    EXPECT_EQ(Name(), f.name);
    // After a raw read, the index-side fields (name, area, date) hold the same values as the
    // record itself.
    EXPECT_EQ(ZARNGETINDEXFILENAME(h_, buf), f.name);
    EXPECT_EQ(ZARNGETFILEAREA(h_), f.area);
    EXPECT_EQ(ZARNGETINDEXAREANUMBER(h_), f.area);
    uint16_t date = 0, indexDate = 0;
    // The date getters fill the caller's word and return a pointer to it.
    EXPECT_EQ(*ZARNGETFILEDATE(h_, &date), f.date);
    EXPECT_EQ(*ZARNGETINDEXENTRYDATE(h_, &indexDate), f.date);
    EXPECT_EQ(ZARNGETFILESIZE(h_), f.size);
    EXPECT_EQ(ZARNGETUPLOADER(h_, buf), f.uploader);
    EXPECT_EQ(ZARNGETSECLEVEL(h_), f.secLevel);
    EXPECT_EQ(ZARNGETTIMESDL(h_), f.timesDl);
    EXPECT_EQ(ZARNGETAGE(h_), f.age);
    EXPECT_EQ(ZARNGETCOST(h_), f.cost);
    EXPECT_EQ(ZARNGETGROUP(h_), f.group);
    EXPECT_EQ(ZARNGETFREEFILE(h_), f.freeFile ? 1 : 0);
    EXPECT_EQ(ZARNGETLISTABLE(h_), f.listable ? 1 : 0);
    EXPECT_EQ(ZARNGETDLABLE(h_), 1);
    EXPECT_EQ(Description(), f.description);
    ASSERT_EQ(ZARNGETPATHNAME(h_, buf), 0u);
    // StoredPath gives the stored DOS form of the sample's disk path.
    EXPECT_EQ(std::string(buf), StoredPath(base_.paths[f.pathIndex]));
    // The stored DOS form still names the file on a case-sensitive disk.
    if (f.onDisk) {
      // The stored directory and the file name are joined and resolved on disk. The result must be
      // the real-case path of the sample file.
      const auto found = plat::ResolveExisting(std::string(buf) + f.name);
      ASSERT_TRUE(found.has_value()) << buf << f.name;
      EXPECT_EQ(*found, base_.paths[f.pathIndex] + "/" + f.name);
    }
  }
  // A read past the last record returns ZARN_DATA_READ. A reset then rewinds to the first record
  // again.
  EXPECT_EQ(ZARNRAWREADFILERECORD(h_), static_cast<uint32_t>(ZARN_DATA_READ));
  ZARNRESETFILEPTR(h_);
  ASSERT_EQ(ZARNRAWREADFILERECORD(h_), 0u);
  EXPECT_EQ(Name(), base_.files[0].name);
}

TEST_F(ZarnBaseTest, LibraryWritesTheSameBytesAndKeysAsTheFormat) {
  // The fixture's handle is closed and cleared before a second copy of the sample base is written
  // through the library.
  ZARNCLOSE(h_);
  h_ = nullptr;
  const std::string viaLibrary = dir_ / "ViaLibrary";
  ASSERT_EQ(WriteBaseWithLibrary(viaLibrary, base_), 0u);
  // The three data files must match byte for byte.
  for (const char* name : {"File.Data", "File.Paths", "File.Descriptions"})
    EXPECT_EQ(plattest::ReadFile(viaLibrary + "/" + name), plattest::ReadFile(Files() + "/" + name)) << name;
  // The indexes hold the same entries.
  auto entries = [](const std::string& file, int dups) {
    std::vector<uint32_t> out;
    KelvakTree* t = INITBPLUS();
    KelvakKey* k = INITKEY(t);
    KelvakIndex* i = OPENINDEX(t, file.c_str(), dups);
    if (!i) return out;
    // FIRSTKEY and NEXTKEY return 1 while a key is found.
    for (int r = FIRSTKEY(t, k, i); r == 1; r = NEXTKEY(t, k, i)) out.push_back(GETRECORDOFFSET(k));
    DEINITBPLUS(t);
    return out;
  };
  // File.Area.Name.Index is opened without duplicates and the other two with them.
  for (auto [name, dups] : {std::pair{"File.Name.Index", 1}, {"File.Area.Dated.Index", 1}, {"File.Area.Name.Index", 0}}) {
    const auto raw = entries(Files() + "/" + name, dups);
    // This guards against two empty lists comparing equal.
    EXPECT_FALSE(raw.empty());
    EXPECT_EQ(entries(viaLibrary + "/" + name, dups), raw) << name;
  }
}

// ---- Searches ----

TEST_F(ZarnBaseTest, FindExactConfirmsWholeNameAndArea) {
  // The sample field is an index into base_.files, and its record offset and description are what
  // a hit must give.
  struct Case {
    const char* name;
    uint32_t area;
    int sample;  // -1: not found
  } cases[] = {
      {"README.TXT", 1, 0},
      {"readme.txt", 1, 0},
      {"README.TXT", 10000, 10},
      {"0README.TXT", 1000, 7},
      {"a_long_file_name_number_1.zip", 1, 2},
      {"A_LONG_FILE_NAME_NUMBER_1.ZIP", 1, 2},
      {"a_long_file_name_number_2.zip", 2, 4},
      {"a_long_file_name_number_2.zip", 1, -1},  // shares its key with _one
      {"a_long_file_name_number", 1, -1},          // a prefix of the name
      {"OLDFILE.ZIP", 1, -1},                      // deleted
      {"README.TXT", 1000, -1},
      {"README.TXT", 2, -1},
      {"", 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.area));
    // A miss leaves the current record alone.
    ASSERT_EQ(ZARNFINDEXACT(h_, "ZED.ZIP", 10001), 0u);
    const uint32_t rc = ZARNFINDEXACT(h_, c.name, c.area);
    if (c.sample < 0) {
      EXPECT_EQ(rc, static_cast<uint32_t>(ZARN_NO_RECORD));
      EXPECT_EQ(Current(), "ZED.ZIP/10001");
      EXPECT_EQ(ZARNGETINDEXRECORDOFFSET(h_), OffsetOf(11));
    } else {
      EXPECT_EQ(rc, 0u);
      // A hit is identified by its record offset, so each of the two README.TXT entries is
      // confirmed to be its own record.
      EXPECT_EQ(ZARNGETINDEXRECORDOFFSET(h_), OffsetOf(static_cast<size_t>(c.sample)));
      EXPECT_EQ(Description(), base_.files[static_cast<size_t>(c.sample)].description);
    }
  }
  // A null name is a miss, not an error.
  EXPECT_EQ(ZARNFINDEXACT(h_, nullptr, 1), static_cast<uint32_t>(ZARN_NO_RECORD));
}

// This collects "NAME/AREA" for the current record after `first`, an already-made call whose
// result is passed in, and then for each `next` that returns 0. The cap `max` ends a walk that
// would not stop on its own. Passing 0 as first counts the record that is already current.
std::vector<std::string> Walk(FileBaseHandle* h, uint32_t first, uint32_t (*next)(FileBaseHandle*), size_t max = 30) {
  std::vector<std::string> seen;
  for (uint32_t rc = first; rc == 0 && seen.size() < max; rc = next(h)) {
    char name[31];
    seen.push_back(std::string(ZARNGETFILENAME(h, name)) + "/" + std::to_string(ZARNGETFILEAREA(h)));
  }
  return seen;
}

TEST_F(ZarnBaseTest, NameSearchesWalkBothWaysAndTakeLongPrefixes) {
  // This is name-key order: "0README" comes before "ALPHA" before "A_LONG", since 'L' is below
  // '_'. ZULU comes after ZED, and only live records appear (twelve of them).
  const std::vector<std::string> all = {
      "0README.TXT/1000", "ALPHA.ZIP/1000",     "a_long_file_name_number_1.zip/1",
      "a_long_file_name_number_2.zip/2",      "FUTURE.ZIP/2",  "MANY.TXT/3", "NEXT.ZIP/1001",
      "NODELIST.Z26/1",   "README.TXT/1",       "README.TXT/10000", "ZED.ZIP/10001", "zulu.txt/1"};
  EXPECT_EQ(Walk(h_, ZARNFIRSTNAME(h_), ZARNFINDNEXTNAME), all);

  // A prefix longer than the 20 characters a key holds still finds its files.
  const auto fromLong = Walk(h_, ZARNFINDFIRSTNAME(h_, "a_long_file_name_number_2*"), ZARNFINDNEXTNAME, 2);
  // Both a_long names share the key "A_LONG_FILE_NAME_NUM". The search therefore lands on _1
  // first, even though the pattern names _2.
  EXPECT_EQ(fromLong, (std::vector<std::string>{all[2], all[3]}));
  // FINDNEXTNAME continues past the end of the prefix's matches, so README.TXT follows NODELIST.
  EXPECT_EQ(Walk(h_, ZARNFINDFIRSTNAME(h_, "nod*"), ZARNFINDNEXTNAME, 2),
            (std::vector<std::string>{"NODELIST.Z26/1", "README.TXT/1"}));
  // "*" leaves an empty prefix, so the walk starts at the first name of all.
  EXPECT_EQ(Walk(h_, ZARNFINDFIRSTNAME(h_, "*"), ZARNFINDNEXTNAME, 1), (std::vector<std::string>{all[0]}));
  // No name key is at or above "ZZ" here.
  EXPECT_EQ(ZARNFINDFIRSTNAME(h_, "zz"), static_cast<uint32_t>(ZARN_NO_RECORD));

  // And backwards from the last.
  ASSERT_EQ(ZARNFINDFIRSTNAME(h_, "ZULU"), 0u);
  // First is 0, so ZULU, the record already current, is the first one recorded.
  std::vector<std::string> back = Walk(h_, 0, ZARNFINDPREVIOUSNAME);
  std::reverse(back.begin(), back.end());
  EXPECT_EQ(back, all);
}

// ---- Listings ----

time_t LocalNoon(int year, int month, int day) {
  // The struct is zeroed, the time is set to noon and tm_isdst to -1. This lets mktime choose DST
  // on its own, and the midday time keeps an hour's shift from moving the result to another day.
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return mktime(&t);
}

TEST_F(ZarnBaseTest, ListingsBothWaysAcrossAreaBoundaries) {
  // As the cases show, flag 2 walks backwards, 4 orders by date, 6 does both, and 8 starts from
  // `name`. Flags 9 with no name gives the same listing as 0. A nonzero `date` starts the listing
  // at that date, or before it when walking backwards.
  struct Case {
    const char* what;
    uint32_t area;
    uint32_t flags;
    time_t date;
    const char* name;
    std::vector<std::string> expected;  // the records in order, up to and including the first of another area
  } cases[] = {
      {"names", 1, 0, 0, nullptr,
       {"a_long_file_name_number_1.zip/1", "NODELIST.Z26/1", "README.TXT/1", "zulu.txt/1",
        "a_long_file_name_number_2.zip/2"}},
      {"names, flags 9", 1, 9, 0, nullptr,
       {"a_long_file_name_number_1.zip/1", "NODELIST.Z26/1", "README.TXT/1", "zulu.txt/1",
        "a_long_file_name_number_2.zip/2"}},
      {"names backwards", 1, 2, 0, nullptr,
       {"zulu.txt/1", "README.TXT/1", "NODELIST.Z26/1", "a_long_file_name_number_1.zip/1"}},
      {"names backwards into area 1", 2, 2, 0, nullptr,
       {"FUTURE.ZIP/2", "a_long_file_name_number_2.zip/2", "zulu.txt/1"}},
      {"area 1000 is not cut short by area 10000", 1000, 0, 0, nullptr,
       {"0README.TXT/1000", "ALPHA.ZIP/1000", "NEXT.ZIP/1001"}},
      {"area 1001 backwards", 1001, 2, 0, nullptr, {"NEXT.ZIP/1001", "ALPHA.ZIP/1000"}},
      {"area 1000 by date", 1000, 4, 0, nullptr, {"0README.TXT/1000", "ALPHA.ZIP/1000", "NEXT.ZIP/1001"}},
      {"area 10000", 10000, 0, 0, nullptr, {"README.TXT/10000", "ZED.ZIP/10001"}},
      {"area 10001 backwards", 10001, 2, 0, nullptr, {"ZED.ZIP/10001", "README.TXT/10000"}},
      {"dates across 2000", 1, 4, 0, nullptr,
       {"README.TXT/1", "a_long_file_name_number_1.zip/1", "NODELIST.Z26/1", "zulu.txt/1",
        "a_long_file_name_number_2.zip/2"}},
      {"dates backwards", 1, 6, 0, nullptr,
       {"zulu.txt/1", "NODELIST.Z26/1", "a_long_file_name_number_1.zip/1", "README.TXT/1"}},
      {"dates across the 2028 wrap", 2, 4, 0, nullptr,
       {"a_long_file_name_number_2.zip/2", "FUTURE.ZIP/2", "MANY.TXT/3"}},
      {"from a date", 1, 4, LocalNoon(2000, 1, 1), nullptr,
       {"a_long_file_name_number_1.zip/1", "NODELIST.Z26/1", "zulu.txt/1", "a_long_file_name_number_2.zip/2"}},
      {"before a date, backwards", 1, 6, LocalNoon(2026, 1, 2), nullptr,
       {"a_long_file_name_number_1.zip/1", "README.TXT/1"}},
      {"from a name", 1, 8, 0, "no*", {"NODELIST.Z26/1", "README.TXT/1", "zulu.txt/1", "a_long_file_name_number_2.zip/2"}},
      {"from a name longer than the key", 1, 8, 0, "a_long_file_name_number_1.zip",
       {"a_long_file_name_number_1.zip/1", "NODELIST.Z26/1", "README.TXT/1", "zulu.txt/1",
        "a_long_file_name_number_2.zip/2"}},
      {"an empty area: the caller sees the next", 5, 0, 0, nullptr, {"0README.TXT/1000"}},
      {"past the last area", 20000, 0, 0, nullptr, {}},
      {"before the first area, backwards", 0, 2, 0, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> seen;
    // Each listing is recorded up to and including the first record of another area, or until more
    // than 20 have been seen. This shows where ZARNLISTFIRST and ZARNLISTNEXT cross an area
    // boundary.
    for (uint32_t rc = ZARNLISTFIRST(h_, c.area, c.flags, c.date, c.name); rc == 0; rc = ZARNLISTNEXT(h_)) {
      seen.push_back(Current());
      if (ZARNGETFILEAREA(h_) != c.area || seen.size() > 20) break;
    }
    EXPECT_EQ(seen, c.expected);
  }
  // Past its end the listing stays at the end.
  ASSERT_EQ(ZARNLISTFIRST(h_, 0, 2, 0, nullptr), static_cast<uint32_t>(ZARN_NO_RECORD));
  // When the first call of a listing finds nothing, the next call finds nothing as well.
  EXPECT_EQ(ZARNLISTNEXT(h_), static_cast<uint32_t>(ZARN_NO_RECORD));
}

// ---- Walks that change the base under them ----

std::vector<std::string> ListArea(FileBaseHandle* h, uint32_t area, uint32_t flags) {
  std::vector<std::string> seen;
  // Unlike the listing cases above, this stops before the first record of another area and keeps
  // names only.
  for (uint32_t rc = ZARNLISTFIRST(h, area, flags, 0, nullptr); rc == 0 && ZARNGETFILEAREA(h) == area;
       rc = ZARNLISTNEXT(h)) {
    char name[31];
    seen.push_back(ZARNGETFILENAME(h, name));
  }
  return seen;
}

TEST_F(ZarnBaseTest, WalkThatDeletesAndReAddsTheCurrentRecordSeesEachOnce) {
  // The loop covers names forward, names backward, dates forward and dates backward.
  for (uint32_t flags : {0u, 2u, 4u, 6u}) {
    SCOPED_TRACE(flags);
    const auto before = ListArea(h_, 1, flags);
    // Area 1 holds four live records.
    ASSERT_EQ(before.size(), 4u);
    std::vector<std::string> seen;
    // The current record's index entries are deleted and added back in the middle of the walk. The
    // listing must still go on from the same place, seeing each record once.
    for (uint32_t rc = ZARNLISTFIRST(h_, 1, flags, 0, nullptr); rc == 0 && ZARNGETFILEAREA(h_) == 1;
         rc = ZARNLISTNEXT(h_)) {
      seen.push_back(Name());
      ASSERT_EQ(ZARNDELETEINDEXENTRIES(h_), 0u);
      ASSERT_EQ(ZARNADDINDEXENTRIES(h_), 0u);
      // This ends the loop if a re-added entry keeps being seen again.
      ASSERT_LT(seen.size(), 10u);
    }
    EXPECT_EQ(seen, before);
    EXPECT_EQ(ListArea(h_, 1, flags), before);
  }
}

TEST_F(ZarnBaseTest, WalkThatBlanksEachRecordEmptiesTheArea) {
  std::vector<int32_t> blanked;
  for (uint32_t rc = ZARNLISTFIRST(h_, 1, 0, 0, nullptr); rc == 0 && ZARNGETFILEAREA(h_) == 1; rc = ZARNLISTNEXT(h_)) {
    blanked.push_back(ZARNGETINDEXRECORDOFFSET(h_));
    // This is the order that blanks a record: drop its index entries, clear its description, zero
    // the fields, and write the record back at the same offset.
    ASSERT_EQ(ZARNDELETEINDEXENTRIES(h_), 0u);
    ASSERT_EQ(ZARNSETFILEDESCRIPTION(h_, nullptr), 0u);
    ZARNZEROFILERECORD(h_);
    ASSERT_EQ(ZARNSETFILERECORD(h_), 0u);
  }
  // The records are blanked in area 1's name order: _1 (sample 2), NODELIST (1), README (0) and
  // zulu (12).
  EXPECT_EQ(blanked, (std::vector<int32_t>{OffsetOf(2), OffsetOf(1), OffsetOf(0), OffsetOf(12)}));
  EXPECT_TRUE(ListArea(h_, 1, 0).empty());
  EXPECT_TRUE(ListArea(h_, 1, 4).empty());
  EXPECT_EQ(ZARNFINDEXACT(h_, "README.TXT", 1), static_cast<uint32_t>(ZARN_NO_RECORD));
  // Blank in place, the other areas untouched, no live block left for them.
  const std::string data = plattest::ReadFile(Files() + "/File.Data");
  // The data file keeps its size, so each record was blanked in its slot and nothing was appended.
  ASSERT_EQ(data.size(), base_.files.size() * FILE_RECORD_SIZE);
  // The whole 100-byte record is zero at each blanked offset.
  for (int32_t off : blanked) EXPECT_EQ(data.substr(static_cast<size_t>(off), 100), std::string(100, '\0'));
  EXPECT_EQ(ListArea(h_, 2, 0).size(), 2u);
  // The test fails on any ';' line ending in " 1", which it takes for a description still tied to
  // area 1. It also fails on any of the three area-1 description texts.
  for (const std::string& line : DescriptionLines(h_)) {
    if (line[0] == ';' && line.size() > 2 && line.substr(line.size() - 2) == " 1") ADD_FAILURE() << "live: " << line;
    if (line == "Read me first" || line == "Weekly nodelist" || line == "Lower-case name") ADD_FAILURE() << line;
  }
  // A description in another area can still be read after the area-1 descriptions were cleared.
  ASSERT_EQ(ZARNFINDEXACT(h_, "ALPHA.ZIP", 1000), 0u);
  EXPECT_EQ(Description(), "Alpha\n");
}

// ---- Index entries ----

TEST_F(ZarnBaseTest, IndexEntryResultsAndFailuresLeaveTheIndexesInStep) {
  // A second file whose key (area and the first 20 characters) is taken.
  ZARNZEROFILERECORD(h_);
  // The name is 33 characters long, but its first 20 upper-cased characters match
  // a_long_file_name_number_1.zip, which is also in area 1.
  ZARNSETFILENAME(h_, "a_long_file_name_number_three.zip");
  EXPECT_EQ(Name(), "a_long_file_name_number_three.");  // cut to 30
  ZARNSETFILEAREA(h_, 1);
  // The offset of -1 makes ZARNSETFILERECORD append, and then report the new slot's offset.
  ZARNSETINDEXRECORDOFFSET(h_, -1);
  ZARNSETINDEXFILENAME(h_, "a_long_file_name_number_three.");
  ZARNSETINDEXAREANUMBER(h_, 1);
  const uint16_t date = FileDateMake(2026, 6, 1);
  ZARNSETINDEXENTRYDATE(h_, &date);
  ASSERT_EQ(ZARNSETFILERECORD(h_), 0u);
  // The new slot comes right after the sample's records.
  EXPECT_EQ(ZARNGETINDEXRECORDOFFSET(h_), OffsetOf(base_.files.size()));
  // File.Area.Name.Index takes no duplicates, and "00001A_LONG_FILE_NAME_NUM" is already held by
  // _1, so the area-name add fails.
  EXPECT_EQ(ZARNADDINDEXENTRIES(h_), static_cast<uint32_t>(ZARN_ADD_AREA_NAME));
  // Nothing of it went into the other two.
  EXPECT_EQ(ListArea(h_, 1, 4).size(), 4u);
  // Twelve is still the count of live names, so the name index gained no entry.
  EXPECT_EQ(Walk(h_, ZARNFIRSTNAME(h_), ZARNFINDNEXTNAME).size(), 12u);

  // Deleting entries that are not there: all three tried, the first failure told.
  ASSERT_EQ(ZARNFINDEXACT(h_, "ZED.ZIP", 10001), 0u);
  // The first delete removes all three entries of ZED.ZIP, so a second delete finds none of them.
  ASSERT_EQ(ZARNDELETEINDEXENTRIES(h_), 0u);
  // With all three entries absent the code is ZARN_DELETE_DATED. At 739, with only the name entry
  // absent, it is ZARN_DELETE_NAME. So the dated failure is reported ahead of the name failure.
  EXPECT_EQ(ZARNDELETEINDEXENTRIES(h_), static_cast<uint32_t>(ZARN_DELETE_DATED));
  ASSERT_EQ(ZARNADDINDEXENTRIES(h_), 0u);
  ZARNSETINDEXAREANUMBER(h_, 10002);  // the entries of another area are not there
  // The dated and area-name entries are keyed by area, so under 10002 they are not found.
  EXPECT_EQ(ZARNDELETEINDEXENTRIES(h_), static_cast<uint32_t>(ZARN_DELETE_DATED));
  ZARNSETINDEXAREANUMBER(h_, 10001);
  ASSERT_EQ(ZARNFINDEXACT(h_, "ZED.ZIP", 10001), 0u);  // the name entry was deleted with the wrong area
  EXPECT_EQ(ZARNDELETEINDEXENTRIES(h_), static_cast<uint32_t>(ZARN_DELETE_NAME));
  // Adding the entries back restores all three indexes. The name search below confirms that the
  // name index has ZED.ZIP again.
  EXPECT_EQ(ZARNADDINDEXENTRIES(h_), 0u);
  EXPECT_EQ(ZARNFINDFIRSTNAME(h_, "ZED"), 0u);
  EXPECT_EQ(Current(), "ZED.ZIP/10001");

  // Without the mutex every index change fails with 92.
  ZARNDEINIT();
  // After ZARNDEINIT, both index changes fail with ZARN_MUTEX_TIMEOUT.
  EXPECT_EQ(ZARNADDINDEXENTRIES(h_), static_cast<uint32_t>(ZARN_MUTEX_TIMEOUT));
  EXPECT_EQ(ZARNDELETEINDEXENTRIES(h_), static_cast<uint32_t>(ZARN_MUTEX_TIMEOUT));
  // Writing a description has its own timeout code.
  EXPECT_EQ(ZARNSETFILEDESCRIPTION(h_, "x"), static_cast<uint32_t>(ZARN_DESC_MUTEX_TIMEOUT));
  // The library is set up again before the test ends, as it was at the start.
  ASSERT_EQ(ZARNINIT(), 0u);
}

TEST_F(ZarnBaseTest, NewRecordIsAppendedThenIndexedWhereItWent) {
  // A new record: offset -1, written at the end, then indexed.
  ZARNZEROFILERECORD(h_);
  ZARNSETFILENAME(h_, "NEWFILE.ARJ");
  ZARNSETFILEAREA(h_, 1000);
  const uint16_t date = FileDateMake(2028, 2, 29);
  ZARNSETFILEDATE(h_, &date);
  ZARNSETINDEXRECORDOFFSET(h_, -1);
  ZARNSETINDEXFILENAME(h_, "NEWFILE.ARJ");
  ZARNSETINDEXFILENAME(h_, nullptr);  // ignored
  ZARNSETINDEXAREANUMBER(h_, 1000);
  ZARNSETINDEXENTRYDATE(h_, &date);
  ASSERT_EQ(ZARNSETFILERECORD(h_), 0u);
  ASSERT_EQ(ZARNADDINDEXENTRIES(h_), 0u);
  // NEWFILE.ARJ's date in 2028 stores year field 0, yet it lists after the area's older files.
  EXPECT_EQ(ListArea(h_, 1000, 4), (std::vector<std::string>{"0README.TXT", "ALPHA.ZIP", "NEWFILE.ARJ"}));
  // The lookup is made in lower case and still finds the record.
  ASSERT_EQ(ZARNFINDEXACT(h_, "newfile.arj", 1000), 0u);
  // The new record sits in the slot right after the sample's records.
  EXPECT_EQ(ZARNGETINDEXRECORDOFFSET(h_), OffsetOf(base_.files.size()));
  uint16_t got = 0;
  // A year field of 0 reads back as 2028, and 29 February of that year is kept.
  EXPECT_EQ(FileDateYear(*ZARNGETFILEDATE(h_, &got)), 2028);

  // A record left half written at the end is padded out, not overlapped.
  const std::string data = Files() + "/File.Data";
  // This appends 37 stray bytes, less than one record, after NEWFILE.ARJ's slot.
  plattest::WriteFile(data, plattest::ReadFile(data) + std::string(37, 'p'));
  ZARNSETINDEXRECORDOFFSET(h_, -1);
  ASSERT_EQ(ZARNSETFILERECORD(h_), 0u);
  // The partial slot (size + 1) is padded out, and the record goes into the next whole slot, size
  // + 2.
  EXPECT_EQ(ZARNGETINDEXRECORDOFFSET(h_), OffsetOf(base_.files.size() + 2));
  ZARNSETINDEXRECORDOFFSET(h_, -2);
  // Any negative offset other than -1 fails with ZARN_DATA_SEEK.
  EXPECT_EQ(ZARNSETFILERECORD(h_), static_cast<uint32_t>(ZARN_DATA_SEEK));
}

// ---- Fields ----

TEST_F(ZarnBaseTest, FieldSettersLandInTheirBytes) {
  ZARNZEROFILERECORD(h_);
  EXPECT_EQ(ZARNGETLISTABLE(h_), 1);  // a zeroed record is listable and downloadable
  EXPECT_EQ(ZARNGETDLABLE(h_), 1);
  // This is a 36-character name, stored as 30 characters and a NUL in bytes 0 to 30.
  ZARNSETFILENAME(h_, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  // The uploader is stored as 19 characters and a NUL in bytes 35 to 54, and the password as 12
  // characters and a NUL in bytes 55 to 67.
  ZARNSETUPLOADER(h_, "An Uploader With A Long Name");
  ZARNSETPASSWORD(h_, "SECRETSECRETSECRET");
  // The four bytes all differ, so a wrong byte order would show.
  ZARNSETFILESIZE(h_, 0xA1B2C3D4u);
  ZARNSETPATHINDEX(h_, 2);
  // The security level is set to the largest uint32 and the cost below to the smallest int16. Both
  // must come back unchanged.
  ZARNSETSECLEVEL(h_, 4294967295u);
  ZARNSETFILEAREA(h_, 10240);
  ZARNSETTIMESDL(h_, 123456);
  ZARNSETAGE(h_, 21);
  ZARNSETCOST(h_, -32768);
  ZARNSETGROUP(h_, 7);
  ZARNSETDESCOFFSET(h_, 77);
  const uint16_t date = FileDateMake(2026, 12, 31);
  ZARNSETFILEDATE(h_, &date);
  // Each flag gives its byte and the bit set for on or for off. Listable and downloadable are
  // stored inverted: their bit is set when they are off, which is why a zeroed record counts as
  // both.
  struct Flag {
    void (*set)(FileBaseHandle*, int);
    int (*get)(FileBaseHandle*);
    size_t byte;
    uint8_t bitWhenOn;
    uint8_t bitWhenOff;
  } flags[] = {
      {ZARNSETCOPYFILE, ZARNGETCOPYFILE, 80, 0x80, 0},       {ZARNSETFREEFILE, ZARNGETFREEFILE, 80, 0x10, 0},
      {ZARNSETFREEBYTES, ZARNGETFREEBYTES, 80, 0x04, 0},     {ZARNSETFREETIME, ZARNGETFREETIME, 80, 0x08, 0},
      {ZARNSETLISTABLE, ZARNGETLISTABLE, 81, 0, 0x01},       {ZARNSETDLABLE, ZARNGETDLABLE, 81, 0, 0x02},
      {ZARNSETDESCMARK, ZARNGETDESCMARK, 83, 0x80, 0},
  };
  const std::string data = Files() + "/File.Data";
  for (const Flag& f : flags) {
    // 5 checks that any nonzero value counts as on and reads back as 1.
    for (int on : {5, 0}) {
      f.set(h_, on);
      EXPECT_EQ(f.get(h_), on ? 1 : 0);
      // Each state is written over record 0, which is then read back from disk.
      ZARNSETINDEXRECORDOFFSET(h_, 0);
      ASSERT_EQ(ZARNSETFILERECORD(h_), 0u);
      const std::string rec = plattest::ReadFile(data).substr(0, 100);
      const uint8_t bit = on ? f.bitWhenOn : f.bitWhenOff;
      // Only the flag's own bit is tested within the byte.
      EXPECT_EQ(static_cast<uint8_t>(rec[f.byte]) & (f.bitWhenOn | f.bitWhenOff), bit) << f.byte << " on=" << on;
    }
  }
  const std::string rec = plattest::ReadFile(data).substr(0, 100);
  EXPECT_EQ(rec.substr(0, 31), std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123") + '\0');
  EXPECT_EQ(rec.substr(35, 20), std::string("An Uploader With A ") + '\0');
  EXPECT_EQ(rec.substr(55, 13), std::string("SECRETSECRET") + '\0');
  auto u32 = [&rec](size_t at) {
    uint32_t v;
    std::memcpy(&v, rec.data() + at, 4);
    return v;
  };
  auto u16 = [&rec](size_t at) {
    uint16_t v;
    std::memcpy(&v, rec.data() + at, 2);
    return v;
  };
  // These check the rest of the layout: size at 31, path index at 68, security at 72, area at 76,
  // description offset at 84, downloads at 88, age at 92, cost at 94, group at 96 and date at 98.
  EXPECT_EQ(u32(31), 0xA1B2C3D4u);
  EXPECT_EQ(u32(68), 2u);
  EXPECT_EQ(u32(72), 4294967295u);
  EXPECT_EQ(u32(76), 10240u);
  EXPECT_EQ(u32(84), 77u);
  EXPECT_EQ(u32(88), 123456u);
  EXPECT_EQ(u16(92), 21u);
  EXPECT_EQ(static_cast<int16_t>(u16(94)), -32768);
  EXPECT_EQ(u16(96), 7u);
  EXPECT_EQ(u16(98), date);
  char small[13];
  // A 13-byte buffer holds the 12 stored characters and the NUL.
  EXPECT_STREQ(ZARNGETPASSWORD(h_, small), "SECRETSECRET");
  // With a null buffer, the getter returns null.
  EXPECT_EQ(ZARNGETPASSWORD(h_, nullptr), nullptr);
}

// ---- Paths ----

TEST_F(ZarnBaseTest, PathRecordsAreUpperCasedBoundedAndReadBack) {
  const std::string paths = Files() + "/File.Paths";
  // Each case gives the input path, the expected code, and the stored form when the write
  // succeeds.
  struct Case {
    std::string in;
    uint32_t rc;
    std::string stored;
  } cases[] = {
      {"c:\\files\\area1", 0, "C:\\FILES\\AREA1\\"},
      {"", 0, "\\"},
      {"/srv/bbs/dl/", 0, "/SRV/BBS/DL/"},
      {"D:\\Done\\", 0, "D:\\DONE\\"},
      {std::string(258, 'a'), 0, std::string(258, 'A') + "\\"},
      {std::string(258, 'a') + "\\", 0, std::string(258, 'A') + "\\"},
      {std::string(259, 'a'), ZARN_PATH_TOO_LONG, ""},
      {std::string(300, 'a'), ZARN_PATH_TOO_LONG, ""},
  };
  int32_t n = 3;  // the sample has three
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 20));
    // The size is taken first so that a rejected write can be shown to add nothing.
    const auto sizeBefore = plattest::ReadFile(paths).size();
    // An index of -1 appends. Paths are upper-cased and get a '\\' unless they already end in '\\'
    // or '/'. An empty path becomes "\\". 258 characters plus the separator make 259 and fit, but
    // 259 characters would need 260 and are refused.
    ASSERT_EQ(ZARNWRITEFILEPATH(h_, -1, c.in.c_str()), c.rc);
    char buf[ZARN_PATH_SIZE];
    if (c.rc != 0) {
      EXPECT_EQ(plattest::ReadFile(paths).size(), sizeBefore);
      continue;
    }
    ASSERT_EQ(ZARNREADFILEPATH(h_, n, buf), 0u);
    EXPECT_EQ(std::string(buf), c.stored);
    // Each path record is 514 bytes: the path and NUL padding, CR LF at 260 and 261, and NULs
    // after that.
    const std::string rec = plattest::ReadFile(paths).substr(static_cast<size_t>(n) * 514, 514);
    ASSERT_EQ(rec.size(), 514u);
    EXPECT_EQ(rec.substr(0, c.stored.size()), c.stored);
    EXPECT_EQ(rec[260], '\r');
    EXPECT_EQ(rec[261], '\n');
    EXPECT_EQ(rec.substr(262), std::string(252, '\0'));
    ++n;
  }
  // A null path is reported as too long.
  EXPECT_EQ(ZARNWRITEFILEPATH(h_, -1, nullptr), static_cast<uint32_t>(ZARN_PATH_TOO_LONG));
  // An index of -2 fails as a write error.
  EXPECT_EQ(ZARNWRITEFILEPATH(h_, -2, "x"), static_cast<uint32_t>(ZARN_PATH_WRITE));
  // Rewriting one in place, reading past the end.
  ASSERT_EQ(ZARNWRITEFILEPATH(h_, 1, "e:\\moved"), 0u);
  char buf[ZARN_PATH_SIZE];
  ZARNREADFILEPATH(h_, 1, buf);
  EXPECT_STREQ(buf, "E:\\MOVED\\");
  // n is now one past the last path written, so the read gives an empty string, as does index -1
  // below.
  ZARNREADFILEPATH(h_, n, buf);
  EXPECT_STREQ(buf, "");
  ZARNREADFILEPATH(h_, -1, buf);
  EXPECT_STREQ(buf, "");
  // A record without any NUL in its first 512 bytes gives at most 259.
  plattest::WriteFile(paths, std::string(514, 'Q'));
  ZARNREADFILEPATH(h_, 0, buf);
  EXPECT_EQ(std::string(buf), std::string(259, 'Q'));
}

}  // namespace
}  // namespace filebasetest
