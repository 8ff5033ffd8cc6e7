// The toss end to end: the real tollmr_vio on a temporary BBS, with bundles
// made by the real zip and arj, names as Linux mailers write them, a packet
// with a wrong password, garbage between messages, MAXFEED small enough to
// route in the middle of the toss, the same mail a second time, and a
// tosser killed half-way through a large packet.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "TossFixture.h"
#include "TossMail.h"
#include "TosserFixture.h"
#include "support/TracedChild.h"
#include "platform/Process.h"
#include "msgbase/MsgHeader.h"
#include "tosser/toss/PersonalMail.h"

using namespace msgbase;
using namespace tosser::toss;

extern char** environ;

namespace {

const std::string kVio = TOLLMR_VIO_PATH;
namespace fs = std::filesystem;
using tossmail::Packet;

const char* const kArchivers =
    "22\r\n"
    "ZIP\r\nZIP\r\n0\r\nzip -q -j\r\nunzip -o -j -qq\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\nPK\\x03\\x04\r\n"
    "zip\r\nzip\r\n0\r\n0\r\n0\r\n0\r\n0\r\nZ\r\n"
    "ARJ\r\nARJ\r\n0\r\narj a -e -y -i\r\narj e -y -i\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\\x60\\xEA\r\n"
    "arj\r\narj\r\n0\r\n0\r\n0\r\n0\r\n0\r\nA\r\n";

void MakeBbs(const TempBbs& bbs, const std::string& extra = "") {
  for (const char* d : {"Inbound", "Outbound", "Message_Bases", "System", "Mailer", "Mailer/Flags", "Stage"})
    fs::create_directories(bbs.PathOf(d));
  std::string ctl = "LOGFILE TollMr.Log\n" + std::string(kTossControl) + extra;
  std::string crlf;
  for (char c : ctl) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  bbs.Write("TOLLMR.CTL", crlf);
  bbs.Write("System/Message_Areas", kTossAreas);
  bbs.Write("Archivers", kArchivers);
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith", "Bob Jones|Captain"}));
}

// Runs a program in a directory; its exit code, or -1.
int Run(const std::vector<std::string>& argv, const std::string& dir) {
  plat::ProcessOptions opts;
  opts.workDir = dir;
  opts.timeoutMs = 30000;
  opts.onOutputLine = [](std::string_view) {};
  const plat::ProcessResult r = plat::RunProcess(argv, opts);
  return r.exited ? r.exitCode : -1;
}

// A bundle made by the real archiver from packets in Stage, moved into
// Inbound under the mailer's name.
void Bundle(const TempBbs& bbs, const std::string& archiver, const std::string& name,
            const std::map<std::string, std::string>& packets) {
  const std::string stage = bbs.PathOf("Stage");
  std::vector<std::string> argv;
  std::string archive;
  if (archiver == "zip") {
    archive = "bundle.zip";
    argv = {"zip", "-q", "-j", archive};
  } else {
    archive = "bundle.arj";
    argv = {"arj", "a", "-e", "-y", "-i", archive};
  }
  for (const auto& [file, bytes] : packets) {
    ASSERT_TRUE(tossmail::WriteFile(stage + "/" + file, bytes));
    argv.push_back(file);
  }
  ASSERT_EQ(Run(argv, stage), 0) << archiver;
  fs::rename(stage + "/" + archive, bbs.PathOf("Inbound/" + name));
  for (const auto& [file, bytes] : packets) fs::remove(stage + "/" + file);
}

int RunTosser(const TempBbs& bbs, std::string* output = nullptr) {
  TosserProcess p(kVio, bbs, {"TOLLMR.CTL", "S"});
  if (!p.Wait(60000)) return -1;
  if (output) *output = p.Output();
  return p.Result().exited ? p.Result().exitCode : -1;
}

std::vector<MsgHeader> Headers(const TempBbs& bbs, const std::string& base) {
  const std::string data = bbs.Read(base + ".Data");
  std::vector<MsgHeader> out(data.size() / sizeof(MsgHeader));
  if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * sizeof(MsgHeader));
  return out;
}

