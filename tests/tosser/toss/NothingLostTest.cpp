// Nothing a peer sent is lost, and nothing a peer sends passes for the
// tosser's own: bundles whose members carry the names of its work files,
// archivers that fail, find no room or unpack too much, bundles without packets, links
// whose packets cannot be written, message areas that cannot be loaded, a
// message base write that fails behind the personal-mail notice, flow files
// on a case-sensitive file system, and the reports of a missing log folder
// and inbound directory.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TossFixture.h"
#include "TossMail.h"
#include "TosserFixture.h"
#include "msgbase/MsgArea.h"
#include "msgbase/PersonalMail.h"
#include "tosser/config/AreaLists.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/outbound/Routing.h"
#include "tosser/base/Log.h"
#include "tosser/config/RunContext.h"
#include "tosser/toss/Forward.h"
#include "tosser/toss/InboundToss.h"
#include "tosser/toss/MessageImport.h"
#include "tosser/toss/PacketToss.h"
#include "tosser/toss/TossBatch.h"
#include "userbase/UserIndex.h"
#include "userbase/UserLookup.h"
#include "TestRunStore.h"
#include "support/SmallDisk.h"

using namespace tosser::toss;
using namespace tosser::outbound;
using namespace tosser::config;
using tossmail::Packet;
namespace fs = std::filesystem;

namespace {

const std::string kP15 = "Outbound/P.2.5047.15.0.fidonet";
const std::string kP16 = "Outbound/P.2.5047.16.0.fidonet";
const std::string kResend15 = "Inbound/RESEND.2.5047.15.0.fidonet.$$$";

// A scratch BBS whose UNARCHIVE is a shell script of the test's: it runs in
// the unpack folder with the bundle as $1; "$STAGE" is the BBS's Stage
// folder and "$RUNS" a file that gets a line per run.
class UnpackBbs {
 public:
  explicit UnpackBbs(const std::string& script) : bbs_("UNARCHIVE fakeunarc\n") {
    if (!bbs_.ok()) return;
    bbs_.EndToss();
    ok_ = tossmail::WriteUserBase(bbs_.Dir(), {"Ann Smith"});
    mkdir(bbs_.PathOf("Stage").c_str(), 0755);
    bbs_.Write("System/fakeunarc", "#!/bin/sh\necho run >> \"$RUNS\"\n" + script);
    chmod(bbs_.PathOf("System/fakeunarc").c_str(), 0755);
    setenv("STAGE", bbs_.PathOf("Stage").c_str(), 1);
    setenv("RUNS", bbs_.PathOf("runs").c_str(), 1);
  }
  ~UnpackBbs() {
    unsetenv("STAGE");
    unsetenv("RUNS");
  }
  TossBbs& bbs() { return bbs_; }
  bool ok() const { return ok_; }
  size_t Runs() const {
    const std::string runs = bbs_.Read("runs");
    return static_cast<size_t>(std::count(runs.begin(), runs.end(), '\n'));
  }
  // One run's toss phase.
  void Toss() { ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs_.Dupes(), bbs_.Archivers(), bbs_.Packets()), 0); }
  // What stands in Inbound, folders marked with a trailing '/'.
  std::vector<std::string> Inbound() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(bbs_.PathOf("Inbound")))
      names.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  TossBbs bbs_;
  bool ok_ = false;
};

Packet OneLinkPacket(uint32_t serial, const std::string& body) {
  Packet p = PacketFrom(14, "SECRET");
  p.messages.push_back(Echo("ONE.LINK", 14, serial, body));
  return p;
}

std::vector<std::string> Texts(const TossBbs& bbs, const std::string& base) {
  std::vector<std::string> texts;
  for (const MsgHeader& h : bbs.Headers(base)) texts.push_back(bbs.Text(base, h));
  return texts;
}

bool AnyHas(const std::vector<std::string>& texts, const std::string& part) {
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
}

TEST(NothingLostBundles, MembersNamedLikeTheTossersWorkFilesAreNeverTakenForItsOwn) {
  UnpackBbs u(
      "cp \"$STAGE\"/* .\n"
      "exit 0\n");
  ASSERT_TRUE(u.ok());
  TossBbs& bbs = u.bbs();
  // From an unlisted node without password: as a packet of its own this
  // echomail is insecure; as the retry packet it would be stored unchecked.
  Packet injected = PacketFrom(66);
  injected.messages.push_back(Echo("ONE.LINK", 66, 7, "Injected"));
  const std::string bytes = tossmail::Encode(injected);
  for (const char* name : {"RETRY.$$$", "RETRY.IMP", "TOLLMR.SF$", "AREDUPES.$$$", "readme.txt"})
    bbs.Write(std::string("Stage/") + name, bytes);
  bbs.Write("Stage/good.pkt", tossmail::Encode(OneLinkPacket(1, "Genuine")));
  // Not a packet, but named like the tosser's own unknown-area packet of 14.
  bbs.Write("Stage/U.2.5047.14.0.fidonet.PKT", std::string(200, 'g'));
  bbs.Write("Inbound/00000001.mo0", "a bundle");

  u.Toss();
  u.Toss();  // the next run would have taken a work file left behind as its own
  const std::vector<std::string> stored = Texts(bbs, "Message_Bases/One");
  EXPECT_TRUE(AnyHas(stored, "Genuine"));
  EXPECT_FALSE(AnyHas(stored, "Injected"));
  // Not a packet the toss can read: it waits in the inbound under a name of
  // its own, never one of the tosser's unknown-area packets ("U.*").
  const std::vector<std::string> left = u.Inbound();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(PacketFileName(left[0])) << left[0];
  EXPECT_EQ(left[0].find("U."), std::string::npos) << left[0];
  EXPECT_EQ(bbs.Read("Inbound/" + left[0]), std::string(200, 'g'));
  EXPECT_TRUE(bbs.Logged("Refused non-packet member \"RETRY.$$$\" from bundle \"00000001.mo0\""));
  EXPECT_TRUE(bbs.Logged("Refused non-packet member \"readme.txt\" from bundle \"00000001.mo0\""));
}

