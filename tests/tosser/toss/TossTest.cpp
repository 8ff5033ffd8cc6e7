// The toss of packets inside the test process: where each message goes,
// what goes with it to the links, netmail, passwords, files named by
// messages, messages that cannot be stored, resume and MAXFEED.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TossFixture.h"
#include "platform/Path.h"
#include "tosser/config/Config.h"
#include "tosser/mailstore/DupeRing.h"
#include "tosser/toss/InboundToss.h"
#include "tosser/toss/MessageImport.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/toss/PacketToss.h"
#include "tosser/base/RunState.h"
#include "TestRunStore.h"

using namespace tosser::config;
using namespace tosser::toss;
using namespace tosser::outbound;
using namespace tosser::run;
using namespace msgbase;

// A disk that fails: reads of a file whose name ends in gFailingName at or
// beyond gFailingOffset give EIO. Every pread of this program (the tosser's
// packet reader among them) comes through here.
namespace {
const char* gFailingName = nullptr;
off_t gFailingOffset = 0;
}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  using Real = ssize_t (*)(int, void*, size_t, off_t);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pread"));
  if (gFailingName && offset + static_cast<off_t>(count) > gFailingOffset) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    const size_t want = std::strlen(gFailingName);
    if (n >= static_cast<ssize_t>(want) && std::memcmp(target + n - want, gFailingName, want) == 0) {
      if (offset >= gFailingOffset) {
        errno = EIO;
        return -1;
      }
      count = static_cast<size_t>(gFailingOffset - offset);
    }
  }
  return real(fd, buf, count, offset);
}

namespace {

using tossmail::Packet;

std::string Visible(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\r') out += "<CR>\n";
    else if (c == '\001') out += "^A";
    else out += c;
  }
  return out;
}

const char* const kP14 = "Outbound/P.2.5047.14.0.fidonet";
const char* const kP15 = "Outbound/P.2.5047.15.0.fidonet";
const char* const kP16 = "Outbound/P.2.5047.16.0.fidonet";

TEST(Toss, OutcomeTable) {
  struct Case {
    const char* name;
    const char* extra;   // control file lines
    const char* area;
    uint16_t from;
    int copies;          // the same message this many times in the packet
    const char* body;
    std::vector<std::string> trailer;
    // Expected:
    const char* base;    // message base written, or nullptr
    int imported;
    int to14, to15, to16;
    int insecure, unknown, dupesKept;
  } cases[] = {
      {"from a link: stored, passed to the other links", "", "THREE.LINKS", 14, 1, "Hi", {},
       "Three", 1, 0, 1, 1, 0, 0, 0},
      {"the same message twice: the second is a dupe", "", "THREE.LINKS", 14, 2, "Hi", {},
       "Three", 1, 0, 1, 1, 0, 0, 0},
      {"dupes kept with KEEPDUPES", "KEEPDUPES\n", "THREE.LINKS", 14, 2, "Hi", {},
       "Three", 1, 0, 1, 1, 0, 0, 1},
      {"from a node that is no link: insecure, never a dupe", "", "THREE.LINKS", 99, 2, "Hi", {},
       nullptr, 0, 0, 0, 0, 2, 0, 0},
      {"one link: its only link is the source", "", "ONE.LINK", 14, 1, "Hi", {},
       "One", 1, 0, 0, 0, 0, 0, 0},
      {"no links: taken from anyone, passed to nobody", "", "NO.LINKS", 99, 1, "Hi", {},
       "None", 1, 0, 0, 0, 0, 0, 0},
      {"an area in no list", "", "NOWHERE", 14, 2, "Hi", {}, nullptr, 0, 0, 0, 0, 0, 2, 0},
      {"pass-through: passed on, stored nowhere", "", "PASS.THRU", 14, 1, "Hi", {},
       nullptr, 0, 0, 1, 0, 0, 0, 0},
      {"rescanned: stored, not passed on", "", "THREE.LINKS", 14, 1, "Hi\r\001RESCANNED 2:5047/14", {},
       "Three", 1, 0, 0, 0, 0, 0, 0},
      {"SPTH names us: been here before", "", "THREE.LINKS", 14, 1, "Hi",
       {"SEEN-BY: 5047/14", "\001PATH: 5047/14"}, "Three", 1, 0, 0, 0, 0, 0, 0},
      {"from the @PATH link", "", "THREE.LINKS", 15, 1, "Hi", {}, "Three", 1, 1, 0, 1, 0, 0, 0},
      {"no dupe checking", "NODUPECHECKING\n", "THREE.LINKS", 14, 2, "Hi", {}, "Three", 2, 0, 2, 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TossBbs bbs(c.extra);
    ASSERT_TRUE(bbs.ok());
    Packet p = PacketFrom(c.from, c.from == 14 ? "SECRET" : "");
    tossmail::Message m = Echo(c.area, c.from, 0xabcd, c.body, c.trailer);
    if (std::string(c.name).find("SPTH") != std::string::npos)
      m.text = "AREA:THREE.LINKS\r\001SPTH: fidonet#2:5047/13 14\r\001MSGID: 2:5047/14 0000abcd\rHi\r"
               " * Origin: x (2:5047/14)\rSEEN-BY: 5047/14\r\001PATH: 5047/14\r";
    for (int i = 0; i < c.copies; ++i) p.messages.push_back(m);
    ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
    bbs.Packets().NodePacketsClose();
    bbs.Packets().SpecialPacketsClose();
    EXPECT_FALSE(bbs.Exists("Inbound/a.pkt"));
    for (const char* base : {"Three", "One", "None"}) {
      const bool here = c.base && std::strcmp(c.base, base) == 0;
      EXPECT_EQ(bbs.Headers(std::string("Message_Bases/") + base).size(), here ? size_t(c.imported) : 0u) << base;
    }
    EXPECT_EQ(bbs.Count(kP14), size_t(c.to14));
    EXPECT_EQ(bbs.Count(kP15), size_t(c.to15));
    EXPECT_EQ(bbs.Count(kP16), size_t(c.to16));
    EXPECT_EQ(bbs.Count("Inbound/INSECURE.$$$"), size_t(c.insecure));
    EXPECT_EQ(bbs.Count("Inbound/U.2.5047." + std::to_string(c.from) + ".0.fidonet.PKT"), size_t(c.unknown));
    EXPECT_EQ(bbs.Count("Inbound/AREDUPES.$$$"), size_t(c.dupesKept));
  }
}

TEST(Toss, LinesSentToTheLinksByteForByte) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  Packet p = PacketFrom(14, "SECRET");
  p.messages.push_back(Echo("THREE.LINKS", 14, 0xabcd, "Hello", {"SEEN-BY: 5020/1 5047/14", "\001PATH: 5020/1 5047/14"}));
  ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
  bbs.Packets().NodePacketsClose();
  const std::string body =
      "\001MSGID: 2:5047/14 0000abcd\rHello\r--- test\r * Origin: A test system (2:5047/14)";
  // Tiny SEEN-BYs: the links and us, nothing of what came in. PATH lines
  // only for the link with @PATH; SPTH for everybody.
  const std::string spth = "\001SPTH: fidonet#2:5020/1 :5047/14 13\r";
  const std::string seenBy = "\rSEEN-BY: 5047/13 14 15 16\r";
  const tossmail::ReadPacket to15 = bbs.Packet(kP15), to16 = bbs.Packet(kP16);
  ASSERT_TRUE(to15.ok);
  ASSERT_EQ(to15.messages.size(), 1u);
  EXPECT_EQ(Visible(to15.messages[0].text),
            Visible("AREA:THREE.LINKS\r" + spth + body + seenBy + "\001PATH: 5020/1 5047/14 13\r"));
  ASSERT_EQ(to16.messages.size(), 1u);
  EXPECT_EQ(Visible(to16.messages[0].text), Visible("AREA:THREE.LINKS\r" + spth + body + seenBy));
  // The packets and the messages go from us to the link.
  EXPECT_EQ(to16.origNode, 13);
  EXPECT_EQ(to16.destNode, 16);
  EXPECT_EQ(to16.messages[0].origNode, 13);
  EXPECT_EQ(to16.messages[0].destNode, 16);
  // The stored copy keeps the body only.
  const auto headers = bbs.Headers("Message_Bases/Three");
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(Visible(bbs.Text("Message_Bases/Three", headers[0])), Visible(body));
  EXPECT_EQ(TestRunStore().run.echoCounts[TestRunStore().cfg.echoAreas[0].get()].sent, 2u);
}

