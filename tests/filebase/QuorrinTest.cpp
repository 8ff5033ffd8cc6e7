// The re-indexer on the sample base: its options, the three passes and
// their counters, and its failure paths, read back through libzarn.
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "FileBaseFixture.h"
#include "ReadFaultSupport.h"
#include "ToolTestSupport.h"
#include "filebase/FbTools.h"
#include "filebase/FileRecord.h"
#include "filebase/Quorrin.h"
#include "platform/TextCase.h"
#include "support/SmallDisk.h"
#include "support/TracedChild.h"

// This program's renameat2(2) passes its calls on, except that it fails
// with EIO the renames onto a name ending in gFailRenamesOnto while that is set.
// Exported (the build hides symbols by default), so that it stands in for the
// C library's in the platform library too.
namespace {
std::atomic<const char*> gFailRenamesOnto{nullptr};
}  // namespace

extern "C" __attribute__((visibility("default"))) int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) noexcept {
  using Fn = int (*)(int, const char*, int, const char*, unsigned int);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "renameat2"));
  const char* onto = gFailRenamesOnto.load();
  if (onto != nullptr && std::string_view(to).ends_with(onto)) {
    errno = EIO;
    return -1;
  }
  return real(fromDir, from, toDir, to, flags);
}

namespace {

using namespace tooltest;

quorrin::Options Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "quorrin");
  return quorrin::ParseOptions(static_cast<int>(args.size()), args.data());
}

TEST(QuorrinOptions, FirstLetterCounts) {
  struct Case {
    std::vector<const char*> args;
    bool nuke, desc, prune, usage;
  };
  const Case cases[] = {
      {{"/Nonsense"}, true, false, false, false}, {{"-d"}, false, true, false, false},
      {{"/PRUNE"}, false, false, true, false},    {{"/?"}, false, false, false, true},
      {{}, false, false, false, true},            {{"NUKE", "/x"}, false, false, false, true},
      {{"/n", "/p"}, true, false, true, false},
  };
  for (const Case& c : cases) {
    const quorrin::Options o = Parse(c.args);
    EXPECT_EQ(o.nuke, c.nuke);
    EXPECT_EQ(o.descriptions, c.desc);
    EXPECT_EQ(o.prune, c.prune);
    EXPECT_EQ(o.usage, c.usage);
  }
}

// A command line with a word quorrin does not know runs nothing: the word
// is named and the usage shown. "/Nonsense" stays /NUKE.
TEST(QuorrinOptions, MistypedCommandLinesAreRefused) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  };
  const Case cases[] = {
      {{"/Nonsense"}, ""},
      {{"-d", "/PRUNE"}, ""},
      {{"/N", "/X"}, "Unknown option '/X'"},
      {{"/3"}, "Unknown option '/3'"},
      {{"/D", "extra"}, "Unknown argument 'extra'"},
      {{"/"}, "Unknown argument '/'"},
  };
  for (const Case& c : cases) {
    const quorrin::Options o = Parse(c.args);
    EXPECT_EQ(o.error, c.error) << c.args.back();
    EXPECT_EQ(o.usage, *c.error != '\0') << c.args.back();
  }
}

class QuorrinRun : public ToolBbs {
 protected:
  void SetUp() override {
    ToolBbs::SetUp();
    base_ = filebasetest::MakeStandardBase(dir_.path());
  }
  int Quorrin(std::vector<const char*> args, std::string* out) {
    return Capture([&](std::FILE* f) { return quorrin::RunQuorrin(Parse(args), f); }, out);
  }
  // Every live record with its description, as "NAME/AREA:description".
  std::vector<std::string> Described() {
    std::vector<std::string> out;
    for (const Rec& r : Records())
      if (!r.name.empty()) out.push_back(r.name + "/" + std::to_string(r.area) + ":" + r.description);
    return out;
  }
  filebasetest::SampleBase base_;
};

