// What a program that dies with the base open leaves, and the next open:
// the index entries of the records it was changing are put in step with
// the records; a live handle's changes are left alone; a half-done swap of
// a whole base or of the descriptions is finished or undone.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "ZarnTestSupport.h"
#include "platform/Path.h"

namespace filebasetest {
namespace {

namespace fs = std::filesystem;

class ZarnRecovery : public ZarnBaseTest {
 protected:
  // Runs `work` on a handle of its own in a child process that then dies
  // without closing anything, as a killed program does.
  void DieAfter(const std::function<void(FileBaseHandle*)>& work) {
    ZARNCLOSE(h_);
    h_ = nullptr;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      FileBaseHandle* h = nullptr;
      if (ZARNOPEN(Files().c_str(), &h, 0) != 0) _exit(3);
      work(h);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(ZARNOPEN(Files().c_str(), &h_, 0), 0u);
  }

  size_t NameEntries() {
    size_t n = 0;
    for (uint32_t rc = ZARNFIRSTNAME(h_); rc == 0; rc = ZARNFINDNEXTNAME(h_)) ++n;
    return n;
  }
  size_t Listed(uint32_t area) {
    size_t n = 0;
    for (uint32_t rc = ZARNLISTFIRST(h_, area, 0, 0, nullptr); rc == 0 && ZARNGETFILEAREA(h_) == area;
         rc = ZARNLISTNEXT(h_))
      ++n;
    return n;
  }
  size_t LiveIn(uint32_t area) {
    size_t n = 0;
    char name[31];
    ZARNRESETFILEPTR(h_);
    while (ZARNRAWREADFILERECORD(h_) == 0) n += ZARNGETFILENAME(h_, name)[0] != '\0' && ZARNGETFILEAREA(h_) == area;
    return n;
  }
  size_t LiveRecords() {
    size_t n = 0;
    char name[31];
    ZARNRESETFILEPTR(h_);
    while (ZARNRAWREADFILERECORD(h_) == 0) n += ZARNGETFILENAME(h_, name)[0] != '\0';
    return n;
  }
};

TEST_F(ZarnRecovery, EntriesOfADeadHandlesRecordsAreBroughtInStep) {
  const size_t live = LiveRecords();
  ASSERT_EQ(NameEntries(), live);
  struct Case {
    const char* what;
    std::function<void(FileBaseHandle*)> work;
    const char* findName;  // found afterwards under this name and area
    uint32_t findArea;
    const char* goneName;  // and no longer under this one (null: none)
    uint32_t goneArea;
    int liveChange;
  };
  const Case cases[] = {
      {"a new record written, its entries never added",
       [](FileBaseHandle* h) {
         ZARNZEROFILERECORD(h);
         ZARNSETFILENAME(h, "TICFILE.ZIP");
         ZARNSETFILEAREA(h, 2);
         ZARNSETINDEXFILENAME(h, "TICFILE.ZIP");
         ZARNSETINDEXAREANUMBER(h, 2);
         ZARNSETINDEXRECORDOFFSET(h, -1);
         ZARNSETFILERECORD(h);
       },
       "TICFILE.ZIP", 2, nullptr, 0, 1},
      {"entries deleted, the record not yet blanked",
       [](FileBaseHandle* h) {
         ZARNFINDEXACT(h, "ALPHA.ZIP", 1000);
         ZARNDELETEINDEXENTRIES(h);
       },
       "ALPHA.ZIP", 1000, nullptr, 0, 0},
      {"entries deleted, the record moved to another area",
       [](FileBaseHandle* h) {
         ZARNFINDEXACT(h, "NEXT.ZIP", 1001);
         ZARNDELETEINDEXENTRIES(h);
         ZARNSETFILEAREA(h, 7);
         ZARNSETFILERECORD(h);
       },
       "NEXT.ZIP", 7, "NEXT.ZIP", 1001, 0},
      {"entries deleted and the record blanked",
       [](FileBaseHandle* h) {
         ZARNFINDEXACT(h, "ZED.ZIP", 10001);
         ZARNDELETEINDEXENTRIES(h);
         ZARNZEROFILERECORD(h);
         ZARNSETFILERECORD(h);
       },
       nullptr, 0, "ZED.ZIP", 10001, -1},
  };
  size_t expected = live;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DieAfter(c.work);
    expected = static_cast<size_t>(static_cast<long>(expected) + c.liveChange);
    EXPECT_EQ(LiveRecords(), expected);
    EXPECT_EQ(NameEntries(), expected);
    if (c.findName) {
      EXPECT_EQ(ZARNFINDEXACT(h_, c.findName, c.findArea), 0u);
      EXPECT_EQ(Listed(c.findArea), LiveIn(c.findArea));
    }
    if (c.goneName) {
      EXPECT_NE(ZARNFINDEXACT(h_, c.goneName, c.goneArea), 0u);
    }
  }
}

TEST_F(ZarnRecovery, ALiveHandlesChangesAndAClosedOnesAreLeftAlone) {
  // Another handle of this process opens while h_ has deleted the entries
  // of a record it is about to change: nothing is "repaired" under it.
  ASSERT_EQ(ZARNFINDEXACT(h_, "ALPHA.ZIP", 1000), 0u);
  ASSERT_EQ(ZARNDELETEINDEXENTRIES(h_), 0u);
  FileBaseHandle* other = nullptr;
  ASSERT_EQ(ZARNOPEN(Files().c_str(), &other, 0), 0u);
  EXPECT_NE(ZARNFINDEXACT(other, "ALPHA.ZIP", 1000), 0u);
  ZARNCLOSE(other);
  // A handle that closes has done what it meant: a record it left out of
  // the indexes stays out.
  ZARNCLOSE(h_);
  ASSERT_EQ(ZARNOPEN(Files().c_str(), &h_, 0), 0u);
  EXPECT_NE(ZARNFINDEXACT(h_, "ALPHA.ZIP", 1000), 0u);
}

TEST_F(ZarnRecovery, HalfDoneSwapsAreFinishedOrUndoneByTheOpen) {
  ZARNCLOSE(h_);
  h_ = nullptr;
  const std::string files = Files();
  auto read = [](const std::string& p) {
    std::string s;
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
      char buf[4096];
      while (size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
      std::fclose(f);
    }
    return s;
  };
  const std::string descriptions = read(files + "/File.Descriptions");
  const std::string data = read(files + "/File.Data");

  // The prune of the descriptions killed between its renames: the open
  // puts the pruned file in place and links the records to it.
  fs::rename(files + "/File.Descriptions", files + "/File.Old");
  fs::copy_file(files + "/File.Old", files + "/File.New");
  { std::FILE* j = std::fopen((files + "/File.Relink").c_str(), "w"); std::fclose(j); }
  ASSERT_EQ(ZARNOPEN(files.c_str(), &h_, 0), 0u);
  EXPECT_EQ(read(files + "/File.Descriptions"), descriptions);
  EXPECT_FALSE(fs::exists(files + "/File.New"));
  EXPECT_FALSE(fs::exists(files + "/File.Relink"));
  ASSERT_EQ(ZARNFINDEXACT(h_, "ALPHA.ZIP", 1000), 0u);
  EXPECT_EQ(Description(), "Alpha\n");
  ZARNCLOSE(h_);
  h_ = nullptr;

  // Killed before its renames: File.New goes, the descriptions stay.
  fs::remove(files + "/File.Old");
  plattest::WriteFile(files + "/File.New", ";ALPHA.ZIP 1000\r\nnot this\r\n");
  { std::FILE* j = std::fopen((files + "/File.Relink").c_str(), "w"); std::fclose(j); }
  ASSERT_EQ(ZARNOPEN(files.c_str(), &h_, 1), 0u);  // even when the indexes are made anew
  EXPECT_EQ(read(files + "/File.Descriptions"), descriptions);
  EXPECT_FALSE(fs::exists(files + "/File.New"));
  ZARNCLOSE(h_);
  h_ = nullptr;
  MakeStandardBase(dir_.path());

  // A whole new base swapped in half way: the open moves the rest.
  fs::create_directory(files + "/New");
  for (const char* f : {"File.Data", "File.Descriptions", "File.Paths", "File.Area.Dated.Index",
                        "File.Area.Name.Index", "File.Name.Index"})
    fs::copy_file(files + "/" + f, files + "/New/" + f);
  plattest::WriteFile(files + "/New/File.Data", data.substr(0, 2 * FILE_RECORD_SIZE));
  plattest::WriteFile(files + "/New/Swap.Ready", "DELETE\r\n");
  fs::rename(files + "/File.Data", files + "/File.Data.Old");  // killed after this step
  ASSERT_EQ(ZARNOPEN(files.c_str(), &h_, 0), 0u);
  EXPECT_EQ(read(files + "/File.Data"), data.substr(0, 2 * FILE_RECORD_SIZE));
  EXPECT_FALSE(fs::exists(files + "/New"));
  EXPECT_FALSE(fs::exists(files + "/File.Data.Old"));

  // Without its marker a "New" is a build that never finished: left as it is.
  ZARNCLOSE(h_);
  h_ = nullptr;
  fs::create_directory(files + "/New");
  plattest::WriteFile(files + "/New/File.Data", "half");
  ASSERT_EQ(ZARNOPEN(files.c_str(), &h_, 0), 0u);
  EXPECT_EQ(read(files + "/File.Data"), data.substr(0, 2 * FILE_RECORD_SIZE));
  EXPECT_TRUE(fs::exists(files + "/New/File.Data"));
}

}  // namespace
}  // namespace filebasetest
