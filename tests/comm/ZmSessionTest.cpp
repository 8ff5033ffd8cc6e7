// The ZModem sender and receiver against scripted peers: skip and resume
// answers, repeated position requests, a receiver that never takes a file,
// hostile names, failures after a resume, text conversion, remote commands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "XferTestSupport.h"
#include "comm/ZmFraming.h"
#include "comm/ZmReceiver.h"
#include "comm/ZmSender.h"

using namespace xfertest;
using namespace lurva;

namespace {

// A frame as a ZModem peer sees it on the line.
struct ZFrame {
  // For a subpacket, bytes and end are set; for a header, type, pos and zf0 are set.
  bool data = false;  // a subpacket (else a header)
  int type = -1;
  uint32_t pos = 0;
  uint8_t zf0 = 0;
  std::string bytes;
  int end = 0;
};

// Reads the frames out of what one side sent (headers in every form,
// subpackets behind ZDATA, ZFILE, ZSINIT and ZCOMMAND). CRCs are not
// checked here: lrzsz checks ours in the interoperation tests.
class ZParse {
 public:
  // Each call continues from pos_ in the growing line text. When a frame is incomplete, it returns
  // nothing and leaves pos_ at or before the lead-in, so the next turn parses it again with more
  // bytes.
  std::optional<ZFrame> Next(const std::string& s) {
    if (inData_) return NextData(s);
    for (;;) {
      const size_t star = s.find('*', pos_);
      // At least four bytes must follow the first '*' before parsing starts.
      if (star == std::string::npos || s.size() - star < 4) return std::nullopt;
      size_t p = star;
      while (p < s.size() && s[p] == '*') ++p;
      if (p + 2 > s.size()) return std::nullopt;
      // A '*' run not followed by 0x18 is not a header; the search continues behind it.
      if (s[p] != '\x18') {
        pos_ = p;
        continue;
      }
      const char form = s[p + 1];
      p += 2;
      ZFrame f;
      uint8_t h[5];
      if (form == 'B') {
        // A hex header needs 14 digits: ten for the five header bytes and four for the CRC.
        if (s.size() - p < 14) return std::nullopt;
        for (int i = 0; i < 5; ++i) h[i] = static_cast<uint8_t>(std::stoi(s.substr(p + 2 * i, 2), nullptr, 16));
        p += 14;
        crc32_ = false;
      } else if (form == 'A' || form == 'C') {
        // A binary header has five header bytes plus a 4-byte or 2-byte check, counted after
        // unescaping.
        const int n = form == 'C' ? 9 : 7;
        std::string raw;
        size_t q = p;
        while (static_cast<int>(raw.size()) < n) {
          if (q >= s.size()) return std::nullopt;
          char c = s[q++];
          if (c == '\x18') {
            if (q >= s.size()) return std::nullopt;
            c = static_cast<char>(s[q++] ^ 0x40);
          }
          raw += c;
        }
        for (int i = 0; i < 5; ++i) h[i] = static_cast<uint8_t>(raw[i]);
        p = q;
        // The header form decides how many check bytes NextData skips at the end of each following
        // subpacket.
        crc32_ = form == 'C';
      } else {
        pos_ = p;
        continue;
      }
      pos_ = p;
      f.type = h[0];
      // Position is little-endian over bytes 1 to 4, and zf0 is byte 4, where HexHeaderFlags puts
      // the flags.
      f.pos = h[1] | h[2] << 8 | h[3] << 16 | static_cast<uint32_t>(h[4]) << 24;
      f.zf0 = h[4];
      // Only binary headers of these four types switch to reading subpackets; hex headers never
      // carry data.
      if (form != 'B' && (f.type == zm::kData || f.type == zm::kFile || f.type == zm::kSInit ||
                          f.type == zm::kCommand))
        inData_ = true;
      return f;
    }
  }

 private:
  // Unescapes until a frame end. An incomplete subpacket gives nothing and keeps pos_, so the
  // bytes are decoded again from the start on the next turn.
  std::optional<ZFrame> NextData(const std::string& s) {
    std::string out;
    size_t q = pos_;
    for (;;) {
      if (q >= s.size()) return std::nullopt;
      char c = s[q++];
      if (c != '\x18') {
        out += c;
        continue;
      }
      if (q >= s.size()) return std::nullopt;
      const char e = s[q++];
      // An end of 'h' or 'k' closes the frame; 'i' or 'j' keep data mode on for the next
      // subpacket.
      if (e >= 'h' && e <= 'k') {
        // The check bytes, each possibly escaped.
        for (int i = 0; i < (crc32_ ? 4 : 2); ++i) {
          if (q >= s.size()) return std::nullopt;
          if (s[q++] == '\x18') ++q;
        }
        if (q > s.size()) return std::nullopt;
        pos_ = q;
        if (e == 'h' || e == 'k') inData_ = false;
        ZFrame f;
        f.data = true;
        f.bytes = out;
        f.end = e;
        return f;
      }
      // 'l' and 'm' stand for 0x7F and 0xFF; any other escaped byte is XOR 0x40.
      out += e == 'l' ? '\x7f' : e == 'm' ? '\xff' : static_cast<char>(e ^ 0x40);
    }
  }