TEST(Toss, EachMessageGetsThePathAndSpthLinesOfItsOwn) {
  // Messages of one feed mostly carry the same PATH; the lines of each copy
  // still follow its own message when they change and change back.
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  Packet p = PacketFrom(14, "SECRET");
  const std::vector<std::string> first = {"SEEN-BY: 5020/1 5047/14", "\001PATH: 5020/1 5047/14"};
  p.messages.push_back(Echo("THREE.LINKS", 14, 1, "One", first));
  p.messages.push_back(Echo("THREE.LINKS", 14, 2, "Two", {"SEEN-BY: 5020/2 5047/14", "\001PATH: 5020/2 5047/14"}));
  p.messages.push_back(Echo("THREE.LINKS", 14, 3, "\001SPTH: fidonet#2:5020/9\rThree", first));
  p.messages.push_back(Echo("THREE.LINKS", 14, 4, "Four", first));
  ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
  bbs.Packets().NodePacketsClose();
  const tossmail::ReadPacket to15 = bbs.Packet(kP15);
  ASSERT_EQ(to15.messages.size(), 4u);
  const struct {
    const char* spth;
    const char* path;
  } want[] = {{"\001SPTH: fidonet#2:5020/1 :5047/14 13\r", "\001PATH: 5020/1 5047/14 13\r"},
              {"\001SPTH: fidonet#2:5020/2 :5047/14 13\r", "\001PATH: 5020/2 5047/14 13\r"},
              {"\001SPTH: fidonet#2:5020/9 :5047/13\r", "\001PATH: 5020/1 5047/14 13\r"},
              {"\001SPTH: fidonet#2:5020/1 :5047/14 13\r", "\001PATH: 5020/1 5047/14 13\r"}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string& text = to15.messages[i].text;
    EXPECT_EQ(text.rfind(std::string("AREA:THREE.LINKS\r") + want[i].spth, 0), 0u) << Visible(text);
    EXPECT_TRUE(text.ends_with(want[i].path)) << Visible(text);
  }
}

