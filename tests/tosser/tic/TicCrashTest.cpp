// Nothing of a TIC lost or done twice: the real tollmr_vio killed at each
// of its kill points in the TIC phase (TOLLMR_FAULT_AT) and run again ends
// as a run that was never killed (every file stored once under its name,
// its record with its index entries, Files.BBS and the dupe log written
// once, every downlink's flow line once, the inbound empty); and a TIC
// whose file cannot be stored is set aside with its file, without a record
// or a flow line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TicFixture.h"
#include "TosserFixture.h"
#include "filebase/Zarn.h"
#include "platform/Crc.h"
#include "platform/Process.h"
#include "support/TracedChild.h"
#include "tosser/tic/Tic.h"
#include "support/TempDir.h"

namespace {

const std::string kVio = TOLLMR_VIO_PATH;

// The live records of File.Data ("name area size path", in file order) and
// for each whether the area-and-name look-up finds that very record; then
// the number of entries of the name index.
std::string BaseText(const std::string& filesDir) {
  FileBaseHandle* h = nullptr;
  if (ZARNOPEN(filesDir.c_str(), &h, 0) != 0) return "no base\n";
  std::vector<std::pair<std::string, std::pair<uint32_t, int32_t>>> records;
  std::ostringstream out;
  ZARNSETREADDESCFLAG(h, 0);
  ZARNRESETFILEPTR(h);
  char text[ZARN_PATH_SIZE] = {};
  while (ZARNRAWREADFILERECORD(h) == 0) {
    const std::string name = ZARNGETFILENAME(h, text);
    if (name.empty()) continue;  // a blank record: no file's
    ZARNGETPATHNAME(h, text);
    out << name << " " << ZARNGETFILEAREA(h) << " " << ZARNGETFILESIZE(h) << " " << text << "\n";
    records.push_back({name, {ZARNGETFILEAREA(h), ZARNGETINDEXRECORDOFFSET(h)}});
  }
  ZARNSETREADDESCFLAG(h, 1);
  for (const auto& [name, where] : records) {
    const bool found = ZARNFINDEXACT(h, name.c_str(), where.first) == 0 && ZARNGETINDEXRECORDOFFSET(h) == where.second;
    out << name << (found ? " indexed" : " NOT INDEXED") << "\n";
    if (found) {
      char desc[ZARN_DESCRIPTION_SIZE] = {};
      ZARNGETFILEDESCRIPTION(h, desc);
      out << "  desc " << desc;
    }
  }
  int names = 0;
  for (uint32_t rc = ZARNFIRSTNAME(h); rc == 0; rc = ZARNFINDNEXTNAME(h)) ++names;
  out << "name index " << names << "\n";
  ZARNCLOSE(h);
  return out.str();
}

std::string CrcOf(const std::string& bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", ~plat::Crc32Update(0xFFFFFFFFu, bytes));
  return text;
}

// An outbound TIC without the line that carries the time of its making.
std::string TicText(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("Path 2:5047/13 ", 0) != 0) out += line + "\n";
  return out;
}

// The whole outcome of the TIC phase as text, the same for any two runs
// that did the same.
std::string Outcome(const TempBbs& bbs) {
  std::ostringstream out;
  for (const char* dir : {"Inbound", "Ul", "Dl", "Hold"}) {
    out << dir << ":\n";
    for (const std::string& name : bbs.Files(dir)) {
      if (name.rfind("TM", 0) == 0 && name.size() == 12) continue;  // outbound TICs, by their flow lines
      std::string content = bbs.Read(std::string(dir) + "/" + name);
      if (name.size() > 6 && name.substr(name.size() - 6) == ".Dupes") {
        // name, area and CRC; the time is the run's
        std::istringstream in(content);
        std::string a, b, c, t;
        content.clear();
        while (in >> a >> b >> c >> t) content += a + " " + b + " " + c + ";";
        out << "  " << name << " " << content << "\n";
        continue;
      }
      out << "  " << name << " " << (name == "Files.BBS" ? content : CrcOf(content)) << "\n";
    }
  }
  out << "Outbound:\n";
  for (const std::string& name : bbs.Files("Outbound")) {
    out << "  " << name << ":\n";
    std::istringstream in(bbs.Read("Outbound/" + name));
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line[0] == '^') {
        const std::string tic = line.substr(1);
        out << "    TIC " << (bbs.Exists(tic) ? TicText(bbs.Read(tic)) : "missing " + tic) << "\n";
      } else {
        out << "    " << line << "\n";
      }
    }
  }
  out << "Journal: " << (bbs.Exists("TOLLMR.TI$") ? "left" : "none") << "\n";
  out << BaseText(bbs.PathOf("Files"));
  return out.str();
}