  size_t pos_ = 0;
  bool inData_ = false;
  bool crc32_ = false;
};

// A ZModem receiver on the far side of the scripted line, for our sender.
// It takes every file unless `onFile` answers otherwise, collects the data
// at the positions the sender gives, and confirms each end of file.
struct FakeReceiver {
  // Put into the top byte of the ZRINIT position, which is where ZF0 lands.
  uint8_t flags = zm::kCanFdx | zm::kCanOvIo | zm::kCanFc32;
  // Zero means no window; a nonzero value goes into the low bytes of the ZRINIT position.
  uint16_t bufferLength = 0;
  bool answerInit = true;
  // (name, properties) -> the answer to a ZFILE; empty: ZRPOS 0.
  std::function<std::string(const std::string&, const std::string&)> onFile;
  // Called for each data subpacket (position before it); may answer.
  std::function<std::string(uint32_t, const ZFrame&)> onData;

  ZParse parse;
  bool initSent = false;
  int fileFrames = 0;
  std::vector<std::string> names, properties;
  std::map<std::string, std::string> files;
  std::vector<size_t> subpacketSizes;
  std::vector<int> ends;
  int zfins = 0;
  std::string current;
  uint32_t at = 0;
  int lastHeader = -1;

  // ZP0/ZP1 the buffer length, ZF0 the capabilities.
  std::string Init() const { return HexHeader(zm::kRInit, bufferLength | static_cast<uint32_t>(flags) << 24); }

  void operator()(FakeLine& line) {
    // A sender that writes "rz\r" gets one ZRINIT right away, before it has sent any header.
    if (!initSent && answerInit && line.fromEngine.find("rz\r") != std::string::npos) {
      initSent = true;
      line.Push(Init());
    }
    while (auto f = parse.Next(line.fromEngine)) {
      if (!f->data) {
        lastHeader = f->type;
        // ZRQINIT is answered only once, and not at all when answerInit is off.
        if (f->type == zm::kRqInit && answerInit && !initSent) {
          initSent = true;
          line.Push(Init());
        } else if (f->type == zm::kData) {
          // A data header sets the position where the next subpackets land.
          at = f->pos;
        } else if (f->type == zm::kEof) {
          // Each end of file is answered with ZRINIT, which asks for the next file.
          line.Push(Init());
        } else if (f->type == zm::kFin) {
          ++zfins;
          line.Push(HexHeader(zm::kFin, 0));
        }
        continue;
      }
      if (lastHeader == zm::kFile) {
        ++fileFrames;
        // The name stops at the first NUL and the properties at the next, because c_str() cuts
        // there.
        const std::string name = f->bytes.c_str();
        const std::string props = f->bytes.substr(name.size() + 1).c_str();
        names.push_back(name);
        properties.push_back(props);
        current = name;
        // operator[] creates an empty entry, so a skipped file still shows up with empty content.
        files[current];
        const std::string answer = onFile ? onFile(name, props) : "";
        // Without an answer from onFile, the file is taken from position 0.
        line.Push(answer.empty() ? HexHeader(zm::kRPos, 0) : answer);
        continue;
      }
      if (lastHeader == zm::kData) {
        subpacketSizes.push_back(f->bytes.size());
        ends.push_back(f->end);
        std::string& content = files[current];
        // Truncating or zero-filling to the sender's position makes data resent after a ZRPOS
        // replace the old tail; after a resume, the bytes before the position are zeros.
        content.resize(at);
        content += f->bytes;
        const uint32_t before = at;
        at += static_cast<uint32_t>(f->bytes.size());
        if (onData) line.Push(onData(before, *f));
        // Only ZCRCW and ZCRCQ ends are acknowledged, with the position after the subpacket.
        if (f->end == zm::kCrcW || f->end == zm::kCrcQ) line.Push(HexHeader(zm::kAck, at));
      }
    }
  }
};

class ZmSenderTest : public ::testing::Test {
 protected:
  // As in Framing, the declaration order of the fields below lets each be built from the ones
  // before it.
  explicit ZmSenderTest(uint32_t speed = 38400) : port(line, &rec.control), z(port, out, speed) {}
  int Send(const std::vector<std::string>& paths, bool big = false, std::vector<const char*> names = {}) {
    std::vector<XferFileEntry> list(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
      // The entries point into `paths`' strings and into `list`, both alive until Run returns.
      list[i].path = paths[i].c_str();
      list[i].name = i < names.size() ? names[i] : nullptr;
      list[i].enabled = 1;
      list[i].next = i + 1 < paths.size() ? &list[i + 1] : nullptr;
    }
    // std::ref keeps the fixture's FakeReceiver as the script; a plain copy into the std::function
    // would leave `peer` unchanged for the checks.
    line.peer = std::ref(peer);
    ZmSender sender(z, data, big);
    return sender.Run(list.empty() ? nullptr : &list[0]);
  }

