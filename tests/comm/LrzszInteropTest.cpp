// Our engines against lrzsz (sz rz sx rx sb rb, run as they are), over a
// socket pair and over a pseudo-terminal: lrzsz windows its ZModem on a
// pipe and streams it on a tty, and the two channels buffer differently.
//
// The cases of one protocol run side by side (each on its own channel, with
// its own peer and directories): most of a YModem session is the peer's own
// pauses between files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "XferTestSupport.h"

using namespace xfertest;

namespace {

enum class Proto { kX, kY, kZ };

struct InteropCase {
  std::string name;
  Proto proto;
  bool weSend;
  Channel channel;
  std::vector<std::string> peer;  // program and options; the files follow for a sending peer
  uint8_t options = 0;
  std::vector<size_t> sizes;
  // Resume: the receiver already holds this share (in percent) of the first file.
  int partialPercent = 0;
  // Text mode: the file is text, and our receiver must turn its line ends
  // into CR LF.
  bool text = false;
  // The peer's last answer may not reach us (see SendersOnTerminal): our
  // sender may then report the lost line (-1) after the whole file went.
  bool lastAnswerMayBeLost = false;
};

constexpr int64_t kMTime = 1234567890;

std::string FileName(size_t i, size_t size) { return "f" + std::to_string(i) + "_" + std::to_string(size) + ".bin"; }

// CR LF line ends, as our receiver writes a text file.
std::string CrLf(const std::string& in) {
  std::string out;
  bool cr = false;
  for (const char c : in) {
    if (c == '\n' && !cr) out += '\r';
    if (c != '\n' && cr) out += '\n';
    out += c;
    cr = c == '\r';
  }
  return out;
}

std::string Text(size_t length, uint32_t seed) {
  std::string s = Payload(length, seed);
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    c = u % 7 == 0 ? '\n' : u % 11 == 0 ? '\r' : static_cast<char>('A' + u % 26);
  }
  return s;
}

// Runs one case; an empty answer means it went as it should.
// The end of a peer's log: its last words are why it gave up.
std::string Tail(const std::string& text, size_t length = 400) {
  return text.size() > length ? text.substr(text.size() - length) : text;
}

void PrintEvents(const Recorder& rec, const std::string& name) {
  if (!getenv("XFER_EVENTS")) return;
  for (const Event& e : rec.events)
    if (e.code != 11 && e.code != 13)
      fprintf(stderr, "  %u %s: %d %lld %s\n", e.atMs, name.c_str(), e.code, static_cast<long long>(e.value), e.text.c_str());
}