// A BBS with a file area (12, folder "Ul"), a TIC area for it with dupe
// checking and Files.BBS, a pass-through area, and a hub sending three
// files: two for the file base (the second replaces a file of that name
// already there) and one passing through, each for two downlinks.
void MakeBbs(TempBbs& bbs) {
  for (const char* dir : {"Inbound", "Hold", "Outbound", "Ul", "Dl", "Files", "System"})
    ASSERT_EQ(mkdir(bbs.PathOf(dir).c_str(), 0755), 0);
  bbs.Write("System/File_Areas",
            "AREABEGIN\r\nNAME     Hub files\r\nNUMBER   12\r\nULPATH   Ul\r\nDLPATH   Dl\r\nAREAEND\r\n");
  bbs.Write("File.Control",
            "FILEAREA 12 HUBFILES\r\nFLAGS CHECKDUPES\r\n"
            "2:5047/1   HubPw   R\r\n2:5047/20  DownPw  H\r\n2:5047/21  Down21  C\r\n"
            "FILEAREA 0 PASSING\r\n"
            "2:5047/1   HubPw   R\r\n2:5047/20  DownPw  H\r\n2:5047/21  Down21  C\r\n");
  bbs.WriteControlFile(
      "HOLD Hold\nOUTBOUND Outbound\nFILEAREA File.Control\nFILECOLLISION replace\nTIC2FILESBBS 45 40 14\n");
  FileBaseHandle* h = nullptr;
  ASSERT_EQ(ZARNOPEN(bbs.PathOf("Files").c_str(), &h, 1), 0u);
  ZARNCLOSE(h);
  struct File {
    const char* tic;
    const char* area;
    const char* name;
    std::string content;
  } const files[] = {
      {"00000001.TIC", "HUBFILES", "FOO.ZIP", std::string(5000, 'f')},
      {"00000002.TIC", "HUBFILES", "BAR.ZIP", "bar, first"},
      {"00000003.TIC", "HUBFILES", "BAR.ZIP", "bar, second"},
      {"00000004.TIC", "PASSING", "PASS.ARJ", std::string(3000, 'p')},
  };
  for (const File& f : files) {
    // The second BAR.ZIP arrives once the first is stored.
    const bool later = std::string(f.tic) == "00000003.TIC";
    const std::string dir = later ? "Later/" : "Inbound/";
    bbs.Write(dir + f.name, f.content);
    bbs.Write(dir + f.tic, std::string("Area ") + f.area + "\r\nOrigin 2:5047/1\r\nFrom 2:5047/1\r\nFile " + f.name +
                               "\r\nDesc About " + f.name + "\r\nCRC " + CrcOf(f.content) +
                               "\r\nSeenby 2:5047/1\r\nPw HubPw\r\n");
  }
}

// Moves the files of the second delivery into the inbound.
void SecondDelivery(TempBbs& bbs) {
  for (const std::string& name : bbs.Files("Later"))
    std::filesystem::rename(bbs.PathOf("Later/" + name), bbs.PathOf("Inbound/" + name));
}

// Runs the TIC phase in the BBS, with the kill point set when not 0 (the
// environment is given to the child alone, so runs may go side by side).
plat::ProcessResult RunTicPhase(const TempBbs& bbs, long killAt, std::string* output = nullptr) {
  return RunWithKillPoint(kVio, bbs, killAt, {"FI", "S"}, output);
}