  FakeLine line;
  Recorder rec;
  XferPort port;
  uint8_t out[ZmFraming::kOutSize];
  uint8_t data[ZmSender::kDataBufferSize];
  ZmFraming z;
  FakeReceiver peer;
  Dir dir;
};

TEST_F(ZmSenderTest, FilesGoWithTheirPropertiesAndCounts) {
  WriteFile(dir / "one.bin", Payload(3000, 1), 1600000000);
  WriteFile(dir / "MY FILE.ZIP", Payload(700, 2), 1600000001);
  // Run returns 1 for a transfer that succeeded and 0 for one that failed or was cancelled.
  ASSERT_EQ(Send({dir / "one.bin", dir / "MY FILE.ZIP"}), 1);
  // The space in the second name is sent as an underscore.
  ASSERT_EQ(peer.names, (std::vector<std::string>{"one.bin", "MY_FILE.ZIP"}));
  EXPECT_EQ(peer.files["one.bin"], Payload(3000, 1));
  EXPECT_EQ(peer.files["MY_FILE.ZIP"], Payload(700, 2));
  struct stat st {};
  stat((dir / "one.bin").c_str(), &st);
  char want[96];
  // Properties are: length, mtime in octal, mode in octal, 0, files left including this one, bytes
  // left including this one (3000 + 700 = 3700).
  snprintf(want, sizeof want, "3000 %llo %o 0 2 3700", 1600000000ull, static_cast<unsigned>(st.st_mode));
  EXPECT_EQ(peer.properties[0], want);
  EXPECT_EQ(peer.properties[1].substr(peer.properties[1].size() - 6), " 1 700");
  // The short file went as one ZCRCE subpacket.
  EXPECT_EQ(peer.ends.back(), zm::kCrcE);
  EXPECT_EQ(peer.subpacketSizes.back(), 700u);
  EXPECT_EQ(rec.Count(XFER_CB_FILE_END), 2);
  EXPECT_EQ(peer.zfins, 1);
  // The session ends with "OO" after the ZFIN exchange.
  EXPECT_EQ(line.fromEngine.substr(line.fromEngine.size() - 2), "OO");
}

TEST_F(ZmSenderTest, NameOfItsOwnIsCutToTheLastComponent) {
  WriteFile(dir / "x", "abc");
  // A name of its own is cut at the last backslash, and its space becomes an underscore.
  ASSERT_EQ(Send({dir / "x"}, false, {"C:\\DL\\MY FILE.ZIP"}), 1);
  EXPECT_EQ(peer.names, std::vector<std::string>{"MY_FILE.ZIP"});
}

struct SpeedCase {
  uint32_t speed;
  bool big;
  uint16_t receiverBuffer;
  size_t subpacket;
};

class ZmSubpacketTest : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(ZmSubpacketTest, LengthFollowsSpeedFlagAndReceiver) {
  const SpeedCase& c = GetParam();
  FakeLine line;
  Recorder rec;
  XferPort port(line, &rec.control);
  uint8_t out[ZmFraming::kOutSize], data[ZmSender::kDataBufferSize];
  ZmFraming z(port, out, c.speed);
  FakeReceiver peer;
  peer.bufferLength = c.receiverBuffer;
  line.peer = std::ref(peer);
  Dir dir;
  WriteFile(dir / "f", Payload(40000, 3));
  const std::string path = dir / "f";
  // The fields are next, path, name, enabled, as the linked entries in
  // FailedFilesMakeTheTransferFail show.
  XferFileEntry e{nullptr, path.c_str(), nullptr, 1};
  ZmSender sender(z, data, c.big);
  ASSERT_EQ(sender.Run(&e), 1);
  ASSERT_FALSE(peer.subpacketSizes.empty());
  EXPECT_EQ(peer.subpacketSizes[0], c.subpacket);
  EXPECT_EQ(peer.files["f"], Payload(40000, 3));
  if (c.receiverBuffer) {
    // The window equals the subpacket length, so the first subpacket already fills it and must
    // wait for its ZACK.
    EXPECT_EQ(peer.ends[0], zm::kCrcW);  // a full window waits for its ZACK
  }
}

// Without a window, 19200 bps gives 1024 bytes (8192 with the big flag), 2400 big gives 2048, 200
// gives 128, and a speed of 0 with the big flag gives 8192; a 4096-byte window caps 115200 big at
// 4096.
INSTANTIATE_TEST_SUITE_P(Speeds, ZmSubpacketTest,
                         ::testing::Values(SpeedCase{19200, false, 0, 1024}, SpeedCase{19200, true, 0, 8192},
                                           SpeedCase{2400, true, 0, 2048}, SpeedCase{200, false, 0, 128},
                                           SpeedCase{0, true, 0, 8192}, SpeedCase{115200, true, 4096, 4096}),
                         [](const ::testing::TestParamInfo<SpeedCase>& p) {
                           const SpeedCase& c = p.param;
                           // For example, {115200, true, 4096} is named "Bps115200BigWindow4096".
                           return "Bps" + std::to_string(c.speed) + (c.big ? "Big" : "") +
                                  (c.receiverBuffer ? "Window" + std::to_string(c.receiverBuffer) : "");
                         });

TEST_F(ZmSenderTest, SkippedFileIsPassedOver) {
  WriteFile(dir / "a", "aaaa");
  WriteFile(dir / "b", "bbbb");
  peer.onFile = [](const std::string& name, const std::string&) {
    // Only "a" is skipped; "b" gets the empty answer and is taken from 0.
    return name == "a" ? HexHeader(zm::kSkip, 0) : std::string();
  };
  ASSERT_EQ(Send({dir / "a", dir / "b"}), 1);
  EXPECT_EQ(rec.Count(XFER_CB_SKIPPED), 1);
  EXPECT_EQ(peer.files["b"], "bbbb");
  // The skipped file's entry exists but stays empty, because no data ever came for it.
  EXPECT_EQ(peer.files["a"], "");
}

TEST_F(ZmSenderTest, ResumeStartsWhereTheReceiverAsks) {
  WriteFile(dir / "r", Payload(5000, 4));
  // Every offer is answered with ZRPOS 1000, so sending starts at byte 1000.
  peer.onFile = [](const std::string&, const std::string&) { return HexHeader(zm::kRPos, 1000); };
  ASSERT_EQ(Send({dir / "r"}), 1);
  EXPECT_EQ(rec.First(XFER_CB_RESUME).value, 1000);
  // Only the tail is compared: the receiver zero-fills the first 1000 bytes.
  EXPECT_EQ(peer.files["r"].substr(1000), Payload(5000, 4).substr(1000));
}

TEST_F(ZmSenderTest, ErrorsShrinkTheSubpacketsAndTheDataComesAgain) {
  WriteFile(dir / "e", Payload(20000, 5));
  bool asked = false;
  peer.onData = [&](uint32_t before, const ZFrame&) {
    // A single ZRPOS 2048 comes once data has reached 4096, as a receiver would send it after a
    // damaged subpacket.
    if (asked || before < 4096) return std::string();
    asked = true;
    return HexHeader(zm::kRPos, 2048);
  };
  ASSERT_EQ(Send({dir / "e"}), 1);
  EXPECT_EQ(peer.files["e"], Payload(20000, 5));
  EXPECT_TRUE(rec.Saw(XFER_CB_BAD_DATA));
  // After the error, a 256-byte subpacket must appear in what follows.
  EXPECT_NE(std::find(peer.subpacketSizes.begin(), peer.subpacketSizes.end(), 256u), peer.subpacketSizes.end());
}

// A failed file stops the list and the transfer is no success, but the
// session still ends with ZFIN.
TEST_F(ZmSenderTest, FailedFilesMakeTheTransferFail) {
  struct Row {
    const char* what;
    std::function<void(FakeReceiver&)> script;
    bool missingFile;
    int code;
  } rows[] = {
      {"same position asked again and again",
       [](FakeReceiver& p) {
         // Every subpacket starting at 1024 or later is answered with ZRPOS 1024, so the sender
         // never gets past that point.
         p.onData = [](uint32_t before, const ZFrame&) {
           return before >= 1024 ? HexHeader(zm::kRPos, 1024) : std::string();
         };
       },
       false, XFER_CB_TOO_MANY_ERRORS},
      {"receiver never takes the file",
       [](FakeReceiver& p) { p.onFile = [](const std::string&, const std::string&) { return HexHeader(zm::kNak, 0); }; },
       false, XFER_CB_TOO_MANY_ERRORS},
      {"file cannot be opened", [](FakeReceiver&) {}, true, XFER_CB_OPEN_FAILED},
  };
  // Each row has its own line, recorder and receiver, but shares the fixture's directory; f and g
  // are written again each time.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FakeLine l;
    Recorder rc;
    XferPort p(l, &rc.control);
    uint8_t o[ZmFraming::kOutSize], d[ZmSender::kDataBufferSize];
    ZmFraming zf(p, o, 38400);
    FakeReceiver receiver;
    r.script(receiver);
    l.peer = std::ref(receiver);
    WriteFile(dir / "f", Payload(30000, 6));
    WriteFile(dir / "g", "next");
    // In the third row the first path does not exist, so opening it fails before any offer is
    // made.
    const std::string first = r.missingFile ? dir / "missing" : dir / "f";
    const std::string second = dir / "g";
    XferFileEntry e2{nullptr, second.c_str(), nullptr, 1};
    XferFileEntry e1{&e2, first.c_str(), nullptr, 1};
    ZmSender sender(zf, d, false);
    EXPECT_EQ(sender.Run(&e1), 0);
    EXPECT_TRUE(rc.Saw(r.code));
    EXPECT_EQ(receiver.files.count("g"), 0u);  // the list stopped
    EXPECT_EQ(receiver.zfins, 1);
    EXPECT_LE(receiver.fileFrames, ZmSender::kMaxFileOffers);
  }
}

