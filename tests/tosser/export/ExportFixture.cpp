/*
 * Builds the export tests' scratch message bases and reads back what an export left behind. Setup
 * reads the control file and then the message area list, and stops at the first step that returns
 * nonzero. Add turns a LocalMessage into a header and its stored text, then appends both through
 * MsgArea. HeaderOf reads a base's header records back, and Messages reads a packet. TearDown
 * finishes the run state (dupe rings and open node packets) before the packet fixture's own
 * teardown runs.
 */
#include "ExportFixture.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "msgbase/MsgArea.h"
#include "msgbase/MsgCompress.h"
#include "platform/FtnText.h"
#include "tosser/config/AreaLists.h"
#include "tosser/export/NetmailExport.h"
#include "tosser/mailstore/StoredMessages.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/base/RunState.h"
#include "tosser/mailstore/DupeRing.h"
#include "TestRunStore.h"

using namespace tosser::config;
using namespace tosser::run;
using namespace msgbase;

// For example, ("One", 10) gives "AREABEGIN\nNAME One\nNUMBER 10\nAREAEND\n", one area block of
// the "System/Message_Areas" file.
std::string AreaLines(const std::string& name, int number) {
  return "AREABEGIN\nNAME " + name + "\nNUMBER " + std::to_string(number) + "\nAREAEND\n";
}

void ExportFixture::TearDown() {
  // The dupe rings are written back and any node packets left open are closed while the scratch
  // BBS still exists, before the base teardown.
  dupes_.End();
  Packets().NodePacketsClose();
  PacketFixture::TearDown();
}

int ExportFixture::Setup(const std::string& extra, const std::string& areas) {
  if (const int rc = Configure(extra); rc != 0) return rc;
  return LoadMessageAreas(areas);
}

uint32_t ExportFixture::Add(const std::string& name, const LocalMessage& m) {
  msgbase::MsgArea area;
  EXPECT_TRUE(area.Open(PathOf("Message_Bases/" + name), false));
  MsgHeader h{};
  plat::SlotCopy(h.to, m.to);
  plat::SlotCopy(h.from, m.from);
  plat::SlotCopy(h.subject, m.subject);
  std::memset(h.date, 0, sizeof h.date);
  // The slot is zeroed first and at most sizeof - 1 bytes are copied, so a date string longer than
  // the slot still ends in a NUL.
  std::memcpy(h.date, m.date.data(), std::min(m.date.size(), sizeof h.date - 1));
  h.origZone = m.origZone, h.origNet = m.origNet, h.origNode = m.origNode, h.origPoint = m.origPoint;
  h.destZone = m.destZone, h.destNet = m.destNet, h.destNode = m.destNode, h.destPoint = m.destPoint;
  h.attribute = m.attribute;
  h.status = m.status;
  std::vector<char> stored;
  if (m.compress) {
    stored = msgbase::MsgTextCompress(m.text, h);
    // An empty result only records a failure; the append below still runs with the empty text.
    EXPECT_FALSE(stored.empty()) << "text too short to compress";
    // The compressed bit tells readers to expand the stored form before use.
    h.status |= kMsgStatusCompressed;
  } else {
    stored.assign(m.text.begin(), m.text.end());
    stored.push_back('\0');
    // The length counts the trailing NUL, so "Hello\r" is stored as 7 bytes.
    h.textLength = static_cast<uint32_t>(stored.size());
  }
  uint32_t number = 0;
  // Append hands the new message's number to the callback; if the callback never runs, 0 is
  // returned.
  const auto outcome = area.Append(stored, m.text, h, [&](MsgHeader&, uint32_t n) { number = n; });
  EXPECT_EQ(outcome.result, msgbase::AppendResult::Ok);
  return number;
}

MsgHeader ExportFixture::HeaderOf(const std::string& name, uint32_t number) {
  const std::vector<MsgHeader> all = Headers("Message_Bases/" + name);
  // Numbers count from 1, so 0 or anything past the record count records a failure and returns a
  // zeroed header.
  if (number == 0 || number > all.size()) {
    ADD_FAILURE() << "no message " << number << " in " << name;
    return MsgHeader{};
  }
  return all[number - 1];
}

std::vector<ReadMessage> ExportFixture::Messages(const std::string& packet) {
  std::vector<ReadMessage> all = ReadAll(packet);
  // A nonzero rc on the last entry is the reader's stop result, not a message, so it is dropped;
  // entries with rc 0 are all kept.
  if (!all.empty() && all.back().rc != 0) all.pop_back();
  return all;
}
