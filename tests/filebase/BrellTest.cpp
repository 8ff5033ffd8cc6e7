// The file base utility: its command words, the run order, every command on
// the sample base (read back through libzarn), moves across file systems,
// the prune's swap and the log.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "FileBaseFixture.h"
#include "ReadFaultSupport.h"
#include "ToolTestSupport.h"
#include "filebase/Brell.h"
#include "filebase/FbTools.h"

namespace {

using namespace tooltest;

brell::Options Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "brell");
  return brell::ParseCommandLine(static_cast<int>(args.size()), args.data());
}

TEST(BrellWords, ListsRangesAndSharedNames) {
  brell::Options o = Parse({"delarea", "5,3-1", "MoveArea", "4-7,9-2", "DELAREA", "8", "bogus", "PRUNE"});
  EXPECT_EQ(o.delAreas, (std::vector<int32_t>{1, 2, 3, 5, 8}));
  EXPECT_EQ(o.moveAreas, (std::vector<std::pair<int32_t, int32_t>>{{4, 7}, {9, 2}}));
  EXPECT_TRUE(o.prune);
  EXPECT_TRUE(o.complaints.empty());

  // ADDFILE, DELFILE and TOUCHFILE share the last name and area; ADDFILE's
  // description file is there only when the next word is no command.
  o = Parse({"ADDFILE", "/in/a.zip", "3", "a.txt", "DELFILE", "B.ZIP", "4", "ADDFILE", "c.zip", "5", "PRUNE"});
  EXPECT_TRUE(o.addFile && o.delFile && !o.touchFile);
  EXPECT_EQ(o.fileName, "c.zip");
  EXPECT_EQ(o.fileArea, 5);
  EXPECT_EQ(o.descFile, "");

  o = Parse({"TOUCHDATE", "98-2-28", "DELFILESBYDAYS", "dir", "30", "7"});
  ASSERT_TRUE(o.touchDate);
  struct tm t {};
  localtime_r(&*o.touchDate, &t);
  EXPECT_EQ(std::make_tuple(t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min), std::make_tuple(98, 1, 28, 0, 0));
  EXPECT_TRUE(o.byDays && !o.byDaysDelete);
  EXPECT_EQ(std::make_pair(o.days, o.byDaysArea), std::make_pair(30, 7));

  // Values that are not all digits or out of range are refused, never
  // read as 0 or as their leading digits; each complaint names the value.
  struct Refused {
    std::vector<const char*> args;
    const char* named;  // what the complaint names
  };
  const Refused refused[] = {
      {{"DELFILESBYDAYS", "DEL", "thirty", "7"}, "'thirty'"},  {{"DELFILESBYDAYS", "DEL", "-3", "7"}, "'-3'"},
      {{"DELFILESBYDAYS", "DEL", "30x", "7"}, "'30x'"},        {{"DELFILESBYDAYS", "DEL", "+30", "7"}, "'+30'"},
      {{"DELFILESBYDAYS", "DEL", "30"}, "DELFILESBYDAYS"},     {{"DELFILESBYDAYS", "DEL", "30", "10241"}, "'10241'"},
      {{"TOUCHDATE", "1998/2/28"}, "'1998/2/28'"},             {{"TOUCHDATE", "98-2-30"}, "'98-2-30'"},
      {{"TOUCHDATE", "98-2-28x"}, "'98-2-28x'"},               {{"TOUCHDATE", "98--2-28"}, "'98--2-28'"},
      {{"DELAREA", "1,x-3"}, "'x-3'"},                         {{"DELAREA", "3,l2"}, "'l2'"},
      {{"DELAREA", "1-99999"}, "'1-99999'"},                   {{"DELAREA", "-3"}, "'-3'"},
      {{"MOVEAREA", "4x"}, "'4x'"},                            {{"MOVEAREA", "2-8O"}, "'2-8O'"},
      {{"MOVEAREA", "4"}, "'4'"},                              {{"MOVEAREA", "4-7,9"}, "'9'"},
      {{"MOVEAFILE", "A.ZIP", "one", "2"}, "'one'"},           {{"MOVEAFILE", "A.ZIP", "1", " 2"}, "' 2'"},
      {{"DELFILE", "A.ZIP", "2147483648"}, "'2147483648'"},    {{"ADDFILE", "a.zip", "2x"}, "'2x'"},
      {{"TOUCHFILE", "A.ZIP"}, "TOUCHFILE"}};
  for (const Refused& r : refused) {
    o = Parse(r.args);
    ASSERT_EQ(o.complaints.size(), 1u) << r.args[0] << " " << r.args[1];
    EXPECT_NE(o.complaints[0].find(r.named), std::string::npos) << o.complaints[0];
    EXPECT_FALSE(o.byDays);
    EXPECT_FALSE(o.touchDate);
    EXPECT_FALSE(o.moveAFile);
    EXPECT_FALSE(o.touchFile || o.addFile || o.delFile);
  }
  EXPECT_EQ(Parse({"DELAREA", "0-2"}).delAreas, (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(Parse({"DELAREA", "10240"}).delAreas, std::vector<int32_t>{10240});

  // A word that is no command is ignored, and named; "/?" asks for the usage.
  o = Parse({"bogus", "PRUNE", "MOVEAREA", "4-5"});
  EXPECT_TRUE(o.prune);
  EXPECT_TRUE(o.complaints.empty());
  EXPECT_EQ(o.ignored.size(), 1u);
  EXPECT_NE(o.ignored[0].find("'bogus'"), std::string::npos);
  EXPECT_FALSE(o.usage);
  EXPECT_TRUE(Parse({"PRUNE", "/?"}).usage);
  EXPECT_TRUE(Parse({"-?"}).usage);
}

TEST(BrellWords, ThousandsSeparators) {
  const std::pair<long long, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {-1234, "-1,234"}, {100000, "100,000"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(brell::Thousands(v), want);
}

class BrellRun : public ToolBbs {
 protected:
  void SetUp() override {
    ToolBbs::SetUp();
    base_ = filebasetest::MakeStandardBase(dir_.path());
    const auto& p = base_.paths;
    areas_ = {{1, "Area one", p[0]},         {2, "Big area", p[1]},       {3, "Three", p[1]},
              {1000, "Thousand", p[2]},      {1001, "Next", p[2]},        {10000, "Far", p[2]},
              {10001, "Farther", p[2]},      {20, "Twenty", Path("dl20"), Path("ul20")},
              {30, "Hidden", Path("dl30"), "", 0x1180}};
    WriteAreas(areas_);
    for (const char* d : {"dl20", "ul20", "dl30", "in"}) ASSERT_EQ(plat::MakeDirectories(Path(d)), 0);
  }
  int Brell(std::vector<const char*> args, std::string* out, const std::string& input = "") {
    std::FILE* in = std::tmpfile();
    std::fputs(input.c_str(), in);
    std::rewind(in);
    const int rc = Capture([&](std::FILE* f) { return brell::RunBrell(Parse(args), f, in); }, out);
    std::fclose(in);
    return rc;
  }
  std::string OnDisk(int pathIndex, const std::string& name) { return base_.paths[static_cast<size_t>(pathIndex)] + "/" + name; }
  bool Exists(const std::string& p) {
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
  }
  // The live description headers of File.Descriptions.
  std::vector<std::string> LiveHeaders() {
    std::vector<std::string> out;
    const std::string text = plattest::ReadFile(Path("Files/File.Descriptions"));
    for (size_t s = 0, e; (e = text.find("\r\n", s)) != std::string::npos; s = e + 2)
      if (text[s] == ';') out.push_back(text.substr(s, e - s));
    return out;
  }
  filebasetest::SampleBase base_;
  std::vector<AreaEntry> areas_;
};

TEST_F(BrellRun, CommandsRunInTheirFixedOrder) {
  std::string out;
  ASSERT_EQ(Brell({"DELFILESBYDAYS", "DIR", "0", "1000", "DELFILE", "ZED.ZIP", "10001", "PRUNE", "MOVEAFILE",
                   "NEXT.ZIP", "1001", "20", "MOVEAREA", "3-20", "DELAREA", "10000"},
                  &out),
            0);
  const char* order[] = {"Deleting files in area 10000", "Moving files from area 3 to area 20",
                         "Pruning blank records", "File \"ZED.ZIP\" in area #10001 Deleted", "Listing 0 day files",
                         "Time used"};
  size_t at = 0;
  for (const char* marker : order) {
    const size_t found = out.find(marker, at);
    ASSERT_NE(found, std::string::npos) << marker << "\n" << out;
    at = found;
  }
  EXPECT_EQ(ListArea(20), (std::vector<std::string>{"MANY.TXT", "NEXT.ZIP"}));
  EXPECT_FALSE(Find("README.TXT", 10000));
  // The prune ran after the area's deletes and before DELFILE: ZED.ZIP's is
  // the one blank record.
  const auto records = Records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const Rec& r) { return r.name.empty(); }), 1);
  EXPECT_EQ(records.size(), base_.files.size() - 2);
}

