// The XModem/YModem engine against scripted peers: what lrzsz cannot be
// made to do (fall back to the checksum, repeat blocks, cancel, go silent,
// drop the line, send hostile names). Time is the scripted line's own, so
// a ten-second silence costs nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <functional>
#include <string>
#include <vector>

#include "XferTestSupport.h"
#include "comm/XYModem.h"
#include "comm/XferFiles.h"
#include "platform/Crc.h"

using namespace xfertest;
using lurva::XYModem;

namespace {

constexpr char kSoh = 1, kStx = 2, kEot = 4, kAck = 6, kNak = 0x15, kCan = 0x18;

// A receiver on the far side of the scripted line: it asks for the start
// with `start`, parses every block our sender puts out and answers each
// with what `answer` says (by the block's place in the stream).
struct XReceiver {
  char start = 'C';
  bool crc = true;
  size_t pos = 0;
  bool started = false;
  struct Block {
    uint8_t number;
    std::string data;
  };
  std::vector<Block> blocks;
  int eots = 0;
  std::function<std::string(size_t index, const Block&)> answer = [](size_t, const Block&) {
    return std::string(1, kAck);
  };
  std::string eotAnswer = std::string(1, kAck);
  // YModem: after a header and after each file the receiver asks again.
  bool ymodem = false;