TEST_F(ZmSenderTest, ReceiverCancelEndsTheTransfer) {
  WriteFile(dir / "c", Payload(30000, 7));
  // Eight 0x18 bytes, sent once the data reaches 2048, cancel the transfer from the receiver's
  // side.
  peer.onData = [](uint32_t before, const ZFrame&) { return before >= 2048 ? std::string(8, '\x18') : ""; };
  EXPECT_EQ(Send({dir / "c"}), 0);
  EXPECT_TRUE(rec.Saw(XFER_CB_CANCELLED));
}

TEST_F(ZmSenderTest, CallerAbortSendsTheCancelSequence) {
  WriteFile(dir / "c", Payload(30000, 7));
  int polls = 0;
  // The fourth poll and every later one answer 1, which aborts the run.
  rec.answer = [&](int code, const Event&) { return code == XFER_CB_POLL && ++polls > 3; };
  EXPECT_EQ(Send({dir / "c"}), 0);
  EXPECT_TRUE(rec.Saw(XFER_CB_ABORTED));
  EXPECT_GE(line.cancels, 1);
}

TEST_F(ZmSenderTest, EmptyListWaitsForTheReceiverWithoutCallingIt) {
  // No ZRINIT ever comes; the empty list must not send "rz\r", and it waits at least 20000 ms of
  // line time.
  peer.answerInit = false;
  const uint32_t before = line.now;
  EXPECT_EQ(Send({}), 0);
  EXPECT_EQ(line.fromEngine.find("rz\r"), std::string::npos);
  EXPECT_GE(line.now - before, 20000u);
}

