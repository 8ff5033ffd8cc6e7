// What a program that dies with the base open leaves, and the next open:
// the index entries of the records it was changing are put in step with
// the records; a live handle's changes are left alone; a half-done swap of
// a whole base or of the descriptions is finished or undone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "ZarnTestSupport.h"
#include "filebase/BaseFiles.h"
#include "filebase/ZarnHandle.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "support/TracedChild.h"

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

// A note that cannot go into File.Journal stops the change it protects
// before anything changes, and the caller is told: no record is appended,
// no entry deleted.
TEST_F(ZarnRecovery, AChangeWhoseJournalNoteCannotBeWrittenIsNotMade) {
  // From here on the handle's slot refuses every write.
  const std::string journal = plat::JoinPath(Files(), zarn::kRecordJournal);
  h_->journal.reset(open(journal.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(h_->journal);
  const auto dataSize = fs::file_size(plat::JoinPath(Files(), "File.Data"));
  const size_t live = LiveRecords();

  ZARNZEROFILERECORD(h_);
  ZARNSETFILENAME(h_, "NOTED.ZIP");
  ZARNSETFILEAREA(h_, 2);
  ZARNSETINDEXRECORDOFFSET(h_, -1);
  EXPECT_EQ(ZARNSETFILERECORD(h_), static_cast<uint32_t>(ZARN_DATA_WRITE));
  EXPECT_EQ(fs::file_size(plat::JoinPath(Files(), "File.Data")), dataSize);

  ASSERT_EQ(ZARNFINDEXACT(h_, "ALPHA.ZIP", 1000), 0u);
  EXPECT_EQ(ZARNDELETEINDEXENTRIES(h_), static_cast<uint32_t>(ZARN_DELETE_DATED));
  EXPECT_EQ(ZARNFINDEXACT(h_, "ALPHA.ZIP", 1000), 0u);
  EXPECT_EQ(NameEntries(), live);
  EXPECT_EQ(Listed(1000), LiveIn(1000));
}

// Another process takes a record out as a program replacing its file does
// (entries deleted, record blanked, base closed) while the area-and-name
// index refuses its writes (a tracer fails them: its first pwrite64, a
// meta page or a lone page, the first of each kind, or every write from
// the first on). It is told, it
// still reads the index, and the next open takes out the entry that could
// not go: a new record of that name and area then gets its entries.
TEST_F(ZarnRecovery, AnEntryAFailedWriteLeftIsTakenOutByTheNextOpen) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/deps.sh)";
  struct Case {
    const char* call;
    const char* when;  // strace's "when": "1" that call only, "1+" from it on
    const char* name;
    uint32_t area;
  } const cases[] = {
      {"pwrite64", "1", "ALPHA.ZIP", 1000},
      {"pwrite64,writev", "1", "NEXT.ZIP", 1001},
      {"pwrite64,writev", "1+", "ZED.ZIP", 10001},
  };
  const std::string index = plat::JoinPath(Files(), "File.Area.Name.Index");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + ":when=" + c.when + " " + c.name);
    ZARNCLOSE(h_);
    h_ = nullptr;
    std::string output;
    plat::ProcessOptions opts;
    opts.onOutputLine = [&output](std::string_view line) { output += std::string(line) + "\n"; };
    const plat::ProcessResult r = plat::RunProcess(
        {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", index, "-e", std::string("trace=") + c.call, "-e",
         std::string("inject=") + c.call + ":error=ENOSPC:when=" + c.when, "/usr/bin/env",
         plattest::TracedChildAsanOptions(), ZARN_CHANGE_PROBE, Files(), c.name,
         std::to_string(c.area)},
        opts);
    ASSERT_TRUE(r.Ok()) << output;
    EXPECT_EQ(output, "delete " + std::to_string(ZARN_DELETE_AREA_NAME) + "\nblank 0\nother 0\nclose 0\n");

    ASSERT_EQ(ZARNOPEN(Files().c_str(), &h_, 0), 0u);
    EXPECT_EQ(Listed(c.area), LiveIn(c.area));
    EXPECT_EQ(NameEntries(), LiveRecords());
    ZARNZEROFILERECORD(h_);
    ZARNSETFILENAME(h_, c.name);
    ZARNSETFILEAREA(h_, c.area);
    ZARNSETINDEXFILENAME(h_, c.name);
    ZARNSETINDEXAREANUMBER(h_, c.area);
    ZARNSETINDEXRECORDOFFSET(h_, -1);
    ASSERT_EQ(ZARNSETFILERECORD(h_), 0u);
    const int32_t offset = ZARNGETINDEXRECORDOFFSET(h_);
    EXPECT_EQ(ZARNADDINDEXENTRIES(h_), 0u);
    ASSERT_EQ(ZARNFINDEXACT(h_, c.name, c.area), 0u);
    EXPECT_EQ(ZARNGETINDEXRECORDOFFSET(h_), offset);
  }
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

// A set of new indexes marked ready whose mark cannot be read may be half
// traded: the base does not open on it (it would use some old and some new
// indexes) until the mark can be read again.
TEST_F(ZarnRecovery, AReadyMarkThatCannotBeReadKeepsTheBaseClosed) {
  ZARNCLOSE(h_);
  h_ = nullptr;
  const std::string files = Files();
  // A folder in the mark's place: it opens, and its read fails.
  fs::create_directories(files + "/Reindex/Ready");
  FileBaseHandle* h = nullptr;
  EXPECT_EQ(ZARNOPEN(files.c_str(), &h, 0), static_cast<uint32_t>(ZARN_READ_ERROR));
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(fs::is_directory(files + "/Reindex/Ready"));
  fs::remove_all(files + "/Reindex");
  ASSERT_EQ(ZARNOPEN(files.c_str(), &h_, 0), 0u);
  EXPECT_EQ(ZARNFINDEXACT(h_, "ALPHA.ZIP", 1000), 0u);
}

}  // namespace
}  // namespace filebasetest
