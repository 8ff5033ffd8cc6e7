// A scratch BBS for the groupmail tests: the packet tests' BBS (own address
// 1:2/1@fidonet, "in", "out", "flags", a fixed clock in UTC) with GROUPIN
// "gin", GROUPOUT "gout", a GROUPHOLD folder "ghold", the message areas 10
// to 13 ("Grp10" ...), the demo's archiver definitions, and helpers that
// build group packets and bundles with the real zip and arj and read
// message bases back.
#pragma once
#include <string>
#include <vector>

#include "PacketFixture.h"
#include "msgbase/MsgHeader.h"
#include "tosser/PacketHeader.h"
#include "tosser/config/RunContext.h"
#include "tosser/outbound/Archivers.h"

class GroupmailFixture : public PacketFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Reads the control file with the group lines (and other extra lines)
  // and loads the message areas. 0 or the reader's result.
  int ConfigureGroups(const std::string& extra);
  tosser::run::RunContext Ctx() const;
  // The run's archiver definitions (the demo file), read by ConfigureGroups.
  tosser::outbound::Archivers archivers_;

  // A packet header from `orig` to `dest` with a password (type 2+).
  static std::string Header(const PacketAddress& orig, const PacketAddress& dest, const std::string& password = "");
  // A group packet from the uplink 1:2/3@fidonet as a top writes it: for no
  // node, no password.
  static std::string TopPacket(const std::string& body);
  // A packed message with an AREA line for the tag.
  static std::string AreaMessage(const std::string& tag, const std::string& text, const std::string& subject = "Hi");

  // Packs the files (written first into "work/") into the bundle with the
  // real archiver ("zip" or "arj"). True when the archiver succeeded.
  bool Bundle(const std::string& archiver, const std::string& bundle,
              const std::vector<std::pair<std::string, std::string>>& files);
  // Runs a shell command line in the scratch folder; its exit status.
  int Shell(const std::string& command);
  // The member names of a zip bundle ("unzip -Z1").
  std::vector<std::string> ZipMembers(const std::string& bundle);

  // Header records and texts of the group area NUMBER n ("Message_Bases/Grp<n>").
  std::vector<msgbase::MsgHeader> AreaHeaders(int number) const;
  std::vector<std::string> AreaTexts(int number) const;
  // Appends a local message (status 0x04, attribute 0x100 | extra) to the area.
  void LocalMessage(int number, const std::string& text, uint16_t attribute = 0, uint16_t status = 0x04);
};