// The MSGID serials of the stored messages of a base.
std::multiset<uint32_t> StoredSerials(const TempBbs& bbs, const std::string& base) {
  const std::string text = bbs.Read(base + ".Text");
  std::multiset<uint32_t> serials;
  for (const MsgHeader& h : Headers(bbs, base)) {
    const uint32_t offset = h.textOffset, length = h.textLength;
    if (offset + length > text.size()) continue;
    const std::string t = text.substr(offset, length);
    const size_t at = t.find("\001MSGID: ");
    if (at == std::string::npos) continue;
    const size_t blank = t.find(' ', at + 8);
    serials.insert(static_cast<uint32_t>(std::stoul(t.substr(blank + 1, 8), nullptr, 16)));
  }
  return serials;
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                           [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

std::vector<std::string> LogLines(const TempBbs& bbs) {
  std::vector<std::string> lines;
  std::string log = bbs.Read("TollMr.Log");
  for (size_t start = 0, end; start < log.size(); start = end + 1) {
    end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> InboundFiles(const TempBbs& bbs) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(bbs.PathOf("Inbound"))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TossRun, BundlesLoosePacketsPasswordsGarbageAndASecondRunOfTheSameMail) {
  TempBbs bbs;
  MakeBbs(bbs, "MAXFEED 2\nROUTE 2.*.*.*.* C SAME\n");

  Packet loose = PacketFrom(14, "SECRET");
  for (uint32_t s : {1u, 2u, 3u}) loose.messages.push_back(Echo("THREE.LINKS", 14, s, "Loose " + std::to_string(s)));
  loose.messages.push_back(Echo("ONE.LINK", 14, 4, "Loose four"));
  Packet zipped = PacketFrom(14, "SECRET");
  for (uint32_t s : {5u, 6u, 7u, 1u}) zipped.messages.push_back(Echo("THREE.LINKS", 14, s, "Zipped " + std::to_string(s)));
  Packet arjed = PacketFrom(14, "SECRET");
  arjed.messages = {Echo("ONE.LINK", 14, 8, "Arj eight"), Echo("ONE.LINK", 14, 9, "Arj nine")};
  arjed.between = {"", std::string("\x01\x02\x03 garbage between \x00\x00\x05", 24)};

  Packet once = PacketFrom(14, "SECRET");
  once.messages = {Netmail(14, Node(13), "ann smith"), Echo("NOWHERE", 14, 11, "Lost area")};
  Packet bad = PacketFrom(14, "WRONG");
  bad.messages = {Echo("THREE.LINKS", 14, 10, "Refused")};

  auto deliver = [&](bool withOnce) {
    bbs.Write("Inbound/0000abcd.pkt", tossmail::Encode(loose));
    Bundle(bbs, "zip", "0000fff3.we0", {{"0000aaaa.pkt", tossmail::Encode(zipped)}});
    Bundle(bbs, "arj", "0000fff4.th1", {{"0000bbbb.pkt", tossmail::Encode(arjed)}});
    if (withOnce) {
      bbs.Write("Inbound/0000cccc.PKT", tossmail::Encode(once));
      bbs.Write("Inbound/badpass.pkt", tossmail::Encode(bad));
    }
  };

  deliver(true);
  std::string output;
  ASSERT_EQ(RunTosser(bbs, &output), 0);
  const std::vector<std::string> log1 = LogLines(bbs);
  EXPECT_EQ(StoredSerials(bbs, "Message_Bases/Three"), (std::multiset<uint32_t>{1, 2, 3, 5, 6, 7}));
  EXPECT_EQ(StoredSerials(bbs, "Message_Bases/One"), (std::multiset<uint32_t>{4, 8, 9}));
  EXPECT_EQ(Headers(bbs, "Message_Bases/Netmail").size(), 1u);
  EXPECT_EQ(bbs.Read("Personal_Mail/Ann Smith").size(), sizeof(PersonalMailEntry));
  // Everything tossed is gone; what was refused or not ours stays aside.
  EXPECT_EQ(InboundFiles(bbs), (std::vector<std::string>{"U.2.5047.14.0.fidonet.PKT", "badpass.BAD"}));
  EXPECT_EQ(CountOf(log1, "PASSWORD MISMATCH"), 1u);
  for (const std::string& line : log1) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("WRONG"), std::string::npos) << line;
  }
  // Six messages passed to 15 and 16, routed every two: at least twice
  // during the toss besides the routing at its end.
  EXPECT_GE(CountOf(log1, "Routing P flavor packets"), 4u);
  for (const char* link : {"Outbound/P.2.5047.15.0.fidonet", "Outbound/P.2.5047.16.0.fidonet"}) {
    const tossmail::ReadPacket p = tossmail::Decode(bbs.Read(link));
    EXPECT_TRUE(p.ok) << link;
    EXPECT_EQ(p.messages.size(), 6u) << link;
  }
  EXPECT_NE(bbs.Read("Outbound/C.2.5047.15.0.fidonet").find("^" + fs::canonical(bbs.PathOf("Outbound")).string() + "/P.2.5047.15.0.fidonet"),
            std::string::npos);
  EXPECT_EQ(CountOf(log1, "dupe echo msg rejected"), 1u);

  // The same echomail again: every message a dupe, nothing stored or sent.
  deliver(false);
  ASSERT_EQ(RunTosser(bbs), 0);
  EXPECT_EQ(StoredSerials(bbs, "Message_Bases/Three").size(), 6u);
  EXPECT_EQ(StoredSerials(bbs, "Message_Bases/One").size(), 3u);
  for (const char* link : {"Outbound/P.2.5047.15.0.fidonet", "Outbound/P.2.5047.16.0.fidonet"})
    EXPECT_EQ(tossmail::Decode(bbs.Read(link)).messages.size(), 6u) << link;
  const std::vector<std::string> log2 = LogLines(bbs);
  EXPECT_EQ(CountOf(log2, " 10 dupe echo msgs rejected"), 1u);
  EXPECT_EQ(InboundFiles(bbs), (std::vector<std::string>{"U.2.5047.14.0.fidonet.PKT", "badpass.BAD"}));
}

// A BBS with one zip bundle of two packets of ONE.LINK echomail (serials 1
// to 4) in Inbound.
void MakeBundleBbs(const TempBbs& bbs) {
  MakeBbs(bbs);
  std::map<std::string, std::string> packets;
  for (uint32_t n : {1u, 3u}) {
    Packet p = PacketFrom(14, "SECRET");
    p.messages = {Echo("ONE.LINK", 14, n, "Zipped"), Echo("ONE.LINK", 14, n + 1, "Zipped")};
    packets["0000000" + std::to_string(n) + ".pkt"] = tossmail::Encode(p);
  }
  Bundle(bbs, "zip", "0000000a.mo0", packets);
}

// Which getdents64 call of its own thread the nth listing read of a
// bundle's unpack folder is, in a run on a BBS made by MakeBundleBbs (strace
// counts the calls of each thread apart); 0 when the run made none.
int UnpackFolderRead(int nth) {
  TempBbs bbs;
  MakeBundleBbs(bbs);
  const std::string log = bbs.PathOf("getdents.log");
  Run({"strace", "-f", "-qq", "-y", "-e", "trace=getdents64", "-o", log, "--", "/usr/bin/env",
       "VIPC=" + bbs.PathOf("IPC"), plattest::TracedChildAsanOptions(), kVio, "TOLLMR.CTL", "S"},
      bbs.Dir());
  std::map<std::string, int> callsOf;  // thread -> its calls so far
  std::istringstream lines(bbs.Read("getdents.log"));
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t call = line.find("getdents64(");
    if (call == std::string::npos) continue;
    const int number = ++callsOf[line.substr(0, line.find(' '))];
    // The descriptor's path, as -y shows it: "getdents64(3</.../.Unpack.x>, ...".
    const std::string path = line.substr(call, line.find('>', call) - call);
    if (path.find("/.Unpack.") != std::string::npos && ++seen == nth) return number;
  }
  return 0;
}