TEST(Toss, EachMessageGetsTheSeenByLinesOfItsOwn) {
  // Messages of one feed mostly bring the same SEEN-BYs into areas of the
  // same links; the lines of each copy still follow its own message and
  // area when they change and change back, in both forms.
  const struct {
    const char* extra;
    const char* want[4];
  } forms[] = {
      {"", {"5047/13 14 15 16", "5047/13 14 15", "5047/13 14 15 16", "5047/13 14 15 16"}},
      {"NOTINY\nCHECKSEENBYS\n",
       {"5020/1 5047/13 14 15 16", "5020/2 5047/13 14 15", "5020/2 5047/13 14 15 16", "5020/1 5047/13 14 15 16"}},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.extra);
    TossBbs bbs(form.extra);
    ASSERT_TRUE(bbs.ok());
    Packet p = PacketFrom(14, "SECRET");
    const std::vector<std::string> one = {"SEEN-BY: 5020/1 5047/14", "\001PATH: 5047/14"};
    const std::vector<std::string> two = {"SEEN-BY: 5020/2 5047/14", "\001PATH: 5047/14"};
    p.messages.push_back(Echo("THREE.LINKS", 14, 1, "One", one));
    p.messages.push_back(Echo("PASS.THRU", 14, 2, "Two", two));
    p.messages.push_back(Echo("THREE.LINKS", 14, 3, "Three", two));
    p.messages.push_back(Echo("THREE.LINKS", 14, 4, "Four", one));
    ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
    bbs.Packets().NodePacketsClose();
    const tossmail::ReadPacket to15 = bbs.Packet(kP15);
    ASSERT_EQ(to15.messages.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      const std::string& text = to15.messages[i].text;
      EXPECT_NE(text.find(std::string("\rSEEN-BY: ") + form.want[i] + "\r"), std::string::npos) << Visible(text);
    }
  }
}

TEST(Toss, FullSeenBysWithNoTinyAndCheckSeenBys) {
  TossBbs bbs("NOTINY\nCHECKSEENBYS\n");
  ASSERT_TRUE(bbs.ok());
  Packet p = PacketFrom(14, "SECRET");
  // 15 has seen it already.
  p.messages.push_back(Echo("THREE.LINKS", 14, 0xabcd, "Hello", {"SEEN-BY: 5020/1 5047/14 15", "\001PATH: 5047/14"}));
  ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
  bbs.Packets().NodePacketsClose();
  EXPECT_FALSE(bbs.Exists(kP15));
  const tossmail::ReadPacket to16 = bbs.Packet(kP16);
  ASSERT_EQ(to16.messages.size(), 1u);
  const std::string& text = to16.messages[0].text;
  EXPECT_NE(text.find("\rSEEN-BY: 5020/1 5047/13 14 15 16\r"), std::string::npos) << Visible(text);
}

TEST(Toss, NetmailForUsElsewhereAndKeptBack) {
  TossBbs bbs("NOFORWARD\nKEEPNOFORWARDS\n");
  ASSERT_TRUE(bbs.ok());
  Packet p = PacketFrom(14, "SECRET");
  p.messages.push_back(Netmail(14, Node(13), "Sysop"));                       // ours
  p.messages.push_back(Netmail(14, {2, 5047, 13, 0, "fidonet"}, "Sysop Too"));  // ours, point 0
  p.messages.push_back(Netmail(14, Node(20), "Local Guy"));                   // another node of our net
  p.messages.push_back(Netmail(14, {1, 5, 6, 0, ""}, "Far Away"));            // foreign, NOFORWARD
  ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
  bbs.Packets().NodePacketsClose();
  bbs.Packets().SpecialPacketsClose();
  EXPECT_EQ(bbs.Headers("Message_Bases/Netmail").size(), 2u);
  const tossmail::ReadPacket local = bbs.Packet("Outbound/P.2.5047.20.0.fidonet");
  ASSERT_EQ(local.messages.size(), 1u);
  EXPECT_EQ(local.messages[0].to, "Local Guy");
  EXPECT_TRUE(bbs.Logged("Forwarded \"local\" message addressed to fidonet#2:5047/20.0"));
  const tossmail::ReadPacket kept = bbs.Packet("Inbound/FORWARD.$$$");
  ASSERT_EQ(kept.messages.size(), 1u);
  EXPECT_EQ(kept.messages[0].to, "Far Away");
  EXPECT_EQ(bbs.Session().Counts().netmailNotForwarded, 1u);
}

