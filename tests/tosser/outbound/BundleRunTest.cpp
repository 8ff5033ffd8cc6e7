// Bundles across runs of the real tollmr_vio with the real zip: runs that
// follow each other within a second, and runs right after a large toss
// whose routings (MAXFEED) named many members ahead of the clock. Every
// message a link is owed is found exactly once, in its bundle or its
// packet, and none goes the hub's way.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "OutboundMail.h"
#include "TossFixture.h"
#include "TossMail.h"
#include "TosserFixture.h"
#include "platform/TextFile.h"

namespace {

namespace fs = std::filesystem;
const std::string kVio = TOLLMR_VIO_PATH;

// Our links 15 and 16 get zip bundles of their own; the rest of zone 2
// goes through the hub 14, as on the demo BBS.
const char* const kRoutes =
    "ROUTE 2.5047.15.*.* C SAME zip -q -j\n"
    "ROUTE 2.5047.16.*.* C SAME zip -q -j\n"
    "ROUTE 2.*.*.0.* H 2:5047/14 zip -q -j\n";

void MakeBbs(const TempBbs& bbs, const std::string& extra) {
  for (const char* d : {"Inbound", "Outbound", "Message_Bases", "System", "Mailer", "Mailer/Flags"})
    fs::create_directories(bbs.PathOf(d));
  bbs.Write("TOLLMR.CTL", plat::ToCrLf("LOGFILE TollMr.Log\n" + std::string(kTossControl) + kRoutes + extra));
  bbs.Write("System/Message_Areas", kTossAreas);
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
}

// Tosses a packet from the hub with the messages of serials [first, last)
// for THREE.LINKS (links 14, 15 and 16) and routes.
void TossRun(const TempBbs& bbs, uint32_t first, uint32_t last) {
  tossmail::Packet p = PacketFrom(14, "SECRET");
  for (uint32_t s = first; s < last; ++s) p.messages.push_back(Echo("THREE.LINKS", 14, s, "Message " + std::to_string(s)));
  bbs.Write("Inbound/" + std::to_string(first) + ".pkt", tossmail::Encode(p));
  std::string output;
  const plat::ProcessResult r = RunWithKillPoint(kVio, bbs, 0, {"S"}, &output);
  ASSERT_TRUE(r.exited && r.exitCode == 0) << output;
  ASSERT_FALSE(bbs.Exists("Inbound/" + std::to_string(first) + ".pkt"));
}

// Each of the serials [1, last) once for 15 and once for 16, nothing else.
void ExpectEachMessageOnce(const TempBbs& bbs, uint32_t last) {
  outboundmail::Copies copies;
  std::string why;
  EXPECT_TRUE(outboundmail::AddFolder(bbs.PathOf("Outbound"), bbs.PathOf("unpacked"), copies, &why)) << why;
  outboundmail::Copies expected;
  for (uint32_t s = 1; s < last; ++s) expected[{15, s}] = expected[{16, s}] = 1;
  EXPECT_EQ(copies.size(), expected.size());
  EXPECT_TRUE(copies == expected) << "lost or doubled:\n"
                                  << outboundmail::Describe(copies, 1) << "missing: "
                                  << [&] {
                                       std::string m;
                                       for (const auto& [key, n] : expected)
                                         if (!copies.count(key)) m += std::to_string(key.first) + "/" + std::to_string(key.second) + " ";
                                       return m;
                                     }();
  EXPECT_FALSE(bbs.LogHas("TollMr.Log", "appears to have failed")) << bbs.Read("TollMr.Log");
}

TEST(BundleRuns, RunsInTheSameSecondAddToTheBundlesAndReplaceNothing) {
  TempBbs bbs;
  ASSERT_NO_FATAL_FAILURE(MakeBbs(bbs, ""));
  // A toss and a run right behind it, as a cron script or the demo does it,
  // twice over: most of the runs start in the second of the last.
  uint32_t next = 1;
  for (int pair = 0; pair < 2; ++pair) {
    ASSERT_NO_FATAL_FAILURE(TossRun(bbs, next, next + 3));
    ASSERT_NO_FATAL_FAILURE(TossRun(bbs, next + 3, next + 5));
    next += 5;
  }
  ExpectEachMessageOnce(bbs, next);
}

TEST(BundleRuns, RunsRightAfterALargeTossReplaceNothing) {
  TempBbs bbs;
  // Routing every 8 messages gives each pass new member names.
  ASSERT_NO_FATAL_FAILURE(MakeBbs(bbs, "MAXFEED 8\n"));
  ASSERT_NO_FATAL_FAILURE(TossRun(bbs, 1, 121));
  uint32_t next = 121;
  for (int run = 0; run < 3; ++run, next += 2) ASSERT_NO_FATAL_FAILURE(TossRun(bbs, next, next + 2));
  ExpectEachMessageOnce(bbs, next);
}

}  // namespace