// A listing of the unpack folder that fails is no empty bundle: the bundle
// keeps its name and is tossed whole by the next run, and the run ends as
// usual, whichever read of the listing fails.
TEST(TossRun, AnUnpackFolderThatCannotBeListedKeepsTheBundleForTheNextRun) {
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth == 1 ? "the listing's first read" : "its next read");
    const int call = UnpackFolderRead(nth);
    ASSERT_GT(call, 0);
    TempBbs bbs;
    MakeBundleBbs(bbs);
    const std::string bundle = bbs.Read("Inbound/0000000a.mo0");
    std::string output;
    const plat::ProcessResult r = RunInjecting(
        kVio, bbs, {}, {"getdents64:error=EIO:when=" + std::to_string(call)}, {"S"}, &output);
    EXPECT_TRUE(r.exited && r.exitCode == 0) << output;
    EXPECT_EQ(InboundFiles(bbs), std::vector<std::string>{"0000000a.mo0"});
    EXPECT_EQ(bbs.Read("Inbound/0000000a.mo0"), bundle);
    EXPECT_EQ(CountOf(LogLines(bbs), "Couldn't list the unpack folder of \"0000000a.mo0\""), 1u);
    EXPECT_TRUE(StoredSerials(bbs, "Message_Bases/One").empty());

    ASSERT_EQ(RunTosser(bbs, &output), 0) << output;
    EXPECT_EQ(StoredSerials(bbs, "Message_Bases/One"), (std::multiset<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(InboundFiles(bbs), std::vector<std::string>{});
  }
}

