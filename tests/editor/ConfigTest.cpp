// Start-up loading: the BBS configuration (shared memory, file, built-in
// record), the search for configuration files, the groups and file areas.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "EditorFixture.h"
#include "EditorTestSupport.h"
#include "editor/Config.h"
#include "platform/Path.h"
#include "platform/SharedMemory.h"

namespace {

using namespace edtest;
using kandrel::BbsConfig;

// Tests the editor's start-up loading. BbsConfig has a built-in record, a configuration file that
// overlays only the bytes it holds, and a running BBS's shared memory that is used in place. The
// tests also cover ConfigFileFind's search order over local folders and DPATH, and the Groups and
// File_Areas lists with their keyword tables and failure codes. Files are built under a BbsDir,
// and SavedSearchPath restores the search variables when it leaves scope. Report, the loaders'
// message callback, appends to gReports, which tests clear before a load whose messages they
// compare.
std::vector<std::string> gReports;

// PATH and friends as the test found them, back afterwards.
struct SavedSearchPath {
  // getenv can return null, and then the saved value is empty, so the destructor sets PATH to an
  // empty string rather than unsetting it.
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // APATH and DPATH are unset whatever they held before the test.
  ~SavedSearchPath() {
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("APATH");
    ::unsetenv("DPATH");
  }
};
void Report(const std::string& s) { gReports.push_back(s); }

TEST(BbsConfig, BuiltInRecordValues) {
  // A default-constructed BbsConfig holds the built-in record; U16 and U32 read values at byte
  // offsets into it.
  BbsConfig c;
  EXPECT_EQ(c.U16(12), 12);
  EXPECT_EQ(c.U16(14), 130);
  EXPECT_EQ(c.U16(26), 45);
  EXPECT_EQ(c.U32(28), 5u);
  EXPECT_EQ(c.U32(44), 1024u);
  EXPECT_EQ(c.U32(52), 0x80004FA0u);
  EXPECT_EQ(c.U32(56), 1923u);
  EXPECT_STREQ(reinterpret_cast<const char*>(c.data() + 66), "VantriVorex");
  EXPECT_EQ(c.data()[134], 0xFF);
  EXPECT_EQ(c.data()[645], 0xFF);
  EXPECT_EQ(c.data()[646], 25);
  EXPECT_EQ(c.U16(652), 30);
  EXPECT_STREQ(reinterpret_cast<const char*>(c.data() + 666), ".\\Mailer\\Password");
  EXPECT_STREQ(reinterpret_cast<const char*>(c.data() + 1331), "Unlisted.OK");
  EXPECT_EQ(c.U32(1516), 0x008A4007u);
  EXPECT_EQ(c.U32(1552), 2048u);
  EXPECT_EQ(c.U32(60), 0u);
}

TEST(BbsConfig, MissingFileIsReportedAndNotCreated) {
  BbsDir bbs;
  SavedSearchPath saved;
  ::setenv("PATH", "/nonexistent", 1);
  ::unsetenv("APATH");
  ::unsetenv("DPATH");
  gReports.clear();
  BbsConfig c;
  // A missing file gives -2 and exactly one report; the built-in values stay in place.
  EXPECT_EQ(c.Load(Report), -2);
  ASSERT_EQ(gReports.size(), 1u);
  EXPECT_NE(gReports[0].find("\"BBS_Configuration\" not found"), std::string::npos);
  EXPECT_FALSE(plat::FileExists(bbs / "BBS_Configuration"));
  EXPECT_EQ(c.U16(26), 45);
}

TEST(BbsConfig, ShortFileChangesOnlyItsBytes) {
  BbsDir bbs;
  SavedSearchPath saved;
  ::setenv("PATH", "/nonexistent", 1);
  ::mkdir((bbs / "System").c_str(), 0755);
  // 100 zero bytes with two fields set, so every offset below 100 reads from the file, mostly as
  // zero.
  std::string data(100, '\0');
  data[26] = 99;  // time per day
  data[28] = 7;   // security level 1
  plattest::WriteFile(bbs / "System/BBS_Configuration", data);
  BbsConfig c;
  EXPECT_EQ(c.Load(Report), 0);
  EXPECT_EQ(c.U16(26), 99);
  EXPECT_EQ(c.U32(28), 7u);
  EXPECT_EQ(c.U16(12), 0);        // inside the file's 100 bytes
  EXPECT_EQ(c.U16(652), 30);      // past them: built-in
  EXPECT_EQ(c.U32(56), 0u);       // inside
  EXPECT_EQ(c.data()[134], 0xFF); // past
  // Loading only reads the file; its contents are byte for byte as written.
  EXPECT_EQ(plattest::ReadFile(bbs / "System/BBS_Configuration"), data);  // never written
}

TEST(BbsConfig, RunningBbsSharedMemoryWins) {
  BbsDir bbs;
  plat::SharedMemory mine;
  ASSERT_EQ(mine.Create(kandrel::kBbsConfigSharedName, kandrel::kBbsConfigSize), 0u);
  static_cast<uint8_t*>(mine.data())[26] = 77;
  // If this file were read, offset 26 would hold 0x0101 = 257, so reading 77 shows that shared
  // memory was chosen over the file.
  plattest::WriteFile(bbs / "BBS_Configuration", std::string(200, '\x01'));
  BbsConfig c;
  EXPECT_EQ(c.Load(Report), 0);
  EXPECT_TRUE(c.FromSharedMemory());
  EXPECT_EQ(c.U16(26), 77);
  // Used in place: a change the BBS makes is seen.
  static_cast<uint8_t*>(mine.data())[26] = 78;
  // BbsConfig reads through the mapping rather than a copy, so the new byte shows at once.
  EXPECT_EQ(c.U16(26), 78);
}

TEST(ConfigFileFind, SearchOrder) {
  BbsDir bbs;
  ::mkdir((bbs / "System").c_str(), 0755);
  ::mkdir((bbs / "Mailer").c_str(), 0755);
  ::mkdir((bbs / "ondpath").c_str(), 0755);
  SavedSearchPath saved;
  ::setenv("PATH", "/nonexistent", 1);
  ::unsetenv("APATH");
  ::setenv("DPATH", (bbs / "ondpath").c_str(), 1);
  // With no candidate file anywhere the result is an empty string.
  EXPECT_EQ(kandrel::ConfigFileFind("Cfg"), "");
  // Zero-length files in the local places are passed over.
  plattest::WriteFile(bbs / "System/Cfg", "");
  plattest::WriteFile(bbs / "Mailer/Cfg", "x");
  // The empty System/Cfg is skipped and Mailer/Cfg is returned as a relative path.
  EXPECT_EQ(kandrel::ConfigFileFind("Cfg"), "Mailer/Cfg");
  plattest::WriteFile(bbs / "ondpath/Cfg", "y");
  // A file on DPATH beats Mailer/Cfg and is returned as the full path built from DPATH.
  EXPECT_EQ(kandrel::ConfigFileFind("Cfg"), bbs / "ondpath/Cfg");
  plattest::WriteFile(bbs / "Cfg", "");
  // Here a zero-length file in the current directory is still returned.
  EXPECT_EQ(kandrel::ConfigFileFind("Cfg"), "./Cfg");  // the current directory comes first
  ::unsetenv("DPATH");
}

TEST(Groups, LoadRules) {
  BbsDir bbs;
  ::mkdir((bbs / "System").c_str(), 0755);
  // The text tests the parser's edge cases. A NAME before any GROUPBEGIN is dropped. Keywords
  // after GROUPEND still go to the open group. A group with NUMBER 513 or 0 is reported and left
  // out, while 512 is kept. Keywords match in lower case, with padding and as the shortened NUM.
  plattest::WriteFile(bbs / "System/Groups",
                      "NAME Stray\r\nGROUPEND\r\n"
                      "GROUPBEGIN\r\nNAME Users\r\nNUMBER 1\r\nFLAGS 3\r\nSEC1 20\r\nGROUPEND\r\nMAXULK 500\r\nGROUPEND\r\n"
                      "GROUPBEGIN\r\nNAME Bad\r\nNUMBER 513\r\nGROUPEND\r\nNAME Lost\r\n"
                      "GROUPBEGIN\r\nNAME Zero\r\nNUMBER 0\r\n"
                      "GROUPBEGIN\r\n  name   Sysops  \r\nNUM 512\r\nFLAGS1 255\r\nGROUPEND\r\n");
  std::vector<kandrel::GroupRecord> groups;
  gReports.clear();
  EXPECT_EQ(kandrel::GroupsLoad("System\\Groups", groups, Report), 0);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "Users");
  EXPECT_EQ(groups[0].security1, 20);
  EXPECT_EQ(groups[0].maxUlk, 500);  // after GROUPEND, still the same group
  EXPECT_EQ(groups[1].name, "Sysops");
  EXPECT_EQ(groups[1].number, 512);
  EXPECT_EQ(groups[1].flagSet1, 255);
  EXPECT_EQ(gReports, (std::vector<std::string>{"Invalid group 'Bad'", "Invalid group 'Zero'"}));

