// The toss's open message areas: kept open across changes of area up to
// their bound, the least recently used closed first, and the bound taken
// from the descriptors the process may open.
#include "tosser/toss/AreaCache.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "msgbase/MsgHeader.h"
#include "support/TempDir.h"

using namespace tosser::toss;
using namespace tosser::mailstore;

namespace {

bool Append(msgbase::MsgArea* area, const std::string& text) {
  if (!area) return false;
  msgbase::MsgHeader h{};
  std::strcpy(h.from, "Sender");
  std::string stored = text;
  h.textLength = static_cast<uint32_t>(stored.size() + 1);
  stored.append(2, '\0');
  return area->Append(stored, text, h).result == msgbase::AppendResult::Ok;
}

TEST(AreaCache, KeepsAreasOpenUpToItsBoundLeastRecentlyUsedClosedFirst) {
  plattest::TempDir dir;
  AreaCache cache(2);
  msgbase::MsgArea* one = cache.Get(1, dir / "One", true);
  ASSERT_TRUE(Append(one, "first"));
  ASSERT_TRUE(Append(cache.Get(2, dir / "Two", true), "second"));
  // Area 1 is still open: the same handle, now the most recently used.
  EXPECT_EQ(cache.Get(1, dir / "One", true), one);
  ASSERT_TRUE(Append(one, "third"));
  // A third area closes area 2, not area 1.
  ASSERT_TRUE(Append(cache.Get(3, dir / "Three", true), "fourth"));
  EXPECT_EQ(cache.OpenCount(), 2u);
  EXPECT_EQ(cache.Get(1, dir / "One", true), one);
  // Area 2 opens again and goes on behind what it has.
  ASSERT_TRUE(Append(cache.Get(2, dir / "Two", true), "fifth"));
  EXPECT_EQ(plattest::ReadFile(dir / "Two.Text"), std::string("second\0\0fifth\0\0", 15));
  EXPECT_EQ(plattest::ReadFile(dir / "One.Text"), std::string("first\0\0third\0\0", 14));
  // Asked without the index, the area is opened again that way.
  msgbase::MsgArea* plain = cache.Get(2, dir / "Two", false);
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->HasIndex());

  // An area that cannot be opened leaves nothing of it open.
  EXPECT_EQ(cache.Get(4, dir / "Missing/Four", true), nullptr);
  EXPECT_EQ(cache.OpenCount(), 2u);
  cache.Close();
  EXPECT_EQ(cache.OpenCount(), 0u);
}

TEST(AreaCache, AreasInTurnOverMoreThanItHoldsGoOnWhereTheyWere) {
  // Which areas stay open is KeptCache's choice (tested there); here every
  // area, kept or reopened, goes on behind what it has, within the bound.
  plattest::TempDir dir;
  AreaCache cache(4);
  auto base = [&](int a) { return dir / ("Area" + std::to_string(a)); };
  for (int round = 0; round < 3; ++round)
    for (int a = 0; a < 6; ++a) {
      ASSERT_TRUE(Append(cache.Get(a, base(a), true), "r" + std::to_string(round)));
      EXPECT_LE(cache.OpenCount(), 4u);
    }
  for (int a = 0; a < 6; ++a)
    EXPECT_EQ(plattest::ReadFile(base(a) + ".Text"), std::string("r0\0\0r1\0\0r2\0\0", 12)) << a;
  size_t open = 0;
  cache.ForEachOpen([&](msgbase::MsgArea& files) {
    EXPECT_TRUE(files.IsOpen());
    ++open;
  });
  EXPECT_EQ(open, 4u);
}

TEST(AreaCache, AreaFilesThatWentAreOpenedAgain) {
  plattest::TempDir dir;
  AreaCache cache(4);
  ASSERT_TRUE(Append(cache.Get(1, dir / "One", true), "first"));
  for (const char* gone : {"One.Text", "One.Index", "One.Data"}) {
    SCOPED_TRACE(gone);
    ASSERT_EQ(::unlink((dir / gone).c_str()), 0);
    ASSERT_TRUE(Append(cache.Get(1, dir / "One", true), "again"));
    EXPECT_FALSE(plattest::ReadFile(dir / gone).empty());
  }
  // Replaced by another file of its name (as a packer does): the new one.
  plattest::WriteFile(dir / "New.Text", "");
  ASSERT_EQ(::rename((dir / "New.Text").c_str(), (dir / "One.Text").c_str()), 0);
  ASSERT_TRUE(Append(cache.Get(1, dir / "One", true), "last"));
  EXPECT_EQ(plattest::ReadFile(dir / "One.Text"), std::string("last\0\0", 6));
}

TEST(AreaCache, TheBoundFollowsTheDescriptorLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct Case {
    rlim_t soft;
    size_t areas;
  };
  const Case cases[] = {{1024, 256}, {400, 48}, {259, 1}, {100, 1}, {13000, 4248}, {26000, 8192}};
  for (const Case& c : cases) {
    if (c.soft > saved.rlim_max) continue;
    rlimit lim = saved;
    lim.rlim_cur = c.soft;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(AreaCache::DefaultCapacity(), c.areas) << "soft limit " << c.soft;
    EXPECT_EQ(AreaCache().Capacity(), c.areas);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
