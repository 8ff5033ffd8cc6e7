// A scratch BBS for the export and rescan tests: the packet fixture's BBS
// (own address 1:2/1@fidonet, "in", "out", "flags", a fixed packet clock)
// with message bases the test fills through the message base writer, and
// the export's run state starting empty.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "PacketFixture.h"
#include "msgbase/MsgHeader.h"
#include "tosser/config/RunContext.h"
#include "tosser/mailstore/DupeRing.h"
#include "TestRunStore.h"

// One message as the BBS would have stored it.
struct LocalMessage {
  uint16_t status = msgbase::kMsgStatusEchomail;
  uint16_t attribute = msgbase::kMsgAttrLocal;
  std::string to = "All", from = "Sysop", subject = "Test";
  std::string date = "05 Mar 24  06:07:08";
  uint16_t origZone = 1, origNet = 2, origNode = 1, origPoint = 0;
  uint16_t destZone = 0, destNet = 0, destNode = 0, destPoint = 0;
  std::string text = "Hello\r";
  bool compress = false;  // stored in the compressed form
};

class ExportFixture : public PacketFixture {
 protected:
  void TearDown() override;

  // Reads the control file (the fixture's base lines and `extra`) and
  // "System/Message_Areas" (`areas`). 0, or the failing step's result.
  int Setup(const std::string& extra, const std::string& areas);
  // Appends a message to "Message_Bases/<name>"; its number.
  uint32_t Add(const std::string& name, const LocalMessage& m);
  // The header record of message `number` (from 1) of a base.
  msgbase::MsgHeader HeaderOf(const std::string& name, uint32_t number);
  // The messages of a packet file (the reader's final result dropped).
  std::vector<ReadMessage> Messages(const std::string& packet);

  tosser::run::RunContext Ctx() const { return TestRunStore().Context(); }
  // The test's dupe rings, as a run's; written back at the test's end.
  tosser::mailstore::DupeRings& Dupes() { return dupes_; }

 private:
  tosser::mailstore::DupeRings dupes_;
};

// "AREABEGIN ... AREAEND" lines of a message area.
std::string AreaLines(const std::string& name, int number);