  kandrel::EditorConfig cfg;
  cfg.groups = groups;
  // The name lookup ignores case and returns a pointer into cfg.groups; an empty name finds
  // nothing.
  EXPECT_EQ(cfg.GroupByName("sysops"), &cfg.groups[1]);
  EXPECT_EQ(cfg.GroupByNumber(1), &cfg.groups[0]);
  EXPECT_EQ(cfg.GroupByName(""), nullptr);

  std::vector<kandrel::GroupRecord> none;
  gReports.clear();
  // A missing group file gives -1 with one report.
  EXPECT_EQ(kandrel::GroupsLoad("System\\Missing", none, Report), -1);
  EXPECT_EQ(gReports, std::vector<std::string>{"No group file"});
}

TEST(Groups, ListPagesAndEscapeStops) {
  std::vector<kandrel::GroupRecord> groups(30);
  for (int i = 0; i < 30; ++i) {
    groups[static_cast<size_t>(i)].number = i + 1;
    groups[static_cast<size_t>(i)].name = "G" + std::to_string(i + 1);
  }
  TestConsole t;
  t.keys.Add(kEsc);
  // Esc after the first page stops the listing and is returned as 27. The first page ends at G21.
  EXPECT_EQ(kandrel::GroupsList(t.con, groups), 27);
  std::string screen = t.screen.TakeCaptured();
  EXPECT_NE(screen.find("G21\r\n"), std::string::npos);
  EXPECT_EQ(screen.find("G22\r\n"), std::string::npos);
  TestConsole all;
  all.keys.Add(" q");
  // A space moves on to the next page, and the key that ends the listing, here 'q', is the return
  // value.
  EXPECT_EQ(kandrel::GroupsList(all.con, groups), 'q');
  EXPECT_NE(all.screen.TakeCaptured().find("G30\r\n"), std::string::npos);
}