TEST(Toss, PasswordMismatchSetsThePacketAsideAndKeepsOurPasswordOutOfTheLog) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  struct Case {
    const char* password;
    int result;
  } cases[] = {{"WRONG", kTossRefused}, {"SECRE", kTossRefused}, {"SECRET", kTossDone}, {"SECRETXY", kTossDone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    Packet p = PacketFrom(14, c.password);
    p.messages.push_back(Echo("ONE.LINK", 14, 0, "Hello"));
    EXPECT_EQ(bbs.Toss("b.pkt", p), c.result);
  }
  // The first refused packet is b.BAD, the second may not replace it.
  EXPECT_TRUE(bbs.Exists("Inbound/b.BAD"));
  EXPECT_TRUE(bbs.Exists("Inbound/b.BAD.1"));
  EXPECT_EQ(bbs.Headers("Message_Bases/One").size(), 2u);
  EXPECT_TRUE(bbs.Logged("Ignoring packet b.pkt from fidonet#2:5047/14.0.  PASSWORD MISMATCH"));
  for (const std::string& line : bbs.Log()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

// A packet cut short (a broken transfer, a full disk at the sender): the
// messages whole before the cut are tossed; one whose header or text the
// end of the file cuts off is neither stored, passed on nor counted, and the
// packet is set aside (never deleted, never replacing one set aside before)
// with a line naming it, the offset and what was wrong. A packet that ends
// right behind a whole message, with or without its end word, just ends.
TEST(Toss, APacketCutShortKeepsTheWholeMessagesAndIsSetAside) {
  Packet p = PacketFrom(14, "SECRET");
  for (uint32_t i = 1; i <= 4; ++i)
    p.messages.push_back(Echo("THREE.LINKS", 14, i, "Message number " + std::to_string(i) + "\r",
                              {"SEEN-BY: 5020/1 5047/14", "\001PATH: 5020/1 5047/14"}));
  const std::string whole = tossmail::Encode(p);
  std::vector<size_t> start;  // of each message
  size_t at = 58;
  for (const auto& m : p.messages) {
    start.push_back(at);
    at += tossmail::EncodeMessage(m).size();
  }
  ASSERT_EQ(at + 2, whole.size());
  const size_t textOfSecond = start[1] + 14 + 20 + tossmail::EncodeMessage(p.messages[1]).size() / 2;
  struct Case {
    const char* what;
    size_t length;   // of the packet as it came
    size_t whole;    // messages stored and passed on
    bool damaged;
    size_t offset;   // of the damaged message
    const char* why;
  } cases[] = {
      {"inside the first message's fixed words", start[0] + 6, 0, true, start[0], "its header is cut short"},
      {"inside the first message's date", start[0] + 20, 0, true, start[0], "its header is cut short"},
      {"inside the second message's text", textOfSecond, 1, true, start[1], "its text has no end"},
      {"inside the last message's SEEN-BY lines", whole.size() - 12, 3, true, start[3], "its text has no end"},
      {"just before the last message's closing NUL", whole.size() - 3, 3, true, start[3], "its text has no end"},
      {"right behind the last message, no end word", whole.size() - 2, 4, false, 0, nullptr},
      {"one byte of the end word", whole.size() - 1, 4, true, whole.size() - 2, "a stray byte behind the last whole"},
      {"whole", whole.size(), 4, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TossBbs bbs;
    ASSERT_TRUE(bbs.ok());
    bbs.Write("Inbound/c.BAD", "set aside before");
    const std::string cut = whole.substr(0, c.length);
    EXPECT_EQ(bbs.Toss("c.pkt", cut), c.damaged ? kTossRefused : kTossDone);
    bbs.Packets().NodePacketsClose();
    const auto headers = bbs.Headers("Message_Bases/Three");
    ASSERT_EQ(headers.size(), c.whole);
    for (size_t i = 0; i < headers.size(); ++i) {
      const std::string text = bbs.Text("Message_Bases/Three", headers[i]);
      EXPECT_NE(text.find("Message number " + std::to_string(i + 1)), std::string::npos) << text;
      EXPECT_NE(text.find(" * Origin: A test system (2:5047/14)"), std::string::npos) << text;
    }
    EXPECT_EQ(bbs.Count(kP15), c.whole);
    EXPECT_EQ(bbs.Count(kP16), c.whole);
    const auto& ctx = bbs.Session().Context();
    EXPECT_EQ(ctx.run.proc.load(), c.whole);
    for (const auto& area : ctx.cfg.echoAreas)
      if (area->tag == "THREE.LINKS") {
        EXPECT_EQ(bbs.Session().ReceivedFor(area.get()), c.whole);
      }
    EXPECT_FALSE(bbs.Exists("Inbound/c.pkt"));
    EXPECT_EQ(bbs.Read("Inbound/c.BAD"), "set aside before");
    if (c.damaged) {
      EXPECT_EQ(bbs.Read("Inbound/c.BAD.1"), cut);
      EXPECT_TRUE(bbs.Logged("Packet c.pkt is damaged: the message at offset " + std::to_string(c.offset) +
                             " is not whole (" + c.why));
      EXPECT_TRUE(bbs.Logged("set aside as c.BAD.1"));
    } else {
      EXPECT_FALSE(bbs.Exists("Inbound/c.BAD.1"));
      EXPECT_FALSE(bbs.Logged("damaged"));
    }
  }
}

TEST(Toss, FilesOnlyFromPasswordedNodesAndOnlyPlainNames) {
  TossBbs bbs("FORWARDFILES\nPASSWORD 2:5047/16 OTHER\n");
  ASSERT_TRUE(bbs.ok());
  bbs.Write("Inbound/report.txt", "a report");
  bbs.Write("Inbound/second.txt", "another");
  bbs.Write("secret.txt", "not to be sent");
  // Netmail attaches: from a passworded node the plain name is sent, the
  // path is left alone; from a node without password nothing is taken.
  Packet p = PacketFrom(14, "SECRET");
  tossmail::Message attach = Netmail(14, Node(20), "Someone");
  attach.attribute = kMsgAttrFileAttached;
  attach.subject = "report.txt ../secret.txt /etc/passwd";
  p.messages.push_back(attach);
  ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
  Packet q = PacketFrom(99);
  attach.orig = Node(99);
  attach.subject = "second.txt";
  q.messages.push_back(attach);
  ASSERT_EQ(bbs.Toss("b.pkt", q), kTossDone);
  bbs.Packets().NodePacketsClose();
  EXPECT_EQ(bbs.Read("Outbound/report.txt"), "a report");
  EXPECT_FALSE(bbs.Exists("Inbound/report.txt"));
  EXPECT_TRUE(bbs.Exists("Inbound/second.txt"));
  EXPECT_FALSE(bbs.Exists("Outbound/second.txt"));
  EXPECT_TRUE(bbs.Exists("secret.txt"));
  const std::string flow = bbs.Read("Outbound/N.2.5047.20.0.fidonet");
  const std::string real = std::filesystem::canonical(bbs.Dir()).string();
  EXPECT_EQ(flow, "^" + real + "/Outbound/report.txt\r\n");
  EXPECT_TRUE(bbs.Logged("Netmail File Attach File '../secret.txt' for 2:5047/20.0@fidonet left alone"));
  EXPECT_TRUE(bbs.Logged("Netmail File Attach File 'second.txt' for 2:5047/20.0@fidonet left alone: the packet had no password"));
  EXPECT_EQ(bbs.Count("Outbound/P.2.5047.20.0.fidonet"), 2u);

  // ASSOC: the same rule for the file of an echomail message.
  bbs.Write("Inbound/pic.gif", "GIF89a");
  Packet e = PacketFrom(14, "SECRET");
  e.messages.push_back(Echo("THREE.LINKS", 14, 0x77, "See the file\r\001ASSOC: C:\\FILES\\pic.gif"));
  ASSERT_EQ(bbs.Toss("c.pkt", e), kTossDone);
  EXPECT_EQ(bbs.Read("Outbound/H.2.5047.15.0.fidonet"), real + "/Inbound/pic.gif\r\n");
  EXPECT_EQ(bbs.Read("Outbound/H.2.5047.16.0.fidonet"), real + "/Inbound/pic.gif\r\n");
}

TEST(Toss, NewAreasOnlyFromAllowedNodesWithAPassword) {
  // Area control is not there yet to make the area; what matters here is who
  // may ask for one.
  TossBbs bbs("MAKENEWAREAS\nNEWAREACREATE 2:5047/14 2:5047/16\nVERBOSE 1\n");
  ASSERT_TRUE(bbs.ok());
  Packet p = PacketFrom(16);
  p.messages.push_back(Echo("BRAND.NEW", 16, 1));
  ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
  EXPECT_TRUE(bbs.Logged("No new area BRAND.NEW for fidonet#2:5047/16.0: the packet had no password"));
  bbs.Packets().SpecialPacketsClose();
  EXPECT_EQ(bbs.Count("Inbound/U.2.5047.16.0.fidonet.PKT"), 1u);
}

TEST(Toss, MessagesThatCannotBeStoredWaitInTheRetryPacket) {
  // Area 12's base lies in a directory that is not there.
  std::string areas = kTossAreas;
  areas.replace(areas.find("NAME Three\n"), 11, "NAME Three\nPATH Missing\n");
  TossBbs bbs("", areas);
  ASSERT_TRUE(bbs.ok());
  Packet p = PacketFrom(14, "SECRET");
  p.messages.push_back(Echo("THREE.LINKS", 14, 1, "First"));
  p.messages.push_back(Echo("ONE.LINK", 14, 2, "Second"));
  p.messages.push_back(Echo("THREE.LINKS", 14, 3, "Third", {"SEEN-BY: 5047/14 99", "\001PATH: 5047/14"}));
  ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
  bbs.Packets().NodePacketsClose();
  bbs.EndToss();
  EXPECT_FALSE(bbs.Exists("Inbound/a.pkt"));
  EXPECT_EQ(bbs.Headers("Message_Bases/One").size(), 1u);
  const tossmail::ReadPacket retry = bbs.Packet("Inbound/RETRY.$$$");
  ASSERT_TRUE(retry.ok);
  ASSERT_EQ(retry.messages.size(), 2u);
  EXPECT_NE(retry.messages[1].text.find("Third"), std::string::npos);
  EXPECT_NE(retry.messages[1].text.find("SEEN-BY: 5047/14 99"), std::string::npos);
  EXPECT_EQ(bbs.Count(kP15), 2u);

  // The next run finds the base: the messages are stored, not passed on
  // again, and not taken for dupes.
  ASSERT_EQ(mkdir(bbs.PathOf("Missing").c_str(), 0755), 0);
  ASSERT_TRUE(bbs.BeginToss());
  ASSERT_EQ(rename(bbs.PathOf("Inbound/RETRY.$$$").c_str(), bbs.PathOf("Inbound/RETRY.IMP").c_str()), 0);
  ASSERT_EQ(PacketToss(bbs.Session(), "Inbound/RETRY.IMP", "RETRY.IMP"), kTossDone);
  bbs.Packets().NodePacketsClose();
  const auto headers = bbs.Headers("Missing/Three");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_NE(bbs.Text("Missing/Three", headers[1]).find("Third"), std::string::npos);
  EXPECT_EQ(bbs.Count(kP15), 2u);
  EXPECT_FALSE(bbs.Exists("Inbound/RETRY.IMP"));
  EXPECT_FALSE(bbs.Exists("Inbound/RETRY.$$$"));
}

// A message that can be neither stored nor kept in the retry packet stops
// the toss in front of it: it goes to no link, its key is not taken for a
// dupe, the packet stays where it is, and the next toss, with room, stores
// and forwards from that message on, each message once.
TEST(Toss, AMessageThatCanNeitherBeStoredNorKeptStopsTheTossInFrontOfIt) {
  std::string areas = kTossAreas;
  areas.replace(areas.find("NAME Three\n"), 11, "NAME Three\nPATH Missing\n");
  TossBbs bbs("", areas);
  ASSERT_TRUE(bbs.ok());
  // The retry packet cannot be made.
  ASSERT_EQ(mkdir(bbs.PathOf("Inbound/RETRY.$$$").c_str(), 0755), 0);
  Packet p = PacketFrom(14, "SECRET");
  p.messages.push_back(Echo("ONE.LINK", 14, 1, "First"));
  p.messages.push_back(Echo("THREE.LINKS", 14, 2, "Second"));
  p.messages.push_back(Echo("THREE.LINKS", 14, 3, "Third"));
  ASSERT_EQ(bbs.Toss("a.pkt", p), kTossStopped);
  bbs.Packets().NodePacketsClose();
  bbs.EndToss();
  EXPECT_TRUE(bbs.Exists("Inbound/a.pkt"));
  EXPECT_FALSE(bbs.Exists("Inbound/a.KEP"));
  EXPECT_TRUE(bbs.Logged("A message of a.pkt could neither be stored nor kept aside"));
  EXPECT_EQ(bbs.Headers("Message_Bases/One").size(), 1u);
  EXPECT_EQ(bbs.Count(kP15), 0u);

  // Room again: the toss goes on from the message it stopped at.
  ASSERT_EQ(rmdir(bbs.PathOf("Inbound/RETRY.$$$").c_str()), 0);
  ASSERT_EQ(mkdir(bbs.PathOf("Missing").c_str(), 0755), 0);
  ASSERT_TRUE(bbs.BeginToss());
  ASSERT_EQ(PacketToss(bbs.Session(), "Inbound/a.pkt", "a.pkt"), kTossDone);
  bbs.Packets().NodePacketsClose();
  EXPECT_FALSE(bbs.Exists("Inbound/a.pkt"));
  EXPECT_EQ(bbs.Headers("Message_Bases/One").size(), 1u);
  EXPECT_EQ(bbs.Headers("Missing/Three").size(), 2u);
  EXPECT_EQ(bbs.Count(kP15), 2u);
  EXPECT_EQ(bbs.Session().Counts().dupes, 0u);
}

TEST(Toss, GarbageShortAndGrungedPackets) {
  TossBbs bbs("GRUNGEATTEMPTS 10\n");
  ASSERT_TRUE(bbs.ok());
  // Garbage between messages is skipped.
  Packet p = PacketFrom(14, "SECRET");
  p.messages = {Echo("ONE.LINK", 14, 1, "First"), Echo("ONE.LINK", 14, 2, "Second")};
  p.between = {"", std::string("\x05\x07garbage\x01\x00\x09", 12)};
  ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
  EXPECT_EQ(bbs.Headers("Message_Bases/One").size(), 2u);
  // 60 bytes: deleted as short.
  ASSERT_EQ(bbs.Toss("short.pkt", std::string(60, 'x')), kTossDone);
  EXPECT_FALSE(bbs.Exists("Inbound/short.pkt"));
  // Not a type 2 packet: left where it is.
  ASSERT_EQ(bbs.Toss("odd.pkt", std::string(100, 'x')), kTossNotType2);
  EXPECT_TRUE(bbs.Exists("Inbound/odd.pkt"));
  // No message start within 10 searches: *.BKT, what came before stays stored.
  Packet g = PacketFrom(14, "SECRET");
  g.messages = {Echo("ONE.LINK", 14, 3, "Third"), Echo("ONE.LINK", 14, 4, "Fourth")};
  g.between = {"", std::string(11 * 4096, '\x01')};
  ASSERT_EQ(bbs.Toss("g.pkt", g), kTossRefused);
  EXPECT_TRUE(bbs.Exists("Inbound/g.bkt"));
  EXPECT_EQ(bbs.Headers("Message_Bases/One").size(), 3u);
}

TEST(Toss, APacketWithEverySetAsideNameTakenKeepsItsNameAndReplacesNothing) {
  TossBbs bbs("GRUNGEATTEMPTS 10\n");
  ASSERT_TRUE(bbs.ok());
  Packet refused = PacketFrom(14, "WRONG");
  refused.messages = {Echo("ONE.LINK", 14, 1, "First")};
  Packet grunged = PacketFrom(14, "SECRET");
  grunged.messages = {Echo("ONE.LINK", 14, 2, "Second"), Echo("ONE.LINK", 14, 3, "Third")};
  grunged.between = {"", std::string(11 * 4096, '\x01')};
  struct Case {
    const char* name;
    const Packet* packet;
    const char* extension;  // of the names set aside
    const char* logged;
  } cases[] = {
      {"r.pkt", &refused, "BAD", "PASSWORD MISMATCH; kept as it is"},
      {"g.pkt", &grunged, "bkt", "Encountered major error; packet kept as Inbound/g.pkt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = std::string("Inbound/") + std::string(c.name).substr(0, 1) + "." + c.extension;
    std::vector<std::string> taken{stem};
    for (int n = 1; n < 1000; ++n) taken.push_back(stem + "." + std::to_string(n));
    for (const std::string& t : taken) bbs.Write(t, "taken " + t);
    const std::string bytes = tossmail::Encode(*c.packet);
    EXPECT_EQ(bbs.Toss(c.name, bytes), kTossRefused);
    EXPECT_EQ(bbs.Read(std::string("Inbound/") + c.name), bytes);
    for (const std::string& t : taken) ASSERT_EQ(bbs.Read(t), "taken " + t);
    EXPECT_TRUE(bbs.Logged(c.logged));
    EXPECT_TRUE(bbs.Logged("No free name to set Inbound/" + std::string(c.name) + " aside"));
  }
}

TEST(Toss, AResumedPacketGoesOnWhereItStopped) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  Packet p = PacketFrom(14, "SECRET");
  p.messages = {Echo("ONE.LINK", 14, 1, "First"), Echo("ONE.LINK", 14, 2, "Second"), Echo("ONE.LINK", 14, 3, "Third")};
  const std::string bytes = tossmail::Encode(p);
  const size_t second = 58 + tossmail::EncodeMessage(p.messages[0]).size();
  bbs.EndToss();
  char line2[40];
  std::snprintf(line2, sizeof line2, "%-32ld\n", static_cast<long>(second));
  bbs.Write("TOLLMR.SF$", std::string("Inbound/a.pkt\n") + line2);
  ASSERT_TRUE(bbs.BeginToss());
  ASSERT_EQ(bbs.Session().ResumePacketPath().value_or(""), "Inbound/a.pkt");
  ASSERT_EQ(bbs.Toss("a.pkt", bytes), kTossDone);
  const auto headers = bbs.Headers("Message_Bases/One");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_NE(bbs.Text("Message_Bases/One", headers[0]).find("Second"), std::string::npos);
  EXPECT_TRUE(bbs.Logged("Resuming at offset"));
  EXPECT_EQ(bbs.Read("TOLLMR.SF$"), "");
}

TEST(Toss, MaxFeedRoutesDuringThePacket) {
  TossBbs bbs("MAXFEED 2\nROUTE 2.*.*.*.* H SAME\n");
  ASSERT_TRUE(bbs.ok());
  Packet p = PacketFrom(14, "SECRET");
  for (uint32_t i = 1; i <= 5; ++i) p.messages.push_back(Echo("THREE.LINKS", 14, i, "Msg " + std::to_string(i)));
  ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
  int routed = 0;
  for (const std::string& line : bbs.Log()) routed += line == "Routing P flavor packets";
  EXPECT_EQ(routed, 2);
  bbs.Packets().NodePacketsClose();
  EXPECT_EQ(bbs.Count(kP15), 5u);
}

TEST(Toss, ReportOfTheToss) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  Packet p = PacketFrom(14, "SECRET");
  // Six messages: a dupe is one of them (not one more), netmail for us too.
  p.messages = {Echo("THREE.LINKS", 14, 1, "a"), Echo("THREE.LINKS", 14, 1, "a"), Echo("ONE.LINK", 14, 2, "b"),
                Echo("NOWHERE", 14, 3, "c"), Netmail(14, Node(13), "Sysop"), Netmail(14, Node(13), "Sysop", "Again\r")};
  ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
  TossReport(bbs.Session());
  const std::vector<std::string> log = bbs.Log();
  auto has = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); };
  EXPECT_TRUE(has("   THREE.LINKS      Toss=1 Dupes=1"));
  EXPECT_TRUE(has("   ONE.LINK         Toss=1"));
  EXPECT_TRUE(has("  THREE.LINKS      Toss=1     Sent=2     Dupes=1"));
  EXPECT_TRUE(has("  ONE.LINK         Toss=1"));
  EXPECT_TRUE(has(" 1 echo msg in unknown area(s) (to UNKNOWN.PKT)"));
  EXPECT_TRUE(has(" 1 dupe echo msg rejected"));
  EXPECT_TRUE(has("  Netmail         Toss=2  Forwarded=0"));
  EXPECT_TRUE(has(" Total msgs processed: 6"));
  EXPECT_TRUE(has(" ***Breakdown of echo traffic"));
}

}  // namespace

