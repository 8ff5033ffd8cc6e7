// Helpers of the file transfer tests: a control record that records the
// callbacks, a scripted line with a clock of its own, line pairs for our
// own sender and receiver, and the lrzsz programs as peers.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "comm/Xfer.h"
#include "comm/XferLine.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"

namespace xfertest {

// One callback as the engine made it, with its data decoded.
struct Event {
  explicit Event(int c = 0) : code(c) {}
  int code;
  int64_t value = 0;  // int or 32-bit count data
  std::string text;   // path, or "path|properties" for file announcements
  uint32_t atMs = 0;  // when it came, on the platform's millisecond counter
};

// A control record whose callback records every report (the polls of code
// 200 only as a count) and answers through `answer`.
struct Recorder {
  XferControl control{};  // first member: the callback finds the recorder from it
  std::vector<Event> events;
  std::atomic<int> polls{0};
  // (code, event) -> answer; unset answers 0.
  std::function<int(int, const Event&)> answer;
  std::mutex mutex;

  Recorder();
  static int Callback(int code, void* data, XferControl* control);
  std::vector<int> Codes();
  bool Saw(int code);
  int Count(int code);
  // The first event with this code (a default one when none came).
  Event First(int code);
  Event Last(int code);
};

// A line whose other end is a script: every write of the engine and every
// wait for input gives the peer a turn; time moves only when the engine
// waits or sleeps.
class FakeLine : public lurva::XferLine {
 public:
  std::deque<uint8_t> toEngine;  // what the engine will read
  std::string fromEngine;        // everything the engine sent
  uint32_t now = 1000;
  bool carrier = true;
  int xonToggles = 0;
  int cancels = 0;
  int inputPurges = 0;
  // The peer's turn: it looks at fromEngine and queues answers.
  std::function<void(FakeLine&)> peer;

  void Push(const std::string& bytes) { toEngine.insert(toEngine.end(), bytes.begin(), bytes.end()); }
  void Push(uint8_t b) { toEngine.push_back(b); }

  uint32_t Read(uint8_t* buffer, uint32_t capacity) override;
  bool WaitInput(uint32_t ms) override;
  bool Carrier() override { return carrier; }
  uint32_t Write(const void* data, uint32_t length, bool checkCarrier) override;
  void PurgeInput() override {
    toEngine.clear();
    ++inputPurges;
  }
  void PurgeOutput() override {}
  bool OutputEmpty() override { return true; }
  void FlushOutput(uint32_t) override {}
  void XonEnable() override { ++xonToggles; }
  void XonDisable() override {}
  void SendCancel() override;
  uint32_t Now() override { return now; }
  void Sleep(uint32_t ms) override { now += ms; }

 private:
  void Turn();
  int turns_ = 0;
};

// A connected pair of lines, each end a ComHandle of its own.
enum class Channel { kSocketPair, kPty };
struct LinePair {
  explicit LinePair(Channel channel);
  ~LinePair();
  ComHandle* a = nullptr;
  ComHandle* b = nullptr;
};

// The descriptors of a channel for an outside program: ours (wrapped in a
// ComHandle) and the program's (its standard input and output).
struct PeerChannel {
  explicit PeerChannel(Channel channel);
  ~PeerChannel();
  // Once the program has its copy: ours is closed, so that its end hangs
  // up the line as a modem would.
  void Handed();
  ComHandle* ours = nullptr;
  plat::UniqueFd theirs;
};

// An lrzsz program on the given descriptor, in the given directory; its
// messages go to logPath. Never through a shell.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, int fd, const std::string& dir, const std::string& logPath);
  ~Peer();
  // Waits for the program's end: its exit code, or -1 when it had to be
  // killed after timeoutMs.
  int Wait(uint32_t timeoutMs);
  bool Started() const { return pid_ > 0; }
  // Waits until the program sleeps in a read of its standard input, or has
  // ended (at most a minute). lrzsz purges its terminal's input after each
  // answer it gives: what we send between its answer and that purge is
  // lost, so on a terminal the next block waits for this.
  void WaitUntilReading() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// A fresh temporary directory, removed with everything in it.
using Dir = plattest::TempDir;

// Random bytes with plenty of the values that need care on a line (XON,
// XOFF, CAN/ZDLE, 0xFF, CR after '@'). Fixed seed per call.
std::string Payload(size_t length, uint32_t seed);
void WriteFile(const std::string& path, const std::string& data, int64_t mtime = 0);
std::string ReadFile(const std::string& path);
// What arrives on a descriptor within ms milliseconds.
std::string ReadFileDescriptorText(int fd, uint32_t ms = 200);
bool Exists(const std::string& path);
int64_t MTime(const std::string& path);

// Hex ZModem header as a sender or receiver puts it on the line.
std::string HexHeader(int type, uint32_t pos);
std::string HexHeaderFlags(int type, uint8_t zf0);
// Binary headers (CRC-16 'A' or CRC-32 'C') and a data subpacket, escaped
// the way every ZModem sender escapes them.
std::string BinHeader(int type, uint32_t pos, bool crc32);
std::string Subpacket(const std::string& data, int end, bool crc32);
// XModem block as a sender puts it on the line.
std::string XBlock(uint8_t number, const std::string& data, bool crc);

}  // namespace xfertest