// A bundle whose packets were tossed but whose delete fails is not tossed
// again by the next run (its netmail would be stored twice: no dupe ring
// stands in front of netmail); that run deletes it, whether the delete
// failed once or on every try of the first run.
TEST(TossRun, ABundleWhoseDeleteFailsIsNeverTossedAgain) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  for (const char* injection : {"unlink:error=EIO:when=1", "unlink:error=EIO:when=1+"}) {
    SCOPED_TRACE(injection);
    TempBbs bbs;
    MakeBbs(bbs);
    tossmail::Packet p = PacketFrom(14, "SECRET");
    p.messages = {Netmail(14, Node(13), "Ann Smith", "Bundled netmail\r")};
    Bundle(bbs, "zip", "0000000a.mo0", {{"00000001.pkt", tossmail::Encode(p)}});
    const std::string bundle = "Inbound/0000000a.mo0";
    std::string out;
    ASSERT_TRUE(RunInjecting(kVio, bbs, {bundle}, {injection}, {"S"}, &out).Ok()) << out;
    EXPECT_EQ(bbs.Headers("Message_Bases/Netmail").size(), 1u);
    ASSERT_EQ(RunTosser(bbs), 0);
    EXPECT_EQ(bbs.Headers("Message_Bases/Netmail").size(), 1u) << bbs.Read("TollMr.Log");
    EXPECT_FALSE(bbs.Exists(bundle));
    EXPECT_EQ(InboundFiles(bbs), std::vector<std::string>{});
  }
}

// A bundle whose first bytes cannot be read (to learn its archiver) is no
// bundle of an unknown kind: it waits for the next run as it is, and that
// run tosses it.
TEST(TossRun, ABundleThatCannotBeReadWaitsForTheNextRun) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  TempBbs bbs;
  MakeBundleBbs(bbs);
  std::string out;
  ASSERT_TRUE(RunInjecting(kVio, bbs, {"Inbound/0000000a.mo0"}, {"pread64:error=EIO:when=1"}, {"S"}, &out).Ok())
      << out;
  EXPECT_EQ(InboundFiles(bbs), std::vector<std::string>{"0000000a.mo0"}) << bbs.Read("TollMr.Log");
  ASSERT_EQ(RunTosser(bbs), 0);
  EXPECT_EQ(StoredSerials(bbs, "Message_Bases/One"), (std::multiset<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(InboundFiles(bbs), std::vector<std::string>{});
}

// Flushes that fail at the end of a run are said in the log: the dupe
// rings' and the run's last one. The dupe journal then stays, and the next
// run writes its keys into the rings again: the same mail is all dupes.
TEST(TossRun, FailedEndOfRunFlushesAreLoggedAndKeepTheDupeJournal) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  TempBbs bbs;
  MakeBbs(bbs);
  Packet mail = PacketFrom(14, "SECRET");
  for (uint32_t s : {1u, 2u, 3u}) mail.messages.push_back(Echo("THREE.LINKS", 14, s, "Echo " + std::to_string(s)));
  bbs.Write("Inbound/0000abcd.pkt", tossmail::Encode(mail));
  const std::string here = fs::canonical(bbs.Dir()).string();
  std::string out;
  ASSERT_TRUE(RunInjecting(kVio, bbs, {here, here + "/Message_Bases/Three.Dupe"}, {"syncfs:error=EIO"}, {"S"}, &out)
                  .Ok())
      << out;
  EXPECT_EQ(StoredSerials(bbs, "Message_Bases/Three"), (std::multiset<uint32_t>{1, 2, 3}));
  const std::vector<std::string> log1 = LogLines(bbs);
  EXPECT_EQ(CountOf(log1, "Couldn't flush the dupe ring 'Message_Bases/Three.Dupe' to disk (errno 5)"), 1u);
  EXPECT_EQ(CountOf(log1, "Couldn't flush the run's files to disk (errno 5)"), 1u);
  EXPECT_TRUE(bbs.Exists("TOLLMR.DU$"));

  bbs.Write("Inbound/0000abce.pkt", tossmail::Encode(mail));
  ASSERT_EQ(RunTosser(bbs), 0);
  EXPECT_EQ(StoredSerials(bbs, "Message_Bases/Three").size(), 3u);
  const std::vector<std::string> log2 = LogLines(bbs);
  EXPECT_EQ(CountOf(log2, "3 dupe keys of a run that stopped put back into their rings"), 1u);
  EXPECT_EQ(CountOf(log2, " 3 dupe echo msgs rejected"), 1u);
  EXPECT_FALSE(bbs.Exists("TOLLMR.DU$"));
}

