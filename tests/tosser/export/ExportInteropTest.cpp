// Our exported echomail and netmail tossed by an independent tosser
// (crashmail, set to type 2+ packets for the link): every message arrives
// whole in its area.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ExportFixture.h"
#include "platform/TextCase.h"
#include "tosser/export/EchomailExport.h"
#include "tosser/export/NetmailExport.h"

using namespace tosser::exporting;
using namespace msgbase;

namespace {

// Splits PATH at ':' and checks each folder for the program, falling back to "/usr/bin:/bin" when
// PATH is unset. For example, "/a:/b" checks "/a/crashmail" and then "/b/crashmail". Because the
// loop runs while start <= size, an empty last entry is tried as "/crashmail".
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', start), dirs.size());
    if (std::filesystem::exists(dirs.substr(start, end - start) + "/" + program)) return true;
    start = end + 1;
  }
  return false;
}

struct StoredMsg {
  std::string from, to, subject, text;
};

// The "*.msg" files of a folder, by number.
std::vector<StoredMsg> StoredMsgs(const std::string& dir) {
  // Pairs of the name's leading number (from atol) and the path, so "10.msg" sorts after "2.msg";
  // a name with no leading digits sorts as 0.
  std::vector<std::pair<long, std::string>> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 4 && plat::EndsWithNoCase(name, ".msg"))
      files.emplace_back(std::atol(name.c_str()), e.path().string());
  }
  std::sort(files.begin(), files.end());
  std::vector<StoredMsg> out;
  for (const auto& f : files) {
    std::ifstream in(f.second, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file shorter than the 190-byte header has no text and is skipped.
    if (bytes.size() < 190) continue;
    StoredMsg m;
    // The header holds from at 0 (36 bytes), to at 36 (36 bytes) and subject at 72 (72 bytes);
    // c_str() cuts each field at its first NUL, and the text at 190 is cut the same way.
    m.from = bytes.substr(0, 36).c_str();
    m.to = bytes.substr(36, 36).c_str();
    m.subject = bytes.substr(72, 72).c_str();
    m.text = bytes.substr(190).c_str();
    out.push_back(m);
  }
  return out;
}

class ExportInteropTest : public ExportFixture {};

TEST_F(ExportInteropTest, CrashmailTossesOurEchomailAndNetmailWhole) {
  if (!OnPath("crashmail")) GTEST_SKIP() << "crashmail is not installed (scripts/deps.sh installs it)";
  // The link 1:2/14 is set to type 2+ packets, gets ECHO.ONE, and is the HOLD route for its own
  // node, so both netmail and echomail land in the same P packet.
  ASSERT_EQ(Setup("ADDRCONTROL 1:2/14 . 0 TYPE2+\nECHO ECHO.ONE 10 1:2/14\nROUTE 1.2.14.*.fidonet HOLD 1:2/14\n",
                  AreaLines("Netmail", 1) + AreaLines("One", 10)),
            0);
  // Forty lines make the second message long enough for MsgTextCompress to return a compressed
  // form.
  const std::string longBody = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "Line " + std::to_string(i) + " of a long local message\r";
    return s;
  }();
  LocalMessage first;
  first.subject = "First";
  first.text = "\001MSGID: 1:2/1@fidonet 12345678\rShort one\r";
  LocalMessage second;
  second.subject = "Second";
  second.text = "\001MSGID: 1:2/1@fidonet 12345679\r" + longBody;
  second.compress = true;
  Add("One", first);
  Add("One", second);
  LocalMessage net;
  net.status = kMsgStatusNetmail;
  net.to = "Crash Sysop";
  net.subject = "Netmail";
  net.destZone = 1, net.destNet = 2, net.destNode = 14;
  net.text = "\001MSGID: 1:2/1@fidonet 1234567a\rNetmail body\r";
  Add("Netmail", net);

  NetmailExport(Ctx(), Packets());
  EchomailScan(Ctx(), Packets(), Dupes());
  // The six bytes at offset 40 of the packet header must carry the type 2+ marks, or crashmail's
  // result would not show that this variant is read correctly.
  ASSERT_EQ(Read("out/P.1.2.14.0.fidonet").substr(40, 6), std::string("\0\1\0\0\1\0", 6))
      << "not a type 2+ header";

  const std::string cm = PathOf("cm");
  for (const char* d : {"inbound", "outbound", "tmp", "packets", "msg/echo", "msg/net", "msg/bad"})
    std::filesystem::create_directories(cm + "/" + d);
  // crashmail plays 1:2/14 and knows our node 1:2/1 as the sender. The netmail folder, a BAD area
  // and ECHO.ONE are all stored as *.msg files, and DUPEMODE BAD sends any rejected message to
  // msg/bad, where it can be found.
  std::ofstream(cm + "/crashmail.prefs")
      << "SYSOP \"Test\"\nLOGFILE \"" << cm << "/crashmail.log\"\nLOGLEVEL 3\nDUPEFILE \"" << cm
      << "/dupes\" 200\nDUPEMODE BAD\nDEFAULTZONE 1\nINBOUND \"" << cm << "/inbound\"\nOUTBOUND \"" << cm
      << "/outbound\"\nTEMPDIR \"" << cm << "/tmp\"\nCREATEPKTDIR \"" << cm << "/tmp\"\nPACKETDIR \"" << cm
      << "/packets\"\nSTATSFILE \"" << cm << "/stats\"\nAKA 1:2/14.0\nDOMAIN \"fidonet\"\nNODE 1:2/1.0 \"\" \"\"\n"
      << "NETMAIL \"NETMAIL\" 1:2/14.0 MSG \"" << cm << "/msg/net\"\n"
      << "AREA \"BAD\" 1:2/14.0 MSG \"" << cm << "/msg/bad\"\n"
      << "AREA \"ECHO.ONE\" 1:2/14.0 MSG \"" << cm << "/msg/echo\"\nEXPORT 1:2/1.0\n";
  // The packet is copied into crashmail's inbound under a ".pkt" name.
  std::filesystem::copy_file(PathOf("out/P.1.2.14.0.fidonet"), cm + "/inbound/0000abcd.pkt");
  const std::string command =
      "crashmail SETTINGS '" + cm + "/crashmail.prefs' TOSS >'" + cm + "/out.txt' 2>&1";
  // crashmail's output is sent to out.txt so that a failing run shows it.
  ASSERT_EQ(std::system(command.c_str()), 0) << Read("cm/out.txt");

  const std::vector<StoredMsg> echo = StoredMsgs(cm + "/msg/echo");
  ASSERT_EQ(echo.size(), 2u) << Read("cm/crashmail.log");
  EXPECT_EQ(echo[0].subject, "First");
  EXPECT_EQ(echo[0].from, "Sysop");
  EXPECT_NE(echo[0].text.find("Short one\r"), std::string::npos) << echo[0].text;
  EXPECT_EQ(echo[1].subject, "Second");
  EXPECT_NE(echo[1].text.find(longBody), std::string::npos) << echo[1].text;

  const std::vector<StoredMsg> netmail = StoredMsgs(cm + "/msg/net");
  ASSERT_EQ(netmail.size(), 1u) << Read("cm/crashmail.log");
  EXPECT_EQ(netmail[0].to, "Crash Sysop");
  EXPECT_EQ(netmail[0].subject, "Netmail");
  EXPECT_NE(netmail[0].text.find("Netmail body\r"), std::string::npos) << netmail[0].text;
  // An empty bad area shows that crashmail rejected none of the three messages as dupes or for any
  // other reason.
  EXPECT_TRUE(StoredMsgs(cm + "/msg/bad").empty());
}

}  // namespace