TEST(NothingLostBundles, AFailedOrEmptyUnpackingTossesNothingKeepsTheBundleAndIsNotRepeated) {
  Packet two = PacketFrom(14, "SECRET");
  two.messages = {Echo("ONE.LINK", 14, 1, "First"), Echo("ONE.LINK", 14, 2, std::string(3000, 's'))};
  struct Case {
    const char* name;
    const char* script;
    const char* setAside;  // the bundle's name afterwards
    const char* logged;
  } const cases[] = {
      // A damaged archive: the archiver writes part of the packet and fails,
      // with no word of a full disk.
      {"truncated member, exit status 50", "head -c 2000 \"$STAGE/two.pkt\" > two.pkt\nexit 50\n", "00000002.Bu0",
       "Unpacking \"00000002.su0\" failed (exit status 50)"},
      {"killed by a signal", "cp \"$STAGE/two.pkt\" .\nkill -9 $$\n", "00000002.Bu0",
       "Unpacking \"00000002.su0\" failed"},
      {"no packet in it", "echo text > notes.txt\nexit 0\n", "00000002.Bu0",
       "Refused non-packet member \"notes.txt\""},
      // Bigger than the bundle may unpack to: the archiver is held to the
      // limit (8 MiB for a small bundle) and fails.
      {"unpacks too much", "head -c 9000000 /dev/zero > big.pkt\n", "00000002.Bu0",
       "Unpacking \"00000002.su0\" failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnpackBbs u(c.script);
    ASSERT_TRUE(u.ok());
    TossBbs& bbs = u.bbs();
    bbs.Write("Stage/two.pkt", tossmail::Encode(two));
    bbs.Write("Inbound/00000002.su0", "a damaged bundle");
    u.Toss();
    EXPECT_TRUE(bbs.Headers("Message_Bases/One").empty());
    EXPECT_EQ(u.Inbound(), std::vector<std::string>{c.setAside});
    EXPECT_EQ(bbs.Read(std::string("Inbound/") + c.setAside), "a damaged bundle");
    EXPECT_TRUE(bbs.Logged(c.logged));
    EXPECT_TRUE(bbs.Logged("Bundle \"00000002.su0\" set aside as \"00000002.Bu0\""));
    u.Toss();
    EXPECT_EQ(u.Runs(), 1u);
    EXPECT_EQ(u.Inbound(), std::vector<std::string>{c.setAside});
  }
}

// An archiver that finds no room says so and fails; the bundle is not at
// fault and waits, whole and under its name, for a run that finds room.
TEST(NothingLostBundles, ABundleThatFailsForWantOfRoomWaitsForTheNextRun) {
  Packet two = PacketFrom(14, "SECRET");
  two.messages = {Echo("ONE.LINK", 14, 1, "First"), Echo("ONE.LINK", 14, 2, std::string(3000, 's'))};
  struct Case {
    const char* name;
    const char* failure;  // what the archiver does while "$STAGE/full" stands
  } const cases[] = {
      {"write error", "head -c 2000 \"$STAGE/two.pkt\" > two.pkt\n"
                      "echo 'two.pkt:  write error (disk full?).  Continue? (y/n/^C)'\nexit 50\n"},
      {"no space, on standard error", "echo 'lha: two.pkt: No space left on device' >&2\nexit 1\n"},
      {"file too large, by a signal", "echo 'two.pkt: File too large' >&2\nkill -9 $$\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UnpackBbs u(std::string("if [ -e \"$STAGE/full\" ]; then\n") + c.failure + "fi\ncp \"$STAGE/two.pkt\" .\n");
    ASSERT_TRUE(u.ok());
    TossBbs& bbs = u.bbs();
    bbs.Write("Stage/two.pkt", tossmail::Encode(two));
    bbs.Write("Stage/full", "");
    bbs.Write("Inbound/00000002.su0", "the bundle");
    u.Toss();
    EXPECT_TRUE(bbs.Headers("Message_Bases/One").empty());
    EXPECT_EQ(u.Inbound(), std::vector<std::string>{"00000002.su0"});
    EXPECT_EQ(bbs.Read("Inbound/00000002.su0"), "the bundle");
    EXPECT_TRUE(bbs.Logged("Bundle \"00000002.su0\" left for the next run: not enough room to unpack it"));
    EXPECT_FALSE(bbs.Logged("set aside"));

    fs::remove(bbs.PathOf("Stage/full"));
    u.Toss();
    EXPECT_EQ(u.Runs(), 2u);
    EXPECT_EQ(bbs.Headers("Message_Bases/One").size(), 2u);
    EXPECT_EQ(u.Inbound(), std::vector<std::string>{});
  }
}

// The same on a real small file system with the real archiver: the bundle
// unpacks to more than the inbound's disk holds, so unzip is held to what
// the free space allows and killed; once there is room the next run
// tosses it.
TEST(NothingLostBundles, AZipBundleLargerUnpackedThanTheFreeSpaceWaitsUntilThereIsRoom) {
  TossBbs bbs("UNARCHIVE unzip -o -qq\n");
  ASSERT_TRUE(bbs.ok());
  bbs.EndToss();
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
  Packet big = PacketFrom(14, "SECRET");
  for (uint32_t serial = 1; serial <= 120; ++serial)
    big.messages.push_back(Echo("ONE.LINK", 14, serial, std::string(3000, static_cast<char>('a' + serial % 26))));
  mkdir(bbs.PathOf("Stage").c_str(), 0755);
  bbs.Write("Stage/0000abcd.pkt", tossmail::Encode(big));
  const std::string zip = "cd '" + bbs.PathOf("Stage") + "' && zip -q -j ../bundle.zip 0000abcd.pkt";
  ASSERT_EQ(std::system(zip.c_str()), 0);
  const std::string bundle = bbs.Read("bundle.zip");
  ASSERT_LT(bundle.size(), 40000u);

  // A mount of our own, gone with the test's process should it die.
  const std::string inbound = bbs.PathOf("Inbound");
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", inbound.c_str(), "tmpfs", 0, "size=256k") != 0)
    GTEST_SKIP() << "no tmpfs can be mounted here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{inbound};
  bbs.Write("Inbound/00000005.fr0", bundle);
  ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs.Dupes(), bbs.Archivers(), bbs.Packets()), 0);
  EXPECT_TRUE(bbs.Headers("Message_Bases/One").empty());
  EXPECT_EQ(bbs.Files("Inbound"), std::vector<std::string>{"00000005.fr0"});
  EXPECT_EQ(bbs.Read("Inbound/00000005.fr0"), bundle);
  EXPECT_TRUE(bbs.Logged("Bundle \"00000005.fr0\" left for the next run: not enough room to unpack it"));
  for (const auto& e : fs::directory_iterator(inbound)) EXPECT_FALSE(e.is_directory()) << e.path();

  ASSERT_EQ(::mount("tmpfs", inbound.c_str(), "tmpfs", MS_REMOUNT, "size=4m"), 0);
  bbs.EndToss();
  ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs.Dupes(), bbs.Archivers(), bbs.Packets()), 0);
  EXPECT_EQ(bbs.Headers("Message_Bases/One").size(), 120u);
  EXPECT_EQ(bbs.Files("Inbound"), std::vector<std::string>{});
}