std::string RunCase(const InteropCase& c) {
  std::ostringstream fail;
  Dir src, dst, logs;
  std::vector<std::string> names, data;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    names.push_back(FileName(i, c.sizes[i]));
    data.push_back(c.text ? Text(c.sizes[i], static_cast<uint32_t>(i + 1))
                          : Payload(c.sizes[i], static_cast<uint32_t>(i * 31 + c.sizes[i])));
    WriteFile(src / names[i], data[i], kMTime + static_cast<int64_t>(i));
  }
  if (c.partialPercent) WriteFile(dst / names[0], data[0].substr(0, data[0].size() * c.partialPercent / 100));

  Recorder rec;
  rec.control.options = c.options;
  rec.control.lineSpeed = 115200;
  std::vector<std::string> argv = c.peer;
  const std::string log = logs / "peer.log";
  int ours = -100;
  int peerExit = -100;
  // A peer that ends hangs up a socket. A terminal stays with the parent
  // (as a terminal line stays with its server), because a pty whose last
  // holder closes it drops what the peer wrote last: XModem's final ACK.
  // ZModem's closing exchange copes with a hang-up, and lrzsz flushes its
  // "OO" away on a busy machine, which would cost a 10 s wait otherwise.
  const bool handOver = c.channel == Channel::kSocketPair || c.proto == Proto::kZ || c.lastAnswerMayBeLost;
  // lrzsz on a terminal purges its input after each answer: a block of ours
  // that reaches it before the purge is lost and costs our sender a time-out
  // and one of the ten errors it allows a file (on a loaded machine, often
  // enough to end a long file). On a line the answer takes a character's
  // time to cross, so each block waits here until the peer reads again.
  const Peer* reading = nullptr;
  if (c.channel == Channel::kPty && c.weSend)
    rec.answer = [&reading](int code, const Event&) {
      if (code == XFER_CB_BLOCK_SENDING && reading) reading->WaitUntilReading();
      return 0;
    };
  auto acceptable = [&](int result, int success) {
    return result == success || (c.lastAnswerMayBeLost && result == XFER_ERR_CARRIER);
  };

  if (c.proto == Proto::kX) {
    // One file per session, each on a line of its own.
    for (size_t i = 0; i < names.size(); ++i) {
      PeerChannel channel(c.channel);
      rec.control.handle = channel.ours;
      std::vector<std::string> args = c.peer;
      args.push_back(names[i]);
      Peer peer(args, channel.theirs.get(), c.weSend ? dst.path() : src.path(), log);
      reading = &peer;
      if (handOver) channel.Handed();
      if (c.weSend)
        ours = XferSendXModem((src / names[i]).c_str(), &rec.control);
      else
        ours = XferRecvXModem((dst / names[i]).c_str(), &rec.control);
      peerExit = peer.Wait(30000);
      reading = nullptr;
      if (!acceptable(ours, 0) || peerExit != 0) {
        PrintEvents(rec, c.name + " " + names[i]);
        fail << names[i] << ": ours " << ours << ", peer " << peerExit << " (" << Tail(ReadFile(log)) << "); ";
        continue;
      }
      // XModem carries no length: whole blocks arrive, padded with ^Z.
      const std::string got = ReadFile(dst / names[i]);
      if (got.size() < data[i].size() || got.compare(0, data[i].size(), data[i]) != 0 ||
          got.find_first_not_of('\x1A', data[i].size()) != std::string::npos || got.size() - data[i].size() >= 1024)
        fail << names[i] << ": " << got.size() << " bytes, not the file and its padding; ";
    }
    return fail.str();
  }

  PeerChannel channel(c.channel);
  rec.control.handle = channel.ours;
  if (!c.weSend)
    for (const std::string& n : names) argv.push_back(n);
  Peer peer(argv, channel.theirs.get(), c.weSend ? dst.path() : src.path(), log);
  reading = &peer;
  if (handOver) channel.Handed();
  if (!peer.Started()) return "peer did not start";
  if (c.weSend) {
    std::vector<std::string> paths;
    for (const std::string& n : names) paths.push_back(src / n);
    std::vector<XferFileEntry> list(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      list[i].path = paths[i].c_str();
      list[i].enabled = 1;
      list[i].next = i + 1 < names.size() ? &list[i + 1] : nullptr;
    }
    ours = c.proto == Proto::kZ ? XferSendZModem(&list[0], &rec.control) : XferSendYModem(&list[0], &rec.control);
  } else {
    ours = c.proto == Proto::kZ ? XferRecvZModem(dst.path().c_str(), &rec.control, nullptr)
                                : XferRecvYModem(dst.path().c_str(), &rec.control);
  }
  peerExit = peer.Wait(60000);
  PrintEvents(rec, c.name);
  const int success = c.proto == Proto::kZ ? 1 : 0;
  if (!acceptable(ours, success)) fail << "ours " << ours << "; ";
  if (peerExit != 0) fail << "peer exit " << peerExit << " (" << Tail(ReadFile(log)) << "); ";
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string got = ReadFile(dst / names[i]);
    const std::string want = c.text ? CrLf(data[i]) : data[i];
    if (got != want) fail << names[i] << ": " << got.size() << " bytes, want " << want.size() << "; ";
    if (MTime(dst / names[i]) != kMTime + static_cast<int64_t>(i)) fail << names[i] << ": date not carried; ";
  }
  if (c.partialPercent && c.weSend) {
    // rz resumes at the last whole kilobyte it holds.
    const auto resumed = rec.First(XFER_CB_RESUME);
    const auto held = static_cast<int64_t>(data[0].size() * c.partialPercent / 100);
    if (resumed.value <= 0 || resumed.value > held || held - resumed.value >= 1024)
      fail << "resumed at " << resumed.value << " of " << held << "; ";
  }
  return fail.str();
}

std::string TimedCase(const InteropCase& c) {
  const auto start = std::chrono::steady_clock::now();
  std::string r = RunCase(c);
  if (getenv("XFER_DEBUG"))
    fprintf(stderr, "%-40s %6lld ms\n", c.name.c_str(),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start).count()));
  return r;
}

void RunAll(const std::vector<InteropCase>& cases) {
  std::vector<std::future<std::string>> runs;
  for (const InteropCase& c : cases) if (!getenv("XFER_CASE") || c.name == getenv("XFER_CASE")) runs.push_back(std::async(std::launch::async, TimedCase, std::cref(c)));
  for (size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].get(), "") << cases[i].name;
}

const std::vector<size_t> kSmall = {0, 1, 127, 128, 129, 1024, 1025};
const std::vector<size_t> kSmallNotEmpty = {1, 127, 128, 129, 1024, 1025};
const std::vector<size_t> kMega = {1 << 20};

