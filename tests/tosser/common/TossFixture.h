// A scratch BBS for tossing packets inside the test process: the test works
// in it as its current directory with a control file of its own, the
// message areas loaded, the toss begun, and a run of its own (every
// counter and stage state of the tosser starting from zero). Made and
// dropped as an object, so one test may toss into several fresh BBSes.
//
// The BBS is 2:5047/13@fidonet with "Inbound", "Outbound" and
// "Message_Bases"; its message areas are 1 Netmail, 12 Three, 13 One and
// 14 None (each base named so in Message_Bases).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "SampleBbs.h"
#include "TestRunStore.h"

#include "TossMail.h"
#include "msgbase/MsgHeader.h"
#include "tosser/outbound/Archivers.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/toss/PacketToss.h"


// The control file's lines every scratch BBS starts with; tests add theirs.
//   2:5047/14 has the packet password SECRET; 2:5047/15 gets PATH lines.
//   THREE.LINKS (12): 14 15 16; ONE.LINK (13): 14; NO.LINKS (14): none;
//   PASS.THRU (no base): 14 15.
extern const char* const kTossControl;
extern const char* const kTossAreas;

class TossBbs : public SampleBbs {
 public:
  explicit TossBbs(const std::string& controlExtra = "", const std::string& areas = kTossAreas);
  ~TossBbs();

  bool ok() const { return ok_; }

  // The toss the BBS began; EndToss ends it as a run's end would (the
  // resume file kept when it stopped), BeginToss begins a fresh one (a
  // new run) and tells whether it began.
  tosser::toss::TossSession& Session() { return *session_; }
  // The BBS's dupe rings, as a run's: the sessions toss with them.
  tosser::mailstore::DupeRings& Dupes() { return dupes_; }
  // The BBS's archiver definitions: none, so bundles go to UNARCHIVE.
  const tosser::outbound::Archivers& Archivers() const { return archivers_; }
  // The BBS's outbound packets, as a run's: the sessions write into them.
  tosser::outbound::OutboundPackets& Packets() { return packets_; }
  void EndToss();
  bool BeginToss();

  // Writes the packet into Inbound under the name and tosses it; the result
  // of PacketToss.
  int Toss(const std::string& name, const std::string& bytes);
  int Toss(const std::string& name, const tossmail::Packet& packet) { return Toss(name, tossmail::Encode(packet)); }

  // The messages of a packet file (none when it does not exist).
  tossmail::ReadPacket Packet(const std::string& name) const;
  size_t Count(const std::string& packetName) const { return Packet(packetName).messages.size(); }

  // Log lines written so far, without their prefix and the banner.
  std::vector<std::string> Log() const { return LogLines("test.log"); }
  bool Logged(const std::string& part) const { return LogHas("test.log", part); }

 private:
  FreshRunStore store_;  // the BBS's run: configuration, node lists, counters, stage states
  bool ok_ = false;
  tosser::mailstore::DupeRings dupes_;  // the run's: kept from one toss of the BBS to the next
  tosser::outbound::Archivers archivers_;
  tosser::outbound::OutboundPackets packets_;
  std::unique_ptr<tosser::toss::TossSession> session_;
};

// Common addresses of the tests.
tossmail::Address Node(uint16_t node, uint16_t zone = 2, uint16_t net = 5047);
// A packet from 2:5047/<from> to us, with the password when given.
tossmail::Packet PacketFrom(uint16_t from, const std::string& password = "");
// An echomail message from a node of net 5047 for an area, with a MSGID of
// that node and the serial when serial is not 0.
tossmail::Message Echo(const std::string& area, uint16_t from, uint32_t serial, const std::string& body = "Hello",
                       const std::vector<std::string>& trailer = {});
// A netmail message from 2:5047/<from> to an address.
tossmail::Message Netmail(uint16_t from, const tossmail::Address& to, const std::string& toName,
                          const std::string& text = "Hello there\r");
