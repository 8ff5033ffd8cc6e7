// The real tollmr_vio with one system call failing on one file (strace),
// then run once more with nothing failing: the BBS must then hold what two
// undisturbed runs leave, message by message in every message base, every
// personal-mail file, every outbound packet and every packet left in the
// inbound. The mail: echomail for an area with two links (one message to a
// user), echomail for an area without links, netmail to a user and
// echomail of an area nobody has.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "TossFixture.h"
#include "TossMail.h"
#include "TosserFixture.h"
#include "msgbase/MsgHeader.h"
#include "msgbase/PersonalMail.h"
#include "platform/TextFile.h"

namespace failedcall {

namespace fs = std::filesystem;
const std::string kVio = TOLLMR_VIO_PATH;
using Counts = std::map<std::string, int>;

void MakeBbs(const TempBbs& bbs) {
  for (const char* d : {"Inbound", "Outbound", "Message_Bases", "System", "Mailer", "Mailer/Flags"})
    fs::create_directories(bbs.PathOf(d));
  bbs.Write("TOLLMR.CTL", plat::ToCrLf("LOGFILE TollMr.Log\n" + std::string(kTossControl)));
  bbs.Write("System/Message_Areas", kTossAreas);
  ASSERT_TRUE(tossmail::WriteUserBase(bbs.Dir(), {"Ann Smith"}));
}

tossmail::Message Subject(tossmail::Message m, const std::string& to, const std::string& subject) {
  m.to = to;
  m.subject = subject;
  return m;
}

// One packet from the hub, so that the messages come in this order: the
// first two go to the links 15 and 16 (the second is personal mail, written
// as it comes), the third is gathered for an area without links, the fourth
// is netmail to a user, the fifth is for an area nobody has.
void MakeMail(const TempBbs& bbs) {
  tossmail::Packet p = PacketFrom(14, "SECRET");
  p.messages = {
      Subject(Echo("THREE.LINKS", 14, 1, "Hello everybody"), "All", "Hello chat"),
      Subject(Echo("THREE.LINKS", 14, 2, "Hello Ann"), "Ann Smith", "Re: Hello chat"),
      Subject(Echo("ONE.LINK", 14, 3, "The news"), "All", "Network news"),
      Subject(Netmail(14, Node(13), "Ann Smith", "Your point address is ready.\r"), "Ann Smith", "Your point"),
      Subject(Echo("NOBODY.HAS.IT", 14, 5, "Elsewhere"), "All", "Elsewhere"),
      Subject(Echo("THREE.LINKS", 14, 6, "Sunny"), "All", "Weather"),
  };
  bbs.Write("Inbound/a.pkt", tossmail::Encode(p));
}

std::vector<std::string> FilesOf(const TempBbs& bbs, const std::string& dir) {
  std::vector<std::string> names;
  if (!fs::is_directory(bbs.PathOf(dir))) return names;
  for (const auto& e : fs::directory_iterator(bbs.PathOf(dir)))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every message the BBS holds or sends, by where it is and its subject;
// anything else left in the inbound or the outbound counts by its name.
Counts Everything(const TempBbs& bbs) {
  Counts n;
  for (const std::string& f : FilesOf(bbs, "Message_Bases")) {
    if (f.size() < 5 || f.substr(f.size() - 5) != ".Data") continue;
    const std::string base = f.substr(0, f.size() - 5);
    const std::string data = bbs.Read("Message_Bases/" + f);
    if (data.size() % sizeof(msgbase::MsgHeader) != 0) ++n["cut header in " + base];
    for (size_t at = 0; at + sizeof(msgbase::MsgHeader) <= data.size(); at += sizeof(msgbase::MsgHeader)) {
      msgbase::MsgHeader h;
      std::memcpy(&h, data.data() + at, sizeof h);
      ++n["base " + base + ": " + h.subject];
    }
    const long long index = bbs.SizeOf("Message_Bases/" + base + ".Index");
    if (index >= 0 && static_cast<size_t>(index) / sizeof(msgbase::MsgIndexRecord) != data.size() / sizeof(msgbase::MsgHeader))
      ++n["index out of step in " + base];
  }
  for (const std::string& f : FilesOf(bbs, "Personal_Mail")) {
    const std::string bytes = bbs.Read("Personal_Mail/" + f);
    for (size_t at = 0; at + sizeof(msgbase::PersonalMailEntry) <= bytes.size(); at += sizeof(msgbase::PersonalMailEntry)) {
      msgbase::PersonalMailEntry e;
      std::memcpy(&e, bytes.data() + at, sizeof e);
      ++n["personal " + f + ": " + std::string(e.subject, strnlen(e.subject, sizeof e.subject))];
    }
  }
  for (const std::string dir : {"Outbound", "Inbound"}) {
    for (const std::string& f : FilesOf(bbs, dir)) {
      const tossmail::ReadPacket p = tossmail::Decode(bbs.Read(dir + "/" + f));
      if (!p.ok || p.messages.empty()) {
        ++n["file " + dir + "/" + f];
        continue;
      }
      for (const auto& m : p.messages) ++n[dir + "/" + f + ": " + m.subject];
    }
  }
  return n;
}

std::string Describe(const Counts& c) {
  std::string s;
  for (const auto& [what, count] : c) s += "  " + std::to_string(count) + " x " + what + "\n";
  return s;
}

plat::ProcessResult RunClean(const TempBbs& bbs) {
  return RunWithKillPoint(kVio, bbs, 0, {"I", "S"});
}

// What two runs on the mail leave when nothing fails.
const Counts& Undisturbed() {
  static const Counts counts = [] {
    TempBbs bbs;
    MakeBbs(bbs);
    MakeMail(bbs);
    EXPECT_TRUE(RunClean(bbs).Ok());
    EXPECT_TRUE(RunClean(bbs).Ok());
    return Everything(bbs);
  }();
  return counts;
}

TEST(FailedCall, TheNextRunEndsWithWhatTwoUndisturbedRunsLeave) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  const Counts& want = Undisturbed();
  ASSERT_EQ(want.at("base Three: Re: Hello chat"), 1) << Describe(want);
  ASSERT_EQ(want.at("personal Ann Smith: Your point"), 1) << Describe(want);
  ASSERT_EQ(want.at("Outbound/P.2.5047.16.0.fidonet: Re: Hello chat"), 1) << Describe(want);
  ASSERT_EQ(want.count("Inbound/U.2.5047.14.0.fidonet.PKT: Elsewhere"), 1u) << Describe(want);
  ASSERT_EQ(want.count("base Netmail: Your point"), 1u) << Describe(want);

  struct Case {
    const char* what;
    const char* file;
    const char* injection;
    // After the failing run: a message that is not stored yet.
    const char* notYet;
    const char* logged;
  } cases[] = {
      // The batch behind the personal mail (the message of the area without
      // links) cannot be written at the netmail: the toss stops in front of
      // that batch, and the netmail behind it is not stored.
      {"a header write, the disk stays full", "Message_Bases/One.Data", "pwrite64,pwritev:error=ENOSPC:when=1+",
       "base Netmail: Your point", "The toss stops in front of the messages it could not write"},
      {"a header write fails once", "Message_Bases/One.Data", "pwrite64,pwritev:error=EIO:when=1",
       "base Netmail: Your point", "The toss stops in front of the messages it could not write"},
      // The first message's batch cannot be written when the personal mail
      // comes: nothing behind it goes to the unknown-area packet.
      {"an index write, the disk stays full", "Message_Bases/Three.Index", "pwrite64,pwritev:error=ENOSPC:when=1+",
       "Inbound/U.2.5047.14.0.fidonet.PKT: Elsewhere", "The toss stops in front of the messages it could not write"},
      {"an index write fails once", "Message_Bases/Three.Index", "pwrite64,pwritev:error=EIO:when=1",
       "Inbound/U.2.5047.14.0.fidonet.PKT: Elsewhere", "The toss stops in front of the messages it could not write"},
      // Where a file ends cannot be learnt from some call on: the appends of
      // that area end (their messages wait in the retry packet), the toss
      // goes on and ends.
      {"fstat of the text fails from its second on", "Message_Bases/Three.Text", "newfstatat:error=EIO:when=2+",
       nullptr, "Couldn't find the end of the message base of area 12"},
      // The packet is tossed whole but cannot be deleted: it is emptied, and
      // the next run removes it without tossing it again.
      {"the packet's delete fails", "Inbound/a.pkt", "unlink:error=EIO:when=1+", nullptr,
       "emptied down to its header"},
      // Neither delete nor emptying works: the toss stops with the resume
      // file at the packet's end, and the next run finds nothing left in it.
      {"the packet's delete and emptying fail", "Inbound/a.pkt", "unlink,ftruncate:error=EIO:when=1+", nullptr,
       "could neither be deleted nor emptied"},
      // A user base that cannot be read never says "no such user": the
      // message whose addressee is not known waits in the retry packet (it
      // still goes to the links), and the next run stores it with its
      // personal-mail entry.
      {"every read of the user records fails", "Users", "pread64:error=EIO:when=1+", "personal Ann Smith: Your point",
       "kept in RETRY.$$$ for the next run"},
      // The first personal mail is noted; the netmail's user record cannot be
      // read (a second look-up after the store no longer misses it).
      {"the second read of the user records fails", "Users", "pread64:error=EIO:when=2",
       "personal Ann Smith: Your point", "Couldn't read the user base to learn whether \"Ann Smith\" is a user here"},
      // The user's personal-mail file is taken before the message is
      // stored: one that does not open (in any of its attempts) keeps the
      // netmail back.
      {"the personal-mail file does not open for the second message", "Personal_Mail/Ann Smith",
       "openat:error=EIO:when=2+", "personal Ann Smith: Your point",
       "Couldn't take the personal-mail file 'Personal_Mail/Ann Smith'"},

      // The first message's copy for link 16 can go neither into its packet
      // nor into its resend packet: the toss stops in front of it, and the
      // copy for link 15 its batch already held does not go out (the next
      // run sends it).
      {"a link's packet and resend packet cannot be written",
       "Outbound/P.2.5047.16.0.fidonet,Inbound/RESEND.2.5047.16.0.fidonet.$$$", "pwrite64,pwritev:error=ENOSPC:when=1+",
       "Outbound/P.2.5047.15.0.fidonet: Hello chat", "could neither be passed on nor kept aside"},
      // The batch flushed at the personal mail (its copies for the links
      // among it) cannot be stored in the area, and the disk is too full to
      // write anything: the links' packets, written already, are cut back
      // with their end bytes all the same, so the batch is taken back whole
      // and the next run tosses it once.
      {"an area write with the disk full after the packets' writes",
       "Message_Bases/Three.Text,Outbound/P.2.5047.15.0.fidonet,Outbound/P.2.5047.16.0.fidonet",
       "pwrite64:error=ENOSPC:when=3+", "base Three: Hello chat",
       "The toss stops in front of the messages it could not write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempBbs bbs;
    MakeBbs(bbs);
    MakeMail(bbs);
    std::string out;
    // A run that does not end (within the fixture's bound) is a fault too;
    // the other cases still run.
    // The files the calls fail for, separated by commas.
    std::vector<std::string> files;
    for (std::string_view rest = c.file; !rest.empty();) {
      const size_t comma = rest.find(',');
      files.emplace_back(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    const bool ended = RunInjecting(kVio, bbs, files, {c.injection}, {"I", "S"}, &out).Ok();
    EXPECT_TRUE(ended) << out;
    if (!ended) continue;
    EXPECT_TRUE(bbs.LogHas("TollMr.Log", c.logged)) << bbs.Read("TollMr.Log");
    const Counts faulted = Everything(bbs);
    if (c.notYet) {
      EXPECT_EQ(faulted.count(c.notYet), 0u) << Describe(faulted);
    }
    // Nothing is there twice already (the packet itself, when the toss
    // stopped in it, and what waits in the retry packet aside).
    for (const auto& [what, count] : faulted) {
      if (what.rfind("file ", 0) == 0 || what.rfind("Inbound/RETRY.", 0) == 0 || what.rfind("Inbound/a.pkt", 0) == 0)
        continue;
      EXPECT_LE(count, want.count(what) ? want.at(what) : 0) << what;
    }

    EXPECT_TRUE(RunClean(bbs).Ok());
    const Counts got = Everything(bbs);
    EXPECT_EQ(got, want) << "after the next run:\n" << Describe(got) << "two undisturbed runs:\n" << Describe(want);
  }
}

// A group packet imported whole whose delete fails is not imported again
// by the next run: it is emptied down to its header (a short packet), and
// where that fails too it takes a name that is no packet's.
TEST(FailedCall, AGroupPacketWhoseDeleteFailsIsNotImportedAgain) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* what;
    const char* injection;
  } cases[] = {
      {"the delete fails", "unlink:error=EIO:when=1+"},
      {"the delete and the emptying fail", "unlink,ftruncate:error=EIO:when=1+"},
  };
  const std::string folder = "GroupIn/.Unpack.test";
  const std::string packet = folder + "/0000abce.PKT";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempBbs bbs;
    MakeBbs(bbs);
    fs::create_directories(bbs.PathOf(folder));
    fs::create_directories(bbs.PathOf("GroupOut"));
    bbs.Write("TOLLMR.CTL", plat::ToCrLf("LOGFILE TollMr.Log\n" + std::string(kTossControl) +
                                         "GROUPIN GroupIn\nGROUPOUT GroupOut\nGROUP G1 15 0 2:5047/14\n"));
    bbs.Write("System/Message_Areas", std::string(kTossAreas) + "AREABEGIN\nNAME Grp\nNUMBER 15\nAREAEND\n");
    // What a run that was killed after unpacking the group's bundle left.
    tossmail::Packet p = PacketFrom(14, "SECRET");
    for (uint32_t i = 1; i <= 3; ++i) p.messages.push_back(Echo("G1", 14, i, "Group message " + std::to_string(i)));
    bbs.Write(packet, tossmail::Encode(p));
    bbs.Write(folder + "/group:note", "G1\n");

    std::string out;
    ASSERT_TRUE(RunInjecting(kVio, bbs, {packet}, {c.injection}, {"I", "S"}, &out).Ok()) << out;
    EXPECT_EQ(bbs.Headers("Message_Bases/Grp").size(), 3u);
    ASSERT_TRUE(RunClean(bbs).Ok());
    EXPECT_EQ(bbs.Headers("Message_Bases/Grp").size(), 3u) << bbs.Read("TollMr.Log");
  }
}

}  // namespace failedcall
