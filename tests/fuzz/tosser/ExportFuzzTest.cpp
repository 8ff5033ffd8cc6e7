// The exports and the rescan over message bases of random records: header
// words, text offsets and lengths, compressed-text marks and texts (with
// MSGID and MSGTO kludges and file-list subjects) at random. Nothing may
// crash, read out of bounds or allocate what a damaged length asks for.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "SampleBbs.h"
#include "ScratchBbs.h"
#include "msgbase/MsgHeader.h"
#include "platform/TextFile.h"
#include "tosser/config/AreaLists.h"
#include "tosser/config/Config.h"
#include "tosser/config/ControlFile.h"
#include "tosser/export/EchomailExport.h"
#include "tosser/export/NetmailExport.h"
#include "tosser/export/Rescan.h"
#include "tosser/outbound/OutboundPackets.h"
#include "tosser/base/Log.h"
#include "tosser/config/RunContext.h"
#include "tosser/base/Status.h"
#include "tosser/mailstore/DupeRing.h"
#include "TestRunStore.h"

using namespace msgbase;

namespace {

// Write failures are not checked.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Builds 0 to 5 pieces. One piece in three is 0 to 39 raw bytes; the rest are MSGID and MSGTO
// kludges with good and bad addresses, plain lines, and file-list subjects.
std::string RandomText(std::mt19937& rng) {
  static const char* const kPieces[] = {"\001MSGID: 1:2/1@fidonet abcd1234\r", "\001MSGID: x\r",
                                        "\001MSGTO: 1:2/77@fidonet\r",         "\001MSGTO: 9999999:1/1@x..y\r",
                                        "Hello\r",                             "\r\n",
                                        "files\\*.ZIP ",                        "^/etc/passwd "};
  std::string text;
  const int pieces = static_cast<int>(rng() % 6);
  for (int i = 0; i < pieces; ++i) {
    if (rng() % 3 == 0) {
      const size_t n = rng() % 40;
      for (size_t k = 0; k < n; ++k) text += static_cast<char>(rng() % 256);
    } else {
      text += kPieces[rng() % std::size(kPieces)];
    }
  }
  return text;
}

TEST(ExportFuzz, RandomMessageBasesAreExportedAndRescannedSafely) {
  ScratchBbs bbs;
  for (const char* d : {"System", "Message_Bases", "out", "in", "flags", "files"}) mkdir(d, 0755);
  // Status output is dropped so that the rounds stay quiet.
  tosser::run::StatusSetSink({[](int, std::string) {}, [](const std::string&, const std::string&) {}});
  FreshRunStore run;
  WriteFile("TEST.CTL", plat::ToCrLf("ADDRESS 1:2/1@fidonet\nNETAREA 1\nINBOUND in\nOUTBOUND out\nFLAGSPATH flags\n"
                                     "PVTECHOASNET\nPOINTKLUDGE\nMAKEINTLKLUDGE\nECHO E 10 1:2/14 15.1\n"));
  ASSERT_EQ(tosser::config::ControlFileRead(TestRunStore().cfg, TestRunStore().nodes, "TEST.CTL", nullptr), 0);
  // The Net and Echo bases carry the numbers 1 and 10, matching NETAREA 1 and ECHO E 10 in the
  // control file.
  WriteFile("System/Message_Areas",
            "AREABEGIN\nNAME Net\nNUMBER 1\nAREAEND\nAREABEGIN\nNAME Echo\nNUMBER 10\nAREAEND\n");
  // The area lists are reset before loading, so only this file's areas are known.
  TestRunStore().cfg.areaLists = tosser::config::AreaLists{};
  ASSERT_EQ(TestRunStore().cfg.areaLists.MessageAreasLoad(TestRunStore().nodes), 0);
  tosser::mailstore::DupeRings dupes;
  tosser::outbound::OutboundPackets packets;  // the run's
  const tosser::run::RunContext ctx = TestRunStore().Context();
  // Echo area E is needed as the target of the rescan.
  tosser::config::EchoArea* area = tosser::config::EchoAreaFind(ctx.cfg, "E");
  ASSERT_NE(area, nullptr);

  std::mt19937 rng(20240305);
  for (int round = 0; round < 150; ++round) {
    std::string text, data;
    const int records = 1 + static_cast<int>(rng() % 8);
    for (int r = 0; r < records; ++r) {
      MsgHeader h{};
      for (char* slot : {h.from, h.to}) std::strcpy(slot, "Someone");
      // The subject is cut to 69 bytes and copied without a terminator. Because h{} zeroed the
      // header, the bytes after the copy stay NUL.
      const std::string subject = RandomText(rng).substr(0, 69);
      std::memcpy(h.subject, subject.data(), subject.size());
      // Each date byte is a letter or NUL, so a date may hold no NUL at all.
      for (size_t i = 0; i < sizeof h.date; ++i) h.date[i] = static_cast<char>(rng() % 3 ? 'a' + rng() % 26 : 0);
      h.status = static_cast<uint16_t>(rng());
      h.attribute = static_cast<uint16_t>(rng());
      // Half the headers lose the scanned mark on top of their random status.
      if (rng() % 2) h.status &= static_cast<uint16_t>(~kMsgStatusScanned);
      // Destination fields are small, so zero and repeated addresses are common.
      h.destZone = static_cast<uint16_t>(rng() % 3), h.destNet = static_cast<uint16_t>(rng() % 4);
      h.destNode = static_cast<uint16_t>(rng() % 20), h.destPoint = static_cast<uint16_t>(rng() % 3);
      h.origPoint = static_cast<uint16_t>(rng() % 3);
      const std::string body = RandomText(rng);
      // Offset and length first match the text exactly, counting its NUL; then one record in five
      // gets a random length and one in five a random offset.
      h.textOffset = static_cast<uint32_t>(text.size());
      text += body;
      text += '\0';
      h.textLength = static_cast<uint32_t>(body.size() + 1);
      switch (rng() % 5) {
        case 0: h.textLength = static_cast<uint32_t>(rng()); break;   // damaged length
        case 1: h.textOffset = static_cast<uint32_t>(rng()); break;   // damaged offset
        default: break;
      }
      // The header's raw bytes are appended as one record.
      data.append(reinterpret_cast<const char*>(&h), sizeof h);
    }
    // One time in four, 0 to sizeof(MsgHeader)-1 bytes are cut from the end, leaving the last
    // record partial.
    if (rng() % 4 == 0) data.resize(data.size() - rng() % sizeof(MsgHeader));  // a record cut short
    // Both bases get the same damaged files, so the netmail and echomail paths both meet them.
    for (const char* base : {"Message_Bases/Net", "Message_Bases/Echo"}) {
      WriteFile(std::string(base) + ".Data", data);
      WriteFile(std::string(base) + ".Text", text);
    }
    tosser::exporting::NetmailExport(ctx, packets);
    tosser::exporting::EchomailScan(ctx, packets, dupes);
    tosser::config::NodeEntry node;
    node.zone = 1, node.net = 2, node.node = 14, node.domain = "fidonet";
    // The rescan sends area E to 1:2/14 with a random count of 0 to 9.
    tosser::exporting::AreaRescan(ctx, packets, area, node, static_cast<int>(rng() % 10));
    // Packets are closed every round so that nothing stays open into the next base.
    packets.NodePacketsClose();
  }
  // The dupe rings are ended once, after all rounds.
  dupes.End();
}

}  // namespace
