/*
 * Builds an in-process tossing BBS. The constructor makes its folders, writes the area list and
 * the control file, and opens the log. It then reads the control file into a fresh run store,
 * loads the message areas and begins a TossSession over the BBS's dupe rings and outbound packets.
 * ok() is true only when every step succeeded. Free helpers build the addresses, packets and
 * echomail and netmail messages the tests toss into it.
 */
#include "TossFixture.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/Path.h"
#include "platform/TextFile.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/Config.h"
#include "tosser/config/ControlFile.h"
#include "tosser/mailstore/DupeRing.h"
#include "tosser/toss/Forward.h"
#include "tosser/base/Log.h"
#include "tosser/toss/MessageImport.h"
#include "tosser/toss/Notices.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/toss/PacketToss.h"
#include "tosser/outbound/Routing.h"
#include "tosser/base/RunState.h"
#include "userbase/UserIndex.h"
#include "TestRunStore.h"

using namespace tosser::config;
using namespace tosser::toss;
using namespace tosser::run;
using namespace tosser::outbound;

// Lines are joined with LF here; the constructor turns the whole text into CRLF lines after
// appending the test's extra lines.
const char* const kTossControl =
    "ADDRESS 2:5047/13@fidonet\n"
    "NETAREA 1\n"
    "INBOUND Inbound\n"
    "OUTBOUND Outbound\n"
    "MSGDIR Message_Bases\n"
    "PASSWORD 2:5047/14 SECRET\n"
    "ADDRCONTROL 2:5047/15 . 0 @PATH\n"
    "ECHO THREE.LINKS 12 2:5047/14 15 16\n"
    "ECHO ONE.LINK 13 2:5047/14\n"
    "ECHO NO.LINKS 14\n"
    "ECHO PASS.THRU $pass 2:5047/14 15\n";

const char* const kTossAreas =
    "AREABEGIN\nNAME Netmail\nNUMBER 1\nAREAEND\n"
    "AREABEGIN\nNAME Three\nNUMBER 12\nAREAEND\n"
    "AREABEGIN\nNAME One\nNUMBER 13\nAREAEND\n"
    "AREABEGIN\nNAME None\nNUMBER 14\nAREAEND\n";

namespace {

// The user index and the log are the process's: each BBS starts with them
// closed.
void ResetTosser() {
  userbase::UserIndexClose();
  LogClose(false);
  LogSetVerbose(0);
}

}  // namespace

TossBbs::TossBbs(const std::string& controlExtra, const std::string& areas) {
  ResetTosser();
  // mkdir results are ignored, so a folder already present is no error; "Mailer" comes before
  // "Mailer/Flags" so the parent exists.
  for (const char* d : {"Inbound", "Outbound", "Message_Bases", "System", "Mailer", "Mailer/Flags"}) mkdir(d, 0755);
  Write("System/Message_Areas", areas);
  Write("TOLLMR.CTL", plat::ToCrLf(std::string(kTossControl) + controlExtra));
  // Each failing step returns early with ok_ still false, so tests check ok() before tossing; the
  // log verbosity can only be set once the control file has given it.
  if (!LogOpen("test.log")) return;
  RunStore& store = store_.Store();
  if (ControlFileRead(store.cfg, store.nodes, "TOLLMR.CTL", nullptr) != 0) return;
  LogSetVerbose(store.cfg.verbose);
  if (store.cfg.areaLists.MessageAreasLoad(store.nodes) != 0) return;
  ok_ = BeginToss();
}

TossBbs::~TossBbs() {
  // The session goes first because it was built over packets_; then the packet files are closed
  // and the process-wide user index and log are closed again for the next BBS.
  session_.reset();
  packets_.NodePacketsClose();
  packets_.SpecialPacketsClose();
  ResetTosser();
}

void TossBbs::EndToss() {
  if (session_) session_->End();
}

bool TossBbs::BeginToss() {
  // The previous session is destroyed before the new one is built, so two sessions never hold
  // dupes_ and packets_ at the same time.
  session_.reset();
  session_ = std::make_unique<TossSession>(store_.Store().Context(), dupes_, packets_);
  return session_->Begun();
}

int TossBbs::Toss(const std::string& name, const std::string& bytes) {
  // The path is relative to the current directory, which is the BBS; the bare name is passed on to
  // PacketToss as well as the path.
  Write("Inbound/" + name, bytes);
  return PacketToss(*session_, "Inbound/" + name, name);
}

tossmail::ReadPacket TossBbs::Packet(const std::string& name) const {
  if (!Exists(name)) return {};
  return tossmail::Decode(Read(name));
}

// The domain is always fidonet and the point 0; Node(14) is 2:5047/14.
tossmail::Address Node(uint16_t node, uint16_t zone, uint16_t net) { return {zone, net, node, 0, "fidonet"}; }

tossmail::Packet PacketFrom(uint16_t from, const std::string& password) {
  tossmail::Packet p;
  p.orig = Node(from);
  // Every packet is addressed to this BBS, node 13 of 2:5047.
  p.dest = Node(13);
  p.password = password;
  return p;
}

tossmail::Message Echo(const std::string& area, uint16_t from, uint32_t serial, const std::string& body,
                       const std::vector<std::string>& trailer) {
  tossmail::Message m;
  m.orig = Node(from);
  m.dest = Node(13);
  char msgid[64] = "";
  // With serial 0 the MSGID stays empty and EchoText writes no MSGID line; from 14 with serial
  // 0xabcd gives "2:5047/14 0000abcd".
  if (serial) std::snprintf(msgid, sizeof msgid, "2:5047/%u %08x", from, serial);
  std::vector<std::string> lines = trailer;
  // Without a trailer, one SEEN-BY and one PATH line name only the sender, e.g. "SEEN-BY:
  // 5047/14".
  if (lines.empty()) lines = {"SEEN-BY: 5047/" + std::to_string(from), "\001PATH: 5047/" + std::to_string(from)};
  m.text = tossmail::EchoText(area, msgid, body, m.orig, lines);
  m.subject = "About it";
  return m;
}

tossmail::Message Netmail(uint16_t from, const tossmail::Address& to, const std::string& toName,
                          const std::string& text) {
  tossmail::Message m;
  m.orig = Node(from);
  m.dest = to;
  m.to = toName;
  m.from = "Netmail Sender";
  m.subject = "Netmail";
  // From 14 to 2:5047/20 this gives the kludge line "INTL 2:5047/20 2:5047/14"; the sender's zone
  // and net are always 2:5047.
  m.text = "\001INTL " + std::to_string(to.zone) + ":" + std::to_string(to.net) + "/" + std::to_string(to.node) +
           " 2:5047/" + std::to_string(from) + "\r";
  // TOPT is added only for a nonzero point.
  if (to.point) m.text += "\001TOPT " + std::to_string(to.point) + "\r";
  // The MSGID serial is the same for every netmail a node sends.
  m.text += "\001MSGID: 2:5047/" + std::to_string(from) + " 12345678\r" + text;
  return m;
}