TEST_F(QuorrinRun, NukeRebuildsEveryIndex) {
  for (const char* index : {"File.Name.Index", "File.Area.Name.Index", "File.Area.Dated.Index"})
    ASSERT_EQ(unlink(Path(std::string("Files/") + index).c_str()), 0);
  std::string out;
  ASSERT_EQ(Quorrin({"/N"}, &out), 0) << out;
  long long bytes = 0;
  int files = 0;
  for (const auto& f : base_.files)
    if (!f.blank) {
      bytes += f.size;
      ++files;
      EXPECT_TRUE(Find(f.name, f.area)) << f.name;
    }
  char want[128];
  std::snprintf(want, sizeof want, "Total Files: %-10d Total Bytes: %-10lld Blanks: 1", files, bytes);
  EXPECT_NE(out.find(want), std::string::npos) << out;
  EXPECT_NE(out.find("Completed."), std::string::npos);
  EXPECT_EQ(ListArea(1), (std::vector<std::string>{"a_long_file_name_number_1.zip", "NODELIST.Z26", "README.TXT", "zulu.txt"}));
}

TEST_F(QuorrinRun, NukeReportsNamesTheIndexRefuses) {
  // Two names of one area that agree in the 20 characters the key holds.
  FileBaseHandle* h = nullptr;
  ASSERT_EQ(ZARNOPEN("Files", &h, 0), 0u);
  ZARNZEROFILERECORD(h);
  ZARNSETFILENAME(h, "a_long_file_name_number_9.zip");
  ZARNSETFILEAREA(h, 1);
  ZARNSETINDEXRECORDOFFSET(h, -1);
  ASSERT_EQ(ZARNSETFILERECORD(h), 0u);
  ZARNCLOSE(h);
  std::string out;
  ASSERT_EQ(Quorrin({"-nuke"}, &out), 0);
  EXPECT_NE(out.find("Error adding file area/name for 'a_long_file_name_number_9.zip'"), std::string::npos) << out;
}

// /N over many runs of records: every live record indexed, blanks counted,
// and an index that cannot be written (a file system that refuses to grow)
// ends the run with an error instead of "Completed.".
TEST_F(QuorrinRun, NukeIndexesALargeBaseWholeOrFails) {
  const int before = static_cast<int>(Records().size());
  int live = 0;
  {
    std::ofstream data(Path("Files/File.Data"), std::ios::binary | std::ios::app);
    for (int i = 0; i < 2500; ++i) {
      FileRecord rec{};
      if (i % 7 != 3) {
        std::snprintf(rec.name, sizeof rec.name, "BIG%04d.ZIP", i);
        ++live;
      }
      rec.area = 30 + static_cast<uint32_t>(i % 3);
      rec.size = 10;
      data.write(reinterpret_cast<const char*>(&rec), sizeof rec);
    }
  }
  ASSERT_EQ(static_cast<int>(Records().size()), before + 2500);

  std::string out;
  int failed;
  {
    smalldisk::FileSizeLimit limit(40000);
    failed = Run(QUORRIN_PATH, {"/N"}, &out);
  }
  EXPECT_NE(failed, 0) << out;
  EXPECT_EQ(out.find("Completed."), std::string::npos) << out;

  ASSERT_EQ(Run(QUORRIN_PATH, {"/N"}, &out), 0) << out;
  EXPECT_NE(out.find("Completed."), std::string::npos);
  FileBaseHandle* h = nullptr;
  ASSERT_EQ(ZARNOPEN("Files", &h, 0), 0u);
  for (int i = 0; i < 2500; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "BIG%04d.ZIP", i);
    EXPECT_EQ(ZARNFINDEXACT(h, name, 30 + static_cast<uint32_t>(i % 3)) == 0, i % 7 != 3) << name;
  }
  ZARNCLOSE(h);
  EXPECT_NE(out.find(std::to_string((before + 2500) / 100 * 100) + "  "), std::string::npos) << out;
  EXPECT_NE(out.find("Blanks: " + std::to_string(1 + 2500 - live)), std::string::npos) << out;
  const std::vector<Rec> records = Records();
  const auto inArea31 = std::count_if(records.begin(), records.end(), [](const Rec& r) { return r.area == 31 && !r.name.empty(); });
  EXPECT_EQ(ListArea(31).size(), static_cast<size_t>(inArea31));
}