TEST(FileAreas, EditorTableAndMissingFile) {
  BbsDir bbs;
  ::mkdir((bbs / "System").c_str(), 0755);
  plattest::WriteFile(bbs / "System/File_Areas",
                      "AREABEGIN\r\nNAME Up\r\nNUMBER 3\r\nULPATH Up\\In\r\nDLPATH Up\\Out\r\nTIMEBACK 5\r\nUSENET x\r\nAREAEND\r\n");
  std::vector<FileAreaRecord> areas;
  EXPECT_EQ(kandrel::FileAreasLoad("System\\File_Areas", areas, Report), 0);
  ASSERT_EQ(areas.size(), 1u);
  EXPECT_EQ(areas[0].number, 3);
  EXPECT_EQ(areas[0].uploadPath, "Up\\In");
  EXPECT_EQ(areas[0].downloadPath, "Up\\Out");
  std::vector<FileAreaRecord> none;
  gReports.clear();
  // A missing file-area list gives -1 with no report, unlike the group list.
  EXPECT_EQ(kandrel::FileAreasLoad("System\\Nothing", none, Report), -1);
  EXPECT_TRUE(gReports.empty());
}

// A list that is there but cannot be read (here a folder in its place: the
// open succeeds, the read fails) is an error, never an empty list.
TEST(FileAreas, ListsThatCannotBeReadAreErrors) {
  BbsDir bbs;
  ::mkdir((bbs / "System").c_str(), 0755);
  ::mkdir((bbs / "System/File_Areas").c_str(), 0755);
  ::mkdir((bbs / "System/Groups").c_str(), 0755);
  std::vector<FileAreaRecord> areas;
  gReports.clear();
  // -2 means the list exists but could not be read, and the report names the list's path.
  EXPECT_EQ(kandrel::FileAreasLoad("System\\File_Areas", areas, Report), -2);
  ASSERT_FALSE(gReports.empty());
  EXPECT_NE(gReports.back().find("System\\File_Areas"), std::string::npos) << gReports.back();
  std::vector<kandrel::GroupRecord> groups;
  gReports.clear();
  EXPECT_EQ(kandrel::GroupsLoad("System\\Groups", groups, Report), -2);
  EXPECT_EQ(gReports, std::vector<std::string>{"Unable to read the group list \"System\\Groups\": Is a directory"});

  // The editor says so and does not start.
  for (const char* list : {"System/File_Areas", "System/Groups"}) {
    SCOPED_TRACE(list);
    ::rmdir((bbs / "System/File_Areas").c_str());
    ::rmdir((bbs / "System/Groups").c_str());
    ::mkdir((bbs / list).c_str(), 0755);
    // Runs the editor in the BBS folder with VIPC set. timeout ends a hang after 20 seconds, stdin
    // is empty, and all output goes to out.txt.
    const std::string cmd = "cd '" + bbs.path() + "' && VIPC='" + (bbs / "IPC") + "' timeout 20 '" KANDREL_PATH
                            "' keys < /dev/null > out.txt 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // The editor must exit normally with status 2 and never reach its main screen.
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string out = plattest::ReadFile(bbs / "out.txt");
    EXPECT_NE(out.find("could not be read whole"), std::string::npos) << out;
    EXPECT_EQ(out.find("System Editor"), std::string::npos) << out;
  }
}

TEST(KeywordTables, LookupsOverTheEditorsTables) {
  // The lookups take whole or shortened keywords, such as GROUPB, and return their index in the
  // editor's tables.
  EXPECT_EQ(kandrel::GroupKeywordLookup("GROUPB"), 1);
  EXPECT_EQ(kandrel::GroupKeywordLookup("EXPIRETO"), 18);
  EXPECT_EQ(kandrel::GroupKeywordLookup("FLAGS"), 6);
  EXPECT_EQ(kandrel::ProtocolKeywordLookup("SELCHAR"), 14);
  EXPECT_EQ(kandrel::EventKeywordLookup("END"), 16);
  EXPECT_EQ(kandrel::EventKeywordLookup("EVENTE"), 2);
}

}  // namespace
