/*
 * Test helpers that stand in for real lines. FakeClock keeps one static counter shared by every
 * instance, and a fake LineClock reads it and moves it on each sleep. Pty and SocketPair open
 * descriptor pairs, and ReadFor and ReadAvailable collect what a peer receives on them. PrivateIpc
 * points VIPC at a temporary directory and restores the old value when it dies, and
 * OpenDescriptorCount lets tests check that descriptors are closed.
 */
#include "CommTestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/Clock.h"

namespace commtest {

// One counter for the whole process, so building any FakeClock resets the time every fake line
// sees.
uint32_t FakeClock::now = 0;

namespace {
uint32_t FakeNow() { return FakeClock::now; }
// Sleeping only advances the counter, so timed waits end at once in real time.
void FakeSleep(uint32_t ms) { FakeClock::now += ms; }
const lurva::LineClock kFake{FakeNow, FakeSleep};
}  // namespace

FakeClock::FakeClock(uint32_t start) { now = start; }
const lurva::LineClock& FakeClock::Line() { return kFake; }

Pty::Pty() {
  char name[256] = {};
  int m = -1, s = -1;
  if (openpty(&m, &s, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  master.reset(m);
  slave.reset(s);
  slaveName = name;
  // openpty leaves both ends inheritable, so close-on-exec is set here.
  fcntl(m, F_SETFD, FD_CLOEXEC);
  fcntl(s, F_SETFD, FD_CLOEXEC);
  termios t{};
  tcgetattr(s, &t);
  // Raw mode turns off echo and line editing, so bytes cross the slave end unchanged.
  cfmakeraw(&t);
  tcsetattr(s, TCSANOW, &t);
}

SocketPair::SocketPair() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  // Kept as a plain int because the connection under test takes ownership and closes it.
  ours = fds[0];
  theirs.reset(fds[1]);
}

std::string ReadFor(int fd, uint32_t ms, size_t want, size_t max) {
  std::string out;
  const uint32_t deadline = plat::MsCount() + ms;
  char buf[4096];
  while (out.size() < max) {
    // A want of 0 turns off the early stop.
    if (want && out.size() >= want) break;
    const uint32_t now = plat::MsCount();
    if (plat::MsDeadlinePassed(now, deadline)) break;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or fails loops back to check the deadline again.
    if (poll(&p, 1, static_cast<int>(plat::MsLeft(now, deadline))) <= 0) continue;
    // Each read is capped by the room left, so the result never exceeds max bytes.
    const ssize_t n = read(fd, buf, std::min(sizeof buf, max - out.size()));
    // End of file or a read error ends the wait before the deadline.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string ReadAvailable(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

PrivateIpc::PrivateIpc() {
  // The previous value is kept so the destructor can restore it, or unset the variable if there
  // was none.
  if (const char* v = std::getenv("VIPC")) {
    old_ = v;
    hadOld_ = true;
  }
  setenv("VIPC", dir_.path().c_str(), 1);
}

PrivateIpc::~PrivateIpc() {
  if (hadOld_)
    setenv("VIPC", old_.c_str(), 1);
  else
    unsetenv("VIPC");
}

int OpenDescriptorCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

}  // namespace commtest