// Files the toss copies into another folder, whose folder then cannot be
// flushed, are moved all the same (the copy stands and is not made again):
// an echomail message's file into its area's file folder, and a group file
// into GROUPIN in place of an older one of its name. Neither stays in the
// inbound, where the next run would take it again.
TEST(TossRun, CopiesWhoseFolderFailsToFlushAreMovesAllTheSame) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  TempBbs bbs;
  MakeBbs(bbs, "FORWARDFILES\nMSGAREA THREE.LINKS FileEcho\nGROUPIN GroupIn\nGROUPOUT GroupOut\nGROUP MYGROUP $grp 7 !N\n");
  for (const char* d : {"FileEcho", "GroupIn", "GroupOut"}) fs::create_directories(bbs.PathOf(d));
  bbs.Write("Inbound/pic.gif", "GIF89a");
  Packet mail = PacketFrom(14, "SECRET");
  mail.messages.push_back(Echo("THREE.LINKS", 14, 1, "See the file\r\001ASSOC: pic.gif"));
  bbs.Write("Inbound/0000abcd.pkt", tossmail::Encode(mail));
  bbs.Write("GroupIn/MYGROUP.A01", "an older group bundle");
  bbs.Write("Inbound/MYGROUP.A01", "group bundle");
  const std::string here = fs::canonical(bbs.Dir()).string();
  std::string out;
  ASSERT_TRUE(
      RunInjecting(kVio, bbs, {here + "/FileEcho", here + "/GroupIn"}, {"fsync:error=EIO"}, {"S"}, &out).Ok())
      << out;
  EXPECT_FALSE(bbs.Exists("Inbound/pic.gif"));
  EXPECT_EQ(bbs.Read("FileEcho/pic.gif"), "GIF89a");
  EXPECT_FALSE(bbs.Exists("Inbound/MYGROUP.A01"));
  const std::vector<std::string> log = LogLines(bbs);
  EXPECT_EQ(CountOf(log, "Couldn't sync the folder of \"FileEcho/pic.gif\" (error 5)"), 1u);
  EXPECT_EQ(CountOf(log, "/MYGROUP.A01\" (error 5)"), 1u);
  EXPECT_EQ(CountOf(log, "Copy of \""), 0u);
  EXPECT_EQ(CountOf(log, "Error (5) copying"), 0u);
}

TEST(TossRun, WithoutAUserBaseNothingIsTossed) {
  TempBbs bbs;
  MakeBbs(bbs);
  fs::remove(bbs.PathOf("User.Name.Index"));
  Packet p = PacketFrom(14, "SECRET");
  p.messages = {Echo("ONE.LINK", 14, 1, "Hi")};
  bbs.Write("Inbound/a.pkt", tossmail::Encode(p));
  ASSERT_EQ(RunTosser(bbs), 0);
  EXPECT_TRUE(bbs.Exists("Inbound/a.pkt"));
  EXPECT_NE(bbs.Read("TollMr.Log").find("----Fatal Error---- unable to open userfiles, return code = 3"),
            std::string::npos);
}