  void operator()(FakeLine& line) {
    if (!started) {
      started = true;
      if (start) line.Push(static_cast<uint8_t>(start));
    }
    const std::string& s = line.fromEngine;
    while (pos < s.size()) {
      const char c = s[pos];
      if (c == kEot) {
        ++pos;
        ++eots;
        line.Push(eotAnswer);
        if (ymodem) line.Push(static_cast<uint8_t>(start));
        continue;
      }
      if (c != kSoh && c != kStx) {
        ++pos;  // the cancel text, or noise
        continue;
      }
      const size_t len = c == kSoh ? 128 : 1024;
      const size_t total = 3 + len + (crc ? 2 : 1);
      if (s.size() - pos < total) return;
      Block b{static_cast<uint8_t>(s[pos + 1]), s.substr(pos + 3, len)};
      pos += total;
      blocks.push_back(b);
      line.Push(answer(blocks.size() - 1, blocks.back()));
      if (ymodem && b.number == 0 && b.data[0] != '\0') line.Push(static_cast<uint8_t>(start));
    }
  }
};

class XYModemTest : public ::testing::Test {
 protected:
  FakeLine line;
  Recorder rec;
  lurva::XferPort port{line, &rec.control};
  Dir dir;
};

TEST_F(XYModemTest, ShortLastBlockIsPaddedWithCtrlZ) {
  WriteFile(dir / "a", std::string(130, 'x'));
  XReceiver peer;
  line.peer = std::ref(peer);
  XYModem engine(port, XYModem::kXModem);
  EXPECT_EQ(engine.SendXModem(dir / "a"), 0);
  ASSERT_EQ(peer.blocks.size(), 2u);
  EXPECT_EQ(peer.blocks[1].data, std::string(2, 'x') + std::string(126, '\x1A'));
  EXPECT_EQ(peer.eots, 1);
}

TEST_F(XYModemTest, BlockSizesFollowWhatRemains) {
  struct Row {
    size_t length;
    int mode;
    std::vector<size_t> blocks;
  } rows[] = {
      {1000, XYModem::kXModem1k, {1024}},
      {896, XYModem::kXModem1k, {128, 128, 128, 128, 128, 128, 128}},
      {2000, XYModem::kXModem1k, {1024, 1024}},
      {1000, XYModem::kXModem, {128, 128, 128, 128, 128, 128, 128, 128}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    FakeLine l;
    Recorder rc;
    lurva::XferPort p(l, &rc.control);
    WriteFile(dir / "f", Payload(r.length, 3));
    XReceiver peer;
    l.peer = std::ref(peer);
    XYModem engine(p, r.mode);
    ASSERT_EQ(engine.SendXModem(dir / "f"), 0);
    std::vector<size_t> sizes;
    for (const auto& b : peer.blocks) sizes.push_back(b.data.size());
    EXPECT_EQ(sizes, r.blocks);
    EXPECT_EQ(rc.Count(XFER_CB_BLOCK_SENDING), static_cast<int>(r.blocks.size()));
  }
}

TEST_F(XYModemTest, SenderUsesChecksumWhenAskedWithNak) {
  WriteFile(dir / "a", "hello");
  XReceiver peer;
  peer.start = kNak;
  peer.crc = false;
  line.peer = std::ref(peer);
  XYModem engine(port, XYModem::kXModem);
  ASSERT_EQ(engine.SendXModem(dir / "a"), 0);
  ASSERT_EQ(peer.blocks.size(), 1u);
  EXPECT_EQ(peer.blocks[0].data.substr(0, 5), "hello");
}

// The answers a sender meets after its first block, and how it ends.
TEST_F(XYModemTest, SenderAnswers) {
  struct Row {
    const char* what;
    int mode;
    char start;
    std::function<std::string(size_t)> answer;
    int result;
    int reported;  // a callback code that must have come
  } rows[] = {
      {"two CAN cancel", XYModem::kXModem1k, 'C', [](size_t) { return std::string(2, kCan); }, XFER_ERR_CANCELLED,
       XFER_CB_CANCELLED},
      {"ten NAKs for one block", XYModem::kXModem1k, 'C', [](size_t) { return std::string(1, kNak); },
       XFER_ERR_BLOCKS, XFER_CB_TOO_MANY_ERRORS},
      {"NAK while streaming", XYModem::kXModemG, 'G', [](size_t) { return std::string(1, kNak); },
       XFER_ERR_CANCELLED, XFER_CB_FILE_END},
      {"one NAK is recovered", XYModem::kXModem1k, 'C',
       [](size_t i) { return std::string(1, i == 0 ? kNak : kAck); }, XFER_OK, XFER_CB_FILE_END},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeLine l;
    Recorder rc;
    lurva::XferPort p(l, &rc.control);
    WriteFile(dir / "f", Payload(5000, 9));
    XReceiver peer;
    peer.start = r.start;
    peer.answer = [&](size_t i, const XReceiver::Block&) { return r.answer(i); };
    l.peer = std::ref(peer);
    XYModem engine(p, r.mode);
    EXPECT_EQ(engine.SendXModem(dir / "f"), r.result);
    EXPECT_TRUE(rc.Saw(r.reported));
    if (r.result != XFER_OK) {
      // A failed file leaves the cancel text behind.
      EXPECT_NE(l.fromEngine.find(std::string(9, kCan) + std::string(8, '\b')), std::string::npos);
    }
  }
}

// What a receiver said before a block went out cannot answer that block: a
// NAK or 'C' it sent while it waited too long for us, or a CAN CAN. Taken as
// the answer, a stale NAK costs a repeat whose second ACK then stands for
// the next block, and the sender runs one block ahead of the receiver.
TEST_F(XYModemTest, SenderIgnoresWhatCameBeforeTheBlock) {
  struct Row {
    const char* what;
    std::string start;  // what the receiver has sent before the first block
    size_t after;       // and behind the answer to this block
    std::string stale;
    int result;
  } rows[] = {
      {"NAK of a receiver that timed out", "C", 2, std::string(1, kNak), XFER_OK},
      {"two NAKs", "C", 0, std::string(2, kNak), XFER_OK},
      {"'C' asked twice before the first block", "CC", 99, "", XFER_OK},
      {"CAN CAN before a block still cancels", "C", 1, std::string(2, kCan), XFER_ERR_CANCELLED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeLine l;
    Recorder rc;
    lurva::XferPort p(l, &rc.control);
    WriteFile(dir / "f", Payload(5 * 128, 4));
    XReceiver peer;
    peer.start = 0;
    l.Push(r.start);
    peer.answer = [&](size_t i, const XReceiver::Block&) { return std::string(1, kAck) + (i == r.after ? r.stale : ""); };
    l.peer = std::ref(peer);
    XYModem engine(p, XYModem::kXModem);
    EXPECT_EQ(engine.SendXModem(dir / "f"), r.result);
    if (r.result != XFER_OK) {
      EXPECT_TRUE(rc.Saw(XFER_CB_CANCELLED));
      continue;
    }
    // Each block once, in order, and the end only on the answer to EOT.
    std::vector<int> numbers;
    for (const auto& b : peer.blocks) numbers.push_back(b.number);
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(peer.eots, 1);
    EXPECT_TRUE(l.toEngine.empty());
  }
}

TEST_F(XYModemTest, SenderSwitchesToStreamingOnG) {
  WriteFile(dir / "f", Payload(5000, 1));
  XReceiver peer;
  peer.start = 0;
  // 'G' twice: the first switches, the second starts. No block is answered.
  line.Push("GG");
  peer.answer = [](size_t, const XReceiver::Block&) { return std::string(); };
  line.peer = std::ref(peer);
  XYModem engine(port, XYModem::kXModem1k);
  EXPECT_EQ(engine.SendXModem(dir / "f"), 0);
  EXPECT_EQ(peer.blocks.size(), 5u);
  EXPECT_EQ(peer.eots, 1);
}

TEST_F(XYModemTest, SilentReceiverEndsTheStartWait) {
  WriteFile(dir / "f", "x");
  XYModem engine(port, XYModem::kXModem);
  const uint32_t before = line.now;
  EXPECT_EQ(engine.SendXModem(dir / "f"), XFER_ERR_START);
  EXPECT_EQ(rec.Count(XFER_CB_TIMEOUT), 10);
  EXPECT_TRUE(rec.Saw(XFER_CB_TOO_MANY_ERRORS));
  EXPECT_GE(line.now - before, 100000u);  // ten passes of ten seconds
}

TEST_F(XYModemTest, EmptyFileCannotBeSent) {
  WriteFile(dir / "empty", "");
  XReceiver peer;
  line.peer = std::ref(peer);
  XYModem engine(port, XYModem::kXModem);
  EXPECT_EQ(engine.SendXModem(dir / "empty"), XFER_ERR_WRITE);
  EXPECT_EQ(rec.Last(XFER_CB_READ_FAILED).text, dir / "empty");
  EXPECT_TRUE(peer.blocks.empty());
}

TEST_F(XYModemTest, MissingFileIsReportedAndCancelled) {
  XYModem engine(port, XYModem::kXModem);
  EXPECT_EQ(engine.SendXModem(dir / "nothing"), XFER_ERR_OPEN);
  EXPECT_EQ(rec.First(XFER_CB_OPEN_FAILED).text, dir / "nothing");
}

TEST_F(XYModemTest, CarrierLossEndsTheFile) {
  WriteFile(dir / "f", Payload(5000, 2));
  XReceiver peer;
  // The line drops while the second block is on its way: no answer comes.
  peer.answer = [&](size_t i, const XReceiver::Block&) {
    if (i == 1) line.carrier = false;
    return line.carrier ? std::string(1, kAck) : std::string();
  };
  line.peer = std::ref(peer);
  XYModem engine(port, XYModem::kXModem1k);
  EXPECT_EQ(engine.SendXModem(dir / "f"), XFER_ERR_CARRIER);
}

TEST_F(XYModemTest, CallerAbortCancelsTheTransfer) {
  WriteFile(dir / "f", Payload(5000, 2));
  XReceiver peer;
  peer.answer = [](size_t, const XReceiver::Block&) { return std::string(); };  // the sender waits
  line.peer = std::ref(peer);
  rec.answer = [](int code, const Event&) { return code == XFER_CB_POLL ? 1 : 0; };
  XYModem engine(port, XYModem::kXModem1k);
  EXPECT_EQ(engine.SendXModem(dir / "f"), XFER_ERR_ABORTED);
  EXPECT_TRUE(rec.Saw(XFER_CB_ABORTED));
  EXPECT_NE(line.fromEngine.find(std::string(9, kCan)), std::string::npos);
}

// ---- our receiver ----

// The answer characters our receiver put on the line (C, G, NAK, ACK, CAN).
std::string Answers(const std::string& sent) {
  std::string out;
  for (const char c : sent)
    if (c == 'C' || c == 'G' || c == kNak || c == kAck) out += c;
  return out;
}

TEST_F(XYModemTest, ReceiverFallsBackToChecksum) {
  const std::string data = Payload(128, 4);
  // The sender knows only the checksum: it waits for the first NAK.
  bool sent = false;
  line.peer = [&](FakeLine& l) {
    if (!sent && l.fromEngine.find(kNak) != std::string::npos) {
      sent = true;
      l.Push(XBlock(1, data, false));
      l.Push(kEot);
    }
  };
  XYModem engine(port, XYModem::kXModem);
  ASSERT_EQ(engine.ReceiveXModem(dir / "got"), 0);
  EXPECT_EQ(ReadFile(dir / "got"), data);
  // 'C' to start and after two errors, then NAK from the third error on.
  EXPECT_EQ(Answers(line.fromEngine).substr(0, 4), std::string("CCC") + kNak);
  EXPECT_EQ(rec.Count(XFER_CB_TIMEOUT), 3);
}

TEST_F(XYModemTest, ReceiverInStreamingModeNeverFallsBack) {
  XYModem engine(port, XYModem::kXModemG);
  EXPECT_EQ(engine.ReceiveXModem(dir / "got"), XFER_ERR_START);
  EXPECT_EQ(Answers(line.fromEngine), std::string(11, 'G'));  // the start and ten errors
}

TEST_F(XYModemTest, RepeatedBlockIsAcknowledgedButWrittenOnce) {
  const std::string a = Payload(128, 5), b = Payload(128, 6);
  line.Push(XBlock(1, a, true) + XBlock(1, a, true) + XBlock(2, b, true) + std::string(1, kEot));
  XYModem engine(port, XYModem::kXModem);
  ASSERT_EQ(engine.ReceiveXModem(dir / "got"), 0);
  EXPECT_EQ(ReadFile(dir / "got"), a + b);
  EXPECT_EQ(rec.Count(XFER_CB_BAD_NUMBER), 1);
  EXPECT_EQ(Answers(line.fromEngine), std::string("C") + std::string(4, kAck));
}

TEST_F(XYModemTest, DamagedBlockIsAskedForAgain) {
  const std::string a = Payload(1024, 7);
  std::string bad = XBlock(1, a, true);
  bad[100] ^= 0x55;
  bool resent = false;
  line.Push(bad);
  line.peer = [&](FakeLine& l) {
    // The first answer is the start's 'C'; the second asks for block 1 again.
    if (!resent && Answers(l.fromEngine).size() == 2) {
      resent = true;
      l.Push(XBlock(1, a, true) + std::string(1, kEot));
    }
  };
  XYModem engine(port, XYModem::kXModem);
  ASSERT_EQ(engine.ReceiveXModem(dir / "got"), 0);
  EXPECT_EQ(ReadFile(dir / "got"), a);
  EXPECT_EQ(rec.Count(XFER_CB_BAD_BLOCK), 1);
}

TEST_F(XYModemTest, ReceiverEndings) {
  struct Row {
    const char* what;
    std::string input;
    bool dropCarrier;
    int result;
  } rows[] = {
      {"two CAN", std::string(2, kCan), false, XFER_ERR_CANCELLED},
      {"ten errors before block 1", std::string(10, 'z'), false, XFER_ERR_START},
      {"ten bad blocks", [] {
         std::string s;
         for (int i = 0; i < 10; ++i) s += XBlock(7, std::string(128, 'q'), true);
         return s;
       }(), false, XFER_ERR_BLOCKS},
      {"carrier lost", "", true, XFER_ERR_CARRIER},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeLine l;
    Recorder rc;
    lurva::XferPort p(l, &rc.control);
    l.Push(r.input);
    l.carrier = !r.dropCarrier;
    XYModem engine(p, XYModem::kXModem);
    EXPECT_EQ(engine.ReceiveXModem(dir / "got"), r.result);
    EXPECT_EQ(rc.Saw(XFER_CB_FILE_END), true);
  }
}

// YModem block 0 as a sender puts it out.
std::string Header(const std::string& name, const std::string& properties) {
  std::string block(128, '\0');
  block.replace(0, name.size(), name);
  block.replace(name.size() + 1, properties.size(), properties);
  return XBlock(0, block, true);
}

TEST_F(XYModemTest, ReceivedNamesStayInTheDirectory) {
  struct Row {
    std::string announced;
    std::string stored;  // "" = refused
  } rows[] = {
      {"../../escape.txt", "escape.txt"},
      {"C:\\DOS\\CONFIG.SYS", "CONFIG.SYS"},
      {"/etc/passwd", "passwd"},
      {"..", ""},
      {"sub/..", ""},
      {"bad\x01name", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.announced);
    Dir d;
    FakeLine l;
    Recorder rc;
    lurva::XferPort p(l, &rc.control);
    l.Push(Header(r.announced, "5 0") + XBlock(1, std::string(128, 'k'), true) + std::string(1, kEot) +
           Header("", ""));
    XYModem engine(p, XYModem::kYModem);
    const int result = engine.ReceiveYModem(d.path());
    if (r.stored.empty()) {
      EXPECT_EQ(result, XFER_ERR_OPEN);
      EXPECT_TRUE(rc.Saw(XFER_CB_OPEN_FAILED));
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(ReadFile(d / r.stored), "kkkkk");
    }
    EXPECT_FALSE(Exists(dir.path() + "/../escape.txt"));
  }
}

TEST_F(XYModemTest, YModemReceiverCutsToLengthAndSetsDate) {
  line.Push(Header("data.bin", "1000 7654321") + XBlock(1, Payload(1024, 8), true) + std::string(1, kEot) +
            Header("", ""));
  XYModem engine(port, XYModem::kYModem);
  ASSERT_EQ(engine.ReceiveYModem(dir.path()), 0);
  EXPECT_EQ(ReadFile(dir / "data.bin"), Payload(1024, 8).substr(0, 1000));
  EXPECT_EQ(MTime(dir / "data.bin"), 07654321);
  EXPECT_EQ(rec.First(XFER_CB_FILE_OFFERED).text, (dir / "data.bin") + "|1000 7654321");
}

TEST_F(XYModemTest, YModemReceiverRefusesWhatTheCallerRefuses) {
  line.Push(Header("data.bin", "5 0"));
  rec.answer = [](int code, const Event&) { return code == XFER_CB_FILE_OFFERED ? XFER_ANSWER_SKIP : 0; };
  XYModem engine(port, XYModem::kYModem);
  EXPECT_EQ(engine.ReceiveYModem(dir.path()), XFER_ERR_OPEN);
  EXPECT_TRUE(rec.Saw(XFER_CB_OPEN_FAILED));
  EXPECT_FALSE(Exists(dir / "data.bin"));
}

TEST_F(XYModemTest, YModemSenderAnnouncesLastComponentAndKeepsCallersPath) {
  WriteFile(dir / "My.File", "abc", 1500000000);
  std::string path = dir / "My.File";
  const std::string before = path;
  XferFileEntry entry{nullptr, path.c_str(), nullptr, 1};
  XReceiver peer;
  peer.ymodem = true;
  line.peer = std::ref(peer);
  XYModem engine(port, XYModem::kYModem);
  ASSERT_EQ(engine.SendYModem(&entry), 0);
  EXPECT_EQ(path, before);
  ASSERT_EQ(peer.blocks.size(), 3u);  // header, data, end of batch
  const std::string& h = peer.blocks[0].data;
  EXPECT_EQ(std::string(h.c_str()), "My.File");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  char want[64];
  snprintf(want, sizeof want, "3 %llo %o", 1500000000ull, static_cast<unsigned>(st.st_mode));
  EXPECT_EQ(std::string(h.c_str() + 8), want);
  EXPECT_EQ(peer.blocks[2].data, std::string(128, '\0'));
}

TEST(ReceiveDirectory, NeverTheRoot) {
  EXPECT_EQ(lurva::ReceiveDirectory(nullptr), ".");
  EXPECT_EQ(lurva::ReceiveDirectory(""), ".");
  EXPECT_EQ(lurva::ReceiveDirectory("C:"), ".");
  EXPECT_EQ(lurva::ReceiveDirectory("dl\\in  "), "dl/in");
}

}  // namespace
