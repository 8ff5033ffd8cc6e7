// The file base builder: its file list parser, and whole runs on a small
// tree of download directories read back through libzarn.
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "ReadFaultSupport.h"
#include "ToolTestSupport.h"
#include "filebase/FbTools.h"
#include "filebase/Fenlow.h"
#include "kelvak/Kelvak.h"
#include "platform/NamedSem.h"

namespace {

using namespace tooltest;
using fenlow::ParseFileList;

TEST(FenlowList, EntriesAndTheirDescriptions) {
  struct Case {
    std::string list;
    bool four;
    std::vector<std::pair<std::string, std::string>> want;  // name, text
  };
  const Case cases[] = {
      {"GAME.ZIP  A game of skill\r\nTOOL.ZIP Tools\r\n", false, {{"GAME.ZIP", "A game of skill\n"}, {"TOOL.ZIP", "Tools\n"}}},
      {"GAME.ZIP 12345 01-02-99 A game\n", true, {{"GAME.ZIP", "A game\n"}}},
      {"GAME.ZIP 12345 01-02-99 A game\n", false, {{"GAME.ZIP", "12345 01-02-99 A game\n"}}},
      // A short continuation joins the first line; later ones are indented,
      // stripped of '|'.
      {"A.ZIP First\n |second\n   |||third  \nB.ZIP\n", false,
       {{"A.ZIP", "First second\n    third\n"}, {"B.ZIP", ""}}},
      {"A.ZIP " + std::string(61, 'x') + "\n  next line\n", false,
       {{"A.ZIP", std::string(61, 'x') + "\n    next line\n"}}},
      // Comments, ^Z lines and empty lines are no entries; a continuation
      // of a comment goes with it.
      {"; header\n  of the list\n\nA.ZIP one\n\x1A\n", false, {{"A.ZIP", "one\n"}}},
      // Tabs separate like blanks; a tab-led line is no continuation.
      {"A.ZIP\tone\n\tB.ZIP two\n", false, {{"A.ZIP", "one\n"}, {"B.ZIP", "two\n"}}},
      // A lone CR ends a line too.
      {"A.ZIP one\rB.ZIP two", false, {{"A.ZIP", "one\n"}, {"B.ZIP", "two\n"}}},
      // An editor's byte-order mark before the first entry is no part of it.
      {"\xEF\xBB\xBFGAME.ZIP A game\r\nB.ZIP two\r\n", false, {{"GAME.ZIP", "A game\n"}, {"B.ZIP", "two\n"}}},
  };
  for (const Case& c : cases) {
    const auto got = ParseFileList(c.list, c.four);
    ASSERT_EQ(got.size(), c.want.size()) << c.list;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.want[i].first) << c.list;
      EXPECT_EQ(got[i].text, c.want[i].second) << c.list;
    }
  }
}

TEST(FenlowList, LongLineWrapsAtBlanksIntoSeventyColumns) {
  std::string desc;
  while (desc.size() < 150) desc += "word" + std::to_string(desc.size()) + " ";
  desc = desc.substr(0, 150);
  const auto got = ParseFileList("LONG.ZIP " + desc + "\n", false);
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> lines;
  for (size_t s = 0, e; (e = got[0].text.find('\n', s)) != std::string::npos; s = e + 1)
    lines.push_back(got[0].text.substr(s, e - s));
  ASSERT_EQ(lines.size(), 3u) << got[0].text;
  std::string joined;
  for (const auto& l : lines) {
    EXPECT_LE(l.size(), 68u);  // 70 with the two-blank indent the first line loses
    joined += l + " ";
  }
  EXPECT_EQ(joined.substr(0, desc.size()), desc);

  // Without a blank the line is cut after 70 characters.
  const auto solid = ParseFileList("S.ZIP " + std::string(100, 'y') + "\n", false);
  EXPECT_EQ(solid.at(0).text, std::string(68, 'y') + "\n" + std::string(32, 'y') + "\n");
}

TEST(FenlowList, TwentiethContinuationStartsAnEntry) {
  std::string list = "A.ZIP one\n";
  for (int i = 0; i < 20; ++i) list += " CONT" + std::to_string(i) + " text\n";
  const auto got = ParseFileList(list, false);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].name, "CONT19");
  EXPECT_NE(got[0].text.find("CONT18"), std::string::npos);
}

