// An append killed at any point of its writes: after the area is opened
// again and more messages go in, the three files still agree (one header per
// index record, each index record built from its own header and text).
//
// The kill comes from the file size limit: with SIGXFSZ at its default
// action the writer dies at the first write that reaches the limit, and a
// limit chosen against the three file ends picks the write (and the byte in
// it) where the writer dies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "msgbase/MsgArea.h"
#include "msgbase/MsgHeader.h"
#include "support/LockWaits.h"
#include "platform/Process.h"
#include "support/TempDir.h"
#include "support/TracedChild.h"

using namespace msgbase;

namespace {

std::string Text(int n) { return "Hi " + std::to_string(n); }

// Appends message n; its stored text stays short (a few bytes), so the ends
// lie in the order ".Text" < ".Index" < ".Data" once a message is in.
bool AppendMessage(msgbase::MsgArea& area, int n) {
  MsgHeader h{};
  const std::string tag = std::to_string(n);
  std::strcpy(h.from, ("From " + tag).c_str());
  std::strcpy(h.to, ("To " + tag).c_str());
  std::strcpy(h.subject, ("Subject " + tag).c_str());
  std::string stored = Text(n);
  h.textLength = static_cast<uint32_t>(stored.size() + 1);
  stored.append(2, '\0');
  return area.Append(stored, Text(n), h).result == msgbase::AppendResult::Ok;
}

off_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// The messages of the area by their from names, after checking that the
// files agree; a mismatch is reported as a test failure.
std::vector<std::string> CheckedMessages(const std::string& base) {
  const std::string data = plattest::ReadFile(base + ".Data");
  const std::string index = plattest::ReadFile(base + ".Index");
  const std::string text = plattest::ReadFile(base + ".Text");
  EXPECT_EQ(data.size() % kMsgHeaderSize, 0u);
  const size_t count = data.size() / kMsgHeaderSize;
  EXPECT_EQ(index.size(), count * kMsgIndexRecordSize);
  std::vector<std::string> from;
  for (size_t i = 0; i < count && (i + 1) * kMsgIndexRecordSize <= index.size(); ++i) {
    MsgHeader h;
    std::memcpy(&h, data.data() + i * kMsgHeaderSize, sizeof h);
    from.emplace_back(h.from);
    const size_t offset = h.textOffset, length = h.textLength;
    if (offset + length > text.size()) {
      ADD_FAILURE() << "message " << i + 1 << ": text outside the text file";
      continue;
    }
    std::string own = text.substr(offset, length);
    MsgIndexRecord want{};
    MsgIndexBuild(h, want, own);
    EXPECT_EQ(std::memcmp(&want, index.data() + i * kMsgIndexRecordSize, sizeof want), 0)
        << "index record " << i + 1 << " is not that of its header";
  }
  return from;
}

TEST(MsgAreaKill, FilesAgreeAfterAKillAtAnyWrite) {
  struct Point {
    const char* where;
    char file;    // 'T', 'I' or 'D': the end the limit is taken from
    off_t extra;  // bytes past that end
  };
  const Point points[] = {
      {"in the text", 'T', 2},
      {"after the text", 'T', static_cast<off_t>(Text(3).size() + 2)},
      {"in the index record", 'I', 10},
      {"after the index record", 'I', static_cast<off_t>(kMsgIndexRecordSize)},
      {"in the header", 'D', 100},
  };
  for (const Point& p : points) {
    SCOPED_TRACE(p.where);
    plattest::TempDir dir;
    const std::string base = dir / "Kill";
    {
      msgbase::MsgArea area;
      ASSERT_TRUE(area.Open(base, true));
      for (int n = 0; n < 3; ++n) ASSERT_TRUE(AppendMessage(area, n));
    }
    const off_t end = SizeOf(base + (p.file == 'T' ? ".Text" : p.file == 'I' ? ".Index" : ".Data"));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(SIGXFSZ, SIG_DFL);
      const rlimit noCore{0, 0};
      ::setrlimit(RLIMIT_CORE, &noCore);
      msgbase::MsgArea area;
      if (!area.Open(base, true)) _exit(2);
      const rlimit limit{static_cast<rlim_t>(end + p.extra), static_cast<rlim_t>(end + p.extra)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      AppendMessage(area, 3);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "the writer was not killed: " << status;

    {
      msgbase::MsgArea area;
      ASSERT_TRUE(area.Open(base, true));
      ASSERT_TRUE(AppendMessage(area, 4));
      ASSERT_TRUE(AppendMessage(area, 5));
    }
    EXPECT_EQ(CheckedMessages(base),
              (std::vector<std::string>{"From 0", "From 1", "From 2", "From 4", "From 5"}));
  }
}

// Without the index (NOINDEXES) a header cut short is still cut off.
TEST(MsgAreaKill, HeaderCutShortWithoutIndex) {
  plattest::TempDir dir;
  const std::string base = dir / "NoIndex";
  {
    msgbase::MsgArea area;
    ASSERT_TRUE(area.Open(base, false));
    ASSERT_TRUE(AppendMessage(area, 0));
  }
  plattest::WriteFile(base + ".Data", plattest::ReadFile(base + ".Data") + std::string(40, 'x'));
  msgbase::MsgArea area;
  ASSERT_TRUE(area.Open(base, false));
  ASSERT_TRUE(AppendMessage(area, 1));
  area.Close();
  const std::string data = plattest::ReadFile(base + ".Data");
  ASSERT_EQ(data.size(), 2 * kMsgHeaderSize);
  MsgHeader h;
  std::memcpy(&h, data.data() + kMsgHeaderSize, sizeof h);
  EXPECT_STREQ(h.from, "From 1");
}

// Two handles on one area (the tosser's and the BBS's) append in turn, and
// the files are cut back behind one's back: every append still lands at the
// real ends, wherever its own handle last left them.
TEST(MsgAreaAppend, EachAppendFindsTheRealEnds) {
  plattest::TempDir dir;
  const std::string base = dir / "Shared";
  msgbase::MsgArea ours, theirs;
  ASSERT_TRUE(ours.Open(base, true));
  ASSERT_TRUE(theirs.Open(base, true));
  for (const int n : {0, 1, 2}) ASSERT_TRUE(AppendMessage(n == 1 ? theirs : ours, n));
  ASSERT_TRUE(AppendMessage(ours, 3));
  ASSERT_TRUE(AppendMessage(theirs, 4));
  // Back to the first two messages, as a packer would leave them.
  const std::string data = plattest::ReadFile(base + ".Data");
  MsgHeader second;
  std::memcpy(&second, data.data() + kMsgHeaderSize, sizeof second);
  ASSERT_EQ(::truncate((base + ".Data").c_str(), 2 * kMsgHeaderSize), 0);
  ASSERT_EQ(::truncate((base + ".Index").c_str(), 2 * kMsgIndexRecordSize), 0);
  ASSERT_EQ(::truncate((base + ".Text").c_str(), second.textOffset + second.textLength + 1), 0);
  ASSERT_TRUE(AppendMessage(theirs, 5));
  ASSERT_TRUE(AppendMessage(ours, 6));
  EXPECT_EQ(CheckedMessages(base), (std::vector<std::string>{"From 0", "From 1", "From 5", "From 6"}));
}

// A writer that holds its ends (the toss) appends behind them without taking
// the locks again; another handle's append waits until they are let go and
// then lands behind the held appends, and the holder's next append behind
// that one.
TEST(MsgAreaHold, AnotherWriterWaitsForTheHeldEndsAndBothLandInOrder) {
  plattest::TempDir dir;
  const std::string base = dir / "Held";
  msgbase::MsgArea ours, theirs;
  ASSERT_TRUE(ours.Open(base, true));
  ASSERT_TRUE(theirs.Open(base, true));
  ours.HoldEnds(true);
  ASSERT_TRUE(AppendMessage(ours, 0));
  ASSERT_TRUE(AppendMessage(ours, 1));
  ASSERT_TRUE(ours.HoldingEnds());
  plattest::LockWaitWatch watch;
  auto waiting = std::async(std::launch::async, [&] { return AppendMessage(theirs, 2); });
  ASSERT_TRUE(watch.WaitForWaits(1)) << "the other writer never waited for the held ends";
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the other writer appended into the held ends";
  ours.ReleaseEnds();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  ASSERT_TRUE(AppendMessage(ours, 3));
  ASSERT_TRUE(AppendMessage(ours, 4));
  ours.HoldEnds(false);
  EXPECT_FALSE(ours.HoldingEnds());
  ASSERT_TRUE(AppendMessage(theirs, 5));
  EXPECT_EQ(CheckedMessages(base),
            (std::vector<std::string>{"From 0", "From 1", "From 2", "From 3", "From 4", "From 5"}));
}

// While ends are held a file can still go from its folder or be cut back by
// a program that does not lock: the next append finds it and lands in the
// files as they are, never in a file nobody will find or behind a gap.
TEST(MsgAreaHold, FilesThatWentOrMovedWhileHeldAreFound) {
  plattest::TempDir dir;
  const std::string base = dir / "Moved";
  msgbase::MsgArea ours;
  ASSERT_TRUE(ours.Open(base, true));
  ours.HoldEnds(true);
  ASSERT_TRUE(AppendMessage(ours, 0));
  ASSERT_TRUE(AppendMessage(ours, 1));
  ASSERT_EQ(::truncate((base + ".Data").c_str(), kMsgHeaderSize), 0);
  ASSERT_EQ(::truncate((base + ".Index").c_str(), kMsgIndexRecordSize), 0);
  ASSERT_TRUE(AppendMessage(ours, 2));
  EXPECT_EQ(CheckedMessages(base), (std::vector<std::string>{"From 0", "From 2"}));
  // A file that went from its folder: the area is opened again (a new
  // ".Text" here), and the message is in the file that is there.
  ASSERT_EQ(::unlink((base + ".Text").c_str()), 0);
  ASSERT_TRUE(AppendMessage(ours, 3));
  EXPECT_EQ(plattest::ReadFile(base + ".Text"), Text(3) + std::string(2, '\0'));
}

// A write that fails while the ends are held (the disk is full) cuts the
// files back to where that append found them; the appends after it line up.
TEST(MsgAreaHold, AFailedWriteIsCutBack) {
  plattest::TempDir dir;
  const std::string base = dir / "Full";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    msgbase::MsgArea area;
    if (!area.Open(base, true)) _exit(2);
    area.HoldEnds(true);
    if (!AppendMessage(area, 0)) _exit(3);
    // Room for the text and the index record, not for the header.
    const rlimit limit{static_cast<rlim_t>(kMsgHeaderSize + 10), RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    if (AppendMessage(area, 1)) _exit(4);
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &none);
    if (!area.HoldingEnds() || !AppendMessage(area, 2)) _exit(5);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(CheckedMessages(base), (std::vector<std::string>{"From 0", "From 2"}));
}

// A call that tells where a file ends (fstat, under the end lock) failing
// from some call on: each append ends with EndUnknown and its errno and
// writes nothing, instead of looking again for ever; once the call works
// again the appends line up.
TEST(MsgAreaAppend, AFileWhoseEndCannotBeLearntEndsTheAppend) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed (scripts/deps.sh)";
  plattest::TempDir dir;
  const std::string base = dir / "Ends";
  for (const char* file : {".Text", ".Index", ".Data"}) {
    SCOPED_TRACE(file);
    std::vector<std::string> lines;
    plat::ProcessOptions opts;
    opts.timeoutMs = 60000;
    opts.onOutputLine = [&](std::string_view l) { lines.emplace_back(l); };
    const plat::ProcessResult r = plat::RunProcess(
        {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", base + file, "-e", "trace=newfstatat,fstat", "-e",
         "inject=newfstatat,fstat:error=EIO:when=1+", "/usr/bin/env", plattest::TracedChildAsanOptions(),
         MSGBASE_APPEND_PROBE, base, "2"},
        opts);
    ASSERT_TRUE(r.Ok()) << (r.timedOut ? "did not end" : "failed");
    EXPECT_EQ(lines, (std::vector<std::string>{"EndUnknown 5", "EndUnknown 5"}));
    EXPECT_TRUE(CheckedMessages(base).empty());
  }
    std::vector<std::string> lines;
  plat::ProcessOptions opts;
  opts.timeoutMs = 60000;
  opts.onOutputLine = [&](std::string_view l) { lines.emplace_back(l); };
  ASSERT_TRUE(plat::RunProcess({MSGBASE_APPEND_PROBE, base, "2"}, opts).Ok());
  EXPECT_EQ(lines, (std::vector<std::string>{"Ok", "Ok"}));
  EXPECT_EQ(CheckedMessages(base), (std::vector<std::string>{"From 1", "From 2"}));
}

}  // namespace
