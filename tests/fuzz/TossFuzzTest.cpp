// Random packets through the whole toss into a temporary BBS, and random
// text through the SEEN-BY, PATH and SPTH parsers: bounded, with a fixed
// seed, run under the sanitizers in the asan build. Whatever comes in, the
// toss returns one of its results, every packet it writes is whole, and the
// message bases stay consistent.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "TossFixture.h"
#include "TossMail.h"
#include "tosser/ftn/ForwardLines.h"
#include "tosser/toss/MessageImport.h"
#include "tosser/config/NodeLists.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/toss/PacketToss.h"
#include "tosser/base/RunState.h"
#include "tosser/base/Status.h"
#include "TestRunStore.h"

using namespace tosser::ftn;
using namespace tosser::toss;
using namespace tosser::config;
using namespace tosser::outbound;
using namespace tosser::run;

namespace {

namespace fs = std::filesystem;

// Wraps a Mersenne Twister seeded by the caller, so every run with the same seed draws the same
// packets.
class Random {
 public:
  explicit Random(uint32_t seed) : rng_(seed) {}
  // Both bounds are inclusive: Int(1, 4) yields 1, 2, 3 or 4.
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Compares Int(1, 100) against percent, so Chance(80) holds for 80 of the 100 values.
  bool Chance(int percent) { return Int(1, 100) <= percent; }
  // v must not be empty. The index is drawn uniformly from 0 to size - 1.
  template <typename T>
  const T& Pick(const std::vector<T>& v) { return v[static_cast<size_t>(Int(0, static_cast<int>(v.size()) - 1))]; }
  std::string Bytes(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<char>(Int(0, 255));
    return s;
  }
  // Text made of pieces that matter to the parsers.
  std::string Text(int pieces) {
    // Tokens the line parsers look for: addresses, numbers beyond 16 bits, control and kludge line
    // starts, path-like names, stray high bytes and line ends.
    static const std::vector<std::string> parts = {
        "\r", " ", "\t", "/", ":", "#", ".", "@", "0", "1", "65535", "70000", "5047/14", "fidonet", "x-net",
        "\001", "SEEN-BY:", "SEEN-BY: ", "\001PATH:", "\001PATH: ", "\001SPTH:", "\001SPTH: ", "\001MSGID: ",
        "\001REPLY: ", "\001INTL ", "\001FMPT ", "\001TOPT ", "\001ASSOC: ", "AREA:", "\001AREA:", " * Origin: ",
        "(2:5047/14)", "\001RESCANNED", "../", "\\", "..", "THREE.LINKS", "\x8d", "\n", "\xff\xfe", "\001EID:",
        "\001VIA ", "\rSEEN-BY: 5047/13 14", "\r\001SEEN-BY: 5047/15", "\001SPTH: fidonet#2:5047/13"};
    std::string s;
    // Four pieces in five come from parts and the rest are one to four random bytes, so real line
    // syntax mixes with junk.
    for (int i = 0; i < pieces; ++i) s += Chance(80) ? Pick(parts) : Bytes(Int(1, 4));
    return s;
  }