class FenlowRun : public ToolBbs {
 protected:
  // Areas: 1 and 2 share a directory (written twice differently), 3 lies
  // inside 1's, 4 is NUL, 5 is missing, 6 has its list in Files.List.
  void MakeTree() {
    const std::string dl = Path("dl");
    WriteAreas({{1, "Main", dl + "/Main"},
                {2, "Main again", "D:" + dl + "/MAIN\\"},
                {3, "Old", dl + "/Main/Old"},
                {4, "Nowhere", "NUL"},
                {5, "Missing", dl + "/Missing"},
                {6, "Six", dl + "/Six", "", 0x1000},
                {7, "Empty path", ""}});
    Write("dl/Main/readme.txt", "12345");
    Write("dl/Main/game.zip", std::string(1000, 'g'));
    Write("dl/Main/my file.zip", "x");
    Write("dl/Main/" + std::string(31, 'n') + ".zip", "x");
    Write("dl/Main/FILES.BBS",
          "README.TXT  Read me first\r\n"
          "GAME.ZIP    A game\r\n"
          "  |of skill\r\n"
          "readme.txt  Second entry for the same file\r\n"
          "GHOST.ZIP   Not on disk\r\n");
    Write("dl/Main/Old/old.zip", "ooo");
    Write("dl/Main/Old/00index.txt", "OLD.ZIP 3 01-01-90 An old one\r\n");
    Write("dl/Six/six.zip", "6");
    Write("dl/Six/files.bbs", "SIX.ZIP From the directory\r\n");
    Write("Files.List/6.bbs", "six.zip From the list directory\r\n");
    ASSERT_EQ(symlink(Path("dl/Main/game.zip").c_str(), Path("dl/Main/link.zip").c_str()), 0);
    ASSERT_EQ(mkdir(Path("dl/Main/subdir.zip").c_str(), 0755), 0);
    ASSERT_EQ(plat::MakeDirectories("Files"), 0);
  }
};

TEST_F(FenlowRun, BuildsTheBaseFromTheTree) {
  MakeTree();
  fenlow::Options o;
  std::string out;
  {
    std::FILE* f = tmpfile();
    EXPECT_EQ(fenlow::RunFenlow(o, f), 0);
    std::rewind(f);
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
  }
  // Regular files only, each once, in the first area that names the
  // directory; the nested directory is an area of its own.
  auto names = LiveNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"game.zip/1", "my file.zip/1", "old.zip/3", "readme.txt/1", "six.zip/6"}))
      << out;
  EXPECT_NE(out.find("Skipping '" + std::string(31, 'n') + ".zip'"), std::string::npos);
  EXPECT_NE(out.find("Files.BBS/00_Index.Txt/00Index.Txt not found in " + Path("dl/Missing")), std::string::npos);

  Rec r;
  ASSERT_TRUE(Find("README.TXT", 1, &r));
  EXPECT_EQ(r.description, "Read me first\n");  // the first of two entries
  EXPECT_EQ(r.size, 5u);
  EXPECT_EQ(r.path, fbtools::PathKey(Path("dl/Main")) + "\\");
  ASSERT_TRUE(Find("GAME.ZIP", 1, &r));
  EXPECT_EQ(r.description, "A game of skill\n");
  ASSERT_TRUE(Find("old.zip", 3, &r));
  EXPECT_EQ(r.description, "3 01-01-90 An old one\n");  // a /4 list read as /2
  ASSERT_TRUE(Find("six.zip", 6, &r));
  EXPECT_EQ(r.description, "From the list directory\n");
  EXPECT_TRUE(r.copyFile);
  // The missing directory adds no path record: Six is the third path.
  EXPECT_EQ(r.path, fbtools::PathKey(Path("dl/Six")) + "\\");
  ASSERT_TRUE(Find("my file.zip", 1, &r));
  EXPECT_EQ(r.description, "");

  // Dated from the file's own time.
  struct stat st {};
  ASSERT_EQ(stat(Path("dl/Main/game.zip").c_str(), &st), 0);
  ASSERT_TRUE(Find("game.zip", 1, &r));
  EXPECT_EQ(r.date, fbtools::FileDateOf(st.st_mtime));
  EXPECT_TRUE(plat::FileExists("Files/Files_Not_Found"));
  EXPECT_TRUE(plat::DirectoryExists("Files.List"));
}