// Runs the TIC phase and counts the kill points it passed.
long PointsOf(const TempBbs& bbs) {
  std::string out;
  EXPECT_TRUE(RunTicPhase(bbs, -1, &out).Ok()) << out;
  long points = 0;
  for (size_t at = out.find("<kill point>"); at != std::string::npos; at = out.find("<kill point>", at + 1)) ++points;
  return points;
}

class TicCrash : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(ZARNINIT(), 0u); }
  void TearDown() override { ZARNDEINIT(); }
};

// One kill: in the run of the first or second delivery, at a point.
struct Trial {
  int delivery = 0;
  long at = 0;
  std::unique_ptr<TempBbs> bbs;
  std::string failure;
};

void TrialRun(Trial& t) {
  TempBbs& bbs = *t.bbs;
  auto fail = [&](const std::string& what) { t.failure = what; };
  if (t.delivery == 1) {
    if (!RunTicPhase(bbs, 0).Ok()) return fail("the first delivery's run failed");
    SecondDelivery(bbs);
  }
  if (RunTicPhase(bbs, t.at).signal != SIGKILL) return fail("the run was not killed");
  if (!RunTicPhase(bbs, 0).Ok()) return fail("the run after the kill failed");
  if (t.delivery == 0) {
    SecondDelivery(bbs);
    if (!RunTicPhase(bbs, 0).Ok()) return fail("the second delivery's run failed");
  }
}

TEST_F(TicCrash, KilledAtItsPointsTheRerunEndsAsAnUninterruptedRun) {
  // Both deliveries, each TIC phase run to its end: what a kill must come to.
  std::string expected;
  long points[2] = {};
  {
    TempBbs bbs;
    MakeBbs(bbs);
    points[0] = PointsOf(bbs);
    SecondDelivery(bbs);
    points[1] = PointsOf(bbs);
    expected = Outcome(bbs);
  }
  // Every file once, indexed, once per downlink; nothing left in the inbound.
  EXPECT_NE(expected.find("FOO.ZIP indexed"), std::string::npos) << expected;
  EXPECT_NE(expected.find("BAR.ZIP indexed"), std::string::npos) << expected;
  EXPECT_EQ(expected.find("NOT INDEXED"), std::string::npos) << expected;
  EXPECT_NE(expected.find("Inbound:\nUl:"), std::string::npos) << expected;
  EXPECT_NE(expected.find("name index 2\n"), std::string::npos) << expected;
  ASSERT_GT(points[0], 10);
  ASSERT_GT(points[1], 10);

  // Every fourth point (every point with TIC_CRASH_EVERY_POINT set), with
  // the first and the last of each run; the BBSes are made first, the runs
  // then go side by side.
  const long stride = std::getenv("TIC_CRASH_EVERY_POINT") ? 1 : 4;
  std::vector<Trial> trials;
  for (int delivery = 0; delivery < 2; ++delivery)
    for (long at = 1; at <= points[delivery]; ++at) {
      if (at % stride != static_cast<long>(delivery) % stride && at != 1 && at != points[delivery]) continue;
      Trial t;
      t.delivery = delivery;
      t.at = at;
      t.bbs = std::make_unique<TempBbs>();
      MakeBbs(*t.bbs);
      trials.push_back(std::move(t));
    }
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (size_t i = next++; i < trials.size(); i = next++) TrialRun(trials[i]);
    });
  for (std::thread& w : workers) w.join();
  for (const Trial& t : trials) {
    SCOPED_TRACE("delivery " + std::to_string(t.delivery + 1) + ", killed at point " + std::to_string(t.at) + " of " +
                 std::to_string(points[t.delivery]));
    EXPECT_EQ(t.failure, "");
    EXPECT_EQ(Outcome(*t.bbs), expected);
  }
  // Each scratch BBS went into its folder and goes back to the one before.
  while (!trials.empty()) trials.pop_back();
}

