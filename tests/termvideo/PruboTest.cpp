// The console test program in a pseudo-terminal: a key typed, no echo, and
// the second thread's identifier as the exit code.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/UniqueFd.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads from the terminal until `text` has come (true) or 5 s passed.
bool ReadUntil(int fd, const std::string& text, std::string* seen) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);  // a loaded machine, a sanitizer build
  while (seen->find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return seen->find(text) != std::string::npos;
    seen->append(buf, static_cast<size_t>(n));
  }
  return true;
}

int WaitExit(pid_t pid) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);  // a loaded machine, a sanitizer build
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1000;
    }
    usleep(10000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -2000;
}

TEST(Prubo, OneKeyInAPseudoTerminal) {
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(PRUBO_PATH, "prubo", static_cast<char*>(nullptr));
    _exit(127);
  }
  plat::UniqueFd term(master);
  std::string seen;
  ASSERT_TRUE(ReadUntil(term.get(), "ok....", &seen)) << seen;
  EXPECT_EQ(seen.find("ok2"), std::string::npos);  // waits for the key
  ASSERT_EQ(write(term.get(), "q", 1), 1);
  ASSERT_TRUE(ReadUntil(term.get(), "ok2", &seen)) << seen;
  EXPECT_EQ(WaitExit(pid), 2);
  ReadUntil(term.get(), "\x01", &seen);  // whatever came after: at most the second thread's first line
  EXPECT_EQ(seen.find('q'), std::string::npos) << "the key was echoed";
  EXPECT_EQ(seen.rfind("ok....\r\nok2\r\n", 0), 0u) << seen;
}

TEST(Prubo, KeysFromAPipe) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execl(PRUBO_PATH, "prubo", static_cast<char*>(nullptr));
    _exit(127);
  }
  plat::UniqueFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]);
  inRead.reset();
  outWrite.reset();
  ASSERT_EQ(write(inWrite.get(), "k", 1), 1);
  std::string seen;
  ASSERT_TRUE(ReadUntil(outRead.get(), "ok2\n", &seen)) << seen;
  inWrite.reset();
  EXPECT_EQ(WaitExit(pid), 2);
}

}  // namespace