// An area list that is there but cannot be read whole stops the run before
// anything is tossed: areas missing from it would be taken for unknown ones
// and their mail put aside as for an area the BBS does not have.
TEST(TossRun, AnAreaListThatCannotBeReadTossesNothing) {
  for (const char* list : {"System/Message_Areas", "System/File_Areas"}) {
    SCOPED_TRACE(list);
    TempBbs bbs;
    MakeBbs(bbs);
    fs::remove(bbs.PathOf(list));
    fs::create_directories(bbs.PathOf(list));  // the open succeeds, the read fails
    Packet p = PacketFrom(14, "SECRET");
    p.messages = {Echo("ONE.LINK", 14, 1, "Hi"), Netmail(14, Node(13), "ann smith")};
    bbs.Write("Inbound/a.pkt", tossmail::Encode(p));
    std::string output;
    EXPECT_EQ(RunTosser(bbs, &output), 3);
    EXPECT_EQ(InboundFiles(bbs), std::vector<std::string>{"a.pkt"});
    EXPECT_TRUE(StoredSerials(bbs, "Message_Bases/One").empty());
    EXPECT_FALSE(bbs.Exists("Message_Bases/Netmail.Data") && !bbs.Read("Message_Bases/Netmail.Data").empty());
    const std::vector<std::string> log = LogLines(bbs);
    const std::string name = std::string(list).replace(6, 1, "\\");
    EXPECT_EQ(CountOf(log, "'" + name + "' could not be read"), 1u) << bbs.Read("TollMr.Log");
    EXPECT_EQ(CountOf(log, "An area list could not be read whole: nothing is tossed or sent this run"), 1u);
    EXPECT_NE(output.find("An area list could not be read whole"), std::string::npos) << output;
  }
}

