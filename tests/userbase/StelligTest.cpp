// The user file packer: its rules with a fixed clock, its file swap with
// injected failures, and whole runs of the program on a small BBS folder.
#include <ctime>
#include <map>

#include "UserFixture.h"
#include "userbase/Stellig.h"
#include "userbase/StelligSwap.h"

namespace {

using namespace ubtest;
using namespace userbase;

// Builds the time_t of a UTC date with timegm, so the result does not depend on TZ. The hour is
// 12, which puts the time in the middle of its day: any shift of less than twelve hours still
// lands on the same date.
std::time_t Utc(int year, int month, int day) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = 12;
  return timegm(&tm);
}

// Pins TZ to UTC for each rule test, so any local-time conversion inside the rules agrees with the
// dates Utc builds. It puts the caller's TZ back afterwards.
class StelligRules : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr) oldTz_ = tz;
    // hadTz_ tells an unset TZ apart from one set to an empty string, so TearDown can restore
    // whichever of the two was there.
    hadTz_ = tz != nullptr;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Restores TZ exactly as it was found: unset if it was unset, otherwise the saved value. tzset
  // then makes the C library read it again.
  void TearDown() override {
    if (hadTz_)
      ::setenv("TZ", oldTz_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string oldTz_;
  bool hadTz_ = false;
};

// Options take either prefix, '/' or '-', and letters in either case. Leading zeros are allowed
// ("/D007" is 7). The upper limits 99999, 9999 and 2147483647 are accepted exactly.
TEST_F(StelligRules, OptionsAreLettersWithNumbers) {
  struct Case {
    std::vector<const char*> args;
    int days, months, exempt;
    bool quiet, kill, renumber, usage;
  };
  const Case cases[] = {
      {{"/D50", "-m3", "/e6"}, 50, 3, 6, false, false, false, false},
      {{"/q", "-K", "/r"}, 0, 0, 0, true, true, true, false},
      {{"/?"}, 0, 0, 0, false, false, false, true},
      {{"/D99999", "/M9999", "/E2147483647"}, 99999, 9999, 2147483647, false, false, false, false},
      {{"/D007"}, 7, 0, 0, false, false, false, false},
      // Words without a prefix, unknown letters and a lone prefix are ignored.
      {{"D30", "/X", "/", "100"}, 0, 0, 0, false, false, false, false},
  };
  for (const Case& c : cases) {
    // argv[0] is the program name, as it would be on a real command line, so the parser's own
    // arguments start at index 1.
    std::vector<const char*> argv{"stellig"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    StelligOptions o = ParseStelligOptions(static_cast<int>(argv.size()), argv.data());
    // An empty error means the whole command line was accepted; the first word of each case labels
    // a failure.
    EXPECT_EQ(o.error, "") << c.args[0];
    EXPECT_EQ(o.maxDays, c.days) << c.args[0];
    EXPECT_EQ(o.maxMonths, c.months) << c.args[0];
    EXPECT_EQ(o.exemptLevel, c.exempt) << c.args[0];
    EXPECT_EQ(o.quiet, c.quiet) << c.args[0];
    EXPECT_EQ(o.killBackups, c.kill) << c.args[0];
    EXPECT_EQ(o.renumber, c.renumber) << c.args[0];
    EXPECT_EQ(o.usage, c.usage) << c.args[0];
  }
}

// A number with a typo is never read as its leading digits, and a value
// that is missing is never taken as "not given": the word is named.
TEST_F(StelligRules, MistypedNumbersAreRefused) {
  struct Case {
    std::vector<const char*> args;
    const char* named;
  };
  // Each case holds one word the parser must reject. These include a letter O in place of a zero,
  // a value given as a separate word, a missing value, a space, a sign, zero months, a value one
  // past each limit, a value too long for any integer, and a full-width digit. In the first case
  // both words are bad and the first one is the one named.
  const Case cases[] = {
      {{"/D45O", "/E2OO"}, "\"/D45O\""},
      {{"/D30", "/E", "100"}, "\"/E\""},
      {{"/D"}, "\"/D\""},
      {{"-m"}, "\"-m\""},
      {{"/D30x"}, "\"/D30x\""},
      {{"/Dx9"}, "\"/Dx9\""},
      {{"/D 30"}, "\"/D 30\""},
      {{"/D-5"}, "\"/D-5\""},
      {{"/D+5"}, "\"/D+5\""},
      {{"/M0"}, "\"/M0\""},
      {{"/E-4"}, "\"/E-4\""},
      {{"/D100000"}, "\"/D100000\""},
      {{"/M10000"}, "\"/M10000\""},
      {{"/E2147483648"}, "\"/E2147483648\""},
      {{"/D99999999999999999999"}, "\"/D99999999999999999999\""},
      {{"/Q", "/K", "/E６"}, "\"/E６\""},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"stellig"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    StelligOptions o = ParseStelligOptions(static_cast<int>(argv.size()), argv.data());
    // Only checks that the error quotes the offending word; the exact wording of the message is
    // not fixed.
    EXPECT_NE(o.error.find(c.named), std::string::npos) << c.named << ": " << o.error;
  }
}

// Day numbers count from 1980-01-01 as day 1, with 365-day years and 28-day Februaries. So
// 1981-03-01 is 365+31+28+1 = 425, and 1975-02-03 gets only its day of year, 31+3 = 34.
TEST_F(StelligRules, CalendarWithoutLeapDays) {
  EXPECT_EQ(PackerDayNumber(1980, 1, 1), 1);
  EXPECT_EQ(PackerDayNumber(1981, 3, 1), 365 + 31 + 28 + 1);
  EXPECT_EQ(PackerDayNumber(1975, 2, 3), 31 + 3);  // years before 1980 add nothing

  std::time_t now = Utc(2023, 3, 15);
  // Feb 12 is day 31+12 = 43 of the year and Mar 15 is 31+28+15 = 74, so 74-43 = 31 days; Feb 13
  // gives 30.
  EXPECT_EQ(DaysSinceCall(static_cast<uint32_t>(Utc(2023, 2, 12)), now), 31);
  EXPECT_EQ(DaysSinceCall(static_cast<uint32_t>(Utc(2023, 2, 13)), now), 30);
  // Every February counts 28 days: 31 real days across a leap day are 30.
  EXPECT_EQ(DaysSinceCall(static_cast<uint32_t>(Utc(2024, 1, 30)), Utc(2024, 3, 1)), 30);
  // Dec 31 to Mar 15 is about two and a half months, yet the result is 3. That matches a
  // difference of month numbers, (2023*12+3) - (2022*12+12) = 3.
  EXPECT_EQ(MonthsSinceCall(static_cast<uint32_t>(Utc(2022, 12, 31)), now), 3);
  // Apr 1 is day 31+28+31+1 = 91, and 74-91 gives -17. A future call is not clamped to zero.
  EXPECT_EQ(DaysSinceCall(static_cast<uint32_t>(Utc(2023, 4, 1)), now), -17);  // a call in the future
}

TEST_F(StelligRules, WhoIsRemoved) {
  std::time_t now = Utc(2023, 3, 15);
  // Makes a record with the given last call, flags2 and security level; the level defaults to 10,
  // below the exempt level used here.
  auto user = [&](const std::string& name, uint32_t lastCall, uint8_t flags2 = 0, uint32_t level = 10) {
    UserRecord r = MakeUser(name);
    r.lastCall = lastCall;
    r.flags2 = flags2;
    r.security1 = level;
    return r;
  };
  // day31 and day30 lie exactly 31 and 30 counted days before now, on either side of the D30
  // limit.
  uint32_t day31 = static_cast<uint32_t>(Utc(2023, 2, 12));
  uint32_t day30 = static_cast<uint32_t>(Utc(2023, 2, 13));
  uint32_t old = static_cast<uint32_t>(Utc(2019, 1, 1));
  StelligOptions d30;
  d30.maxDays = 30;
  StelligOptions m2;
  m2.maxMonths = 2;
  StelligOptions both = d30;
  both.maxMonths = 100;  // days decide when both are given
  StelligOptions e20 = d30;
  e20.exemptLevel = 20;
  StelligOptions none;
  UserRecord control = user("Ctl", day30);
  // A byte below blank inside the name makes it unusable.
  control.name[2] = '\x01';
  UserRecord unterminated = user("x", day30);
  // Fills the whole name field with no terminating NUL.
  std::memset(unterminated.name, 'Z', sizeof unterminated.name);

  struct Case {
    const char* what;
    UserRecord rec;
    const StelligOptions& opts;
    bool removed;
  };
  // The cases show the order of the rules. A bad name is removed even with kFlag2NeverRemove set.
  // Otherwise, never-remove beats both deletion and age. The exempt level protects only against
  // age, never against deletion. Without D or M, inactivity alone removes no one. A first byte of
  // 0x8E counts as a letter.
  const Case cases[] = {
      {"digit first", user("1abc", day30, kFlag2NeverRemove), none, true},
      {"blank first", user(" Ann", day30), none, true},
      {"empty name", user("", day30), none, true},
      {"control byte", control, none, true},
      {"no NUL", unterminated, none, true},
      {"accented first letter", user("\x8E" "ke", day30), none, false},
      {"never removed beats deleted", user("Old", old, kFlag2NeverRemove | kFlag2Deleted), d30, false},
      {"deleted", user("Del", day30, kFlag2Deleted), none, true},
      {"31 days with D30", user("Late", day31), d30, true},
      {"30 days with D30", user("Fine", day30), d30, false},
      {"days decide over months", user("Fine", day30), both, false},
      {"exempt by level", user("Boss", old, 0, 20), e20, false},
      {"below the exempt level", user("Clerk", old, 0, 19), e20, true},
      {"exempt does not save a deleted user", user("Boss", day30, kFlag2Deleted, 99), e20, true},
      {"3 months with M2", user("Late", static_cast<uint32_t>(Utc(2022, 12, 31))), m2, true},
      {"2 months with M2", user("Fine", static_cast<uint32_t>(Utc(2023, 1, 1))), m2, false},
      {"inactive without D or M", user("Idle", old), none, false},
  };
  for (const Case& c : cases) EXPECT_EQ(PackerRemoves(c.rec, c.opts, now), c.removed) << c.what;
}

// --- The swap ---------------------------------------------------------------

// Real file operations that fail at the n-th call.
class FailingOps : public FileOps {
 public:
  // Counts every Remove and Rename in one sequence. The failAt-th call returns EACCES without
  // touching the disk; every other call is passed to RealFileOps. A failAt of 0 never fails.
  explicit FailingOps(int failAt) : failAt_(failAt) {}
  int Remove(const std::string& name, bool isIndex) override {
    return ++calls_ == failAt_ ? EACCES : real_.Remove(name, isIndex);
  }
  int Rename(const std::string& from, const std::string& to, bool isIndex) override {
    return ++calls_ == failAt_ ? EACCES : real_.Rename(from, to, isIndex);
  }
  int calls() const { return calls_; }

 private:
  RealFileOps real_;
  int failAt_;
  int calls_ = 0;
};

// Reads the whole file as bytes; a missing file yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Fails each call of the swap in turn. A run uses six calls without /K and eight with it, so the
// last value of failAt (7 or 9) fails nothing and exercises the whole swap.
TEST(StelligSwap, KeepsOldOrNewFilesWhateverFails) {
  for (bool kill : {false, true}) {
    // Calls: two deletions of the backup names, four renames, and with /K
    // two deletions of the set-aside old files; the last round fails nothing.
    for (int failAt = 1; failAt <= (kill ? 9 : 7); ++failAt) {
      SCOPED_TRACE(std::string(kill ? "/K" : "backups") + ", failing call " + std::to_string(failAt));
      TempBbs bbs;
      SwapNames n;
      n.killBackups = kill;
      // Every SwapNames field starts as a bare file name; each one is joined to the temp folder,
      // so the swap works only there.
      for (std::string* s : {&n.users, &n.index, &n.newUsers, &n.newIndex, &n.oldUsers, &n.oldIndex, &n.asideUsers,
                             &n.asideIndex})
        *s = bbs.Path(*s);
      std::ofstream(n.users) << "old users";
      std::ofstream(n.index) << "old index";
      std::ofstream(n.newUsers) << "new users";
      std::ofstream(n.newIndex) << "new index";
      // An older backup is already there, so the swap has to clear the backup name before it can
      // rename.
      std::ofstream(n.oldUsers) << "older backup";

      FailingOps ops(failAt);
      char buf[512] = {};
      std::FILE* out = fmemopen(buf, sizeof buf, "w");
      bool swapped = SwapUserFiles(n, ops, out);
      std::fclose(out);
      // Both live files are joined into one string, so a single comparison checks that they moved
      // together.
      std::string live = ReadFile(n.users) + "|" + ReadFile(n.index);
      if (swapped) {
        EXPECT_EQ(live, "new users|new index");
      } else {
        EXPECT_EQ(live, "old users|old index");
        EXPECT_EQ(ReadFile(n.newUsers) + "|" + ReadFile(n.newIndex), "new users|new index");
        // After a failure, the message carries the error text, and the new files are still in
        // place for another try.
        EXPECT_NE(std::string(buf).find("Error 5 "), std::string::npos) << buf;
      }
      // The swap stands once all four renames went through.
      EXPECT_EQ(swapped, failAt > 6) << buf;
      // Without /K, the files that were live end up under the backup names.
      if (swapped && !kill) {
        EXPECT_EQ(ReadFile(n.oldUsers), "old users");
      }
      // With /K, the old live files go to the aside names and are deleted there, so an existing
      // backup is never overwritten.
      if (kill) {
        EXPECT_EQ(ReadFile(n.oldUsers), "older backup");  // backups untouched
      }
      // The 7th call with /K is the first deletion of an aside file. The swap already stands, but
      // the failed deletion is still reported.
      if (swapped && kill && failAt == 7) {
        EXPECT_NE(std::string(buf).find("deleting \""), std::string::npos);
      }
    }
  }
}

// --- Whole runs ---------------------------------------------------------------

class StelligRun : public ::testing::Test {
 protected:
  // VMSG and VVMSG are cleared before and after each run, so a message base folder list set in one
  // test cannot reach another.
  void SetUp() override {
    ::unsetenv("VMSG");
    ::unsetenv("VVMSG");
  }
  void TearDown() override {
    ::unsetenv("VMSG");
    ::unsetenv("VVMSG");
  }
  // Runs the built program as a separate process inside the temp folder.
  ToolRun Run(const std::vector<std::string>& args) { return RunTool(STELLIG_PATH, args, bbs); }

  // Widens days to time_t before multiplying by 86400, so large day counts cannot overflow an int.
  uint32_t DaysAgo(int days) const { return static_cast<uint32_t>(now_ - std::time_t{days} * 86400); }

  // The user number comes from list_'s size when the record is built, not when it is added. So
  // records built before any Add all get 1000.
  UserRecord User(const std::string& name, int daysAgo, const std::string& handle = "") {
    UserRecord r = MakeUser(name, handle);
    r.lastCall = DaysAgo(daysAgo);
    r.userNumber = 1000 + static_cast<uint32_t>(list_.size());
    return r;
  }
  void Add(const UserRecord& r) { list_.push_back(r); }

  // The Users file and its index, built as the rebuild would.
  void WriteBase() {
    // Only creates the index file; no keys are added here, so whatever the tool finds in the index
    // it built itself.
    WriteUsers(users, list_);
    KelvakTree* t = INITBPLUS();
    KelvakIndex* ix = MAKEINDEX(t, index.c_str(), 0);
    ASSERT_NE(ix, nullptr);
    DEINITBPLUS(t);
  }

  std::time_t now_ = std::time(nullptr);
  TempBbs bbs;
  // users and index are declared after bbs and are therefore initialized after it. Declaring them
  // above bbs would call Path on a TempBbs that is not yet constructed.
  std::string users = bbs.Path("Users");
  std::string index = bbs.Path("User.Name.Index");
  std::vector<UserRecord> list_;
};

// 27 users go in. Seven are removed (positions 1, 2, 3, 5, 10, 11, 12) and position 7 is a
// duplicate, so the report says 8 deleted and 27-8 = 19 kept.
TEST_F(StelligRun, PacksUsersIndexLastReadsAndTags) {
  UserRecord gone = User("Gone Guy", 5);
  gone.flags2 = kFlag2Deleted;
  UserRecord keeper = User("Old Timer", 900);
  keeper.flags2 = kFlag2NeverRemove | kFlag2Deleted;
  UserRecord exempt = User("Exempt Ed", 100);
  exempt.security1 = 50;
  UserRecord pathy = User("Eve/../../x", 5);
  pathy.flags2 = kFlag2Deleted;
  UserRecord dots = User("..", 5);
  UserRecord twin = User("Twin", 5);
  twin.flags2 = kFlag2Deleted;

  Add(User("Anna Berg", 5, "Nightowl"));     // 0 kept -> 0
  Add(User("1abc", 5));                      // 1 removed: digit first
  Add(User(" Blank", 5));                    // 2 removed: blank first
  Add(gone);                                 // 3 removed: deleted, tag file goes
  Add(keeper);                               // 4 kept -> 1
  Add(User("Sleepy Sam", 100));              // 5 removed: inactive
  Add(exempt);                               // 6 kept -> 2
  Add(User("anna berg", 5));                 // 7 duplicate
  Add(User("Cy Dahl", 5, "Filler 20"));      // 8 kept -> 3, its handle is a later user's name
  Add(User("Di Falk", 5, "NIGHTOWL"));       // 9 kept -> 4, handle taken by Anna's
  Add(pathy);                                // 10 removed, its "tag" is no plain name
  Add(dots);                                 // 11 removed
  Add(twin);                                 // 12 removed, but a kept user answers to its tag
  Add(User("TWIN", 5));                      // 13 kept -> 5
  // The fillers are named "Filler 20" to "Filler 32", so user 14's name is the handle Cy Dahl
  // already uses.
  for (int i = 14; i < 27; ++i) Add(User("Filler " + std::to_string(i + 6), 5));  // 14..26 kept -> 6..18
  const uint32_t oldCount = static_cast<uint32_t>(list_.size());
  const std::map<uint32_t, uint32_t> moved = {{0, 0}, {4, 1}, {6, 2}, {8, 3}, {9, 4}, {13, 5}};
  // Maps an old position to its new one, or to -1 if the user is gone. Fillers all shift down by
  // the 8 users dropped before them: 14 becomes 6.
  auto newOf = [&](uint32_t k) -> int {
    if (moved.count(k)) return static_cast<int>(moved.at(k));
    return k >= 14 ? static_cast<int>(k - 8) : -1;
  };
  const uint32_t newCount = 19;
  WriteBase();
  std::string originalUsers = ReadFile(users);

  fs::create_directories(bbs.Path("System/Offline_Tags"));
  for (const char* tag : {"Gone Guy", "Twin", "Anna Berg"}) std::ofstream(bbs.Path(std::string("System/Offline_Tags/") + tag)) << "tags";
  std::ofstream(bbs.Path("System/x")) << "not a tag";
  // If the tag name were used as a path, "Eve/../../x" would resolve through this folder to
  // System/x.
  fs::create_directories(bbs.Path("System/Offline_Tags/Eve"));  // so "Eve/../../x" would reach System/x

  fs::create_directories(bbs.Path("Message_Bases"));
  fs::create_directories(bbs.Path("Extra"));
  std::vector<uint32_t> full;
  // Each old user's last-read value is 100 plus its old position, so a moved value shows where it
  // came from.
  for (uint32_t k = 0; k < oldCount; ++k) full.push_back(100 + k);
  WriteLastRead(bbs.Path("Message_Bases/1.LMR"), full);
  // Only old position 0 in this table belongs to a kept user, so the new table holds 11 at 0 and
  // zeros after it.
  WriteLastRead(bbs.Path("Message_Bases/2.lmr"), {11, 12, 13});  // short, and found case-blind
  std::vector<uint32_t> longer = full;
  for (int i = 0; i < 5; ++i) longer.push_back(7777);
  // Five extra entries plus two stray bytes; the new table is cut to exactly 4*19 bytes.
  WriteLastRead(bbs.Path("Message_Bases/3.LMR"), longer, "zz");  // long, with a partial entry
  WriteLastRead(bbs.Path("Message_Bases/4.LMR"), {});
  WriteLastRead(bbs.Path("Message_Bases/5.LMR"), {}, "ab");  // less than one entry
  WriteLastRead(bbs.Path("Extra/9.LMR"), full);
  // The main directory named again, in another spelling, and Extra twice:
  // each directory is remapped once.
  ::setenv("VVMSG", "Extra;.\\message_bases\\;Extra", 1);

  // A word with no prefix is ignored, as the option test shows.
  ToolRun run = Run({"/D30", "/E20", "ignored"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  const std::string& out = run.output;
  // rfind with position 0 matches only at the start, so this checks that the banner opens the
  // output.
  EXPECT_EQ(out.rfind("\033[1;33;44mStellig\033[40m \033[42m0.10\033[40m -- User File Packing Program for VantriVorex", 0), 0u);
  EXPECT_NE(out.find("\033[36mDeleting users not on in more than 30 days\n"), std::string::npos);
  EXPECT_NE(out.find("\033[35mUsers with security level 20 or higher are exempt from packing\n"), std::string::npos);
  EXPECT_NE(out.find("Deleted \"Gone Guy\"...\n"), std::string::npos);
  EXPECT_NE(out.find("Deleted \"Sleepy Sam\"...\n"), std::string::npos);
  EXPECT_NE(out.find("Duplicate User? \"anna berg\"  Not Added\n"), std::string::npos);
  EXPECT_NE(out.find("Duplicate Handle? \"Filler 20\"  Alias Change to Real Name\n"), std::string::npos);
  EXPECT_NE(out.find("Duplicate Handle? \"NIGHTOWL\"  Alias Change to Real Name\n"), std::string::npos);
  EXPECT_EQ(Count(out, "Duplicate User?"), 1u) << out;  // Filler 20 keeps its name
  EXPECT_NE(out.find("Copied \"Exempt Ed\" from Springfield (Exempt)\n"), std::string::npos);
  EXPECT_NE(out.find("Copied \"Anna Berg\" from Springfield\n"), std::string::npos);
  // Each kept record's lines in the new file's order, a handle's complaint
  // just before its record's "Copied" line.
  EXPECT_NE(out.find("Copied \"Exempt Ed\" from Springfield (Exempt)\n"
                     "Duplicate Handle? \"Filler 20\"  Alias Change to Real Name\n"
                     "Copied \"Cy Dahl\" from Springfield\n"
                     "Duplicate Handle? \"NIGHTOWL\"  Alias Change to Real Name\n"
                     "Copied \"Di Falk\" from Springfield\n"
                     "Copied \"TWIN\" from Springfield\n"),
            std::string::npos)
      << out;
  // Message_Bases and Extra are each searched once, even though Extra is listed twice and the main
  // folder is also named in another spelling.
  EXPECT_EQ(Count(out, "Searching "), 2u) << out;
  EXPECT_NE(out.find("\033[33m8 \033[31musers deleted (of 27) \033[5;31m(1 duplicates)"), std::string::npos) << out;
  EXPECT_NE(out.find("\033[1;33m19 \033[32musers in file\n"), std::string::npos) << out;

  // Backups are the old files; the new Users holds the kept users in order.
  EXPECT_EQ(ReadFile(bbs.Path("Users.Old")), originalUsers);
  EXPECT_TRUE(fs::exists(bbs.Path("User.Old.Name.Index")));
  EXPECT_FALSE(fs::exists(bbs.Path("Users.New")));
  EXPECT_FALSE(fs::exists(bbs.Path("User.New.Name.Index")));
  std::vector<UserRecord> packed = ReadUsers(users);
  ASSERT_EQ(packed.size(), newCount);
  for (uint32_t k = 0; k < oldCount; ++k) {
    int r = newOf(k);
    if (r < 0) continue;
    EXPECT_EQ(Name(packed[r]), Name(list_[k]));
    EXPECT_EQ(uint32_t{packed[r].userNumber}, uint32_t{list_[k].userNumber});  // no /R: numbers stay
    EXPECT_EQ(std::memcmp(packed[r].reserved686, list_[k].reserved686, sizeof packed[r].reserved686), 0);
  }
  EXPECT_EQ(Handle(packed[0]), "Nightowl");
  EXPECT_EQ(Handle(packed[3]), "Cy Dahl");  // alias changed to the real name
  EXPECT_EQ(Handle(packed[4]), "Di Falk");

  // 20 entries in all: the 19 kept names plus Anna's handle. The values are byte offsets, so
  // Filler 20 (old 14, new 6) is at 6*kUserRecordSize. Twin resolves to TWIN's record at 5. Cy
  // Dahl's old handle is not in the index, because it was changed to his real name.
  IndexDump dump = DumpIndex(index, {"Anna Berg", "Nightowl", "Cy Dahl", "Filler 20", "Twin", "Old Timer", "Gone Guy"});
  ASSERT_TRUE(dump.opened);
  EXPECT_EQ(dump.data.size(), newCount + 1);  // every name and Anna's handle
  EXPECT_EQ(dump.byKey["Nightowl"], 0u);
  EXPECT_EQ(dump.byKey["Filler 20"], 6 * kUserRecordSize);
  EXPECT_EQ(dump.byKey["Twin"], 5 * kUserRecordSize);
  EXPECT_EQ(dump.byKey.count("Gone Guy"), 0u);

  // Last reads follow their users into fresh tables.
  std::vector<uint32_t> want(newCount, 0);
  for (uint32_t k = 0; k < oldCount; ++k)
    if (newOf(k) >= 0) want[static_cast<size_t>(newOf(k))] = 100 + k;
  EXPECT_EQ(ReadLastRead(bbs.Path("Message_Bases/1.LMR")), want);
  EXPECT_EQ(ReadLastRead(bbs.Path("Message_Bases/3.LMR")), want);
  EXPECT_EQ(fs::file_size(bbs.Path("Message_Bases/3.LMR")), 4u * newCount);
  EXPECT_EQ(ReadLastRead(bbs.Path("Extra/9.LMR")), want);
  std::vector<uint32_t> shortWant(newCount, 0);
  shortWant[0] = 11;
  EXPECT_EQ(ReadLastRead(bbs.Path("Message_Bases/2.lmr")), shortWant);
  EXPECT_EQ(fs::file_size(bbs.Path("Message_Bases/4.LMR")), 0u);
  EXPECT_EQ(ReadFile(bbs.Path("Message_Bases/5.LMR")), "ab");

  // Tags: a removed user's goes; one a kept user answers to stays; nothing
  // outside the tag folder is touched.
  EXPECT_FALSE(fs::exists(bbs.Path("System/Offline_Tags/Gone Guy")));
  EXPECT_TRUE(fs::exists(bbs.Path("System/Offline_Tags/Twin")));
  EXPECT_TRUE(fs::exists(bbs.Path("System/Offline_Tags/Anna Berg")));
  EXPECT_TRUE(fs::exists(bbs.Path("System/x")));

  // A second, quiet pass with /K and /R: renumbered, and the old backups
  // stay as they were.
  ::unsetenv("VVMSG");
  std::string backup = ReadFile(bbs.Path("Users.Old"));
  // Lower-case letters: quiet, kill backups, renumber. Quiet suppresses the "Copied" lines.
  run = Run({"-q", "-k", "-r"});
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_EQ(Count(run.output, "Copied"), 0u);
  EXPECT_NE(run.output.find("\033[31mDeleting Back-Ups\n"), std::string::npos);
  EXPECT_EQ(ReadFile(bbs.Path("Users.Old")), backup);
  EXPECT_FALSE(fs::exists(bbs.Path("Users.Kill")));
  EXPECT_FALSE(fs::exists(bbs.Path("User.Kill.Name.Index")));
  packed = ReadUsers(users);
  ASSERT_EQ(packed.size(), newCount);
  // With renumbering, user numbers run 1 to 19 in file order, replacing the 1000-based numbers.
  for (uint32_t i = 0; i < newCount; ++i) EXPECT_EQ(uint32_t{packed[i].userNumber}, i + 1);
  EXPECT_EQ(ReadLastRead(bbs.Path("Message_Bases/1.LMR")), want);
}

TEST_F(StelligRun, FailedSwapChangesNothingElse) {
  UserRecord gone = User("Gone Guy", 5);
  gone.flags2 = kFlag2Deleted;
  Add(User("Anna Berg", 5));
  Add(gone);
  Add(User("Bo Ek", 5));
  WriteBase();
  std::string originalUsers = ReadFile(users);
  fs::create_directories(bbs.Path("System/Offline_Tags"));
  std::ofstream(bbs.Path("System/Offline_Tags/Gone Guy")) << "tags";
  fs::create_directories(bbs.Path("Message_Bases"));
  WriteLastRead(bbs.Path("Message_Bases/1.LMR"), {1, 2, 3});
  // A directory with an entry inside cannot be removed, so clearing the backup name fails. The
  // test then checks that last reads and tags are untouched, which means both are handled only
  // after a successful swap.
  fs::create_directories(bbs.Path("Users.Old/blocked"));  // the backup name cannot be cleared

  ToolRun run = Run({});
  EXPECT_EQ(run.exitCode, 3) << run.output;
  EXPECT_NE(run.output.find("deleting \""), std::string::npos) << run.output;
  EXPECT_EQ(ReadFile(users), originalUsers);
  EXPECT_TRUE(fs::exists(index));
  EXPECT_EQ(ReadLastRead(bbs.Path("Message_Bases/1.LMR")), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(fs::exists(bbs.Path("System/Offline_Tags/Gone Guy")));
}

TEST_F(StelligRun, StopsBeforeTouchingFilesItCannotOpen) {
  // No Users: 2, and no "Users.New" left behind.
  ToolRun run = Run({});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_NE(run.output.find("Unable To Open User File\n"), std::string::npos) << run.output;
  EXPECT_FALSE(fs::exists(bbs.Path("Users.New")));

  // Users without its index: 1, and Users stays.
  Add(User("Anna Berg", 5));
  WriteUsers(users, list_);
  run = Run({});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("Error initializing BIndex\n"), std::string::npos) << run.output;
  EXPECT_EQ(ReadUsers(users).size(), 1u);
  EXPECT_FALSE(fs::exists(bbs.Path("Users.New")));
  EXPECT_FALSE(fs::exists(bbs.Path("User.New.Name.Index")));
}

// A mistyped command line ends with its message and the usage before
// anything is read or written.
TEST_F(StelligRun, MistypedCommandLinesChangeNothing) {
  Add(User("Anna Berg", 50));
  Add(User("Bo Ek", 5));
  WriteBase();
  fs::create_directories(bbs.Path("Message_Bases"));
  WriteLastRead(bbs.Path("Message_Bases/1.LMR"), {1, 2});
  const std::string before = ReadFile(users);
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"/D45O", "/E2OO"}, "/D45O"},
      {{"/D30", "/E", "100"}, "/E"},
      {{"/Q", "/D"}, "/D"},
  };
  for (const auto& [args, named] : cases) {
    SCOPED_TRACE(named);
    ToolRun run = Run(args);
    // Exit 6 on a refused option, after the message and the usage. Users, its backups and the last
    // reads stay as they were.
    EXPECT_EQ(run.exitCode, 6) << run.output;
    EXPECT_NE(run.output.find("Invalid option \"" + named + "\""), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Usage:"), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(users), before);
    EXPECT_FALSE(fs::exists(bbs.Path("Users.New")));
    EXPECT_FALSE(fs::exists(bbs.Path("Users.Old")));
    EXPECT_EQ(ReadLastRead(bbs.Path("Message_Bases/1.LMR")), (std::vector<uint32_t>{1, 2}));
  }
}

TEST_F(StelligRun, UsageEndsWithMinusOne) {
  ToolRun run = Run({"/?"});
  // The usage ends with -1, which reaches the parent as the exit byte 255.
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_NE(run.output.find("Appx. 500% faster."), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("/E6  - Users level 6 and over exempt from packing"), std::string::npos);
  EXPECT_FALSE(fs::exists(bbs.Path("Users.New")));
}

}  // namespace
