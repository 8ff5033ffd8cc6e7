// Our own senders against our own receivers, in every mode, over a socket
// pair and over a pseudo-terminal.
#include <gtest/gtest.h>

#include <thread>

#include <unistd.h>

#include "XferTestSupport.h"
#include "comm/SocketConnection.h"
#include "support/Waits.h"

using namespace xfertest;

namespace {

enum class Proto { kX, kY, kZ };

struct LoopCase {
  const char* name;
  Proto proto;
  uint8_t options;
  Channel channel;
  uint32_t lineSpeed;
};

// The length an XModem receiver ends up with: whole blocks, 1024 bytes
// while more than 896 remain (except in 128-byte mode), else 128.
size_t XModemLength(size_t length, bool oneK) {
  // Each step takes a 1024-byte block only in 1K mode with more than 896 bytes left, else 128. For
  // 1000 bytes in 1K mode: 1000 > 896 gives one 1024 block, so 1024. For 70000 bytes in 1K mode:
  // 68 blocks reach 69632, the last 368 take three 128s, so 70016; in 128-byte mode 547 blocks
  // also give 70016.
  size_t pos = 0;
  while (pos < length) pos += (oneK && length - pos > 896) ? 1024 : 128;
  return pos;
}

class Loopback : public ::testing::TestWithParam<LoopCase> {};

TEST_P(Loopback, FilesArriveWhole) {
  const LoopCase& c = GetParam();
  Dir src, dst;
  LinePair line(c.channel);
  Recorder sendRec, recvRec;
  // Both ends get the same options and line speed, so sender and receiver run the same mode of the
  // protocol.
  sendRec.control.handle = line.a;
  sendRec.control.options = c.options;
  sendRec.control.lineSpeed = c.lineSpeed;
  recvRec.control.handle = line.b;
  recvRec.control.options = c.options;
  recvRec.control.lineSpeed = c.lineSpeed;

  // YModem receivers pause a second after each file: two files there.
  const std::vector<size_t> sizes = c.proto == Proto::kX   ? std::vector<size_t>{70000}
                                    : c.proto == Proto::kY ? std::vector<size_t>{1025, 70000}
                                                           : std::vector<size_t>{0, 1, 128, 1025, 70000};
  std::vector<std::string> names, data;
  for (size_t i = 0; i < sizes.size(); ++i) {
    names.push_back("f" + std::to_string(i) + ".bin");
    data.push_back(Payload(sizes[i], static_cast<uint32_t>(i + 7)));
    // Each file gets its own payload seed and a modification time 4096 seconds apart, which the
    // check at the end compares against what arrived.
    WriteFile(src / names[i], data[i], 1000000000 + static_cast<int64_t>(i) * 4096);
  }
  std::vector<XferFileEntry> list(sizes.size());
  std::vector<std::string> paths;
  // The paths are all stored before any c_str() is taken: adding to the vector later could move
  // the strings and leave the list's pointers dangling.
  for (size_t i = 0; i < sizes.size(); ++i) paths.push_back(src / names[i]);
  for (size_t i = 0; i < sizes.size(); ++i) {
    list[i].path = paths[i].c_str();
    list[i].enabled = 1;
    // The entries form a linked list through next, ended by null, which is how the Y and Z senders
    // walk the batch.
    list[i].next = i + 1 < sizes.size() ? &list[i + 1] : nullptr;
  }

  // -100 is a result no export gives, so a receiver that never assigned shows up as a failure.
  int received = -100;
  const std::string xTarget = dst / "x.bin";
  // The receiver runs on its own thread because both ends block on the line until the other
  // answers.
  std::thread receiver([&] {
    switch (c.proto) {
      case Proto::kX: received = XferRecvXModem(xTarget.c_str(), &recvRec.control); break;
      case Proto::kY: received = XferRecvYModem(dst.path().c_str(), &recvRec.control); break;
      case Proto::kZ: received = XferRecvZModem(dst.path().c_str(), &recvRec.control, nullptr); break;
    }
  });
  int sent = -100;
  switch (c.proto) {
    case Proto::kX: sent = XferSendXModem(paths[0].c_str(), &sendRec.control); break;
    case Proto::kY: sent = XferSendYModem(&list[0], &sendRec.control); break;
    case Proto::kZ: sent = XferSendZModem(&list[0], &sendRec.control); break;
  }
  receiver.join();
  // The ZModem exports return 1 on success, the X and Y exports 0.
  const int ok = c.proto == Proto::kZ ? 1 : 0;
  EXPECT_EQ(sent, ok);
  EXPECT_EQ(received, ok);
  EXPECT_EQ(sendRec.Last(XFER_CB_DONE).code, XFER_CB_DONE);
  EXPECT_FALSE(sendRec.Saw(XFER_CB_FAILED));
  EXPECT_FALSE(recvRec.Saw(XFER_CB_FAILED));
  if (c.proto == Proto::kY) {
    // The receiver tells of the start twice (the export, then the batch).
    EXPECT_EQ(recvRec.Count(XFER_CB_YMODEM_START), 2);
    EXPECT_EQ(sendRec.Count(XFER_CB_YMODEM_START), 1);
  }
  // XModem carries no name or date, so only the padded content is checked and the per-file name
  // and time checks are skipped.
  if (c.proto == Proto::kX) {
    const std::string got = ReadFile(xTarget);
    const bool oneK = (c.options & XFER_OPT_1K) != 0;
    ASSERT_EQ(got.size(), XModemLength(data[0].size(), oneK));
    EXPECT_EQ(got.substr(0, data[0].size()), data[0]);
    // The padding past the real data is all Ctrl-Z (0x1A) up to the whole-block length.
    EXPECT_EQ(got.substr(data[0].size()), std::string(got.size() - data[0].size(), '\x1A'));
    return;
  }
  for (size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(ReadFile(dst / names[i]), data[i]);
    EXPECT_EQ(MTime(dst / names[i]), 1000000000 + static_cast<int64_t>(i) * 4096);
  }
}

// A line speed of 0 leaves the speed unknown to the transfer; each name becomes the suffix of its
// test's name.
const LoopCase kLoopCases[] = {
    {"XModemCrc_Socket", Proto::kX, 0, Channel::kSocketPair, 0},
    {"XModem1k_Socket", Proto::kX, XFER_OPT_1K, Channel::kSocketPair, 0},
    {"XModemG_Socket", Proto::kX, XFER_OPT_1K | XFER_OPT_STREAM, Channel::kSocketPair, 0},
    {"XModem1k_Pty", Proto::kX, XFER_OPT_1K, Channel::kPty, 0},
    {"XModemG_Pty", Proto::kX, XFER_OPT_1K | XFER_OPT_STREAM, Channel::kPty, 0},
    {"YModem_Socket", Proto::kY, 0, Channel::kSocketPair, 0},
    {"YModemG_Socket", Proto::kY, XFER_OPT_STREAM, Channel::kSocketPair, 0},
    {"YModem_Pty", Proto::kY, 0, Channel::kPty, 0},
    {"YModemG_Pty", Proto::kY, XFER_OPT_STREAM, Channel::kPty, 0},
    {"ZModem_Socket_SpeedUnknown", Proto::kZ, 0, Channel::kSocketPair, 0},
    {"ZModem8k_Socket", Proto::kZ, XFER_OPT_BIGZ, Channel::kSocketPair, 115200},
    {"ZModem_Pty", Proto::kZ, 0, Channel::kPty, 38400},
    {"ZModem8k_Pty", Proto::kZ, XFER_OPT_BIGZ, Channel::kPty, 115200},
    {"ZModemSlowLine_Socket", Proto::kZ, 0, Channel::kSocketPair, 2400},
};

// The name generator returns each case's name, so the names must stay unique and usable as test
// names.
INSTANTIATE_TEST_SUITE_P(Modes, Loopback, ::testing::ValuesIn(kLoopCases),
                         [](const ::testing::TestParamInfo<LoopCase>& c) { return c.param.name; });

// A Telnet session between our own client and server: the line doubles
// IAC and filters commands out, and the transfer's waits go by the socket
// under the Telnet layer.
TEST(LoopbackTelnet, ZModemFileArrivesWhole) {
  NetServerParams sp{};
  sp.flags = NET_SERVER_TCP2;
  ComNetServer* server = nullptr;
  ASSERT_EQ(ComOpenNetServer(&server, &sp), 0u);
  NetClientParams cp{};
  cp.kind = NET_CLIENT_TELNET;
  cp.host = "127.0.0.1";
  // The port the listening server got is read by viewing the server handle as a lurva Connection
  // and then a SocketServer.
  cp.port = reinterpret_cast<lurva::SocketServer*>(reinterpret_cast<lurva::Connection*>(server))->LocalPort();
  ComHandle* client = nullptr;
  ASSERT_EQ(ComOpenNetClient(&client, &cp), 0u);
  ComHandle* served = nullptr;
  // Polls until the server has accepted the client's connection and handed out a handle for it.
  plattest::WaitUntil([&] { return ComGetNetConnect(server, &served, 1) == 0; });
  ASSERT_NE(served, nullptr);

  Dir src, dst;
  // The trailing 0xFF bytes are the Telnet IAC value, so the file only arrives whole if the line
  // doubles each one on the way out and undoes that on the way in.
  const std::string data = Payload(300000, 5) + std::string(300, '\xFF');
  WriteFile(src / "t.bin", data, 1500000000);
  const std::string path = src / "t.bin";
  XferFileEntry e{nullptr, path.c_str(), nullptr, 1};
  Recorder sendRec, recvRec;
  sendRec.control.handle = client;
  recvRec.control.handle = served;
  int received = -100;
  std::thread receiver([&] { received = XferRecvZModem(dst.path().c_str(), &recvRec.control, nullptr); });
  EXPECT_EQ(XferSendZModem(&e, &sendRec.control), 1);
  receiver.join();
  EXPECT_EQ(received, 1);
  EXPECT_EQ(ReadFile(dst / "t.bin"), data);
  // Both connection handles are closed before the server that accepted one of them.
  ComClose(client);
  ComClose(served);
  ComCloseNetServer(server);
}

}  // namespace
