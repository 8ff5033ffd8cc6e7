// A toss on a disk that fills up, swept over the free space it starts
// with, on a small tmpfs of its own (or under a file-size limit where no
// mount can be had): a packet from the hub with messages for an area
// forwarded to six links and messages of unknown areas. After each run on
// the full disk the tosser runs again with room, and then gets the area's
// messages a second time. Message by message, every message is in exactly
// one place for each of its destinations (each link's packet or resend
// packet, the message base, the unknown-area packet), the messages that
// come again are dupes, and nothing empty is left in the inbound.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "OutboundMail.h"
#include "support/SmallDisk.h"
#include "TossFixture.h"
#include "TossMail.h"
#include "TosserFixture.h"
#include "msgbase/MsgHeader.h"
#include "platform/Process.h"
#include "platform/TextFile.h"

namespace {

namespace fs = std::filesystem;
const std::string kVio = TOLLMR_VIO_PATH;

constexpr uint32_t kEchoes = 7;     // serials 1 to 7, for SIX.LINKS
constexpr uint32_t kUnknown = 13;   // serials 101 to 113, for areas nobody has
constexpr uint16_t kLinks[] = {15, 16, 17, 18, 19, 20};

void MakeBbs(const std::string& dir) {
  for (const char* d : {"Inbound", "Outbound", "Message_Bases", "System", "Mailer", "Mailer/Flags"})
    fs::create_directories(dir + "/" + d);
  tossmail::WriteFile(dir + "/TOLLMR.CTL",
                      plat::ToCrLf("LOGFILE TollMr.Log\n" + std::string(kTossControl) +
                                   "ECHO SIX.LINKS 15 2:5047/14 15 16 17 18 19 20\n"));
  tossmail::WriteFile(dir + "/System/Message_Areas",
                      std::string(kTossAreas) + "AREABEGIN\nNAME Six\nNUMBER 15\nAREAEND\n");
  tossmail::WriteUserBase(dir, {"Ann Smith"});
}

tossmail::Packet HubPacket(bool withUnknown) {
  tossmail::Packet p = PacketFrom(14, "SECRET");
  for (uint32_t s = 1; s <= kEchoes; ++s)
    p.messages.push_back(Echo("SIX.LINKS", 14, s, "Echo " + std::to_string(s) + std::string(200, 'e')));
  for (uint32_t s = 101; withUnknown && s < 101 + kUnknown; ++s)
    p.messages.push_back(Echo("NOBODY.HAS." + std::to_string(s % 3), 14, s, "Lost? " + std::string(300, 'u')));
  return p;
}

bool RunTosser(const std::string& dir) {
  plat::ProcessOptions opts;
  opts.workDir = dir;
  opts.timeoutMs = 60000;
  opts.onOutputLine = [](std::string_view) {};
  return plat::RunProcess({kVio, "TOLLMR.CTL", "S"}, opts).Ok();
}

// The MSGID serials of the messages the base holds.
void AddStored(const std::string& base, outboundmail::Copies& copies) {
  const std::string data = tossmail::ReadFile(base + ".Data"), text = tossmail::ReadFile(base + ".Text");
  for (size_t at = 0; at + sizeof(msgbase::MsgHeader) <= data.size(); at += sizeof(msgbase::MsgHeader)) {
    msgbase::MsgHeader h;
    std::memcpy(&h, data.data() + at, sizeof h);
    if (uint64_t{h.textOffset} + h.textLength > text.size()) continue;
    ++copies[{13, outboundmail::SerialOf(text.substr(h.textOffset, h.textLength))}];
  }
}

// Where every message is: link packets and resend packets by link, the
// base and the retry packets as node 13 (us), the unknown-area packet as
// node 0.
outboundmail::Copies Places(const std::string& dir, std::string& report) {
  outboundmail::Copies copies;
  std::string why;
  if (!outboundmail::AddFolder(dir + "/Outbound", dir + "/unpacked", copies, &why) ||
      !outboundmail::AddFolder(dir + "/Inbound", dir + "/unpacked", copies, &why))
    report += why;
  AddStored(dir + "/Message_Bases/Six", copies);
  // Mail that could not be stored waits in a retry packet for a later run.
  for (const char* retry : {"RETRY.$$$", "RETRY.IMP"})
    if (fs::exists(dir + "/Inbound/" + retry))
      outboundmail::AddPacketAs(tossmail::ReadFile(dir + "/Inbound/" + retry), 13, copies);
  // A packet a message of which could be neither stored nor kept in the
  // retry packet is kept whole for the sysop ("*.KEP"): the one place of
  // what it holds for this system.
  for (const auto& e : fs::directory_iterator(dir + "/Inbound")) {
    const std::string name = e.path().filename().string();
    if (name.find(".KEP") == std::string::npos) continue;
    outboundmail::Copies kept;
    outboundmail::AddPacketAs(tossmail::ReadFile(e.path().string()), 13, kept);
    for (const auto& [key, n] : kept) copies[{static_cast<uint16_t>(key.second > kEchoes ? 0 : 13), key.second}] += n;
  }
  return copies;
}

outboundmail::Copies Expected() {
  outboundmail::Copies expected;
  for (uint32_t s = 1; s <= kEchoes; ++s) {
    for (uint16_t link : kLinks) expected[{link, s}] = 1;
    expected[{13, s}] = 1;
  }
  for (uint32_t s = 101; s < 101 + kUnknown; ++s) expected[{0, s}] = 1;
  return expected;
}

// One case: the toss with `freeBytes` left, again with room, then the
// area's messages once more. 0 when every message is where it belongs;
// else 1 and the report says what is wrong. `lost` gets the messages
// found nowhere after the run with room.
int OneCase(const std::string& dir, long freeBytes, bool mounted, std::string& report, int& lost) {
  MakeBbs(dir);
  tossmail::WriteFile(dir + "/Inbound/0000abcd.pkt", tossmail::Encode(HubPacket(true)));
  if (mounted) {
    smalldisk::FillLeaving(dir, freeBytes);
    RunTosser(dir);
    fs::remove(dir + "/filler");
  } else {
    smalldisk::FileSizeLimit limit(static_cast<rlim_t>(freeBytes) + 512);
    RunTosser(dir);
  }
  if (!RunTosser(dir)) report += "the run with room failed\n";

  const outboundmail::Copies expected = Expected();
  const outboundmail::Copies found = Places(dir, report);
  std::string missing;
  for (const auto& [key, n] : expected)
    if (!found.count(key)) {
      ++lost;
      missing += " " + std::to_string(key.first) + "/" + std::to_string(key.second);
    }
  if (found != expected)
    report += "after the run with room:\n" + outboundmail::Describe(found, 1) + "missing:" + missing + "\n";
  for (const auto& e : fs::directory_iterator(dir + "/Inbound")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("U.", 0) != 0 && name.rfind("RETRY.", 0) != 0 && name.find(".KEP") == std::string::npos)
      report += "left in the inbound: " + name + "\n";
  }

