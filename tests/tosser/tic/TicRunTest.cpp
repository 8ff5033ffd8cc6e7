// The real tollmr_vio with the FI letters on a temporary BBS: a file echo
// from the hub (a real zip, its CRC from another CRC-32 implementation)
// lands in the file base, read back through libzarn, and goes on to a
// downlink with a new TIC.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TosserFixture.h"
#include "filebase/Zarn.h"
#include "platform/Process.h"
#include "tosser/ftn/Address.h"
#include "tosser/tic/TicFile.h"

namespace {

const std::string kVio = TOLLMR_VIO_PATH;

// Runs a program in a folder; its exit code (-1 when it did not end) and
// its output.
int RunIn(const std::vector<std::string>& argv, const std::string& dir, std::string* output = nullptr) {
  plat::ProcessOptions opts;
  opts.workDir = dir;
  opts.timeoutMs = 30000;
  std::string out;
  opts.onOutputLine = [&](std::string_view line) { out.append(line).append("\n"); };
  const plat::ProcessResult r = plat::RunProcess(argv, opts);
  if (output) *output = out;
  return r.exited ? r.exitCode : -1;
}

TEST(TicRun, AFileEchoFromTheHubLandsInTheFileBaseAndGoesToTheDownlink) {
  TempBbs bbs;
  for (const char* dir : {"Inbound", "Hold", "Outbound", "Ul", "Files", "System", "Stage"})
    ASSERT_EQ(mkdir(bbs.PathOf(dir).c_str(), 0755), 0);
  bbs.Write("System/File_Areas",
            "AREABEGIN\r\nNAME     Hub files\r\nNUMBER   12\r\nULPATH   Ul\r\nDLPATH   Ul\r\nAREAEND\r\n");
  bbs.Write("File.Control",
            "FILEAREA 12 HUBFILES\r\n"
            "2:5047/1   HubPw   R\r\n"
            "2:5047/20  DownPw  H\r\n");
  bbs.WriteControlFile("HOLD Hold\nOUTBOUND Outbound\nFILEAREA File.Control\nVERBOSE 2\n");
  ASSERT_EQ(ZARNINIT(), 0u);
  FileBaseHandle* h = nullptr;
  ASSERT_EQ(ZARNOPEN(bbs.PathOf("Files").c_str(), &h, 1), 0u);
  ZARNCLOSE(h);

  // The mailer stored the file in lower case.
  bbs.Write("Stage/readme.txt", std::string(3000, 'r') + "\nthe file echo's file\n");
  ASSERT_EQ(RunIn({"zip", "-q", "-j", "foo.zip", "readme.txt"}, bbs.PathOf("Stage")), 0);
  std::filesystem::rename(bbs.PathOf("Stage/foo.zip"), bbs.PathOf("Inbound/foo.zip"));
  std::string crc;
  ASSERT_EQ(RunIn({"python3", "-c",
                   "import sys, zlib; print('%08X' % zlib.crc32(open(sys.argv[1], 'rb').read()))",
                   bbs.PathOf("Inbound/foo.zip")},
                  bbs.Dir(), &crc),
            0);
  crc.resize(8);
  bbs.Write("Inbound/12345678.TIC",
            "Area HUBFILES\r\nOrigin 2:5047/1\r\nFrom 2:5047/1\r\nFile FOO.ZIP\r\nDesc A file from the hub\r\n"
            "CRC " + crc + "\r\nPath 2:5047/1 1700000000 Tue Nov 14 22:13:20 2023 GMT\r\nSeenby 2:5047/1\r\n"
            "Pw HubPw\r\n");
  const std::string zipBytes = bbs.Read("Inbound/foo.zip");

  TosserProcess run(kVio, bbs, {"TOLLMR.CTL", "FI", "S"});
  ASSERT_TRUE(run.Wait(60000)) << run.Output();
  ASSERT_TRUE(run.Result().exited);
  EXPECT_EQ(run.Result().exitCode, 0) << run.Output();

  // In the file base, with its description.
  ASSERT_EQ(ZARNOPEN(bbs.PathOf("Files").c_str(), &h, 0), 0u);
  ASSERT_EQ(ZARNFINDEXACT(h, "FOO.ZIP", 12), 0u);
  EXPECT_EQ(ZARNGETFILESIZE(h), zipBytes.size());
  char text[ZARN_DESCRIPTION_SIZE] = {};
  ZARNGETFILEDESCRIPTION(h, text);
  EXPECT_STREQ(text, "A file from the hub\n");
  ZARNGETPATHNAME(h, text);
  EXPECT_STREQ(text, "UL\\");
  ZARNCLOSE(h);
  ZARNDEINIT();

  // In the area's folder, intact; nothing left in the inbound.
  EXPECT_EQ(bbs.Read("Ul/FOO.ZIP"), zipBytes);
  EXPECT_EQ(RunIn({"unzip", "-tq", "Ul/FOO.ZIP"}, bbs.Dir()), 0);
  EXPECT_FALSE(bbs.Exists("Inbound/12345678.TIC"));
  EXPECT_FALSE(bbs.Exists("Inbound/foo.zip"));

  // On its way to the downlink: the flow file names the file and the new
  // TIC, which carries our address, the downlink's password and the CRC.
  const std::string flow = bbs.Read("Outbound/H.2.5047.20.0.fidonet");
  ASSERT_EQ(flow.rfind("Ul/FOO.ZIP\r\n^Hold/TM", 0), 0u) << flow;
  const std::string work = flow.substr(flow.find('^') + 1, flow.size() - flow.find('^') - 3);
  tosser::ftn::NodeEntry own;
  own.zone = 2, own.net = 5047, own.node = 13, own.domain = "fidonet";
  tosser::tic::TicRecord out;
  ASSERT_EQ(tosser::tic::TicRead(bbs.PathOf(work), out, &own), 0);
  EXPECT_EQ(out.area, "HUBFILES");
  EXPECT_EQ(out.file, "FOO.ZIP");
  EXPECT_EQ(tosser::ftn::Ftn4DText(out.from), "2:5047/13.0");
  EXPECT_EQ(out.password, "DownPw");
  EXPECT_TRUE(out.hasCrc);
  char crcText[16];
  std::snprintf(crcText, sizeof crcText, "%08X", out.crc);
  EXPECT_EQ(crcText, crc);
  EXPECT_EQ(out.paths.size(), 2u);
  ASSERT_EQ(out.seenby.size(), 2u);
  EXPECT_EQ(tosser::ftn::Ftn4DText(out.seenby[1]), "2:5047/20.0");

  const std::string log = bbs.Read("TollMr.Log");
  EXPECT_NE(log.find("Sent H to 2:5047/20.0@fidonet files Ul/FOO.ZIP and Hold/TM"), std::string::npos) << log;
  EXPECT_EQ(log.find("HubPw"), std::string::npos);
  EXPECT_EQ(log.find("DownPw"), std::string::npos);
}

}  // namespace