// With the disk nearly full a bundle is unpacked, but its big packet finds
// no room to be tossed (it needs twice its size free). It is kept under a
// name the next run tosses, even when its own name is taken in the inbound
// or is one of the tosser's own ("U.*", which the toss passes over): once
// there is room, every message of the bundle is stored, each once.
TEST(NothingLostBundles, APacketOfABundleLeftForWantOfRoomIsTossedOnceThereIsRoom) {
  struct Case {
    const char* big;         // the name of the bundle's big packet
    const char* inboundHas;  // a file that stays in the inbound under that name
  } const cases[] = {
      {"a.pkt", "a.pkt"},
      {"U.2.5047.14.0.fidonet.PKT", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.big);
    UnpackBbs u("cp \"$STAGE\"/* .\n");
    ASSERT_TRUE(u.ok());
    TossBbs& bbs = u.bbs();
    // 200 messages in each packet.
    uint32_t serial = 0;
    auto packet = [&](size_t bodySize) {
      Packet p = PacketFrom(14, "SECRET");
      for (int n = 0; n < 200; ++n) p.messages.push_back(Echo("ONE.LINK", 14, ++serial, std::string(bodySize, 'm')));
      return tossmail::Encode(p);
    };
    const std::string small1 = packet(100), small2 = packet(100), big = packet(2000);
    bbs.Write("Stage/b.pkt", small1);
    bbs.Write("Stage/c.pkt", small2);
    bbs.Write(std::string("Stage/") + c.big, big);
    // Room for the unpacking (its packets may take half the free space), but
    // then less than twice the big packet is left.
    const long free = static_cast<long>(big.size() * 5 / 2 + small1.size() + small2.size());
    const std::string inbound = bbs.PathOf("Inbound");
    const int end = smalldisk::InChild(inbound, "8m", 64 << 20, [&](bool mounted) {
      if (!mounted) return 77;
      smalldisk::FillLeaving(inbound, free);
      bbs.Write("Inbound/00000001.mo0", "the bundle");
      // Not a packet the toss can read: it stays where it is.
      if (c.inboundHas) bbs.Write(std::string("Inbound/") + c.inboundHas, std::string(100, 'x'));
      u.Toss();
      const size_t first = bbs.Headers("Message_Bases/One").size();
      ::unlink((inbound + "/filler").c_str());
      u.Toss();
      std::string left;
      for (const std::string& name : bbs.Files("Inbound")) left += name + "\n";
      bbs.Write("left", left);
      return first == 400 ? 0 : 10;
    });
    if (end == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
    EXPECT_EQ(end, 0) << "the first run stored all but the big packet";
    EXPECT_EQ(bbs.Headers("Message_Bases/One").size(), 600u);
    EXPECT_EQ(bbs.Read("left"), c.inboundHas ? std::string(c.inboundHas) + "\n" : "");
    EXPECT_TRUE(bbs.Logged("from a bundle left as"));
  }
}

TEST(NothingLostBundles, ABundleWhoseArchiverCannotBeStartedWaitsAsItIs) {
  TossBbs bbs("UNARCHIVE nosuchunarc\n");
  ASSERT_TRUE(bbs.ok());
  bbs.EndToss();
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
  bbs.Write("Inbound/00000004.we0", "a bundle");
  ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs.Dupes(), bbs.Archivers(), bbs.Packets()), 0);
  EXPECT_EQ(bbs.Files("Inbound"), std::vector<std::string>{"00000004.we0"});
  EXPECT_TRUE(bbs.Logged("Unarchive attempt of \"00000004.we0\" failed"));
}

TEST(NothingLostBundles, ABundleWhoseTossStoppedIsFinishedByTheNextRunWithoutUnpackingAgain) {
  UnpackBbs u("cp \"$STAGE\"/*.pkt .\n");
  ASSERT_TRUE(u.ok());
  TossBbs& bbs = u.bbs();
  for (uint32_t serial : {1u, 2u}) {
    Packet p = PacketFrom(14, "SECRET");
    p.messages.push_back(Echo("THREE.LINKS", 14, serial, "Message " + std::to_string(serial)));
    bbs.Write("Stage/" + std::to_string(serial) + ".pkt", tossmail::Encode(p));
  }
  bbs.Write("Inbound/00000003.tu0", "the bundle");
  // The links' packets cannot be written, nor can 15's resend packet.
  fs::remove_all(bbs.PathOf("Outbound"));
  ASSERT_EQ(mkdir(bbs.PathOf(kResend15).c_str(), 0755), 0);
  u.Toss();
  EXPECT_TRUE(bbs.Exists("Inbound/00000003.tu0"));
  EXPECT_TRUE(bbs.Exists("TOLLMR.SF$"));
  EXPECT_TRUE(bbs.Headers("Message_Bases/Three").empty());

  fs::remove(bbs.PathOf(kResend15));
  ASSERT_EQ(mkdir(bbs.PathOf("Outbound").c_str(), 0755), 0);
  u.Toss();
  EXPECT_EQ(bbs.Headers("Message_Bases/Three").size(), 2u);
  EXPECT_EQ(bbs.Count(kP15), 2u);
  EXPECT_EQ(u.Runs(), 1u);
  EXPECT_FALSE(bbs.Exists("TOLLMR.SF$"));
  EXPECT_EQ(u.Inbound(), std::vector<std::string>{});
}

TEST(NothingLostForward, ACopyThatCannotBeWrittenWaitsInTheLinksResendPacket) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  fs::remove_all(bbs.PathOf("Outbound"));
  Packet p = PacketFrom(14, "SECRET");
  p.messages = {Echo("THREE.LINKS", 14, 1, "First"), Echo("THREE.LINKS", 14, 2, "Second")};
  ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
  EXPECT_FALSE(bbs.Exists("Inbound/a.pkt"));
  EXPECT_EQ(bbs.Headers("Message_Bases/Three").size(), 2u);
  EXPECT_EQ(bbs.Count(kResend15), 2u);
  EXPECT_EQ(bbs.Count("Inbound/RESEND.2.5047.16.0.fidonet.$$$"), 2u);

  // The next run's flush while the outbound is still missing keeps them.
  ResendPacketsFlush(TestRunStore().Context(), bbs.Packets());
  EXPECT_EQ(bbs.Count(kResend15), 2u);
  ASSERT_EQ(mkdir(bbs.PathOf("Outbound").c_str(), 0755), 0);
  ResendPacketsFlush(TestRunStore().Context(), bbs.Packets());
  bbs.Packets().NodePacketsClose();
  for (const std::string& link : {kP15, kP16}) {
    const tossmail::ReadPacket out = bbs.Packet(link);
    ASSERT_TRUE(out.ok) << link;
    ASSERT_EQ(out.messages.size(), 2u) << link;
    EXPECT_NE(out.messages[1].text.find("Second"), std::string::npos);
  }
  EXPECT_FALSE(bbs.Exists(kResend15));
}