TEST_F(QuorrinRun, DescriptionsRelinkByHeaderWithBlanksInNames) {
  // Every offset lost; one record renamed so that its name has a blank,
  // its description written under that name.
  FileBaseHandle* h = nullptr;
  ASSERT_EQ(ZARNOPEN("Files", &h, 0), 0u);
  ASSERT_EQ(ZARNFINDEXACT(h, "FUTURE.ZIP", 2), 0u);
  ASSERT_EQ(ZARNDELETEINDEXENTRIES(h), 0u);
  ZARNSETFILENAME(h, "My Future 2.zip");
  ZARNSETINDEXFILENAME(h, "My Future 2.zip");
  ASSERT_EQ(ZARNSETFILEDESCRIPTION(h, "Blanks in the name\n"), 0u);
  ASSERT_EQ(ZARNSETFILERECORD(h), 0u);
  ASSERT_EQ(ZARNADDINDEXENTRIES(h), 0u);
  // And README.TXT of area 1 moves to area 3 without a new header.
  ASSERT_EQ(ZARNFINDEXACT(h, "README.TXT", 1), 0u);
  ASSERT_EQ(ZARNDELETEINDEXENTRIES(h), 0u);
  ZARNSETFILEAREA(h, 3);
  ZARNSETINDEXAREANUMBER(h, 3);
  ASSERT_EQ(ZARNSETFILERECORD(h), 0u);
  ASSERT_EQ(ZARNADDINDEXENTRIES(h), 0u);
  ZARNRESETFILEPTR(h);
  while (ZARNRAWREADFILERECORD(h) == 0) {
    ZARNSETDESCOFFSET(h, 0);
    ZARNSETFILERECORD(h);
  }
  ZARNCLOSE(h);

  std::string out;
  ASSERT_EQ(Quorrin({"/D"}, &out), 0) << out;
  Rec r;
  ASSERT_TRUE(Find("My Future 2.zip", 2, &r));
  EXPECT_EQ(r.description, "Blanks in the name\n");
  ASSERT_TRUE(Find("README.TXT", 3, &r));
  EXPECT_EQ(r.descOffset, 0u);
  ASSERT_TRUE(Find("MANY.TXT", 3, &r));
  EXPECT_EQ(r.description.substr(0, 14), "line 1\nline 2\n");
  ASSERT_TRUE(Find("README.TXT", 10000, &r));
  EXPECT_EQ(r.description, "Far area\n");
  // Thirteen records; the eight live headers of the sample and the new one.
  EXPECT_NE(out.find("Total Files: 13         Total Descriptions: 9 "), std::string::npos) << out;
}

TEST_F(QuorrinRun, PruneDropsDeadAndOrphanBlocks) {
  // An orphan: a live header naming no record.
  FileBaseHandle* h = nullptr;
  ASSERT_EQ(ZARNOPEN("Files", &h, 0), 0u);
  ASSERT_EQ(ZARNFINDEXACT(h, "ALPHA.ZIP", 1000), 0u);
  ASSERT_EQ(ZARNSETFILEDESCRIPTION(h, "Alpha again\nsecond\n"), 0u);  // the old block dies
  ASSERT_EQ(ZARNSETFILERECORD(h), 0u);
  ZARNCLOSE(h);
  plattest::WriteFile(Path("Files/File.Descriptions"),
                      plattest::ReadFile(Path("Files/File.Descriptions")) + ";GHOST.ZIP 1\r\nboo\r\n");
  const auto withAlpha = Described();

  std::string out;
  ASSERT_EQ(Quorrin({"/P"}, &out), 0) << out;
  EXPECT_EQ(Described(), withAlpha);
  // The sample's dead block (header, two lines), Alpha's old block (two)
  // and the ghost (two) are gone.
  EXPECT_NE(out.find("Description Lines Deleted: 6    Orphan Descriptions: 1"), std::string::npos) << out;
  const std::string text = plattest::ReadFile(Path("Files/File.Descriptions"));
  EXPECT_EQ(text.find("GHOST"), std::string::npos);
  EXPECT_EQ(text.find("\n:"), std::string::npos);
  EXPECT_TRUE(plat::FileExists("Files/File.Old"));
  EXPECT_FALSE(plat::FileExists("Files/File.New"));

  // A second prune finds the File.Old of the first: the backup of the
  // first prune gives way to that of the second, and nothing changes.
  ASSERT_EQ(Quorrin({"/P"}, &out), 0) << out;
  EXPECT_NE(out.find("Description Lines Deleted: 0    Orphan Descriptions: 0"), std::string::npos) << out;
  EXPECT_EQ(plattest::ReadFile(Path("Files/File.Old")), text);
  EXPECT_EQ(plattest::ReadFile(Path("Files/File.Descriptions")), text);
  EXPECT_FALSE(plat::FileExists("Files/File.New"));
  EXPECT_FALSE(plat::FileExists("Files/File.Relink"));
  EXPECT_EQ(Described(), withAlpha);
}