// Runs the TIC phase with the calls on the file failing (RunFailing); a
// file strace is to know by its full path is made first (empty, as the run
// would make it) when it is not there yet.
plat::ProcessResult RunTicPhaseFailing(TempBbs& bbs, const std::string& path, const std::string& calls,
                                       const std::string& error, std::string* output) {
  if (!bbs.Exists(path)) bbs.Write(path, "");
  return RunFailing(kVio, bbs, path, calls, error, {"FI", "S"}, output);
}

// The outcome's lines (and the entries of Files.BBS and the dupe log) in
// order: a TIC that waited for the next run comes after the ones that did
// not.
std::vector<std::string> SortedLines(std::string text) {
  for (const std::string label : {"Files.BBS ", ".Dupes "})
    for (size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1))
      text[at + label.size() - 1] = '\n';
  std::replace(text.begin(), text.end(), ';', '\n');
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A disk that fills up or fails while the TICs are stored, or a file that
// cannot be opened (a permission, no descriptor left): no TIC is set aside
// for it, no record stays without its description or index entries, no
// downlink goes without its flow line, and the next run ends as a run that
// nothing disturbed.
TEST_F(TicCrash, TicsThatFailForTheDiskWaitForTheNextRun) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  std::string expected;
  {
    TempBbs bbs;
    MakeBbs(bbs);
    ASSERT_TRUE(RunTicPhase(bbs, 0).Ok());
    SecondDelivery(bbs);
    ASSERT_TRUE(RunTicPhase(bbs, 0).Ok());
    expected = Outcome(bbs);
  }
  const std::string writes = "write,pwrite64,pwritev,writev";
  struct Case {
    const char* what;
    const char* path;
    std::string calls;
    const char* error;  // with ":when=N+" where the first calls go through
    int failingRuns = 1;
  } const cases[] = {
      {"File.Data full", "Files/File.Data", writes, "ENOSPC"},
      {"File.Descriptions full", "Files/File.Descriptions", writes, "ENOSPC"},
      {"the name index full", "Files/File.Name.Index", writes + ",fallocate,ftruncate", "ENOSPC"},
      // The entry of the file the new one replaces cannot leave this index.
      {"the area-and-name index full", "Files/File.Area.Name.Index", writes + ",fallocate,ftruncate", "ENOSPC"},
      // The file base refuses to take out the entries of the file the new
      // one replaces: that record stays as it is.
      {"the file base's journal full", "Files/File.Journal", writes, "ENOSPC"},
      {"Files.BBS full", "Ul/Files.BBS", writes, "ENOSPC"},
      {"the dupe log full", "Hold/HUBFILES.Dupes", writes, "ENOSPC"},
      {"a flow file full", "Outbound/C.2.5047.21.0.fidonet", writes, "ENOSPC"},
      {"a flow file that cannot be opened", "Outbound/C.2.5047.21.0.fidonet", "openat", "EACCES"},
      {"no descriptor left for a flow file", "Outbound/C.2.5047.21.0.fidonet", "openat", "EMFILE"},
      {"Files.BBS that cannot be opened", "Ul/Files.BBS", "openat", "EACCES"},
      // The first open reads the log for dupes; the one that appends fails.
      {"the dupe log that cannot be opened to append", "Hold/HUBFILES.Dupes", "openat", "EACCES:when=2+"},
      {"the store's rename refused", "Inbound/FOO.ZIP", "rename,renameat,renameat2", "EACCES"},
      // The file base's failure is its own, however often it comes.
      {"File.Data full on two runs", "Files/File.Data", writes, "ENOSPC", 2},
      {"the journal full", "TOLLMR.TI$", writes, "ENOSPC"},
      {"the journal failing to flush", "TOLLMR.TI$", "fdatasync", "EIO"},
      {"the store's rename failing", "Inbound/FOO.ZIP", "rename,renameat,renameat2", "EIO"},
      {"a TIC that cannot be opened", "Inbound/00000001.TIC", "openat", "EMFILE"},
      // A read that fails is no end of the text: nothing is set aside or
      // done from a part of a file.
      {"a TIC that cannot be read", "Inbound/00000001.TIC", "read", "EIO"},
      {"a file whose CRC cannot be read", "Inbound/FOO.ZIP", "read", "EIO"},
      {"the file area control file unreadable", "File.Control", "read", "EIO"},
      {"the dupe log unreadable", "Hold/HUBFILES.Dupes", "read", "EIO"},
      {"File.Data unreadable", "Files/File.Data", "read,pread64", "EIO"},
      {"File.Paths unreadable", "Files/File.Paths", "read,pread64", "EIO"},
  };
  // The BBSes are made first, the runs then go side by side.
  struct Failing {
    const Case* c;
    std::unique_ptr<TempBbs> bbs;
    std::string failure, setAside;
  };
  std::vector<Failing> trials;
  for (const Case& c : cases) {
    trials.push_back({&c, std::make_unique<TempBbs>(), "", ""});
    MakeBbs(*trials.back().bbs);
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (size_t i = next++; i < trials.size(); i = next++) {
        Failing& t = trials[i];
        TempBbs& bbs = *t.bbs;
        std::string out;
        for (int run = 0; run < t.c->failingRuns && t.failure.empty(); ++run)
          if (!RunTicPhaseFailing(bbs, t.c->path, t.c->calls, t.c->error, &out).Ok())
            t.failure = "the run with the failing calls failed: " + out;
        if (!t.failure.empty()) continue;
        for (const std::string& name : bbs.Files("Inbound"))
          if (name.find(".BAD") != std::string::npos) t.setAside += name + " ";
        if (!RunTicPhase(bbs, 0).Ok()) t.failure = "the next run failed";
        SecondDelivery(bbs);
        if (!RunTicPhase(bbs, 0).Ok()) t.failure = "the second delivery's run failed";
      }
    });
  for (std::thread& w : workers) w.join();
  for (const Failing& t : trials) {
    SCOPED_TRACE(t.c->what);
    EXPECT_EQ(t.failure, "");
    EXPECT_EQ(t.setAside, "");
    EXPECT_EQ(SortedLines(Outcome(*t.bbs)), SortedLines(expected));
  }
  // Each scratch BBS went into its folder and goes back to the one before.
  while (!trials.empty()) trials.pop_back();
}