// A command line with a refused part runs nothing, not even its good
// commands: the run names the part and ends with 1, the base as it was.
TEST_F(BrellRun, ACommandLineWithABadPartRunsNothing) {
  struct Case {
    std::vector<const char*> args;
    const char* message;
  };
  const Case cases[] = {
      {{"DELAREA", "3,l2"}, "Invalid area 'l2'"},
      {{"DELAREA", "3-10241"}, "Invalid area '3-10241'"},
      {{"DELFILESBYDAYS", "DEL", "30"}, "Missing value for DELFILESBYDAYS"},
      {{"DELFILESBYDAYS", "DEL", "3O", "1"}, "Invalid number '3O' for DELFILESBYDAYS"},
      {{"MOVEAREA", "2-8"}, "MOVEAREA: there is no file area #8"},
      {{"MOVEAREA", "1"}, "Invalid area pair '1' for MOVEAREA"},
      {{"MOVEAREA", "1001-20,3-77", "MOVEFILESTODL"}, "MOVEAREA: there is no file area #77"},
      {{"MOVEAFILE", "NEXT.ZIP", "1001", "77"}, "MOVEAFILE: there is no file area #77"},
      {{"MOVEAFILE", "NEXT.ZIP", "1001", "2O"}, "Invalid number '2O' for MOVEAFILE"},
      {{"TOUCHFILE", "README.TXT", "1", "TOUCHDATE", "98-2-30"}, "Invalid date '98-2-30'"},
      {{"DELFILESBYDAYS", "DIR", "30", "99"}, "DELFILESBYDAYS: there is no file area #99"},
  };
  const std::string data = plattest::ReadFile(Path("Files/File.Data"));
  const std::string descriptions = plattest::ReadFile(Path("Files/File.Descriptions"));
  for (const Case& c : cases) {
    // With a prune and a delete that would run if anything did.
    std::vector<const char*> args = {"PRUNE", "DELFILE", "ZED.ZIP", "10001"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string out;
    EXPECT_EQ(Brell(args, &out), 1) << c.message;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_NE(out.find("Nothing was run"), std::string::npos) << out;
    EXPECT_EQ(plattest::ReadFile(Path("Files/File.Data")), data) << c.message;
    EXPECT_EQ(plattest::ReadFile(Path("Files/File.Descriptions")), descriptions) << c.message;
    EXPECT_FALSE(Exists(Path("Files/File.Data.Old")));
  }
  // A word that is no command is named, and the rest runs.
  std::string out;
  EXPECT_EQ(Brell({"DELFILE", "ZED.ZIP", "10001", "DELETEFILE"}, &out), 0);
  EXPECT_NE(out.find("Unknown command word 'DELETEFILE' ignored"), std::string::npos) << out;
  EXPECT_FALSE(Find("ZED.ZIP", 10001));
}

TEST_F(BrellRun, DelAreaBlanksRecordsAndDeletesOnlyPlainFiles) {
  // A record whose name would climb out of its directory, and a link in
  // place of one file: neither may touch anything outside.
  Write("victim.txt", "keep me");
  Write("outside.z26", "keep me too");
  ASSERT_EQ(unlink(OnDisk(0, "NODELIST.Z26").c_str()), 0);
  ASSERT_EQ(symlink(Path("outside.z26").c_str(), OnDisk(0, "NODELIST.Z26").c_str()), 0);
  FileBaseHandle* h = nullptr;
  ASSERT_EQ(ZARNOPEN("Files", &h, 0), 0u);
  ZARNZEROFILERECORD(h);
  ZARNSETFILENAME(h, "../../victim.txt");
  ZARNSETINDEXFILENAME(h, "../../victim.txt");
  ZARNSETFILEAREA(h, 1);
  ZARNSETINDEXAREANUMBER(h, 1);
  ZARNSETINDEXRECORDOFFSET(h, -1);
  ASSERT_EQ(ZARNSETFILERECORD(h), 0u);
  ASSERT_EQ(ZARNADDINDEXENTRIES(h), 0u);
  ZARNCLOSE(h);

  std::string out;
  ASSERT_EQ(Brell({"DELAREA", "1,5", "DELETEFILES"}, &out), 0);
  EXPECT_NE(out.find("Deleting 2 areas"), std::string::npos) << out;
  EXPECT_TRUE(ListArea(1).empty());
  EXPECT_FALSE(Exists(OnDisk(0, "README.TXT")));
  EXPECT_FALSE(Exists(OnDisk(0, "zulu.txt")));
  EXPECT_EQ(plattest::ReadFile(Path("victim.txt")), "keep me");
  EXPECT_EQ(plattest::ReadFile(Path("outside.z26")), "keep me too");
  // Their descriptions died with them; the other areas are as they were.
  for (const std::string& header : LiveHeaders()) EXPECT_NE(header.substr(header.size() - 2), " 1") << header;
  EXPECT_EQ(LiveHeaders().size(), 4u);
  EXPECT_TRUE(Find("a_long_file_name_number_2.zip", 2));
}

TEST_F(BrellRun, MoveAreaCarriesRecordsFilesAndDescriptions) {
  std::string out;
  ASSERT_EQ(Brell({"MOVEAREA", "1-20", "MOVEFILESTODL"}, &out), 0);
  EXPECT_NE(out.find("Moving files to '" + Path("dl20") + "'"), std::string::npos);
  EXPECT_NE(out.find("Adding new path '" + Path("dl20") + "\\' to paths list"), std::string::npos) << out;
  EXPECT_TRUE(ListArea(1).empty());
  Rec r;
  ASSERT_TRUE(Find("README.TXT", 20, &r));
  EXPECT_EQ(r.description, "Read me first\n\n;not a header\n:not dead\n");
  EXPECT_TRUE(fbtools::SamePath(r.path, Path("dl20")));
  EXPECT_EQ(plattest::ReadFile(Path("dl20/README.TXT")).size(), 120u);
  EXPECT_FALSE(Exists(OnDisk(0, "README.TXT")));
  // The headers name the new area, so the re-indexer finds them again.
  const auto headers = LiveHeaders();
  EXPECT_NE(std::find(headers.begin(), headers.end(), ";README.TXT 20"), headers.end());
  EXPECT_EQ(std::find(headers.begin(), headers.end(), ";README.TXT 1"), headers.end());
}

TEST_F(BrellRun, MoveIntoAnAreaThatHoldsTheNameKeepsTheRecord) {
  // Area 2 holds a name that agrees with one of area 1 in the 20 characters
  // the key keeps, and the target directory already has a README.TXT.
  Write("dl20/README.TXT", "other");
  std::string out;
  // A record that cannot move ends the run with 1, the others move.
  ASSERT_EQ(Brell({"MOVEAREA", "1-2"}, &out), 1);
  EXPECT_NE(out.find("Error adding file area/name - 'a_long_file_name_number_1.zip'"), std::string::npos) << out;
  EXPECT_TRUE(Find("a_long_file_name_number_1.zip", 1));
  EXPECT_TRUE(Find("README.TXT", 2));
  EXPECT_EQ(ListArea(1), std::vector<std::string>{"a_long_file_name_number_1.zip"});

  // Areas that share a directory: the records move, the files stay.
  ASSERT_EQ(Brell({"MOVEAREA", "1001-1000", "MOVEFILESTODL"}, &out), 0);
  EXPECT_TRUE(Find("NEXT.ZIP", 1000));
  EXPECT_TRUE(Exists(OnDisk(2, "NEXT.ZIP")));
  EXPECT_EQ(plattest::ReadFile("Brell.Log").find("NEXT.ZIP"), std::string::npos);

  ASSERT_EQ(Brell({"MOVEAFILE", "README.TXT", "2", "20", "MOVEFILESTODL"}, &out), 1);
  EXPECT_TRUE(Find("README.TXT", 2));  // the copy was refused: nothing moved
  EXPECT_EQ(plattest::ReadFile(Path("dl20/README.TXT")), "other");
  EXPECT_NE(plattest::ReadFile("Brell.Log").find("\"README.TXT\"                     could not be copied to new directory. Error 17"),
            std::string::npos)
      << plattest::ReadFile("Brell.Log");
}

TEST_F(BrellRun, MoveAcrossFileSystems) {
  struct statvfs shm {};
  struct stat shmSt {}, here {};
  if (statvfs("/dev/shm", &shm) != 0 || stat("/dev/shm", &shmSt) != 0 || stat(dir_.path().c_str(), &here) != 0 ||
      shmSt.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system: /dev/shm is missing or on the same file system as the test folder";
  plattest::TempDir other("/dev/shm");
  areas_.push_back({40, "Elsewhere", other.path(), other.path() + "/ul"});
  WriteAreas(areas_);
  std::string out;
  ASSERT_EQ(Brell({"MOVEAFILE", "MANY.TXT", "3", "40", "MOVEFILESTOUL"}, &out), 1);
  // No ULPATH directory on disk: logged, the record stays.
  EXPECT_TRUE(Find("MANY.TXT", 3));
  EXPECT_NE(out.find("\"MANY.TXT\" stays where it is"), std::string::npos) << out;
  ASSERT_EQ(mkdir((other.path() + "/ul").c_str(), 0755), 0);
  ASSERT_EQ(Brell({"MOVEAFILE", "MANY.TXT", "3", "40", "MOVEFILESTOUL"}, &out), 0);
  ASSERT_EQ(Brell({"MOVEAREA", "1000-40", "MOVEFILESTODL"}, &out), 0);
  Rec r;
  ASSERT_TRUE(Find("ALPHA.ZIP", 40, &r));
  EXPECT_TRUE(fbtools::SamePath(r.path, other.path()));
  EXPECT_EQ(plattest::ReadFile(other.path() + "/ALPHA.ZIP"), std::string(12, 'x'));
  EXPECT_FALSE(Exists(OnDisk(2, "ALPHA.ZIP")));
  ASSERT_TRUE(Find("MANY.TXT", 40, &r));
  EXPECT_TRUE(fbtools::SamePath(r.path, other.path() + "/ul"));
  EXPECT_EQ(plattest::ReadFile(other.path() + "/ul/MANY.TXT").size(), 77u);
  EXPECT_FALSE(Exists(OnDisk(1, "MANY.TXT")));
  EXPECT_EQ(r.description.substr(0, 7), "line 1\n");
}

TEST_F(BrellRun, TouchFileSetsDateAndSize) {
  plattest::WriteFile(OnDisk(0, "README.TXT"), "now 9 bytes"[0] ? std::string(9, 'n') : "");
  std::string out;
  ASSERT_EQ(Brell({"TOUCHFILE", "readme.txt", "1", "TOUCHDATE", "98-2-28"}, &out), 0);
  Rec r;
  ASSERT_TRUE(Find("README.TXT", 1, &r));
  EXPECT_EQ(r.date, FileDateMake(1998, 2, 28));
  EXPECT_EQ(r.size, 9u);
  // The dated index knows the new day.
  FileBaseHandle* h = nullptr;
  ASSERT_EQ(ZARNOPEN("Files", &h, 0), 0u);
  ASSERT_EQ(ZARNLISTFIRST(h, 1, ZARN_LIST_BY_DATE, 0, nullptr), 0u);
  char name[31];
  EXPECT_STREQ(ZARNGETFILENAME(h, name), "README.TXT");
  ZARNCLOSE(h);

  // Missing on disk: the size stays, the date is today.
  ASSERT_EQ(unlink(OnDisk(0, "NODELIST.Z26").c_str()), 0);
  ASSERT_EQ(Brell({"TOUCHFILE", "NODELIST.Z26", "1", "USEFILEDATE"}, &out), 0);
  ASSERT_TRUE(Find("NODELIST.Z26", 1, &r));
  EXPECT_EQ(r.size, 2000u);
  EXPECT_EQ(r.date, fbtools::FileDateOf(time(nullptr)));
  ASSERT_EQ(Brell({"TOUCHFILE", "NOPE.ZIP", "1"}, &out), 1);
  EXPECT_NE(out.find("File \"NOPE.ZIP\" in area #1 not found!  Touch Failed!"), std::string::npos);
}

TEST_F(BrellRun, DelFileBlanksTheRecordAndKeepsTheFile) {
  std::string out;
  ASSERT_EQ(Brell({"DELFILE", "README.TXT", "10000"}, &out), 0);
  EXPECT_NE(out.find("File \"README.TXT\" in area #10000 Deleted from FileBase!"), std::string::npos);
  EXPECT_FALSE(Find("README.TXT", 10000));
  EXPECT_TRUE(Find("README.TXT", 1));
  EXPECT_TRUE(Exists(OnDisk(2, "README.TXT")));
  const auto headers = LiveHeaders();
  EXPECT_EQ(std::find(headers.begin(), headers.end(), ";README.TXT 10000"), headers.end());
  ASSERT_EQ(Brell({"DELFILE", "README.TXT", "10000"}, &out), 1);
  EXPECT_NE(out.find("File \"README.TXT\" in area #10000 not found!  Delete Failed!"), std::string::npos);
}

TEST_F(BrellRun, AddFileCopiesWithTheAreaAttributes) {
  Write("in/NEW.ZIP", "new file");
  Write("in/new.txt", "A new one\nSecond line\n");
  std::string out;
  ASSERT_EQ(Brell({"ADDFILE", Path("in/NEW.ZIP").c_str(), "30", Path("in/new.txt").c_str()}, &out), 0) << out;
  Rec r;
  ASSERT_TRUE(Find("NEW.ZIP", 30, &r)) << out;
  EXPECT_TRUE(r.copyFile);
  EXPECT_FALSE(r.listable);
  EXPECT_FALSE(r.downloadable);
  EXPECT_EQ(r.size, 8u);
  EXPECT_EQ(r.description, "A new one\nSecond line\n");
  EXPECT_TRUE(fbtools::SamePath(r.path, Path("dl30")));
  EXPECT_EQ(plattest::ReadFile(Path("dl30/NEW.ZIP")), "new file");
  EXPECT_TRUE(Exists(Path("in/NEW.ZIP")));
}

TEST_F(BrellRun, AddFileNeverReplacesAndLeavesNoOrphan) {
  areas_.push_back({50, "No directory", Path("nodir")});
  WriteAreas(areas_);
  Write("in/README.TXT", "different");
  Write("in/EMPTY.ZIP", "");
  Write("in/a_long_file_name_number_7.zip", "seven");
  const size_t before = Records().size();
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"ADDFILE", Path("in/README.TXT"), "1"}, "already in area #1"},
      {{"ADDFILE", Path("in/README.TXT"), "1000"}, "already exists in"},
      {{"ADDFILE", Path("in/EMPTY.ZIP"), "20"}, "is no file to add"},
      {{"ADDFILE", Path("in/GHOST.ZIP"), "20"}, "is no file to add"},
      {{"ADDFILE", Path("in/README.TXT"), "77"}, "there is no file area #77"},
      {{"ADDFILE", Path("in/README.TXT"), "50"}, "the download path of area #50 does not exist"},
      {{"ADDFILE", Path("in/a_long_file_name_number_7.zip"), "1"}, "Error adding file area/name"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv;
    for (const auto& a : c.args) argv.push_back(a.c_str());
    std::string out;
    EXPECT_EQ(Brell(argv, &out), 1);
    EXPECT_NE(out.find(c.message), std::string::npos) << c.args[1] << "\n" << out;
  }
  EXPECT_EQ(plattest::ReadFile(OnDisk(2, "README.TXT")), std::string(14, 'x'));
  EXPECT_FALSE(Exists(OnDisk(0, "a_long_file_name_number_7.zip")));
  for (const Rec& r : Records()) EXPECT_NE(r.name, "a_long_file_name_number_7.zip");
  EXPECT_LE(Records().size(), before + 1);

  // A file that already lies in the download directory is added in place.
  Write("dl20/HERE.ZIP", "here");
  std::string out;
  ASSERT_EQ(Brell({"ADDFILE", Path("dl20/HERE.ZIP").c_str(), "20"}, &out), 0);
  EXPECT_TRUE(Find("HERE.ZIP", 20));
}