// The pruned descriptions cannot take the place of the old ones and the old
// ones cannot go back either: the run fails and says both, and the journal
// stays, so the next open of the base finishes the swap instead of leaving
// the records without their descriptions.
TEST_F(QuorrinRun, PruneWhoseSwapCannotBeUndoneLeavesItsJournal) {
  const auto before = Described();
  std::string out;
  gFailRenamesOnto = "/File.Descriptions";
  const int rc = Quorrin({"/P"}, &out);
  gFailRenamesOnto = nullptr;
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("renaming 'File.New' to 'File.Descriptions'"), std::string::npos) << out;
  EXPECT_NE(out.find("renaming 'File.Old' back to 'File.Descriptions'"), std::string::npos) << out;
  EXPECT_FALSE(plat::FileExists("Files/File.Descriptions"));
  EXPECT_TRUE(plat::FileExists("Files/File.Relink"));

  EXPECT_EQ(Described(), before);
  EXPECT_TRUE(plat::FileExists("Files/File.Descriptions"));
  EXPECT_FALSE(plat::FileExists("Files/File.Relink"));
}

// A base of many records with what the description passes must treat as
// the library's record-by-record pass does: blank records with stale
// offsets, names with blanks, long names that share the 20 characters a key
// holds, headers in another case or area, orphans, dead blocks, lines longer
// than a stored line (whose rest reads as a line of its own), lone CR and
// LF line ends, a CR at the end of a stored line's window, a NUL in a line,
// and a partial record at the end of File.Data. Indexed by /N.
class QuorrinManyRecords : public QuorrinRun {
 protected:
  static constexpr int kRecords = 5000;

  void SetUp() override {
    QuorrinRun::SetUp();
    std::string data = plattest::ReadFile(Path("Files/File.Data"));
    std::string desc = plattest::ReadFile(Path("Files/File.Descriptions"));
    for (int i = 0; i < kRecords; ++i) {
      FileRecord rec{};
      const auto area = static_cast<uint32_t>(40 + i % 7);
      std::string name;
      if (i % 97 == 5) {
        name = "";
      } else if (i % 50 == 7) {
        name = "My File " + std::to_string(i) + ".zip";
      } else if (i % 11 == 3) {
        name = "a_rather_long_name_shared_" + std::to_string(i) + ".zip";
      } else {
        char n[16];
        std::snprintf(n, sizeof n, "F%06d.ZIP", i);
        name = n;
      }
      std::memcpy(rec.name, name.data(), name.size());
      rec.area = area;
      rec.size = static_cast<uint32_t>(i);
      rec.date = 0x5A21;
      rec.descOffset = static_cast<uint32_t>((i * 37) % 9000);
      data.append(reinterpret_cast<const char*>(&rec), sizeof rec);
      if (name.empty() || i % 13 == 4) continue;
      const std::string header = i % 9 ? name : plat::AsciiLower(name);
      const std::string a = std::to_string(area);
      if (i % 29 == 2) desc += ":" + header + " " + a + "\r\n:an old text\r\n";
      desc += ";" + header + " " + a + "\r\n";
      switch (i % 6) {
        case 0: desc += "plain line " + std::to_string(i) + "\r\n"; break;
        case 1: desc += "lone CR\rlone LF\n"; break;
        case 2: desc += std::string(511, 'x') + ";F000010.ZIP 43\r\nafter a long line\r\n"; break;
        case 3: desc += std::string(510, 'y') + "\r\nCR LF across the window\r\n"; break;
        case 4: desc += std::string("a NUL\0inside\r\n", 14); break;
        default: desc += "first\r\nsecond\r\n:dead line\r\n"; break;
      }
      if (i % 37 == 1) desc += ";ORPHAN" + std::to_string(i) + ".ZIP " + a + "\r\nnobody's\r\n";
      if (i % 41 == 6) desc += ";" + name + " " + std::to_string(area + 1) + "\r\nwrong area\r\n";
    }
    data += std::string(40, 'p');
    plattest::WriteFile(Path("Files/File.Data"), data);
    plattest::WriteFile(Path("Files/File.Descriptions"), desc);
    std::string out;
    ASSERT_EQ(Quorrin({"/N"}, &out), 0) << out;
  }