// The control file, the echo area file and the BBS's toss log cut by a
// failed read (a folder in the file's place: the open works, the read
// fails): the control files stop the run before anything is tossed; the
// toss log stays for the next run.
// A file that is there but cannot be opened or read whole: a folder in its
// place (read fails), or a fault strace injects (`injection` on the file).
TEST(TossRun, ConfigurationFilesThatCannotBeReadAreNoShorterFiles) {
  struct Case {
    const char* file;
    const char* injection;  // none: a folder stands under the name
    int exitCode;
    const char* says;  // in the log, when the log is known
  } const cases[] = {
      {"Echo.Areas", nullptr, 3, "The echo area file \"Echo.Areas\" could not be read whole"},
      {"Echo.Areas", "openat:error=EACCES", 3,
       "The echo area file \"Echo.Areas\" could not be opened: Permission denied"},
      {"TOLLMR.CTL", nullptr, 3, nullptr},
      {"TOLLMR.CTL", "openat:error=EACCES", 3, nullptr},
      {"VantriToss.Log", nullptr, 0, "VantriToss.Log could not be read whole"},
      // A paused node read as none would get echomail again, and lose its
      // pause for good when the list is written at the end of the run.
      {"TollMr.Pse", nullptr, 3, "The paused-node list \"TollMr.Pse\" could not be read whole: Is a directory"},
      {"TollMr.Pse", "read:error=EIO", 3, "The paused-node list \"TollMr.Pse\" could not be read whole: Input/output error"},
      {"TollMr.Pse", "openat:error=EACCES", 3,
       "The paused-node list \"TollMr.Pse\" could not be opened: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + (c.injection ? c.injection : "folder"));
    TempBbs bbs;
    MakeBbs(bbs, "AREAFILE Echo.Areas\n");
    bbs.Write("Echo.Areas", "");
    const std::string paused = "2:5047/15.0@fidonet\r\n";
    bbs.Write("TollMr.Pse", paused);
    if (!c.injection) {
      fs::remove(bbs.PathOf(c.file));
      fs::create_directories(bbs.PathOf(c.file));
    }
    Packet p = PacketFrom(14, "SECRET");
    p.messages = {Echo("ONE.LINK", 14, 1, "Hi")};
    bbs.Write("Inbound/a.pkt", tossmail::Encode(p));
    // The toss log is read when the run does not say S (no BBS answers the
    // request here, so the run goes on at once).
    std::string output;
    plat::ProcessResult result;
    if (c.injection) {
      result = RunInjecting(kVio, bbs, {c.file}, {c.injection}, {}, &output);
    } else {
      TosserProcess run(kVio, bbs, {"TOLLMR.CTL"});
      ASSERT_TRUE(run.Wait(60000));
      output = run.Output();
      result = run.Result();
    }
    EXPECT_EQ(result.exited ? result.exitCode : -1, c.exitCode) << output;
    EXPECT_TRUE(c.injection ? fs::is_regular_file(bbs.PathOf(c.file)) : fs::is_directory(bbs.PathOf(c.file)));
    if (c.injection || std::string(c.file) != "TollMr.Pse") {
      EXPECT_EQ(bbs.Read("TollMr.Pse"), paused);
    }
    if (c.exitCode != 0) {
      EXPECT_EQ(InboundFiles(bbs), std::vector<std::string>{"a.pkt"});
      EXPECT_TRUE(StoredSerials(bbs, "Message_Bases/One").empty());
    }
    if (c.says) {
      EXPECT_EQ(CountOf(LogLines(bbs), c.says), 1u) << (bbs.Exists("TollMr.Log") ? bbs.Read("TollMr.Log") : output);
    }
  }
}

// Starts the tosser without waiting for it.
pid_t Spawn(const TempBbs& bbs) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, bbs.Dir().c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {kVio, "TOLLMR.CTL", "S"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, kVio.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

TEST(TossRun, KilledHalfWayTheNextRunLosesNothingAndRepeatsAlmostNothing) {
  TempBbs bbs;
  // Routing every 40 forwarded messages through a slow "archiver" keeps the
  // toss going long enough to be killed in the middle.
  MakeBbs(bbs, "MAXFEED 40\nROUTE 2.*.*.*.* C SAME slowarc\n");
  bbs.Write("System/slowarc", "#!/bin/sh\nsleep 0.03\nexit 0\n");
  chmod(bbs.PathOf("System/slowarc").c_str(), 0755);
  constexpr uint32_t kMessages = 2000;
  Packet p = PacketFrom(14, "SECRET");
  for (uint32_t s = 1; s <= kMessages; ++s)
    p.messages.push_back(Echo("THREE.LINKS", 14, s, "Message number " + std::to_string(s)));
  bbs.Write("Inbound/0000beef.pkt", tossmail::Encode(p));

  const pid_t pid = Spawn(bbs);
  ASSERT_GT(pid, 0);
  const std::string data = bbs.PathOf("Message_Bases/Three.Data");
  ASSERT_TRUE(WaitUntil(
      [&] {
        struct stat st {};
        return stat(data.c_str(), &st) == 0 && st.st_size >= static_cast<off_t>(300 * sizeof(MsgHeader));
      },
      30000));
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  const size_t storedBefore = Headers(bbs, "Message_Bases/Three").size();
  ASSERT_LT(storedBefore, kMessages) << "the toss ended before it was killed";
  EXPECT_TRUE(bbs.Exists("TOLLMR.SF$"));

  ASSERT_EQ(RunTosser(bbs), 0);
  EXPECT_NE(bbs.Read("TollMr.Log").find("This packet is a RESUME."), std::string::npos);
  const std::multiset<uint32_t> stored = StoredSerials(bbs, "Message_Bases/Three");
  size_t twice = 0;
  for (uint32_t s = 1; s <= kMessages; ++s) {
    ASSERT_GE(stored.count(s), 1u) << "message " << s << " was lost";
    twice += stored.count(s) - 1;
  }
  // Only the message in hand when the tosser died may be stored twice.
  EXPECT_LE(twice, 1u);
  EXPECT_FALSE(bbs.Exists("Inbound/0000beef.pkt"));
  EXPECT_FALSE(bbs.Exists("TOLLMR.SF$"));
  // Every message also reached both links: in the link's packet, or in a
  // packet of the link that waits in the bundling's work folder (the
  // "archiver" here never adds anything, so a bundling the kill
  // interrupted waits there for one that works).
  for (const uint16_t link : {uint16_t{15}, uint16_t{16}}) {
    std::set<std::string> texts;
    for (const auto& e : fs::recursive_directory_iterator(bbs.PathOf("Outbound"))) {
      if (!e.is_regular_file()) continue;
      const std::string name = e.path().filename().string();
      const std::string suffix = ".2.5047." + std::to_string(link) + ".0.fidonet";
      const bool mine = name == "P" + suffix;
      const bool parked = name.size() > 4 && name.substr(name.size() - 4) == ".PKT";
      if (!mine && !parked) continue;
      const tossmail::ReadPacket rp = tossmail::Decode(tossmail::ReadFile(e.path().string()));
      if (rp.destNode != link) continue;
      for (const auto& m : rp.messages) texts.insert(m.text.substr(0, m.text.find("\r--- ")));
    }
    EXPECT_EQ(texts.size(), kMessages) << "link " << link;
  }
}

}  // namespace