TEST_F(BrellRun, AddAFileAsksAndAddsFromEitherPath) {
  Write("ul20/UP.ZIP", "uploaded");
  std::string out;
  ASSERT_EQ(Brell({"ADDAFILE"}, &out, "bad name.zip\nUP.ZIP\n0\n20\nFirst line\nSecond\n\nGONE.ZIP\n20\n\n\n"), 0);
  EXPECT_NE(out.find("A file name may not hold"), std::string::npos) << out;
  EXPECT_NE(out.find("03: "), std::string::npos);
  EXPECT_NE(out.find("04: "), std::string::npos);  // the counter runs on
  Rec r;
  ASSERT_TRUE(Find("UP.ZIP", 20, &r));
  EXPECT_EQ(r.description, "First line\nSecond\n");
  EXPECT_TRUE(fbtools::SamePath(r.path, Path("ul20")));
  EXPECT_NE(out.find("'GONE.ZIP' is in neither path of area #20"), std::string::npos);
}

// Answers that cannot be read are no end of them: nothing is added and the
// run fails (a folder as standard input: its read fails).
TEST_F(BrellRun, AddAFileWhoseAnswersCannotBeReadFails) {
  Write("ul20/UP.ZIP", "uploaded");
  std::FILE* in = std::fopen(Path("ul20").c_str(), "r");
  ASSERT_NE(in, nullptr);
  std::string out;
  const int rc = Capture([&](std::FILE* f) { return brell::RunBrell(Parse({"ADDAFILE"}), f, in); }, &out);
  std::fclose(in);
  EXPECT_EQ(rc, 1) << out;
  EXPECT_NE(out.find("reading the answers of ADDAFILE"), std::string::npos) << out;
  EXPECT_FALSE(Find("UP.ZIP", 20));
}