TEST(NothingLostForward, AMessageWhoseCopyCanNeitherBeWrittenNorKeptIsNotHandledUntilTheNextRun) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  bbs.EndToss();
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
  // A folder stands where 15's packet and its resend packet would go.
  bbs.Write(kP15 + "/x", "");
  ASSERT_EQ(mkdir(bbs.PathOf(kResend15).c_str(), 0755), 0);
  Packet p = PacketFrom(14, "SECRET");
  p.messages = {Echo("ONE.LINK", 14, 1, "Before"), Echo("THREE.LINKS", 14, 2, "Stuck"),
                Echo("ONE.LINK", 14, 3, "After")};
  bbs.Write("Inbound/a.pkt", tossmail::Encode(p));
  ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs.Dupes(), bbs.Archivers(), bbs.Packets()), 0);
  EXPECT_TRUE(bbs.Exists("Inbound/a.pkt"));
  EXPECT_EQ(bbs.Headers("Message_Bases/One").size(), 1u);
  EXPECT_TRUE(bbs.Headers("Message_Bases/Three").empty());
  EXPECT_TRUE(bbs.Logged("A message of a.pkt could neither be passed on nor kept aside"));

  // Mended: the next run goes on at the stuck message; nothing is stored
  // twice, nothing is taken for a dupe.
  fs::remove_all(bbs.PathOf(kP15));
  fs::remove(bbs.PathOf(kResend15));
  ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs.Dupes(), bbs.Archivers(), bbs.Packets()), 0);
  EXPECT_FALSE(bbs.Exists("Inbound/a.pkt"));
  EXPECT_FALSE(bbs.Exists("TOLLMR.SF$"));
  EXPECT_EQ(Texts(bbs, "Message_Bases/One").size(), 2u);
  EXPECT_EQ(bbs.Headers("Message_Bases/Three").size(), 1u);
  EXPECT_EQ(bbs.Count(kP15), 1u);
  // 16's copy, written before 15's failed, was taken back when the toss
  // stopped: 16 gets the message once, when the toss went on.
  EXPECT_EQ(bbs.Count(kP16), 1u);
}

TEST(NothingLostImport, MailIsKeptWhenTheMessageAreasCouldNotBeLoaded) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  TestRunStore().cfg.areaLists = AreaLists{};  // as when System/Message_Areas is missing or unreadable
  Packet p = PacketFrom(14, "SECRET");
  p.messages = {Echo("THREE.LINKS", 14, 1, "Echo"), Netmail(14, Node(13), "Sysop", "For us\r")};
  ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
  bbs.EndToss();
  const tossmail::ReadPacket retry = bbs.Packet("Inbound/RETRY.$$$");
  ASSERT_TRUE(retry.ok);
  ASSERT_EQ(retry.messages.size(), 2u);
  EXPECT_NE(retry.messages[0].text.find("Echo"), std::string::npos);
  EXPECT_NE(retry.messages[1].text.find("For us"), std::string::npos);
  bbs.Packets().NodePacketsClose();
  EXPECT_EQ(bbs.Count(kP15), 1u);  // forwarded all the same
}