namespace {

// A valid packet of about `size` bytes from 2:5047/14 with one message for ONE.LINK.
std::string PacketOfSize(size_t size, uint32_t serial) {
  Packet p = PacketFrom(14, "SECRET");
  p.messages.push_back(Echo("ONE.LINK", 14, serial, "x"));
  const size_t base = tossmail::Encode(p).size();
  p.messages[0] = Echo("ONE.LINK", 14, serial, std::string(size > base ? size - base + 1 : 1, 'x'));
  return tossmail::Encode(p);
}

TEST(InboundToss, LoosePacketsBundlesAndGroupFiles) {
  TossBbs bbs("UNARCHIVE fakeunarc\nGROUPIN GroupIn\nGROUPOUT GroupOut\nGROUP MYGROUP $grp 7 !N\n");
  ASSERT_TRUE(bbs.ok());
  bbs.EndToss();
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
  mkdir(bbs.PathOf("GroupIn").c_str(), 0755);
  mkdir(bbs.PathOf("GroupOut").c_str(), 0755);
  // The "unarchiver" hands out the packet staged for the bundle it is given.
  bbs.Write("System/fakeunarc", "#!/bin/sh\ncp \"$TOSS_STAGE/$(basename \"$1\").pkt\" . 2>/dev/null\nexit 0\n");
  chmod(bbs.PathOf("System/fakeunarc").c_str(), 0755);
  setenv("TOSS_STAGE", bbs.PathOf("Stage").c_str(), 1);
  mkdir(bbs.PathOf("Stage").c_str(), 0755);

  struct Bundle {
    const char* name;
    size_t size;        // bytes of the bundle
    size_t packetSize;  // bytes of the packet it holds; 0: none
    const char* after;  // what is left in Inbound afterwards; "" nothing
  } bundles[] = {
      {"0000fff1.we0", 1000, 500, ""},               // smaller than its bundle, but the bundle is small
      {"0000fff2.th1", 3000, 2000, "0000fff2.Bh1"},  // questionable: kept under a 'B' name
      {"0000fff3.fr!", 500, 400, "0000fff3.fr!"},    // no bundle name
      {"0000fff4.sa0", 0, 400, "0000fff4.Ba0"},      // empty: set aside once
      {"0000fff5.su0", 100, 0, "0000fff5.Bu0"},      // nothing came out of it: set aside once
      {"0000fff6.MOZ", 900, 1200, ""},               // upper-case day and letter
  };
  uint32_t serial = 100;
  for (const Bundle& b : bundles) {
    bbs.Write(std::string("Inbound/") + b.name, std::string(b.size, 'B'));
    if (b.packetSize) bbs.Write(std::string("Stage/") + b.name + ".pkt", PacketOfSize(b.packetSize, ++serial));
  }
  bbs.Write("Inbound/abc.out", PacketOfSize(300, 1));
  bbs.Write("Inbound/DEF.PKT", PacketOfSize(300, 2));
  bbs.Write("Inbound/U.2.5047.14.0.fidonet.PKT", PacketOfSize(300, 3));
  bbs.Write("Inbound/MYGROUP.A01", "group bundle");
  bbs.Write("Inbound/MYGROUP.ZIP", "not a group bundle");

  ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs.Dupes(), bbs.Archivers(), bbs.Packets()), 0);
  unsetenv("TOSS_STAGE");
  std::vector<std::string> want = {"MYGROUP.ZIP", "U.2.5047.14.0.fidonet.PKT"};
  for (const Bundle& b : bundles)
    if (*b.after) want.push_back(b.after);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(bbs.Files("Inbound"), want);
  EXPECT_EQ(bbs.Files("GroupIn"), std::vector<std::string>{"MYGROUP.A01"});
  // abc.out, DEF.PKT, and the packets of fff1, fff2 and fff6.
  EXPECT_EQ(bbs.Headers("Message_Bases/One").size(), 5u);
  EXPECT_TRUE(bbs.Logged("Questionable unarchive of \"0000fff2.th1\"; saving bundle"));
  EXPECT_TRUE(bbs.Logged("Unarchive attempt of \"0000fff5.su0\" failed"));
  EXPECT_FALSE(bbs.Exists("TOLLMR.SF$"));
  // No unpack folder is left behind.
  for (const auto& e : std::filesystem::directory_iterator(bbs.PathOf("Inbound")))
    EXPECT_FALSE(e.is_directory()) << e.path();
}