// The data offsets of an index's entries in key order.
std::vector<uint32_t> IndexWalk(const std::string& file, int duplicates) {
  std::vector<uint32_t> out;
  KelvakTree* tree = INITBPLUS();
  KelvakKey* key = INITKEY(tree);
  KelvakIndex* index = OPENINDEX(tree, file.c_str(), duplicates);
  EXPECT_NE(index, nullptr) << file;
  for (int rc = index ? FIRSTKEY(tree, key, index) : -1; rc == 1; rc = NEXTKEY(tree, key, index))
    out.push_back(GETRECORDOFFSET(key));
  DEINITBPLUS(tree);
  return out;
}

TEST_F(FenlowRun, IndexesAreThoseTheLibraryMakes) {
  MakeTree();
  // Names that differ only in case, and two that share the 20 characters
  // the area-and-name key keeps.
  Write("dl/Main/README.TXT", "upper");
  Write("dl/Main/a_long_file_name_number_1.zip", "1");
  Write("dl/Main/a_long_file_name_number_2.zip", "2");
  std::string out;
  ASSERT_EQ(Run(FENLOW_PATH, {}, &out), 0) << out;
  EXPECT_NE(out.find("Error adding file area/name for 'a_long_file_name_number_2.zip'"), std::string::npos) << out;
  EXPECT_TRUE(Find("a_long_file_name_number_1.zip", 1));
  const char* indexes[] = {"File.Area.Name.Index", "File.Area.Dated.Index", "File.Name.Index"};
  std::vector<std::vector<uint32_t>> built;
  for (const char* index : indexes) built.push_back(IndexWalk(Path(std::string("Files/") + index), built.empty() ? 0 : 1));
  EXPECT_EQ(built[0].size(), Records().size());
  ASSERT_EQ(Run(QUORRIN_PATH, {"/N"}, &out), 0) << out;
  for (size_t i = 0; i < std::size(indexes); ++i)
    EXPECT_EQ(IndexWalk(Path(std::string("Files/") + indexes[i]), i == 0 ? 0 : 1), built[i]) << indexes[i];
}

TEST_F(FenlowRun, ProgramExitCodes) {
  std::string out;
  EXPECT_EQ(Run(FENLOW_PATH, {"/?"}, &out), 1);
  EXPECT_NE(out.find("Usage:  Fenlow [/Cfilename] [/2 | /4]"), std::string::npos);
  EXPECT_EQ(Run(FENLOW_PATH, {"/CSystem/None"}, &out), 2);
  EXPECT_NE(out.find("Unable To Open Config File"), std::string::npos);
  WriteAreas({{1, "One", Path("dl")}});
  // No Files directory: the builder does not make it.
  EXPECT_EQ(Run(FENLOW_PATH, {}, &out), 3);
  EXPECT_NE(out.find("Unable To Create Files"), std::string::npos);
  ASSERT_EQ(plat::MakeDirectories("Files"), 0);
  Write("dl/A.ZIP", "a");
  Write("System/Other_Areas", "AREABEGIN\nNAME x\nNUMBER 9\nDLPATH " + Path("dl") + "\nAREAEND\n");
  EXPECT_EQ(Run(FENLOW_PATH, {"-csystem/other_areas", "/4"}, &out), 0) << out;
  EXPECT_EQ(LiveNames(), std::vector<std::string>{"A.ZIP/9"});
}

TEST_F(FenlowRun, RunAgainReplacesTheOldBase) {
  MakeTree();
  std::FILE* devnull = std::fopen("/dev/null", "w");
  ASSERT_EQ(fenlow::RunFenlow({}, devnull), 0);
  ASSERT_EQ(unlink(Path("dl/Main/game.zip").c_str()), 0);
  ASSERT_EQ(fenlow::RunFenlow({}, devnull), 0);
  std::fclose(devnull);
  EXPECT_EQ(Records().size(), 4u);
  EXPECT_FALSE(Find("game.zip", 1));
}

TEST_F(FenlowRun, BusyFileBaseEndsWithError92) {
  WriteAreas({{1, "One", Path("dl")}});
  Write("dl/A.ZIP", "a");
  ASSERT_EQ(plat::MakeDirectories("Files"), 0);
  std::string out;
  ASSERT_EQ(Run(FENLOW_PATH, {}, &out), 0) << out;
  Write("dl/B.ZIP", "b");
  plat::NamedMutex held;
  ASSERT_EQ(held.Open("\\SEM32\\ZarnSaveSem"), 0u);
  ASSERT_EQ(held.Request(1000), 0u);
  EXPECT_EQ(Run(FENLOW_PATH, {}, &out), 92);
  EXPECT_NE(out.find("File system busy (error 92)"), std::string::npos) << out;
  held.Release();
  // The base built before stays as it was.
  EXPECT_EQ(LiveNames(), std::vector<std::string>{"A.ZIP/1"});
  EXPECT_TRUE(Find("A.ZIP", 1));
}