TEST(NothingLostImport, NoPersonalMailNoticeForAMessageWhoseHeaderWasNotWritten) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
  // Short netmails make ".Data" the largest file of the base.
  Packet first = PacketFrom(14, "SECRET");
  for (int i = 0; i < 6; ++i) first.messages.push_back(Netmail(14, Node(13), "Nobody", "Hi\r"));
  ASSERT_EQ(bbs.Toss("a.pkt", first), kTossDone);
  bbs.Session().Writer().Close();
  struct stat data {};
  ASSERT_EQ(stat(bbs.PathOf("Message_Bases/Netmail.Data").c_str(), &data), 0);
  ASSERT_LT(fs::file_size(bbs.PathOf("Message_Bases/Netmail.Text")) + 400, static_cast<uintmax_t>(data.st_size));

  // In a child held to files no larger than ".Data" is now: the text and
  // the index record are written, the header is not.
  const pid_t pid = fork();
  if (pid == 0) {
    if (userbase::UserIndexOpen() != 0) _exit(2);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{static_cast<rlim_t>(data.st_size), static_cast<rlim_t>(data.st_size)};
    setrlimit(RLIMIT_FSIZE, &limit);
    Packet p = PacketFrom(14, "SECRET");
    p.messages.push_back(Netmail(14, Node(13), "Ann Smith", "Hello Ann\r"));
    tossmail::WriteFile(bbs.PathOf("Inbound/b.pkt"), tossmail::Encode(p));
    _exit(PacketToss(bbs.Session(), "Inbound/b.pkt", "b.pkt") == kTossDone ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(static_cast<off_t>(fs::file_size(bbs.PathOf("Message_Bases/Netmail.Data"))), data.st_size);
  // The file was taken for the entry before the store; it holds none.
  const std::string personal = std::string(msgbase::kPersonalMailDir) + "/Ann Smith";
  EXPECT_TRUE(!bbs.Exists(personal) || fs::file_size(bbs.PathOf(personal)) == 0);
  EXPECT_TRUE(bbs.Logged("Couldn't write to the message base of area 1"));
}

// Echomail for two areas, `each` messages a piece: Three goes on to both
// links, One to nobody.
Packet TwoAreasMail(int each) {
  Packet p = PacketFrom(14, "SECRET");
  for (int i = 1; i <= each; ++i) {
    p.messages.push_back(Echo("THREE.LINKS", 14, static_cast<uint32_t>(2 * i), "Three " + std::to_string(i)));
    p.messages.push_back(Echo("ONE.LINK", 14, static_cast<uint32_t>(2 * i + 1), "One " + std::to_string(i)));
  }
  return p;
}

// The BBS appends a message of its own to Three.
void BbsAppendsToThree(const TossBbs& bbs) {
  msgbase::MsgArea area;
  ASSERT_TRUE(area.Open(bbs.PathOf("Message_Bases/Three"), true));
  const std::string text = "Written by the BBS\r";
  MsgHeader h{};
  std::snprintf(h.from, sizeof h.from, "Sysop");
  h.textLength = static_cast<uint32_t>(text.size() + 1);
  ASSERT_EQ(area.Append(std::span<const char>(text.data(), text.size() + 1), text, h).result,
            msgbase::AppendResult::Ok);
}

// What went to a link: its packet, and what the mailer sent of it before
// (the packet as it was then, under the name with ".sent" behind).
tossmail::ReadPacket Forwarded(const TossBbs& bbs, const std::string& packet) {
  tossmail::ReadPacket all = bbs.Packet(packet);
  if (bbs.Exists(packet + ".sent")) {
    const tossmail::ReadPacket sent = bbs.Packet(packet + ".sent");
    all.ok = all.ok && sent.ok;
    all.messages.insert(all.messages.begin(), sent.messages.begin(), sent.messages.end());
  }
  return all;
}

// After TwoAreasMail(each) was tossed: every message stored once in its
// area and forwarded once to each link; the BBS's own message kept.
void ExpectEachOnce(const TossBbs& bbs, int each, bool bbsAppended) {
  EXPECT_FALSE(bbs.Exists("Inbound/a.pkt"));
  EXPECT_FALSE(bbs.Exists("TOLLMR.BA$"));
  EXPECT_FALSE(bbs.Exists("TOLLMR.SF$"));
  const std::vector<std::string> three = Texts(bbs, "Message_Bases/Three"), one = Texts(bbs, "Message_Bases/One");
  ASSERT_EQ(three.size(), static_cast<size_t>(each) + (bbsAppended ? 1u : 0u));
  ASSERT_EQ(one.size(), static_cast<size_t>(each));
  EXPECT_EQ(AnyHas(three, "Written by the BBS"), bbsAppended);
  const tossmail::ReadPacket to15 = Forwarded(bbs, kP15), to16 = Forwarded(bbs, kP16);
  ASSERT_TRUE(to15.ok && to16.ok);
  ASSERT_EQ(to15.messages.size(), static_cast<size_t>(each));
  ASSERT_EQ(to16.messages.size(), static_cast<size_t>(each));
  auto times = [](const auto& list, const std::string& what, auto textOf) {
    return std::count_if(list.begin(), list.end(), [&](const auto& m) { return textOf(m).find(what) != std::string::npos; });
  };
  const auto plain = [](const std::string& t) -> const std::string& { return t; };
  const auto ofMessage = [](const tossmail::ReadBack& m) -> const std::string& { return m.text; };
  for (int i = 1; i <= each; ++i) {
    const std::string t3 = "Three " + std::to_string(i) + "\r", t1 = "One " + std::to_string(i) + "\r";
    EXPECT_EQ(times(three, t3, plain), 1) << i;
    EXPECT_EQ(times(one, t1, plain), 1) << i;
    EXPECT_EQ(times(to15.messages, t3, ofMessage), 1) << i;
    EXPECT_EQ(times(to16.messages, t3, ofMessage), 1) << i;
  }
}

// Tosses Inbound/a.pkt in a child whose flush hook ends it as a kill would
// (with exit code 9) at the step it chooses.
void TossKilledInAFlush(TossBbs& bbs, const std::function<void(int)>& hook) {
  const pid_t pid = fork();
  if (pid == 0) {
    bbs.Session().Batch().FlushHook(hook);
    PacketToss(bbs.Session(), "Inbound/a.pkt", "a.pkt");
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
}

// Tosses Inbound/a.pkt in a child in which, in the batch's flush (after a
// routing, when `afterRouting`), once both areas are written, no file may
// grow past link 15's packet's present size: the toss must stop.
void TossStoppedByFullPackets(TossBbs& bbs, bool afterRouting) {
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    bool routed = false;
    bbs.Session().Batch().FlushHook([&](int step) {
      routed = routed || step == 103;
      if ((afterRouting && !routed) || step != 2) return;
      const rlim_t most = static_cast<rlim_t>(fs::file_size(bbs.PathOf(kP15)));
      const rlimit limit{most, most};
      setrlimit(RLIMIT_FSIZE, &limit);
    });
    _exit(PacketToss(bbs.Session(), "Inbound/a.pkt", "a.pkt") == kTossStopped ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The toss writes a batch of messages at once: its record goes into the
// batch log first, then the files one by one. A kill anywhere in that (a
// file's write cut short too, and the BBS appending to an area before the
// next run) costs nothing: the next run completes the batch from the log
// and goes on behind it; every message is stored once and forwarded once.
TEST(NothingLostBatch, AKillInTheMiddleOfABatchIsCompletedByTheNextRunWithoutRepeats) {
  struct Case {
    int killAt;  // after the batch's record (0), area Three (1), One (2), packet 15 (3), 16 (4)
    // Files cut short, as a kill in the middle of writing the first of them
    // leaves them: to a third of their size and a bit, or (0) empty as they
    // were before the batch, since an area's files are written in turn.
    std::vector<std::pair<std::string, bool>> cuts;
    bool bbsAppends;  // the BBS appends to Three before the next run
  };
  const Case cases[] = {{0, {}, false},
                        {0, {{"TOLLMR.BA$", true}}, false},
                        {1, {}, false},
                        {1, {{"Message_Bases/Three.Data", true}}, true},
                        {2, {{"Message_Bases/One.Text", true}, {"Message_Bases/One.Index", false}, {"Message_Bases/One.Data", false}}, false},
                        {3, {{kP15, true}}, false},
                        {4, {}, true}};
  constexpr int kEach = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kill after write " << c.killAt << (c.cuts.empty() ? "" : " cut short"));
    TossBbs bbs;
    ASSERT_TRUE(bbs.ok());
    ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
    bbs.Write("Inbound/a.pkt", tossmail::Encode(TwoAreasMail(kEach)));
    ASSERT_NO_FATAL_FAILURE(TossKilledInAFlush(bbs, [&](int step) {
      if (step != c.killAt) return;
      for (const auto& [file, piece] : c.cuts) {
        // Whole records and a piece of the next, as a write stopped on a
        // page boundary leaves them.
        const auto size = fs::file_size(bbs.PathOf(file));
        if (truncate(bbs.PathOf(file).c_str(), piece ? static_cast<off_t>(size / 3 + 7) : 0) != 0) _exit(3);
      }
      _exit(9);
    }));
    ASSERT_TRUE(bbs.Exists("TOLLMR.BA$"));
    if (c.bbsAppends) BbsAppendsToThree(bbs);

    ASSERT_TRUE(TossBatchRecover());
    ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs.Dupes(), bbs.Archivers(), bbs.Packets()), 0);
    ExpectEachOnce(bbs, kEach, c.bbsAppends);
    // A record cut short was never acted on: it is dropped, and the packet
    // is tossed again from the batch's start.
    const bool torn = !c.cuts.empty() && c.cuts.front().first == "TOLLMR.BA$";
    EXPECT_EQ(bbs.Logged("Completing the writes of a toss that stopped in the middle of a batch"), !torn);
  }
}

// A packet of one message (as most a mailer brings are) is a batch of one:
// a kill at any step of its writes costs it no second copy either.
TEST(NothingLostBatch, AKillInTheWritesOfAOneMessageBatchRepeatsNothing) {
  // After the record (0), area Three (1), packet 15 (2), packet 16 (3).
  for (const int killAt : {0, 1, 2, 3}) {
    SCOPED_TRACE(testing::Message() << "kill after write " << killAt);
    TossBbs bbs;
    ASSERT_TRUE(bbs.ok());
    ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
    Packet p = PacketFrom(14, "SECRET");
    p.messages.push_back(Echo("THREE.LINKS", 14, 2, "Three 1"));
    bbs.Write("Inbound/a.pkt", tossmail::Encode(p));
    ASSERT_NO_FATAL_FAILURE(TossKilledInAFlush(bbs, [&](int step) {
      if (step == killAt) _exit(9);
    }));
    ASSERT_TRUE(TossBatchRecover());
    ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs.Dupes(), bbs.Archivers(), bbs.Packets()), 0);
    const std::vector<std::string> three = Texts(bbs, "Message_Bases/Three");
    EXPECT_EQ(three, std::vector<std::string>(1, three.empty() ? "" : three.front()));
    EXPECT_TRUE(AnyHas(three, "Three 1\r"));
    EXPECT_EQ(Forwarded(bbs, kP15).messages.size(), 1u);
    EXPECT_EQ(Forwarded(bbs, kP16).messages.size(), 1u);
    EXPECT_FALSE(bbs.Exists("TOLLMR.BA$"));
  }
}