  // The area's messages again: all dupes, nothing goes anywhere.
  tossmail::WriteFile(dir + "/Inbound/0000abce.pkt", tossmail::Encode(HubPacket(false)));
  if (!RunTosser(dir)) report += "the run with the dupes failed\n";
  const outboundmail::Copies again = Places(dir, report);
  if (again != found) report += "the messages again were not all dupes:\n" + outboundmail::Describe(again, 1);
  for (const auto& e : fs::directory_iterator(dir + "/Inbound"))
    if (e.is_regular_file() && e.file_size() == 0) report += "empty file left: " + e.path().filename().string() + "\n";
  if (!report.empty()) report += "the log:\n" + tossmail::ReadFile(dir + "/TollMr.Log");
  return report.empty() ? 0 : 1;
}

// From no room at all to a little more than the toss needs (a run writes
// about 80 KiB here), three pages at a time: one case each, so that the
// cases run side by side and each has its own time.
class FullDisk : public ::testing::TestWithParam<long> {};

TEST_P(FullDisk, EveryMessageIsInExactlyOnePlaceWhereverTheDiskFillsUp) {
  const long freeKb = GetParam();
  TempBbs bbs;
  const std::string dir = bbs.PathOf("disk");
  fs::create_directories(dir);
  const std::string reportFile = bbs.PathOf("report"), lostFile = bbs.PathOf("lost");
  const int status = smalldisk::InChild(dir, "1m", 1L << 30, [&](bool mounted) {
    std::string report;
    int lost = 0;
    const int rc = OneCase(dir, freeKb * 1024, mounted, report, lost);
    tossmail::WriteFile(reportFile, report);
    tossmail::WriteFile(lostFile, std::to_string(lost));
    return rc;
  });
  const int lost = std::atoi(tossmail::ReadFile(lostFile).c_str());
  fs::remove_all(dir);
  EXPECT_EQ(status, 0) << "free " << freeKb << " KiB: " << lost << " messages lost:\n"
                       << tossmail::ReadFile(reportFile);
  RecordProperty("lost", lost);
}

INSTANTIATE_TEST_SUITE_P(FreeKiB, FullDisk, ::testing::Values(0L, 12L, 24L, 36L, 48L, 60L, 72L, 84L));

}  // namespace