TEST_F(BrellRun, DelFilesByDaysListsAndDeletes) {
  // Area 20 gets files dated 29, 30, 31 and 400 days ago.
  const time_t now = time(nullptr);
  FileBaseHandle* h = nullptr;
  ASSERT_EQ(ZARNOPEN("Files", &h, 0), 0u);
  ASSERT_EQ(ZARNWRITEFILEPATH(h, -1, Path("dl20").c_str()), 0u);
  for (int days : {29, 30, 31, 400}) {
    const std::string name = "D" + std::to_string(days) + ".ZIP";
    const uint16_t date = fbtools::FileDateOf(now - days * 86400L);
    ZARNZEROFILERECORD(h);
    ZARNSETFILENAME(h, name.c_str());
    ZARNSETINDEXFILENAME(h, name.c_str());
    ZARNSETFILEAREA(h, 20);
    ZARNSETINDEXAREANUMBER(h, 20);
    ZARNSETFILEDATE(h, &date);
    ZARNSETINDEXENTRYDATE(h, &date);
    ZARNSETFILESIZE(h, 1000);
    ZARNSETPATHINDEX(h, 3);
    ZARNSETINDEXRECORDOFFSET(h, -1);
    ASSERT_EQ(ZARNSETFILERECORD(h), 0u);
    ASSERT_EQ(ZARNADDINDEXENTRIES(h), 0u);
    ASSERT_EQ(ZARNSETFILEDESCRIPTION(h, ("Days " + std::to_string(days)).c_str()), 0u);
    ASSERT_EQ(ZARNSETFILERECORD(h), 0u);
    Write("dl20/" + name, "z");
  }
  ZARNCLOSE(h);
  std::string out;
  ASSERT_EQ(Brell({"DELFILESBYDAYS", "DIR", "30", "20"}, &out), 0);
  EXPECT_NE(out.find("Listing 30 day files from area #20 <Twenty>"), std::string::npos) << out;
  EXPECT_NE(out.find("D31.ZIP                          <31 days>"), std::string::npos) << out;
  EXPECT_EQ(out.find("D30.ZIP "), std::string::npos);
  EXPECT_NE(out.find("Total files 4, listed 2 files in 2,000 bytes"), std::string::npos);

  ASSERT_EQ(Brell({"DELFILESBYDAYS", "DIR", "30", "99"}, &out), 1);
  EXPECT_NE(out.find("there is no file area #99"), std::string::npos);
  ASSERT_EQ(Brell({"DELFILESBYDAYS", "DEL", "thirty", "20"}, &out), 1);
  EXPECT_NE(out.find("Invalid number 'thirty' for DELFILESBYDAYS"), std::string::npos);
  EXPECT_EQ(ListArea(20).size(), 4u);

  ASSERT_EQ(Brell({"DELFILESBYDAYS", "DEL", "30", "20"}, &out), 0);
  EXPECT_NE(out.find("Total files 4, deleted 2 files in 2,000 bytes"), std::string::npos) << out;
  EXPECT_EQ(ListArea(20), (std::vector<std::string>{"D29.ZIP", "D30.ZIP"}));
  EXPECT_FALSE(Exists(Path("dl20/D31.ZIP")));
  EXPECT_TRUE(Exists(Path("dl20/D30.ZIP")));
  const auto headers = LiveHeaders();
  EXPECT_EQ(std::find(headers.begin(), headers.end(), ";D31.ZIP 20"), headers.end());
  EXPECT_NE(std::find(headers.begin(), headers.end(), ";D30.ZIP 20"), headers.end());
}

