// Shared helpers of the communications tests: a fake millisecond clock,
// pseudo-terminal pairs, socket pairs and a private named-object directory.
#pragma once
#include <cstdint>
#include <string>

#include "comm/LineClock.h"
#include "platform/UniqueFd.h"
#include "support/TempDir.h"

namespace commtest {

// A fake clock starting at `start`: sleeping on it moves its time. A line
// waits by it once handed Line() (Connection::UseClock).
class FakeClock {
 public:
  explicit FakeClock(uint32_t start);
  static const lurva::LineClock& Line();
  static uint32_t now;
};

// A pseudo-terminal pair: the master plays the modem, the slave is the port.
struct Pty {
  Pty();
  plat::UniqueFd master;
  plat::UniqueFd slave;
  std::string slaveName;
};

// A connected AF_UNIX stream pair (a stand-in peer for a socket line).
struct SocketPair {
  SocketPair();
  int ours = -1;          // handed to the connection under test, which owns it
  plat::UniqueFd theirs;  // the test plays the peer on this one
};

// Reads what arrives within ms milliseconds, up to max bytes, stopping
// early once `want` bytes came (0: no early stop).
std::string ReadFor(int fd, uint32_t ms, size_t want = 0, size_t max = 1 << 20);

// Everything that is already there to read, without waiting.
std::string ReadAvailable(int fd);

using plattest::TempDir;

// Sets VIPC to a fresh temporary directory while it lives.
class PrivateIpc {
 public:
  PrivateIpc();
  ~PrivateIpc();
  const std::string& Path() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_;
  bool hadOld_ = false;
};

// Open descriptors of this process.
int OpenDescriptorCount();

}  // namespace commtest