TEST_F(ZmSenderTest, EmptyListWithAReceiverEndsTheSession) {
  // A ZRINIT queued before the run lets the empty session go straight to ZFIN.
  line.Push(HexHeader(zm::kRInit, 0));
  EXPECT_EQ(Send({}), 1);
  EXPECT_EQ(peer.zfins, 1);
}

// ---- our receiver against a scripted sender ----

// A ZModem sender on the far side: it offers `files` one after the other
// (name, properties, data, conversion), answers our ZRPOS with the data from
// there, and ends the session.
struct FakeSender {
  struct File {
    std::string name, properties, data;
    uint8_t conversion = 0;
  };
  std::vector<File> files;
  bool crc32 = true;
  // Called with the position of each ZRPOS; may replace the data frames.
  std::function<std::string(size_t file, uint32_t pos)> onPos;
  ZParse parse;
  size_t next = 0;
  bool finished = false;
  std::vector<uint32_t> positions;
  std::vector<int> headers;

  // The conversion goes in the top byte of the ZFILE position, which is ZF0; the subpacket is
  // name, NUL, properties, NUL, ended with ZCRCW.
  std::string Offer(const File& f) const {
    std::string sub = f.name;
    sub += '\0';
    sub += f.properties;
    sub += '\0';
    return BinHeader(zm::kFile, static_cast<uint32_t>(f.conversion) << 24, crc32) + Subpacket(sub, zm::kCrcW, crc32);
  }
  // The whole rest of the file from `pos` goes as one ZCRCE subpacket, followed by ZEOF at the
  // full length.
  std::string Data(const File& f, uint32_t pos) const {
    return BinHeader(zm::kData, pos, crc32) + Subpacket(f.data.substr(pos), zm::kCrcE, crc32) +
           BinHeader(zm::kEof, static_cast<uint32_t>(f.data.size()), crc32);
  }

