// The rule between appends and a tool that rewrites an area: an append
// never goes into a file that no longer stands under its name (the old
// files a pack replaced are still there as backups), and it waits while the
// tool holds the area.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "msgbase/MsgArea.h"
#include "msgbase/MsgHeader.h"
#include "support/LockWaits.h"
#include "support/TempDir.h"

using namespace msgbase;

namespace {

AppendResult AppendOne(MsgArea& area, const std::string& subject) {
  MsgHeader h{};
  std::strcpy(h.from, "Sam");
  std::strcpy(h.to, "Rita");
  std::strcpy(h.subject, subject.c_str());
  const std::string stored = "Text of " + subject + std::string(2, '\0');
  h.textLength = static_cast<uint32_t>(stored.size() - 1);
  return area.Append(std::span<const char>(stored.data(), stored.size()), stored, h).result;
}

std::vector<std::string> Subjects(const std::string& data) {
  const std::string bytes = plattest::ReadFile(data);
  std::vector<std::string> out;
  for (size_t at = 0; at + kMsgHeaderSize <= bytes.size(); at += kMsgHeaderSize) {
    MsgHeader h;
    std::memcpy(&h, bytes.data() + at, sizeof h);
    out.emplace_back(h.subject, strnlen(h.subject, sizeof h.subject));
  }
  return out;
}

// Does what a pack does to the files: keeps them as backups (a second name)
// and puts new, empty ones in their place.
void ReplaceKeepingBackups(const plattest::TempDir& dir) {
  for (const char* suffix : {".Data", ".Text", ".Index"}) {
    const std::string live = dir / (std::string("Area") + suffix);
    ASSERT_EQ(::link(live.c_str(), (live + ".Backup").c_str()), 0);
    plattest::WriteFile(live + ".New", "");
    ASSERT_EQ(::rename((live + ".New").c_str(), live.c_str()), 0);
  }
}

}  // namespace

TEST(MsgAreaRewrite, AppendsGoIntoTheFilesThatStandUnderTheNames) {
  // Replaced after an append (files kept open), and right after the open
  // (before the first append looked at them).
  for (const bool appendedBefore : {true, false}) {
    SCOPED_TRACE(appendedBefore ? "kept open" : "just opened");
    plattest::TempDir dir;
    MsgArea area;
    ASSERT_TRUE(area.Open(dir / "Area", true));
    if (appendedBefore) {
      ASSERT_EQ(AppendOne(area, "before"), AppendResult::Ok);
    }
    ReplaceKeepingBackups(dir);
    ASSERT_EQ(AppendOne(area, "after"), AppendResult::Ok);
    EXPECT_EQ(Subjects(dir / "Area.Data"), std::vector<std::string>{"after"});
    EXPECT_EQ(plattest::ReadFile(dir / "Area.Index").size(), kMsgIndexRecordSize);
    EXPECT_EQ(Subjects(dir / "Area.Data.Backup"),
              appendedBefore ? std::vector<std::string>{"before"} : std::vector<std::string>{});
  }
}

TEST(MsgAreaRewrite, AnAppendWaitsWhileTheAreaIsRewritten) {
  plattest::TempDir dir;
  MsgArea area;
  ASSERT_TRUE(area.Open(dir / "Area", true));
  ASSERT_EQ(AppendOne(area, "first"), AppendResult::Ok);
  AreaRewriteLock lock;
  ASSERT_EQ(lock.Take({dir / "Area.Text", dir / "Area.Index", dir / "Area.Data"}, 1000), AreaRewriteLock::Result::Ok);
  plattest::LockWaitWatch watch;
  auto appended = std::async(std::launch::async, [&] { return AppendOne(area, "second"); });
  const auto done = [&] { return appended.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(watch.WaitForWaits(1)) << "the append never waited for the lock";
  EXPECT_FALSE(done()) << "the append went in while the area was held";
  // The rewrite puts new files in place (locked before the rename) and lets go.
  plattest::WriteFile(dir / "Area.Data.New", plattest::ReadFile(dir / "Area.Data"));
  plattest::WriteFile(dir / "Area.Text.New", plattest::ReadFile(dir / "Area.Text"));
  plattest::WriteFile(dir / "Area.Index.New", plattest::ReadFile(dir / "Area.Index"));
  for (const char* suffix : {".Text", ".Index", ".Data"}) {
    const std::string live = dir / (std::string("Area") + suffix);
    ASSERT_TRUE(lock.Add(live + ".New"));
    ASSERT_EQ(::rename((live + ".New").c_str(), live.c_str()), 0);
  }
  EXPECT_FALSE(done()) << "the append went in before the tool let go";
  lock.Release();
  EXPECT_EQ(appended.get(), AppendResult::Ok);
  EXPECT_EQ(Subjects(dir / "Area.Data"), (std::vector<std::string>{"first", "second"}));
  // A second lock waits its time for a writer that holds on, then gives up.
  AreaRewriteLock holder, other;
  ASSERT_EQ(holder.Take({dir / "Area.Text"}, 0), AreaRewriteLock::Result::Ok);
  int told = 0;
  EXPECT_EQ(other.Take({dir / "Area.Text"}, 50, [&] { ++told; }), AreaRewriteLock::Result::Busy);
  EXPECT_EQ(told, 1);
}