// A bundle that can give nothing (empty, or no archive the definitions
// know, with no UNARCHIVE to fall back on) is set aside once with a line,
// not tried again by every run.
TEST(InboundToss, AnEmptyBundleOrOneThatIsNoArchiveIsSetAsideOnce) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  bbs.EndToss();
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
  std::string zip = "22\nZIP\nZIP\n0\nzip -q -j\nunzip -o -j -qq\n";
  for (int line = 6; line <= 13; ++line) zip += "\n";
  zip += "PK\\x03\\x04\nZIP archive\nzip\n0\n0\n0\n0\n0\nZ\n";
  bbs.Write("Archivers", zip);
  tosser::outbound::Archivers archivers;
  ASSERT_EQ(archivers.Load(bbs.Dir()), 0);
  bbs.Write("Inbound/00000001.we0", "");
  bbs.Write("Inbound/00000002.th0", "this is a note, not an archive");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs.Dupes(), archivers, bbs.Packets()), 0);
    EXPECT_EQ(bbs.Files("Inbound"), (std::vector<std::string>{"00000001.Be0", "00000002.Bh0"}));
  }
  EXPECT_TRUE(bbs.Logged("Bundle \"00000001.we0\" is empty"));
  EXPECT_TRUE(bbs.Logged("\"00000002.th0\" is no archive the Archivers definitions know"));
  EXPECT_TRUE(bbs.Logged("Bundle \"00000001.we0\" set aside as \"00000001.Be0\""));
  EXPECT_TRUE(bbs.Logged("Bundle \"00000002.th0\" set aside as \"00000002.Bh0\""));
}