// An area list that is empty, unreadable, cut short, noise or without one
// valid area is refused while the base holds records: exit 7, a message
// naming the list, the base as it was. One of only comment lines is a list
// of no areas on purpose and builds an empty base.
TEST_F(FenlowRun, DamagedAreaListLeavesTheBaseAlone) {
  MakeTree();
  std::string out;
  ASSERT_EQ(Run(FENLOW_PATH, {}, &out), 0) << out;
  const std::string list = plattest::ReadFile(Path("System/File_Areas"));
  const std::vector<std::string> records = LiveNames();
  ASSERT_FALSE(records.empty());
  auto baseFiles = [this] {
    std::string all;
    for (const char* f : {"File.Data", "File.Paths", "File.Descriptions", "File.Name.Index", "File.Area.Name.Index",
                          "File.Area.Dated.Index"})
      all += plattest::ReadFile(Path(std::string("Files/") + f)) + '\0';
    return all;
  };
  const std::string before = baseFiles();
  std::mt19937 rng(47);
  std::string noise(4000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  struct Case {
    const char* what;
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", "is empty"},
      {"cut short", list.substr(0, 60), "is cut short"},
      {"cut inside the last area", list.substr(0, list.rfind("AREAEND")), "is cut short"},
      {"an AREAEND missing in the middle", list.substr(0, list.find("AREAEND")) + list.substr(list.find("AREAEND") + 9),
       "is cut short: the area 'Main' begun on line 1 has no AREAEND before the next AREABEGIN"},
      {"random bytes", noise, ""},
      {"no valid area", "AREABEGIN\r\nNAME Zero\r\nNUMBER 0\r\nAREAEND\r\n", "gives no valid file area"},
      {"no area, other lines", "Hello\r\nthis is no area list\r\n", "gives no valid file area"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write("System/File_Areas", c.text);
    EXPECT_EQ(Run(FENLOW_PATH, {}, &out), 7) << out;
    EXPECT_NE(out.find("The area list 'System\\File_Areas' " + std::string(c.reason)), std::string::npos) << out;
    EXPECT_NE(out.find("Error reading 'File_Areas'"), std::string::npos) << out;
    EXPECT_TRUE(baseFiles() == before);
    EXPECT_FALSE(plat::DirectoryExists(Path("Files/New")));
  }
  // A folder in the list's place is named as what it is, not blamed on
  // the list's content.
  ASSERT_EQ(unlink(Path("System/File_Areas").c_str()), 0);
  ASSERT_EQ(mkdir(Path("System/File_Areas").c_str(), 0755), 0);
  EXPECT_EQ(Run(FENLOW_PATH, {}, &out), 2) << out;
  EXPECT_NE(out.find("'System\\File_Areas' is a folder, not an area list"), std::string::npos) << out;
  EXPECT_EQ(out.find("Error reading 'File_Areas'"), std::string::npos) << out;
  EXPECT_TRUE(baseFiles() == before);
  ASSERT_EQ(rmdir(Path("System/File_Areas").c_str()), 0);
  EXPECT_EQ(LiveNames(), records);

  // Only comments: the sysop empties the base on purpose.
  Write("System/File_Areas", "; no file areas here any more\r\n\r\n");
  EXPECT_EQ(Run(FENLOW_PATH, {}, &out), 0) << out;
  EXPECT_TRUE(LiveNames().empty());
  // Over an empty base any list builds, as before.
  Write("System/File_Areas", "");
  EXPECT_EQ(Run(FENLOW_PATH, {}, &out), 0) << out;
}

// A command line with a part fenlow does not know builds nothing: the
// word is named, the usage shown, exit 1.
TEST(FenlowOptions, MistypedCommandLinesAreRefused) {
  struct Case {
    std::vector<const char*> args;
    const char* error;  // "" when the line is good
  };
  const Case cases[] = {
      {{}, ""},
      {{"/4", "-cSystem/Other"}, ""},
      {{"/2"}, ""},
      {{"/3"}, "Unknown option '/3'"},
      {{"/X"}, "Unknown option '/X'"},
      {{"/24"}, "Unknown option '/24'"},
      {{"/4x"}, "Unknown option '/4x'"},
      {{"/2", "/4"}, "/2 and /4 cannot be given together"},
      {{"/C"}, "'/C' names no area list file"},
      {{"/4", "extra"}, "Unknown argument 'extra'"},
      {{"-"}, "Unknown argument '-'"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"fenlow"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const fenlow::Options o = fenlow::ParseOptions(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(o.error, c.error) << (c.args.empty() ? "" : c.args.back());
  }
}

TEST_F(FenlowRun, RefusedCommandLineRunsNothing) {
  MakeTree();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/3"}, {"/X"}, {"/4", "System/File_Areas"}}) {
    std::string out;
    EXPECT_EQ(Run(FENLOW_PATH, args, &out), 1) << out;
    EXPECT_NE(out.find("Usage:  Fenlow"), std::string::npos) << out;
    EXPECT_FALSE(plat::FileExists(Path("Files/File.Data"))) << out;
  }
}

// Slips in File_Areas and a missing download folder lose no area in
// silence: a byte-order mark is skipped; a missing folder, or a missing
// DLPATH, of an area the base holds files of refuses the run (exit 6, the
// base as it was), one of an area without files is named in a warning.
TEST_F(FenlowRun, AreaListSlipsLoseNoArea) {
  MakeTree();
  std::string out;
  ASSERT_EQ(Run(FENLOW_PATH, {}, &out), 0) << out;
  EXPECT_NE(out.find("Warning: the download folder '" + Path("dl/Missing") + "' of area 5 is missing"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Warning: area 7 (Empty path) has no DLPATH"), std::string::npos) << out;
  const std::vector<std::string> records = LiveNames();
  const std::string list = plattest::ReadFile(Path("System/File_Areas"));
  Write("System/File_Areas", "\xEF\xBB\xBF" + list);
  ASSERT_EQ(Run(FENLOW_PATH, {}, &out), 0) << out;
  EXPECT_EQ(LiveNames(), records);

  const auto before = TreeFiles(Path("Files"));
  ASSERT_EQ(rename(Path("dl/Six").c_str(), Path("dl/Six.away").c_str()), 0);
  EXPECT_EQ(Run(FENLOW_PATH, {}, &out), 6) << out;
  EXPECT_NE(out.find("The download folder '" + Path("dl/Six") + "' of area 6 (Six) is missing; the file base holds "
                     "files of that area and is left as it is"),
            std::string::npos)
      << out;
  // The base and the last run's reports as they were.
  EXPECT_TRUE(TreeFiles(Path("Files")) == before);
  EXPECT_EQ(LiveNames(), records);
  // The same with area 6's DLPATH line lost.
  std::string noPath = list;
  const size_t line = noPath.find("DLPATH   " + Path("dl/Six"));
  ASSERT_NE(line, std::string::npos);
  noPath.erase(line, noPath.find('\n', line) + 1 - line);
  Write("System/File_Areas", noPath);
  EXPECT_EQ(Run(FENLOW_PATH, {}, &out), 6) << out;
  EXPECT_NE(out.find("Area 6 (Six) has no DLPATH; the file base holds files of that area and is left as it is"),
            std::string::npos)
      << out;
  EXPECT_TRUE(TreeFiles(Path("Files")) == before);
}

// A read or open that fails on a file that is there is no end of the data:
// the run fails naming the file, and the base stays as it was.
TEST_F(FenlowRun, FailedReadsLeaveTheBaseAlone) {
  MakeTree();
  // Areas 2 to 7 lie behind the area list's first 4096 bytes.
  std::string list = plattest::ReadFile(Path("System/File_Areas"));
  const size_t second = list.find("AREABEGIN", 1);
  for (int i = 0; i < 80; ++i) list.insert(second, "; padding the list past one read of its reader\r\n");
  Write("System/File_Areas", list);
  std::string out;
  ASSERT_EQ(Run(FENLOW_PATH, {}, &out), 0) << out;
  const auto base = TreeFiles(Path("Files"));
  struct Case {
    FaultPoint point;
    int exit;
    std::string says;
  };
  const Case cases[] = {
      {{"read", "File_Areas>", 2}, 7, "Error 5 reading the area list"},
      {{"pread64", "Files/File.Data>"}, 3, "Error 5 reading 'Files\\File.Data'"},
      {{"openat", "Files/File.Data\""}, 3, "Error 5 opening 'Files\\File.Data'"},
      {{"openat", "dl/Main\", O_RDONLY|O_CLOEXEC|O_DIRECTORY"}, 6, "Error 5 reading the download folder '" + Path("dl/Main")},
      {{"getdents64", "dl/Main>"}, 6, "Error 5 reading the download folder '" + Path("dl/Main")},
      {{"openat", "FILES.BBS\""}, 6, "Error 5 opening the file list '" + Path("dl/Main/FILES.BBS")},
      {{"read", "FILES.BBS>"}, 6, "Error 5 reading the file list '" + Path("dl/Main/FILES.BBS")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point.syscall + " " + c.point.match);
    auto run = [this](const std::string& p, const std::vector<std::string>& a, std::string* o) { return Run(p, a, o); };
    auto reset = [&] { RestoreTree(Path("Files"), base); };
    EXPECT_EQ(RunWithFault(run, reset, dir_.path(), FENLOW_PATH, {}, c.point, &out), c.exit) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_TRUE(BaseFilesOf(TreeFiles(Path("Files"))) == BaseFilesOf(base));
    RestoreTree(Path("Files"), base);
  }
}

// The swap removes "Files\New" once the new base is in place. A listing of
// it or a look into it that fails once is made good by the run itself; one
// that keeps failing is said and ends the run with 3 (the new base stands),
// and the next run removes the folder. Never a success with the folder left.
TEST_F(FenlowRun, AWorkFolderThatStaysIsSaidAndTheNextRunRemovesIt) {
  MakeTree();
  std::string out;
  ASSERT_EQ(Run(FENLOW_PATH, {}, &out), 0) << out;
  const auto base = TreeFiles(Path("Files"));
  struct Case {
    FaultPoint point;
    int exit;
  };
  const Case cases[] = {
      {{"getdents64", "Files/New>", -1}, 0},
      {{"newfstatat", "Files/New>, \"File.Journal\"", 0}, 0},
      {FromThenOn({"getdents64", "Files/New>", -1}), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point.syscall + " " + c.point.match + (c.point.always ? " and on" : ""));
    auto run = [this](const std::string& p, const std::vector<std::string>& a, std::string* o) { return Run(p, a, o); };
    auto reset = [&] { RestoreTree(Path("Files"), base); };
    EXPECT_EQ(RunWithFault(run, reset, dir_.path(), FENLOW_PATH, {}, c.point, &out), c.exit) << out;
    EXPECT_EQ(plat::DirectoryExists(Path("Files/New")), c.exit != 0);
    if (c.exit != 0) {
      EXPECT_NE(out.find("Error 5 (Input/output error) removing the folder 'Files\\New'"), std::string::npos) << out;
    }
    EXPECT_TRUE(BaseFilesOf(TreeFiles(Path("Files"))) == BaseFilesOf(base));
    EXPECT_EQ(Run(FENLOW_PATH, {}, &out), 0) << out;
    EXPECT_FALSE(plat::DirectoryExists(Path("Files/New")));
  }
}

// The last flush of the base's folder, once the new base is in place and its
// marker gone: the run says the base may not survive a crash and fails.
TEST_F(FenlowRun, AFailedFolderFlushAfterTheSwapIsAFailure) {
  MakeTree();
  std::string out;
  ASSERT_EQ(Run(FENLOW_PATH, {}, &out), 0) << out;
  const auto base = TreeFiles(Path("Files"));
  auto run = [this](const std::string& p, const std::vector<std::string>& a, std::string* o) { return Run(p, a, o); };
  auto reset = [&] { RestoreTree(Path("Files"), base); };
  EXPECT_EQ(RunWithFault(run, reset, dir_.path(), FENLOW_PATH, {}, {"fsync", "/Files>", 0}, &out), 3) << out;
  EXPECT_NE(out.find("The new file base is in place, but"), std::string::npos) << out;
  EXPECT_NE(out.find("may not survive a crash"), std::string::npos) << out;
  // The new base stands: a run nothing disturbs gives the same base.
  EXPECT_FALSE(plat::DirectoryExists(Path("Files/New")));
  EXPECT_EQ(Run(FENLOW_PATH, {}, &out), 0) << out;
  EXPECT_TRUE(BaseFilesOf(TreeFiles(Path("Files"))) == BaseFilesOf(base));
}

}  // namespace