  void operator()(FakeLine& line) {
    while (auto f = parse.Next(line.fromEngine)) {
      if (f->data) continue;
      headers.push_back(f->type);
      // ZRINIT and ZSKIP both bring the next offer; once the list is used up, a single ZFIN is
      // sent.
      if (f->type == zm::kRInit || f->type == zm::kSkip) {
        if (next < files.size()) {
          line.Push(Offer(files[next++]));
        } else if (!finished) {
          finished = true;
          line.Push(BinHeader(zm::kFin, 0, crc32));
        }
      } else if (f->type == zm::kRPos) {
        positions.push_back(f->pos);
        // `next - 1` is the file offered last, so a ZRPOS always refers to the current offer.
        const std::string custom = onPos ? onPos(next - 1, f->pos) : "";
        line.Push(custom.empty() ? Data(files[next - 1], f->pos) : custom);
      } else if (f->type == zm::kFin) {
        // Answers the receiver's ZFIN with "OO" to close the session.
        line.Push("OO");
      }
    }
  }
};

class ZmReceiverTest : public ::testing::Test {
 protected:
  ZmReceiverTest() : port(line, &rec.control), z(port, out, 38400) {}
  // By default the free space is read with FreeBytesAt; tests pass a fixed probe instead.
  int Receive(const char* fixedName = nullptr, ZmReceiver::FreeSpaceProbe probe = &FreeBytesAt) {
    line.peer = std::ref(sender);
    ZmReceiver receiver(z, data, probe);
    return receiver.Run(dir.path().c_str(), fixedName);
  }

  FakeLine line;
  Recorder rec;
  XferPort port;
  uint8_t out[ZmFraming::kOutSize];
  uint8_t data[ZmReceiver::kDataBufferSize];
  ZmFraming z;
  FakeSender sender;
  Dir dir;
};

TEST_F(ZmReceiverTest, FilesArriveWithTheirDates) {
  // The first file carries length 5 and an octal date; the second gives only its length.
  sender.files = {{"a.txt", "5 13000000000", "hello"}, {"b.bin", "3000", Payload(3000, 8)}};
  const int64_t before = time(nullptr);
  ASSERT_EQ(Receive(), 1);
  EXPECT_EQ(ReadFile(dir / "a.txt"), "hello");
  // The announced date is octal, hence the octal literal for the expected mtime.
  EXPECT_EQ(MTime(dir / "a.txt"), 013000000000);
  EXPECT_EQ(ReadFile(dir / "b.bin"), Payload(3000, 8));
  EXPECT_GE(MTime(dir / "b.bin"), before);  // no date given: now
  EXPECT_EQ(rec.Count(XFER_CB_FILE_END), 2);
  // The offer report carries the full path in the target directory, then '|', then the properties
  // as sent.
  EXPECT_EQ(rec.First(XFER_CB_FILE_OFFERED).text, (dir / "a.txt") + "|5 13000000000");
}

TEST_F(ZmReceiverTest, AnnouncedNamesStayInTheDirectory) {
  struct Row {
    std::string announced;
    // Directory parts and drive prefixes are dropped; a name with nothing left, or one with a
    // control character, is refused.
    std::string stored;  // "" = skipped
  } rows[] = {
      {"../../escape.txt", "escape.txt"}, {"C:\\DOS\\CONFIG.SYS", "CONFIG.SYS"}, {"sub/dir/x", "x"},
      {"..", ""}, {"", ""}, {"a/", ""}, {"bad\nname", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.announced);
    Dir d;
    FakeLine l;
    Recorder rc;
    XferPort p(l, &rc.control);
    uint8_t o[ZmFraming::kOutSize], b[ZmReceiver::kDataBufferSize];
    ZmFraming zf(p, o, 38400);
    FakeSender s;
    s.files = {{r.announced, "4", "data"}};
    l.peer = std::ref(s);
    ZmReceiver receiver(zf, b);
    EXPECT_EQ(receiver.Run(d.path().c_str(), nullptr), 1);
    if (r.stored.empty()) {
      EXPECT_TRUE(rc.Saw(XFER_CB_OPEN_FAILED));
      // A refused name is reported as an open failure and answered with ZSKIP, and the session
      // still succeeds.
      EXPECT_NE(std::find(s.headers.begin(), s.headers.end(), zm::kSkip), s.headers.end());
    } else {
      EXPECT_EQ(ReadFile(d / r.stored), "data");
    }
    // Checks that no escape.txt appeared in the parent of the fixture's directory.
    EXPECT_FALSE(Exists(dir.path() + "/../escape.txt"));
  }
}