// A TIC whose read fails is no bad TIC: it stays as it is beside its file,
// the log names it with the error, and the next run stores the file.
TEST_F(TicCrash, ATicWhoseReadFailsWaitsForTheNextRun) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  TempBbs bbs;
  MakeBbs(bbs);
  const std::string tic = bbs.Read("Inbound/00000001.TIC");
  std::string out;
  ASSERT_TRUE(RunTicPhaseFailing(bbs, "Inbound/00000001.TIC", "read", "EIO", &out).Ok()) << out;
  EXPECT_EQ(bbs.Read("Inbound/00000001.TIC"), tic);
  EXPECT_TRUE(bbs.Exists("Inbound/FOO.ZIP"));
  for (const std::string& name : bbs.Files("Inbound")) EXPECT_EQ(name.find(".BAD"), std::string::npos) << name;
  EXPECT_FALSE(bbs.Exists("Ul/FOO.ZIP"));
  const std::string log = bbs.Read("TollMr.Log");
  EXPECT_NE(log.find("Couldn't read \""), std::string::npos) << log;
  EXPECT_NE(log.find("00000001.TIC\": Input/output error; it waits for the next run"), std::string::npos) << log;
  // The other TICs went on.
  EXPECT_TRUE(bbs.Exists("Ul/BAR.ZIP"));

  ASSERT_TRUE(RunTicPhase(bbs, 0).Ok());
  EXPECT_FALSE(bbs.Exists("Inbound/00000001.TIC"));
  EXPECT_EQ(bbs.Read("Ul/FOO.ZIP"), std::string(5000, 'f'));
  EXPECT_NE(BaseText(bbs.PathOf("Files")).find("FOO.ZIP indexed"), std::string::npos);
}