TEST(InboundToss, AResumeAndTheRetryPacketComeFirst) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  bbs.EndToss();
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
  // A crash left the resume file behind the first message of a packet, and
  // the last run's retry packet holds a message for ONE.LINK.
  Packet p = PacketFrom(14, "SECRET");
  p.messages = {Echo("ONE.LINK", 14, 1, "First"), Echo("ONE.LINK", 14, 2, "Second")};
  bbs.Write("Inbound/crashed.pkt", tossmail::Encode(p));
  char line2[40];
  std::snprintf(line2, sizeof line2, "%-32ld\n", static_cast<long>(58 + tossmail::EncodeMessage(p.messages[0]).size()));
  bbs.Write("TOLLMR.SF$", std::string("Inbound/crashed.pkt\n") + line2);
  tossmail::Packet retry;
  retry.kind = tossmail::HeaderKind::Type22;
  retry.messages = {Echo("ONE.LINK", 14, 3, "Waited")};
  bbs.Write("Inbound/RETRY.$$$", tossmail::Encode(retry));

  ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs.Dupes(), bbs.Archivers(), bbs.Packets()), 0);
  const auto headers = bbs.Headers("Message_Bases/One");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_NE(bbs.Text("Message_Bases/One", headers[0]).find("Second"), std::string::npos);
  EXPECT_NE(bbs.Text("Message_Bases/One", headers[1]).find("Waited"), std::string::npos);
  EXPECT_TRUE(bbs.Files("Inbound").empty());
}

}  // namespace