  // The library's pass over the base as it stands (the reference).
  void LinkRecordByRecord() {
    FileBaseHandle* h = nullptr;
    ASSERT_EQ(ZARNOPEN("Files", &h, 0), 0u);
    EXPECT_FALSE(fbtools::LinkDescriptions(h, nullptr).failed);
    ZARNCLOSE(h);
  }
};

TEST_F(QuorrinManyRecords, DescriptionsGivesTheRecordsOfTheRecordByRecordPass) {
  const std::string data = plattest::ReadFile(Path("Files/File.Data"));
  const std::string desc = plattest::ReadFile(Path("Files/File.Descriptions"));
  LinkRecordByRecord();
  const std::string want = plattest::ReadFile(Path("Files/File.Data"));
  ASSERT_NE(want, data);
  plattest::WriteFile(Path("Files/File.Data"), data);

  std::string out;
  ASSERT_EQ(Quorrin({"/D"}, &out), 0) << out;
  EXPECT_TRUE(plattest::ReadFile(Path("Files/File.Data")) == want);
  EXPECT_TRUE(plattest::ReadFile(Path("Files/File.Descriptions")) == desc);
  EXPECT_FALSE(plat::FileExists("Files/File.Relink"));
}

TEST_F(QuorrinManyRecords, PruneGivesTheFilesOfTheRecordByRecordPasses) {
  const std::string data = plattest::ReadFile(Path("Files/File.Data"));
  const std::string desc = plattest::ReadFile(Path("Files/File.Descriptions"));
  // The prune as the library reads it: line by line, each header looked up.
  std::string kept;
  {
    FileBaseHandle* h = nullptr;
    ASSERT_EQ(ZARNOPEN("Files", &h, 0), 0u);
    ZARNSETREADDESCFLAG(h, 0);
    ZARNRESETDESCFILEPTR(h);
    char line[ZARN_LINE_SIZE];
    std::string name;
    uint32_t area = 0;
    bool keep = false;
    while (ZARNREADDESCRIPTIONLINE(h, line) != 0) {
      if (fbtools::ParseDescriptionHeader(line, &name, &area))
        keep = !name.empty() && ZARNFINDEXACT(h, name.c_str(), area) == ZARN_OK;
      if (keep && line[0] != ':') kept.append(line) += "\r\n";
    }
    ZARNCLOSE(h);
  }
  plattest::WriteFile(Path("Files/File.Descriptions"), kept);
  LinkRecordByRecord();
  const std::string want = plattest::ReadFile(Path("Files/File.Data"));
  plattest::WriteFile(Path("Files/File.Data"), data);
  plattest::WriteFile(Path("Files/File.Descriptions"), desc);

  std::string out;
  ASSERT_EQ(Quorrin({"/P"}, &out), 0) << out;
  EXPECT_TRUE(plattest::ReadFile(Path("Files/File.Data")) == want);
  EXPECT_TRUE(plattest::ReadFile(Path("Files/File.Descriptions")) == kept);
  EXPECT_TRUE(plattest::ReadFile(Path("Files/File.Old")) == desc);
  EXPECT_FALSE(plat::FileExists("Files/File.New"));
  EXPECT_FALSE(plat::FileExists("Files/File.Relink"));
}