// The calls (strace's names, "newfstatat,statx") that one run of the TIC
// phase makes on the paths (each relative to the BBS).
long CallsOn(const TempBbs& bbs, const std::vector<std::string>& paths, const std::string& calls) {
  const std::string trace = bbs.PathOf("calls.trace");
  std::vector<std::string> argv{"strace", "-f", "-qq", "-o", trace};
  for (const std::string& path : paths) argv.insert(argv.end(), {"-P", path, "-P", bbs.PathOf(path)});
  argv.insert(argv.end(), {"-e", "trace=" + calls, "--", "/usr/bin/env", "VIPC=" + bbs.PathOf("IPC"),
                           plattest::TracedChildAsanOptions(), kVio, "TOLLMR.CTL", "FI", "S"});
  plat::ProcessOptions opts;
  opts.workDir = bbs.Dir();
  opts.timeoutMs = 60000;
  if (!plat::RunProcess(argv, opts).Ok()) return -1;
  std::istringstream in(bbs.Read("calls.trace"));
  std::filesystem::remove(trace);
  long n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find(" resumed>") == std::string::npos && line.find("+++") == std::string::npos &&
        line.find("---") == std::string::npos)
      ++n;
  return n;
}

// Looks at a TIC, its file and their folder that fail from some call on (a
// disk going bad in the middle of the run): whatever a failed look leaves
// unknown is not taken for "not there" (a TIC whose file was stored and
// sent is never left behind without its journal, nor set aside), and the
// next run ends as a run that nothing disturbed.
TEST_F(TicCrash, LooksThatFailFromAPointOnLeaveNoTicBehind) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const std::vector<std::string> paths{"Inbound", "Inbound/00000001.TIC", "Inbound/FOO.ZIP"};
  const std::string stats = "newfstatat,statx";
  std::string expected;
  long looks = 0;
  {
    TempBbs bbs;
    MakeBbs(bbs);
    looks = CallsOn(bbs, paths, stats);
    SecondDelivery(bbs);
    ASSERT_TRUE(RunTicPhase(bbs, 0).Ok());
    expected = Outcome(bbs);
  }
  ASSERT_GT(looks, 2);
  struct LookTrial {
    long from = 0;
    std::unique_ptr<TempBbs> bbs;
    std::string failure, setAside;
  };
  std::vector<LookTrial> trials;
  for (long from = 1; from <= looks; ++from) {
    trials.push_back({from, std::make_unique<TempBbs>(), "", ""});
    MakeBbs(*trials.back().bbs);
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (size_t i = next++; i < trials.size(); i = next++) {
        LookTrial& t = trials[i];
        TempBbs& bbs = *t.bbs;
        std::string out;
        const std::string failing = stats + ":error=EIO:when=" + std::to_string(t.from) + "+";
        if (!RunInjecting(kVio, bbs, paths, {failing}, {"FI", "S"}, &out).Ok()) {
          t.failure = "the run with the failing looks failed: " + out;
          continue;
        }
        for (const std::string& name : bbs.Files("Inbound"))
          if (name.find(".BAD") != std::string::npos) t.setAside += name + " ";
        if (!RunTicPhase(bbs, 0).Ok()) t.failure = "the next run failed";
        SecondDelivery(bbs);
        if (!RunTicPhase(bbs, 0).Ok()) t.failure = "the second delivery's run failed";
      }
    });
  for (std::thread& w : workers) w.join();
  for (const LookTrial& t : trials) {
    SCOPED_TRACE("looks failing from the " + std::to_string(t.from) + ". of " + std::to_string(looks));
    EXPECT_EQ(t.failure, "");
    EXPECT_EQ(t.setAside, "");
    EXPECT_EQ(SortedLines(Outcome(*t.bbs)), SortedLines(expected));
  }
  while (!trials.empty()) trials.pop_back();
}

