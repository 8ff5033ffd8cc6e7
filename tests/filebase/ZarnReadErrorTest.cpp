// Reads of the base that fail: every call tells a failed read (153, the
// file and the error from ZARNLASTERROR) from the end of the data, keeps
// its position so the walk can go on, and builds nothing from a part; a
// description that cannot be read is never taken for none. The file is made
// unreadable by putting a descriptor open for writing only in the handle's
// place (its reads fail with EBADF, its writes work); a flush that fails is
// a tracer's fault injection.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "ZarnTestSupport.h"
#include "filebase/ZarnHandle.h"
#include "platform/Process.h"
#include "support/TracedChild.h"

namespace filebasetest {
namespace {

// While it lives, the handle's descriptor of one file reads nothing.
class Unreadable {
 public:
  Unreadable(plat::UniqueFd& held, const std::string& path) : held_(held) {
    saved_ = held_.release();
    held_.reset(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  }
  ~Unreadable() { held_.reset(saved_); }
  Unreadable(const Unreadable&) = delete;
  Unreadable& operator=(const Unreadable&) = delete;

 private:
  plat::UniqueFd& held_;
  int saved_;
};

class ZarnReadErrors : public ZarnBaseTest {
 protected:
  std::string LastFile() {
    const char* file = nullptr;
    ZARNLASTERROR(h_, &file);
    return file ? file : "<null>";
  }
  // The call failed as a read of `file` that failed: 153 and the error.
  void ExpectReadError(uint32_t rc, const std::string& file) {
    EXPECT_EQ(rc, static_cast<uint32_t>(ZARN_READ_ERROR));
    EXPECT_EQ(ZARNLASTERROR(h_, nullptr), EBADF);
    EXPECT_EQ(LastFile(), file);
  }
};

TEST_F(ZarnReadErrors, ARecordWalkStopsOnAnErrorAndGoesOnFromThere) {
  // The walk of a prune or a re-link: a failed read is not the end of
  // File.Data, and after it the same record comes next.
  ZARNRESETFILEPTR(h_);
  ASSERT_EQ(ZARNRAWREADFILERECORD(h_), 0u);
  ASSERT_EQ(ZARNRAWREADFILERECORD(h_), 0u);
  const std::string second = Current();
  {
    Unreadable off(h_->data, Files() + "/File.Data");
    ExpectReadError(ZARNRAWREADFILERECORD(h_), "File.Data");
    EXPECT_EQ(Current(), second);
  }
  size_t rest = 0;
  uint32_t rc;
  while ((rc = ZARNRAWREADFILERECORD(h_)) == 0) ++rest;
  EXPECT_EQ(rc, static_cast<uint32_t>(ZARN_DATA_READ));
  EXPECT_EQ(rest + 2, base_.files.size());

  // A description that cannot be read fails the record's read as well.
  ZARNRESETFILEPTR(h_);
  {
    Unreadable off(h_->descriptions, Files() + "/File.Descriptions");
    ExpectReadError(ZARNRAWREADFILERECORD(h_), "File.Descriptions");
  }
  ASSERT_EQ(ZARNRAWREADFILERECORD(h_), 0u);
  EXPECT_EQ(Current(), "README.TXT/1");
  EXPECT_EQ(Description(), base_.files[0].description);
}

// Every way of reaching a record, with the record, its description or the
// index unreadable: 153 names the file, and the current record stays.
TEST_F(ZarnReadErrors, SearchesAndListingsReportTheFileThatFailed) {
  struct Case {
    const char* what;
    std::function<uint32_t()> call;
  };
  const Case cases[] = {
      {"find exact", [&] { return ZARNFINDEXACT(h_, "ALPHA.ZIP", 1000); }},
      {"find name", [&] { return ZARNFINDFIRSTNAME(h_, "ALP*"); }},
      {"list", [&] { return ZARNLISTFIRST(h_, 1000, ZARN_LIST_BY_NAME, 0, "ALPHA"); }},
      {"list by date", [&] { return ZARNLISTFIRST(h_, 1000, ZARN_LIST_BY_DATE | ZARN_LIST_BACKWARDS, 0, nullptr); }},
  };
  for (const Case& c : cases) {
    for (const char* file : {"File.Data", "File.Descriptions"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + file + " unreadable");
      ASSERT_EQ(ZARNFINDEXACT(h_, "ZED.ZIP", 10001), 0u);
      {
        Unreadable off(std::string(file) == "File.Data" ? h_->data : h_->descriptions, Files() + "/" + file);
        ExpectReadError(c.call(), file);
      }
      EXPECT_EQ(Current(), "ZED.ZIP/10001");
      EXPECT_EQ(c.call(), 0u);
      EXPECT_EQ(Current(), "ALPHA.ZIP/1000");
      EXPECT_EQ(Description(), "Alpha\n");
    }
  }
  // Without descriptions a listing never reads File.Descriptions.
  ZARNSETREADDESCFLAG(h_, 0);
  Unreadable off(h_->descriptions, Files() + "/File.Descriptions");
  EXPECT_EQ(ZARNLISTFIRST(h_, 1000, 0, 0, nullptr), 0u);
}

TEST_F(ZarnReadErrors, PathsAndDescriptionLinesTellAnErrorFromTheEnd) {
  char path[ZARN_PATH_SIZE];
  ASSERT_EQ(ZARNFINDEXACT(h_, "ALPHA.ZIP", 1000), 0u);
  {
    Unreadable off(h_->paths, Files() + "/File.Paths");
    ExpectReadError(ZARNGETPATHNAME(h_, path), "File.Paths");
    EXPECT_STREQ(path, "");
    ExpectReadError(ZARNREADFILEPATH(h_, 1, path), "File.Paths");
    EXPECT_STREQ(path, "");
  }
  // Read again once the file reads.
  EXPECT_EQ(ZARNGETPATHNAME(h_, path), 0u);
  EXPECT_EQ(std::string(path), StoredPath(base_.paths[2]));
  EXPECT_EQ(ZARNREADFILEPATH(h_, 3, path), 0u);  // past the end: empty, no error
  EXPECT_STREQ(path, "");

  // A 0 from the line reader is the end only when no error stands behind it.
  char line[ZARN_LINE_SIZE];
  ZARNRESETDESCFILEPTR(h_);
  const uint32_t first = ZARNREADDESCRIPTIONLINE(h_, line);
  ASSERT_NE(first, 0u);
  {
    Unreadable off(h_->descriptions, Files() + "/File.Descriptions");
    EXPECT_EQ(ZARNREADDESCRIPTIONLINE(h_, line), 0u);
    EXPECT_EQ(ZARNLASTERROR(h_, nullptr), EBADF);
    EXPECT_EQ(LastFile(), "File.Descriptions");
  }
  uint32_t behind = 0, lines = 1;
  for (uint32_t n; (n = ZARNREADDESCRIPTIONLINE(h_, line)) != 0; ++lines) behind = n;
  EXPECT_EQ(ZARNLASTERROR(h_, nullptr), 0);
  EXPECT_EQ(lines, DescriptionLines(h_).size());
  EXPECT_EQ(behind, plattest::ReadFile(Files() + "/File.Descriptions").size());
}

TEST_F(ZarnReadErrors, ADescriptionThatCannotBeReadIsNotReplaced) {
  // Replacing must find the old block before it writes anything: with
  // File.Descriptions unreadable nothing is appended and nothing marked.
  const std::string descPath = Files() + "/File.Descriptions";
  const std::string before = plattest::ReadFile(descPath);
  ASSERT_EQ(ZARNFINDEXACT(h_, "README.TXT", 1), 0u);
  const uint32_t offset = ZARNGETDESCOFFSET(h_);
  {
    Unreadable off(h_->descriptions, descPath);
    ExpectReadError(ZARNSETFILEDESCRIPTION(h_, "new text\n"), "File.Descriptions");
    ExpectReadError(ZARNSETFILEDESCRIPTION(h_, nullptr), "File.Descriptions");
  }
  EXPECT_EQ(plattest::ReadFile(descPath), before);
  EXPECT_EQ(ZARNGETDESCOFFSET(h_), offset);
  EXPECT_EQ(Description(), base_.files[0].description);
}

// The flush of an index as the handle closes fails: the close says so.
TEST_F(ZarnReadErrors, ACloseWhoseIndexFlushFailsSaysSo) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/deps.sh)";
  ZARNCLOSE(h_);
  h_ = nullptr;
  auto traced = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync,fdatasync",
                                  "-e", "inject=fsync,fdatasync:error=EIO:when=1+", "/usr/bin/env",
                                  plattest::TracedChildAsanOptions(), ZARN_CHANGE_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    plat::ProcessOptions opts;
    opts.onOutputLine = [&output](std::string_view line) { output += std::string(line) + "\n"; };
    EXPECT_TRUE(plat::RunProcess(argv, opts).Ok()) << output;
    return output;
  };
  EXPECT_EQ(traced({"--close", Files()}), "close " + std::to_string(ZARN_INDEX_FLUSH) + "\n");
}

}  // namespace
}  // namespace filebasetest