TEST_F(BrellRun, PruneRebuildsWithoutBlanksAndLogs) {
  // A stale half-made base in Files/New, and a record of area 0.
  Write("Files/New/File.Data", std::string(100, 'J'));
  FileBaseHandle* h = nullptr;
  ASSERT_EQ(ZARNOPEN("Files", &h, 0), 0u);
  ZARNZEROFILERECORD(h);
  ZARNSETFILENAME(h, "NOAREA.ZIP");
  ZARNSETINDEXFILENAME(h, "NOAREA.ZIP");
  ZARNSETINDEXAREANUMBER(h, 0);
  ZARNSETINDEXRECORDOFFSET(h, -1);
  ASSERT_EQ(ZARNSETFILERECORD(h), 0u);
  ASSERT_EQ(ZARNADDINDEXENTRIES(h), 0u);
  ZARNCLOSE(h);
  std::vector<Rec> before;
  for (const Rec& r : Records())
    if (!r.name.empty()) before.push_back(r);
  const std::string oldData = plattest::ReadFile(Path("Files/File.Data"));

  std::string out;
  ASSERT_EQ(Brell({"PRUNE"}, &out), 0) << out;
  const std::vector<Rec> after = Records();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].Fields(), before[i].Fields());
    EXPECT_TRUE(fbtools::SamePath(after[i].path, before[i].path));
    EXPECT_TRUE(Find(after[i].name, after[i].area)) << after[i].name;
  }
  EXPECT_EQ(plattest::ReadFile(Path("Files/File.Data.Old")), oldData);
  EXPECT_FALSE(Exists(Path("Files/New")));
  EXPECT_EQ(plattest::ReadFile(Path("Files/File.Descriptions")).find("\n:"), std::string::npos);
  const std::string log = plattest::ReadFile("Brell.Log");
  EXPECT_EQ(log.rfind("Brell Log File - ", 0), 0u);
  EXPECT_EQ(log.substr(log.find('\n'), 2), "\n\n");
  EXPECT_NE(log.find("\"NOAREA.ZIP\"                     belongs to no file area. Error 998\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\"FUTURE.ZIP\"                     has no description. Error 997\n"), std::string::npos);

  // With DELBACKUPS the old files go.
  ASSERT_EQ(Brell({"PRUNE", "DELBACKUPS"}, &out), 0);
  EXPECT_FALSE(Exists(Path("Files/File.Data.Old")));
  EXPECT_EQ(LiveNames().size(), before.size());
}