TEST_F(ZmReceiverTest, ResumeContinuesAnExistingFile) {
  const std::string full = Payload(3000, 9);
  WriteFile(dir / "r.bin", full.substr(0, 1000));
  sender.files = {{"r.bin", "3000", full}};
  // Answering the offer with XFER_ANSWER_RESUME makes the receiver ask for the data from the
  // existing length on.
  rec.answer = [](int code, const Event&) { return code == XFER_CB_FILE_OFFERED ? XFER_ANSWER_RESUME : 0; };
  ASSERT_EQ(Receive(), 1);
  EXPECT_EQ(sender.positions, std::vector<uint32_t>{1000});
  EXPECT_EQ(rec.First(XFER_CB_RESUME).value, 1000);
  // The end-of-file report carries 2 for this completed file; in the broken transfers below it
  // carries 1.
  EXPECT_EQ(rec.Last(XFER_CB_FILE_END).value, 2);
  EXPECT_EQ(ReadFile(dir / "r.bin"), full);
}

// A transfer that breaks off leaves what arrived and no more: a file of the
// announced length with a zeroed tail would pass for complete next time.
TEST_F(ZmReceiverTest, BrokenTransferLeavesOnlyWhatArrived) {
  struct Row {
    const char* what;
    size_t existing;
    size_t sent;
  } rows[] = {{"new file, resume asked", 0, 3000}, {"resumed file", 1000, 2000}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Dir d;
    FakeLine l;
    Recorder rc;
    XferPort p(l, &rc.control);
    uint8_t o[ZmFraming::kOutSize], b[ZmReceiver::kDataBufferSize];
    ZmFraming zf(p, o, 38400);
    const std::string full = Payload(100000, 10);
    if (r.existing) WriteFile(d / "big", full.substr(0, r.existing));
    FakeSender s;
    s.files = {{"big", "100000", full}};
    s.onPos = [&](size_t, uint32_t pos) {
      // One ZCRCG subpacket of r.sent bytes, then eight 0x18 bytes that cancel the transfer in the
      // middle of the frame.
      return BinHeader(zm::kData, pos, true) + Subpacket(full.substr(pos, r.sent), zm::kCrcG, true) +
             std::string(8, '\x18');
    };
    l.peer = std::ref(s);
    rc.answer = [](int code, const Event&) { return code == XFER_CB_FILE_OFFERED ? XFER_ANSWER_RESUME : 0; };
    ZmReceiver receiver(zf, b);
    EXPECT_EQ(receiver.Run(d.path().c_str(), nullptr), 0);
    EXPECT_EQ(rc.Last(XFER_CB_FILE_END).value, 1);
    // The file must hold exactly the existing bytes plus the ones that arrived: for example, 1000
    // + 2000 = 3000 of the announced 100000.
    EXPECT_EQ(ReadFile(d / "big"), full.substr(0, r.existing + r.sent));
  }
}

TEST_F(ZmReceiverTest, CallerMayDeleteAFailedFile) {
  sender.files = {{"gone", "100000", Payload(100000, 11)}};
  sender.onPos = [](size_t, uint32_t pos) {
    return BinHeader(zm::kData, pos, true) + Subpacket("partial", zm::kCrcG, true) + std::string(8, '\x18');
  };
  // Answering 1 to an end-of-file report of value 1 removes the partial file; the receiver also
  // sends a cancel.
  rec.answer = [](int code, const Event& e) { return code == XFER_CB_FILE_END && e.value == 1 ? 1 : 0; };
  EXPECT_EQ(Receive(), 0);
  EXPECT_FALSE(Exists(dir / "gone"));
  EXPECT_GE(line.cancels, 1);
}

TEST_F(ZmReceiverTest, FileLargerThanTheFreeSpaceIsSkipped) {
  sender.files = {{"big", "4500", std::string(4500, 'b')}, {"small", "3000", std::string(3000, 's')}};
  // With 5000 bytes reported free, the 4500-byte file is skipped and the 3000-byte one is taken.
  auto probe = [](const std::string&) -> std::optional<uint64_t> { return 5000; };
  ASSERT_EQ(Receive(nullptr, probe), 1);
  EXPECT_EQ(rec.Count(XFER_CB_NO_SPACE), 1);
  EXPECT_FALSE(Exists(dir / "big"));
  EXPECT_EQ(ReadFile(dir / "small"), std::string(3000, 's'));
}

TEST_F(ZmReceiverTest, TextModeWritesCrLfAndStopsAtCtrlZ) {
  // The input has a bare LF, a CRLF and a bare CR, then Ctrl-Z and bytes after it.
  const std::string text = std::string("A\nB\r\nC\rD") + "\x1A" + "after the end";
  sender.files = {{"t.txt", "", text, zm::kConvNewline}};
  ASSERT_EQ(Receive(), 1);
  // LF and lone CR both become CRLF, an existing CRLF stays, and nothing from Ctrl-Z on is
  // written.
  EXPECT_EQ(ReadFile(dir / "t.txt"), "A\r\nB\r\nC\r\nD");
  // The written count is the bytes received, including those after Ctrl-Z, not the bytes stored.
  EXPECT_EQ(rec.Last(XFER_CB_ZDATA_WRITTEN).value, static_cast<int64_t>(text.size()));
}

