// Our ZModem receiver against senders that act late on what it says. A
// slow sender (a loaded machine, a long line) still has our earlier answers
// on its way when it acts on the newest one, so frames for positions we
// have left behind keep arriving. They are leftovers, not faults: if each
// one drew another position request, every request would bring back one
// more stale frame, and the errors would pile up until the file failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <deque>
#include <string>

#include "XferTestSupport.h"
#include "comm/ZmFraming.h"
#include "comm/ZmReceiver.h"

using namespace xfertest;
using namespace lurva;

namespace {

// Our receiver's hex headers, read off the line as it writes them.
struct HexReader {
  size_t at = 0;
  // The next whole header: its type and position; false when none is there.
  bool Next(const std::string& s, int* type, uint32_t* pos) {
    const size_t start = s.find("**\x18" "B", at);
    if (start == std::string::npos || s.size() < start + 18) return false;
    const std::string hex = s.substr(start + 4, 10);
    at = start + 18;
    *type = static_cast<int>(std::strtoul(hex.substr(0, 2).c_str(), nullptr, 16));
    *pos = 0;
    for (int i = 3; i >= 0; --i)
      *pos = (*pos << 8) | static_cast<uint32_t>(std::strtoul(hex.substr(2 + 2 * i, 2).c_str(), nullptr, 16));
    return true;
  }
};

// A ZModem sender with one file. It acts on our headers one at a time, in
// the order we sent them, and only after `lag` turns of the line each.
// `waitEach`: every subpacket ends its frame with ZCRCW and the sender waits
// for an answer (a ZACK goes on from its position, a ZRPOS goes back), as
// senders do on a noisy or slow line. Otherwise it streams: a ZRPOS ends
// the frame under way with an empty ZCRCE and starts again from there.
struct SlowSender {
  std::string name = "slow.bin";
  std::string data;
  bool waitEach = true;
  int offers = 2;  // ZFILE sent this often (a sender that heard two ZRINIT)
  int lag = 3;
  uint32_t chunk = 1024;

  HexReader reader;
  std::deque<std::pair<int, uint32_t>> heard;  // (type, position)
  int turnsSinceHeard = 0;
  bool streaming = false;
  uint32_t next = 0;  // where a streaming sender goes on
  bool finished = false;

  std::string Frame(uint32_t pos) const {
    if (pos >= data.size()) return BinHeader(zm::kEof, static_cast<uint32_t>(data.size()), true);
    return BinHeader(zm::kData, pos, true) + Subpacket(data.substr(pos, chunk), zm::kCrcW, true);
  }

  void operator()(FakeLine& line) {
    int type;
    uint32_t pos;
    while (reader.Next(line.fromEngine, &type, &pos)) heard.emplace_back(type, pos);
    if (!heard.empty() && ++turnsSinceHeard >= lag) {
      turnsSinceHeard = 0;
      const auto [t, p] = heard.front();
      heard.pop_front();
      Act(line, t, p);
    }
    // A streaming sender sends on while the line takes it.
    if (streaming && line.toEngine.size() < 2 * chunk) {
      if (next >= data.size()) {
        line.Push(Subpacket("", zm::kCrcE, true) + BinHeader(zm::kEof, static_cast<uint32_t>(data.size()), true));
        streaming = false;
      } else {
        line.Push(Subpacket(data.substr(next, chunk), zm::kCrcG, true));
        next += static_cast<uint32_t>(std::min<size_t>(chunk, data.size() - next));
      }
    }
  }

  void Act(FakeLine& line, int type, uint32_t pos) {
    switch (type) {
      case zm::kRInit:
        if (offers > 0) {
          const int n = offers;
          offers = 0;
          std::string sub = name + '\0' + std::to_string(data.size()) + '\0';
          for (int i = 0; i < n; ++i) line.Push(BinHeader(zm::kFile, 0, true) + Subpacket(sub, zm::kCrcW, true));
        } else if (!finished) {
          finished = true;
          line.Push(BinHeader(zm::kFin, 0, true));
        }
        break;
      case zm::kRPos:
      case zm::kAck:
        if (type == zm::kAck && !waitEach) break;
        if (waitEach) {
          line.Push(Frame(pos));
        } else {
          if (streaming) line.Push(Subpacket("", zm::kCrcE, true));
          line.Push(BinHeader(zm::kData, pos, true));
          streaming = true;
          next = pos;
        }
        break;
      case zm::kFin: line.Push("OO"); break;
      default: break;
    }
  }
};

struct SlowCase {
  const char* what;
  bool waitEach;
  int offers;
  int lag;
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.what; }

class ZmSlowSenderTest : public ::testing::TestWithParam<SlowCase> {};

TEST_P(ZmSlowSenderTest, StaleFramesDoNotFailTheFile) {
  const SlowCase& c = GetParam();
  FakeLine line;
  Recorder rec;
  XferPort port(line, &rec.control);
  uint8_t out[ZmFraming::kOutSize];
  uint8_t buffer[ZmReceiver::kDataBufferSize];
  ZmFraming z(port, out, 115200);
  Dir dir;
  SlowSender sender;
  sender.data = Payload(70000, 5);
  sender.waitEach = c.waitEach;
  sender.offers = c.offers;
  sender.lag = c.lag;
  line.peer = std::ref(sender);
  ZmReceiver receiver(z, buffer);
  EXPECT_EQ(receiver.Run(dir.path().c_str(), nullptr), 1);
  EXPECT_FALSE(rec.Saw(XFER_CB_TOO_MANY_ERRORS));
  const std::string got = ReadFile(dir / "slow.bin");
  EXPECT_TRUE(got == sender.data) << got.size() << " bytes arrived, not the file";
  // The stale frames die out: far fewer position requests than subpackets.
  int requests = 0;
  HexReader reader;
  int type;
  uint32_t pos;
  while (reader.Next(line.fromEngine, &type, &pos)) requests += type == zm::kRPos;
  EXPECT_LT(requests, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, ZmSlowSenderTest,
    ::testing::Values(SlowCase{"waiting, offered twice", true, 2, 1}, SlowCase{"waiting, offered twice, late", true, 2, 4},
                      SlowCase{"streaming, offered twice", false, 2, 3}, SlowCase{"waiting, offered once", true, 1, 3}),
    [](const ::testing::TestParamInfo<SlowCase>& row) {
      std::string n = row.param.what;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace
