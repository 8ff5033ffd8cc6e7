// The echomail export's walk against a model of the walk that reads and
// marks every record: over several runs, areas that mix tossed mail with the
// BBS's local mail (written between tossed messages, already exported by a
// run that was killed, deleted, imported, of the wrong kind) must send the
// same messages to the same links in the same order, while the records of
// tossed mail the walk passes are left as they were.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "ExportFixture.h"
#include "msgbase/MsgArea.h"
#include "msgbase/MsgHeader.h"
#include "platform/FdIo.h"
#include "platform/FtnText.h"
#include "platform/UniqueFd.h"
#include "tosser/export/EchomailExport.h"
#include "tosser/export/MessageBaseScan.h"
#include "TestRunStore.h"

using namespace tosser::exporting;
using namespace msgbase;

namespace {

// One record as the model of the full walk keeps it.
struct ModelRecord {
  bool toSend = false;  // local mail not yet sent, as it was stored
  bool scanned = false;
  std::string subject;
};

struct ModelArea {
  std::string name;
  std::vector<uint16_t> links;
  std::vector<ModelRecord> records;
};

// The full walk: from one before the newest marked record (from record 1
// on), every unmarked record is marked; the local ones to send go to every
// link.
void ModelWalk(ModelArea& area, std::map<uint16_t, std::vector<std::string>>& sent) {
  uint32_t newest = 0;
  for (uint32_t i = static_cast<uint32_t>(area.records.size()); i-- > 1;)
    if (area.records[i].scanned) {
      newest = i;
      break;
    }
  for (size_t i = newest > 0 ? newest - 1 : 0; i < area.records.size(); ++i) {
    ModelRecord& r = area.records[i];
    if (r.scanned) continue;
    r.scanned = true;
    if (r.toSend)
      for (uint16_t link : area.links) sent[link].push_back(r.subject);
  }
}

class ExportScanMarkTest : public ExportFixture {};

TEST_F(ExportScanMarkTest, TheWalkSendsWhatAWalkOfEveryRecordSendsAndLeavesTossedRecordsAlone) {
  std::vector<ModelArea> areas = {{"A1", {14, 15}, {}}, {"A2", {14}, {}}, {"A3", {15}, {}}};
  std::string lines;
  for (size_t a = 0; a < areas.size(); ++a) lines += AreaLines(areas[a].name, static_cast<int>(10 + a));
  const std::string control =
      "ADDRCONTROL 1:2/14 . 0\nADDRCONTROL 1:2/15 . 0\nECHO E1 10 1:2/14 15\nECHO E2 11 1:2/14\nECHO E3 12 1:2/15\n";
  ASSERT_EQ(Setup(control, lines), 0);

  std::mt19937 rng(52);
  std::map<uint16_t, std::vector<std::string>> expected;
  uint32_t serial = 0;
  // Runs of a few records up to several read runs' worth, so the walk's
  // reads in runs meet their ends at every kind of record.
  const uint32_t perRun[] = {5, 700, 1, 0, 300, 2, 600};
  for (uint32_t round = 0; round < std::size(perRun); ++round) {
    SCOPED_TRACE("run " + std::to_string(round));
    for (ModelArea& area : areas) {
      for (uint32_t k = 0; k < perRun[round]; ++k) {
        LocalMessage m;
        m.subject = "S" + std::to_string(++serial);
        m.text = "Message " + std::to_string(serial) + "\r";
        uint32_t kind = static_cast<uint32_t>(rng() % 20);
        // What a killed run sent lies before what it had not reached: the
        // walk begins at the newest marked record.
        if (kind == 16 && k * 10 >= perRun[round]) kind = 0;
        ModelRecord r;
        if (kind < 12) {  // tossed mail
          m.attribute = 0;
        } else if (kind < 16) {  // local mail to send
          r.toSend = true;
        } else if (kind == 16) {  // sent by a run that was killed before it marked the records after it
          m.status = kMsgStatusEchomail | kMsgStatusScanned;
          m.attribute = kMsgAttrLocal | kMsgAttrSent;
          r.scanned = true;
        } else if (kind == 17) {
          m.attribute = kMsgAttrLocal | kMsgAttrImported;
        } else if (kind == 18) {
          m.status = kMsgStatusEchomail | kMsgStatusDeleted;
        } else {
          m.status = kMsgStatusNetmail;
        }
        r.subject = m.subject;
        Add(area.name, m);
        area.records.push_back(r);
      }
    }
    std::map<std::string, std::vector<MsgHeader>> before;
    for (ModelArea& area : areas) {
      before[area.name] = Headers("Message_Bases/" + area.name);
      plat::UniqueFd fd(::open(PathOf("Message_Bases/" + area.name + ".Data").c_str(), O_RDONLY));
      ASSERT_TRUE(fd) << area.name;
      EXPECT_EQ(LastScannedRecord(fd.get()), LastScannedFind(fd.get())) << area.name;
      ModelWalk(area, expected);
    }

    EchomailScan(Ctx(), Packets(), Dupes());

    for (const uint16_t node : {uint16_t{14}, uint16_t{15}}) {
      std::vector<std::string> got;
      const std::string packet = "out/P.1.2." + std::to_string(node) + ".0.fidonet";
      if (Exists(packet)) {
        for (const ReadMessage& m : Messages(packet)) got.push_back(std::string(plat::SlotText(m.header.subject)));
      }
      EXPECT_EQ(got, expected[node]) << "node " << node;
    }
    // Tossed records the walk passed keep their bytes, but for the newest
    // two, which carry the mark for the next run.
    for (ModelArea& area : areas) {
      const std::vector<MsgHeader> now = Headers("Message_Bases/" + area.name);
      const std::vector<MsgHeader>& was = before[area.name];
      ASSERT_EQ(now.size(), was.size());
      for (size_t i = 0; i + 2 < now.size(); ++i) {
        if (area.records[i].toSend) continue;
        EXPECT_EQ(std::memcmp(&now[i], &was[i], sizeof(MsgHeader)), 0) << area.name << " #" << i + 1;
      }
    }
  }
}

}  // namespace