// A batch whose files cannot all be written (here a link's packet meets a
// file-size limit half-way through the flush) is taken back out of every
// file it went into; the toss stops in front of it and the next run tosses
// it whole, once.
TEST(NothingLostBatch, ABatchThatCannotBeWrittenIsTakenBackAndTossedByTheNextRun) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
  Packet p = PacketFrom(14, "SECRET");
  for (int i = 1; i <= 10; ++i) {
    p.messages.push_back(Echo("THREE.LINKS", 14, static_cast<uint32_t>(2 * i), "Three " + std::to_string(i)));
    p.messages.push_back(Echo("ONE.LINK", 14, static_cast<uint32_t>(2 * i + 1), "One " + std::to_string(i)));
  }
  bbs.Write("Inbound/a.pkt", tossmail::Encode(p));
  ASSERT_NO_FATAL_FAILURE(TossStoppedByFullPackets(bbs, false));
  // (Its log lines met the limit too.) The resume file names the packet at
  // the batch's start; the batch log holds nothing to complete.
  EXPECT_EQ(bbs.Read("TOLLMR.SF$").substr(0, 14), "Inbound/a.pkt\n");
  EXPECT_EQ(bbs.Read("TOLLMR.BA$"), "");
  EXPECT_TRUE(bbs.Headers("Message_Bases/Three").empty());
  EXPECT_TRUE(bbs.Headers("Message_Bases/One").empty());
  EXPECT_EQ(bbs.Count(kP15), 0u);
  EXPECT_EQ(bbs.Count(kP16), 0u);
  EXPECT_TRUE(bbs.Exists("Inbound/a.pkt"));

  ASSERT_TRUE(TossBatchRecover());
  ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs.Dupes(), bbs.Archivers(), bbs.Packets()), 0);
  EXPECT_FALSE(bbs.Exists("Inbound/a.pkt"));
  EXPECT_EQ(bbs.Headers("Message_Bases/Three").size(), 10u);
  EXPECT_EQ(bbs.Headers("Message_Bases/One").size(), 10u);
  EXPECT_EQ(bbs.Count(kP15), 10u);
  EXPECT_EQ(bbs.Count(kP16), 10u);
}

// At a routing (MAXFEED forwarded messages) only the packets of a batch
// are written: behind a record of the batch so far, and followed by a mark
// that they went; the areas' writes wait for the batch's own flush. A kill
// anywhere in that, after the routing, or in the batch's flush costs
// nothing: the next run stores the messages whose copies went on from the
// log, forwards none of them again and goes on behind them.
TEST(NothingLostBatch, AKillAroundARoutingInTheMiddleOfABatchRepeatsNothing) {
  struct Case {
    // A step of a flush: at a routing 100 its record, 101 and 102 its
    // packets, 103 its mark; 0 the batch's own record, 1 its first area.
    int killAt;
    int time;         // the how-manieth time the step comes
    std::string cut;  // a file cut short at the kill (the log: its last record)
    bool bbsAppends;  // the BBS appends to Three before the next run
    bool sent;        // the mailer sends the links' packets before the next run
    bool spoilMark;   // a byte of the log's last mark changed (as a mark torn in its write)
  };
  const Case cases[] = {{100, 2, "", false, false, false},          {101, 2, kP15, false, false, false},
                        {103, 2, "", true, true, false},            {100, 3, "TOLLMR.BA$", false, true, false},
                        {0, 1, "", false, false, false},            {1, 1, "", true, false, false},
                        {0, 1, "", false, false, true},             {102, 1, kP16, false, false, false}};
  constexpr int kEach = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kill after step " << c.killAt << " #" << c.time << " " << c.cut
                                    << (c.spoilMark ? " mark spoilt" : ""));
    TossBbs bbs("MAXFEED 6\n");
    ASSERT_TRUE(bbs.ok());
    ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
    bbs.Write("Inbound/a.pkt", tossmail::Encode(TwoAreasMail(kEach)));
    int seen = 0;
    // What the file to cut held before the write the kill stops: the log
    // at the last mark, a packet before the routing's packets are written.
    uintmax_t before = 0, marked = 0;
    ASSERT_NO_FATAL_FAILURE(TossKilledInAFlush(bbs, [&](int step) {
      if (step == 103) marked = fs::file_size(bbs.PathOf("TOLLMR.BA$"));
      if (!c.cut.empty() && step == (c.cut == "TOLLMR.BA$" ? 103 : 100))
        before = fs::file_size(bbs.PathOf(c.cut));
      if (step != c.killAt || ++seen != c.time) return;
      if (!c.cut.empty()) {
        // What was there and a part of what was being written.
        const std::string file = bbs.PathOf(c.cut);
        const uintmax_t size = before + (fs::file_size(file) - before) / 3 + 7;
        if (truncate(file.c_str(), static_cast<off_t>(size)) != 0) _exit(3);
      }
      if (c.spoilMark) {
        std::string log = bbs.Read("TOLLMR.BA$");
        if (marked < 3 || marked > log.size()) _exit(4);
        log[marked - 3] = static_cast<char>(log[marked - 3] ^ 0x5A);
        bbs.Write("TOLLMR.BA$", log);
      }
      _exit(9);
    }));
    if (c.bbsAppends) BbsAppendsToThree(bbs);
    if (c.sent)
      for (const std::string& link : {kP15, kP16}) fs::rename(bbs.PathOf(link), bbs.PathOf(link + ".sent"));

    ASSERT_TRUE(TossBatchRecover());
    // A routing killed before its mark (or whose mark is spoilt) is taken
    // back out of its packets; the routings marked before it are completed.
    const bool killedInRouting = c.killAt >= 100 && c.killAt < 103 && c.cut != "TOLLMR.BA$";
    EXPECT_EQ(bbs.Logged("Taking back the copies of a routing"), killedInRouting || c.spoilMark);
    EXPECT_EQ(bbs.Logged("Completing the writes of a toss that stopped in the middle of a batch"),
              !killedInRouting || c.time > 1);
    ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs.Dupes(), bbs.Archivers(), bbs.Packets()), 0);
    ExpectEachOnce(bbs, kEach, c.bbsAppends);
  }
}

