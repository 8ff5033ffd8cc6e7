/*
 * WaitUntil polls a condition every millisecond until it holds or the limit passes.
 * WaitUntilAsleep uses it on a thread's state letter from /proc/<tid>/stat.
 */
#include "support/Waits.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace plattest {

namespace {

// The state letter of /proc/<tid>/stat (after the command's closing
// parenthesis), or 0 when the thread is gone.
char StateOf(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  // The last ')' is used because the command name may itself hold one: in "12 (a) b) S 1" the
  // letter after ") " is 'S'.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

}  // namespace

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool WaitUntilAsleep(pid_t tid) {
  char state = 0;
  const bool asleep = WaitUntil([&] {
    state = StateOf(tid);
    // Polling also stops when the thread is gone or dead, but only sleeping states 'S' and 'D'
    // count as success.
    return state == 'S' || state == 'D' || state == 0 || state == 'Z' || state == 'X';
  });
  return asleep && (state == 'S' || state == 'D');
}

}  // namespace plattest
