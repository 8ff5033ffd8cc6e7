#include "chat/ombrel/Ombrel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "chat/ombrel/ChatServer.h"
#include "platform/Clock.h"
#include "platform/CodePage437.h"
#include "platform/Errors.h"
#include "platform/FdIo.h"
#include "platform/NamedSem.h"
#include "platform/Terminal.h"
#include "platform/UniqueFd.h"

namespace ombrel {

namespace {

std::atomic<bool> gStop{false};

void OnStopSignal(int) { gStop = true; }

// The console: the screen's and the log's bytes in code page 437, given to
// a UTF-8 terminal as UTF-8. The server's own output (screen, log copies)
// goes through a non-blocking description of standard output, so a
// terminal that takes nothing (scrolled back, stopped, not drained) never
// holds a thread: what it does not take is dropped.
class Console {
 public:
  Console() : utf8_(plat::LocaleIsUtf8()) {
    struct stat st {};
    // A file never blocks (and opened anew it would be written from its start).
    if (fstat(STDOUT_FILENO, &st) == 0 && !S_ISREG(st.st_mode))
      nonBlocking_.reset(open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  }
  // Written whole, waiting as long as it takes (messages before the server runs).
  void Write(std::string_view text) {
    std::lock_guard lock(mu_);
    const std::string out = Encode(text);
    (void)plat::WriteAll(STDOUT_FILENO, out.data(), out.size());  // nobody to tell
  }
  // Written as far as the console takes it at once; false when not whole.
  bool TryWrite(std::string_view text) {
    std::lock_guard lock(mu_);
    if (!nonBlocking_) {
      const std::string out = Encode(text);
      return plat::WriteAll(STDOUT_FILENO, out.data(), out.size());
    }
    const std::string out = Encode(text);
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = write(nonBlocking_.get(), out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  std::string Encode(std::string_view text) const { return utf8_ ? plat::Cp437ToUtf8(text) : std::string(text); }
  bool utf8_;
  plat::UniqueFd nonBlocking_;
  std::mutex mu_;
};

void SleepUnlessStopped(uint32_t ms) {
  for (uint32_t slept = 0; slept < ms && !gStop; slept += 64) plat::SleepMs(64);
}

// Keys, one at a time: Q or Esc ends the program, N and P show the pages.
void KeyboardLoop(ChatServer& server, std::atomic<bool>& quit) {
  plat::ConsoleKeys keys(STDIN_FILENO, plat::LocaleIsUtf8());
  while (!gStop) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    const int key = keys.Get();
    if (key < 0) return;  // no more keys; the server goes on
    if (key == 'Q' || key == 'q' || key == 27) {
      quit = true;
      gStop = true;
      return;
    }
    if (key == 'N' || key == 'n') server.Repaint(2);
    if (key == 'P' || key == 'p') server.Repaint(1);
    SleepUnlessStopped(1024);
  }
}

}  // namespace

int RunOmbrel(int argc, const char* const* argv) {
  Options options = ParseOptions(argc, argv);
  if (options.error.empty()) ReadEnvironment(options);
  if (!options.error.empty()) {
    fprintf(stderr,
            "Ombrel: %s\nUsage: ombrel [-DEBUG] [-LOG] [-PORT=n]\n"
            "  with OMBREL_PER_ADDRESS and OMBREL_CONNECTIONS (1-100000) set in the environment: the most\n"
            "  connections at once from one address and in all\n",
            options.error.c_str());
    return 2;
  }
  Console console;

  plat::NamedMutex running;
  const plat::ApiRet rc = running.Create("\\SEM32\\ChatServerOnline", true);
  if (rc == plat::kDuplicateName) {
    console.Write("Ombrel Already Running\r\n");
    return -1;
  }
  if (rc != plat::kNoError) {
    fprintf(stderr, "Ombrel: cannot create \\SEM32\\ChatServerOnline (error %u)\n", rc);
    return 1;
  }

  OmbrelLog log;
  log.SetVerbose(options.verbose);
  if (options.echoLog) log.SetConsole([&console](std::string_view line) { (void)console.TryWrite(line); });
  if (!log.Open(options.logPath)) fprintf(stderr, "Ombrel: cannot open %s; the log is lost\n", options.logPath.c_str());

  std::unique_ptr<StatusScreen> screen;
  if (options.screen) {
    screen = std::make_unique<StatusScreen>([&console](std::string_view text) { return console.TryWrite(text); });
    screen->Paint(1);
  }

  signal(SIGPIPE, SIG_IGN);
  plat::RawMode raw;
  if (options.screen) raw.Enter(STDIN_FILENO);
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  OmbrelService service(options, log, screen.get());
  if (const uint32_t err = service.Listen(); err != 0) {
    log.Write("Cannot listen on TCP port %u (error %u)", options.port, err);
    fprintf(stderr, "Ombrel: cannot listen on TCP port %u (error %u)\n", options.port, err);
    return 1;
  }
  log.Write("Ombrel listening on TCP port %u", service.port());

  std::atomic<bool> quit{false};
  std::thread keyboard([&] { KeyboardLoop(service.server(), quit); });
  service.Run(gStop);
  service.Stop();
  gStop = true;
  keyboard.join();
  screen.reset();  // the painter ends before the last words
  if (quit) (void)console.TryWrite("\033[24;1H\r\n\n");
  log.Write("Ombrel ends");
  return 0;
}

}  // namespace ombrel