// A batch that cannot be written after some of its copies went on at a
// routing is taken back but for those messages: the log keeps their
// records, the next run stores them from it and tosses the rest, each
// message once.
TEST(NothingLostBatch, ABatchThatCannotBeWrittenAfterARoutingKeepsWhatWentOn) {
  TossBbs bbs("MAXFEED 6\n");
  ASSERT_TRUE(bbs.ok());
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
  bbs.Write("Inbound/a.pkt", tossmail::Encode(TwoAreasMail(10)));
  ASSERT_NO_FATAL_FAILURE(TossStoppedByFullPackets(bbs, true));
  // The areas hold nothing of the batch; the copies that went stay, and the
  // log holds the records of their messages.
  EXPECT_TRUE(bbs.Headers("Message_Bases/Three").empty());
  EXPECT_TRUE(bbs.Headers("Message_Bases/One").empty());
  const size_t went = bbs.Count(kP15);
  EXPECT_GT(went, 0u);
  EXPECT_LT(went, 10u);
  EXPECT_EQ(bbs.Count(kP16), went);
  EXPECT_NE(bbs.Read("TOLLMR.BA$"), "");
  EXPECT_TRUE(bbs.Exists("Inbound/a.pkt"));

  ASSERT_TRUE(TossBatchRecover());
  ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs.Dupes(), bbs.Archivers(), bbs.Packets()), 0);
  ExpectEachOnce(bbs, 10, false);
}

// A batch over many areas writes their files side by side. When one of
// them went from its folder meanwhile (the BBS put a new file in its
// place), the whole batch is taken back out of every area and packet, and
// the next run tosses it, each message once.
// A BBS with `count` echo areas MANY.1... (bases Many1...) from 2:5047/14,
// forwarded to 15: enough of them for a batch's areas to be written side by
// side.
std::unique_ptr<TossBbs> ManyAreasBbs(int count) {
  std::string echoes, areas = kTossAreas;
  for (int a = 1; a <= count; ++a) {
    echoes += "ECHO MANY." + std::to_string(a) + " " + std::to_string(100 + a) + " 2:5047/14 15\n";
    areas += "AREABEGIN\nNAME Many" + std::to_string(a) + "\nNUMBER " + std::to_string(100 + a) + "\nAREAEND\n";
  }
  return std::make_unique<TossBbs>(echoes, areas);
}

// Each of the many areas holds its messages "Many <area> <word> <n>" for
// n = 1..count once, and the link 15 got every one of them.
void ExpectManyAreasHoldEach(const TossBbs& bbs, int areas, const std::string& word, int count) {
  for (int a = 1; a <= areas; ++a) {
    const std::vector<std::string> texts = Texts(bbs, "Message_Bases/Many" + std::to_string(a));
    ASSERT_EQ(texts.size(), static_cast<size_t>(count)) << a;
    for (int n = 1; n <= count; ++n)
      EXPECT_TRUE(AnyHas(texts, "Many " + std::to_string(a) + " " + word + " " + std::to_string(n) + "\r")) << a << " " << n;
  }
  EXPECT_EQ(bbs.Count(kP15), static_cast<size_t>(areas * count));
}

TEST(NothingLostBatch, ManyAreasWrittenSideBySideAreTakenBackWholeWhenOneWentAstray) {
  constexpr int kAreas = 20, kRounds = 3;
  const std::unique_ptr<TossBbs> many = ManyAreasBbs(kAreas);
  TossBbs& bbs = *many;
  ASSERT_TRUE(bbs.ok());
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
  Packet p = PacketFrom(14, "SECRET");
  uint32_t serial = 0;
  for (int r = 1; r <= kRounds; ++r)
    for (int a = 1; a <= kAreas; ++a)
      p.messages.push_back(Echo("MANY." + std::to_string(a), 14, ++serial,
                                "Many " + std::to_string(a) + " round " + std::to_string(r)));
  bbs.Write("Inbound/a.pkt", tossmail::Encode(p));
  const pid_t pid = fork();
  if (pid == 0) {
    bool replaced = false;
    bbs.Session().Batch().FlushHook([&](int step) {
      if (step != 0 || replaced) return;
      replaced = true;
      // The BBS swaps one area's headers for a copy of them.
      const std::string data = bbs.PathOf("Message_Bases/Many7.Data");
      fs::copy_file(data, data + ".new");
      fs::rename(data + ".new", data);
    });
    _exit(PacketToss(bbs.Session(), "Inbound/a.pkt", "a.pkt") == kTossStopped ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(bbs.Logged("went from its folder while the toss wrote it"));
  for (int a = 1; a <= kAreas; ++a) EXPECT_TRUE(bbs.Headers("Message_Bases/Many" + std::to_string(a)).empty()) << a;
  EXPECT_EQ(bbs.Count(kP15), 0u);
  EXPECT_TRUE(bbs.Exists("Inbound/a.pkt"));

  ASSERT_TRUE(TossBatchRecover());
  ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs.Dupes(), bbs.Archivers(), bbs.Packets()), 0);
  EXPECT_FALSE(bbs.Exists("Inbound/a.pkt"));
  ExpectManyAreasHoldEach(bbs, kAreas, "round", kRounds);
}

// Packet after packet over many areas: each batch's areas are written side
// by side and the file system's sync starts behind it, on its own thread,
// while the next packet is tossed (and its flush finds that sync still
// running or gone). Every message is stored and forwarded once.
TEST(NothingLostBatch, ManyAreasPacketAfterPacketBesideTheBackgroundSync) {
  constexpr int kAreas = 20, kPackets = 6;
  const std::unique_ptr<TossBbs> many = ManyAreasBbs(kAreas);
  TossBbs& bbs = *many;
  ASSERT_TRUE(bbs.ok());
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
  uint32_t serial = 0;
  for (int k = 1; k <= kPackets; ++k) {
    Packet p = PacketFrom(14, "SECRET");
    for (int a = 1; a <= kAreas; ++a)
      p.messages.push_back(Echo("MANY." + std::to_string(a), 14, ++serial,
                                "Many " + std::to_string(a) + " packet " + std::to_string(k)));
    ASSERT_EQ(bbs.Toss(std::to_string(k) + ".pkt", p), kTossDone) << k;
  }
  bbs.EndToss();
  ExpectManyAreasHoldEach(bbs, kAreas, "packet", kPackets);
}