// The passes read and write the files in runs: the program's system calls
// (start-up included) stay under three a record, where a record at a time
// takes six for /D and twelve for /P.
TEST_F(QuorrinManyRecords, PassesTakeFewSystemCallsPerRecord) {
  const std::string data = plattest::ReadFile(Path("Files/File.Data"));
  const std::string desc = plattest::ReadFile(Path("Files/File.Descriptions"));
  const size_t records = data.size() / sizeof(FileRecord);
  for (const char* pass : {"/D", "/P"}) {
    SCOPED_TRACE(pass);
    plattest::WriteFile(Path("Files/File.Data"), data);
    plattest::WriteFile(Path("Files/File.Descriptions"), desc);
    std::string out;
    ASSERT_EQ(Run("/usr/bin/env", {plattest::TracedChildAsanOptions(),
                                   "/usr/bin/strace", "-c", "-f", "-o", Path("calls"), QUORRIN_PATH, pass},
                  &out),
              0)
        << out;
    const std::string summary = plattest::ReadFile(Path("calls"));
    const size_t total = summary.rfind(" total");
    ASSERT_NE(total, std::string::npos) << summary;
    const size_t lineStart = summary.rfind('\n', total) + 1;
    std::vector<std::string> words;
    std::istringstream line(summary.substr(lineStart, total - lineStart));
    for (std::string w; line >> w;) words.push_back(w);
    // "100.00  seconds  usecs/call  calls  [errors]" before "total".
    ASSERT_GE(words.size(), 4u) << summary;
    const unsigned long calls = std::stoul(words[3]);
    EXPECT_LT(calls, 3 * records) << summary;
  }
}

// A failed open or read of a file of the base that is there, and a failed
// sync of the folder, end the run with 1 and a message naming the file: no
// index or link is made from part of the data, and a sync that failed after
// a rename is said, the rename standing.
TEST_F(QuorrinRun, FailedReadsAndSyncsEndTheRunAsAFailure) {
  const auto pristine = TreeFiles(Path("Files"));
  auto core = [this] {
    std::string all;
    for (const char* f : {"File.Data", "File.Descriptions", "File.Name.Index", "File.Area.Name.Index",
                          "File.Area.Dated.Index"})
      all += plattest::ReadFile(Path(std::string("Files/") + f)) + '\0';
    return all;
  };
  const std::string before = core();
  struct Case {
    const char* pass;
    FaultPoint point;
    std::string says;
    bool journalLeft = false;  // File.Relink stays for the next open
    bool changed = false;      // the base files differ (the renames stood)
  };
  const Case cases[] = {
      {"/N", {"openat", "File.Data\", O_RDONLY", 0}, "Error 5 opening 'Files\\File.Data'; the indexes are left"},
      {"/N", {"pread64", "Files/File.Data>", 0}, "Error 5 reading 'Files\\File.Data'; the indexes are left"},
      {"/N", {"read", "Reindex/Ready>"}, "Error 5 reading 'Files\\Reindex\\Ready'"},
      {"/D", {"pread64", "Files/File.Data>", 1, "1048576"}, "Error 5 reading 'File.Data'"},
      {"/D", {"pread64", "Files/File.Descriptions>", 0}, "Error 5 reading 'File.Descriptions'", true},
      {"/P", {"pread64", "Files/File.Descriptions>", 1}, "Error 5 reading 'File.Descriptions'"},
      {"/D", {"fsync", "/Files>", 1}, "Error 5 syncing the folder 'Files' after writing 'File.Relink'"},
      {"/P", {"fsync", "/Files>", 2}, "the pruned descriptions are in place but may not be on disk", true, true},
      {"/D", {"fsync", "/Files>", 2}, "Error 5 syncing the folder 'Files' after removing 'File.Relink'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pass) + " " + c.point.syscall + " " + c.point.match);
    // A ready mark (of no set) for the read of the mark to fail on.
    auto reset = [&] {
      RestoreTree(Path("Files"), pristine);
      if (c.point.match.find("Ready") != std::string::npos) Write("Files/Reindex/Ready", "READY 1 2 3\r\n");
    };
    reset();
    auto run = [this](const std::string& p, const std::vector<std::string>& a, std::string* o) { return Run(p, a, o); };
    std::string out;
    EXPECT_EQ(RunWithFault(run, reset, dir_.path(), QUORRIN_PATH, {c.pass}, c.point, &out), 1) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find("Unable to open file system."), std::string::npos) << out;
    EXPECT_EQ(plat::FileExists(Path("Files/File.Relink")), c.journalLeft);
    if (!c.changed) {
      EXPECT_TRUE(core() == before);
    }
    if (c.point.match.find("Ready") != std::string::npos) {
      EXPECT_TRUE(plat::FileExists(Path("Files/Reindex/Ready")));
    }
  }
  RestoreTree(Path("Files"), pristine);
}