// An area folder on another file system takes the file as a copy. When
// that folder cannot be flushed after the copy, the file is stored all the
// same: the TIC is not set aside, the file is not left in the inbound to be
// stored again, and the next run enters it into the file base.
TEST_F(TicCrash, ACopyAcrossFileSystemsWhoseFolderFailsToFlushIsStoredOnce) {
  if (!std::filesystem::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  TempBbs bbs;
  struct stat here, shm;
  if (stat(bbs.PathOf("").c_str(), &here) != 0 || stat("/dev/shm", &shm) != 0 || access("/dev/shm", W_OK) != 0 ||
      here.st_dev == shm.st_dev)
    GTEST_SKIP() << "no other file system at /dev/shm";
  MakeBbs(bbs);
  const plattest::TempDir area("/dev/shm");
  ASSERT_EQ(rmdir(bbs.PathOf("Ul").c_str()), 0);
  std::filesystem::create_directory_symlink(area.path(), bbs.PathOf("Ul"));
  std::string out;
  ASSERT_TRUE(RunInjecting(kVio, bbs, {area.path()}, {"fsync:error=EIO"}, {"FI", "S"}, &out).Ok()) << out;
  for (const std::string& name : bbs.Files("Inbound")) EXPECT_EQ(name.find(".BAD"), std::string::npos) << name;
  EXPECT_FALSE(bbs.Exists("Inbound/FOO.ZIP"));
  EXPECT_EQ(bbs.Read("Ul/FOO.ZIP"), std::string(5000, 'f'));
  const std::string log = bbs.Read("TollMr.Log");
  EXPECT_NE(log.find("Couldn't sync the folder of"), std::string::npos) << log;

  ASSERT_TRUE(RunTicPhase(bbs, 0).Ok());
  EXPECT_FALSE(bbs.Exists("Inbound/00000001.TIC"));
  EXPECT_EQ(bbs.Read("Ul/FOO.ZIP"), std::string(5000, 'f'));
  EXPECT_NE(BaseText(bbs.PathOf("Files")).find("FOO.ZIP indexed"), std::string::npos);
  for (const std::string& name : bbs.Files("Inbound")) EXPECT_EQ(name.find(".BAD"), std::string::npos) << name;
}

// Whole copies a killed or failed copy left in HOLD (".<name>.XXXXXX")
// are removed by the next run; HOLD's own files stay.
TEST_F(TicCrash, TheNextRunRemovesCopiesLeftInHold) {
  TempBbs bbs;
  MakeBbs(bbs);
  bbs.Write("Hold/.PASS.ARJ.a1B2c3", std::string(3000, 'p'));
  bbs.Write("Hold/.FOO.ZIP.Zz09Yy", "part of a copy");
  bbs.Write("Hold/.keep", "not a copy");
  ASSERT_TRUE(RunTicPhase(bbs, 0).Ok());
  EXPECT_FALSE(bbs.Exists("Hold/.PASS.ARJ.a1B2c3"));
  EXPECT_FALSE(bbs.Exists("Hold/.FOO.ZIP.Zz09Yy"));
  EXPECT_TRUE(bbs.Exists("Hold/.keep"));
  EXPECT_TRUE(bbs.Exists("Hold/PASS.ARJ"));
}

// The live records of File.Data whose name begins with the text.
int RecordsNamed(const std::string& prefix) {
  FileBaseHandle* h = nullptr;
  if (ZARNOPEN("Files", &h, 0) != 0) return -1;
  ZARNSETREADDESCFLAG(h, 0);
  ZARNRESETFILEPTR(h);
  int n = 0;
  char name[FILE_NAME_MAX + 1] = {};
  while (ZARNRAWREADFILERECORD(h) == 0)
    if (*ZARNGETFILENAME(h, name) && std::string(name).rfind(prefix, 0) == 0) ++n;
  ZARNCLOSE(h);
  return n;
}

class TicStoreFailure : public TicFixture {};

TEST_F(TicStoreFailure, AFileThatCannotBeStoredIsSetAsideWithItsFileAndWithoutRecordOrFlowLine) {
  const std::string longName = std::string(246, 'L') + ".ZIP";
  struct Case {
    const char* what;
    std::string file;
    std::string before;  // a file of the area stored first, or ""
    bool removeFolder;   // the area's folder is gone
  } const cases[] = {
      {"a name longer than a record holds", longName, "", false},
      {"a name of 31 characters", std::string(27, 'M') + ".ZIP", "", false},
      {"the area's folder gone", "GONE.ZIP", "", true},
      // The area-and-name index keeps 20 characters of a name: the second
      // file's entry cannot go in beside the first's.
      {"an index key taken by another file", "NODELIST_2026_WEEK01.ARJ", "NODELIST_2026_WEEK01.ZIP", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(PathOf("Files"));
    std::filesystem::remove_all(PathOf("Ul"));
    std::filesystem::remove_all(PathOf("Outbound"));
    ASSERT_EQ(mkdir(PathOf("Files").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(PathOf("Outbound").c_str(), 0755), 0);
    if (!c.removeFolder) {
      ASSERT_EQ(mkdir(PathOf("Ul").c_str(), 0755), 0);
    }
    FileBaseHandle* h = nullptr;
    ASSERT_EQ(ZARNOPEN("Files", &h, 1), 0u);
    ZARNCLOSE(h);
    ASSERT_EQ(Configure("", "FILEAREA 12 AREA\r\n2:5047/1 pw R\r\n2:5047/20 down H\r\n"), 0);
    if (!c.before.empty()) {
      Tic("FIRST.TIC", "AREA", c.before, "the first", "2:5047/1", "pw");
      ASSERT_EQ(RunTic(), 0);
      ASSERT_TRUE(Entry(c.before, 12));
      // What went to the downlink then is not this TIC's.
      for (const char* dir : {"Outbound", "Hold"}) {
        std::filesystem::remove_all(PathOf(dir));
        ASSERT_EQ(mkdir(PathOf(dir).c_str(), 0755), 0);
      }
    }
    Tic("A.TIC", "AREA", c.file, "the file's bytes", "2:5047/1", "pw");
    ASSERT_EQ(RunTic(), 0);

    EXPECT_TRUE(Exists("Inbound/A.BAD"));
    EXPECT_FALSE(Exists("Inbound/A.TIC"));
    EXPECT_EQ(Read("Inbound/" + c.file), "the file's bytes");
    EXPECT_EQ(RecordsNamed(c.file.substr(0, 20)), c.before.empty() ? 0 : 1);
    if (!c.before.empty()) {
      EXPECT_TRUE(Entry(c.before, 12));
    }
    EXPECT_EQ(Files("Outbound"), std::vector<std::string>{});
    EXPECT_EQ(Files("Hold"), std::vector<std::string>{});
    if (!c.removeFolder) {
      EXPECT_EQ(Files("Ul"), c.before.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.before});
    }
    EXPECT_FALSE(Exists("TOLLMR.TI$"));
    std::filesystem::remove(PathOf("Inbound/A.BAD"));
    std::filesystem::remove(PathOf("Inbound/" + c.file));
  }
}

TEST_F(TicStoreFailure, ALongNamePassesThroughHold) {
  const std::string longName = std::string(246, 'P') + ".ZIP";
  ASSERT_EQ(Configure("", "FILEAREA 0 PASS\r\n2:5047/1 pw R\r\n2:5047/20 down H\r\n"), 0);
  Tic("A.TIC", "PASS", longName, "passing", "2:5047/1", "pw");
  ASSERT_EQ(RunTic(), 0);
  EXPECT_EQ(Read("Hold/" + longName), "passing");
  EXPECT_FALSE(Exists("Inbound/A.TIC"));
  const std::string flow = Read("Outbound/H.2.5047.20.0.fidonet");
  EXPECT_EQ(flow.rfind("Hold/" + longName + "\r\n^Hold/TM", 0), 0u) << flow;
}

}  // namespace