TEST_F(ZmReceiverTest, StaleEndOfFileIsIgnored) {
  const std::string content = Payload(2000, 12);
  sender.files = {{"s", "2000", content}};
  int asked = 0;
  sender.onPos = [&](size_t, uint32_t pos) {
    // The first answer carries only 1000 bytes, then a ZEOF at 2000, which does not match the
    // receiver's position.
    if (asked++ == 0)  // data, then an end of file at the wrong place
      return BinHeader(zm::kData, pos, true) + Subpacket(content.substr(0, 1000), zm::kCrcE, true) +
             BinHeader(zm::kEof, 2000, true);
    return BinHeader(zm::kData, pos, true) + Subpacket(content.substr(pos), zm::kCrcE, true) +
           BinHeader(zm::kEof, 2000, true);
  };
  ASSERT_EQ(Receive(), 1);
  // The receiver ignores that end of file and asks again from 1000.
  EXPECT_EQ(sender.positions, (std::vector<uint32_t>{0, 1000}));
  EXPECT_EQ(ReadFile(dir / "s"), content);
}

TEST_F(ZmReceiverTest, FixedNameTakesEveryFile) {
  sender.files = {{"one", "3", "111"}, {"two", "3", "222"}};
  ASSERT_EQ(Receive("fixed.dat"), 1);
  // Both files go to the fixed name, so the second overwrites the first.
  EXPECT_EQ(ReadFile(dir / "fixed.dat"), "222");
  EXPECT_FALSE(Exists(dir / "one"));
  EXPECT_FALSE(Exists(dir / "two"));
}

TEST_F(ZmReceiverTest, RemoteCommandIsAnsweredButNeverRun) {
  // The command is queued before the run; the silent peer then leaves the rest to the receiver's
  // time-outs.
  line.Push(BinHeader(zm::kCommand, 0, true) + Subpacket("touch ran-it", zm::kCrcW, true));
  line.peer = [](FakeLine&) {};
  ZmReceiver receiver(z, data);
  EXPECT_EQ(receiver.Run(dir.path().c_str(), nullptr), 1);
  EXPECT_NE(line.fromEngine.find(HexHeader(zm::kCompl, 0)), std::string::npos);
  EXPECT_FALSE(Exists(dir / "ran-it"));
  // The command must not have run, neither in the target directory nor in the current one.
  EXPECT_FALSE(Exists("ran-it"));
}

TEST_F(ZmReceiverTest, TenBadSubpacketsFailTheFile) {
  sender.files = {{"bad", "1000", std::string(1000, 'x')}};
  sender.onPos = [](size_t, uint32_t pos) {
    std::string sub = Subpacket(std::string(1000, 'x'), zm::kCrcE, true);
    // One changed data byte makes every copy of the subpacket fail its CRC-32.
    sub[10] = 'y';
    return BinHeader(zm::kData, pos, true) + sub;
  };
  EXPECT_EQ(Receive(), 0);
  EXPECT_TRUE(rec.Saw(XFER_CB_TOO_MANY_ERRORS));
  // The first attempt and ten retries give eleven bad-data reports and eleven ZRPOS requests
  // before the file fails.
  EXPECT_EQ(rec.Count(XFER_CB_BAD_DATA), 11);
  EXPECT_EQ(sender.positions.size(), 11u);
}

TEST_F(ZmReceiverTest, SilentSenderEndsTheHandshake) {
  const uint32_t before = line.now;
  // The line has no peer script, so every wait runs out on the line clock.
  ZmReceiver receiver(z, data);
  EXPECT_EQ(receiver.Run(dir.path().c_str(), nullptr), 0);
  EXPECT_TRUE(rec.Saw(XFER_CB_TIMEOUT));
  // The expected time is twelve ten-second waits, 120000 ms.
  EXPECT_GE(line.now - before, 120000u);  // twelve passes of ten seconds
}

TEST_F(ZmReceiverTest, FreeCountIsAnswered) {
  // ZFREECNT is queued before the run; the script's empty file list ends the session after the
  // answer.
  line.Push(HexHeader(zm::kFreeCnt, 0));
  sender.files = {};
  auto probe = [](const std::string&) -> std::optional<uint64_t> { return 123456; };
  ASSERT_EQ(Receive(nullptr, probe), 1);
  // The free space comes back as the position of a ZACK.
  EXPECT_NE(line.fromEngine.find(HexHeader(zm::kAck, 123456)), std::string::npos);
}

}  // namespace