std::vector<size_t> Plus(std::vector<size_t> a, const std::vector<size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(LrzszInterop, ZModem) {
  const auto S = Channel::kSocketPair;
  const auto P = Channel::kPty;
  RunAll({
      {"ours to rz, socket", Proto::kZ, true, S, {"rz", "-q", "-y"}, 0, Plus(kSmall, kMega)},
      {"ours to rz, pty", Proto::kZ, true, P, {"rz", "-q", "-y"}, 0, kSmall},
      {"ours 8k to rz, pty", Proto::kZ, true, P, {"rz", "-q", "-y"}, XFER_OPT_BIGZ, {200000}},
      {"ours to rz -r resumes", Proto::kZ, true, S, {"rz", "-q", "-r"}, 0, {300000}, 40},
      {"ours to rz with line errors", Proto::kZ, true, S, {"rz", "-q", "-y", "--errors", "20000"}, 0, {200000}},
      {"sz to ours, socket", Proto::kZ, false, S, {"sz", "-q"}, 0, Plus(kSmall, kMega)},
      {"sz to ours, pty", Proto::kZ, false, P, {"sz", "-q"}, 0, kSmall},
      {"sz -o (CRC-16) to ours", Proto::kZ, false, S, {"sz", "-q", "-o"}, 0, {70000}},
      {"sz -8 to ours, pty", Proto::kZ, false, P, {"sz", "-q", "-8"}, 0, {200000}},
      {"sz -w to ours", Proto::kZ, false, S, {"sz", "-q", "-w", "4096"}, 0, {70000}},
      {"sz -w to ours, pty", Proto::kZ, false, P, {"sz", "-q", "-w", "2048"}, 0, {70000}},
      {"sz -e to ours", Proto::kZ, false, P, {"sz", "-q", "-e"}, 0, {70000}},
      {"sz -a (text) to ours", Proto::kZ, false, S, {"sz", "-q", "-a"}, 0, {5000}, 0, true},
  });
}

TEST(LrzszInterop, YModem) {
  const auto S = Channel::kSocketPair;
  const auto P = Channel::kPty;
  RunAll({
      {"ours to rb, socket", Proto::kY, true, S, {"rb", "-q", "-y"}, 0, {1, 127, 128}},
      {"ours to rb, socket, more", Proto::kY, true, S, {"rb", "-q", "-y"}, 0, Plus({129, 1024, 1025}, kMega)},
      {"sb to ours, socket", Proto::kY, false, S, {"sb", "-q"}, 0, {0, 1, 127, 128}},
      {"sb to ours, socket, more", Proto::kY, false, S, {"sb", "-q"}, 0, Plus({129, 1024, 1025}, kMega)},
      {"sb to ours, pty", Proto::kY, false, P, {"sb", "-q"}, 0, {0, 128, 1025}},
      {"sb to ours, YModem-G", Proto::kY, false, S, {"sb", "-q"}, XFER_OPT_STREAM, {1, 1025, 70000}},
  });
}

TEST(LrzszInterop, XModem) {
  const auto S = Channel::kSocketPair;
  const auto P = Channel::kPty;
  RunAll({
      {"ours to rx -c, socket", Proto::kX, true, S, {"rx", "-q", "-c"}, 0, {1, 127, 128}},
      {"ours to rx -c, socket, more", Proto::kX, true, S, {"rx", "-q", "-c"}, 0, Plus({129, 1024, 1025}, kMega)},
      {"ours to rx (checksum)", Proto::kX, true, S, {"rx", "-q"}, 0, {127, 1025}},
      {"sx -k to ours, socket", Proto::kX, false, S, {"sx", "-q", "-k"}, 0, Plus(kSmall, kMega)},
      {"sx -k to ours, pty", Proto::kX, false, P, {"sx", "-q", "-k"}, 0, {1, 1025}},
      {"sx to ours", Proto::kX, false, S, {"sx", "-q"}, 0, {129, 1025}},
  });
}

// Our XModem and YModem senders to peers on a terminal. rx and rb flush
// their terminal as they end, a millisecond after their last ACK, and a
// pseudo-terminal passes data on through a kernel worker: that ACK is often
// gone before it reaches us. The peer then hangs up, and our sender reports
// the lost line after the whole file went; what counts here is the file.
TEST(LrzszInterop, SendersOnTerminal) {
  const auto P = Channel::kPty;
  RunAll({
      {"ours 1k to rx -c, pty", Proto::kX, true, P, {"rx", "-q", "-c"}, XFER_OPT_1K, {1, 1025, 70000}, 0, false, true},
      {"ours to rx (checksum), pty", Proto::kX, true, P, {"rx", "-q"}, 0, {1025}, 0, false, true},
      {"ours to rb, pty", Proto::kY, true, P, {"rb", "-q", "-y"}, 0, {1, 129, 1025}, 0, false, true},
  });
}

}  // namespace