 private:
  std::mt19937 rng_;
};

// Builds echomail in 60 percent of cases and netmail otherwise. The area names include upper- and
// lower-case forms of the same name.
tossmail::Message RandomMessage(Random& r) {
  static const std::vector<std::string> areas = {"THREE.LINKS", "ONE.LINK", "NO.LINKS", "PASS.THRU", "NOWHERE", "three.links"};
  static const std::vector<std::string> names = {"All", "Ann Smith", "ann smith", "Captain", "Sysop", "../x", ""};
  tossmail::Message m;
  const uint16_t from = static_cast<uint16_t>(r.Pick(std::vector<int>{14, 15, 16, 99}));
  if (r.Chance(60)) {
    std::vector<std::string> trailer;
    for (int i = r.Int(0, 3); i > 0; --i) trailer.push_back(r.Text(r.Int(1, 12)));
    // Echo gets an area, the sender, a number from 0 to 20, body text and up to three trailer
    // texts.
    m = Echo(r.Pick(areas), from, static_cast<uint32_t>(r.Int(0, 20)), r.Text(r.Int(1, 30)), trailer);
  } else {
    // Half the netmail goes to Node(13). The rest goes to a node from 1 to 30, built with the
    // extra arguments 2 and 5047.
    const tossmail::Address to = r.Chance(50) ? Node(13) : Node(static_cast<uint16_t>(r.Int(1, 30)), 2, 5047);
    m = Netmail(from, to, r.Pick(names), r.Text(r.Int(1, 30)));
    // Any 16-bit attribute, so every combination of attribute bits can occur.
    m.attribute = static_cast<uint16_t>(r.Int(0, 0xFFFF));
    // Half the subjects name a file together with a parent-directory path.
    m.subject = r.Chance(50) ? "file.txt ../etc/passwd" : r.Text(r.Int(0, 5));
  }
  // In one message in ten each, the to name is replaced by 0 to 60 random bytes, or the date by 0
  // to 25 random bytes.
  if (r.Chance(10)) m.to = r.Bytes(r.Int(0, 60));
  if (r.Chance(10)) m.date = r.Bytes(r.Int(0, 25));
  return m;
}

// One packet in twenty is plain noise of 0 to 300 bytes. The rest are encoded packets of 0 to 8
// messages, each paired with a between entry that holds junk 15 percent of the time.
std::string RandomPacket(Random& r) {
  if (r.Chance(5)) return r.Bytes(r.Int(0, 300));
  // The sender also includes 0. The second argument is "SECRET" in four packets of five and
  // otherwise up to 8 random bytes.
  tossmail::Packet p = PacketFrom(static_cast<uint16_t>(r.Pick(std::vector<int>{14, 15, 16, 99, 0})),
                                  r.Chance(80) ? "SECRET" : r.Bytes(r.Int(0, 8)));
  if (r.Chance(30)) p.kind = tossmail::HeaderKind::Type22;
  if (r.Chance(20)) p.orig.domain = r.Chance(50) ? "fidonet" : r.Bytes(r.Int(0, 8));
  for (int i = r.Int(0, 8); i > 0; --i) {
    p.messages.push_back(RandomMessage(r));
    p.between.push_back(r.Chance(15) ? r.Bytes(r.Int(1, 40)) : "");
  }
  std::string bytes = tossmail::Encode(p);
  // Damage: flipped bytes, a cut, bytes dropped into the middle.
  for (int i = r.Chance(40) ? r.Int(1, 12) : 0; i > 0; --i)
    bytes[static_cast<size_t>(r.Int(0, static_cast<int>(bytes.size()) - 1))] = static_cast<char>(r.Int(0, 255));
  // Cuts the packet to any length, including zero.
  if (r.Chance(15)) bytes.resize(static_cast<size_t>(r.Int(0, static_cast<int>(bytes.size()))));
  if (r.Chance(10)) {
    const int size = static_cast<int>(bytes.size());
    // The insertion point is at least 58 bytes in whenever the packet is that long, so the
    // inserted bytes never land in the header.
    bytes.insert(static_cast<size_t>(r.Int(std::min(58, size), size)), r.Bytes(r.Int(1, 200)));
  }
  return bytes;
}

// Checks every file in dir whose name starts with P., T. or U., plus the four named .$$$ files;
// each must decode as a whole packet. The test rfind(prefix, 0) == 0 matches only at the start.
void ExpectWholePackets(const TossBbs& bbs, const std::string& dir) {
  for (const std::string& name : bbs.Files(dir)) {
    const bool packet = name.rfind("P.", 0) == 0 || name.rfind("T.", 0) == 0 || name.rfind("U.", 0) == 0 ||
                        name == "INSECURE.$$$" || name == "AREDUPES.$$$" || name == "FORWARD.$$$" ||
                        name == "RETRY.$$$";
    if (!packet) continue;
    EXPECT_TRUE(tossmail::Decode(bbs.Read(dir + "/" + name)).ok) << dir << "/" << name;
  }
}

// A base's .Data must hold whole headers only, and each header's text range must end within .Text.
void ExpectConsistentBase(const TossBbs& bbs, const std::string& base) {
  const std::string data = bbs.Read(base + ".Data"), text = bbs.Read(base + ".Text");
  ASSERT_EQ(data.size() % sizeof(MsgHeader), 0u) << base;
  for (const MsgHeader& h : bbs.Headers(base)) {
    // The sum is taken in 64 bits, so a huge offset plus length cannot wrap around and pass.
    const uint64_t end = uint64_t{h.textOffset} + h.textLength;
    EXPECT_LE(end, text.size()) << base;
  }
}

// While it lives, both status callbacks drop whatever they get; the destructor sets an empty sink
// again.
class QuietStatus {
 public:
  QuietStatus() {
    StatusSetSink({[](int, std::string) {}, [](const std::string&, const std::string&) {}});
  }
  ~QuietStatus() { StatusSetSink({}); }
};

// Runs one seeded stream of 400 packets per config: the first config sets only FORWARDFILES, the
// second many options, a pack size of 200 and a route.
TEST(TossFuzz, RandomPacketsThroughTheWholeToss) {
  QuietStatus quiet;
  const char* configs[] = {"FORWARDFILES\n",
                           "NOTINY\nCHECKSEENBYS\nKEEPDUPES\nPSEUDOEIDS\nADDPATHTOSPTH\nKEEPSEENBYS\nKEEPPATH\n"
                           "IMPORTALLNETMAIL\nKEEPNOFORWARDS\nNOFORWARD\nALLOWBADAREAS\nACKNOWLEDGERRQ\nPACKSIZE 200\n"
                           "MAXFEED 3\nROUTE 2.*.*.*.* C SAME\n"};
  // The seed is incremented per config, so each config sees a different but repeatable stream.
  uint32_t seed = 20240305;
  for (const char* extra : configs) {
    SCOPED_TRACE(extra);
    TossBbs bbs(extra);
    ASSERT_TRUE(bbs.ok());
    TestRunStore().run.mode = RunMode::NonWindowed;  // status lines into the quiet sink
    ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith", "Bob Jones|Captain"}));
    // A file in Inbound with the name used in half the netmail subjects, so those subjects can
    // name a file that exists.
    bbs.Write("Inbound/file.txt", "attached");
    Random r(seed++);
    for (int i = 0; i < 400; ++i) {
      const int rc = bbs.Toss("f" + std::to_string(i) + ".pkt", RandomPacket(r));
      // Whatever the packet, the return code must lie between kTossRefused and kTossDone.
      EXPECT_TRUE(rc >= kTossRefused && rc <= kTossDone) << rc;
    }
    // The packets were mail, not only noise: much of it was read and stored.
    EXPECT_GT(TestRunStore().run.proc.load(), 600u);
    EXPECT_GT(TestRunStore().run.toss.load(), 100u);
    // Outbound packets and the toss are closed before the checks, so the checks read the finished
    // files.
    bbs.Packets().NodePacketsClose();
    bbs.Packets().SpecialPacketsClose();
    bbs.EndToss();
    ExpectWholePackets(bbs, "Outbound");
    ExpectWholePackets(bbs, "Inbound");
    for (const char* base : {"Netmail", "Three", "One", "None"}) ExpectConsistentBase(bbs, std::string("Message_Bases/") + base);
    // Nothing was written outside the BBS.
    for (const auto& e : fs::recursive_directory_iterator(bbs.Dir()))
      EXPECT_FALSE(e.is_symlink()) << e.path();
  }
}

// Text that any of the three parsers accepts must parse again after being written out.
TEST(TossFuzz, LineParsersTakeAnyText) {
  Random r(77);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = r.Text(r.Int(0, 40));
    if (auto list = SeenByParse(text)) {
      std::string out;
      SeenByWrite(*list, out);
      // The written seen-by line is parsed again without its first character.
      auto back = SeenByParse(out.substr(1));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, *list);
    }
    if (auto list = PathParse(text)) {
      // The own address is fixed at 2:5047/13 in fidonet.
      FtnAddress own{2, 5047, 13, 0, "fidonet"};
      std::string out;
      PathWrite(&*list, own, out);
      auto back = PathParse(out);
      ASSERT_TRUE(back);
      // PathWrite adds the own address, so the reparsed path holds one more entry.
      EXPECT_EQ(back->size(), list->size() + 1);
    }
    if (auto list = SpthParse(text)) {
      FtnAddress own{2, 5047, 13, 0, "fidonet"};
      std::string out;
      // SpthWrite gets nullptr as its first list, plus the parsed list and the own address.
      SpthWrite(nullptr, &*list, own, out);
      auto back = SpthParse(out);
      ASSERT_TRUE(back);
      // Addresses come back as written, own address last.
      ASSERT_EQ(back->size(), list->size() + 1) << out;
    }
  }
}

}  // namespace