TEST_F(BrellRun, PruneSwapFailureRollsBack) {
  // A directory where a backup must go: the swap cannot finish.
  Write("Files/File.Paths.Old/blocker", "x");
  const std::string oldData = plattest::ReadFile(Path("Files/File.Data"));
  std::string out;
  // The failure ends the run non-zero; the commands after the prune run on
  // the old base.
  ASSERT_EQ(Brell({"PRUNE", "DELFILE", "ZED.ZIP", "10001"}, &out), 1);
  EXPECT_NE(out.find("the old base is kept"), std::string::npos) << out;
  // The old base is back in place and open for the commands after it.
  EXPECT_EQ(plattest::ReadFile(Path("Files/File.Data")).size(), oldData.size());
  EXPECT_FALSE(Exists(Path("Files/File.Data.Old")));
  EXPECT_FALSE(Find("ZED.ZIP", 10001));
  EXPECT_TRUE(Find("README.TXT", 10000));
  EXPECT_EQ(Records().size(), base_.files.size());
}

// The prune's swap removes "Files\New" once the pruned base is in place. A
// listing of it or a look into it that fails once is made good by the run
// itself; one that keeps failing is said and ends the run with 1 (the
// pruned base stands), and the next prune removes the folder. Never a
// success with the folder left.
TEST_F(BrellRun, AWorkFolderThatStaysIsSaidAndTheNextPruneRemovesIt) {
  const auto pristine = TreeFiles(Path("Files"));
  std::string out;
  ASSERT_EQ(Run(BRELL_PATH, {"PRUNE"}, &out), 0) << out;
  const auto pruned = BaseFilesOf(TreeFiles(Path("Files")));
  struct Case {
    FaultPoint point;
    int exit;
  };
  const Case cases[] = {
      {{"getdents64", "Files/New>", -1}, 0},
      {{"newfstatat", "Files/New>, \"File.Journal\"", 0}, 0},
      {FromThenOn({"getdents64", "Files/New>", -1}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point.syscall + " " + c.point.match + (c.point.always ? " and on" : ""));
    auto run = [this](const std::string& p, const std::vector<std::string>& a, std::string* o) { return Run(p, a, o); };
    auto reset = [&] { RestoreTree(Path("Files"), pristine); };
    reset();
    EXPECT_EQ(RunWithFault(run, reset, dir_.path(), BRELL_PATH, {"PRUNE"}, c.point, &out), c.exit) << out;
    EXPECT_EQ(Exists(Path("Files/New")), c.exit != 0);
    if (c.exit != 0) {
      EXPECT_NE(out.find("Error 5 (Input/output error) removing the folder 'Files\\New'"), std::string::npos) << out;
    }
    EXPECT_TRUE(BaseFilesOf(TreeFiles(Path("Files"))) == pruned);
    EXPECT_EQ(Run(BRELL_PATH, {"PRUNE"}, &out), 0) << out;
    EXPECT_FALSE(Exists(Path("Files/New")));
  }
  RestoreTree(Path("Files"), pristine);
}

// "/?" shows the usage and runs nothing, whatever else the line holds.
TEST_F(BrellRun, UsageRunsNothing) {
  const std::string data = plattest::ReadFile(Path("Files/File.Data"));
  std::string out;
  EXPECT_EQ(Run(BRELL_PATH, {"PRUNE", "DELFILE", "ZED.ZIP", "10001", "/?"}, &out), 0);
  EXPECT_NE(out.find("Usage:  Brell <command>"), std::string::npos) << out;
  EXPECT_NE(out.find("DELFILESBYDAYS DIR|DEL <days> <area>"), std::string::npos) << out;
  EXPECT_EQ(out.find("Unknown command word"), std::string::npos) << out;
  EXPECT_EQ(out.find("Pruning"), std::string::npos) << out;
  EXPECT_EQ(plattest::ReadFile(Path("Files/File.Data")), data);
  EXPECT_FALSE(Exists(Path("Brell.Log")));
}

// Two runs at once: the second finds the base in use, says so and runs
// nothing; the first, held inside its prune meanwhile, finishes it.
TEST_F(BrellRun, ASecondRunWhileOnePrunesFindsTheBaseInUse) {
  // The first run writes a line at each step point (FILEBASE_KILL_AT=-1) to
  // a pipe that is full: it waits at its first one inside the prune until
  // the test reads.
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  ASSERT_EQ(fcntl(err[1], F_SETFL, O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (write(err[1], block.data(), block.size()) > 0) {
  }
  while (write(err[1], "x", 1) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_EQ(fcntl(err[1], F_SETFL, 0), 0);
  const std::string firstOut = Path("first.out");
  const int outFd = open(firstOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(outFd, 0);
  std::vector<std::string> envStore{"FILEBASE_KILL_AT=-1"};
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("FILEBASE_KILL_AT=", 0) != 0) envStore.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string dir = dir_.path();
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    if (chdir(dir.c_str()) != 0 || dup2(outFd, 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
    const char* argv[] = {BRELL_PATH, "PRUNE", nullptr};
    execve(BRELL_PATH, const_cast<char* const*>(argv), envp.data());
    _exit(127);
  }
  close(outFd);
  close(err[1]);
  // Inside its prune: the run holds the base from its start.
  bool pruning = false;
  for (int i = 0; i < 6000 && !pruning; ++i) {
    pruning = plattest::ReadFile(firstOut).find("Pruning blank records") != std::string::npos;
    if (!pruning) usleep(10000);
  }
  std::string out;
  EXPECT_TRUE(pruning) << plattest::ReadFile(firstOut);
  EXPECT_EQ(Run(BRELL_PATH, {"PRUNE", "DELFILE", "ZED.ZIP", "10001"}, &out), 1);
  EXPECT_NE(out.find("The file base is in use: another run of Brell holds 'Files\\Brell.Journal'"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Pruning"), std::string::npos) << out;
  // The first goes on once its step points are read, and prunes.
  std::thread drain([&] {
    char buf[4096];
    while (read(err[0], buf, sizeof buf) > 0) {
    }
  });
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  drain.join();
  close(err[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << plattest::ReadFile(firstOut);
  const auto records = Records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(), [](const Rec& r) { return r.name.empty(); }), 0);
  EXPECT_TRUE(Find("ZED.ZIP", 10001));
  EXPECT_FALSE(Exists(Path("Files/New")));
}

TEST_F(BrellRun, ProgramWithoutABase) {
  ASSERT_EQ(unlink(Path("Files/File.Data").c_str()), 0);
  std::string out;
  EXPECT_EQ(Run(BRELL_PATH, {"PRUNE"}, &out), 3);
  EXPECT_NE(out.find("Unable To Open File System"), std::string::npos) << out;
  EXPECT_NE(plattest::ReadFile("Brell.Log").find("File system could not be opened. Error 100"), std::string::npos);
}

// Each tool's base, opened by the others.
TEST_F(BrellRun, ToolsOpenEachOthersBase) {
  // The builder makes a base from the sample's directories ...
  std::string out;
  ASSERT_EQ(Run(FENLOW_PATH, {}, &out), 0) << out;
  const auto built = LiveNames();
  EXPECT_EQ(built.size(), 12u);  // every file on disk once, in the first area of its directory
  // ... the utility prunes and moves in it ...
  ASSERT_EQ(Run(BRELL_PATH, {"DELFILE", "MANY.TXT", "2", "PRUNE", "MOVEAREA", "1000-20"}, &out), 0) << out;
  EXPECT_EQ(ListArea(20).size(), 5u);
  // ... and the re-indexer rebuilds its indexes and links.
  ASSERT_EQ(Run(QUORRIN_PATH, {"/N"}, &out), 0) << out;
  ASSERT_EQ(Run(QUORRIN_PATH, {"/P"}, &out), 0) << out;
  EXPECT_EQ(LiveNames().size(), 11u);
  EXPECT_EQ(ListArea(20).size(), 5u);
  ASSERT_EQ(Run(BRELL_PATH, {"DELFILESBYDAYS", "DIR", "100000", "20"}, &out), 0);
  EXPECT_NE(out.find("Total files 5, listed 0 files"), std::string::npos) << out;
}

}  // namespace