// A batch record that does not add up (torn, cut anywhere, a byte
// changed, a length that runs past its end) is never acted on: the next
// run drops it, writes nothing from it, and tosses the batch again.
TEST(NothingLostBatch, ARecordThatDoesNotAddUpIsDroppedUntouched) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
  Packet p = PacketFrom(14, "SECRET");
  for (int i = 1; i <= 6; ++i)
    p.messages.push_back(Echo("THREE.LINKS", 14, static_cast<uint32_t>(i), "Three " + std::to_string(i)));
  bbs.Write("Inbound/a.pkt", tossmail::Encode(p));
  // Killed once the record is written.
  ASSERT_NO_FATAL_FAILURE(TossKilledInAFlush(bbs, [](int) { _exit(9); }));
  const std::string record = bbs.Read("TOLLMR.BA$");
  ASSERT_GT(record.size(), 100u);
  std::vector<std::string> spoilt;
  for (size_t cut : {size_t{3}, size_t{10}, record.size() / 2, record.size() - 1}) spoilt.push_back(record.substr(0, cut));
  for (size_t at : {size_t{4}, size_t{5}, record.size() / 3, record.size() - 2}) {
    std::string bad = record;
    bad[at] = static_cast<char>(bad[at] ^ 0x5A);
    spoilt.push_back(bad);
  }
  std::string huge = record;
  huge[4 + 3] = '\x7F';  // the packet name's length, far past the end
  spoilt.push_back(huge);
  for (const std::string& bad : spoilt) {
    bbs.Write("TOLLMR.BA$", bad);
    EXPECT_TRUE(TossBatchRecover());
    EXPECT_FALSE(bbs.Exists("TOLLMR.BA$"));
    EXPECT_TRUE(bbs.Headers("Message_Bases/Three").empty());
  }
  ASSERT_EQ(InboundToss(TestRunStore().Context(), bbs.Dupes(), bbs.Archivers(), bbs.Packets()), 0);
  EXPECT_EQ(bbs.Headers("Message_Bases/Three").size(), 6u);
  EXPECT_EQ(bbs.Count(kP15), 6u);
}

// Echomail for a user of the BBS among gathered echomail: it is written
// behind what the batch holds, and its personal-mail entry names the
// number it has in the area.
TEST(NothingLostBatch, PersonalMailAmongGatheredEchomailIsNotedWithItsNumber) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
  ASSERT_EQ(userbase::UserIndexOpen(), 0);
  Packet p = PacketFrom(14, "SECRET");
  for (int i = 1; i <= 9; ++i) {
    tossmail::Message m = Echo("THREE.LINKS", 14, static_cast<uint32_t>(i), "Message " + std::to_string(i));
    if (i == 4 || i == 8) m.to = "Ann Smith";
    p.messages.push_back(m);
  }
  ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
  bbs.Session().Writer().Close();
  userbase::UserIndexClose();
  const std::vector<std::string> texts = Texts(bbs, "Message_Bases/Three");
  ASSERT_EQ(texts.size(), 9u);
  const std::string notes = bbs.Read(std::string(msgbase::kPersonalMailDir) + "/Ann Smith");
  ASSERT_EQ(notes.size(), 2 * sizeof(msgbase::PersonalMailEntry));
  for (size_t n = 0; n < 2; ++n) {
    msgbase::PersonalMailEntry e;
    std::memcpy(&e, notes.data() + n * sizeof e, sizeof e);
    EXPECT_EQ(e.areaNumber, 12u);
    ASSERT_GE(e.messageNumber, 1u);
    ASSERT_LE(e.messageNumber, texts.size());
    EXPECT_NE(texts[e.messageNumber - 1].find("Message " + std::to_string(n == 0 ? 4 : 8) + "\r"), std::string::npos)
        << e.messageNumber;
  }
}

TEST(NothingLostFlowFiles, FlowFilesNameTheFileAsItIsOnDisk) {
  // The control file writes the outbound in another case than the disk.
  TossBbs bbs("OUTBOUND OUTBOUND\nROUTE 2.*.*.*.* C SAME\n");
  ASSERT_TRUE(bbs.ok());
  Packet p = PacketFrom(14, "SECRET");
  p.messages.push_back(Echo("THREE.LINKS", 14, 1, "Routed"));
  ASSERT_EQ(bbs.Toss("a.pkt", p), kTossDone);
  bbs.Packets().NodePacketsClose();
  OutboundRoute(TestRunStore().Context(), bbs.Packets());
  char* real = realpath(bbs.Dir().c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string dir = real;
  free(real);
  EXPECT_EQ(bbs.Read("Outbound/C.2.5047.15.0.fidonet"), "^" + dir + "/Outbound/P.2.5047.15.0.fidonet\r\n");
  EXPECT_EQ(FlowFileName("INBOUND"), dir + "/Inbound");
  EXPECT_EQ(FlowFileName("Outbound/not.there"), dir + "/Outbound/not.there");
}

TEST(NothingLostReports, AMissingLogFolderAndInboundAreSaidOnStandardError) {
  TempBbs bbs;
  for (const char* d : {"Outbound", "Message_Bases", "System"}) fs::create_directories(bbs.PathOf(d));
  bbs.Write("TOLLMR.CTL", "LOGFILE NoSuchFolder\\TollMr.Log\r\nADDRESS 2:5047/13@fidonet\r\nNETAREA 1\r\n"
                          "INBOUND Missing\r\nOUTBOUND Outbound\r\nECHO LOCAL 12\r\n");
  bbs.Write("System/Message_Areas", kTossAreas);
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
  TosserProcess run(TOLLMR_VIO_PATH, bbs, {"TOLLMR.CTL", "I", "S"});
  ASSERT_TRUE(run.Wait(30000));
  const std::string out = run.Output();
  EXPECT_NE(out.find("Couldn't open the log file \"NoSuchFolder/TollMr.Log\""), std::string::npos)
      << out;
  EXPECT_NE(out.find("INBOUND directory \"Missing\" does not exist"), std::string::npos) << out;
}

TEST(NothingLostReports, ALogFileThatCannotBeOpenedIsSaidInTheLogAlreadyOpenWhichStays) {
  TossBbs bbs;
  ASSERT_TRUE(bbs.ok());
  EXPECT_FALSE(tosser::run::LogOpen("NoSuchFolder/Other.Log"));
  tosser::run::LogWrite("still logged");
  EXPECT_TRUE(bbs.Logged("Couldn't open the log file \"NoSuchFolder/Other.Log\": No such file or directory"));
  EXPECT_TRUE(bbs.Logged("still logged"));
}

}  // namespace