namespace {

TEST(Toss, AReadErrorKeepsThePacketAndTheTossGoesOn) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  Packet p = PacketFrom(14, "SECRET");
  constexpr uint32_t kMessages = 1000;
  for (uint32_t s = 1; s <= kMessages; ++s) p.messages.push_back(Echo("ONE.LINK", 14, s, "Message " + std::to_string(s)));
  const std::string bytes = tossmail::Encode(p);
  ASSERT_GT(bytes.size(), 150000u);
  // The disk fails in the middle of the packet, well behind the first
  // piece the reader takes in.
  gFailingName = "/broken.pkt";
  gFailingOffset = static_cast<off_t>(bytes.size() / 2);
  const int rc = bbs.Toss("broken.pkt", bytes);
  gFailingName = nullptr;
  EXPECT_EQ(rc, kTossReadError);
  const size_t stored = bbs.Headers("Message_Bases/One").size();
  EXPECT_GT(stored, 0u);
  EXPECT_LT(stored, kMessages);
  // Nothing is lost: the packet stays, under a name that is not tossed again
  // by itself; the next packet is tossed as usual.
  EXPECT_FALSE(bbs.Exists("Inbound/broken.pkt"));
  EXPECT_TRUE(bbs.Read("Inbound/broken.ERR") == bytes);
  EXPECT_TRUE(bbs.Logged("Encountered minor error (5); packet kept as Inbound/broken.ERR"));
  Packet q = PacketFrom(14, "SECRET");
  q.messages.push_back(Echo("ONE.LINK", 14, 5000, "After"));
  EXPECT_EQ(bbs.Toss("next.pkt", q), kTossDone);
  EXPECT_EQ(bbs.Headers("Message_Bases/One").size(), stored + 1);
  EXPECT_EQ(bbs.Read("TOLLMR.SF$"), "");
}

}  // namespace