// What a pass leaves behind when it cannot remove it (the journal
// File.Relink, the folder Reindex with the old indexes) is said and ends
// the run with 1, never a success; the next run removes it.
TEST_F(QuorrinRun, LeftoversAreSaidAndTheNextRunRemovesThem) {
  const auto pristine = TreeFiles(Path("Files"));
  struct Case {
    const char* pass;
    FaultPoint point;
    const char* left;  // in Files
    const char* says;
  };
  const Case cases[] = {
      {"/D", {"unlink", "Files/File.Relink", 0}, "File.Relink", "Error 5 (Input/output error) removing 'Files\\File.Relink'"},
      {"/P", {"unlink", "Files/File.Relink", 0}, "File.Relink", "Error 5 (Input/output error) removing 'Files\\File.Relink'"},
      // The listing of the folder, and the look at a file in it.
      {"/N", {"getdents64", "Files/Reindex>", -1}, "Reindex", "removing the folder 'Files\\Reindex'"},
      {"/N", {"newfstatat", "Files/Reindex>, \"File", 0}, "Reindex", "removing the folder 'Files\\Reindex'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pass) + " " + c.point.syscall + " " + c.point.match);
    auto reset = [&] { RestoreTree(Path("Files"), pristine); };
    reset();
    auto run = [this](const std::string& p, const std::vector<std::string>& a, std::string* o) { return Run(p, a, o); };
    std::string out;
    EXPECT_EQ(RunWithFault(run, reset, dir_.path(), QUORRIN_PATH, {c.pass}, c.point, &out), 1) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    struct stat st {};
    EXPECT_EQ(lstat(Path(std::string("Files/") + c.left).c_str(), &st), 0);
    EXPECT_EQ(Run(QUORRIN_PATH, {c.pass}, &out), 0) << out;
    EXPECT_NE(lstat(Path(std::string("Files/") + c.left).c_str(), &st), 0);
    for (const auto& f : base_.files) {
      if (!f.blank) {
        EXPECT_TRUE(Find(f.name, f.area)) << f.name;
      }
    }
  }
  RestoreTree(Path("Files"), pristine);
}

TEST_F(QuorrinRun, ProgramFailurePaths) {
  std::string out;
  EXPECT_EQ(Run(QUORRIN_PATH, {"/N", "/X"}, &out), 1);
  EXPECT_NE(out.find("Unknown option '/X'"), std::string::npos) << out;
  EXPECT_EQ(out.find("Recreating"), std::string::npos) << out;
  EXPECT_EQ(Run(QUORRIN_PATH, {}, &out), 1);
  EXPECT_NE(out.find("Usage:  Quorrin [/NUKE, /DESCRIPTIONS, or /PRUNE]"), std::string::npos);
  EXPECT_EQ(Run(QUORRIN_PATH, {"/N", "/D"}, &out), 1);
  EXPECT_NE(out.find("cannot"), std::string::npos);
  ASSERT_EQ(unlink(Path("Files/File.Data").c_str()), 0);
  EXPECT_EQ(Run(QUORRIN_PATH, {"/D"}, &out), 1);
  EXPECT_NE(out.find("Error opening file system. RetCode=100"), std::string::npos) << out;
}

}  // namespace
